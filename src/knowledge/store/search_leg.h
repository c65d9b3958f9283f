#pragma once
// One search leg of the vector store: a named way of ranking the chunks of
// the table for a query (the dense leg by the query's vector, the full-text
// leg by its words), and the list of legs the store knows. A leg builds its
// query over one snapshot of the table and turns the answer into a ranked
// list; the store runs several legs over the same snapshot
// (KnowledgeVectorStore::run_legs) and retrieval fuses their lists.
//
// Legs hold no state: one object per leg lives for the whole program and
// any thread may call it. Its calls block on the store like every table
// read, so they run on the blocking pool.

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/store/scope_filter.h"
#include "knowledge/store/search_hits.h"
#include "knowledge/table/table_store.h"

namespace ombrix::knowledge {

class KnowledgeVectorStore;

// What every leg of one search is asked: the query's text, its vector (empty
// when no leg of the search needs one) and the scope.
struct LegInput {
  std::string_view text;
  std::span<const float> vector;
  const ScopeFilter& filter;
};

// A leg's ranked list, best first, and for a leg that filters its
// candidates by score the counts before and after that filter.
struct LegAnswer {
  std::vector<RetrievalHit> hits;
  std::optional<std::size_t> candidates_before;
  std::optional<std::size_t> candidates_after;
};

class SearchLeg {
 public:
  virtual ~SearchLeg() = default;
  // The leg's name in logs ("dense", "fts").
  virtual std::string_view name() const = 0;
  // Whether the leg reads the query's vector: such a leg cannot answer while
  // the query cannot be embedded.
  virtual bool needs_vector() const = 0;
  // Whether a list of this leg answering alone is scored by its ranks, as a
  // fused list is, because its own scores are not on the fused scale.
  virtual bool scored_by_rank_alone() const = 0;
  // Whether the leg matches the query's words: its hits that contain an
  // identifier query go first in a fused answer.
  virtual bool lexical() const = 0;
  // The leg's query over `table`, at most `limit` hits wanted.
  virtual Result<TableQuery, TableStoreError> query(StoreTable& table, const LegInput& input,
                                                    std::size_t limit) const = 0;
  // The ranked list from the answer to that query, cut to `limit`.
  virtual Result<LegAnswer, TableStoreError> answer(const KnowledgeVectorStore& store,
                                                    Result<std::unique_ptr<BatchReader>, TableStoreError> reader,
                                                    const LegInput& input, std::size_t limit) const = 0;
};

// Every leg the store searches with, in the order their lists are fused (the
// first list breaks ties and gives a chunk found twice its fields).
std::span<const SearchLeg* const> registered_search_legs();

// n * 2, or the largest size when that overflows.
inline std::size_t saturating_double(std::size_t n) {
  return n > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : n * 2;
}

}  // namespace ombrix::knowledge
