/*
 * Asks a chat model for the idea blocks of one window of text and turns the answer into leaves.
 * The prompt template is read and filled once per window, then sent until a reply parses or the
 * attempts run out; a failed request and an unparsable reply draw on the same budget. When the
 * template, the requests or the replies fail, the window's original text becomes the leaves
 * instead, so a model outage does not lose the text. A missing provider consent is the exception:
 * it ends the window as failed, with the error handed to the caller.
 */
#include "knowledge/index/idea_block_extraction.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/file_system.h"
#include "core/utf8.h"
#include "knowledge/index/idea_block_filter.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

// A template is a page of instructions; anything far larger is not one.
constexpr std::size_t kMaxPromptBytes = 4 * 1024 * 1024;

// Runs anew for each window, so an edited template file takes effect at the next window. Both
// errors carry the path, but the fallback that receives them logs only the error's code.
Result<std::string, RagError> read_template(const std::filesystem::path& path) {
  auto read = posix_file_system().read_file(path, kMaxPromptBytes);
  if (!read.ok()) {
    return make_err(RagError::internal("failed to read IdeaBlock prompt " + path.string() + ": " +
                                       std::strerror(read.error().errno_value)));
  }
  if (!is_valid_utf8(*read)) {
    return make_err(RagError::internal("failed to read IdeaBlock prompt " + path.string() +
                                       ": stream did not contain valid UTF-8"));
  }
  return std::move(read).value();
}

// Copies the text in one pass and continues after each match, so an inserted value is not itself
// searched within the same call: "a{t}b{t}" with "{t}" as the value's placeholder and "X" as the
// value gives "aXbX". The placeholder must not be empty, since an empty one would match at the
// same position forever.
std::string replace_all(std::string_view text, std::string_view placeholder, std::string_view value) {
  std::string out;
  std::size_t at = 0;
  for (auto found = text.find(placeholder); found != std::string_view::npos;
       found = text.find(placeholder, at)) {
    out.append(text.substr(at, found - at));
    out.append(value);
    at = found + placeholder.size();
  }
  out.append(text.substr(at));
  return out;
}

// Sleeps in steps of at most a day, so a delay of 50 hours waits 24, 24 and 2 hours. A zero or
// negative delay returns at once.
boost::asio::awaitable<void> wait_for(std::chrono::nanoseconds delay) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  constexpr std::chrono::nanoseconds kStep = std::chrono::hours(24);
  while (delay > std::chrono::nanoseconds::zero()) {
    const auto step = std::min(delay, kStep);
    timer.expires_after(step);
    co_await timer.async_wait(boost::asio::use_awaitable);
    delay -= step;
  }
}

void log_window_event(EventLevel level, std::string_view message, std::string_view action,
                      const IdeaBlockSettings& settings, std::vector<EventField> fields) {
  fields.insert(fields.begin(), EventField{"model", settings.model});
  log_ingest_event(level, kIdeaBlockTarget, message, action, std::move(fields));
}

// The outcome is Extracted even when the list came back empty and the original text stands in,
// because the model did answer; FellBack is kept for windows where no usable reply was had.
WindowOutcome leaves_of_reply(std::vector<IdeaBlock> blocks, const IdeaBlockWindow& window,
                              const std::vector<std::string>& tags, const IdeaBlockSettings& settings) {
  WindowOutcome outcome;
  outcome.kind = WindowOutcome::Kind::Extracted;
  if (!blocks.empty()) {
    auto kept = dedupe_ideablocks(std::move(blocks));
    // Cut after deduplication, so that repeated blocks do not use up places under the limit.
    if (kept.size() > kMaxLeavesPerWindow) kept.resize(kMaxLeavesPerWindow);
    for (auto& block : kept) outcome.leaves.push_back(build_ideablock_leaf(std::move(block), tags, settings.leaf()));
    return outcome;
  }
  outcome.leaves = build_original_text_leaf(window, tags, settings.leaf());
  if (!outcome.leaves.empty()) {
    log_window_event(EventLevel::Warn, "IdeaBlock list was empty; indexing original target text as L3",
                     "ideablock_extract_original_fallback", settings, {{"reason", "empty_ideablock_list"}});
  } else {
    log_window_event(EventLevel::Warn,
                     "IdeaBlock extraction returned no usable blocks; leaving L2 parent without L3 leaves",
                     "ideablock_extract_skipped", settings, {{"reason", "empty_or_low_value_ideablock_list"}});
  }
  return outcome;
}

WindowOutcome fell_back(const RagError& last_error, const IdeaBlockWindow& window,
                        const std::vector<std::string>& tags, const IdeaBlockSettings& settings) {
  log_window_event(EventLevel::Warn, "IdeaBlock extraction failed; embedding original target text",
                   "ideablock_extract_fallback", settings, {{"error_code", std::string(last_error.code_text())}});
  WindowOutcome outcome;
  outcome.kind = WindowOutcome::Kind::FellBack;
  outcome.leaves = build_original_text_leaf(window, tags, settings.leaf());
  return outcome;
}

}  // namespace

// Settings not assigned here keep their defaults. An attempt count of zero may pass through: the
// extraction raises it to one.
IdeaBlockSettings IdeaBlockSettings::from_ingest(const IngestLlmConfig& ingest, std::filesystem::path prompt_path) {
  IdeaBlockSettings settings;
  settings.model = ingest.ideablock_model;
  settings.prompt_path = std::move(prompt_path);
  settings.timeout = std::chrono::seconds(ingest.ideablock_timeout_secs);
  settings.max_attempts = ingest.ideablock_max_attempts;
  return settings;
}

// The line feed appears only between two non-empty parts, so a window at the start or end of a
// text gets no stray blank line in its context.
std::string join_with_line_feed(std::string_view first, std::string_view second) {
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  return std::string(first) + "\n" + std::string(second);
}

std::string fill_ideablock_prompt(std::string_view prompt_template, std::string_view context, std::string_view target) {
  return replace_all(replace_all(prompt_template, "{context}", context), "{target}", target);
}

// The parameters are references held across suspensions, so the caller must keep them alive until
// the awaitable completes.
boost::asio::awaitable<WindowOutcome> extract_idea_blocks(const IdeaBlockWindow& window,
                                                          const std::vector<std::string>& document_tags,
                                                          const LlmClient& llm, const IdeaBlockSettings& settings) {
  auto prompt_template = read_template(settings.prompt_path);
  if (!prompt_template.ok()) co_return fell_back(prompt_template.error(), window, document_tags, settings);
  const std::string context = join_with_line_feed(window.context_before, window.context_after);
  const std::string prompt = fill_ideablock_prompt(*prompt_template, context, window.target);
  log_window_event(EventLevel::Info, "IdeaBlock extraction LLM request prepared", "ideablock_llm_request", settings,
                   {{"target_chars", std::to_string(count_chars(window.target))},
                    {"context_chars", std::to_string(count_chars(context))},
                    {"prompt_chars", std::to_string(count_chars(prompt))}});

  // At least one attempt is made, which also guarantees that last_error has been set by the time
  // the loop runs out.
  const std::uint64_t budget = std::max<std::uint64_t>(settings.max_attempts, 1);
  RagError last_error;
  for (std::uint64_t started = 0; started < budget;) {
    if (started > 0) {
      // The first attempt does not wait. The retry index starts at 0 after one attempt and is 2
      // after three; the cap of 63 also keeps the narrowing cast lossless.
      co_await wait_for(backoff_delay(llm.retry_base_delay(), static_cast<std::uint32_t>(
                                                                  std::min<std::uint64_t>(started - 1, 63))));
    }
    // Counted before the request, so the logs number attempts from 1 and each way back to the
    // loop's head has used one up.
    ++started;
    ChatOptions options;
    // The client gets a single attempt per call because this loop does the retrying; more would
    // multiply the two budgets.
    options.max_attempts = 1;
    options.max_tokens = kIdeaBlockMaxTokens;
    options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(settings.timeout);
    options.json_mode = false;
    std::vector<ChatMessage> messages;
    // The prompt is copied for each attempt, as the messages are moved into the call.
    messages.push_back(ChatMessage{"user", prompt});
    auto reply = co_await llm.chat_completion_json(settings.model, std::move(messages), 0.0F, options);
    std::vector<EventField> attempt_fields;
    attempt_fields.push_back(EventField{"attempt", std::to_string(started)});
    attempt_fields.push_back(EventField{"attempts", std::to_string(budget)});
    if (reply.ok()) {
      auto blocks = parse_ideablock_reply(*reply);
      if (blocks.ok()) co_return leaves_of_reply(std::move(blocks).value(), window, document_tags, settings);
      auto fields = attempt_fields;
      fields.push_back(EventField{"error_code", "INTERNAL"});
      log_window_event(EventLevel::Warn, "IdeaBlock JSON parse failed; retrying within the shared window budget",
                       "ideablock_json_parse_retry", settings, std::move(fields));
      last_error = RagError::internal(std::move(blocks).error());
      continue;
    }
    // Returned without a retry or original-text leaves, unlike the other request errors.
    if (reply.error().code == kProviderConsentRequired) {
      WindowOutcome refused;
      refused.kind = WindowOutcome::Kind::Failed;
      refused.error = std::move(reply).error();
      co_return refused;
    }
    auto fields = attempt_fields;
    fields.push_back(EventField{"error_code", std::string(reply.error().code_text())});
    log_window_event(EventLevel::Warn, "IdeaBlock LLM request failed; retrying within the shared window budget",
                     "ideablock_llm_retry", settings, std::move(fields));
    last_error = std::move(reply).error();
  }
  co_return fell_back(last_error, window, document_tags, settings);
}

boost::asio::awaitable<WindowOutcome> LlmIdeaBlockExtractor::extract(const IdeaBlockWindow& window,
                                                                     const std::vector<std::string>& tags) const {
  co_return co_await extract_idea_blocks(window, tags, llm_, settings_);
}

// Gives the same leaves as the fallbacks above, without calling the model or logging.
std::vector<IdeaLeaf> LlmIdeaBlockExtractor::original_text_leaves(const IdeaBlockWindow& window,
                                                                  const std::vector<std::string>& tags) const {
  return build_original_text_leaf(window, tags, settings_.leaf());
}

}  // namespace ombrix::knowledge
