/*
 * Pins down the two reference grammars and their writers with tables of texts and expected
 * results. The stored form is checked by writing a cell and reading it back, the typed form by
 * comparing whole error messages, so a change of wording fails here as surely as a change of
 * bounds. Many cases sit next to a limit: the last sheet row and column, the 32-bit row, and the
 * columns where a name gains a letter.
 */
#include <gtest/gtest.h>

#include <string>

#include "grid/a1_reference.h"

namespace ombrix {
namespace {

// ---- stored form: no "$", no messages ----

TEST(PackageA1, FormatsAndParsesBijectiveColumns) {
  EXPECT_EQ(grid::format_a1_cell(0, 0), "A1");
  EXPECT_EQ(grid::format_a1_cell(9, 27), "AB10");
  EXPECT_EQ(grid::format_a1_cell(1048575, 16383), "XFD1048576");
  // Row + 1 is 4294967296 here, one more than 32 bits hold, so the addition has to be done in a
  // wider type.
  EXPECT_EQ(grid::format_a1_cell(4294967295u, 4294967295u), "MWLQKWV4294967296");
  // The pairs 25/26, 701/702 and 18277/18278 straddle the steps from Z to AA, ZZ to AAA and ZZZ to
  // AAAA; row 41 is written as 42.
  for (std::uint32_t column : {0u, 25u, 26u, 51u, 52u, 701u, 702u, 16383u, 18277u, 18278u}) {
    const auto parsed = grid::parse_stored_a1_cell(grid::format_a1_cell(41, column));
    ASSERT_TRUE(parsed) << column;
    EXPECT_EQ(*parsed, (grid::GridCell{41, column}));
  }
  EXPECT_EQ(grid::parse_stored_a1_cell("ab10"), (grid::GridCell{9, 27}));
  // A4294967296 is the first row past the 32-bit limit, and eight Zs name a column past it; both
  // must be refused rather than wrap round.
  for (const char* bad : {"$A$1", "A$1", "A0", "1", "A", "A1B", "A-1", " A1", "A4294967296", "",
                          "ZZZZZZZZ1"}) {
    EXPECT_FALSE(grid::parse_stored_a1_cell(bad)) << bad;
  }
}

TEST(PackageA1, NormalisesCellsAndMergeRanges) {
  EXPECT_EQ(grid::normalize_a1_cell(" $b$2 "), "B2");
  EXPECT_FALSE(grid::normalize_a1_cell("B"));
  EXPECT_EQ(grid::normalize_merge_range(" a1 : $c$3 "), "A1:C3");
  EXPECT_EQ(grid::normalize_merge_range("C3:A1"), "C3:A1");  // corners keep their order
  EXPECT_FALSE(grid::normalize_merge_range("A1"));
  EXPECT_FALSE(grid::normalize_merge_range("A1:B"));
}

// ---- typed form: "$" allowed, English messages ----

TEST(GridA1, CellReferencesTable) {
  struct Case {
    std::string text;
    std::optional<grid::GridCell> cell;
    std::string message;
  };
  const std::string invalid = "Invalid cell reference: ";
  const std::string row = "Row out of bounds in reference: ";
  // XFE0 breaks both bounds and must report the row, which fixes the order of the two tests. AAAA1
  // has too many letters for the grammar, so it is an invalid reference and not a column out of
  // bounds.
  const Case cases[] = {
      {"a1", grid::GridCell{0, 0}, ""},
      {"$A$1", grid::GridCell{0, 0}, ""},
      {"$a1", grid::GridCell{0, 0}, ""},
      {" A1\t", grid::GridCell{0, 0}, ""},
      {"\xC2\xA0" "A1" "\xE3\x80\x80", grid::GridCell{0, 0}, ""},  // no-break and ideographic space
      {"XFD1048576", grid::GridCell{1048575, 16383}, ""},
      {"A0001", grid::GridCell{0, 0}, ""},
      {"XFE1", std::nullopt, "Column name out of bounds: \"XFE\""},
      {"xfe1", std::nullopt, "Column name out of bounds: \"xfe\""},
      {"XFE0", std::nullopt, row + "\"XFE0\""},
      {"AAAA1", std::nullopt, invalid + "\"AAAA1\""},
      {"A0", std::nullopt, row + "\"A0\""},
      {"A1048577", std::nullopt, row + "\"A1048577\""},
      {"A99999999999999999999", std::nullopt, row + "\"A99999999999999999999\""},
      {" A ", std::nullopt, invalid + "\" A \""},
      {"1", std::nullopt, invalid + "\"1\""},
      {"A$", std::nullopt, invalid + "\"A$\""},
      {"$$A1", std::nullopt, invalid + "\"$$A1\""},
      {"A1B", std::nullopt, invalid + "\"A1B\""},
      {"A-1", std::nullopt, invalid + "\"A-1\""},
      {"A+1", std::nullopt, invalid + "\"A+1\""},
      {"A 1", std::nullopt, invalid + "\"A 1\""},
      {"A$$1", std::nullopt, invalid + "\"A$$1\""},
      {"", std::nullopt, invalid + "\"\""},
  };
  for (const auto& c : cases) {
    const auto parsed = grid::parse_a1_cell(c.text);
    if (c.cell) {
      ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.cell) << c.text;
    } else {
      ASSERT_FALSE(parsed.ok()) << c.text;
      EXPECT_EQ(parsed.error(), c.message);
    }
  }
}

TEST(GridA1, RangesAndRangeTexts) {
  EXPECT_EQ(*grid::parse_a1_range("B2:A1"), (grid::CellRange{0, 0, 1, 1}));
  // Rows and columns are ordered separately: A2:B1 has its rows reversed but its columns in order,
  // and still gives rows 0 to 1 and columns 0 to 1.
  EXPECT_EQ(*grid::parse_a1_range("A2:B1"), (grid::CellRange{0, 0, 1, 1}));
  EXPECT_EQ(*grid::parse_a1_range(" A1 : B2 "), (grid::CellRange{0, 0, 1, 1}));
  EXPECT_EQ(*grid::parse_a1_range("C3"), (grid::CellRange{2, 2, 2, 2}));
  for (const char* bad : {"A1:B2:C3", "A1:", ":B2", ":", "A1::B2", "   ", ""}) {
    const auto parsed = grid::parse_a1_range(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), "Invalid range: \"" + std::string(bad) + "\"");
  }
  EXPECT_EQ(grid::parse_a1_range("A1:B0").error(), "Row out of bounds in reference: \"B0\"");
  // The half after the colon reaches the message with its blank, since the cell parser quotes its
  // argument untrimmed.
  EXPECT_EQ(grid::parse_a1_range("A1 : B0").error(), "Row out of bounds in reference: \" B0\"");

  EXPECT_EQ(*grid::format_a1_range({0, 0, 1, 1}), "A1:B2");
  EXPECT_EQ(*grid::format_a1_range({1, 1, 0, 0}), "A1:B2");
  EXPECT_EQ(*grid::format_a1_range({2, 2, 2, 2}), "C3");
  EXPECT_EQ(grid::format_a1_range({0, 0, 0, 16384}).error(), "Column index out of bounds: 16384");
  EXPECT_EQ(*grid::format_a1_range({4000000000u, 0, 4000000000u, 0}), "A4000000001");
}

TEST(GridA1, ColumnLetters) {
  const std::pair<std::uint32_t, const char*> table[] = {
      {0, "A"}, {25, "Z"}, {26, "AA"}, {51, "AZ"}, {52, "BA"}, {701, "ZZ"}, {702, "AAA"},
      {16383, "XFD"}};
  for (const auto& [index, letters] : table) {
    EXPECT_EQ(*grid::column_letters_checked(index), letters);
    EXPECT_EQ(grid::column_index_to_letters(index), letters);
  }
  EXPECT_EQ(grid::column_letters_checked(16384).error(), "Column index out of bounds: 16384");
  // Column 16383 is the last the checked form accepts; the unchecked one simply counts on, and
  // 18278 = 26 + 676 + 17576 is the first index with four letters.
  EXPECT_EQ(grid::column_index_to_letters(16384), "XFE");
  EXPECT_EQ(grid::column_index_to_letters(18278), "AAAA");
}

}  // namespace
}  // namespace ombrix
