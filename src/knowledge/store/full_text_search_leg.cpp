// The full-text leg: the chunks whose "text" matches the query's words,
// those of leaves still waiting for their vectors included.
#include <iterator>
#include <string>

#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/search_leg.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

class FullTextSearchLeg final : public SearchLeg {
 public:
  std::string_view name() const override { return "fts"; }
  bool needs_vector() const override { return false; }
  // The BM25 score of a term found in most of a small library is near zero,
  // far under the floor that keeps a hit when the ranking falls back, which
  // is set for fused scores.
  bool scored_by_rank_alone() const override { return true; }
  bool lexical() const override { return true; }

  Result<TableQuery, TableStoreError> query(StoreTable& table, const LegInput& input,
                                            std::size_t limit) const override {
    const std::vector<std::string> columns{"text"};
    if (auto accepted = table.check_fts_columns(columns); !accepted) {
      return make_err(prefixed(std::string(kStoreWord) + " FTS column rejected: ", accepted.error()));
    }
    TableQuery search;
    search.full_text = FullTextSearch{std::string(input.text), columns};
    search.filter = double_quotes_to_single(input.filter.expression);
    search.key_prefixes = input.filter.documents;
    search.limit = saturating_double(limit);
    search.without_vector = true;
    return search;
  }

  Result<LegAnswer, TableStoreError> answer(const KnowledgeVectorStore& store,
                                            Result<std::unique_ptr<BatchReader>, TableStoreError> reader,
                                            const LegInput& input, std::size_t limit) const override {
    auto hits = ranked(std::move(reader), limit);
    if (!hits) return make_err(std::move(hits).error());
    auto waiting = waiting_hits(store, input, limit);
    if (!waiting) return make_err(std::move(waiting).error());
    LegAnswer result;
    result.hits = std::move(hits).value();
    if (waiting->empty()) return result;
    // Each table ranks by its own statistics; the waiting table is small and
    // short-lived, so the two rankings are merged by score as they come.
    result.hits.insert(result.hits.end(), std::make_move_iterator(waiting->begin()),
                       std::make_move_iterator(waiting->end()));
    sort_hits(result.hits);
    if (result.hits.size() > limit) result.hits.resize(limit);
    return result;
  }

 private:
  static Result<std::vector<RetrievalHit>, TableStoreError> ranked(
      Result<std::unique_ptr<BatchReader>, TableStoreError> reader, std::size_t limit) {
    if (!reader) return make_err(prefixed(std::string(kStoreWord) + " FTS search failed: ", reader.error()));
    auto hits = collect_hits(**reader, true);
    if (!hits) return make_err(std::move(hits).error());
    sort_hits(*hits);
    if (hits->size() > limit) hits->resize(limit);
    return std::move(hits).value();
  }

  // The waiting rows' hits; none before the waiting table exists.
  Result<std::vector<RetrievalHit>, TableStoreError> waiting_hits(const KnowledgeVectorStore& store,
                                                                  const LegInput& input, std::size_t limit) const {
    auto table = store.open_waiting_table();
    if (!table) return make_err(std::move(table).error());
    if (!*table) return std::vector<RetrievalHit>{};
    auto search = query(**table, input, limit);
    if (!search) return make_err(std::move(search).error());
    return ranked((*table)->execute(*search), limit);
  }
};

}  // namespace

const SearchLeg& full_text_search_leg() {
  static const FullTextSearchLeg leg;
  return leg;
}

}  // namespace ombrix::knowledge
