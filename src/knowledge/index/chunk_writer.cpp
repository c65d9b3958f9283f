#include "knowledge/index/chunk_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <iterator>
#include <map>
#include <utility>

#include "knowledge/index/bm25_terms.h"
#include "knowledge/ingest/chunking_events.h"

namespace ombrix::knowledge {
namespace {

// Leaves the first pass cuts between two looks at a stop request.
constexpr std::size_t kStopCheckLeaves = 256;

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

RagError stopped_write() { return RagError::internal(std::string(kIndexWriteStopped)); }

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

std::string cut_note(const std::string& prefix, std::size_t leaves, std::size_t parents) {
  return prefix + "leaves=" + std::to_string(leaves) + "|parents=" + std::to_string(parents);
}

}  // namespace

void report_stored_leaves(const IndexWriterContext& context, const std::string& doc_id) {
  const std::size_t stored = stored_leaves(context, doc_id);
  if (stored == 0) return;
  auto recorded = context.bm25.recorded_texts(doc_id);
  const std::size_t total = recorded.ok() && *recorded ? static_cast<std::size_t>(**recorded) : 0;
  context.on_progress(WriteProgress{stored, stored, std::max(total, stored)});
}

ChunkWriter::ChunkWriter(const IndexWriterContext& context, const ChunkedInput& input, const IngestDocument& document,
                         std::string cut_prefix)
    : context_(context),
      input_(input),
      document_(document),
      cut_prefix_(std::move(cut_prefix)),
      window_(std::max<std::size_t>(context.write_window_leaves, 1)),
      looking_up_(context.resumes_interrupted) {}

// The first pass a resumed write finds stored: the note written once its
// counts were committed, naming this cut, and the record still those counts.
std::optional<ChunkWriter::StoredCut> ChunkWriter::stored_cut(const Bm25StatisticsStore& bm25,
                                                              const std::string& doc_id, const std::string& prefix) {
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

bool ChunkWriter::stopped() const { return context_.stop_requested && context_.stop_requested(); }

RagError ChunkWriter::fail(Leave leave, std::string_view reason, RagError failure) {
  leave_ = leave;
  leave_reason_ = reason;
  return failure;
}

Status<RagError> ChunkWriter::begin(ChunkSource& chunks) {
  if (auto opened = open(); !opened.ok()) return opened;
  if (auto passed = first_pass(chunks); !passed.ok()) return passed;
  if (context_.llm == nullptr && !reused_cut_) {
    log_ingest_event(EventLevel::Info, kWriterTarget, "no LLM configured; deterministic three-level character chunking",
                     "ingest_char_chunking",
                     {{"doc_id", document_.doc_id},
                      {"parents", std::to_string(parent_count_)},
                      {"leaves", std::to_string(staged_leaves_)}});
  }
  // A resume that kept staged texts goes on with their commit before it
  // embeds: the interrupted write may have begun it, and a start's first
  // embedding call can take a while (the model warming up). An undo takes
  // it back as ever.
  if (kept_staged_ > 0) {
    if (auto committed = commit_once(); !committed.ok()) return committed;
  }
  report_progress();
  return Unit{};
}

Status<RagError> ChunkWriter::open() {
  const auto& bm25 = context_.bm25;
  const std::string& doc_id = document_.doc_id;
  // The leaves' terms are staged in the statistics' file under the cut, so
  // a resume of that very cut stages only the leaves after those an
  // interrupted write staged: counting a long document took most of a
  // short-lived start, and a stop before the counts were committed lost it.
  auto legacy = [&] { return earlier_leaf_sets(context_, doc_id); };
  Result<std::uint64_t, RagError> begun = std::uint64_t{0};
  if (cut_prefix_.empty()) {
    if (auto plain = bm25.begin_document(doc_id, legacy); !plain.ok()) begun = make_err(plain.error());
  } else {
    begun = bm25.begin_cut_document(doc_id, legacy, cut_prefix_, context_.resumes_interrupted);
  }
  if (!begun.ok()) {
    log_writer_error("BM25 replace failed; aborting ingestion",
                     {{"error_code", std::string(begun.error().code_text())}, {"doc_id", doc_id}});
    return make_err(bm25_failure("BM25 write failed during ingestion: ", begun.error()));
  }
  kept_staged_ = static_cast<std::size_t>(*begun);
  // A resume over a first pass stored whole (rows, full text, committed
  // counts) goes straight to the leaves: cutting, comparing and counting a
  // long document again took most of a start. Any other write drops the
  // note before it touches a row, so a note never outlives the rows it
  // vouches for.
  reused_cut_ = context_.resumes_interrupted && !cut_prefix_.empty() ? stored_cut(bm25, doc_id, cut_prefix_)
                                                                     : std::nullopt;
  if (!reused_cut_) {
    if (auto forgotten = bm25.forget_cut(doc_id); !forgotten.ok()) {
      return make_err(bm25_failure("BM25 write failed during ingestion: ", forgotten.error()));
    }
  }
  // The vector rows themselves say what an interrupted write embedded: they
  // are found by id window by window, so neither the earlier version's ids
  // nor this write's are held, and a write stopped again at any point still
  // leaves them to the next. Any other write starts from none.
  if (!context_.resumes_interrupted) (void)context_.vectors.delete_doc_id_rows(doc_id);
  // Leaves an earlier write left waiting for their vectors are this write's
  // again: it embeds them or leaves them waiting anew.
  (void)context_.vectors.delete_waiting_doc_rows(doc_id);
  stored_floor_ = stored_leaves(context_, doc_id);
  return Unit{};
}

// Parent rows in windows, the first replacing the document's rows and full
// text; the leaves' terms staged a window at a time.
Status<RagError> ChunkWriter::first_pass(ChunkSource& chunks) {
  if (reused_cut_) {
    // Every parent row and the full text are stored; the leaves' rows are
    // compared as the second pass writes them.
    replaced_ = true;
    keep_rows_ = true;
    staged_leaves_ = reused_cut_->leaves;
    parent_count_ = reused_cut_->parents;
    return Unit{};
  }
  staged_leaves_ = kept_staged_;
  chunks.start_pass();
  for (bool more = true; more;) {
    // A stopped first pass keeps every vector row for the next write.
    if (stopped()) return make_err(fail(Leave::AsIs, {}, stopped_write()));
    if (auto taken = take_batch(chunks.next(more)); !taken.ok()) return taken;
  }
  if (auto staged = stage_terms(true); !staged.ok()) return staged;
  // Parents that never filled a window go with the first window of leaves:
  // one transaction replaces the document's rows and full text.
  if (replaced_) return flush_parents(true);
  return Unit{};
}

Status<RagError> ChunkWriter::take_batch(const CharChunkBatch& batch) {
  // A failed first pass fails the document, whose vector rows then go.
  if (auto sized = check_leaf_text_limits(batch.leaves); !sized.ok()) {
    return make_err(fail(replaced_ ? Leave::RowsAndVectors : Leave::Vectors, "leaf size failure",
                         std::move(sized).error()));
  }
  for (const auto& leaf : batch.leaves) {
    const std::size_t index = leaves_cut_++;
    if (index % kStopCheckLeaves == 0 && stopped()) return make_err(fail(Leave::AsIs, {}, stopped_write()));
    if (index < kept_staged_) continue;
    auto terms = bm25_tokenize(leaf.text);
    unstaged_.push_back(bm25_term_set_of_terms(terms));
    if (staged_leaves_ + unstaged_.size() <= window_) first_window_terms_.push_back(std::move(terms));
    if (auto staged = stage_terms(false); !staged.ok()) return staged;
  }
  parent_count_ += batch.parents.size();
  for (const auto& parent : batch.parents) pending_.push_back(build_stored_chunk_record(parent, document_));
  return flush_parents(false);
}

Status<RagError> ChunkWriter::stage_terms(bool last) {
  if (unstaged_.size() < std::max<std::size_t>(context_.staged_leaves, 1) && !(last && !unstaged_.empty())) {
    return Unit{};
  }
  if (auto staged = context_.bm25.stage_texts(document_.doc_id, unstaged_); !staged.ok()) {
    return make_err(fail(replaced_ ? Leave::RowsAndVectors : Leave::Vectors, "BM25 write failure",
                         bm25_failure("BM25 write failed during ingestion: ", staged.error())));
  }
  staged_leaves_ += unstaged_.size();
  unstaged_.clear();
  return Unit{};
}

Status<RagError> ChunkWriter::flush_parents(bool last) {
  while (pending_.size() >= window_ || (last && (!replaced_ || !pending_.empty()))) {
    const std::size_t count = std::min(window_, pending_.size());
    std::vector<RetrievalHit> records(std::make_move_iterator(pending_.begin()),
                                      std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(count)));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(count));
    if (!replaced_) {
      if (auto done = replace_earlier_rows(records); !done.ok()) {
        return make_err(fail(Leave::Vectors, {}, std::move(done).error()));
      }
      replaced_ = true;
    } else if (auto upserted = upsert_rows(records); !upserted.ok()) {
      return make_err(
          fail(Leave::RowsAndVectors, "parent chunk write failure", to_rag_error(std::move(upserted).error())));
    }
  }
  return Unit{};
}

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
bool ChunkWriter::rows_hold(const std::vector<RetrievalHit>& records) const {
  if (records.empty()) return false;
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.chunk_id);
  auto stored = context_.documents.fetch_parent_chunks(ids);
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
}

Status<RagError> ChunkWriter::replace_earlier_rows(const std::vector<RetrievalHit>& records) {
  keep_rows_ = context_.resumes_interrupted && rows_hold(records);
  if (!keep_rows_) (void)context_.documents.delete_parent_chunks_in_batches(document_.doc_id);
  auto done = keep_rows_ ? context_.sources.stream_source_keeping_chunks(document_.doc_id, records, input_.full_text,
                                                                         input_.locator_kind)
                         : context_.sources.stream_document_source(document_.doc_id, records, input_.full_text,
                                                                   input_.locator_kind);
  if (!done.ok()) return make_err(to_rag_error(std::move(done).error()));
  return Unit{};
}

Status<RagStoreError> ChunkWriter::upsert_rows(const std::vector<RetrievalHit>& records) {
  if (keep_rows_ && rows_hold(records)) return Unit{};
  if (auto upserted = context_.documents.upsert_parent_chunks(records); !upserted.ok()) {
    return make_err(std::move(upserted).error());
  }
  return Unit{};
}

Status<RagError> ChunkWriter::commit_once() {
  // A reused first pass has its counts on record already.
  if (committed_ || reused_cut_) return Unit{};
  if (auto counted = context_.bm25.commit_staged(document_.doc_id); !counted.ok()) {
    log_writer_error("BM25 replace failed; aborting ingestion",
                     {{"error_code", std::string(counted.error().code_text())}, {"doc_id", document_.doc_id}});
    return make_err(fail(Leave::Undone, "BM25 write failure",
                         bm25_failure("BM25 write failed during ingestion: ", counted.error())));
  }
  committed_ = true;
  if (!cut_prefix_.empty()) {
    // Without the note a later resume only cuts again.
    if (auto noted =
            context_.bm25.note_cut(document_.doc_id, cut_note(cut_prefix_, staged_leaves_, parent_count_));
        !noted.ok()) {
      log_writer_error("BM25 cut note failed",
                       {{"error_code", std::string(noted.error().code_text())}, {"doc_id", document_.doc_id}});
    }
  }
  return Unit{};
}

// Whether an earlier write stored every leaf of the window as this one
// would (nothing to embed); otherwise the ids of the window's rows it left,
// which the window's own replace.
//
// An interrupted write appended its windows whole and in order, so past
// the first window it left none of, none are left: the look-ups (each a
// scan of the document's rows) stop there. Rows the first window finds
// that do not hold are an earlier cut of other chunks: they all go.
ChunkWriter::KeptRows ChunkWriter::kept_rows(const std::vector<ChunkRecord>& chunk) {
  if (!looking_up_) return {};
  std::vector<std::string> ids;
  for (const auto& leaf : chunk) ids.push_back(prefixed(document_, leaf.chunk_id));
  auto stored = context_.vectors.fetch_chunk_rows(ids);
  if (!stored.ok()) return KeptRows{false, std::move(ids)};  // unknown: replace them all
  std::map<std::string, const VectorRow*, std::less<>> by_id;
  for (const auto& row : *stored) by_id.emplace(row.chunk_id, &row);
  std::vector<std::string> present;
  bool all_hold = ids.size() == chunk.size();
  for (const auto& leaf : chunk) {
    const auto it = by_id.find(prefixed(document_, leaf.chunk_id));
    if (it == by_id.end()) {
      all_hold = false;
      continue;
    }
    present.push_back(it->first);
    if (!row_still_holds(*it->second, vector_row(leaf, document_, {}, {}), context_.embedder.dimension()))
      all_hold = false;
  }
  return KeptRows{all_hold && !chunk.empty(), std::move(present)};
}

void ChunkWriter::add(CharChunkBatch& batch) {
  for (auto& leaf : batch.leaves) leaves_.push_back(std::move(leaf));
  batch.leaves.clear();
}

// The chunk source cannot await, so the windows it fills are written
// between its batches.
boost::asio::awaitable<Status<RagError>> ChunkWriter::flush(bool last) {
  while (leaves_.size() >= window_ || (last && (!written_any_ || !leaves_.empty()))) {
    const std::size_t count = std::min(window_, leaves_.size());
    std::vector<ChunkRecord> chunk(std::make_move_iterator(leaves_.begin()),
                                   std::make_move_iterator(leaves_.begin() + static_cast<std::ptrdiff_t>(count)));
    leaves_.erase(leaves_.begin(), leaves_.begin() + static_cast<std::ptrdiff_t>(count));
    leaf_count_ += chunk.size();
    written_any_ = true;
    auto written = co_await write_window(chunk);
    if (!written.ok()) co_return written;
    report_progress();
  }
  co_return Unit{};
}

// One window: its rows, its embeddings, the statistics on the first, its
// vector rows. Arguments by reference: g++ 12 mishandles class temporaries
// passed by value into a coroutine.
boost::asio::awaitable<Status<RagError>> ChunkWriter::write_window(std::vector<ChunkRecord>& chunk) {
  if (stopped()) co_return make_err(fail(Leave::AsIs, {}, stopped_write()));
  std::vector<RetrievalHit> records = std::move(pending_);
  pending_ = {};
  records.reserve(records.size() + chunk.size());
  for (const auto& leaf : chunk) records.push_back(build_stored_chunk_record(leaf, document_));
  if (!replaced_) {
    // Nothing else is written yet: a failed replace fails the write alone.
    if (auto done = replace_earlier_rows(records); !done.ok()) {
      co_return make_err(fail(Leave::AsIs, {}, std::move(done).error()));
    }
    replaced_ = true;
  } else if (auto upserted = upsert_rows(records); !upserted.ok()) {
    co_return make_err(
        fail(Leave::Undone, "parent chunk write failure", to_rag_error(std::move(upserted).error())));
  }
  records = {};
  const bool first_window = windows_seen_++ == 0;
  if (auto kept = kept_rows(chunk); kept.all) {
    // Stored by an earlier write of this text: nothing to embed. An undo
    // takes them with this write's own.
    inserted_any_ = true;
    leaves_kept_ += chunk.size();
    first_window_terms_ = {};
    co_return commit_once();
  } else if (looking_up_ && (first_window || kept.present.empty())) {
    looking_up_ = false;
    if (first_window) {
      (void)context_.vectors.delete_doc_id_rows(document_.doc_id);
      stored_floor_ = 0;
    }
  } else if (!kept.present.empty()) {
    (void)context_.vectors.delete_chunk_rows(kept.present);
  }
  EmbeddingVectors embedded;
  embedded.reserve(chunk.size());
  const std::size_t step = std::max<std::size_t>(context_.embed_call_leaves, 1);
  std::size_t from = 0;
  while (!waiting_cause_) {
    if (from > 0 && stopped()) co_return make_err(fail(Leave::AsIs, {}, stopped_write()));
    const std::size_t end = std::min(chunk.size(), from + step);
    std::vector<std::string> texts;
    texts.reserve(end - from);
    for (std::size_t i = from; i < end; ++i) texts.push_back(chunk[i].text);
    auto part = co_await context_.embedder.embed(std::move(texts));
    // A consent refusal is the user's decision to make, not an outage: it
    // fails the write as before.
    if (!part.ok() && (!context_.wait_for_embedder || part.error().code == kProviderConsentRequired)) {
      co_return make_err(fail(Leave::Undone, "embedding failure", std::move(part).error()));
    }
    if (!part.ok()) {
      log_event(EventLevel::Warn, "embedding failed; the document's remaining leaves wait for the embedder",
                {{"doc_id", document_.doc_id},
                 {"error", part.error().display()},
                 {"target", std::string(kWriterTarget)}});
      waiting_cause_ = std::move(part).error();
      break;
    }
    for (auto& vector : *part) embedded.push_back(std::move(vector));
    from = end;
    if (from >= chunk.size()) break;
  }
  if (waiting_cause_) {
    // Searchable by the full text until the vectors come: the statistics
    // count the window, its rows wait apart.
    if (auto committed = commit_once(); !committed.ok()) co_return committed;
    std::vector<VectorRow> rows;
    rows.reserve(chunk.size());
    for (const auto& leaf : chunk) rows.push_back(vector_row(leaf, document_, {}, {}));
    leaves_waiting_ += rows.size();
    first_window_terms_ = {};
    if (auto stored = context_.vectors.insert_waiting_rows(rows); !stored.ok()) {
      co_return make_err(
          fail(Leave::Undone, "waiting row insert failure", RagError::internal(std::move(stored).error().message)));
    }
    co_return Unit{};
  }
  if (auto committed = commit_once(); !committed.ok()) co_return committed;
  // Past the first window each leaf is cut once more for its weights;
  // the statistics are read for the window's terms only.
  std::vector<std::vector<std::string>> leaf_terms;
  if (first_window_terms_.size() == chunk.size()) leaf_terms = std::move(first_window_terms_);
  first_window_terms_ = {};
  if (leaf_terms.empty()) {
    leaf_terms.reserve(chunk.size());
    for (const auto& leaf : chunk) leaf_terms.push_back(bm25_tokenize(leaf.text));
  }
  std::vector<std::string> window_terms;
  for (const auto& terms : leaf_terms) window_terms.insert(window_terms.end(), terms.begin(), terms.end());
  std::sort(window_terms.begin(), window_terms.end());
  window_terms.erase(std::unique(window_terms.begin(), window_terms.end()), window_terms.end());
  auto statistics = context_.bm25.load_terms(window_terms);
  if (!statistics.ok()) {
    log_writer_error("BM25 sparse vector query failed after write; aborting ingestion",
                     {{"error_code", std::string(statistics.error().code_text())},
                      {"chunk_id", chunk.empty() ? std::string() : chunk.front().chunk_id}});
    co_return make_err(fail(Leave::Undone, "BM25 sparse vector failure",
                            bm25_failure("BM25 sparse vector query failed during ingestion: ", statistics.error())));
  }
  std::vector<VectorRow> rows;
  rows.reserve(chunk.size());
  for (std::size_t at = 0; at < chunk.size(); ++at) {
    auto& leaf = chunk[at];
    auto sparse = bm25_weights_of_terms(**statistics, leaf_terms[at]);
    drop_negative_sparse_weights(sparse, leaf.chunk_id);
    auto dense = at < embedded.size() ? std::move(embedded[at]) : std::vector<float>{};
    rows.push_back(vector_row(leaf, document_, std::move(dense), std::move(sparse)));
  }
  // Noted before the append: a failed append may have landed in part.
  inserted_any_ = true;
  if (auto inserted = context_.vectors.insert_rows(rows); !inserted.ok()) {
    co_return make_err(
        fail(Leave::Undone, "vector insert failure", RagError::internal(std::move(inserted).error().message)));
  }
  co_return Unit{};
}

void ChunkWriter::report_progress() const {
  if (context_.on_progress) {
    context_.on_progress(WriteProgress{std::max(leaf_count_, stored_floor_), std::max(leaves_kept_, stored_floor_),
                                       std::max(staged_leaves_, stored_floor_)});
  }
}

IndexWriteReport ChunkWriter::finish() {
  if (auto finished = context_.bm25.finish_document(document_.doc_id); !finished.ok()) {
    // Only what an undo would have put back stays behind; the next write of
    // the document drops it.
    log_writer_error("BM25 write clean-up failed", {{"error_code", std::string(finished.error().code_text())},
                                                     {"doc_id", document_.doc_id}});
  }
  IndexWriteReport report;
  report.leaf_count = leaf_count_;
  report.parent_count = parent_count_;
  report.leaves_waiting = leaves_waiting_;
  report.waiting_cause = std::move(waiting_cause_);
  report.chunk_count = report.leaf_count + report.parent_count;
  report.parser = input_.parse_engine;
  report.language = input_.language;
  return report;
}

RagError ChunkWriter::abandon(RagError failure) {
  switch (leave_) {
    case Leave::AsIs:
      break;
    case Leave::RowsAndVectors:
      rollback_source_store(context_, document_.doc_id, leave_reason_);
      drop_document_vectors("first pass failure");
      break;
    case Leave::Vectors:
      drop_document_vectors("first pass failure");
      break;
    case Leave::Undone:
      undo(leave_reason_);
      break;
  }
  return failure;
}

// The document's vector rows go with a failed write: the metadata that
// would name them is rolled back with it.
void ChunkWriter::drop_document_vectors(std::string_view reason) {
  if (auto deleted = context_.vectors.delete_doc_id_rows(document_.doc_id); !deleted.ok()) {
    log_writer_error("Zilliz rollback delete failed after insert error", {{"error", deleted.error().message},
                                                                          {"doc_id", document_.doc_id},
                                                                          {"reason", std::string(reason)}});
  }
}

void ChunkWriter::undo(std::string_view reason) {
  // A resumed write's document also held the rows it kept or would have.
  if (inserted_any_ || context_.resumes_interrupted) drop_document_vectors(reason);
  if (leaves_waiting_ > 0) (void)context_.vectors.delete_waiting_doc_rows(document_.doc_id);
  (void)context_.bm25.forget_cut(document_.doc_id);
  rollback_source_store(context_, document_.doc_id, reason);
  if (!committed_) return;
  if (auto restored = context_.bm25.undo_commit(document_.doc_id); !restored.ok()) {
    log_writer_error("BM25 replace rollback failed", {{"error_code", std::string(restored.error().code_text())}});
  }
}

}  // namespace ombrix::knowledge
