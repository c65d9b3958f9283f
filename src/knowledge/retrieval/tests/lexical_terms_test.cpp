// Query terms, focus terms, identifier tests and the lexical hit filter.

#include "knowledge/retrieval/lexical_terms.h"

#include <gtest/gtest.h>

#include "knowledge/retrieval/hit_fusion.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {
namespace {

using Terms = std::vector<std::string>;

TEST(QueryRuns, SplitByKindAndSeparators) {
  EXPECT_EQ(split_query_runs("ABC-123数据库, report"), (Terms{"ABC-123", "数据库", "report"}));
  EXPECT_EQ(split_query_runs("café"), (Terms{"caf", "é"}));
  EXPECT_EQ(split_query_runs("  a/b  "), (Terms{"a", "b"}));
  EXPECT_EQ(split_query_runs("版本v2.1"), (Terms{"版本", "v2.1"}));
  EXPECT_TRUE(split_query_runs(" ,;! ").empty());
}

TEST(QueryTerms, ExtractionRules) {
  struct Case {
    std::string query;
    Terms terms;
  };
  const std::vector<Case> cases = {
      {"the report of 2024", {"report", "2024"}},
      {"café au lait", {"caf", "au", "lait"}},
      {"数据", {"数据"}},
      {"a", {}},
      {"x", {"x"}},
      // A long Chinese run is cut into words; "的" is a stopword.
      {"北京大学的图书馆", {"北京大学", "图书馆"}},
      // Characters outside the dictionary are glued back into one term.
      {"鍀鐽鍀鐽鍀鐽", {"鍀鐽鍀鐽鍀鐽"}},
      {"Internationalization", {"internationalization"}},
      {"search ERR-504", {"search", "err-504"}},
      {"Report REPORT report", {"report"}},
      // The accented letter is a run of its own, too short to keep.
      {"ÉCOLE", {"cole"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_query_terms(c.query), c.terms) << c.query;
}

TEST(QueryTerms, FocusDropsFillersButKeepsIdentifierLikeOnes) {
  EXPECT_EQ(focus_terms({"search", "err-504"}), (Terms{"err-504"}));
  EXPECT_EQ(focus_terms({"show", "err-504"}), (Terms{"show", "err-504"}));
  EXPECT_EQ(focus_terms({"数据"}), (Terms{"数据"}));
  EXPECT_EQ(focus_terms({"查询", "长江"}), (Terms{"长江"}));
  EXPECT_TRUE(focus_terms({}).empty());
}

TEST(IdentifierTests, TermAndQuery) {
  struct Case {
    std::string text;
    bool term;
    bool query;
  };
  const std::vector<Case> cases = {
      {"ERR-504", true, true},
      {"A1", true, true},
      {"my_var2", true, true},
      {" 2.1.0-rc1 ", true, true},
      {"ABC", true, true},
      {"abc", true, false},   // 2 to 4 ASCII letters count as a term only
      {"report", false, false},
      {"well-known", false, false},
      {"x", false, false},
      {"数据", false, false},
      {"", false, false},
      {"-._", false, false},
      {"A 1", false, false},
      {std::string(32, '7'), true, true},
      {std::string(33, '7'), false, false},
      {"É1", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(looks_like_identifier_term(c.text), c.term) << c.text;
    EXPECT_EQ(looks_like_identifier_query(c.text), c.query) << c.text;
  }
}

TEST(TextMatches, WholeQueryFocusTermsOrRequiredTerms) {
  struct Case {
    std::string text;
    std::string query;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"The Release Notes", "release notes", true},
      {"build rc1 is out", "release notes rc1", true},  // rc1 is the required term
      {"release notes only", "release notes rc1", false},
      {"notes about everything", "release notes", false},  // "release" is the longest focus term
      {"a release", "release notes", true},
      {"长江流经上海", "长江的长度", true},
      {"anything", "   ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text_matches_query(c.text, c.query), c.matches) << c.text << " / " << c.query;
}

std::vector<RetrievalHit> hits_of(const std::vector<std::string>& texts) {
  std::vector<RetrievalHit> hits;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    RetrievalHit hit;
    hit.chunk_id = "c" + std::to_string(i);
    hit.text = texts[i];
    hits.push_back(hit);
  }
  return hits;
}

std::vector<std::string> ids(const std::vector<RetrievalHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.chunk_id);
  return out;
}

TEST(LexicalFilter, EachRuleInTurn) {
  const auto hits = hits_of({"Gateway ERR-504 seen", "nothing here", "err-504 and search", "长江大桥"});
  struct Case {
    std::string query;
    std::vector<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"search ERR-504", {"c0", "c2"}},       // focus: the code alone
      {"gateway bridge", {"c0"}},             // any term, no identifier
      {"   ", {}},                            // blank query
      {"unrelated words", {}},                // English: nothing
      {"黄河", {"c0", "c1", "c2", "c3"}},       // Chinese: everything
      {"长江", {"c3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(lexical_hit_filter(hits, c.query)), c.kept) << c.query;
  // The preference keeps every hit when the filter keeps none.
  EXPECT_EQ(ids(prefer_lexical_matches(hits, "unrelated words")), ids(hits));
  EXPECT_EQ(ids(prefer_lexical_matches(hits, "长江")), (std::vector<std::string>{"c3"}));
}

}  // namespace
}  // namespace ombrix::knowledge
