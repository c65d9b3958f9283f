#include "knowledge/index/document_index_writer.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "knowledge/index/chunk_writer.h"
#include "knowledge/index/segment_feed.h"
#include "knowledge/ingest/char_chunk_stream.h"
#include "knowledge/ingest/chunk_pipeline.h"
#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/source_excerpt.h"
#include "knowledge/ingest/refusal_reason.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kMaxRowTags = 32;

std::string prefixed(const IngestDocument& document, std::string_view own_id) {
  return document.doc_id + ":" + std::string(own_id);
}

boost::asio::awaitable<Result<ChunkLevels, RagError>> chunk_levels(const IndexWriterContext& context,
                                                                   const ParsedDocument& parsed,
                                                                   const std::vector<SegmentSpan>& spans,
                                                                   const IngestDocument& document) {
  const ChunkingDocument chunking{document.doc_id, document.tags};
  if (context.llm == nullptr) {
    co_return co_await chunk_document_levels(parsed.text, spans, nullptr, context.ingest, chunking);
  }
  const LlmIdeaBlockExtractor extractor(*context.llm, context.ideablock);
  const ChunkingModel model{*context.llm, extractor};
  co_return co_await chunk_document_levels(parsed.text, spans, &model, context.ingest, chunking);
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

std::vector<std::string> merge_unique_tags(const std::vector<std::string>& first,
                                           const std::vector<std::string>& second) {
  std::vector<std::string> merged;
  for (const auto* list : {&first, &second}) {
    for (const auto& tag : *list) {
      if (merged.size() >= kMaxRowTags) return merged;
      if (std::find(merged.begin(), merged.end(), tag) == merged.end()) merged.push_back(tag);
    }
  }
  return merged;
}

Status<RagError> check_leaf_text_limits(const std::vector<ChunkRecord>& leaves) {
  for (const auto& leaf : leaves) {
    if (leaf.text.size() <= kMaxLeafBytes) continue;
    return make_err(RagError::coded(std::string(kLeafTooLargeCode),
                                    "L3 chunk text exceeds vector store limit before embedding: chunk_id=" +
                                        leaf.chunk_id + ", bytes=" + std::to_string(leaf.text.size()) +
                                        ", max_bytes=" + std::to_string(kMaxLeafBytes)));
  }
  return Unit{};
}

RetrievalHit build_stored_chunk_record(const ChunkRecord& chunk, const IngestDocument& document) {
  RetrievalHit hit;
  hit.chunk_id = prefixed(document, chunk.chunk_id);
  hit.text = chunk.text;
  hit.chunk_level = static_cast<std::int32_t>(chunk.level);
  if (chunk.parent_chunk_id) hit.parent_chunk_id = prefixed(document, *chunk.parent_chunk_id);
  hit.doc_id = document.doc_id;
  hit.filename = document.filename;
  hit.platform = document.platform;
  hit.source = document.source;
  hit.tags = merge_unique_tags(document.tags, chunk.tags);
  hit.org_id = document.org_id;
  hit.user_id = document.user_id;
  hit.is_public = document.is_public;
  hit.score = 0.0F;
  hit.source_reference =
      build_source_excerpt(document.filename, chunk.source_locator.value_or(SourceLocator{}), chunk.text);
  return hit;
}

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
  return RagError::refusal(error.code.value_or(""), error.message, document_refusal_reason(error.message));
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
  auto parsed =
      co_await parse_document(context.cloud, context.converter, bytes.view(), document.filename, document.language);
  bytes.release(0, bytes.size());
  // Parsing depends on the bytes alone (a cloud parse that fails falls back
  // to the local one), so its failure is the document's, not the moment's.
  if (!parsed.ok()) co_return make_err(refusal_of(parsed.error()));
  const auto spans = segment_spans(parsed->segments);
  // The segments repeat the whole text; only their kind of locator is
  // needed further on.
  const auto locator_kind = document_locator_kind(parsed->segments);
  parsed->segments = {};
  const WholeSourceText full_text(parsed->text);
  if (context.llm == nullptr) {
    const ChunkedInput input{full_text, locator_kind, parsed->parse_engine, parsed->language,
                             parsed_key(parsed->text, spans, parsed->parse_engine)};
    StreamedChunks chunks([&] { return std::make_unique<ParsedSegmentFeed>(parsed->text, spans); });
    co_return co_await write_chunks(context, chunks, input, document);
  }
  const ChunkedInput input{full_text, locator_kind, parsed->parse_engine, parsed->language};

  auto levels = co_await chunk_levels(context, *parsed, spans, document);
  if (!levels.ok()) co_return make_err(std::move(levels).error());
  // Refused before any store is touched.
  if (auto sized = check_leaf_text_limits(levels->leaves); !sized.ok()) co_return make_err(std::move(sized).error());
  WholeChunks chunks(std::move(levels).value());
  co_return co_await write_chunks(context, chunks, input, document);
}

}  // namespace ombrix::knowledge
