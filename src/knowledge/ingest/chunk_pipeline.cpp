/*
 * Control splits at chunk_document_levels: without a model the text goes through fixed character
 * chunking, with one through a coroutine that picks sections, cuts them into windows, extracts
 * leaves and links the levels by id. Windows from all sections travel in one flat batch, and the
 * leaves are matched to their windows purely by position. Section selection hides most model
 * failures behind a local split, whereas an error from leaf extraction goes straight to the
 * caller.
 */
#include "knowledge/ingest/chunk_pipeline.h"

#include <chrono>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/ingest/char_chunking.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/semantic_chunking.h"
#include "knowledge/ingest/span_splitter.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using SpansResult = Result<std::vector<TextSpan>, RagError>;

// Nothing when the limit cannot be added to the clock: no limit then.
std::optional<std::chrono::steady_clock::duration> attempt_limit(std::uint64_t seconds) {
  using Clock = std::chrono::steady_clock;
  // The timer adds the limit to the current clock reading, which must not overflow the clock's
  // duration type. The comparison is made in whole seconds because converting a huge setting to
  // clock ticks could itself overflow. A limit of 0 is a real limit that expires at once, not a
  // way to switch it off.
  const auto headroom = Clock::duration::max() - Clock::now().time_since_epoch();
  if (seconds >= static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(headroom).count())) {
    return std::nullopt;
  }
  return std::chrono::seconds(seconds);
}

// Races the model request against a timer. An error result from the request still counts as
// finishing, so it is returned as it is; only the timer winning produces the timeout error, which
// the caller retries like other failures.
asio::awaitable<SpansResult> semantic_attempt(std::string_view text, const LlmClient& client,
                                              const IngestLlmConfig& settings) {
  using namespace asio::experimental::awaitable_operators;
  const auto limit = attempt_limit(settings.chunking_timeout_secs);
  if (!limit) co_return co_await request_semantic_spans(text, client, settings);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(*limit);
  // Named, not temporaries: g++ 12 mishandles class temporaries passed by
  // value from one coroutine into another.
  auto request = request_semantic_spans(text, client, settings);
  auto expiry = timer.async_wait(asio::use_awaitable);
  // The operator cancels the losing side and resumes once both have ended, so no request is left
  // running behind a timeout. Index 0 is the request, index 1 the timer.
  auto first = co_await (std::move(request) || std::move(expiry));
  if (first.index() == 1) {
    co_return make_err(RagError::internal("chunking LLM timed out after " +
                                          std::to_string(settings.chunking_timeout_secs) + "s"));
  }
  co_return std::move(std::get<0>(first));
}

void log_chunker(EventLevel level, std::string_view message, std::string_view action,
                 std::vector<EventField> fields) {
  log_ingest_event(level, kChunkerTarget, message, action, std::move(fields));
}

// A section's range may include white space around its text, so the locator is taken from the
// trimmed bounds; a range with nothing but white space gets none.
std::optional<SourceLocator> section_locator(std::string_view text, const TextSpan& span,
                                             const std::vector<SegmentSpan>& segments) {
  const auto bounds = trimmed_span_bounds(text, span.start, span.end);
  if (!bounds) return std::nullopt;
  return locator_for_range(segments, bounds->first, bounds->second);
}

// Kept from the splitting step so that assemble_levels can walk the windows again in exactly the
// order in which they entered the batch.
struct Section {
  std::string id;
  std::vector<TextSpan> windows;
};

// leaves_per_window needs one entry per window, in batch order, even where a window gave no
// leaves. Both indexes run over the whole document: if the first section has two windows, the
// second section's first window reads entry 2 and its id starts with "l2-2-". A window without
// leaves still gets its level-2 record.
ChunkLevels assemble_levels(std::vector<ChunkRecord> sections_records, const std::vector<Section>& sections,
                            std::vector<std::vector<IdeaLeaf>> leaves_per_window,
                            const std::vector<SegmentSpan>& segments) {
  ChunkLevels levels;
  levels.parents = std::move(sections_records);
  std::size_t window_index = 0, leaf_index = 0;
  for (const auto& section : sections) {
    for (const auto& window : section.windows) {
      const auto locator = locator_for_range(segments, window.start, window.end);
      auto window_id = make_chunk_id(2, window_index, window.text);
      for (auto& leaf : leaves_per_window[window_index]) {
        // The braces evaluate left to right, so the id is computed from leaf.text before the text
        // is moved out. window_id is copied here because further leaves and the window's own
        // record still need it.
        levels.leaves.push_back(ChunkRecord{make_chunk_id(3, leaf_index++, leaf.text), std::move(leaf.text),
                                            std::move(leaf.tags), window_id, locator, 3});
      }
      // This must follow the leaf loop, as it moves window_id away.
      levels.parents.push_back(ChunkRecord{std::move(window_id), window.text, {}, section.id, locator, 2});
      ++window_index;
    }
  }
  // Level-2 chunks were appended in order after all level-1 chunks.
  return levels;
}

asio::awaitable<Result<ChunkLevels, RagError>> chunk_with_model(std::string_view text,
                                                                const std::vector<SegmentSpan>& segments,
                                                                const ChunkingModel& model,
                                                                const IngestLlmConfig& settings,
                                                                const ChunkingDocument& document) {
  // Leaves are requested only once all the sections are known, so a refusal at this stage costs no
  // extraction calls.
  auto spans = co_await select_level_one_spans(text, model.client, settings);
  if (!spans.ok()) co_return make_err(std::move(spans).error());

  std::vector<ChunkRecord> section_records;
  std::vector<Section> sections;
  std::vector<IdeaBlockWindow> batch;
  for (std::size_t i = 0; i < spans->size(); ++i) {
    const auto& span = (*spans)[i];
    // The id is copied into the record and moved into the Section afterwards; the level-2 records
    // take it from there as their parent id.
    auto id = make_chunk_id(1, i, span.text);
    section_records.push_back(ChunkRecord{id, span.text, {}, std::nullopt, section_locator(text, span, segments), 1});
    // Splits the document by the section's range rather than span.text, so window offsets are
    // document offsets and can be looked up in the segments directly.
    auto windows = split_span_to_limit(text, span.start, span.end, kLevelTwoWindowChars);
    for (auto& window : build_idea_block_windows(windows, settings.ideablock_context_chars)) {
      batch.push_back(std::move(window));
    }
    sections.push_back(Section{std::move(id), std::move(windows)});
  }

  // One call covers the windows of the whole document. There is no local fallback for leaves: an
  // error here discards the sections already built.
  auto leaves = co_await extract_window_batch(batch, model.extractor, settings, document.tags);
  if (!leaves.ok()) co_return make_err(std::move(leaves).error());
  co_return assemble_levels(std::move(section_records), sections, std::move(leaves).value(), segments);
}

ChunkLevels chunk_without_model(std::string_view text, const std::vector<SegmentSpan>& segments,
                                const ChunkingDocument& document) {
  auto [parents, leaves] = partition_blocks_by_kind(text);
  log_ingest_event(EventLevel::Info, kWriterTarget, "no LLM configured; deterministic three-level character chunking",
                   "ingest_char_chunking",
                   {{"doc_id", document.doc_id},
                    {"parents", std::to_string(parents.size())},
                    {"leaves", std::to_string(leaves.size())}});
  // With no segments to point at, the records keep whatever locators they came with. Otherwise
  // both lists need their own call, since parents and leaves are already separated.
  if (!segments.empty()) {
    assign_chunk_locators(parents, text, segments);
    assign_chunk_locators(leaves, text, segments);
  }
  return ChunkLevels{std::move(parents), std::move(leaves)};
}

}  // namespace

// The result has one entry per input window, in the same order, which the matching by position in
// assemble_levels relies on. A context size of 0 leaves both contexts empty, as does a section
// with a single window.
std::vector<IdeaBlockWindow> build_idea_block_windows(const std::vector<TextSpan>& section_windows,
                                                      std::size_t context_chars) {
  std::vector<IdeaBlockWindow> windows;
  windows.reserve(section_windows.size());
  for (std::size_t j = 0; j < section_windows.size(); ++j) {
    IdeaBlockWindow window;
    window.target = section_windows[j].text;
    if (context_chars > 0 && j > 0) {
      const std::string_view previous = section_windows[j - 1].text;
      const auto chars = count_chars(previous);
      // Takes the tail of the previous window: with 600 characters and a context of 200, skip is
      // 400 and the context is the last 200. The test keeps the unsigned subtraction from wrapping
      // when the window is shorter than the context, which is then used whole.
      const auto skip = chars > context_chars ? chars - context_chars : 0;
      // take_chars gives the first `skip` characters, and its byte length is the offset at which
      // the tail begins, so no multi-byte character is split.
      window.context_before = std::string(previous.substr(take_chars(previous, skip).size()));
    }
    if (context_chars > 0 && j + 1 < section_windows.size()) {
      window.context_after = std::string(take_chars(section_windows[j + 1].text, context_chars));
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

// Attempts follow one another without a pause, so the longest wait is about attempts times the
// limit: 3 attempts of 60 seconds can take three minutes before the local split starts.
asio::awaitable<Result<std::vector<TextSpan>, RagError>> select_level_one_spans(std::string_view text,
                                                                                const LlmClient& client,
                                                                                const IngestLlmConfig& settings) {
  const auto& model = settings.chunking_model;
  if (!settings.semantic_chunking_enabled) {
    log_chunker(EventLevel::Info, "semantic chunking LLM disabled; using local structure-aware chunks",
                "chunking_llm_disabled", {{"model", model}});
    co_return split_local_spans(text);
  }
  // A setting of 0 still makes one attempt, which also ensures that last_error is filled before
  // the fallback logs it.
  const auto attempts = std::max<std::size_t>(settings.chunking_max_attempts, 1);
  const auto timeout_seconds = std::to_string(settings.chunking_timeout_secs);
  RagError last_error;
  for (std::size_t attempt = 1; attempt <= attempts; ++attempt) {
    auto spans = co_await semantic_attempt(text, client, settings);
    // A successful reply without spans counts as a failure and is retried, since accepting it
    // would leave the document without sections.
    if (spans.ok() && !spans->empty()) {
      if (attempt > 1) {
        log_chunker(EventLevel::Info, "semantic chunking LLM retry succeeded", "chunking_llm_retry_success",
                    {{"model", model}, {"attempt", std::to_string(attempt)}, {"attempts", std::to_string(attempts)}});
      }
      co_return std::move(spans).value();
    }
    // Must come before the general error handling: a consent refusal would otherwise be retried
    // and then covered up by the local split.
    if (!spans.ok() && spans.error().code == kProviderConsentRequired) co_return make_err(std::move(spans).error());
    last_error = spans.ok() ? RagError::internal("chunking LLM returned empty chunks") : std::move(spans).error();
    // The last failure is reported by the fallback event below instead, so no retry is announced
    // that will not happen.
    if (attempt < attempts) {
      log_chunker(EventLevel::Warn, "semantic chunking failed; retrying LLM", "chunking_llm_retry",
                  {{"model", model},
                   {"attempt", std::to_string(attempt)},
                   {"attempts", std::to_string(attempts)},
                   {"timeout_seconds", timeout_seconds},
                   {"error_code", std::string(last_error.code_text())}});
    }
  }
  log_chunker(EventLevel::Warn,
              "semantic chunking failed after all LLM attempts; falling back to local structure-aware chunks",
              "chunking_llm_fallback",
              {{"model", model},
               {"attempts", std::to_string(attempts)},
               {"timeout_seconds", timeout_seconds},
               {"error_code", std::string(last_error.code_text())}});
  co_return split_local_spans(text);
}

asio::awaitable<Result<ChunkLevels, RagError>> chunk_document_levels(std::string_view text,
                                                                     const std::vector<SegmentSpan>& segments,
                                                                     const ChunkingModel* model,
                                                                     const IngestLlmConfig& settings,
                                                                     const ChunkingDocument& document) {
  // A null model is the normal sign that none is configured, not an error; this path makes no
  // model calls and always succeeds.
  if (model == nullptr) co_return chunk_without_model(text, segments, document);
  co_return co_await chunk_with_model(text, segments, *model, settings, document);
}

}  // namespace ombrix::knowledge
