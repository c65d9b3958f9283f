// The query-term filler filter and the active-document hit filter.

#include <gtest/gtest.h>

#include "knowledge/index/search_support.h"

namespace ombrix::knowledge {
namespace {

// Each case compares the whole result vector, so order counts as well as content. Terms are
// matched whole and with their case: "search" goes but "Search" stays, and "为什么不" stays although
// it begins with the filler "为什么". A query made only of fillers gives an empty list, not the
// original terms.
TEST(QueryTerms, FillersGoAndIdentifiersAndContentStay) {
  struct Case {
    std::vector<std::string> terms;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"如何", "配置", "bm25"}, {"配置", "bm25"}},
      // Two to four ASCII letters look like an identifier and always stay.
      {{"search", "Search", "the", "refund"}, {"Search", "the", "refund"}},
      {{"查看", "相关", "信息", "please"}, {}},
      {{"information", "please", "related", "v2.1", "ERR-504"}, {"v2.1", "ERR-504"}},
      {{"为什么", "为什么不"}, {"为什么不"}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_query_terms(c.terms), c.kept);
}

// Only the hits decide order and repeats. In the first case "d2:b" goes and both "d1:a" hits stay,
// while the order of the active list, its repeated "d1:a" and its unmatched "zz" change nothing.
// An empty active list removes every hit.
TEST(ActiveDocuments, KeepsExactlyTheNamedHitsInOrder) {
  const auto hits_of = [](std::vector<std::string> ids) {
    std::vector<RetrievalHit> hits;
    for (auto& id : ids) hits.push_back(RetrievalHit{.chunk_id = std::move(id)});
    return hits;
  };
  const auto ids_of = [](const std::vector<RetrievalHit>& hits) {
    std::vector<std::string> ids;
    for (const auto& hit : hits) ids.push_back(hit.chunk_id);
    return ids;
  };
  struct Case {
    std::vector<std::string> hits;
    std::vector<std::string> active;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {{"d1:a", "d2:b", "d1:a", "d3:c"}, {"d3:c", "d1:a", "d1:a", "zz"}, {"d1:a", "d1:a", "d3:c"}},
      {{"d1:a"}, {}, {}},
      {{}, {"d1:a"}, {}},
      {{"D1:a"}, {"d1:a"}, {}},
  };
  for (const auto& c : cases) {
    auto hits = hits_of(c.hits);
    filter_hits_by_active_documents(hits, c.active);
    EXPECT_EQ(ids_of(hits), c.kept);
  }
}

}  // namespace
}  // namespace ombrix::knowledge
