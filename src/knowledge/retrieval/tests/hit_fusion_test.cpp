/*
 * Checks how ranked lists from several searches become one ranking, and how a query that looks
 * like a code reorders and filters hits. Fusion scores a chunk by its ranks, not by the score it
 * came with, and settles ties by the position in the first list, then by id. The preference test
 * swaps in its own event sink to see the log level, and restores the old one at its end because
 * the sink refers to a local vector.
 */
#include "knowledge/retrieval/hit_fusion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/event_log.h"

namespace ombrix::knowledge {
namespace {

RetrievalHit hit(std::string id, float score = 0.0f, std::string text = "") {
  RetrievalHit h;
  h.chunk_id = std::move(id);
  h.score = score;
  h.text = std::move(text);
  return h;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(FusedOrder, TiesFallToDensePositionThenId) {
  // The fields are the fused score, the position in the dense list and the hit. The largest size_t
  // marks a chunk the dense list lacks, so it loses a tie to one that is there. The id z against a
  // shows that position is asked before id.
  FusedCandidate dense_three{0.5, 3, hit("z")};
  FusedCandidate fts_only{0.5, std::numeric_limits<std::size_t>::max(), hit("a")};
  FusedCandidate fts_only_b{0.5, std::numeric_limits<std::size_t>::max(), hit("b")};
  FusedCandidate higher{0.6, std::numeric_limits<std::size_t>::max(), hit("y")};
  FusedCandidate not_a_number{std::nan(""), 0, hit("x")};
  EXPECT_TRUE(fused_before(dense_three, fts_only));
  EXPECT_TRUE(fused_before(fts_only, fts_only_b));
  EXPECT_TRUE(fused_before(higher, dense_three));
  EXPECT_TRUE(fused_before(not_a_number, dense_three));  // NaN falls to the position rule
}

TEST(ReciprocalRankFusion, SumsContributionsAndKeepsDenseFields) {
  RetrievalHit dense_c = hit("c", 0.9f);
  dense_c.filename = "dense.txt";
  RetrievalHit fts_c = hit("c", 7.0f);
  fts_c.filename = "fts.txt";
  // Each list adds 1/(60 + rank), with ranks from 1. c is third and first, so 1/63 + 1/61 beats
  // a's 1/61. b and d both have 1/62, and b leads because the dense list holds it.
  const auto fused = fuse_reciprocal_rank({{hit("a"), hit("b"), dense_c}, {fts_c, hit("d")}}, 60, 10);
  ASSERT_EQ(ids(fused), (std::vector<std::string>{"c", "a", "b", "d"}));
  EXPECT_FLOAT_EQ(fused[0].score, static_cast<float>(1.0 / 63 + 1.0 / 61));
  EXPECT_EQ(fused[0].filename, "dense.txt");
  EXPECT_FLOAT_EQ(fused[1].score, static_cast<float>(1.0 / 61));
  // A dense-only and an fts-only chunk at the same rank: the dense one first.
  EXPECT_EQ(ids(fuse_reciprocal_rank({{hit("z")}, {hit("a")}}, 60, 10)), (std::vector<std::string>{"z", "a"}));
  // A chunk listed twice by one leg collects both contributions.
  const auto twice = fuse_reciprocal_rank({{hit("a"), hit("a")}, {}}, 1, 10);
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_FLOAT_EQ(twice[0].score, static_cast<float>(1.0 / 2 + 1.0 / 3));
  EXPECT_EQ(fuse_reciprocal_rank({{hit("a"), hit("b")}, {hit("c")}}, 60, 2).size(), 2u);
}

// A third list adds its ranks like the other two; the first list still
// leads ties and gives a chunk found by several lists its fields.
TEST(ReciprocalRankFusion, FusesAnyNumberOfLists) {
  RetrievalHit third_b = hit("b", 3.0f);
  third_b.filename = "third.txt";
  RetrievalHit second_b = hit("b", 2.0f);
  second_b.filename = "second.txt";
  // b gets 1/61 twice and a gets 1/61 + 1/63, slightly less. c and d tie at 1/62 and neither is in
  // the first list, so the id decides.
  const auto fused = fuse_reciprocal_rank({{hit("a")}, {second_b, hit("c")}, {third_b, hit("d"), hit("a")}}, 60, 10);
  ASSERT_EQ(ids(fused), (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_FLOAT_EQ(fused[0].score, static_cast<float>(1.0 / 61 + 1.0 / 61));
  EXPECT_EQ(fused[0].filename, "second.txt");
  EXPECT_FLOAT_EQ(fused[1].score, static_cast<float>(1.0 / 61 + 1.0 / 63));
  // Equal scores: the chunk of the first list before those it lacks.
  EXPECT_EQ(ids(fuse_reciprocal_rank({{}, {hit("y")}, {hit("x")}}, 60, 10)), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(ids(fuse_reciprocal_rank({{hit("y")}, {hit("x")}, {}}, 60, 10)), (std::vector<std::string>{"y", "x"}));
}

TEST(IdentifierQuery, RecognisesCodesAndVersions) {
  struct Case {
    const char* query;
    bool expected;
  };
  // Outer blanks are trimmed, but an inner blank or a non-ASCII letter rules a query out. A digit
  // or all-capital letters are what make a code: abc fails, ABC and abc123 pass. The last two
  // cases are 32 and 33 characters long, on either side of the length limit.
  const Case cases[] = {{"ERR-1234", true},  {"abc123", true},  {"abc", false},        {"ABC", true},
                        {"ab c1", false},    {"  v1.2  ", true}, {"._-", false},       {"", false},
                        {"Ab", false},       {"A_B", true},     {"é1", false},
                        {"a123456789012345678901234567890b", true},
                        {"a1234567890123456789012345678901b", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_identifier_query(c.query), c.expected) << c.query;
}

TEST(IdentifierPreference, ExactFtsHitsFirstThenGate) {
  std::vector<EventLevel> levels;
  auto previous = set_event_sink([&](const InternalEvent& e) {
    if (e.message == "fts exact-hit preference and lexical gate applied") levels.push_back(e.level);
  });
  const auto d1 = hit("d1", 0, "has ABC-123 inside");
  const auto f2 = hit("f2", 0, "abc-123 second");
  const auto f1 = hit("f1", 0, "first Abc-123");
  const auto d2 = hit("d2", 0, "xx abc-123");
  const auto miss = hit("m", 0, "ABC 123");
  StoreSearchOutcome outcome;
  std::vector<RetrievalHit> fts = {f1, f2, miss};
  // The query is trimmed and folded to abc-123. f1 and f2 contain it and lead in full-text order,
  // not input order; d1 and d2 contain it and follow in input order. miss has a space for the
  // hyphen, so the gate drops it although the full-text list holds it.
  auto result = apply_identifier_preference({d1, f2, f1, miss, d2}, &fts, "  ABC-123 ", true, outcome, 10);
  EXPECT_EQ(ids(result), (std::vector<std::string>{"f1", "f2", "d1", "d2"}));
  EXPECT_TRUE(outcome.lexical_gate_applied);
  EXPECT_EQ(levels, std::vector<EventLevel>{EventLevel::Debug});

  StoreSearchOutcome cut;
  EXPECT_EQ(apply_identifier_preference({d1, f2, f1, d2}, &fts, "abc-123", true, cut, 2).size(), 2u);
  StoreSearchOutcome none;
  // The gate works without a full-text list too.
  EXPECT_TRUE(apply_identifier_preference({miss}, nullptr, "abc-123", true, none, 5).empty());
  EXPECT_TRUE(none.lexical_gate_applied);
  StoreSearchOutcome off;
  EXPECT_EQ(ids(apply_identifier_preference({miss, d1, d2}, &fts, "abc-123", false, off, 2)),
            (std::vector<std::string>{"m", "d1"}));
  EXPECT_FALSE(off.lexical_gate_applied);
  // The three gated calls logged one event each; the call with the flag off logged none.
  EXPECT_EQ(levels.size(), 3u);
  // Only ASCII letters fold; an empty folded query keeps everything.
  EXPECT_FALSE(text_contains_lowercase_query("ÉCOLE", "école"));
  EXPECT_EQ(filter_hits_by_lowercase_query({miss}, "   ").size(), 1u);
  // An id listed twice by the full-text leg ranks by its last position.
  std::vector<RetrievalHit> repeated = {f2, f1, f2};
  // f2 stands at 0 and 2, f1 at 1, so f1 leads; ranking by first position would put f2 ahead.
  EXPECT_EQ(ids(prefer_exact_fts_hits({f2, f1}, repeated, "abc-123")), (std::vector<std::string>{"f1", "f2"}));
  set_event_sink(previous);
}

}  // namespace
}  // namespace ombrix::knowledge
