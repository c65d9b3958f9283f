#include "knowledge/index/document_index_writer.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "knowledge/index/chunk_writer.h"
#include "knowledge/index/segment_feed.h"
#include "knowledge/index/stored_chunk_rows.h"
#include "knowledge/index/stored_conversion.h"
#include "knowledge/ingest/char_chunk_stream.h"
#include "knowledge/ingest/chunk_pipeline.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/ingest/refusal_reason.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {
namespace {

boost::asio::awaitable<Result<ChunkLevels, RagError>> chunk_levels(const IndexWriterContext& context,
                                                                   const ConvertedDocument& converted,
                                                                   const IngestDocument& document) {
  const ChunkingDocument chunking{document.doc_id, document.tags};
  if (context.llm == nullptr) {
    co_return co_await chunk_document_levels(converted.text, converted.spans, nullptr, context.ingest, chunking);
  }
  const LlmIdeaBlockExtractor extractor(*context.llm, context.ideablock);
  const ChunkingModel model{*context.llm, extractor};
  co_return co_await chunk_document_levels(converted.text, converted.spans, &model, context.ingest, chunking);
}

// Chunks cut from the text in pieces as its segments are fed in: neither
// pass holds the document's chunks.
class StreamedChunks final : public ChunkSource {
 public:
  explicit StreamedChunks(std::function<std::unique_ptr<SegmentFeed>()> open_feed) : open_feed_(std::move(open_feed)) {}
  void start_pass() override {
    stream_ = std::make_unique<CharChunkStream>();
    feed_ = open_feed_();
  }
  CharChunkBatch& next(bool& more) override {
    more = feed_->feed(*stream_);
    batch_ = stream_->take_ready();
    if (!more) {
      auto rest = stream_->finish();
      for (auto& parent : rest.parents) batch_.parents.push_back(std::move(parent));
      for (auto& leaf : rest.leaves) batch_.leaves.push_back(std::move(leaf));
    }
    return batch_;
  }

 private:
  std::function<std::unique_ptr<SegmentFeed>()> open_feed_;
  std::unique_ptr<CharChunkStream> stream_;
  std::unique_ptr<SegmentFeed> feed_;
  CharChunkBatch batch_;
};

// Chunks a chat model cut from the whole text, handed out whole.
class WholeChunks final : public ChunkSource {
 public:
  explicit WholeChunks(ChunkLevels levels) {
    batch_.parents = std::move(levels.parents);
    batch_.leaves = std::move(levels.leaves);
  }
  void start_pass() override {}
  CharChunkBatch& next(bool& more) override {
    more = false;
    return batch_;
  }

 private:
  CharChunkBatch batch_;
};

// Hashes of one run are enough: a key this binary cannot reproduce only
// costs a resume its reuse.
std::uint64_t mix(std::uint64_t seed, std::string_view piece) {
  return (seed ^ std::hash<std::string_view>{}(piece)) * 1099511628211ULL + piece.size();
}

// The bytes in stretches whose pages are given back, as the passes read them.
std::string bytes_key(const FileBytes& bytes) {
  constexpr std::size_t kStretch = std::size_t{4} << 20;
  std::uint64_t key = 14695981039346656037ULL;
  for (std::size_t at = 0; at < bytes.size(); at += kStretch) {
    const std::size_t end = std::min(bytes.size(), at + kStretch);
    key = mix(key, bytes.view().substr(at, end - at));
    bytes.release(at, end);
  }
  return std::to_string(bytes.size()) + ":" + std::to_string(key);
}

std::string parsed_key(const std::string& text, const std::vector<SegmentSpan>& spans, const std::string& engine) {
  std::uint64_t key = mix(14695981039346656037ULL, text);
  for (const auto& span : spans) key = mix(key, std::to_string(span.start) + "-" + std::to_string(span.end));
  return "parsed:" + engine + ":" + std::to_string(text.size()) + ":" + std::to_string(key);
}

// What a conversion of the file gives depends on its bytes, its kind (the
// name's extension), the language asked for, the converter and whether the
// cloud service is asked (a cloud parse that fails falls back to the local
// one, so a kept cloud result is reused only while the same service is set).
std::string conversion_key(const IndexWriterContext& context, const FileBytes& bytes,
                           const IngestDocument& document) {
  const auto& cloud = context.cloud.settings();
  return "convert:" + bytes_key(bytes) + "|" + lowercase_extension(document.filename) + "|" +
         std::string(context.converter.label()) + "|" + document.language.value_or("-") + "|" +
         (cloud.complete() ? "cloud:" + *cloud.base_url : std::string("local"));
}

// The document's fields its rows carry.
std::string fields_key(const IngestDocument& document) {
  std::uint64_t key = 14695981039346656037ULL;
  for (const auto* field : {&document.filename, &document.platform, &document.source, &document.org_id,
                            &document.user_id}) {
    key = mix(key, *field);
  }
  for (const auto& tag : document.tags) key = mix(key, tag);
  return std::to_string(key) + (document.is_public ? "p" : "-");
}

}  // namespace

LocatorKind document_locator_kind(const std::vector<ParsedSegment>& segments) {
  if (segments.empty()) return LocatorKind::Unavailable;
  const auto kind = segments.front().locator.kind();
  for (const auto& segment : segments) {
    if (segment.locator.kind() != kind) return LocatorKind::Unavailable;
  }
  return locator_kind_from_stored_text(kind).value_or(LocatorKind::Unavailable);
}

namespace {

// The chunks go over twice (see ChunkWriter): once as the writer begins,
// for the parent rows and the leaves' counts, and once more for the leaves'
// windows, written between the source's batches since it cannot await.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_chunks(const IndexWriterContext& context,
                                                                        ChunkSource& chunks, const ChunkedInput& input,
                                                                        const IngestDocument& document) {
  ChunkWriter writer(context, input, document,
                     input.cut_source.empty() ? std::string() : input.cut_source + "|" + fields_key(document) + "|");
  if (auto begun = writer.begin(chunks); !begun.ok()) co_return make_err(writer.abandon(std::move(begun).error()));
  chunks.start_pass();
  for (bool more = true; more;) {
    auto& batch = chunks.next(more);
    writer.add(batch);
    auto flushed = co_await writer.flush(!more);
    if (!flushed.ok()) co_return make_err(writer.abandon(std::move(flushed).error()));
  }
  co_return writer.finish();
}

RagError refusal_of(const ParseError& error) {
  return RagError::refusal(error.code.value_or(""), error.message, document_refusal_reason(error.refusal));
}

// A text or CSV file without a chat model: its lines or records, and the
// joined text the metadata store keeps, are scanned from the bytes for each
// pass instead of being held. The gates and refusals are parse_document's.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_text_document(const IndexWriterContext& context,
                                                                               const FileBytes& bytes,
                                                                               const IngestDocument& document) {
  auto refusal = [](const ParseError& error) { return refusal_of(error); };
  auto gated = check_parse_gates(bytes.view(), document.filename, document.language);
  if (!gated) co_return make_err(refusal(gated.error()));
  if (auto valid = check_text_utf8_in_pieces(bytes); !valid) co_return make_err(refusal(valid.error()));
  const auto kind = text_document_segment_kind(document.filename);
  auto open_feed = [&] { return std::make_unique<ScannedSegmentFeed>(bytes, kind); };
  const FeedSourceText joined(open_feed);
  StreamedChunks chunks(open_feed);
  const ChunkedInput input{joined,
                           kind == TextSegmentScanner::Kind::CsvRows ? LocatorKind::CsvRows : LocatorKind::TextLines,
                           "local", std::move(gated).value(),
                           (kind == TextSegmentScanner::Kind::CsvRows ? "csv:" : "text:") + bytes_key(bytes)};
  co_return co_await write_chunks(context, chunks, input, document);
}

// What an interrupted write of the same file kept of its conversion, with
// the text it stored: nothing unless both are there and agree.
std::optional<ConvertedDocument> read_back_conversion(const IndexWriterContext& context, const std::string& doc_id,
                                                 const std::string& key) {
  auto kept = context.sources.kept_conversion(doc_id, key);
  if (!kept.ok() || !*kept) return std::nullopt;
  auto text = context.sources.fetch_source_text(doc_id);
  if (!text.ok() || !*text) return std::nullopt;
  return decode_conversion(**kept, std::move(**text));
}

#ifdef OMBRIX_TEST_HOOKS
// Test builds only: a conversion of a file whose name holds the text of
// OMBRIX_TEST_CRASH_CONVERTING ends the program as a crash in a converter
// would, so that the recovery of the next starts can be shown.
void crash_if_asked(const IngestDocument& document) {
  const char* marker = std::getenv("OMBRIX_TEST_CRASH_CONVERTING");
  if (marker != nullptr && *marker != '\0' && document.filename.find(marker) != std::string::npos) std::abort();
}
#endif

// How many runs before this one began converting the document and ended
// with the program (stored_conversion.h).
unsigned interrupted_conversion_runs(const IndexWriterContext& context, const IngestDocument& document) {
  if (!context.resumes_interrupted) return 0;
  auto note = context.sources.kept_conversion(document.doc_id, kConversionInFlightKey);
  if (!note.ok() || !*note) return 0;
  return conversion_runs_in_note(**note);
}

// Notes `runs` runs converting the document; none drops the note.
void note_conversion_runs(const IndexWriterContext& context, const IngestDocument& document, unsigned runs) {
  auto noted = runs == 0 ? context.sources.drop_conversion(document.doc_id)
                         : context.sources.keep_conversion(document.doc_id, kConversionInFlightKey,
                                                           conversion_runs_note(runs));
  if (!noted.ok()) {
    log_event(EventLevel::Warn, "document conversion run not noted",
              {{"doc_id", document.doc_id}, {"error", noted.error().message}, {"target", std::string(kWriterTarget)}});
  }
}

RagError stopped_write() { return RagError::internal(std::string(kIndexWriteStopped)); }

// The document as its conversion gives it: read back where a resume finds
// it kept, else converted and kept for a resume until the write ends. A
// conversion the write's stop ends is the write's stop (kIndexWriteStopped):
// the run is not counted as one the program ended during. One that outlasts
// its time budget refuses the file.
boost::asio::awaitable<Result<ConvertedDocument, RagError>> converted_document(const IndexWriterContext& context,
                                                                               const FileBytes& bytes,
                                                                               const IngestDocument& document) {
  const std::string key = conversion_key(context, bytes, document);
  if (context.resumes_interrupted) {
    if (auto kept = read_back_conversion(context, document.doc_id, key)) {
      log_ingest_event(EventLevel::Info, kWriterTarget, "document conversion read back from the interrupted write",
                       "conversion_reused",
                       {{"doc_id", document.doc_id}, {"text_bytes", std::to_string(kept->text.size())}});
      co_return std::move(*kept);
    }
  }
  const unsigned earlier_runs = interrupted_conversion_runs(context, document);
  if (earlier_runs >= kMaxConversionRuns) {
    log_ingest_event(EventLevel::Warn, kWriterTarget, "document refused: the program ended while converting it",
                     "conversion_stopped_program",
                     {{"doc_id", document.doc_id}, {"runs", std::to_string(earlier_runs)}});
    co_return make_err(refusal_of(ParseError{std::string(kConversionEndedProgramCode),
                                             "the program ended " + std::to_string(earlier_runs) +
                                                 " times while converting the document",
                                             {.kind = RefusalKind::StoppedTheProgram}}));
  }
  note_conversion_runs(context, document, earlier_runs + 1);
#ifdef OMBRIX_TEST_HOOKS
  crash_if_asked(document);
#endif
  const auto started = std::chrono::steady_clock::now();
  const auto budget = context.conversion_budget.for_bytes(bytes.size());
  const auto deadline = started + budget;
  bool out_of_time = false;
  auto stop_or_deadline = [&context, deadline, &out_of_time] {
    if (context.stop_requested && context.stop_requested()) return true;
    out_of_time = std::chrono::steady_clock::now() >= deadline;
    return out_of_time;
  };
  auto parsed = co_await parse_document(context.cloud, context.converter, bytes.view(), document.filename,
                                        document.language, stop_or_deadline);
  bytes.release(0, bytes.size());
  // Whatever the conversion gave once stopped is of no use.
  if (context.stop_requested && context.stop_requested()) {
    note_conversion_runs(context, document, earlier_runs);
    log_ingest_event(EventLevel::Info, kWriterTarget, "document conversion stopped; it converts again at the next write",
                     "conversion_stopped", {{"doc_id", document.doc_id}});
    co_return make_err(stopped_write());
  }
  if (out_of_time) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget).count();
    log_ingest_event(EventLevel::Warn, kWriterTarget, "document refused: its conversion outlasted its time budget",
                     "conversion_over_time",
                     {{"doc_id", document.doc_id}, {"budget_s", std::to_string(seconds)},
                      {"file_bytes", std::to_string(bytes.size())}});
    co_return make_err(refusal_of(ParseError{std::nullopt,
                                             "the conversion took longer than its budget of " +
                                                 std::to_string(seconds) + " s",
                                             {.kind = RefusalKind::ConversionOverTime,
                                              .limit = static_cast<std::uint64_t>(seconds)}}));
  }
  if (!parsed.ok()) co_return make_err(refusal_of(parsed.error()));
  ConvertedDocument converted;
  converted.spans = segment_spans(parsed->segments);
  converted.locator_kind = document_locator_kind(parsed->segments);
  // The segments repeat the whole text.
  parsed->segments = {};
  converted.text = std::move(parsed->text);
  converted.parse_engine = std::move(parsed->parse_engine);
  converted.language = std::move(parsed->language);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log_ingest_event(EventLevel::Info, kWriterTarget, "document converted", "document_converted",
                   {{"doc_id", document.doc_id},
                    {"parse_engine", converted.parse_engine},
                    {"text_bytes", std::to_string(converted.text.size())},
                    {"duration_ms", std::to_string(elapsed.count())}});
  // Without it a resume converts again; the write itself goes on.
  const auto stored = encode_conversion(converted);
  auto kept = stored ? context.sources.keep_conversion(document.doc_id, key, *stored)
                     : context.sources.drop_conversion(document.doc_id);
  if (!kept.ok()) {
    log_event(EventLevel::Warn, "document conversion not kept for a resume",
              {{"doc_id", document.doc_id}, {"error", kept.error().message}, {"target", std::string(kWriterTarget)}});
  }
  co_return converted;
}

boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_converted(const IndexWriterContext& context,
                                                                           const ConvertedDocument& converted,
                                                                           const IngestDocument& document) {
  const WholeSourceText full_text(converted.text);
  if (context.llm == nullptr) {
    const ChunkedInput input{full_text, converted.locator_kind, converted.parse_engine, converted.language,
                             parsed_key(converted.text, converted.spans, converted.parse_engine)};
    StreamedChunks chunks([&] { return std::make_unique<ParsedSegmentFeed>(converted.text, converted.spans); });
    co_return co_await write_chunks(context, chunks, input, document);
  }
  const ChunkedInput input{full_text, converted.locator_kind, converted.parse_engine, converted.language};

  auto levels = co_await chunk_levels(context, converted, document);
  if (!levels.ok()) co_return make_err(std::move(levels).error());
  // Refused before any store is touched.
  if (auto sized = check_leaf_text_limits(levels->leaves); !sized.ok()) co_return make_err(std::move(sized).error());
  WholeChunks chunks(std::move(levels).value());
  co_return co_await write_chunks(context, chunks, input, document);
}

}  // namespace

boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_document_index(const IndexWriterContext& context,
                                                                                 const FileBytes& bytes,
                                                                                 const IngestDocument& document) {
  report_stored_leaves(context, document.doc_id);
  if (context.llm != nullptr) {
    auto consent = co_await context.llm->consent().require_confirmed();
    if (!consent.ok()) co_return make_err(std::move(consent).error());
  }
  if (context.llm == nullptr && is_text_document_name(document.filename)) {
    co_return co_await write_text_document(context, bytes, document);
  }
  auto converted = co_await converted_document(context, bytes, document);
  // Parsing depends on the bytes alone (a cloud parse that fails falls back
  // to the local one), so its failure is the document's, not the moment's;
  // only a stop is the moment's, and it keeps what it noted.
  if (!converted.ok()) {
    if (converted.error().message == kIndexWriteStopped) co_return make_err(std::move(converted).error());
    // A refused file is not resumed: nothing of its conversion is kept.
    if (auto dropped = context.sources.drop_conversion(document.doc_id); !dropped.ok()) {
      log_event(EventLevel::Warn, "kept document conversion not dropped",
                {{"doc_id", document.doc_id},
                 {"error", dropped.error().message},
                 {"target", std::string(kWriterTarget)}});
    }
    co_return make_err(std::move(converted).error());
  }
  auto written = co_await write_converted(context, *converted, document);
  // Only a stopped write is resumed: one that ended, done or failed, keeps
  // no conversion behind.
  if (written.ok() || written.error().message != kIndexWriteStopped) {
    if (auto dropped = context.sources.drop_conversion(document.doc_id); !dropped.ok()) {
      log_event(EventLevel::Warn, "kept document conversion not dropped",
                {{"doc_id", document.doc_id},
                 {"error", dropped.error().message},
                 {"target", std::string(kWriterTarget)}});
    }
  }
  co_return written;
}

}  // namespace ombrix::knowledge
