#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/lookup_index.h"
#include "spreadsheet_engine/tests/memory_book.h"

namespace ombrix::spreadsheet_engine {
namespace {

using testing_book::Book;
using testing_book::thread_cpu_seconds;

FormulaValue n(double v) { return FormulaValue::of_number(v); }
FormulaValue s(std::string v) { return FormulaValue::of_text(std::move(v)); }
FormulaValue na() { return FormulaValue::of_error(FormulaError::NA); }

// Data!A1:A16 mixes kinds, cases, repeats and gaps; B holds each row's
// label; A11 and A17 are formulas the same calculation gives their values.
Book mixed_keys() {
  Book book;
  book.number(0, 0, 0, 3);
  book.text(0, 1, 0, "Apple");
  book.number(0, 2, 0, -0.0);
  book.boolean(0, 3, 0, true);
  book.text(0, 4, 0, "apple");
  book.number(0, 5, 0, 3);
  book.error(0, 6, 0, "#DIV/0!");
  // row 8 left empty
  book.boolean(0, 8, 0, false);
  book.text(0, 9, 0, "a*c");
  book.formula(0, 10, 0, "100+5");
  book.number(0, 11, 0, 7.5);
  book.text(0, 12, 0, "APPLE");
  book.number(0, 13, 0, 1);
  book.text(0, 14, 0, "abc");
  book.number(0, 15, 0, 10);
  book.formula(0, 16, 0, "\"Pear\"");
  for (std::uint32_t row = 0; row < 17; ++row) book.text(0, row, 1, "row " + std::to_string(row + 1));
  // A sorted line for the approximate lookups: 2, 4, 6, …, 40 in C1:C20,
  // and a row of the same in Data!E25:X25.
  for (std::uint32_t i = 0; i < 20; ++i) {
    book.number(0, i, 2, 2.0 * (i + 1));
    book.number(0, 24, 4 + i, 2.0 * (i + 1));
  }
  return book;
}

TEST(LookupIndex, LookupsInOneCalculationGiveWhatReadingEveryCellGives) {
  struct Case {
    const char* formula;
    FormulaValue expected;
  };
  const std::vector<Case> cases = {
      // Exact: the first equal value of the key's kind, texts in any case.
      {"VLOOKUP(3,Data!$A$1:$B$17,2,FALSE)", s("row 1")},
      {"VLOOKUP(\"APPLE\",Data!$A$1:$B$17,2,FALSE)", s("row 2")},
      {"VLOOKUP(0,Data!$A$1:$B$17,2,FALSE)", s("row 3")},
      {"VLOOKUP(FALSE,Data!$A$1:$B$17,2,FALSE)", s("row 9")},
      {"VLOOKUP(TRUE,Data!$A$1:$B$17,2,0)", s("row 4")},
      {"VLOOKUP(\"3\",Data!$A$1:$B$17,2,FALSE)", na()},
      {"VLOOKUP(105,Data!$A$1:$B$17,2,FALSE)", s("row 11")},
      {"VLOOKUP(\"pear\",Data!A:B,2,FALSE)", s("row 17")},
      {"VLOOKUP(99,Data!A:B,2,FALSE)", na()},
      {"VLOOKUP(7.5,Data!A:C,3,FALSE)", n(24)},
      // Wildcards match patterns; "~*" only the star itself.
      {"VLOOKUP(\"a?c\",Data!$A$1:$B$17,2,FALSE)", s("row 10")},
      {"VLOOKUP(\"a~*c\",Data!$A$1:$B$17,2,FALSE)", s("row 10")},
      {"VLOOKUP(\"ab*\",Data!$A$1:$B$17,2,FALSE)", s("row 15")},
      // Sorted lookups.
      {"VLOOKUP(7,Data!$C$1:$C$20,1,TRUE)", n(6)},
      {"VLOOKUP(1,Data!$C$1:$C$20,1)", na()},
      {"VLOOKUP(1000,Data!C:C,1)", n(40)},
      {"HLOOKUP(17,Data!$E$25:$X$25,1,TRUE)", n(16)},
      {"HLOOKUP(18,Data!$E$25:$X$25,1,FALSE)", n(18)},
      {"MATCH(21,Data!$C$1:$C$20,1)", n(10)},
      {"MATCH(21,Data!$C$1:$C$20)", n(10)},
      {"MATCH(\"apple\",Data!$A$1:$A$17,0)", n(2)},
      {"MATCH(10,Data!A:A,0)", n(16)},
      {"MATCH(3,Data!$A$1:$B$17,0)", na()},
      {"INDEX(Data!$B$1:$B$17,MATCH(1,Data!$A$1:$A$17,0))", s("row 14")},
      // XLOOKUP: first or last match, not-found value, nearest values.
      {"XLOOKUP(3,Data!$A$1:$A$17,Data!$B$1:$B$17)", s("row 1")},
      {"XLOOKUP(3,Data!$A$1:$A$17,Data!$B$1:$B$17,\"none\",0,-1)", s("row 6")},
      {"XLOOKUP(\"APPLE\",Data!$A$1:$A$17,Data!$B$1:$B$17,,0,-1)", s("row 13")},
      {"XLOOKUP(4,Data!$A$1:$A$17,Data!$B$1:$B$17,\"none\")", s("none")},
      {"XLOOKUP(4,Data!$A$1:$A$17,Data!$B$1:$B$17)", na()},
      {"XLOOKUP(8,Data!$C$1:$C$20,Data!$C$1:$C$20,,1)", n(8)},
      {"XLOOKUP(9,Data!$C$1:$C$20,Data!$C$1:$C$20,,1)", n(10)},
      {"XLOOKUP(9,Data!$C$1:$C$20,Data!$C$1:$C$20,,-1)", n(8)},
      {"XLOOKUP(\"a*\",Data!$A$1:$A$17,Data!$B$1:$B$17,,2)", s("row 2")},
      {"XLOOKUP(10,Data!A:A,Data!B:B)", s("row 16")},
      {"XLOOKUP(1,Data!$A$1:$A$17,Data!$B$1:$B$3)", FormulaValue::of_error(FormulaError::Value)},
      {"XLOOKUP(\"a*\",Data!$A$1:$A$17,Data!$B$1:$B$17,,2,-1)", s("row 15")},
      {"XLOOKUP(\"?PPLE\",Data!A:A,Data!B:B,\"none\",2)", s("row 2")},
      {"XLOOKUP(\"q*\",Data!A:A,Data!B:B,\"none\",2)", s("none")},
      // MATCH with wildcards: the first text the pattern fits.
      {"MATCH(\"a*\",Data!$A$1:$A$17,0)", n(2)},
      {"MATCH(\"*C\",Data!A:A,0)", n(10)},
      {"MATCH(\"?pple\",Data!$A$1:$A$17,0)", n(2)},
      {"MATCH(\"a~*c\",Data!$A$1:$A$17,0)", n(10)},
      {"MATCH(\"zz*\",Data!$A$1:$A$17,0)", na()},
      {"MATCH(\"p*\",Data!$A$1:$A$17,0)", n(17)},
      // Whole rows, bounded by the sheet's used columns.
      {"MATCH(18,Data!25:25,0)", n(13)},
      {"MATCH(\"x*\",Data!25:25,0)", na()},
      {"HLOOKUP(17,Data!25:26,1,TRUE)", n(16)},
      {"XLOOKUP(40,Data!25:25,Data!25:25)", n(40)},
  };
  Book book = mixed_keys();
  for (std::uint32_t i = 0; i < cases.size(); ++i) book.formula(1, i, 0, cases[i].formula);
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_TRUE(report.cycles.empty());
  for (std::uint32_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].formula);
    EXPECT_EQ(book.value(1, i, 0), cases[i].expected);
    // The same formula reading its cells one by one once the data
    // formulas hold their results.
    const Evaluation alone = book.scanned(cases[i].formula, i);
    EXPECT_TRUE(alone.evaluated);
    EXPECT_EQ(alone.value, cases[i].expected);
  }

  // The next calculation sees the edit: no index outlives its calculation.
  book.number(0, 0, 0, 4);
  recalculate_from(book.workbook, {{0, 0, 0}}, 0);
  EXPECT_EQ(book.value(1, 0, 0), s("row 6"));
  EXPECT_EQ(book.value(1, 27, 0), s("row 1"));
}

// A line holding a cell whose result the engine cannot stand behind
// leaves every lookup into it not computed, as reading it cell by cell
// does, whichever formula built the index.
TEST(LookupIndex, AnUntrustedCellInTheLineLeavesEveryLookupIntoItNotComputed) {
  Book book;
  for (std::uint32_t row = 0; row < 50; ++row) book.number(0, row, 0, row);
  book.formula(0, 30, 0, "BESSELJ(1,1)");
  book.workbook.sheets[0].cells[30].kind = CellKind::Number;  // a stored result it keeps
  for (std::uint32_t row = 0; row < 4; ++row) {
    book.formula(1, row, 0, "MATCH(" + std::to_string(row + 1) + ",Data!$A$1:$A$50,0)");
  }
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_EQ(report.not_evaluated.size(), 5u);
  for (std::uint32_t row = 0; row < 4; ++row) EXPECT_FALSE(has_result(book.workbook.sheets[1].cells[row])) << row;
}

// Data!A:B = (r, r % 89 + 1.5), Calc!A = VLOOKUP of a spread key: the least
// of three calculations of every formula, on this thread.
double lookup_file_seconds(std::uint32_t rows) {
  Book book;
  for (std::uint32_t r = 1; r <= rows; ++r) {
    book.number(0, r - 1, 0, r);
    book.number(0, r - 1, 1, r % 89 + 1.5);
    book.formula(1, r - 1, 0,
                 "VLOOKUP(" + std::to_string((std::uint64_t{r} * 37) % rows + 1) + ",Data!$A$1:$B$" +
                     std::to_string(rows) + ",2,FALSE)");
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = thread_cpu_seconds();
    recalculate_all(book.workbook, 0);
    best = std::min(best, thread_cpu_seconds() - start);
  }
  const std::uint32_t probe = rows / 2;
  EXPECT_EQ(book.value(1, probe - 1, 0), n(((std::uint64_t{probe} * 37) % rows + 1) % 89 + 1.5));
  return best;
}

TEST(LookupIndex, ExactLookupsIntoOneTableCostInProportionToTheirNumber) {
  const double small = lookup_file_seconds(1000);
  const double large = lookup_file_seconds(4000);
  // Four times the rows: about four times the work, where a pass over the
  // table per lookup costs sixteen.
  EXPECT_LT(large, 8 * std::max(small, 0.002)) << small << " s for 1000 rows, " << large << " s for 4000";
}

// Data!A1:A25 holds every kind a criterion meets (numbers, texts that read
// as numbers or almost do, texts in three cases, booleans and their texts,
// a gap, errors, formulas), B the powers of two so that every sum tells
// which rows matched, C the same with an error where A is "APPLE"; the
// row Data!E40:L40 mixes kinds across, with its values in E41:L41.
Book criteria_cells() {
  Book book;
  const std::vector<std::pair<std::uint32_t, FormulaValue>> a = {
      {0, n(5)},          {1, s("5")},     {2, s("=5")},    {3, s(" 5 ")},   {4, s("5.0")},
      {5, s("Apple")},    {6, s("APPLE")}, {7, s("apple ")}, {8, FormulaValue::of_boolean(true)},
      {9, FormulaValue::of_boolean(false)}, {13, s("TRUE")}, {14, n(0)},      {15, n(-0.0)},
      {16, s("0")},       {17, s("")},     {18, s("1e1")},  {19, n(10)},     {20, s("50%")},
      {21, n(0.5)},       {24, s("a*c")},
  };
  for (const auto& [row, value] : a) {
    if (value.kind == FormulaValue::Kind::Number) book.number(0, row, 0, value.number);
    if (value.kind == FormulaValue::Kind::Text) book.text(0, row, 0, value.text);
    if (value.kind == FormulaValue::Kind::Boolean) book.boolean(0, row, 0, value.number != 0);
  }
  // row 11 left empty
  book.error(0, 11, 0, "#N/A");
  book.error(0, 12, 0, "#DIV/0!");
  book.formula(0, 22, 0, "2+3");
  book.formula(0, 23, 0, "\"apple\"");
  for (std::uint32_t row = 0; row < 26; ++row) {
    book.number(0, row, 1, static_cast<double>(1U << row));
    if (row == 6) {
      book.error(0, row, 2, "#VALUE!");
    } else {
      book.number(0, row, 2, static_cast<double>(1U << row));
    }
  }
  book.text(0, 22, 1, "not a number");
  book.number(0, 39, 4, 5);
  book.text(0, 39, 5, "5");
  book.text(0, 39, 6, "Apple");
  book.boolean(0, 39, 7, true);
  // I40 left empty
  book.error(0, 39, 9, "#N/A");
  book.text(0, 39, 10, "apple");
  book.number(0, 39, 11, 5);
  for (std::uint32_t column = 4; column < 12; ++column) book.number(0, 40, column, 10.0 * column);
  return book;
}

// Writes the formulas down Calc!A and calculates them as one calculation:
// each must come out as evaluating it alone, reading every cell itself,
// gives.
void calculate_as_scanned(Book& book, const std::vector<std::string>& formulas) {
  for (std::uint32_t i = 0; i < formulas.size(); ++i) book.formula(1, i, 0, formulas[i]);
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_TRUE(report.cycles.empty());
  EXPECT_TRUE(report.not_evaluated.empty());
  for (std::uint32_t i = 0; i < formulas.size(); ++i) {
    SCOPED_TRACE(formulas[i]);
    const Evaluation alone = book.scanned(formulas[i], i);
    EXPECT_TRUE(alone.evaluated);
    EXPECT_EQ(book.value(1, i, 0), alone.value);
  }
}

// Criteria answered from the calculation's index give what reading the
// area cell by cell gives, whatever the criterion and the cells; the
// criteria it cannot answer exactly are in the table too, so that a
// change in which ones it takes on stays checked.
TEST(LookupIndex, CriteriaInOneCalculationGiveWhatReadingEveryCellGives) {
  const std::vector<std::string> criteria = {
      "5",     "\"5\"",   "\"=5\"",     "0",        "\"0\"",     "\"=0\"",     "-0",       "\"apple\"",
      "\"APPLE\"", "\"=Apple\"", "\"apple \"", "TRUE", "\"TRUE\"", "FALSE", "\"false\"", "10",
      "\"1e1\"", "0.5",   "\"50%\"",    "\"a*c\"",  "\"a~*c\"",  "\"<>5\"",    "\">0\"",   "\"\"",
      "\"=\"",   "\"#N/A\"", "Data!$Z$1", "\"nothing\"", "99",   "\"5.0\"",    "\" 5 \"",  "Data!$A$2",
      // Every operator, over numbers and the texts that read as them,
      // blanks, errors, booleans and case.
      "\"<>\"",  "\"<>apple\"", "\"<>APPLE\"", "\"<>0\"", "\"<>TRUE\"", "\"<>#N/A\"", "\"#DIV/0!\"",
      "\"<>nothing\"", "\">=5\"", "\"<5\"", "\"<=0\"", "\">-1\"", "\"<1e1\"", "\">50%\"", "\">=0.5\"",
      "\">apple\"", "\"<APPLE\"", "\">=Apple\"", "\"<=apple \"", "\">\"", "\"<\"", "\">=\"", "\"<=\"",
      "\">TRUE\"", "\"<=FALSE\"", "\">=FALSE\"", "\"<TRUE\"", "\">#N/A\"", "\"<=#DIV/0!\"", "\"<>a*\"",
      "\"ap*\"", "\"*\"", "\"?\"", "\"<>*\"", "\"=a?c\"", "\"<>5.0\"", "\"<> 5 \"", "\">\"&Data!$A$1",
      "\"<>\"&Data!$Z$1", "\"*5*\"", "\"<>=5\"",
  };
  std::vector<std::string> formulas;
  for (const auto& criterion : criteria) {
    formulas.push_back("COUNTIF(Data!$A$1:$A$30," + criterion + ")");
    formulas.push_back("SUMIF(Data!$A$1:$A$30," + criterion + ",Data!$B$1:$B$30)");
    formulas.push_back("AVERAGEIF(Data!$A$1:$A$30," + criterion + ",Data!$B$1:$B$30)");
    formulas.push_back("SUMIF(Data!$A$1:$A$30," + criterion + ",Data!$C$1:$C$30)");
    formulas.push_back("COUNTIF(Data!$E$40:$L$40," + criterion + ")");
    formulas.push_back("SUMIF(Data!$E$40:$L$40," + criterion + ",Data!$E$41:$L$41)");
    // A column, a row and an area of both, whole or in part.
    formulas.push_back("COUNTIF(Data!A:A," + criterion + ")");
    formulas.push_back("COUNTIF(Data!40:40," + criterion + ")");
    formulas.push_back("SUMIF(Data!40:40," + criterion + ",Data!41:41)");
    formulas.push_back("COUNTIF(Data!$A$1:$C$30," + criterion + ")");
    formulas.push_back("SUMIF(Data!$A$1:$B$30," + criterion + ",Data!$B$1:$C$30)");
    formulas.push_back("COUNTIF(Data!A:C," + criterion + ")");
    formulas.push_back("COUNTIFS(Data!$A$1:$A$30," + criterion + ",Data!$B$1:$B$30,\">100\")");
  }
  for (const char* formula : {
           "COUNTIF(Data!A:A,5)", "COUNTIF(Data!A:A,\"apple\")", "SUMIF(Data!A:A,5,Data!B:B)",
           "SUMIF(Data!$A$1:$A$30,5,Data!$B$1)", "SUMIF(Data!$B$1:$B$30,2)", "AVERAGEIF(Data!A:A,\"apple\",Data!B:B)",
           "COUNTIF(Data!$A$1:$B$30,5)", "COUNTIF(Data!$A$3:$A$9,\"apple\")",
           "COUNTIFS(Data!$A$1:$A$30,5,Data!$B$1:$B$30,\">1\")",
           "SUMIFS(Data!$B$1:$B$30,Data!$A$1:$A$30,\"apple\",Data!$B$1:$B$30,\">40\")",
           "AVERAGEIFS(Data!$B$1:$B$30,Data!$A$1:$A$30,5,Data!$B$1:$B$30,\"<10\")",
           "COUNTIFS(Data!$A$1:$A$30,TRUE,Data!$A$1:$A$30,TRUE)",
       }) {
    formulas.emplace_back(formula);
  }
  Book book = criteria_cells();
  calculate_as_scanned(book, formulas);
  // A few answers pinned, so that both ways cannot drift together.
  const auto answer = [&](const std::string& formula) {
    const auto at = std::find(formulas.begin(), formulas.end(), formula);
    EXPECT_NE(at, formulas.end()) << formula;
    return book.value(1, static_cast<std::uint32_t>(at - formulas.begin()), 0);
  };
  EXPECT_EQ(answer("COUNTIF(Data!$A$1:$A$30,\"apple\")"), n(3));
  EXPECT_EQ(answer("SUMIF(Data!$A$1:$A$30,\"apple\",Data!$B$1:$B$30)"), n(32 + 64 + (1U << 23)));
  EXPECT_EQ(answer("SUMIF(Data!$A$1:$A$30,\"apple\",Data!$C$1:$C$30)"), FormulaValue::of_error(FormulaError::Value));
  EXPECT_EQ(answer("COUNTIF(Data!$A$1:$A$30,TRUE)"), n(1));
  EXPECT_EQ(answer("AVERAGEIF(Data!$A$1:$A$30,99,Data!$B$1:$B$30)"), FormulaValue::of_error(FormulaError::Div0));
  EXPECT_EQ(answer("SUMIF(Data!$E$40:$L$40,\"apple\",Data!$E$41:$L$41)"), n(60 + 100));
}

// Calc!A = COUNTIF of a spread key over Data!A1:A<rows> = r % 997: the
// least of three calculations of every formula, on this thread.
double countif_file_seconds(std::uint32_t formulas, std::uint32_t rows) {
  Book book;
  for (std::uint32_t r = 0; r < rows; ++r) book.number(0, r, 0, r % 997);
  for (std::uint32_t r = 0; r < formulas; ++r) {
    book.formula(1, r, 0, "COUNTIF(Data!$A$1:$A$" + std::to_string(rows) + "," + std::to_string((r * 37) % 997) + ")");
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = thread_cpu_seconds();
    recalculate_all(book.workbook, 0);
    best = std::min(best, thread_cpu_seconds() - start);
  }
  // The first formula counts 0: rows 1, 998, 1995, …
  EXPECT_EQ(book.value(1, 0, 0), n((rows + 996) / 997));
  return best;
}

TEST(LookupIndex, CountifsOverOneRangeCostInProportionToTheirNumber) {
  const double few = countif_file_seconds(500, 5000);
  const double many = countif_file_seconds(4000, 5000);
  const double short_range = countif_file_seconds(4000, 50);
  // Eight times the formulas: about eight times the work. Over a hundred
  // times the rows: about the same, where a pass over the range per
  // formula costs a hundred times as much.
  EXPECT_LT(many, 16 * std::max(few, 0.002)) << few << " s for 500 formulas, " << many << " s for 4000";
  EXPECT_LT(many, 4 * std::max(short_range, 0.002))
      << short_range << " s for 4000 formulas over 50 rows, " << many << " s over 5000";
}

// A column of criteria or wildcard lookups over one range, each formula
// with a criterion of its own: the calculation goes through the range's
// stored cells once, not once per formula, whatever the operator.
TEST(LookupIndex, ACalculationReadsACriteriaRangeOnceWhateverTheOperator) {
  constexpr std::uint32_t kRows = 1500;
  const std::string texts = "Data!$A$1:$A$" + std::to_string(kRows);
  const std::string numbers = "Data!$B$1:$B$" + std::to_string(kRows);
  const std::string both = "Data!$A$1:$B$" + std::to_string(kRows);
  struct Case {
    const char* form;
    std::function<std::string(std::uint32_t)> formula;
    std::uint64_t cells;  // stored cells of the range
  };
  const auto r = [](std::uint32_t row, std::uint32_t modulo) { return std::to_string(row % modulo); };
  const std::vector<Case> cases = {
      {"<> a text", [&](std::uint32_t i) { return "COUNTIF(" + texts + ",\"<>t" + r(i, 100) + "\")"; }, kRows},
      {"> a number", [&](std::uint32_t i) { return "COUNTIF(" + numbers + ",\">" + r(i, kRows) + "\")"; }, kRows},
      {"<= a text", [&](std::uint32_t i) { return "COUNTIF(" + texts + ",\"<=t" + r(i, 100) + "\")"; }, kRows},
      {"a wildcard", [&](std::uint32_t i) { return "COUNTIF(" + texts + ",\"t" + r(i, 10) + "*\")"; }, kRows},
      {"<> over an area", [&](std::uint32_t i) { return "COUNTIF(" + both + ",\"<>t" + r(i, 100) + "\")"; }, 2 * kRows},
      {"> summed", [&](std::uint32_t i) { return "SUMIF(" + numbers + ",\">" + r(i, kRows) + "\")"; }, kRows},
      {"> then =", [&](std::uint32_t i) { return "COUNTIFS(" + numbers + ",\">" + r(i, kRows) + "\"," + texts + ",\"t7\")"; },
       kRows},
      {"MATCH of one pattern", [&](std::uint32_t) { return "MATCH(\"t12*\"," + texts + ",0)"; }, kRows},
      {"MATCH of a pattern each", [&](std::uint32_t i) { return "MATCH(\"t" + r(i, 100) + "*\"," + texts + ",0)"; }, kRows},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    Book book;
    for (std::uint32_t row = 0; row < kRows; ++row) {
      book.text(0, row, 0, "t" + std::to_string(row % 100));
      book.number(0, row, 1, row);
    }
    for (std::uint32_t i = 0; i < kRows; ++i) book.formula(1, i, 0, c.formula(i));
    const RecalcReport report = recalculate_all(book.workbook, 0);
    EXPECT_TRUE(report.not_evaluated.empty());
    // Once through the range, and no more than once again (a bound, not
    // an exact count); a pass per formula reads kRows times as many.
    EXPECT_LE(report.cells_read, 2 * c.cells) << report.cells_read << " cells read";
    for (std::uint32_t i = 0; i < kRows; i += 97) {
      const Evaluation alone = book.scanned(c.formula(i), i);
      EXPECT_EQ(book.value(1, i, 0), alone.value) << c.formula(i);
    }
  }
}

// Running counts over growing areas ($A$1:$J$1, $A$1:$J$2, …) would
// keep an index each to the calculation's end: past the bound on cells
// indexed, formulas read their areas themselves, with the same answers.
TEST(LookupIndex, FormulasPastTheBoundOnIndexedCellsReadTheirAreasWithTheSameAnswers) {
  constexpr std::uint32_t kRows = 1000, kColumns = 10;
  static_assert(std::uint64_t{kColumns} * kRows * kRows / 2 > LookupIndexes::kMaxIndexedCells);
  Book book;
  for (std::uint32_t row = 0; row < kRows; ++row) {
    for (std::uint32_t column = 0; column < kColumns; ++column) book.number(0, row, column, (row * 7 + column) % 23);
  }
  const auto formula = [](std::uint32_t i) {
    return "COUNTIF(Data!$A$1:$J$" + std::to_string(i + 1) + ",\">" + std::to_string(i % 23) + "\")";
  };
  for (std::uint32_t i = 0; i < kRows; ++i) book.formula(1, i, 0, formula(i));
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_TRUE(report.not_evaluated.empty());
  for (std::uint32_t i = 0; i < kRows; i += 111) {
    const Evaluation alone = book.scanned(formula(i), i);
    EXPECT_EQ(book.value(1, i, 0), alone.value) << formula(i);
  }
  EXPECT_EQ(book.value(1, kRows - 1, 0), book.scanned(formula(kRows - 1), kRows - 1).value);
}

// RANK, LARGE and SMALL answered from the calculation's sorted copy of a
// line give what reading the line cell by cell gives: over numbers with a
// text among them, ties, a line holding errors, a whole column and a row.
TEST(LookupIndex, RanksAndKthValuesInOneCalculationGiveWhatReadingEveryCellGives) {
  Book book = criteria_cells();
  for (std::uint32_t row = 0; row < 9; ++row) book.number(0, row, 3, row % 3);  // Data!D1:D9: 0, 1, 2, 0, …
  const std::vector<std::string> formulas = {
      "RANK(Data!$B$5,Data!$B$1:$B$30)",   "RANK(Data!$B$5,Data!$B$1:$B$30,1)", "RANK.AVG(Data!$B$5,Data!$B$1:$B$30)",
      "RANK(7,Data!$B$1:$B$30)",           "RANK(2,Data!$D$1:$D$9)",            "RANK.AVG(1,Data!$D$1:$D$9,1)",
      "RANK.EQ(0,Data!$D$1:$D$9)",         "RANK(Data!$B$2,Data!B:B)",          "RANK(60,Data!$E$41:$L$41)",
      "LARGE(Data!$B$1:$B$30,3)",          "SMALL(Data!$B$1:$B$30,2)",          "LARGE(Data!$D$1:$D$9,4)",
      "SMALL(Data!$D$1:$D$9,9)",           "LARGE(Data!$A$1:$A$30,1)",          "SMALL(Data!$C$1:$C$30,1)",
      "LARGE(Data!$B$1:$B$30,99)",         "SMALL(Data!$E$41:$L$41,1)",         "LARGE(Data!B:B,1)",
      "SMALL(Data!$B$1:$B$30,0)",
  };
  calculate_as_scanned(book, formulas);
  // A few answers pinned, so that both ways cannot drift together: B holds
  // 2^0 … 2^25 but for the text in row 23.
  EXPECT_EQ(book.value(1, 0, 0), n(21));
  EXPECT_EQ(book.value(1, 5, 0), n(5));
  EXPECT_EQ(book.value(1, 9, 0), n(1U << 23));
  EXPECT_EQ(book.value(1, 13, 0), FormulaValue::of_error(FormulaError::NA));
}

// Calc!A = RANK of each row's number, or LARGE by each row, over
// Data!A1:A<rows>: the least of three calculations, on this thread.
double rank_file_seconds(std::uint32_t formulas, std::uint32_t rows) {
  Book book;
  for (std::uint32_t r = 0; r < rows; ++r) book.number(0, r, 0, (std::uint64_t{r} * 7919) % rows);
  const std::string range = "Data!$A$1:$A$" + std::to_string(rows);
  for (std::uint32_t r = 0; r < formulas; ++r) {
    book.formula(1, r, 0,
                 r % 2 == 0 ? "RANK(Data!A" + std::to_string(r % rows + 1) + "," + range + ")"
                            : "LARGE(" + range + "," + std::to_string(r % rows + 1) + ")");
  }
  double best = 1e9;
  for (int round = 0; round < 3; ++round) {
    const double start = thread_cpu_seconds();
    recalculate_all(book.workbook, 0);
    best = std::min(best, thread_cpu_seconds() - start);
  }
  // The numbers are 0 … rows-1 once each: Data!A1 holds 0, the smallest.
  EXPECT_EQ(book.value(1, 0, 0), n(rows));
  EXPECT_EQ(book.value(1, 1, 0), n(rows - 2));
  return best;
}

TEST(LookupIndex, RanksOverOneRangeCostInProportionToTheirNumber) {
  const double many = rank_file_seconds(4000, 5000);
  const double short_range = rank_file_seconds(4000, 50);
  // A hundred times the rows: about the same work, where a pass or a sort
  // of the range per formula costs a hundred times as much or more.
  EXPECT_LT(many, 4 * std::max(short_range, 0.002))
      << short_range << " s for 4000 formulas over 50 rows, " << many << " s over 5000";
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
