/*
 * Checks the filter language end to end: prepare_filter parses a text and checks it against a
 * schema, then compile_filter_sql turns the tree into a condition and its bound values. The SQL is
 * compared as exact text, so a change in folding, grouping or parentheses shows up here even where
 * the meaning stays the same. The tests share one schema and one column map, in which c0 to c5
 * follow the order of the fields. Two helpers, the JSON array writer and the test for prefix
 * literals, are checked directly.
 */
#include "knowledge/table/filter_expr.h"

#include <gtest/gtest.h>

namespace ombrix::knowledge {
namespace {

Schema test_schema() {
  Schema schema;
  schema.fields = {{"chunk_id", DataType::utf8(), false},
                   {"chunk_level", DataType::int32(), false},
                   {"vec", DataType::fixed_size_list({"item", DataType::float32(), true}, 2), false},
                   {"tags", DataType::list({"item", DataType::utf8(), true}), false},
                   {"is_public", DataType::boolean(), false},
                   {"org_id", DataType::utf8(), false}};
  return schema;
}

// Keeps a pointer to `schema`, so the schema must outlive the map. Only chunk_id has a prefix
// column; starts_with on another column has to compare bytes.
SqlColumnMap test_map(const Schema& schema) {
  return SqlColumnMap{&schema, {"c0", "c1", "c2", "c3", "c4", "c5"}, "chunk_id", "_prefix"};
}

TEST(FilterExpr, ParsesTheLanguageAndFoldsConstants) {
  const Schema schema = test_schema();
  struct Case {
    const char* text;
    const char* sql;
  };
  // The literal 'd1:' ends in its only colon, so starts_with on chunk_id becomes an equality on
  // _prefix with the colon left out. In the last case the alternatives are gathered by column:
  // both prefixes share one JSON array, and the single org_id value gets an array too.
  const Case cases[] = {
      {"", "1"},
      {"   ", "1"},
      {"(chunk_level == 3)", "c1 = ?"},
      {"chunk_level = 3 AND org_id == 'a'", "((c1 = ?) AND (c5 = ?))"},
      {"(1 == 0)", "0"},
      {"(chunk_level == 3) AND (1 == 0)", "0"},
      {"(chunk_level == 3) or (1 = 1)", "1"},
      {"'a' == org_id", "c5 = ?"},
      {"is_public == TRUE", "c4 = ?"},
      {"array_contains(tags, 'x')", "EXISTS (SELECT 1 FROM json_each(c3) WHERE value = ?)"},
      {"starts_with(chunk_id, 'd1:')", "_prefix = ?"},
      {"starts_with(org_id, 'ab')", "substr(CAST(c5 AS BLOB), 1, ?) = CAST(? AS BLOB)"},
      {"chunk_id IN ('a', 'b')", "c0 IN (SELECT value FROM json_each(?))"},
      {"((starts_with(chunk_id, 'd1:')) OR (starts_with(chunk_id, 'd2:')) OR org_id == 'x')",
       "((_prefix IN (SELECT value FROM json_each(?))) OR (c5 IN (SELECT value FROM json_each(?))))"},
  };
  for (const auto& c : cases) {
    auto node = prepare_filter(c.text, schema);
    ASSERT_TRUE(node) << c.text << ": " << node.error().message;
    auto sql = compile_filter_sql(*node, test_map(schema));
    ASSERT_TRUE(sql) << c.text;
    EXPECT_EQ(sql->where, c.sql) << c.text;
  }
}

TEST(FilterExpr, RefusesWhatItCannotReadOrCheck) {
  const Schema schema = test_schema();
  // Mixes broken syntax, an unknown column, literals of the wrong type, comparisons without
  // exactly one column, and an integer too large for 64 bits.
  const char* bad[] = {
      "chunk_level ==",           "chunk_level == 3 AND",  "(chunk_level == 3",        "org_id == 'open",
      "org_id != 'a'",            "nope == 'a'",           "vec == 'a'",               "chunk_level == 'a'",
      "org_id == 3",              "org_id == chunk_id",    "'a' == 3",                 "array_contains(org_id, 'a')",
      "starts_with(tags, 'a')",   "chunk_level IN ('1')",  "org_id IN ()",             "org_id == 'a'; DROP TABLE x",
      "org_id == 'a' -- comment", "1 == 99999999999999999999",
  };
  for (const char* text : bad) EXPECT_FALSE(prepare_filter(text, schema)) << text;
  std::string deep(100, '(');
  deep += "chunk_level == 1" + std::string(100, ')');
  auto refused = prepare_filter(deep, schema);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (TableStoreError{TableStoreError::Kind::Filter, "filter nests too deeply"}));
}

TEST(FilterExpr, LiteralsStayBoundValues) {
  const Schema schema = test_schema();
  // A doubled quote inside a literal stands for one quote, and a backslash is an ordinary
  // character. The first literal therefore runs on to the quote before AND, and the second ends
  // right after its backslash.
  auto node = prepare_filter("org_id == 'x'' OR ''a''==''a' AND chunk_id == 'it''s\\'", schema);
  ASSERT_TRUE(node);
  auto sql = compile_filter_sql(*node, test_map(schema));
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->where, "((c5 = ?) AND (c0 = ?))");
  ASSERT_EQ(sql->values.size(), 2u);
  EXPECT_EQ(sql->values[0].text, "x' OR 'a'=='a");
  EXPECT_EQ(sql->values[1].text, "it's\\");
}

TEST(FilterExpr, LongAlternativeListsDoNotRecurse) {
  const Schema schema = test_schema();
  std::string text = "(chunk_level == 3) AND (";
  // Each alternative has parentheses of its own, yet all 5000 fold into one JSON array. Two values
  // stay bound: the 3 and that array.
  for (int i = 0; i < 5000; ++i) {
    if (i > 0) text += " OR ";
    text += "(starts_with(chunk_id, 'doc-" + std::to_string(i) + ":'))";
  }
  text += ")";
  auto node = prepare_filter(text, schema);
  ASSERT_TRUE(node) << node.error().message;
  auto sql = compile_filter_sql(*node, test_map(schema));
  ASSERT_TRUE(sql);
  EXPECT_EQ(sql->where, "((c1 = ?) AND (((_prefix IN (SELECT value FROM json_each(?))))))");
  EXPECT_EQ(sql->values.size(), 2u);
}

TEST(FilterExpr, JsonArrayKeepsBytesAndEscapesOnlyWhatJsonNeeds) {
  // The control byte must be escaped, while 0xff passes through unchanged although it is not valid
  // UTF-8.
  EXPECT_EQ(json_string_array({"a\"b", "c\\d", std::string("\x01\xff", 2)}),
            "[\"a\\\"b\",\"c\\\\d\",\"\\u0001\xff\"]");
  // A prefix literal has exactly one colon, at its end.
  EXPECT_TRUE(is_prefix_literal("d1:"));
  EXPECT_FALSE(is_prefix_literal("d1"));
  EXPECT_FALSE(is_prefix_literal("a:b:"));
}

}  // namespace
}  // namespace ombrix::knowledge
