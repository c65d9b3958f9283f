#pragma once
// Taking one document's data out of the engine's stores: the deletion that
// stops at the first failing store, and the best-effort clean-up after a
// failed ingest attempt that tries every store and records each outcome.
// Neither takes an engine lock; the engine decides when they may run.

#include <string>

#include "core/result.h"
#include "knowledge/engine/rag_engine_records.h"
#include "knowledge/engine/rag_engine_stores.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kDocumentEventTarget = "rag_engine::tools::document";
inline constexpr std::string_view kEngineEventTarget = "rag_engine::engine";

// The removal steps after the "processing" test and the status change:
// sparse-index contributions, vector rows, parent chunks, source text, then
// the row's content (`row_exists`). `chunks` are the document's chunk rows as
// read before the status change. Stops at the first failure with the summary
// so far as the message.
Result<DeleteOutcome, RagError> remove_document_stores(const RagEngineStores& stores, const std::string& doc_id,
                                                       const std::vector<RetrievalHit>& chunks, bool row_exists);

// Every store's removal attempted; "pg_fetch_chunks=failed:…; bm25=failed:…;
// zilliz=ok:N; pg_parent_chunks=ok:N; source_text=ok:N".
std::string cleanup_failed_ingestion(const RagEngineStores& stores, const std::string& doc_id);

// The clean-up, then the row marked failed with the redacted error text and
// the summary (the retry count kept for a consent refusal). Returns the
// summary; a failed marking is only logged.
std::string fail_ingestion(const RagEngineStores& stores, const std::string& doc_id, const RagError& error);

// The display text with its web links replaced.
std::string redacted_error_text(const RagError& error);

}  // namespace ombrix::knowledge
