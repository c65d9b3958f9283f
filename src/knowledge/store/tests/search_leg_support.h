#pragma once
// The vector store's legs run by name, alone or together over one snapshot
// as retrieval runs them, for benches that time or judge one leg.
//
// Header-only; any thread may call, as with the store's own searches.

#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/search_leg.h"

namespace ombrix::knowledge::testing {

inline const SearchLeg& leg_named(std::string_view name) {
  for (const SearchLeg* leg : registered_search_legs()) {
    if (leg->name() == name) return *leg;
  }
  std::fprintf(stderr, "no search leg named %.*s\n", static_cast<int>(name.size()), name.data());
  std::abort();
}

inline Result<LegAnswer, TableStoreError> dense_leg(const KnowledgeVectorStore& store, std::span<const float> vector,
                                                    const ScopeFilter& filter, std::size_t limit) {
  const SearchLeg* legs[] = {&leg_named("dense")};
  return std::move(store.run_legs(legs, LegInput{"", vector, filter}, limit).front());
}

inline Result<LegAnswer, TableStoreError> fts_leg(const KnowledgeVectorStore& store, std::string_view text,
                                                  const ScopeFilter& filter, std::size_t limit) {
  const SearchLeg* legs[] = {&leg_named("fts")};
  return std::move(store.run_legs(legs, LegInput{text, {}, filter}, limit).front());
}

struct BothLegs {
  Result<LegAnswer, TableStoreError> dense;
  Result<LegAnswer, TableStoreError> fts;
};

inline BothLegs hybrid_legs(const KnowledgeVectorStore& store, std::span<const float> vector, std::string_view text,
                            const ScopeFilter& filter, std::size_t limit) {
  const SearchLeg* legs[] = {&leg_named("dense"), &leg_named("fts")};
  auto answers = store.run_legs(legs, LegInput{text, vector, filter}, limit);
  return BothLegs{std::move(answers[0]), std::move(answers[1])};
}

}  // namespace ombrix::knowledge::testing
