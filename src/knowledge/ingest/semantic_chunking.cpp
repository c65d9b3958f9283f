/*
 * Builds one prompt from the document's numbered blocks, asks the model where chunks begin and
 * end, and turns the answered labels into text spans. The blocks are cut once, and the same list
 * serves both the listing and the way back, because the labels have meaning only against it. An
 * answer that does not decode leads to one more request with the same prompt, while a failed chat
 * call ends the attempt at once. Both requests go through ask_model and both answers through
 * decode_boundaries, so they are treated alike.
 */
#include "knowledge/ingest/semantic_chunking.h"

#include <array>
#include <cstring>
#include <span>

#include "core/file_system.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/markdown_blocks.h"
#include "knowledge/ingest/span_splitter.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/providers/wire_records.h"

namespace ombrix::knowledge {
namespace {

// A template is a page of instructions; anything far larger is not one.
constexpr std::size_t kMaxPromptBytes = 4 * 1024 * 1024;

// A failed read and invalid UTF-8 both become internal errors that name the path, so the caller
// has one kind of error to pass on.
Result<std::string, RagError> read_prompt_template(const std::filesystem::path& path) {
  auto read = posix_file_system().read_file(path, kMaxPromptBytes);
  const auto refusal = [&](std::string reason) {
    return make_err(RagError::internal("failed to read chunking prompt " + path.string() + ": " + reason));
  };
  if (!read.ok()) return refusal(std::strerror(read.error().errno_value));
  if (!is_valid_utf8(*read)) return refusal("stream did not contain valid UTF-8");
  return std::move(read).value();
}

// The first 8 of the digest's 32 bytes as 16 hex digits, enough to tell prompts apart in the log
// without writing out their text.
std::string prompt_digest_prefix(std::string_view prompt) {
  const auto digest = sha256(prompt);
  return lower_hex(std::span<const std::uint8_t>(digest.data(), 8));
}

// Checks only that the answer decodes. The labels are moved on as the model wrote them, so unknown
// or reversed ones are not rejected here.
Result<std::vector<BlockLabelRange>, WireDecodeError> decode_boundaries(std::string_view answer) {
  auto decoded = decode_chunking_response(extract_json_object_text(answer));
  if (!decoded.ok()) return make_err(std::move(decoded).error());
  std::vector<BlockLabelRange> ranges;
  ranges.reserve(decoded->chunks.size());
  for (auto& chunk : decoded->chunks) ranges.push_back({std::move(chunk.start_block), std::move(chunk.end_block)});
  return ranges;
}

// Copies the model name and the prompt into the request, so the caller's prompt stays whole for a
// second call.
boost::asio::awaitable<Result<std::string, RagError>> ask_model(const LlmClient& client,
                                                                const IngestLlmConfig& settings,
                                                                const std::string& prompt) {
  std::string model = settings.chunking_model;
  std::vector<ChatMessage> messages{ChatMessage{"user", prompt}};
  ChatOptions options;
  options.max_tokens = settings.chunking_max_tokens;
  co_return co_await client.chat_completion_json(std::move(model), std::move(messages), 0.0f, std::move(options));
}

}  // namespace

std::string fill_chunking_prompt(std::string_view prompt_template, std::string_view listing) {
  static constexpr std::array<std::string_view, 2> kPlaceholders{"{document}", "{blocks}"};
  std::string prompt;
  std::size_t at = 0;
  while (at < prompt_template.size()) {
    const auto open = prompt_template.find('{', at);
    // The rest holds no more placeholders, and the append after the loop copies it.
    if (open == std::string_view::npos) break;
    prompt.append(prompt_template.substr(at, open - at));
    at = open;
    bool replaced = false;
    for (const auto placeholder : kPlaceholders) {
      if (prompt_template.substr(open).starts_with(placeholder)) {
        // The listing goes straight to the output while `at` moves on in the template, so a
        // "{blocks}" inside the document stays as written.
        prompt.append(listing);
        at = open + placeholder.size();
        replaced = true;
        break;
      }
    }
    // A brace that opens no placeholder is copied alone and the search resumes right behind it.
    // JSON samples in the template survive, and "{{blocks}" gives "{" followed by the listing.
    if (!replaced) {
      prompt.push_back('{');
      ++at;
    }
  }
  // Copies what follows the last brace handled, or nothing when a placeholder ends the template.
  prompt.append(prompt_template.substr(std::min(at, prompt_template.size())));
  return prompt;
}

boost::asio::awaitable<Result<std::vector<TextSpan>, RagError>> request_semantic_spans(
    std::string_view text, const LlmClient& client, const IngestLlmConfig& settings) {
  const auto blocks = segment_markdown_blocks(text);
  if (blocks.empty()) co_return std::vector<TextSpan>{};
  const auto listing = render_blocks_for_prompt(blocks);
  // Read anew for each request, so an edited template applies from the next document on.
  auto prompt_template = read_prompt_template(settings.chunking_prompt_path);
  if (!prompt_template.ok()) co_return make_err(std::move(prompt_template).error());
  const std::string prompt = fill_chunking_prompt(*prompt_template, listing);

  // Logged before the call, so a request that fails or is cancelled still leaves its sizes and
  // digest. The document's text is not among the fields.
  log_ingest_event(EventLevel::Info, kChunkerTarget, "semantic chunking LLM request prepared", "chunking_llm_request",
                   {{"model", settings.chunking_model},
                    {"document_chars", std::to_string(count_chars(text))},
                    {"block_count", std::to_string(blocks.size())},
                    {"prompt_chars", std::to_string(count_chars(prompt))},
                    {"prompt_sha256", prompt_digest_prefix(prompt)}});

  auto answer = co_await ask_model(client, settings, prompt);
  if (!answer.ok()) co_return make_err(std::move(answer).error());
  auto boundaries = decode_boundaries(*answer);
  if (!boundaries.ok()) {
    // Taken out now because `boundaries` is overwritten by the second answer, and the final error
    // reports both messages.
    const auto first_error = std::move(boundaries).error().message;
    log_ingest_event(EventLevel::Warn, kChunkerTarget,
                     "chunking JSON decode failed; retrying once with plain JSON prompt",
                     "chunking_json_parse_retry_plain",
                     {{"model", settings.chunking_model}, {"error_kind", "json_decode"}});
    auto second_answer = co_await ask_model(client, settings, prompt);
    // A chat error here is returned unchanged, without the first decode error.
    if (!second_answer.ok()) co_return make_err(std::move(second_answer).error());
    boundaries = decode_boundaries(*second_answer);
    if (!boundaries.ok()) {
      co_return make_err(RagError::internal("chunking LLM returned invalid JSON: " + boundaries.error().message +
                                            "; json_mode_error=" + first_error));
    }
  }
  co_return spans_from_boundaries(text, blocks, *boundaries);
}

}  // namespace ombrix::knowledge
