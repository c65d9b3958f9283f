#pragma once
// The knowledge engine's retrieval: scope filter, hybrid search with its
// fallback modes (chunk_search.h), lexical preference, auto-merge, rerank,
// and the walk from every hit up to its level-1 ancestor, whose text and
// source the hit then carries.

#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "ports/rag_error.h"
#include "knowledge/retrieval/chunk_search.h"
#include "knowledge/retrieval/reranker.h"
#include "knowledge/retrieval/retrieval_config.h"
#include "knowledge/retrieval/retrieval_records.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

// What one retrieval reads; shared, never changed here. The store calls
// block, so they run on `blocking`: in place when the retrieval already
// runs there, else each call hops there and back.
struct RetrievalHandles {
  ChunkSearchBackend& search;
  ParentChunkLookup& parents;
  const Reranker& reranker;
  boost::asio::any_io_executor blocking;
};

// The code of a retrieval whose query could not be embedded (the embedding
// provider failed) and whose full-text leg alone found nothing; the message
// is the embedder's failure.
inline constexpr std::string_view kQueryNotEmbeddedCode = "QUERY_NOT_EMBEDDED";

// A failed hybrid search falls back: to the legs that need no vector when
// the query cannot be embedded (kFullTextFallback), else to the legs that
// read it (kDenseFallback). It fails for a refused scope (code
// 151001 and the field's message), when the fallback fails too, and with
// kQueryNotEmbeddedCode when the full-text leg finds nothing for a query
// that could not be embedded: no search that did not run answers "no
// evidence". A hit whose ancestry cannot be walked (a row without its parent
// chunks) is left out of the answer, with a warning, rather than failing the
// whole query.
boost::asio::awaitable<Result<RetrievalOutcome, RagError>> retrieve_hybrid(RetrievalRequest request,
                                                                           RetrievalConfig config,
                                                                           RetrievalHandles handles);

// The merged trace of one retrieval.
RetrievalTrace build_retrieval_trace(std::string mode, std::uint64_t hit_count, std::uint64_t elapsed_ms,
                                     const RetrievalTrace& merge, const RetrievalTrace& rerank,
                                     const StoreSearchOutcome& stats, bool identifier_query);

// Rewrites each hit with the text and source excerpt of its level-1
// ancestor (at most three records up, each one level above the last and of
// the same document) and sets its document; hits without such an ancestor
// are dropped. Records are looked up once per call.
std::vector<RetrievalHit> resolve_source_ancestry(std::vector<RetrievalHit> hits, ParentChunkLookup& parents);

}  // namespace ombrix::knowledge
