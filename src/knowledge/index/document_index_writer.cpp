#include "knowledge/index/document_index_writer.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

#include "knowledge/index/bm25_terms.h"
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

void log_writer_error(std::string_view message, std::vector<EventField> fields) {
  fields.push_back(EventField{"target", std::string(kWriterTarget)});
  log_event(EventLevel::Error, message, std::move(fields));
}

std::string prefixed(const IngestDocument& document, std::string_view own_id) {
  return document.doc_id + ":" + std::string(own_id);
}

void rollback_source_store(const IndexWriterContext& context, const std::string& doc_id, std::string_view reason) {
  // The rows first, in batches, as for the replace below.
  (void)context.documents.delete_parent_chunks_in_batches(doc_id);
  auto deleted = context.sources.delete_document_source(doc_id);
  if (deleted.ok()) return;
  log_writer_error("source store rollback failed (parent chunks + full text)",
                   {{"error_code", "INTERNAL"}, {"doc_id", doc_id}, {"reason", std::string(reason)}});
}

RagError bm25_failure(std::string_view what, const RagError& cause) {
  return RagError::coded(std::string(kBm25WriteFailedCode), std::string(what) + cause.display());
}

VectorRow vector_row(const ChunkRecord& leaf, const IngestDocument& document, std::vector<float> dense,
                     SparseVector sparse) {
  VectorRow row;
  row.chunk_id = prefixed(document, leaf.chunk_id);
  row.filename = document.filename;
  row.text = leaf.text;
  row.chunk_level = static_cast<std::int32_t>(leaf.level);
  row.parent_chunk_id = leaf.parent_chunk_id ? prefixed(document, *leaf.parent_chunk_id) : std::string();
  row.dense_vector = std::move(dense);
  row.platform = document.platform;
  row.source = document.source;
  row.tags = merge_unique_tags(document.tags, leaf.tags);
  row.org_id = document.org_id;
  row.user_id = document.user_id;
  row.is_public = document.is_public;
  row.sparse_vector = std::move(sparse);
  return row;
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



// Leaves the first pass cuts between two looks at a stop request.
constexpr std::size_t kStopCheckLeaves = 256;


// Whether a stored vector row holds what this write would store for the
// leaf, so its vector can stay: the same fields and a vector of the
// embedder's width.
bool row_still_holds(const VectorRow& stored, const VectorRow& wanted, std::size_t dimension) {
  return stored.chunk_id == wanted.chunk_id && stored.text == wanted.text && stored.filename == wanted.filename &&
         stored.chunk_level == wanted.chunk_level && stored.parent_chunk_id == wanted.parent_chunk_id &&
         stored.platform == wanted.platform && stored.source == wanted.source && stored.tags == wanted.tags &&
         stored.org_id == wanted.org_id && stored.user_id == wanted.user_id && stored.is_public == wanted.is_public &&
         stored.dense_vector.size() == dimension;
}

// The level-3 texts of the document's earlier version as counted units: what
// a version that kept no per-document record counted for it.
std::vector<TermSet> earlier_leaf_sets(const IndexWriterContext& context, const std::string& doc_id) {
  std::vector<TermSet> sets;
  auto records = context.documents.fetch_parent_chunks_by_doc_id(doc_id);
  if (!records.ok()) return sets;
  for (const auto& record : *records) {
    if (record.chunk_level == 3) sets.push_back(bm25_term_set(record.text));
  }
  return sets;
}

// The leaves a resumed write finds stored by the interrupted one, which the
// figures it shows never go below while those rows stay.
std::size_t stored_leaves(const IndexWriterContext& context, const std::string& doc_id) {
  if (!context.resumes_interrupted || !context.on_progress) return 0;
  auto stored = context.vectors.count_doc_id_rows(doc_id);
  return stored.ok() ? *stored : 0;
}

// A resume shows the leaves stored, of the total its statistics recorded,
// before it does any work of its own (converting an office file or scanning
// a long text again takes a while).
void report_stored_leaves(const IndexWriterContext& context, const std::string& doc_id) {
  const std::size_t stored = stored_leaves(context, doc_id);
  if (stored == 0) return;
  auto recorded = context.bm25.recorded_texts(doc_id);
  const std::size_t total = recorded.ok() && *recorded ? static_cast<std::size_t>(**recorded) : 0;
  context.on_progress(WriteProgress{stored, stored, std::max(total, stored)});
}

// A document's chunks in batches, parents before the leaves they hold, in
// the order the stores receive them; each pass goes over them afresh.
class ChunkSource {
 public:
  virtual ~ChunkSource() = default;
  virtual void start_pass() = 0;
  // The next batch (valid until the next call); `more` false on the last.
  virtual CharChunkBatch& next(bool& more) = 0;
};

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

// What a write needs of its document besides its chunks.
struct ChunkedInput {
  const SourceTextPieces& full_text;
  LocatorKind locator_kind = LocatorKind::Unavailable;
  std::string parse_engine;
  std::string language;
  // What the chunks are cut from, as a key that differs whenever the cut
  // could: a resume whose statistics' note names it reuses the first pass
  // stored. Empty where the cut is not repeatable (a chat model's).
  std::string cut_source;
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

// The first pass a resumed write finds stored: the note written once its
// counts were committed, naming this cut, and the record still those counts.
struct StoredCut {
  std::size_t leaves = 0;
  std::size_t parents = 0;
};

std::string cut_note(const std::string& prefix, std::size_t leaves, std::size_t parents) {
  return prefix + "leaves=" + std::to_string(leaves) + "|parents=" + std::to_string(parents);
}

std::optional<StoredCut> stored_cut(const Bm25StatisticsStore& bm25, const std::string& doc_id,
                                    const std::string& prefix) {
  auto noted = bm25.noted_cut(doc_id);
  if (!noted.ok() || !*noted || !(*noted)->starts_with(prefix)) return std::nullopt;
  StoredCut cut;
  if (std::sscanf((*noted)->c_str() + prefix.size(), "leaves=%zu|parents=%zu", &cut.leaves, &cut.parents) != 2 ||
      **noted != cut_note(prefix, cut.leaves, cut.parents)) {
    return std::nullopt;
  }
  auto recorded = bm25.recorded_texts(doc_id);
  if (!recorded.ok() || !*recorded || **recorded != cut.leaves) return std::nullopt;
  return cut;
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

// The chunks go over twice: the first pass writes the level-1 and level-2
// rows a window at a time (those short of a window go with the first
// window of leaves) and stages the leaves' terms with the statistics
// (counted there, not held here); the second writes the leaves' rows,
// embeddings and vector rows a window at a time. The statistics take the
// document's counts once the first window has embedded, so a document whose
// embedding fails at once never changes them. Any failure undoes what was
// written; the statistics were told of the write before any store was
// touched, so a write stopped anywhere never makes them subtract what they
// did not add.
boost::asio::awaitable<Result<IndexWriteReport, RagError>> write_chunks(const IndexWriterContext& context,
                                                                        ChunkSource& chunks, const ChunkedInput& input,
                                                                        const IngestDocument& document) {
  const auto& bm25 = context.bm25;
  const std::string cut_prefix =
      input.cut_source.empty() ? std::string() : input.cut_source + "|" + fields_key(document) + "|";
  // The leaves' terms are staged in the statistics' file under the cut, so
  // a resume of that very cut stages only the leaves after those an
  // interrupted write staged: counting a long document took most of a
  // short-lived start, and a stop before the counts were committed lost it.
  std::size_t kept_staged = 0;
  {
    auto legacy = [&] { return earlier_leaf_sets(context, document.doc_id); };
    Result<std::uint64_t, RagError> begun = std::uint64_t{0};
    if (cut_prefix.empty()) {
      if (auto plain = bm25.begin_document(document.doc_id, legacy); !plain.ok()) begun = make_err(plain.error());
    } else {
      begun = bm25.begin_cut_document(document.doc_id, legacy, cut_prefix, context.resumes_interrupted);
    }
    if (!begun.ok()) {
      log_writer_error("BM25 replace failed; aborting ingestion",
                       {{"error_code", std::string(begun.error().code_text())}, {"doc_id", document.doc_id}});
      co_return make_err(bm25_failure("BM25 write failed during ingestion: ", begun.error()));
    }
    kept_staged = static_cast<std::size_t>(*begun);
  }
  // A resume over a first pass stored whole (rows, full text, committed
  // counts) goes straight to the leaves: cutting, comparing and counting a
  // long document again took most of a start. Any other write drops the
  // note before it touches a row, so a note never outlives the rows it
  // vouches for.
  const auto reused_cut = context.resumes_interrupted && !cut_prefix.empty()
                              ? stored_cut(bm25, document.doc_id, cut_prefix)
                              : std::nullopt;
  if (!reused_cut) {
    if (auto forgotten = bm25.forget_cut(document.doc_id); !forgotten.ok()) {
      co_return make_err(bm25_failure("BM25 write failed during ingestion: ", forgotten.error()));
    }
  }
  // The vector rows themselves say what an interrupted write embedded: they
  // are found by id window by window, so neither the earlier version's ids
  // nor this write's are held, and a write stopped again at any point still
  // leaves them to the next. Any other write starts from none.
  if (!context.resumes_interrupted) (void)context.vectors.delete_doc_id_rows(document.doc_id);
  // Leaves an earlier write left waiting for their vectors are this write's
  // again: it embeds them or leaves them waiting anew.
  (void)context.vectors.delete_waiting_doc_rows(document.doc_id);
  // Shown from the write's start (see report_stored_leaves).
  std::size_t stored_floor = stored_leaves(context, document.doc_id);
  // The document's vector rows go with a failed write: the metadata that
  // would name them is rolled back with it.
  auto drop_document_vectors = [&](std::string_view reason) {
    if (auto deleted = context.vectors.delete_doc_id_rows(document.doc_id); !deleted.ok()) {
      log_writer_error("Zilliz rollback delete failed after insert error",
                       {{"error", deleted.error().message}, {"doc_id", document.doc_id}, {"reason", std::string(reason)}});
    }
  };
  std::size_t leaves_cut = 0;
  auto stopped = [&] { return context.stop_requested && context.stop_requested(); };
  const std::size_t window = std::max<std::size_t>(context.write_window_leaves, 1);

  // Pass 1: parent rows in windows, the first replacing the document's rows
  // and full text; the leaves' terms staged a window at a time.
  std::vector<RetrievalHit> pending;
  bool replaced = false;
  // The first rows and the full text take the place of the document's
  // earlier rows, which go first a bounded number per transaction: one
  // transaction holding both versions put all of a large document's pages
  // in the write-ahead log at once. Their vectors are gone or kept apart
  // by then, so the earlier rows serve no search meanwhile. Whatever the
  // batches leave, the replace deletes.
  //
  // A resumed write keeps the rows the interrupted one stored when they are
  // of this very cut (its first rows hold what this write stores: an
  // interrupted write stored its windows whole and in order), so its rows
  // never go down and up again; a window whose rows all hold is not
  // written again.
  bool keep_rows = false;
  auto rows_hold = [&](const std::vector<RetrievalHit>& records) {
    if (records.empty()) return false;
    std::vector<std::string> ids;
    ids.reserve(records.size());
    for (const auto& record : records) ids.push_back(record.chunk_id);
    auto stored = context.documents.fetch_parent_chunks(ids);
    if (!stored.ok()) return false;
    std::map<std::string_view, const RetrievalHit*> by_id;
    for (const auto& row : *stored) by_id.emplace(row.chunk_id, &row);
    return std::all_of(records.begin(), records.end(), [&](const RetrievalHit& record) {
      const auto found = by_id.find(record.chunk_id);
      if (found == by_id.end()) return false;
      const RetrievalHit& row = *found->second;
      return row.text == record.text && row.chunk_level == record.chunk_level &&
             row.parent_chunk_id.value_or("") == record.parent_chunk_id.value_or("") &&
             row.doc_id.value_or("") == record.doc_id.value_or("") &&
             row.filename.value_or("") == record.filename.value_or("");
    });
  };
  auto replace_earlier_rows = [&](const std::vector<RetrievalHit>& records) -> Status<RagError> {
    keep_rows = context.resumes_interrupted && rows_hold(records);
    if (!keep_rows) (void)context.documents.delete_parent_chunks_in_batches(document.doc_id);
    auto done = keep_rows ? context.sources.stream_source_keeping_chunks(document.doc_id, records, input.full_text,
                                                                         input.locator_kind)
                          : context.sources.stream_document_source(document.doc_id, records, input.full_text,
                                                                   input.locator_kind);
    if (!done.ok()) return make_err(to_rag_error(std::move(done).error()));
    return Unit{};
  };
  auto upsert_rows = [&](const std::vector<RetrievalHit>& records) -> Status<RagStoreError> {
    if (keep_rows && rows_hold(records)) return Unit{};
    if (auto upserted = context.documents.upsert_parent_chunks(records); !upserted.ok()) {
      return make_err(std::move(upserted).error());
    }
    return Unit{};
  };
  auto flush_parents = [&](bool last) -> Status<RagError> {
    while (pending.size() >= window || (last && (!replaced || !pending.empty()))) {
      const std::size_t count = std::min(window, pending.size());
      std::vector<RetrievalHit> records(std::make_move_iterator(pending.begin()),
                                        std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(count)));
      pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(count));
      if (!replaced) {
        if (auto done = replace_earlier_rows(records); !done.ok()) return done;
        replaced = true;
      } else if (auto upserted = upsert_rows(records); !upserted.ok()) {
        rollback_source_store(context, document.doc_id, "parent chunk write failure");
        return make_err(to_rag_error(std::move(upserted).error()));
      }
    }
    return Unit{};
  };
  std::size_t parent_count = 0;
  std::size_t staged_leaves = 0;
  std::vector<TermSet> unstaged;
  // The first window's leaves keep their terms from this pass for their
  // weights (most documents are one window), so they are cut once.
  std::vector<std::vector<std::string>> first_window_terms;
  auto stage = [&](bool last) -> Status<RagError> {
    if (unstaged.size() < std::max<std::size_t>(context.staged_leaves, 1) && !(last && !unstaged.empty())) {
      return Unit{};
    }
    if (auto staged = bm25.stage_texts(document.doc_id, unstaged); !staged.ok()) {
      if (replaced) rollback_source_store(context, document.doc_id, "BM25 write failure");
      return make_err(bm25_failure("BM25 write failed during ingestion: ", staged.error()));
    }
    staged_leaves += unstaged.size();
    unstaged.clear();
    return Unit{};
  };
  auto take_batch = [&](const CharChunkBatch& batch) -> Status<RagError> {
    if (auto sized = check_leaf_text_limits(batch.leaves); !sized.ok()) {
      if (replaced) rollback_source_store(context, document.doc_id, "leaf size failure");
      return sized;
    }
    for (const auto& leaf : batch.leaves) {
      const std::size_t index = leaves_cut++;
      if (index % kStopCheckLeaves == 0 && stopped())
        return make_err(RagError::internal(std::string(kIndexWriteStopped)));
      if (index < kept_staged) continue;
      auto terms = bm25_tokenize(leaf.text);
      unstaged.push_back(bm25_term_set_of_terms(terms));
      if (staged_leaves + unstaged.size() <= window) first_window_terms.push_back(std::move(terms));
      if (auto staged = stage(false); !staged.ok()) return staged;
    }
    parent_count += batch.parents.size();
    for (const auto& parent : batch.parents) pending.push_back(build_stored_chunk_record(parent, document));
    return flush_parents(false);
  };
  Status<RagError> first_pass = Unit{};
  if (reused_cut) {
    // Every parent row and the full text are stored; the leaves' rows are
    // compared as the second pass writes them.
    replaced = true;
    keep_rows = true;
    staged_leaves = reused_cut->leaves;
    parent_count = reused_cut->parents;
  } else {
    staged_leaves = kept_staged;
    chunks.start_pass();
    for (bool more = true; more && first_pass.ok();) {
      first_pass = stopped() ? Status<RagError>(make_err(RagError::internal(std::string(kIndexWriteStopped))))
                             : take_batch(chunks.next(more));
    }
    if (first_pass.ok()) first_pass = stage(true);
    // Parents that never filled a window go with the first window of leaves:
    // one transaction replaces the document's rows and full text.
    if (first_pass.ok() && replaced) first_pass = flush_parents(true);
  }
  // A stopped first pass keeps every vector row for the next write; a failed
  // one fails the document, whose rows then go.
  if (!first_pass.ok()) {
    if (first_pass.error().message != kIndexWriteStopped) drop_document_vectors("first pass failure");
    co_return make_err(std::move(first_pass).error());
  }
  if (context.llm == nullptr && !reused_cut) {
    log_ingest_event(EventLevel::Info, kWriterTarget, "no LLM configured; deterministic three-level character chunking",
                     "ingest_char_chunking",
                     {{"doc_id", document.doc_id},
                      {"parents", std::to_string(parent_count)},
                      {"leaves", std::to_string(staged_leaves)}});
  }

  // Pass 2: leaves a window at a time.
  // Set by the first embedding call that fails while the write may wait for
  // the embedder: from there on no window embeds.
  std::optional<RagError> waiting_cause;
  std::size_t leaves_waiting = 0;
  bool committed = false;
  bool inserted_any = false;
  auto undo = [&](std::string_view reason) {
    // A resumed write's document also held the rows it kept or would have.
    if (inserted_any || context.resumes_interrupted) drop_document_vectors(reason);
    if (leaves_waiting > 0) (void)context.vectors.delete_waiting_doc_rows(document.doc_id);
    (void)bm25.forget_cut(document.doc_id);
    rollback_source_store(context, document.doc_id, reason);
    if (!committed) return;
    if (auto restored = bm25.undo_commit(document.doc_id); !restored.ok()) {
      log_writer_error("BM25 replace rollback failed", {{"error_code", std::string(restored.error().code_text())}});
    }
  };
  std::vector<ChunkRecord> leaves;
  std::size_t leaf_count = 0;
  std::size_t leaves_kept = 0;   // leaves whose stored rows an earlier write left
  std::optional<RagError> failure;
  auto commit_once = [&]() -> bool {
    // A reused first pass has its counts on record already.
    if (committed || reused_cut) return true;
    if (auto counted = bm25.commit_staged(document.doc_id); !counted.ok()) {
      log_writer_error("BM25 replace failed; aborting ingestion",
                       {{"error_code", std::string(counted.error().code_text())}, {"doc_id", document.doc_id}});
      undo("BM25 write failure");
      failure = bm25_failure("BM25 write failed during ingestion: ", counted.error());
      return false;
    }
    committed = true;
    if (!cut_prefix.empty()) {
      // Without the note a later resume only cuts again.
      if (auto noted = bm25.note_cut(document.doc_id, cut_note(cut_prefix, staged_leaves, parent_count));
          !noted.ok()) {
        log_writer_error("BM25 cut note failed", {{"error_code", std::string(noted.error().code_text())},
                                                   {"doc_id", document.doc_id}});
      }
    }
    return true;
  };
  auto stop_here = [&] {
    failure = RagError::internal(std::string(kIndexWriteStopped));
    return false;
  };
  // Whether an earlier write stored every leaf of the window as this one
  // would (nothing to embed); otherwise the ids of the window's rows it left,
  // which the window's own replace.
  struct KeptRows {
    bool all = false;
    std::vector<std::string> present;
  };
  // An interrupted write appended its windows whole and in order, so past
  // the first window it left none of, none are left: the look-ups (each a
  // scan of the document's rows) stop there. Rows the first window finds
  // that do not hold are an earlier cut of other chunks: they all go.
  bool looking_up = context.resumes_interrupted;
  std::size_t windows_seen = 0;
  auto kept_rows = [&](const std::vector<ChunkRecord>& chunk) -> KeptRows {
    if (!looking_up) return {};
    std::vector<std::string> ids;
    for (const auto& leaf : chunk) ids.push_back(prefixed(document, leaf.chunk_id));
    auto stored = context.vectors.fetch_chunk_rows(ids);
    if (!stored.ok()) return KeptRows{false, std::move(ids)};  // unknown: replace them all
    std::map<std::string, const VectorRow*, std::less<>> by_id;
    for (const auto& row : *stored) by_id.emplace(row.chunk_id, &row);
    std::vector<std::string> present;
    bool all_hold = ids.size() == chunk.size();
    for (const auto& leaf : chunk) {
      const auto it = by_id.find(prefixed(document, leaf.chunk_id));
      if (it == by_id.end()) {
        all_hold = false;
        continue;
      }
      present.push_back(it->first);
      if (!row_still_holds(*it->second, vector_row(leaf, document, {}, {}), context.embedder.dimension()))
        all_hold = false;
    }
    return KeptRows{all_hold && !chunk.empty(), std::move(present)};
  };
  // One window: its rows, its embeddings, the statistics on the first, its
  // vector rows. Fails after undoing everything written. Arguments by
  // reference: g++ 12 mishandles class temporaries passed by value into a
  // coroutine.
  auto write_window = [&](std::vector<ChunkRecord>& chunk) -> boost::asio::awaitable<bool> {
    if (stopped()) co_return stop_here();
    std::vector<RetrievalHit> records = std::move(pending);
    pending = {};
    records.reserve(records.size() + chunk.size());
    for (const auto& leaf : chunk) records.push_back(build_stored_chunk_record(leaf, document));
    if (!replaced) {
      // Nothing else is written yet: a failed replace fails the write alone.
      if (auto done = replace_earlier_rows(records); !done.ok()) {
        failure = std::move(done).error();
        co_return false;
      }
      replaced = true;
    } else if (auto upserted = upsert_rows(records); !upserted.ok()) {
      undo("parent chunk write failure");
      failure = to_rag_error(std::move(upserted).error());
      co_return false;
    }
    records = {};
    const bool first_window = windows_seen++ == 0;
    if (auto kept = kept_rows(chunk); kept.all) {
      // Stored by an earlier write of this text: nothing to embed. An undo
      // takes them with this write's own.
      inserted_any = true;
      leaves_kept += chunk.size();
      first_window_terms = {};
      co_return commit_once();
    } else if (looking_up && (first_window || kept.present.empty())) {
      looking_up = false;
      if (first_window) {
        (void)context.vectors.delete_doc_id_rows(document.doc_id);
        stored_floor = 0;
      }
    } else if (!kept.present.empty()) {
      (void)context.vectors.delete_chunk_rows(kept.present);
    }
    EmbeddingVectors embedded;
    embedded.reserve(chunk.size());
    const std::size_t step = std::max<std::size_t>(context.embed_call_leaves, 1);
    std::size_t from = 0;
    while (!waiting_cause) {
      if (from > 0 && stopped()) co_return stop_here();
      const std::size_t end = std::min(chunk.size(), from + step);
      std::vector<std::string> texts;
      texts.reserve(end - from);
      for (std::size_t i = from; i < end; ++i) texts.push_back(chunk[i].text);
      auto part = co_await context.embedder.embed(std::move(texts));
      // A consent refusal is the user's decision to make, not an outage: it
      // fails the write as before.
      if (!part.ok() && (!context.wait_for_embedder || part.error().code == kProviderConsentRequired)) {
        undo("embedding failure");
        failure = std::move(part).error();
        co_return false;
      }
      if (!part.ok()) {
        log_event(EventLevel::Warn, "embedding failed; the document's remaining leaves wait for the embedder",
                  {{"doc_id", document.doc_id},
                   {"error", part.error().display()},
                   {"target", std::string(kWriterTarget)}});
        waiting_cause = std::move(part).error();
        break;
      }
      for (auto& vector : *part) embedded.push_back(std::move(vector));
      from = end;
      if (from >= chunk.size()) break;
    }
    if (waiting_cause) {
      // Searchable by the full text until the vectors come: the statistics
      // count the window, its rows wait apart.
      if (!commit_once()) co_return false;
      std::vector<VectorRow> rows;
      rows.reserve(chunk.size());
      for (const auto& leaf : chunk) rows.push_back(vector_row(leaf, document, {}, {}));
      leaves_waiting += rows.size();
      first_window_terms = {};
      if (auto stored = context.vectors.insert_waiting_rows(rows); !stored.ok()) {
        undo("waiting row insert failure");
        failure = RagError::internal(std::move(stored).error().message);
        co_return false;
      }
      co_return true;
    }
    auto* embeddings = &embedded;
    if (!commit_once()) co_return false;
    // Past the first window each leaf is cut once more for its weights;
    // the statistics are read for the window's terms only.
    std::vector<std::vector<std::string>> leaf_terms;
    if (first_window_terms.size() == chunk.size()) leaf_terms = std::move(first_window_terms);
    first_window_terms = {};
    if (leaf_terms.empty()) {
      leaf_terms.reserve(chunk.size());
      for (const auto& leaf : chunk) leaf_terms.push_back(bm25_tokenize(leaf.text));
    }
    std::vector<std::string> window_terms;
    for (const auto& terms : leaf_terms) window_terms.insert(window_terms.end(), terms.begin(), terms.end());
    std::sort(window_terms.begin(), window_terms.end());
    window_terms.erase(std::unique(window_terms.begin(), window_terms.end()), window_terms.end());
    auto statistics = bm25.load_terms(window_terms);
    if (!statistics.ok()) {
      log_writer_error("BM25 sparse vector query failed after write; aborting ingestion",
                       {{"error_code", std::string(statistics.error().code_text())},
                        {"chunk_id", chunk.empty() ? std::string() : chunk.front().chunk_id}});
      undo("BM25 sparse vector failure");
      failure = bm25_failure("BM25 sparse vector query failed during ingestion: ", statistics.error());
      co_return false;
    }
    std::vector<VectorRow> rows;
    rows.reserve(chunk.size());
    for (std::size_t at = 0; at < chunk.size(); ++at) {
      auto& leaf = chunk[at];
      auto sparse = bm25_weights_of_terms(**statistics, leaf_terms[at]);
      drop_negative_sparse_weights(sparse, leaf.chunk_id);
      auto dense = at < embeddings->size() ? std::move((*embeddings)[at]) : std::vector<float>{};
      rows.push_back(vector_row(leaf, document, std::move(dense), std::move(sparse)));
    }
    // Noted before the append: a failed append may have landed in part.
    inserted_any = true;
    if (auto inserted = context.vectors.insert_rows(rows); !inserted.ok()) {
      undo("vector insert failure");
      failure = RagError::internal(std::move(inserted).error().message);
      co_return false;
    }
    co_return true;
  };
  auto report_progress = [&] {
    if (context.on_progress) {
      context.on_progress(WriteProgress{std::max(leaf_count, stored_floor), std::max(leaves_kept, stored_floor),
                                        std::max(staged_leaves, stored_floor)});
    }
  };
  // The chunk source cannot await, so the windows it fills are written
  // between its batches.
  bool written_any = false;
  auto drain = [&](CharChunkBatch& batch, bool last) -> boost::asio::awaitable<bool> {
    for (auto& leaf : batch.leaves) leaves.push_back(std::move(leaf));
    batch.leaves.clear();
    while (leaves.size() >= window || (last && (!written_any || !leaves.empty()))) {
      const std::size_t count = std::min(window, leaves.size());
      std::vector<ChunkRecord> chunk(std::make_move_iterator(leaves.begin()),
                                     std::make_move_iterator(leaves.begin() + static_cast<std::ptrdiff_t>(count)));
      leaves.erase(leaves.begin(), leaves.begin() + static_cast<std::ptrdiff_t>(count));
      leaf_count += chunk.size();
      written_any = true;
      if (!co_await write_window(chunk)) co_return false;
      report_progress();
    }
    co_return true;
  };
  // A resume that kept staged texts goes on with their commit before it
  // embeds: the interrupted write may have begun it, and a start's first
  // embedding call can take a while (the model warming up). An undo takes
  // it back as ever.
  if (kept_staged > 0 && !commit_once()) co_return make_err(std::move(*failure));
  bool ok = true;
  report_progress();
  chunks.start_pass();
  for (bool more = true; more && ok;) {
    auto& batch = chunks.next(more);
    ok = co_await drain(batch, !more);
  }
  if (!ok) co_return make_err(std::move(*failure));
  if (auto finished = bm25.finish_document(document.doc_id); !finished.ok()) {
    // Only what an undo would have put back stays behind; the next write of
    // the document drops it.
    log_writer_error("BM25 write clean-up failed", {{"error_code", std::string(finished.error().code_text())},
                                                     {"doc_id", document.doc_id}});
  }

  IndexWriteReport report;
  report.leaf_count = leaf_count;
  report.parent_count = parent_count;
  report.leaves_waiting = leaves_waiting;
  report.waiting_cause = std::move(waiting_cause);
  report.chunk_count = report.leaf_count + report.parent_count;
  report.parser = input.parse_engine;
  report.language = input.language;
  co_return report;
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
