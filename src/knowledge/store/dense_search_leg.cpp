// The dense leg: the chunks nearest to the query's vector, then the
// minimum-score filter.
#include <charconv>
#include <string>

#include "core/event_log.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/search_leg.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

std::string float_text(float value) {
  char buffer[32];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return ec == std::errc() ? std::string(buffer, end) : std::string("nan");
}

class DenseSearchLeg final : public SearchLeg {
 public:
  std::string_view name() const override { return "dense"; }
  bool needs_vector() const override { return true; }
  bool scored_by_rank_alone() const override { return false; }
  bool lexical() const override { return false; }

  Result<TableQuery, TableStoreError> query(StoreTable& table, const LegInput& input,
                                            std::size_t limit) const override {
    // An own copy, because the query takes it over by move below; the check comes first, so a
    // rejected vector returns its error before any query is built.
    std::vector<float> vector(input.vector.begin(), input.vector.end());
    if (auto accepted = table.check_vector(vector); !accepted) {
      return make_err(prefixed(std::string(kStoreWord) + " query vector rejected: ", accepted.error()));
    }
    TableQuery query;
    query.nearest_to = std::move(vector);
    query.filter = double_quotes_to_single(input.filter.expression);
    query.key_prefixes = input.filter.documents;
    query.limit = saturating_double(limit);
    query.without_vector = true;  // hits carry no vector
    return query;
  }

  // Cut to k before the minimum-score filter, so the counts say how many of
  // the k nearest the filter kept.
  Result<LegAnswer, TableStoreError> answer(const KnowledgeVectorStore& store,
                                            Result<std::unique_ptr<BatchReader>, TableStoreError> reader,
                                            const LegInput&, std::size_t k) const override {
    // A failed search arrives here as a value, so this test must precede the dereference of the
    // reader.
    if (!reader) return make_err(prefixed(std::string(kStoreWord) + " dense search failed: ", reader.error()));
    auto hits = collect_hits(**reader, false);
    if (!hits) return make_err(std::move(hits).error());
    // Sorting has to come before the cut, or resize would drop hits by arrival order.
    sort_hits(*hits);
    if (hits->size() > k) hits->resize(k);
    LegAnswer result;
    // With k = 10, 25 hits collected and 4 of the best 10 under the minimum, this is 10 and
    // candidates_after is 6.
    result.candidates_before = hits->size();
    const float min_score = store.dense_min_score();
    // A minimum of zero or less turns the filter off: nothing is logged and both counts are equal.
    if (min_score > 0.0f) {
      std::vector<RetrievalHit> kept;
      for (auto& hit : *hits) {
        // A score equal to the minimum stays, a not-a-number score fails the comparison and is
        // dropped, and the sorted order is kept.
        if (hit.score >= min_score) kept.push_back(std::move(hit));
      }
      *hits = std::move(kept);
      log_event(EventLevel::Debug, "dense candidates filtered",
                {{"action", "dense_min_score_filter"},
                 {"before", std::to_string(*result.candidates_before)},
                 {"after", std::to_string(hits->size())},
                 {"min_score", float_text(min_score)}});
    }
    // Counted before the next line moves the hits away.
    result.candidates_after = hits->size();
    result.hits = std::move(hits).value();
    return result;
  }
};

}  // namespace

const SearchLeg& dense_search_leg() {
  // Built once on the first call, even with concurrent callers; the leg has no data members, so
  // all callers can share it.
  static const DenseSearchLeg leg;
  return leg;
}

}  // namespace ombrix::knowledge
