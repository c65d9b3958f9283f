/*
 * Pins down how a RetrievalFilter becomes a store filter expression, and how hits are matched
 * against search terms. The scope tests compare the built text exactly, so clause order, brackets
 * and quoting are part of the contract. Bad input must come back as an error with a fixed code and
 * message, from both the expression builder and the set-based builder. A further test feeds a
 * built expression through quote conversion into the store's own filter parser.
 */
#include "knowledge/store/scope_filter.h"

#include <gtest/gtest.h>

#include "knowledge/table/filter_expr.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

TEST(ScopeFilter, BuildsTheExpressionOfAScope) {
  RetrievalFilter filter;
  EXPECT_EQ(*build_scope_filter_expression(filter), "(chunk_level == 3)");
  // With both org and user set, visibility is a three-way OR: the user's own rows in acme, public
  // rows of acme, and public rows whose org is empty.
  filter.org_id = "acme";
  filter.user_id = "u1";
  filter.platform = "web";
  // Each tag gets its own AND clause, so a row must carry both t1 and t2, while document ids are
  // joined with OR.
  filter.tags = {"t1", "t2"};
  // Documents are matched by chunk_id prefix including the colon, so "d1:" does not also select
  // chunks of a document called d10.
  filter.doc_ids = std::vector<std::string>{"d1", "d2"};
  EXPECT_EQ(*build_scope_filter_expression(filter),
            "(chunk_level == 3) AND ((org_id == \"acme\" AND user_id == \"u1\") OR (org_id == \"acme\" AND "
            "is_public == true) OR (org_id == \"\" AND is_public == true)) AND (platform == \"web\") AND "
            "(array_contains(tags, \"t1\")) AND (array_contains(tags, \"t2\")) AND ((starts_with(chunk_id, "
            "\"d1:\")) OR (starts_with(chunk_id, \"d2:\")))");

  RetrievalFilter user_only;
  user_only.user_id = "u1";
  EXPECT_EQ(*build_scope_filter_expression(user_only),
            "(chunk_level == 3) AND ((user_id == \"u1\") OR (is_public == true))");
  // An empty org_id counts as unset and gives the same text as leaving it out.
  user_only.org_id = "";
  EXPECT_EQ(*build_scope_filter_expression(user_only),
            "(chunk_level == 3) AND ((user_id == \"u1\") OR (is_public == true))");

  RetrievalFilter org_scope;
  org_scope.scope = FilterScope::Org;
  org_scope.org_id = "acme";
  // Org scope ignores user_id: no user clause appears in the result.
  org_scope.user_id = "whoever";
  org_scope.is_public = false;
  // A present but empty document list means no documents, hence the never-true (1 == 0), whereas
  // an unset list adds no clause.
  org_scope.doc_ids = std::vector<std::string>{};
  // Empty values differ by field: an empty tag still yields a clause, an empty platform yields
  // none.
  org_scope.tags = {""};
  org_scope.platform = "";
  EXPECT_EQ(*build_scope_filter_expression(org_scope),
            "(chunk_level == 3) AND (org_id == \"acme\") AND (is_public == false) AND "
            "(array_contains(tags, \"\")) AND (1 == 0)");
}

TEST(ScopeFilter, RefusesValuesThatCouldBreakOut) {
  struct Case {
    RetrievalFilter filter;
    const char* message;
  };
  auto with = [](auto setter) {
    RetrievalFilter filter;
    setter(filter);
    return filter;
  };
  const Case cases[] = {
      {with([](auto& f) { f.platform = std::string(129, 'a'); }), "platform contains invalid characters"},
      {with([](auto& f) { f.tags = {"a b"}; }), "tag contains invalid characters"},
      {with([](auto& f) { f.tags = {"é"}; }), "tag contains invalid characters"},
      {with([](auto& f) {
         // Two bad fields at once fix the order of checks: user_id is reported before tags.
         f.user_id = "u 1";
         f.tags = {"bad tag"};
       }),
       "user_id contains invalid characters"},
      {with([](auto& f) { f.org_id = "acme"; }), "user_id is required for this filter scope"},
      {with([](auto& f) { f.scope = FilterScope::Org; }), "org_id is required for this filter scope"},
      {with([](auto& f) { f.doc_ids = std::vector<std::string>{"d1", "d2'"}; }), "doc_id contains invalid characters"},
      {with([](auto& f) { f.source = "x' OR 'a'=='a"; }), "source contains invalid characters"},
      {with([](auto& f) { f.source = "say \"hi\""; }), "source contains invalid characters"},
      {with([](auto& f) { f.source = "back\\slash"; }), "source contains invalid characters"},
      {with([](auto& f) { f.documents = std::make_shared<const DocumentSet>(std::vector<std::string>{"d1", "d:2"}); }),
       "doc_id contains invalid characters"},
      {with([](auto& f) {
         // The list is valid here, so the error can only come from the set; having doc_ids does
         // not skip checking documents.
         f.doc_ids = std::vector<std::string>{"d1"};
         f.documents = std::make_shared<const DocumentSet>(std::vector<std::string>{std::string(129, 'd')});
       }),
       "doc_id contains invalid characters"},
      {with([](auto& f) {
         // Tags are reported before the document set.
         f.tags = {"a b"};
         f.documents = std::make_shared<const DocumentSet>(std::vector<std::string>{"d'1"});
       }),
       "tag contains invalid characters"},
  };
  // The scope written out and the scope with its documents kept as a set
  // refuse alike.
  for (const auto& c : cases) {
    auto built = build_scope_filter_expression(c.filter);
    ASSERT_FALSE(built) << c.message;
    EXPECT_EQ(built.error().code, "151001");
    EXPECT_EQ(built.error().message, c.message);
    auto kept = build_scope_filter(c.filter);
    ASSERT_FALSE(kept) << c.message;
    EXPECT_EQ(kept.error().code, "151001");
    EXPECT_EQ(kept.error().message, c.message);
  }
  RetrievalFilter ok;
  // 128 characters is the longest platform accepted here; the 129-character case above is refused.
  ok.platform = std::string(128, 'a');
  // A source may hold spaces and brackets, which a tag or user_id with a space may not.
  ok.source = "Some Source (2024)";
  EXPECT_TRUE(build_scope_filter_expression(ok));
}

TEST(ScopeFilter, EveryBuiltScopeParsesAsAStoreFilter) {
  RetrievalFilter filter;
  filter.org_id = "acme";
  filter.user_id = "u1";
  filter.source = "web page";
  filter.is_public = true;
  filter.doc_ids = std::vector<std::string>{"a-b", "c.d"};
  auto built = build_scope_filter_expression(filter);
  ASSERT_TRUE(built);
  // The builder quotes strings with double quotes, so they are turned into single quotes before
  // parsing.
  EXPECT_TRUE(prepare_filter(double_quotes_to_single(*built), vector_row_schema(4)));
}

TEST(LexicalPredicates, FullLowerCaseContainment) {
  RetrievalHit hit;
  hit.text = "Alpha and BETA";
  EXPECT_TRUE(hit_text_contains_all_terms({"alpha", "beta"}, hit));
  EXPECT_FALSE(hit_text_contains_all_terms({"alpha", "gamma"}, hit));
  EXPECT_TRUE(hit_text_contains_any_term({"alpha", "gamma"}, hit));
  // An empty term list matches nothing, even for the all-terms check, which a plain loop over no
  // terms would report as true.
  EXPECT_FALSE(hit_text_contains_any_term({}, hit));
  EXPECT_FALSE(hit_text_contains_all_terms({}, hit));
  // Only the hit's text is lowercased; callers must pass terms already in lower case.
  EXPECT_FALSE(hit_text_contains_any_term({"Alpha"}, hit));
  RetrievalHit empty;
  // An empty term, unlike an empty list, is contained in any text, even an empty one.
  EXPECT_TRUE(hit_text_contains_all_terms({""}, empty));
  EXPECT_TRUE(hit_text_contains_any_term({""}, empty));
  RetrievalHit greek;
  // A capital sigma ending a word lowercases to the final form ς, so a per-character mapping to σ
  // would fail these two checks.
  greek.text = "ΟΔΟΣ";
  EXPECT_TRUE(hit_text_contains_all_terms({"οδος"}, greek));
  EXPECT_FALSE(hit_text_contains_all_terms({"οδοσ"}, greek));
  // Only text is searched, so a term found just in chunk_id does not match.
  hit.chunk_id = "zeta";
  EXPECT_FALSE(hit_text_contains_any_term({"zeta"}, hit));
}

}  // namespace
}  // namespace ombrix::knowledge
