// Displayed texts of numbers through their format codes, and shared
// formulas moved to their follower cells.

#include <gtest/gtest.h>

#include "spreadsheet_engine/cell_display.h"

namespace ombrix::spreadsheet_engine {
namespace {

// Ties round away from zero: 1234.5 through "0" gives 1235, and -1234.5 through "#,##0" gives
// -1,235. A date serial holds the day before the point and the time after it, so 45293.75 shows
// 18:00, as 0.75 of 24 hours is 18.
TEST(CellDisplay, NumbersShowThroughTheirFormatCodes) {
  struct Case {
    double value;
    std::string code;
    std::string shown;
  };
  // Serial 60 must show as 1900-02-29, a day that never existed, so that 61 lands on 1 March. For
  // elapsed totals, 3.14159 days is 271433 seconds, which "[m]:ss" splits into 4523 minutes and 53
  // seconds.
  const std::vector<Case> cases = {
      {0, "General", "0"},
      {42, "General", "42"},
      {-3.5, "General", "-3.5"},
      {1.0 / 3, "General", "0.333333333"},
      {123456789012.0, "General", "1.23457E+11"},
      {0.1 + 0.2, "General", "0.3"},
      {1234.5, "0", "1235"},
      {1234.5, "0.00", "1234.50"},
      {1234567.891, "#,##0.00", "1,234,567.89"},
      {-1234.5, "#,##0", "-1,235"},
      {0.5, "0%", "50%"},
      {0.2857142857, "0.00%", "28.57%"},
      {12345.678, "0.00E+00", "1.23E+04"},
      {-5, "#,##0;(#,##0)", "(5)"},
      {0, "0.00;-0.00;\"zero\"", "zero"},
      {3, "\"Total: \"0", "Total: 3"},
      {7, "0\" pcs\"", "7 pcs"},
      {1.5, "[Red]0.0", "1.5"},
      {9.99, "\\$#,##0.00", "$9.99"},
      {0.25, "#.##", ".25"},
      {45293, "yyyy-mm-dd", "2024-01-02"},
      {45293, "yyyy/m/d", "2024/1/2"},
      {45293, "d-mmm-yy", "2-Jan-24"},
      {45293, "dddd, mmmm d", "Tuesday, January 2"},
      {60, "yyyy-mm-dd", "1900-02-29"},
      {61, "yyyy-mm-dd", "1900-03-01"},
      {1, "yyyy-mm-dd", "1900-01-01"},
      {45293.75, "h:mm", "18:00"},
      {45293.75, "h:mm AM/PM", "6:00 PM"},
      {0.5208333333, "hh:mm:ss", "12:30:00"},
      {1.5, "[h]:mm", "36:00"},
      // Elapsed totals count the seconds rounded as the clock parts beside
      // them do (Excel's ElapsedFormatTests).
      {7199.6 / 86400, "[h]:mm:ss", "2:00:00"},
      {59.6 / 86400, "[m]:ss", "1:00"},
      {0.08546296296296296, "[hh]:mm:ss", "02:03:04"},
      {3.14159, "[m]:ss", "4523:53"},
      {3.14159, "[s]", "271433"},
      {45293.5, "m/d/yy h:mm", "1/2/24 12:00"},
      {12, "@", "12"},
      // A condition over a code of one section: values outside it show as
      // General does, sign and all (Excel's FormatConditionTests).
      {5, "[<10]0\" Wow\"", "5 Wow"},
      {10, "[<10]0\" Wow\"", "10"},
      {-11, "[=-10]0\" Wow\"", "-11"},
      {-9, "[Red][>-10]0\" Big\"", "-9 Big"},
      {10.25, "[<=10]0\" Wow\"", "10.25"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the loop run on after a mismatch, so the trace is what tells which row
    // failed.
    SCOPED_TRACE(c.code + " " + std::to_string(c.value));
    EXPECT_EQ(format_number(c.value, c.code), c.shown);
  }
  // The 1904 calendar counts from 1904-01-01.
  EXPECT_EQ(format_number(0, "yyyy-mm-dd", true), "1904-01-01");
  // The same day as serial 45293 above: the two calendars lie 1,462 days apart, and 45293 - 1462 =
  // 43831.
  EXPECT_EQ(format_number(43831, "yyyy-mm-dd", true), "2024-01-02");
}

// The second argument is the short date pattern, and only id 14 hands it back here; ids 0 and 4
// ignore it.
TEST(CellDisplay, BuiltInFormatsNeedNoDeclaration) {
  EXPECT_EQ(builtin_number_format(0, "yyyy/m/d"), "General");
  EXPECT_EQ(builtin_number_format(4, "yyyy/m/d"), "#,##0.00");
  EXPECT_EQ(builtin_number_format(14, "yyyy/m/d"), "yyyy/m/d");
  EXPECT_EQ(builtin_number_format(23, "yyyy/m/d"), std::nullopt);
  // Ids from 164 up are by convention the ones a workbook declares itself, so a lookup without a
  // declaration has no answer for them.
  EXPECT_EQ(builtin_number_format(164, "yyyy/m/d"), std::nullopt);
}

TEST(CellDisplay, SharedFormulasMoveTheirRelativeReferences) {
  struct Case {
    std::string formula;
    // Signed offsets from the formula's own cell to its follower; a negative one moves up or left.
    std::int64_t rows, columns;
    std::string moved;
  };
  // A $ pins its part alone, so A$1 moved by 2 and 2 becomes C$1 and $A1 becomes $A3. References
  // pushed above row 1 or past XFD, the last column, turn into #REF!. Text in quotes, function
  // names such as LOG10 and plain names stay as written.
  const std::vector<Case> cases = {
      {"B2*2", 3, 0, "B5*2"},
      {"SUM(A1:B2)", 1, 1, "SUM(B2:C3)"},
      {"$A$1+A$1+$A1", 2, 2, "$A$1+C$1+$A3"},
      {"Sheet2!C3", 1, 0, "Sheet2!C4"},
      {"'My Sheet'!A1&\"A1\"", 0, 1, "'My Sheet'!B1&\"A1\""},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},
      {"A1-1", -1, 0, "#REF!-1"},
      {"XFD1+1", 0, 1, "#REF!+1"},
      {"TRUE+Amounts", 5, 5, "TRUE+Amounts"},
      {"\"it's\"&B1", 1, 0, "\"it's\"&B2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.formula);
    EXPECT_EQ(shift_formula(c.formula, c.rows, c.columns), c.moved);
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
