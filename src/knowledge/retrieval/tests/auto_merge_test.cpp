// Auto-merge of sibling hits into their parents, in two passes.

#include "knowledge/retrieval/auto_merge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>

namespace ombrix::knowledge {
namespace {

// In-memory parent store that also logs the ids it is asked for, so a test can tell which parents
// were looked up and which were left alone.
class Parents final : public ParentChunkLookup {
 public:
  std::map<std::string, RetrievalHit> records;
  std::vector<std::string> fetched;
  std::optional<RetrievalHit> get_parent_chunk(std::string_view id) override {
    // Logged before the search, so a lookup that finds nothing is recorded too.
    fetched.emplace_back(id);
    auto found = records.find(std::string(id));
    if (found == records.end()) return std::nullopt;
    return found->second;
  }
  void add(std::string id, std::optional<std::string> parent = std::nullopt) {
    RetrievalHit hit;
    // The id is copied, not moved, because it is still needed as the map key below. Adding an id
    // again replaces its record.
    hit.chunk_id = id;
    hit.parent_chunk_id = std::move(parent);
    hit.score = 99.0f;  // replaced by the best child score
    records[id] = hit;
  }
};

RetrievalHit leaf(std::string id, std::optional<std::string> parent, float score) {
  RetrievalHit hit;
  hit.chunk_id = std::move(id);
  hit.parent_chunk_id = std::move(parent);
  hit.score = score;
  return hit;
}

std::vector<std::pair<std::string, float>> scored(const std::vector<RetrievalHit>& hits) {
  std::vector<std::pair<std::string, float>> out;
  for (const auto& h : hits) out.emplace_back(h.chunk_id, h.score);
  return out;
}

using Scored = std::vector<std::pair<std::string, float>>;

TEST(AutoMerge, ThresholdDecidesWhichParentsAreFetched) {
  Parents parents;
  parents.add("P", "S");
  parents.add("Q", "S");
  // With threshold 2, P has two children and takes the higher score, 0.5, while Q has only q and
  // stays unmerged. In the second pass P is the only hit under S, so neither Q nor S is asked for
  // and the log holds one id.
  auto two = auto_merge({leaf("a", "P", 0.2f), leaf("q", "Q", 0.9f), leaf("b", "P", 0.5f)}, parents, 10, 2);
  EXPECT_EQ(scored(two.hits), (Scored{{"q", 0.9f}, {"P", 0.5f}}));
  EXPECT_EQ(parents.fetched, (std::vector<std::string>{"P"}));
  EXPECT_EQ(two.trace.merge_input_count, 3u);
  EXPECT_EQ(two.trace.merge_output_count, 2u);
  EXPECT_EQ(two.trace.auto_merged, true);

  parents.add("S");
  parents.fetched.clear();
  auto one = auto_merge({leaf("a", "P", 0.2f), leaf("q", "Q", 0.9f)}, parents, 10, 1);
  // Threshold 1: each leaf becomes its parent, then both parents their section.
  EXPECT_EQ(scored(one.hits), (Scored{{"S", 0.9f}}));
}

TEST(AutoMerge, TwoPassesReachTheSection) {
  Parents parents;
  parents.add("P1", "S");
  parents.add("P2", "S");
  parents.add("S");
  // First pass: P1 gets max(0.1, 0.3) = 0.3 and P2 gets max(0.7, 0.2) = 0.7. Second pass: both lie
  // under S, which gets 0.7. The leaf e has no parent and passes through with 0.5.
  auto merged = auto_merge({leaf("a", "P1", 0.1f), leaf("b", "P2", 0.7f), leaf("c", "P1", 0.3f), leaf("d", "P2", 0.2f),
                            leaf("e", std::nullopt, 0.5f)},
                           parents, 10, 2);
  EXPECT_EQ(scored(merged.hits), (Scored{{"S", 0.7f}, {"e", 0.5f}}));
}

TEST(AutoMerge, MissingParentsLimitsAndEmptyInput) {
  Parents parents;
  // P has enough children but no record, so its leaves stay as they are. Sorted, they give b 0.5,
  // a 0.2, c 0.1, and the limit of 2 cuts c.
  auto kept = auto_merge({leaf("a", "P", 0.2f), leaf("b", "P", 0.5f), leaf("c", std::nullopt, 0.1f)}, parents, 2, 2);
  EXPECT_EQ(scored(kept.hits), (Scored{{"b", 0.5f}, {"a", 0.2f}}));
  EXPECT_EQ(kept.trace.auto_merged, true);  // the cut alone counts

  // A limit of 0 still returns one hit, the best.
  auto limit_zero = auto_merge({leaf("a", std::nullopt, 0.2f), leaf("b", std::nullopt, 0.5f)}, parents, 0, 2);
  EXPECT_EQ(scored(limit_zero.hits), (Scored{{"b", 0.5f}}));

  // Cleared so that the check below sees only lookups made for the empty input.
  parents.fetched.clear();
  auto empty = auto_merge({}, parents, 5, 2);
  EXPECT_TRUE(empty.hits.empty());
  EXPECT_TRUE(parents.fetched.empty());
  EXPECT_EQ(empty.trace.merge_input_count, 0u);
  EXPECT_EQ(empty.trace.merge_output_count, 0u);
  EXPECT_EQ(empty.trace.auto_merged, false);
}

TEST(AutoMerge, NotANumberAndInfiniteScores) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  Parents parents;
  parents.add("P");
  parents.add("Q");
  auto merged = auto_merge({leaf("a", "P", nan), leaf("b", "P", 0.4f), leaf("c", "Q", nan), leaf("d", "Q", nan),
                            leaf("e", std::nullopt, -1.0f), leaf("f", std::nullopt, inf), leaf("g", std::nullopt, -nan)},
                           parents, 10, 2);
  // Seven hits become five: a and b fold into P, c and d into Q. They are checked one by one
  // because NaN is not equal to itself, so comparing g's score would fail.
  const auto hits = merged.hits;
  ASSERT_EQ(hits.size(), 5u);
  EXPECT_EQ(hits[0].chunk_id, "f");
  EXPECT_EQ(hits[1].chunk_id, "P");
  EXPECT_EQ(hits[1].score, 0.4f);  // NaN children are ignored
  EXPECT_EQ(hits[2].chunk_id, "e");
  EXPECT_EQ(hits[3].chunk_id, "Q");  // all children NaN: -inf
  EXPECT_EQ(hits[3].score, -inf);
  EXPECT_EQ(hits[4].chunk_id, "g");  // -NaN sorts last
}

TEST(ScoreOrder, TotalOrderOfFloatsHighestFirstAndStable) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<RetrievalHit> hits = {leaf("-0", std::nullopt, -0.0f), leaf("1a", std::nullopt, 1.0f),
                                    leaf("-nan", std::nullopt, -nan), leaf("+0", std::nullopt, 0.0f),
                                    leaf("inf", std::nullopt, inf), leaf("nan", std::nullopt, nan),
                                    leaf("1b", std::nullopt, 1.0f), leaf("-inf", std::nullopt, -inf)};
  // The sign of a NaN counts: +NaN goes above +inf and -NaN below -inf. +0 goes before -0 although
  // == calls them equal. 1a and 1b tie and must keep their input order.
  sort_by_score_descending(hits);
  std::vector<std::string> order;
  for (const auto& h : hits) order.push_back(h.chunk_id);
  EXPECT_EQ(order, (std::vector<std::string>{"nan", "inf", "1a", "1b", "+0", "-0", "-inf", "-nan"}));
}

}  // namespace
}  // namespace ombrix::knowledge
