/*
 * Removes one document's data from the sparse index, the vector rows, the waiting rows, the parent
 * chunks and the source text, in that order. The document's chunk rows drive the first two steps:
 * their text gives the sparse terms and their ids select the vector rows, so they have to be read
 * before the parent chunks are deleted. One path returns at the first error, while the other
 * carries on and gathers each failure into a summary. Store error text passes through URL
 * redaction before it enters a summary or an error message.
 */
#include "knowledge/engine/document_removal.h"

#include <utility>

#include "core/event_log.h"
#include "knowledge/ingest/document_metadata.h"

namespace ombrix::knowledge {
namespace {

// Yields one term set per level-3 chunk, in input order and without merging duplicates. Chunks of
// other levels add nothing, so a list without leaves gives an empty result.
std::vector<TermSet> leaf_term_sets(const std::vector<RetrievalHit>& chunks) {
  std::vector<TermSet> sets;
  for (const auto& chunk : chunks) {
    if (chunk.chunk_level == 3) sets.push_back(bm25_tokenize_for_delete(chunk.text));
  }
  return sets;
}

// Ids of every level are kept here, unlike the leaf filter above; delete_vector_rows copes with
// ids that have no vector row.
std::vector<std::string> chunk_ids_of(const std::vector<RetrievalHit>& chunks) {
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (const auto& chunk : chunks) ids.push_back(chunk.chunk_id);
  return ids;
}

std::string redacted(std::string_view text) { return redact_urls(text); }

// Deletes the vector rows of these chunk ids and answers how many there
// were. The table only holds level-3 rows, so the count is read from the
// table rather than taken from the id list.
Result<std::uint64_t, TableStoreError> delete_vector_rows(VectorRowStore& vectors, const std::vector<std::string>& ids) {
  if (ids.empty()) return std::uint64_t{0};
  // The fetch has to come before the delete, since afterwards there would be no rows left to
  // count. With 5 ids of which 3 have rows, the answer is 3.
  auto present = vectors.fetch_chunk_rows(ids);
  if (!present.ok()) return make_err(std::move(present).error());
  if (auto deleted = vectors.delete_chunk_rows(ids); !deleted.ok()) return make_err(std::move(deleted).error());
  return static_cast<std::uint64_t>(present->size());
}

std::string join(const std::vector<std::string>& entries, std::string_view separator) {
  std::string out;
  for (const auto& entry : entries) {
    // The test looks at the text built so far, not at the position, so an empty first entry would
    // get no separator after it.
    if (!out.empty()) out += separator;
    out += entry;
  }
  return out;
}

// The status is "failed" in both the started and the finished event, whatever the stores answer;
// the result of each removal is found only in cleanup_summary.
void log_cleanup_event(std::string_view message, std::string_view action, const std::string& doc_id,
                       const std::optional<std::string>& summary) {
  std::vector<EventField> fields{{"action", std::string(action)},
                                 {"trace_id", doc_id},
                                 {"anonymous_user_id", ""},
                                 {"duration_ms", "0"},
                                 {"doc_id", doc_id},
                                 {"filename", ""},
                                 {"status", "failed"}};
  if (summary) fields.push_back({"cleanup_summary", *summary});
  fields.push_back({"target", std::string(kDocumentEventTarget)});
  log_event(EventLevel::Info, message, std::move(fields));
}

}  // namespace

std::string redacted_error_text(const RagError& error) { return redacted(error.display()); }

Result<DeleteOutcome, RagError> remove_document_stores(const RagEngineStores& stores, const std::string& doc_id,
                                                       const std::vector<RetrievalHit>& chunks, bool row_exists) {
  DeleteOutcome outcome;
  std::vector<std::string> entries;
  // Ends the removal: adds the failing step to the entries and returns them all as the error
  // message, for example "bm25=ok vectors=failed:timeout". Steps already done are not undone.
  auto stop = [&](std::string_view key, std::string_view error) {
    entries.push_back(std::string(key) + "=failed:" + redacted(error));
    return make_err(RagError::internal(join(entries, " ")));
  };

  if (auto removed = stores.sparse->remove_document_once(doc_id, leaf_term_sets(chunks)); !removed.ok()) {
    return stop("bm25", removed.error().display());
  }
  entries.push_back("bm25=ok");

  auto vectors = delete_vector_rows(*stores.vector_rows, chunk_ids_of(chunks));
  if (!vectors.ok()) return stop("vectors", vectors.error().message);
  outcome.vector_count = *vectors;
  entries.push_back("vectors=" + std::to_string(*vectors));
  // Waiting rows are removed by document id, not by chunk id. Success leaves no entry, so their
  // number appears neither in the summary nor in vector_count.
  if (auto waiting = stores.vector_rows->delete_waiting_doc_rows(doc_id); !waiting.ok()) {
    return stop("waiting", waiting.error().message);
  }

  auto parents = stores.documents->delete_parent_chunks_by_doc_id(doc_id);
  if (!parents.ok()) return stop("parent", parents.error().message);
  outcome.parent_count = *parents;
  entries.push_back("parent=" + std::to_string(*parents));

  auto source = stores.sources->delete_source_text(doc_id);
  if (!source.ok()) return stop("source_text", source.error().message);
  entries.push_back("source_text=" + std::to_string(*source));

  if (row_exists) {
    if (auto scrubbed = stores.documents->scrub_document(doc_id); !scrubbed.ok()) {
      return stop("meta", scrubbed.error().message);
    }
    entries.push_back("meta=scrubbed");
  } else {
    entries.push_back("meta=absent");
  }
  // A full run reads like "bm25=ok vectors=3 parent=5 source_text=1 meta=scrubbed".
  outcome.summary = join(entries, " ");
  return outcome;
}

std::string cleanup_failed_ingestion(const RagEngineStores& stores, const std::string& doc_id) {
  log_cleanup_event("rag async ingestion cleanup started", "cleanup_started", doc_id, std::nullopt);
  std::vector<std::string> entries;

  std::vector<RetrievalHit> chunks;
  // If this read fails, chunks stays empty and the later steps still run: the sparse index is
  // given no term sets, and the vector step reports "zilliz=ok:0" without asking its store.
  if (auto fetched = stores.documents->fetch_parent_chunks_by_doc_id(doc_id); fetched.ok()) {
    chunks = std::move(fetched).value();
  } else {
    entries.push_back("pg_fetch_chunks=failed:" + redacted(fetched.error().message));
  }

  // Only a failure is recorded here, so a summary without a bm25 entry means this step succeeded.
  if (auto removed = stores.sparse->remove_document_once(doc_id, leaf_term_sets(chunks)); !removed.ok()) {
    entries.push_back("bm25=failed:" + redacted(removed.error().display()));
  }

  auto vectors = delete_vector_rows(*stores.vector_rows, chunk_ids_of(chunks));
  entries.push_back(vectors.ok() ? "zilliz=ok:" + std::to_string(*vectors)
                                 : "zilliz=failed:" + redacted(vectors.error().message));
  if (auto waiting = stores.vector_rows->delete_waiting_doc_rows(doc_id); !waiting.ok()) {
    entries.push_back("waiting=failed:" + redacted(waiting.error().message));
  }

  auto parents = stores.documents->delete_parent_chunks_by_doc_id(doc_id);
  entries.push_back(parents.ok() ? "pg_parent_chunks=ok:" + std::to_string(*parents)
                                 : "pg_parent_chunks=failed:" + redacted(parents.error().message));

  auto source = stores.sources->delete_source_text(doc_id);
  entries.push_back(source.ok() ? "source_text=ok:" + std::to_string(*source)
                                : "source_text=failed:" + redacted(source.error().message));

  auto summary = join(entries, "; ");
  log_cleanup_event("rag async ingestion cleanup finished", "cleanup_finished", doc_id, summary);
  return summary;
}

std::string fail_ingestion(const RagEngineStores& stores, const std::string& doc_id, const RagError& error) {
  // The clean-up runs before the marking because its summary is stored with the failed mark.
  auto summary = cleanup_failed_ingestion(stores, doc_id);
  const auto error_summary = redacted_error_text(error);
  // A consent refusal is the user's pending decision, not a fault of the
  // document: it must not use up the document's attempts.
  auto marked = error.code == kProviderConsentRequired
                    ? stores.documents->mark_document_failed(doc_id, error_summary, summary)
                    : stores.documents->mark_attempt_failed(doc_id, error_summary, summary);
  // The event holds a fixed code and the document id, not the store's own error text.
  if (!marked.ok()) {
    log_event(EventLevel::Error, "failed to mark ingestion failed",
              {{"error_code", "INTERNAL"}, {"doc_id", doc_id}, {"target", std::string(kDocumentEventTarget)}});
  }
  return summary;
}

}  // namespace ombrix::knowledge
