/*
 * Runs one search over the store and shapes its answer. The legs picked for the mode fix the order
 * of what follows: answers are matched to legs by index, and the first leg that answers supplies
 * the lead list in fusion. The query is embedded at most once, before the store is asked. Lists
 * from several answering legs are fused, a lone list is used by itself, and any hits then go
 * through the identifier preference, which makes the cut to k.
 */
#include "knowledge/retrieval/chunk_search.h"

#include <string>
#include <utility>

#include "core/event_log.h"
#include "knowledge/retrieval/hit_fusion.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

bool chosen(const SearchLeg& leg, LegChoice choice) {
  switch (choice) {
    case LegChoice::Every: return true;
    case LegChoice::WithoutVector: return !leg.needs_vector();
    case LegChoice::WithVector: return leg.needs_vector();
  }
  // Reached only by a value outside the enumerators, which picks no leg.
  return false;
}

// "<failed leg> leg failed, returning <answering legs>-only", once per
// failed leg.
void log_failed_legs(const std::vector<const SearchLeg*>& legs,
                     const std::vector<Result<LegAnswer, TableStoreError>>& answers) {
  // The caller has already returned if no leg answered, so this text ends up naming at least one.
  // If legs a and c answered and b failed, the message ends in "returning a+c-only".
  std::string answering;
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (!answers[i]) continue;
    if (!answering.empty()) answering += '+';
    answering += legs[i]->name();
  }
  for (std::size_t i = 0; i < legs.size(); ++i) {
    if (answers[i]) continue;
    log_event(EventLevel::Warn,
              std::string(kStoreWordLower) + " " + std::string(legs[i]->name()) + " leg failed, returning " +
                  answering + "-only",
              {{"error", answers[i].error().message}});
  }
}

}  // namespace

std::vector<const SearchLeg*> legs_of(const SearchMode& mode) {
  std::vector<const SearchLeg*> legs;
  for (const SearchLeg* leg : registered_search_legs()) {
    if (chosen(*leg, mode.legs)) legs.push_back(leg);
  }
  return legs;
}

Result<std::vector<float>, TableStoreError> VectorSearchAdapter::embed_query(std::string_view query) {
  auto vectors = embed_blocking(embedder_, {std::string(query)});
  if (!vectors) return store_err(TableStoreError::Kind::Embedding, vectors.error().display());
  if (vectors->empty()) return store_err(TableStoreError::Kind::Embedding, "embedding response is empty");
  return std::move(vectors->front());
}

Result<StoreSearchOutcome, TableStoreError> VectorSearchAdapter::search(const SearchMode& mode,
                                                                    std::string_view query,
                                                                    const ScopeFilter& filter, std::size_t k) {
  const auto legs = legs_of(mode);
  if (legs.empty()) return store_err(TableStoreError::Kind::Invalid, "no search leg for mode " + std::string(mode.name));
  std::vector<float> vector;
  // One vector serves all the legs, so the loop stops at the first that needs it. When none does,
  // the embedder is not called and the vector stays empty. A failed embedding ends the search
  // before any leg has run.
  for (const SearchLeg* leg : legs) {
    if (!leg->needs_vector()) continue;
    auto embedded = embed_query(query);
    if (!embedded) return make_err(std::move(embedded).error());
    vector = std::move(embedded).value();
    break;
  }
  // Widening leaves spare hits for the identifier filter to drop: k = 5 reads 10 per leg. With k =
  // 0 a widened leg still reads 1, though the final cut then returns none.
  const std::size_t leg_limit = !mode.widened ? k : k == 0 ? 1 : saturating_double(k);
  auto answers = store_.run_legs(legs, LegInput{query, vector, filter}, leg_limit);

  StoreSearchOutcome outcome;
  outcome.identifier_query = looks_like_identifier_query(query);
  const bool apply = outcome.identifier_query && store_.identifier_fts_preference();
  std::vector<std::size_t> answered;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (answers[i]) answered.push_back(i);
  }
  if (answered.empty()) return make_err(std::move(answers.front()).error());
  if (answered.size() < legs.size()) log_failed_legs(legs, answers);
  for (const std::size_t i : answered) {
    if (!answers[i]->candidates_before) continue;
    outcome.dense_candidates_before = answers[i]->candidates_before;
    outcome.dense_candidates_after = answers[i]->candidates_after;
  }

  if (answered.size() == 1) {
    const SearchLeg& leg = *legs[answered.front()];
    auto hits = std::move(answers[answered.front()]->hits);
    // A leg's own scores are kept unless only its ranks count. The null list passed below skips
    // the reordering of exact hits, since a lone list is already in its leg's order; the filter
    // can still apply.
    if (leg.scored_by_rank_alone()) hits = score_by_rank(std::move(hits), store_.rrf_k());
    outcome.hits = apply_identifier_preference(std::move(hits), nullptr, query, apply, outcome, k);
    return outcome;
  }
  std::size_t total = 0;
  for (const std::size_t i : answered) total += answers[i]->hits.size();
  if (total == 0) {
    // Counts that a leg reported become 0, while unreported ones stay unset.
    if (outcome.dense_candidates_before) outcome.dense_candidates_before = outcome.dense_candidates_after = 0;
    return outcome;
  }
  // The lexical leg's own ranks order the exact hits put first.
  std::vector<RetrievalHit> lexical;
  bool has_lexical = false;
  std::vector<std::vector<RetrievalHit>> lists;
  for (const std::size_t i : answered) {
    if (legs[i]->lexical() && !has_lexical) {
      // Copied, because the same list is moved into the fusion input just below.
      lexical = answers[i]->hits;
      has_lexical = true;
    }
    lists.push_back(std::move(answers[i]->hits));
  }
  // The limit is the sum of the list lengths, so fusion drops nothing. Cutting to k here could
  // lose exact matches ranked below k before the preference moves them forward.
  auto fused = fuse_reciprocal_rank(std::move(lists), store_.rrf_k(), total);
  outcome.hits = apply_identifier_preference(std::move(fused), has_lexical ? &lexical : nullptr, query, apply,
                                             outcome, k);
  return outcome;
}

}  // namespace ombrix::knowledge
