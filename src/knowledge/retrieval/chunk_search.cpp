#include "knowledge/retrieval/chunk_search.h"

#include <limits>
#include <string>
#include <utility>

#include "core/event_log.h"
#include "knowledge/retrieval/hit_fusion.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

std::size_t saturating_double(std::size_t n) {
  return n > std::numeric_limits<std::size_t>::max() / 2 ? std::numeric_limits<std::size_t>::max() : n * 2;
}

}  // namespace

Result<std::vector<float>, TableStoreError> VectorSearchAdapter::embed_query(std::string_view query) {
  auto vectors = embed_blocking(embedder_, {std::string(query)});
  if (!vectors) return store_err(TableStoreError::Kind::Embedding, vectors.error().display());
  if (vectors->empty()) return store_err(TableStoreError::Kind::Embedding, "embedding response is empty");
  return std::move(vectors->front());
}

Result<StoreSearchOutcome, TableStoreError> VectorSearchAdapter::dense_search(std::string_view query,
                                                                          const ScopeFilter& filter, std::size_t k) {
  auto vector = embed_query(query);
  if (!vector) return make_err(std::move(vector).error());
  auto leg = store_.dense_leg(*vector, filter, k);
  if (!leg) return make_err(std::move(leg).error());
  StoreSearchOutcome outcome;
  outcome.identifier_query = looks_like_identifier_query(query);
  outcome.dense_candidates_before = leg->before;
  outcome.dense_candidates_after = leg->after;
  if (outcome.identifier_query && store_.identifier_fts_preference()) {
    outcome.hits = filter_hits_by_lowercase_query(std::move(leg->hits), query);
    outcome.lexical_gate_applied = true;
  } else {
    outcome.hits = std::move(leg->hits);
  }
  return outcome;
}

Result<StoreSearchOutcome, TableStoreError> VectorSearchAdapter::hybrid_search(std::string_view query,
                                                                           const ScopeFilter& filter, std::size_t k) {
  auto vector = embed_query(query);
  if (!vector) return make_err(std::move(vector).error());
  const std::size_t leg_limit = k == 0 ? 1 : saturating_double(k);
  auto legs = store_.hybrid_legs(*vector, query, filter, leg_limit);
  auto& dense = legs.dense;
  auto& fts = legs.fts;

  StoreSearchOutcome outcome;
  outcome.identifier_query = looks_like_identifier_query(query);
  const bool apply = outcome.identifier_query && store_.identifier_fts_preference();
  if (dense && fts) {
    if (dense->hits.empty() && fts->empty()) {
      outcome.dense_candidates_before = 0;
      outcome.dense_candidates_after = 0;
      return outcome;
    }
    outcome.dense_candidates_before = dense->before;
    outcome.dense_candidates_after = dense->after;
    const std::size_t total = dense->hits.size() + fts->size();
    auto fused = fuse_reciprocal_rank(std::move(dense->hits), *fts, store_.rrf_k(), total);
    outcome.hits = apply_identifier_preference(std::move(fused), &*fts, query, apply, outcome, k);
    return outcome;
  }
  if (dense) {
    log_event(EventLevel::Warn, std::string(kStoreWordLower) + " fts leg failed, returning dense-only",
              {{"error", fts.error().message}});
    outcome.dense_candidates_before = dense->before;
    outcome.dense_candidates_after = dense->after;
    outcome.hits = apply_identifier_preference(std::move(dense->hits), nullptr, query, apply, outcome, k);
    return outcome;
  }
  if (fts) {
    log_event(EventLevel::Warn, std::string(kStoreWordLower) + " dense leg failed, returning fts-only",
              {{"error", dense.error().message}});
    outcome.hits = apply_identifier_preference(rank_scored(std::move(fts).value()), nullptr, query, apply, outcome, k);
    return outcome;
  }
  return make_err(std::move(dense).error());
}

Result<StoreSearchOutcome, TableStoreError> VectorSearchAdapter::full_text_search(std::string_view query,
                                                                              const ScopeFilter& filter,
                                                                              std::size_t k) {
  const std::size_t leg_limit = k == 0 ? 1 : saturating_double(k);
  auto fts = store_.fts_leg(query, filter, leg_limit);
  if (!fts) return make_err(std::move(fts).error());
  StoreSearchOutcome outcome;
  outcome.identifier_query = looks_like_identifier_query(query);
  const bool apply = outcome.identifier_query && store_.identifier_fts_preference();
  outcome.hits = apply_identifier_preference(rank_scored(std::move(fts).value()), nullptr, query, apply, outcome, k);
  return outcome;
}

std::vector<RetrievalHit> VectorSearchAdapter::rank_scored(std::vector<RetrievalHit> full_text) const {
  // Scored by rank as a fused answer is: the BM25 score of a term found in
  // most of a small library is near zero, far under the floor that keeps a
  // hit when the ranking falls back, which is set for fused scores.
  const std::size_t count = full_text.size();
  return fuse_reciprocal_rank({}, std::move(full_text), store_.rrf_k(), count);
}

}  // namespace ombrix::knowledge
