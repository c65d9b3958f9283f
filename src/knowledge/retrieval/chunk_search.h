#pragma once
// The chunk searches retrieval runs over the vector store: the hybrid search
// (both legs fused), the dense leg alone and the full-text leg alone, each
// with the identifier preference, behind one interface that tests can
// script.
//
// Every search blocks on the store and on the embedder: callers run them on
// the blocking pool. The adapter holds no state of its own; the store and
// the embedder it is given must outlive it.

#include <cstddef>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "ports/embedder.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

// The search interface that retrieval calls.
class ChunkSearchBackend {
 public:
  virtual ~ChunkSearchBackend() = default;
  // Dense and full-text legs fused by reciprocal-rank fusion; one failed leg
  // is logged and the other answers alone; at most k hits.
  virtual Result<StoreSearchOutcome, TableStoreError> hybrid_search(std::string_view query,
                                                                const ScopeFilter& filter, std::size_t k) = 0;
  // The dense leg alone, with the lexical gate for identifier queries.
  virtual Result<StoreSearchOutcome, TableStoreError> dense_search(std::string_view query,
                                                               const ScopeFilter& filter, std::size_t k) = 0;
  // The full-text leg alone, with the identifier preference; it embeds
  // nothing, so it answers while the query cannot be embedded.
  virtual Result<StoreSearchOutcome, TableStoreError> full_text_search(std::string_view query,
                                                                   const ScopeFilter& filter, std::size_t k) = 0;
};

class VectorSearchAdapter final : public ChunkSearchBackend {
 public:
  VectorSearchAdapter(const KnowledgeVectorStore& store, const Embedder& embedder)
      : store_(store), embedder_(embedder) {}

  // The first vector the embedder answers for the query; "embedding response
  // is empty" when it answers none. Both failures are of kind Embedding.
  Result<std::vector<float>, TableStoreError> embed_query(std::string_view query);

  Result<StoreSearchOutcome, TableStoreError> hybrid_search(std::string_view query, const ScopeFilter& filter,
                                                        std::size_t k) override;
  Result<StoreSearchOutcome, TableStoreError> dense_search(std::string_view query, const ScopeFilter& filter,
                                                       std::size_t k) override;
  Result<StoreSearchOutcome, TableStoreError> full_text_search(std::string_view query, const ScopeFilter& filter,
                                                           std::size_t k) override;

 private:
  // Full-text hits alone, rescored by their rank the way fusion scores them.
  std::vector<RetrievalHit> rank_scored(std::vector<RetrievalHit> full_text) const;

  const KnowledgeVectorStore& store_;
  const Embedder& embedder_;
};

}  // namespace ombrix::knowledge
