#pragma once
// The chunk searches retrieval runs over the vector store, behind one
// interface that tests can script: a search runs the legs of its mode (the
// store's registered legs, search_leg.h) over one snapshot, fuses their
// lists by reciprocal rank and applies the identifier preference. The modes
// are named here once; retrieval picks the fallback mode when the full
// search fails.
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
#include "knowledge/store/search_leg.h"

namespace ombrix::knowledge {

// Which of the registered legs a mode runs.
enum class LegChoice { Every, WithoutVector, WithVector };

// A way of searching, by the name the retrieval trace gives it.
struct SearchMode {
  std::string_view name;
  LegChoice legs;
  // Each leg reads twice the wanted hits (at least one), cut to the wanted
  // number after the identifier preference; else each leg reads the wanted
  // number.
  bool widened;
};

// Every leg, fused.
inline constexpr SearchMode kHybridSearch{"hybrid", LegChoice::Every, true};
// The legs that need no vector: they answer while the query cannot be
// embedded.
inline constexpr SearchMode kFullTextFallback{"full_text_fallback", LegChoice::WithoutVector, true};
// The legs that read the vector, after the full search failed otherwise.
inline constexpr SearchMode kDenseFallback{"dense_fallback", LegChoice::WithVector, false};

// The registered legs the mode runs, in their registered order.
std::vector<const SearchLeg*> legs_of(const SearchMode& mode);

// The search interface that retrieval calls.
class ChunkSearchBackend {
 public:
  virtual ~ChunkSearchBackend() = default;
  // The mode's legs fused, at most k hits. A leg that fails is logged and
  // the others answer without it; the search fails when every leg fails
  // (with the first leg's failure) or, of kind Embedding, when a leg needs
  // the query's vector and the query cannot be embedded.
  virtual Result<StoreSearchOutcome, TableStoreError> search(const SearchMode& mode, std::string_view query,
                                                             const ScopeFilter& filter, std::size_t k) = 0;
};

class VectorSearchAdapter final : public ChunkSearchBackend {
 public:
  VectorSearchAdapter(const KnowledgeVectorStore& store, const Embedder& embedder)
      : store_(store), embedder_(embedder) {}

  // The first vector the embedder answers for the query; "embedding response
  // is empty" when it answers none. Both failures are of kind Embedding.
  Result<std::vector<float>, TableStoreError> embed_query(std::string_view query);

  Result<StoreSearchOutcome, TableStoreError> search(const SearchMode& mode, std::string_view query,
                                                     const ScopeFilter& filter, std::size_t k) override;

 private:
  const KnowledgeVectorStore& store_;
  const Embedder& embedder_;
};

}  // namespace ombrix::knowledge
