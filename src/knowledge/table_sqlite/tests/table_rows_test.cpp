/*
 * Checks the text form in which lists of strings are stored: what the writer produces must parse
 * back to the same list, and anything else must be refused with one fixed message.
 */
#include "knowledge/table_sqlite/table_rows.h"

#include <gtest/gtest.h>

#include "knowledge/table/filter_expr.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

TEST(StoredTextLists, ReadBackWhatTheStoreWrites) {
  // The length 13 counts the literal's own terminator, so that text holds a NUL both inside and at
  // its end.
  const std::vector<std::vector<std::string>> lists = {
      {}, {""}, {"a", "b"}, {"q\"uote", "back\\slash", std::string("nul\0tab\tnl\n\x1f", 13)}, {"中文", "é"}};
  for (const auto& list : lists) {
    const std::string stored = json_string_array(list);
    auto read = parse_text_list(stored);
    ASSERT_TRUE(read) << stored;
    EXPECT_EQ(*read, list) << stored;
  }
}

TEST(StoredTextLists, AnythingButAListOfStringsIsMalformed) {
  // Cut-off lists, a trailing comma, other element types, text after the bracket and an unknown
  // escape.
  for (std::string_view stored : {"", "[", "[\"a\"", "[\"a\",]", "[1]", "[\"a\" \"b\"]", "{}", "\"a\"", "[\"a\"]x",
                                  "[\"\\q\"]", "[null]"}) {
    auto read = parse_text_list(stored);
    ASSERT_FALSE(read) << stored;
    EXPECT_EQ(read.error().message, "stored text list is malformed") << stored;
  }
}

}  // namespace
}  // namespace ombrix::knowledge::sqlite_store
