#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/memory_book.h"
#include "spreadsheet_engine/worker_pool.h"

namespace ombrix::spreadsheet_engine {
namespace {

using Kind = FormulaValue::Kind;

// The shared in-memory workbook, with formulas holding a cached number and
// evaluated from a cell no formula names.
class Book : public testing_book::Book {
 public:
  using testing_book::Book::put;
  void formula(std::uint32_t sheet, std::uint32_t row, std::uint32_t column, const std::string& text, double cached = 0) {
    testing_book::Book::formula(sheet, row, column, text);
    Cell& cell = put(sheet, row, column);
    cell.kind = CellKind::Number;
    cell.value.number = cached;
  }
  FormulaValue eval(const std::string& text) const {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text << ": " << parsed.error();
    if (!parsed) return {};
    return evaluate_formula(*parsed, workbook, {1, 9, 9, 0}).value;
  }
};

FormulaValue n(double v) { return FormulaValue::of_number(v); }
FormulaValue s(std::string v) { return FormulaValue::of_text(std::move(v)); }
FormulaValue b(bool v) { return FormulaValue::of_boolean(v); }
FormulaValue e(FormulaError v) { return FormulaValue::of_error(v); }

TEST(FormulaEval, ValuesCoercionsAndErrorsFollowSpreadsheetRules) {
  Book book;
  book.number(0, 0, 0, 10);      // Data!A1
  book.number(0, 1, 0, 2.5);     // Data!A2
  book.text(0, 2, 0, "7");       // Data!A3: a number stored as text
  book.text(0, 3, 0, "pear");    // Data!A4
  book.number(0, 4, 0, 45351);   // Data!A5: 2024-02-29
  const struct {
    const char* formula;
    FormulaValue expected;
  } cases[] = {
      {"1+2*3^2", n(19)},
      {"-2^2", n(4)},  // negation binds tighter than ^
      {"50%*Data!A1", n(5)},
      {"Data!A3+1", n(8)},             // numeric text converts in arithmetic
      {"SUM(Data!A1:A4)", n(12.5)},    // but not inside a range
      {"SUM(Data!A3,1)", n(1)},        // nor through a reference
      {"SUM(\"7\",1)", n(8)},          // but does as a direct argument
      {"Data!A4+1", e(FormulaError::Value)},
      {"1/0", e(FormulaError::Div0)},
      {"SUM(Data!A1,1/0,NoSuchName)", e(FormulaError::Div0)},
      {"NoSuchName", e(FormulaError::Name)},
      {"IFERROR(1/0,\"x\")", s("x")},
      {"IF(TRUE,1,1/0)", n(1)},
      {"\"a\"&1.5&TRUE", s("a1.5TRUE")},
      {"0.1+0.2&\"\"", s("0.3")},
      {"1/3&\"\"", s("0.333333333333333")},
      {"123456789012345678&\"\"", s("1.23456789012346E+17")},
      {"\"abc\"=\"ABC\"", b(true)},
      {"\"a\"<1", b(false)},  // numbers sort before texts
      {"TRUE>\"z\"", b(true)},
      {"Data!Z99=0", b(true)},
      {"Data!Z99=\"\"", b(true)},
      {"DATE(1900,2,28)", n(59)},
      {"DATE(1900,3,1)", n(61)},  // the leap day 1900 never had counts as 60
      {"DAY(60)&\"/\"&MONTH(60)", s("29/2")},
      {"DATE(2024,14,1)", n(45689)},
      {"EDATE(Data!A5,12)", n(45716)},  // 2025-02-28
      {"EOMONTH(Data!A5,1)", n(45382)},
      {"WEEKDAY(Data!A5)", n(5)},
      {"DATEDIF(DATE(2020,1,15),DATE(2021,3,1),\"YM\")", n(1)},
      {"TEXT(Data!A5,\"yyyy-mm-dd\")", s("2024-02-29")},
      {"ROUND(2.675,2)", n(2.68)},
      {"ROUND(-2.5,0)", n(-3)},
      {"ROUNDDOWN(-2.59,1)", n(-2.5)},
      {"MOD(-7,3)", n(2)},
      {"MOD(7,-3)", n(-2)},
      {"0^0", e(FormulaError::Num)},
      {"SQRT(-1)", e(FormulaError::Num)},
      {"COUNTIF(Data!A1:A4,\">5\")", n(1)},
      {"COUNTIF(Data!A1:A4,\"p*\")", n(1)},
      {"COUNTIF(Data!A1:A4,7)", n(1)},  // a text that reads as the number matches
      {"SUMIF(Data!A1:A4,\"<>10\")", n(2.5)},
      {"VLOOKUP(\"PEAR\",Data!A1:A4,1,FALSE)", s("pear")},
      {"MATCH(2.5,Data!A1:A2,0)", n(2)},
      {"INDEX(Data!A1:A5,2)", n(2.5)},
      {"XLOOKUP(99,Data!A1:A2,Data!A1:A2)", e(FormulaError::NA)},
      {"XLOOKUP(\"PEAR\",Data!A1:A4,Data!A1:A4)", s("pear")},
      {"XLOOKUP(5,Data!A1:A2,Data!A1:A2,\"none\")", s("none")},
      {"XLOOKUP(5,Data!A1:A2,Data!A1:A2,,-1)", n(2.5)},  // next smaller
      {"XLOOKUP(5,Data!A1:A2,Data!A1:A2,,1)", n(10)},    // next larger
      {"XLOOKUP(\"p?a*\",Data!A1:A4,Data!A1:A4,,2)", s("pear")},
      {"SEARCH(\"E?R\",\"a pear\")", n(4)},
      {"SUBSTITUTE(\"aaa\",\"a\",\"b\",2)", s("aba")},
      {"MID(\"日本語テキスト\",2,3)", s("本語テ")},
      {"LEN(\"日本語\")", n(3)},
      {"TRIM(\"  a   b  \")", s("a b")},
      {"PROPER(\"hello wORLD\")", s("Hello World")},
      {"TEXTJOIN(\"-\",TRUE,\"a\",\"\",\"b\")", s("a-b")},
      {"SUMPRODUCT({1,2,3},{4,5,6})", n(32)},
      {"CHOOSE(2,\"a\",\"b\")", s("b")},
      {"ROWS(Data!A1:C4)*COLUMNS(Data!A1:C4)", n(12)},
      {"ROW()", n(10)},
      {"AND()", e(FormulaError::Value)},
      {"XOR(TRUE,TRUE,TRUE)", b(true)},
      {"IFS(FALSE,1)", e(FormulaError::NA)},
      {"VALUE(\"1e3\")+VALUE(\"12:30\")*24", n(1012.5)},
  };
  for (const auto& c : cases) {
    const FormulaValue got = book.eval(c.formula);
    if (c.expected.kind == Kind::Number && got.kind == Kind::Number) {
      EXPECT_NEAR(got.number, c.expected.number, 1e-12) << c.formula;
    } else {
      EXPECT_EQ(got, c.expected) << c.formula << " gave kind " << int(got.kind) << " " << got.text << got.number;
    }
  }
}

// Names qualified with a sheet or with the workbook itself find the name
// that sheet, or the workbook, defines.
TEST(FormulaEval, QualifiedNamesFindTheirSheetsName) {
  Book book;
  book.number(0, 0, 0, 10);  // Data!A1
  book.number(1, 0, 0, 3);   // Calc!A1
  book.workbook.defined_names = {DefinedName{"Rate", "Data!$A$1"}, DefinedName{"Rate", "Calc!$A$1", 1}};
  EXPECT_EQ(book.eval("Calc!Rate*2"), n(6));
  EXPECT_EQ(book.eval("'Calc'!Rate+Data!Rate"), n(13));  // Data has no name of its own: the workbook's
  EXPECT_EQ(book.eval("[0]!Rate"), n(10));
  EXPECT_EQ(book.eval("Calc!NoSuchName"), e(FormulaError::Name));
}

// A name the workbook spells nowhere is #NAME? in every program; one it
// may mean (a name of another sheet, a table's own name) is left to the
// program that opens the file.
TEST(FormulaEval, ANameSpelledNowhereReadsNameErrorAndOneThatMayMeanSomethingIsLeft) {
  Book book;
  book.number(0, 0, 0, 10);  // Data!A1
  book.workbook.defined_names = {DefinedName{"OnlyOnData", "Data!$A$1", 0}};
  book.workbook.sheets[0].tables.push_back(MergedRange{0, 0, 2, 0});
  book.workbook.sheets[0].table_layouts.push_back(TableLayout{"Sales", {"Amount"}});
  const auto evaluate = [&](const std::string& text) {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0}) : Evaluation{};
  };
  const std::vector<std::pair<std::string, FormulaValue>> computed = {
      {"NoSuchName+1", e(FormulaError::Name)},
      {"IF(ISERROR(noSuchName),\"none\",1)", s("none")},
      {"SUM(Data!A1,NoSuchName)", e(FormulaError::Name)},
  };
  for (const auto& [text, expected] : computed) {
    const Evaluation result = evaluate(text);
    EXPECT_TRUE(result.evaluated) << text;
    EXPECT_EQ(result.value, expected) << text;
  }
  for (const char* text : {"OnlyOnData*2", "ONLYONDATA", "ROWS(Sales)", "sales*1"}) {
    EXPECT_FALSE(evaluate(text).evaluated) << text;
  }
}

// Elimination costs the cube of a matrix's size: one past the budget of an
// evaluation leaves the cell to the program that opens the file instead
// of holding the calculation for seconds.
TEST(FormulaEval, MatrixEliminationPastTheBudgetEndsTheEvaluation) {
  Book book;
  EvaluationContext context{1, 9, 9, 0};
  context.array_formula = true;
  for (const char* text : {"MDETERM(Data!A1:SF500+1)", "SUM(MINVERSE(Data!A1:SF500+1))"}) {
    auto parsed = parse_formula(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_FALSE(evaluate_formula(*parsed, book.workbook, context).evaluated) << text;
  }
  auto small = parse_formula("MDETERM(Data!A1:J10+1)");
  ASSERT_TRUE(small);
  const Evaluation computed = evaluate_formula(*small, book.workbook, context);
  EXPECT_TRUE(computed.evaluated);
  EXPECT_EQ(computed.value, n(0));
}

// MODE over a column of 200,000 numbers, each twice and one three times:
// counted in one pass it takes a moment, where comparing every value with
// every other held the calculation for minutes.
TEST(FormulaEval, ModeOverALongColumnCostsItsLength) {
  constexpr std::uint32_t kRows = 200'000;
  Book book;
  const auto value = [](std::uint32_t row) { return static_cast<double>((std::uint64_t{row} * 7919 + 13) % 100'000); };
  for (std::uint32_t row = 0; row + 1 < kRows; ++row) book.number(0, row, 0, value(row));
  book.number(0, kRows - 1, 0, value(140'000));
  EXPECT_EQ(book.eval("MODE(Data!A1:A200000)"), n(value(140'000)));
  // Among values repeated as often, the first met.
  EXPECT_EQ(book.eval("MODE(Data!A1:A199999)"), n(value(0)));
}

TEST(FormulaEval, MalformedFormulasAreRefusedWithAReason) {
  for (const char* text : {"1+", "SUM(1", "(1))", "{1,2;3}", "SUM(1,,", "1 2 +"}) {
    EXPECT_FALSE(parse_formula(text)) << text;
  }
}

TEST(FormulaEval, AFunctionOutsideTheLibraryIsNotEvaluated) {
  Book book;
  auto parsed = parse_formula("1+BESSELJ(2,1)");
  ASSERT_TRUE(parsed);
  const Evaluation result = evaluate_formula(*parsed, book.workbook, {});
  EXPECT_FALSE(result.evaluated);
  EXPECT_EQ(result.unsupported, "BESSELJ");
}

// Each formula is evaluated as the cell Calc!J10 holds it. What the
// evaluator would answer other than spreadsheet programs do is not
// evaluated at all; the rest gives the programs' values.
TEST(FormulaEval, OnlyWhatIsComputedAsSpreadsheetsDoIsEvaluated) {
  Book book;
  book.number(0, 9, 9, 7);   // Data!J10, in the formula cell's row and column
  book.number(0, 0, 0, 2);   // Data!A1
  book.number(0, 1, 0, 3);   // Data!A2
  book.number(0, 0, 1, 10);  // Data!B1
  book.number(0, 1, 1, 20);  // Data!B2
  const auto evaluate = [&](const std::string& text) {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0}) : Evaluation{};
  };
  for (const char* text : {
           "[1]Prices!A1", "SUMSQ(Data:Calc!A1)", "Data:Calc!A1+1", "SUM(Sales[Amount])", "[Total]*2",
           "NoSuchSheet!A1", "TEXT(1.5/86400,\"ss.000\")", "TEXT(0.5,\"# ?/?\")", "TEXT(1234,\"#,##0,\")",
           "TEXT(\"hi\",\";;;_(@\")", "TEXT(1/3,\"General\")", "VALUE(\"$1,000\")",
           "TEXT(67.1,\"00.00\")", "TEXT(-1,\"yyyy-mm-dd\")", "TEXT(1,\"h [h]\")", "TEXT(1,\"[h]:mm:ss.0\")", "TEXT(1234567,\"#,##0\")", "CONCATENATE(\"x\",0.00001)",
           "SUM(Data!A1:A2*2)", "IF(Data!A1:A2>0,1,0)"}) {
    EXPECT_FALSE(evaluate(text).evaluated) << text;
  }
  const std::vector<std::pair<std::string, FormulaValue>> computed = {
      {"TEXT(TRUE,\"General\")", s("TRUE")},
      {"SUM(Data:Calc!A1,Calc:Data!B1:B2)", n(32)},
      {"COUNT(Data:Calc!A1:B2)", n(4)},
      {"TEXT(\"abc\",\"0.00\")", s("abc")},
      {"TEXT(\"hi\",\";;;@\")", s("hi")},
      {"TEXT(12,\"\")", s("")},
      {"TEXT(0.145,\"0%\")", s("15%")},  // 14.4999… read as 15 digits rounds up
      {"TEXT(1234567,\"0\")", s("1234567")},
      {"LEN(12.5)", n(4)},
      {"TEXT(0.604,\"hh:mm:ss a/p\")", s("02:29:46 p")},
      {"TEXT(-0.5,\"[h]:mm\")", s("-12:00")},
      {"TEXT(1.25,\"[hh]\"\" hours\"\"\")", s("30 hours")},
      {"DATE(1900,1,22222)", n(22222)},  // a day count past February 1900 counts its leap day
      {"DATE(1900,3,0)", n(60)},
      {"EDATE(0,1)", n(31)},
      {"EDATE(0,0)", n(0)},
      // Outside arrays an area under an operator is the one cell of it in
      // the formula's own row or column.
      {"Data!J1:J20*1", n(7)},
      {"-Data!A10:Z10", n(-7)},
      {"Data!A1:C1+0", e(FormulaError::Value)},
      {"SUMPRODUCT(Data!A1:A2*Data!B1:B2)", n(80)},
  };
  for (const auto& [text, value] : computed) {
    const Evaluation result = evaluate(text);
    EXPECT_TRUE(result.evaluated) << text;
    EXPECT_EQ(result.value, value) << text;
  }
}

// A function no spreadsheet program knows is a misspelt name: #NAME?, as
// an unknown name is, which IFERROR and ISERROR see. One the programs
// know and the engine does not compute (and one the file marks as newer
// than the engine's list, and the macro sheets' dotted ones) is left.
TEST(FormulaEval, AnUnknownFunctionReadsNameErrorAndAKnownOneOutsideTheLibraryIsLeft) {
  Book book;
  book.number(0, 0, 0, 1);  // Data!A1
  const auto evaluate = [&](const std::string& text) {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0}) : Evaluation{};
  };
  const std::vector<std::pair<std::string, FormulaValue>> computed = {
      {"SUMM(1,2)", e(FormulaError::Name)},
      {"VLOKUP(1,Data!A1:B2,2,FALSE)", e(FormulaError::Name)},
      {"_xludf.FOOBAR(1)", e(FormulaError::Name)},
      {"IFERROR(FOOBAR(1),\"c\")", s("c")},
      {"IF(ISERROR(summ(Data!A1)),\"typo\",0)", s("typo")},
      {"SUM(Data!A1,FOOBAR())", e(FormulaError::Name)},
  };
  for (const auto& [text, value] : computed) {
    const Evaluation result = evaluate(text);
    EXPECT_TRUE(result.evaluated) << text;
    EXPECT_EQ(result.value, value) << text;
  }
  for (const char* text : {"BESSELJ(1,1)", "IFERROR(BESSELJ(1,1),0)", "_xlfn.SOMEDAYFUNCTION(1)", "GET.CELL(1,Data!A1)",
                           "NUMBERSTRING(12,1)"}) {
    const Evaluation result = evaluate(text);
    EXPECT_FALSE(result.evaluated) << text;
    EXPECT_FALSE(result.unsupported.empty()) << text;
  }
}

// A range that is an error (what is left of a reference to a removed
// sheet or column) gives that error to the criteria and lookup functions
// reading it, never a count, a sum or a "not found" of nothing.
TEST(FormulaEval, CriteriaAndLookupsOverAnErrorRangeAnswerTheError) {
  Book book;
  for (std::uint32_t row = 0; row < 3; ++row) book.number(0, row, 0, row + 1);  // Data!A1:A3
  const char* formulas[] = {
      "COUNTIF(#REF!,1)", "COUNTIF(#REF!,\"<>1\")", "SUMIF(#REF!,1)", "SUMIF(Data!A1:A3,1,#REF!)",
      "COUNTIFS(Data!A1:A3,1,#REF!,1)", "SUMIFS(Data!A1:A3,#REF!,1)", "SUMIFS(#REF!,Data!A1:A3,1)",
      "AVERAGEIF(#REF!,1)", "AVERAGEIFS(Data!A1:A3,#REF!,\">0\")", "MATCH(1,#REF!,0)", "MATCH(1,#REF!)",
      "VLOOKUP(1,#REF!,2,FALSE)", "HLOOKUP(1,#REF!,1)", "XLOOKUP(1,#REF!,Data!A1:A3)", "XLOOKUP(1,Data!A1:A3,#REF!)",
      "LOOKUP(1,#REF!)",
  };
  for (const char* text : formulas) EXPECT_EQ(book.eval(text), e(FormulaError::Ref)) << text;
  EXPECT_EQ(book.eval("IFERROR(COUNTIF(#REF!,1),\"gone\")"), s("gone"));
  EXPECT_EQ(book.eval("COUNTIF(Data!A1:A3,\"<>1\")"), n(2));
}

// RATE solves pv (1+r)^n + pmt (1 + r type) ((1+r)^n - 1) / r + fv = 0;
// above a rate of 0 it is divided by (1+r)^n, so that no term outgrows the
// inputs.
double rate_residual(double r, double n, double pmt, double pv, double fv, double type) {
  if (r == 0) return pv + pmt * n + fv;
  const double growth = std::exp(n * std::log1p(r));
  const double value = pv * growth + pmt * (1 + r * type) * std::expm1(n * std::log1p(r)) / r + fv;
  return r < 0 ? value : value / growth;
}

// Against LibreOffice, and over a grid of inputs against the equation
// itself: every answer solves it and lies above -1 (a rate of -1 "solves"
// it whenever payments fall at the start and nothing is left at the end),
// and where the cash flows change sign once, so that exactly one rate
// solves it, that rate is the answer.
TEST(FormulaEval, RateFindsTheRootOfItsEquationAndNeverMinusOne) {
  Book book;
  const std::vector<std::pair<std::string, double>> office = {
      {"RATE(48,-1000,5000,0,1)", 0.249993029190325},     {"RATE(48,-1000,5000)", 0.199968313034498},
      {"RATE(48,-1000,5000,0,1,0.1)", 0.249993029190325}, {"RATE(10,0,-100,200)", 0.0717734625362933},
      {"RATE(12,-100,1000,0,1)", 0.035031530362283},
  };
  for (const auto& [text, expected] : office) {
    const FormulaValue value = book.eval(text);
    ASSERT_EQ(value.kind, Kind::Number) << text;
    EXPECT_NEAR(value.number, expected, 1e-9) << text;
  }
  EXPECT_NEAR(book.eval("RATE(10,-100,1000)").number, 0, 1e-9);
  EXPECT_EQ(book.eval("RATE(10,-100,-1000)"), e(FormulaError::Num));  // money only paid out
  EXPECT_EQ(book.eval("NPER(0,0,1000)"), e(FormulaError::Num));
  EXPECT_EQ(book.eval("NPER(0,-100,1000)"), n(10));

  std::size_t answered = 0, single_roots = 0;
  for (const double periods : {1.0, 3.0, 12.0, 48.0}) {
    for (const double payment : {-1000.0, -10.0, 0.0, 10.0}) {
      for (const double present : {-5000.0, -1.0, 0.0, 5000.0}) {
        for (const double future : {-2000.0, 0.0, 2000.0}) {
          for (const double type : {0.0, 1.0}) {
            for (const char* guess : {"", ",0.5"}) {
              char text[128];
              std::snprintf(text, sizeof text, "RATE(%g,%g,%g,%g,%g%s)", periods, payment, present, future, type, guess);
              auto parsed = parse_formula(text);
              ASSERT_TRUE(parsed) << text;
              const Evaluation result = evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0});
              // The coefficients of the equation times (1+r)^n, highest
              // power first: one change of sign means one root above -1.
              std::vector<double> terms{present + (type != 0 ? payment : 0)};
              for (int k = 1; k < periods; ++k) terms.push_back(payment);
              terms.push_back((type != 0 ? 0 : payment) + future);
              int changes = 0;
              double last = 0;
              for (const double term : terms) {
                if (term == 0) continue;
                if (last != 0 && (term < 0) != (last < 0)) ++changes;
                last = term;
              }
              if (changes == 1) {
                ++single_roots;
                EXPECT_TRUE(result.evaluated && result.value.kind == Kind::Number) << text;
              }
              if (!result.evaluated || result.value.kind != Kind::Number) continue;
              ++answered;
              const double r = result.value.number;
              const double scale = std::max({1.0, std::fabs(present), std::fabs(payment) * periods, std::fabs(future)});
              EXPECT_GT(1 + r, 1e-6) << text;
              EXPECT_LE(std::fabs(rate_residual(r, periods, payment, present, future, type)), 1e-8 * scale) << text << " = " << r;
            }
          }
        }
      }
    }
  }
  EXPECT_GT(single_roots, 100u);
  EXPECT_GE(answered, single_roots);
}

// TEXT with its format read from a cell, as Excel's workbooks of format
// cases (FormatConditionTests, FormatChoiceTests and TextFormatTests of the
// POI files) store the results: a condition over a code of one section,
// a value outside it shown as General, and the text section of a code
// applied to texts and booleans. Where the answer depends on the language
// settings of the program (a General with decimals, a decimal separator)
// or the code is not modelled, the formula is not computed.
TEST(FormulaEval, TextFormatsTakenFromCellsGiveWhatExcelStored) {
  struct Case {
    FormulaValue value;
    std::string code;
    std::optional<std::string> excel;  // none: left to the program that opens the file
  };
  const std::vector<Case> cases = {
      {n(1), "[<10]#\" Wow\"", "1 Wow"},
      {n(1.5), "[<10]#\" Wow\"", "2 Wow"},
      {n(10), "[<10]#\" Wow\"", "10"},
      {n(11), "[<10]#\" Wow\"", "11"},
      {n(10), "[<      10]#\" Wow\"", "10"},
      {n(1), "[< 10]#\" Wow\"", "1 Wow"},
      {n(10), "[<=10]#\" Wow\"", "10 Wow"},
      {n(11), "[<=10]#\" Wow\"", "11"},
      {n(10), "[=10]#\" Wow\"", "10 Wow"},
      {n(1), "[=10]#\" Wow\"", "1"},
      {n(11), "[<>10]#\" Wow\"", "11 Wow"},
      {n(10), "[<>10]#\" Wow\"", "10"},
      {n(10), "[>=10]#\" Big\"", "10 Big"},
      {n(10), "[>10]#\" Big\"", "10"},
      {n(12), "[>10]#\" Big\"", "12 Big"},
      {n(-9), "[>-10]#\" Big\"", "-9 Big"},
      {n(-10), "[>=-10]#\" Big\"", "-10 Big"},
      {n(-11), "[<>-10]#\" Wow\"", "-11 Wow"},
      {n(-11), "[=-10]#\" Wow\"", "-11"},
      {s("jello"), ";;;@", "jello"},
      {s("jello"), ";;;\"hi\"", "hi"},
      {s("jello"), ";;;\"h\"\"I\"", "hI"},
      {s("jello"), ";;;\\h\\i", "hi"},
      {s("jello"), ";;;\\@@\\@", "@jello@"},
      {s("jello"), ";;;-@-", "-jello-"},
      {s("jello"), ";;;-@-@-", "-jello-jello-"},
      {b(true), ";;;@", "TRUE"},
      {b(false), ";;;-@", "-FALSE"},
      {b(true), ";;;\\@@\\@", "@TRUE@"},
      // Outside the condition, 10.5 shows as General does: with the
      // decimal separator of the program's language.
      {n(10.5), "[<10]#\" Wow\"", std::nullopt},
      {n(5), "[<10]0;0", std::nullopt},
      {n(-5), "[<10]0", std::nullopt},
      {n(5), "[Red][<10]0", std::nullopt},
      {n(5), "[<ten]0", std::nullopt},
      {s("jello"), ";;;*-@", std::nullopt},
      {s("jello"), ";;;_(@", std::nullopt},
      {s("jello"), "0;@", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    Book book;
    if (c.value.kind == FormulaValue::Kind::Text) book.text(0, 0, 0, c.value.text);
    else if (c.value.kind == FormulaValue::Kind::Boolean) book.boolean(0, 0, 0, c.value.number != 0);
    else book.number(0, 0, 0, c.value.number);
    book.text(0, 0, 1, c.code);
    auto parsed = parse_formula("TEXT(Data!A1,Data!B1)");
    ASSERT_TRUE(parsed);
    const Evaluation result = evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0});
    EXPECT_EQ(result.evaluated, c.excel.has_value());
    if (c.excel && result.evaluated) {
      EXPECT_EQ(result.value, s(*c.excel));
    }
  }
}

TEST(FormulaRecalc, AnEditRecalculatesExactlyItsDependentsInOrder) {
  Book book;
  book.number(0, 0, 0, 1);                          // Data!A1
  book.formula(1, 0, 0, "Data!A1*2", 2);            // Calc!A1
  book.formula(1, 0, 1, "A1+C1", 5);                // Calc!B1 reads A1 and C1 (C1 after it in storage)
  book.formula(1, 0, 2, "SUM(Data!A1:A10)*10", 10); // Calc!C1
  book.formula(1, 1, 0, "Data!B1+1", 777);          // Calc!A2: not downstream; its stale cache must stay
  book.number(0, 0, 0, 4);
  const RecalcReport report = recalculate_from(book.workbook, {{0, 0, 0}}, 0);
  EXPECT_EQ(report.evaluated, 3u);
  EXPECT_EQ(book.value(1, 0, 0), n(8));
  EXPECT_EQ(book.value(1, 0, 2), n(40));
  EXPECT_EQ(book.value(1, 0, 1), n(48));
  EXPECT_EQ(book.value(1, 1, 0), n(777));
  EXPECT_TRUE(book.workbook.sheets[1].modified);
  EXPECT_FALSE(book.workbook.full_calc_on_load);

  // A value written into a formula's area later (Data!A5) reaches it too.
  book.number(0, 4, 0, 6);
  recalculate_from(book.workbook, {{0, 4, 0}}, 0);
  EXPECT_EQ(book.value(1, 0, 2), n(100));
  EXPECT_EQ(book.value(1, 0, 1), n(108));
}

TEST(FormulaRecalc, ALongChainIsCalculatedWithoutDeepRecursion) {
  Book book;
  book.number(0, 0, 0, 1);
  book.formula(1, 0, 0, "Data!A1+1");
  for (std::uint32_t r = 1; r < 20'000; ++r) book.formula(1, r, 0, "A" + std::to_string(r) + "+1");
  const RecalcReport report = recalculate_from(book.workbook, {{0, 0, 0}}, 0);
  EXPECT_EQ(report.evaluated, 20'000u);
  EXPECT_EQ(book.value(1, 19'999, 0), n(20'001));
}

TEST(FormulaRecalc, CyclesAndUnsupportedFunctionsKeepTheirCachedValuesAndAreReported) {
  Book book;
  book.formula(1, 0, 0, "B1+1", 11);      // A1 <-> B1
  book.formula(1, 0, 1, "A1+1", 12);
  book.formula(1, 0, 2, "A1*2", 13);      // downstream of the cycle
  book.formula(1, 1, 0, "BESSELJ(1,1)", 42);  // outside the library
  book.formula(1, 1, 1, "A2+1", 0);       // reads the kept result
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_EQ(report.cycles.size(), 3u);
  // The cached values stay for the export, but what is on or behind a
  // cycle reads as an error.
  const auto& cells = book.workbook.sheets[1].cells;  // A1 B1 C1 A2 B2
  EXPECT_EQ(cells[0].value.number, 11);
  EXPECT_EQ(cells[2].value.number, 13);
  EXPECT_EQ(book.value(1, 0, 0), e(FormulaError::NA));
  EXPECT_EQ(book.value(1, 0, 2), e(FormulaError::NA));
  ASSERT_EQ(report.unsupported, std::vector<std::string>{"BESSELJ"});
  EXPECT_EQ(book.value(1, 1, 0), n(42));
  // A2 was not computed again, so nothing computed from it is known to be
  // what its formula gives: B2 keeps its own cached value.
  EXPECT_EQ(book.value(1, 1, 1), n(0));
  EXPECT_NE(cells[4].flags & kResultUntrusted, 0);
  EXPECT_TRUE(book.workbook.full_calc_on_load);
}

TEST(FormulaRecalc, ResultsAreStoredWithTheirKind) {
  Book book;
  book.formula(1, 0, 0, "\"t\"&1");
  book.formula(1, 0, 1, "1>0");
  book.formula(1, 0, 2, "1/0");
  book.formula(1, 0, 3, "Data!Q9");
  recalculate_all(book.workbook, 0);
  const auto& cells = book.workbook.sheets[1].cells;
  EXPECT_EQ(cells[0].kind, CellKind::FormulaText);
  EXPECT_EQ(book.value(1, 0, 0), s("t1"));
  EXPECT_EQ(cells[1].kind, CellKind::Boolean);
  EXPECT_EQ(cells[2].kind, CellKind::Error);
  EXPECT_EQ(book.value(1, 0, 2), e(FormulaError::Div0));
  EXPECT_EQ(book.value(1, 0, 3), n(0));  // an empty cell reads as 0
}


// Formulas evaluated side by side must leave exactly what one thread
// leaves: values, kinds, flags, the texts stored for text results, the
// report, and the order in which cells are announced before they change.
// Waves wider than one batch, a deep chain, text and error results,
// unsupported functions, an area reader and a cycle are all present.
TEST(FormulaRecalc, ASpreadRecalculationLeavesWhatOneThreadLeaves) {
  Book book;
  constexpr std::uint32_t kRows = 16'500;  // one wave wider than a batch
  for (std::uint32_t r = 0; r < kRows; ++r) book.number(0, r, 0, r % 97);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    book.formula(1, r, 0, "Data!A" + row + "*2", 1);
    if (r >= 3000) continue;
    book.formula(1, r, 1, "IF(MOD(A" + row + ",3)=0,1/0,A" + row + "&\"x\")");
    book.formula(1, r, 2, (r % 500 == 0 ? "BESSELJ(B" + row + ",1)" : "LEN(B" + row + ")"));
  }
  book.formula(1, 0, 3, "A1+1");
  for (std::uint32_t r = 1; r < 300; ++r) book.formula(1, r, 3, "D" + std::to_string(r) + "+A" + std::to_string(r + 1));
  book.formula(1, 0, 4, "SUM(A1:A16500)");
  book.formula(1, 1, 4, "E3+1", 5);
  book.formula(1, 2, 4, "E2+1", 6);

  struct Run {
    Workbook workbook;
    RecalcReport report;
    std::vector<CellAddress> announced;
  };
  const auto recalculated = [&](const WorkPoster& poster, bool from_changes) {
    Run out{book.workbook, {}, {}};
    const BeforeStore note = [&out](const CellAddress& at, const Cell&) { out.announced.push_back(at); };
    out.report = from_changes ? recalculate_from(out.workbook, {{0, 5, 0}, {0, 900, 0}}, 0, note, poster)
                              : recalculate_all(out.workbook, 0, note, poster);
    return out;
  };
  WorkerPool pool(4);
  Run everything;
  for (const bool from_changes : {false, true}) {
    SCOPED_TRACE(from_changes ? "from changes" : "everything");
    const Run alone = recalculated({}, from_changes);
    Run spread = recalculated(pool.poster(), from_changes);
    EXPECT_GT(alone.report.evaluated, from_changes ? 5u : 22'000u);
    EXPECT_EQ(spread.report.evaluated, alone.report.evaluated);
    EXPECT_EQ(spread.report.cycles, alone.report.cycles);
    EXPECT_EQ(spread.report.not_evaluated, alone.report.not_evaluated);
    EXPECT_EQ(spread.report.unsupported, alone.report.unsupported);
    EXPECT_EQ(spread.announced, alone.announced);
    EXPECT_EQ(spread.workbook.full_calc_on_load, alone.workbook.full_calc_on_load);
    for (std::uint32_t sheet = 0; sheet < 2; ++sheet) {
      const Sheet& a = alone.workbook.sheets[sheet];
      const Sheet& b = spread.workbook.sheets[sheet];
      ASSERT_EQ(a.cells.size(), b.cells.size());
      ASSERT_EQ(a.texts.size(), b.texts.size());
      for (std::uint32_t t = 0; t < a.texts.size(); ++t) ASSERT_EQ(a.texts[t], b.texts[t]) << "text " << t;
      for (std::size_t i = 0; i < a.cells.size(); ++i) {
        const Cell& x = a.cells[i];
        const Cell& y = b.cells[i];
        ASSERT_TRUE(x.row == y.row && x.column == y.column && x.kind == y.kind && x.flags == y.flags)
            << "cell " << i;
        ASSERT_EQ(stored_cell_value(alone.workbook, a, x.row, x.column),
                  stored_cell_value(spread.workbook, b, y.row, y.column))
            << "cell " << i;
      }
    }
    if (!from_changes) everything = std::move(spread);
  }
  // And the values are the ones the formulas give.
  const Run& spread = everything;
  const auto value = [&](std::uint32_t row, std::uint32_t column) {
    return stored_cell_value(spread.workbook, spread.workbook.sheets[1], row, column);
  };
  EXPECT_EQ(value(4, 0), n(8));                     // Data!A5 is 4
  EXPECT_EQ(value(4, 1), s("8x"));
  EXPECT_EQ(value(3, 1), e(FormulaError::Div0));    // 6 is a multiple of 3
  double chain = 1, total = 0;
  for (std::uint32_t r = 0; r < kRows; ++r) {
    if (r < 300) chain += 2.0 * (r % 97);
    total += 2.0 * (r % 97);
  }
  EXPECT_EQ(value(299, 3), n(chain));
  EXPECT_EQ(value(0, 4), n(total));
  EXPECT_EQ(value(7, 2), n(3));                     // LEN("14x")
  ASSERT_EQ(spread.report.unsupported, std::vector<std::string>{"BESSELJ"});
  EXPECT_EQ(spread.report.cycles.size(), 2u);
}

// Areas that overlap down whole columns, narrow and wide, over values and
// over other formulas: each formula is calculated after every formula it
// reads, to the value plain sums give, and an edit reaches exactly the
// formulas whose areas hold the edited cell.
TEST(FormulaRecalc, OverlappingAreasReachExactlyTheFormulasOverACell) {
  constexpr std::uint32_t kRows = 400;
  Book book;
  std::vector<double> data(kRows);
  for (std::uint32_t r = 0; r < kRows; ++r) {
    data[r] = r % 13 + 1;
    book.number(0, r, 0, data[r]);
  }
  for (std::uint32_t r = 0; r < kRows; ++r) {
    const std::string row = std::to_string(r + 1);
    book.formula(1, r, 0, "SUM(Data!$A$1:A" + row + ")");                         // running total
    book.formula(1, r, 1, "SUM(Data!A" + row + ":B" + std::to_string(r + 3) + ")");  // a window two columns wide
    book.formula(1, r, 2, "SUM(A$1:B" + row + ")");                               // over the formulas beside it
  }
  book.formula(1, 0, 3, "SUM(Data!A1:AM400)");  // wider than a column list takes
  book.formula(1, 1, 3, "SUM(A1:AH1)+D1");
  // Which formula cells each formula reads, by (row, column) on Calc.
  const auto reads = [&](std::uint32_t row, std::uint32_t column) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    if (column == 2) {
      for (std::uint32_t r = 0; r <= row; ++r) out.insert(out.end(), {{r, 0}, {r, 1}});
    } else if (column == 3 && row == 1) {
      out = {{0, 0}, {0, 1}, {0, 2}, {0, 3}};
    }
    return out;
  };
  const auto expect_values = [&](const char* when) {
    SCOPED_TRACE(when);
    double running = 0, both = 0;
    for (std::uint32_t r = 0; r < kRows; ++r) {
      running += data[r];
      double window = 0;
      for (std::uint32_t k = r; k < std::min(kRows, r + 3); ++k) window += data[k];
      both += running + window;
      ASSERT_EQ(book.value(1, r, 0), n(running)) << r;
      ASSERT_EQ(book.value(1, r, 1), n(window)) << r;
      ASSERT_EQ(book.value(1, r, 2), n(both)) << r;
    }
    EXPECT_EQ(book.value(1, 0, 3), n(running));
    const double first = data[0] + (data[0] + data[1] + data[2]);
    EXPECT_EQ(book.value(1, 1, 3), n(first + first + running + running));
  };
  const auto expect_order = [&](const std::vector<CellAddress>& announced) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::size_t> when;
    for (std::size_t i = 0; i < announced.size(); ++i) when[{announced[i].row, announced[i].column}] = i;
    for (const auto& [cell, at] : when) {
      for (const auto& read : reads(cell.first, cell.second)) {
        if (const auto found = when.find(read); found != when.end()) {
          ASSERT_LT(found->second, at) << cell.first << "," << cell.second << " before " << read.first << "," << read.second;
        }
      }
    }
  };
  std::vector<CellAddress> announced;
  const BeforeStore note = [&](const CellAddress& at, const Cell&) { announced.push_back(at); };
  EXPECT_EQ(recalculate_all(book.workbook, 0, note).evaluated, kRows * 3 + 2);
  expect_values("everything");
  expect_order(announced);

  constexpr std::uint32_t kEdited = 200;
  data[kEdited] += 1000;
  book.number(0, kEdited, 0, data[kEdited]);
  announced.clear();
  const RecalcReport report = recalculate_from(book.workbook, {{0, kEdited, 0}}, 0, note);
  // The running totals from the edit on, the three windows over it, every
  // total over those from the first window on, and the two wide sums.
  EXPECT_EQ(report.evaluated, (kRows - kEdited) + 3 + (kRows - (kEdited - 2)) + 2);
  expect_values("after an edit");
  expect_order(announced);
}

// The trigonometric and rounding families, INDIRECT, OFFSET, ROW and
// COLUMN over areas, SUBTOTAL and RANK, each as Calc!J10 holds it, with the
// values spreadsheet programs give.
TEST(FormulaEval, TrigonometryRoundingReferencesAndRanksFollowSpreadsheetRules) {
  Book book;
  book.number(0, 0, 0, 10);   // Data!A1
  book.number(0, 1, 0, 2.5);  // Data!A2
  book.number(0, 2, 0, 4);    // Data!A3
  book.number(0, 0, 1, 3);    // Data!B1
  book.number(0, 1, 1, 1);    // Data!B2
  book.number(0, 2, 1, 3);    // Data!B3
  book.formula(0, 3, 1, "SUBTOTAL(9,B1:B3)", 7);  // Data!B4: a subtotal other subtotals skip
  book.number(0, 4, 1, 5);                        // Data!B5
  book.text(1, 1, 0, "Data!A");                   // Calc!A2
  book.workbook.defined_names = {DefinedName{"Prices", "Data!$A$1:$A$3"}};
  const double pi = 3.14159265358979323846;
  const std::vector<std::pair<std::string, FormulaValue>> cases = {
      {"RADIANS(180)", n(pi)},
      {"DEGREES(PI()/4)", n(45)},
      {"SIN(PI()/2)", n(1)},
      {"COS(0)", n(1)},
      {"TAN(PI()/4)", n(std::tan(pi / 4))},
      {"SIN(RADIANS(30))", n(std::sin(pi / 6))},
      {"ASIN(1)", n(pi / 2)},
      {"ASIN(2)", e(FormulaError::Num)},
      {"ACOS(-1)", n(pi)},
      {"ACOS(\"x\")", e(FormulaError::Value)},
      {"ATAN(1)", n(pi / 4)},
      {"ATAN2(-1,0)", n(pi)},  // x first, then y
      {"ATAN2(1,1)", n(pi / 4)},
      {"ATAN2(0,0)", e(FormulaError::Div0)},
      {"SIN(2^27)", e(FormulaError::Num)},
      {"CEILING(2.5,1)", n(3)},
      {"CEILING(-2.5,2)", n(-2)},
      {"CEILING(-2.5,-2)", n(-4)},
      {"CEILING(2.5,-2)", e(FormulaError::Num)},
      {"CEILING(2.5,0)", n(0)},
      {"FLOOR(2.5,1)", n(2)},
      {"FLOOR(-2.5,2)", n(-4)},
      {"FLOOR(-2.5,-2)", n(-2)},
      {"FLOOR(2.5,0)", e(FormulaError::Div0)},
      {"FLOOR(1.5,0.25)", n(1.5)},
      {"_xlfn.CEILING.MATH(-2.5,2)", n(-2)},
      {"_xlfn.CEILING.MATH(-2.5,2,1)", n(-4)},
      {"_xlfn.CEILING.MATH(2.1)", n(3)},
      {"_xlfn.FLOOR.MATH(-2.5,2)", n(-4)},
      {"_xlfn.FLOOR.MATH(-2.5,2,1)", n(-2)},
      {"_xlfn.FLOOR.MATH(2.5,-2)", n(2)},
      {"CEILING.PRECISE(-2.5,-2)", n(-2)},
      {"_xlfn.FLOOR.PRECISE(2.5,-2)", n(2)},
      {"ISO.CEILING(4.1)", n(5)},
      {"INDIRECT(\"Data!A2\")", n(2.5)},
      {"INDIRECT(A2&3)", n(4)},
      {"SUM(INDIRECT(\"Data!A1:A3\"))", n(16.5)},
      {"SUM(INDIRECT(\"Prices\"))", n(16.5)},
      {"INDIRECT(\"Data!R2C1\",FALSE)", n(2.5)},
      {"INDIRECT(\"Data!R[-8]C[-8]\",FALSE)", n(1)},  // from J10: row 2, column B
      {"SUM(INDIRECT(\"Data!R1C1:R3C1\",0))", n(16.5)},
      {"SUM(INDIRECT(\"Data!C1\",FALSE))", n(16.5)},  // column 1
      {"INDIRECT(\"nothing\")", e(FormulaError::Ref)},
      {"INDIRECT(\"R0C1\",FALSE)", e(FormulaError::Ref)},
      {"INDIRECT(1)", e(FormulaError::Ref)},
      {"OFFSET(Data!A1,2,0)", n(4)},
      {"OFFSET(Data!A1,1,1)", n(1)},
      {"SUM(OFFSET(Data!A1,0,0,3))", n(16.5)},
      {"SUM(OFFSET(Data!A1:A2,1,0))", n(6.5)},
      {"SUM(OFFSET(Data!A1,0,0,2,2))", n(16.5)},
      {"OFFSET(Data!A1,-1,0)", e(FormulaError::Ref)},
      {"OFFSET(Data!A1,0,0,0)", e(FormulaError::Ref)},
      {"ROWS(OFFSET(Data!A1,0,0,4,2))", n(4)},
      {"ROW(Data!C3:D7)", n(3)},
      {"COLUMN(Data!C3:D7)", n(3)},
      {"SUMPRODUCT(ROW(Data!A1:A3))", n(6)},
      {"SUMPRODUCT(COLUMN(Data!A1:C1))", n(6)},
      {"ROW(INDIRECT(\"Data!5:9\"))", n(5)},
      {"SUBTOTAL(9,Data!B1:B5)", n(12)},
      {"SUBTOTAL(109,Data!B1:B5)", n(12)},
      {"SUBTOTAL(1,Data!B1:B5)", n(3)},
      {"SUBTOTAL(2,Data!B1:B5)", n(4)},
      {"SUBTOTAL(3,Data!A1:B5)", n(7)},
      {"SUBTOTAL(4,Data!B1:B5)", n(5)},
      {"SUBTOTAL(5,Data!B1:B5)", n(1)},
      {"SUBTOTAL(6,Data!B1:B5)", n(45)},
      {"SUBTOTAL(10,Data!B1:B3)", n(4.0 / 3)},
      {"SUBTOTAL(11,Data!B1:B3)", n(8.0 / 9)},
      {"SUBTOTAL(7,Data!B1:B3)", n(std::sqrt(4.0 / 3))},
      {"SUBTOTAL(8,Data!B1:B3)", n(std::sqrt(8.0 / 9))},
      {"SUBTOTAL(12,Data!B1:B3)", e(FormulaError::Value)},
      {"SUBTOTAL(9,Data!A1:A3,Data!B5)", n(21.5)},
      {"RANK(Data!A2,(Data!A1,Data!A2,Data!A3),1)", n(1)},
      {"RANK(Data!A2,(Data!A1,Data!A2,Data!A3))", n(3)},
      {"RANK(3,Data!B1:B3)", n(1)},
      {"RANK(1,Data!B1:B3)", n(3)},
      {"_xlfn.RANK.EQ(3,Data!B1:B3,1)", n(2)},
      {"_xlfn.RANK.AVG(3,Data!B1:B3,1)", n(2.5)},
      {"RANK(7,Data!B1:B3)", e(FormulaError::NA)},
      {"SUM((Data!A1:A2,Data!B1))", n(15.5)},
      {"COUNT((Data!A1:A3,Data!B1:B2))", n(5)},
      {"SUM((Data!A1,Calc!A1))", e(FormulaError::Value)},
      {"MROUND(10,3)", n(9)},
      {"MROUND(-7.5,-5)", n(-10)},
      {"MROUND(5,-2)", e(FormulaError::Num)},
      {"MEDIAN(Data!A1:A3,1)", n(3.25)},
      {"MEDIAN(Data!B1:B3)", n(3)},
      {"MODE(Data!B1:B3)", n(3)},
      {"MODE(1,2,3)", e(FormulaError::NA)},
      {"MODE(\"1\",1,1)", e(FormulaError::Value)},
      {"LARGE(Data!A1:A3,2)", n(4)},
      {"SMALL((Data!A1:A3,Data!B2),1)", n(1)},
      {"LARGE(Data!A1:A3,4)", e(FormulaError::Num)},
      {"VAR(Data!B1:B3)", n(4.0 / 3)},
      {"STDEVP(Data!B1:B3)", n(std::sqrt(8.0 / 9))},
      {"DEVSQ(Data!B1:B3)", n(8.0 / 3)},
      {"AVEDEV(Data!B1:B3)", n(8.0 / 9)},
      {"PRODUCT(Data!A1:A3,2)", n(200)},
      {"SUMSQ(Data!B1:B3)", n(19)},
      {"SUMX2MY2(Data!A1:A3,Data!B1:B3)", n(103.25)},
      {"SUMXMY2(Data!A1:A3,Data!B1:C1)", e(FormulaError::NA)},
      {"SUMXMY2(Data!A1:A2,Data!B1:C1)", n(49)},  // pairs in row order; C1 is empty
      {"MAXA(Calc!A2,-1)", n(0)},  // a text in an area counts as 0
      {"EVEN(1.5)", n(2)},
      {"EVEN(-3)", n(-4)},
      {"ODD(0)", n(1)},
      {"ODD(-2)", n(-3)},
      {"FACT(5)", n(120)},
      {"FACT(-1)", e(FormulaError::Num)},
      {"COMBIN(8,3)", n(56)},
      {"HEX2DEC(\"FF\")", n(255)},
      {"HEX2DEC(\"FFFFFFFFFF\")", n(-1)},
      {"HEX2DEC(\"G\")", e(FormulaError::Num)},
      {"SIGN(-2)", n(-1)},
      {"ACOSH(0.5)", e(FormulaError::Num)},
      {"ERROR.TYPE(1/0)", n(2)},
      {"ERROR.TYPE(1)", e(FormulaError::NA)},
      {"T(Calc!A2)", s("Data!A")},
      {"T(1)", s("")},
      {"ISREF(Data!A1)", b(true)},
      {"ISREF(1)", b(false)},
      {"ISNONTEXT(Calc!A2)", b(false)},
      {"ISLOGICAL(1>0)", b(true)},
  };
  for (const auto& [text, expected] : cases) {
    auto parsed = parse_formula(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error();
    const Evaluation got = evaluate_formula(*parsed, book.workbook, {1, 9, 9, 0});
    EXPECT_TRUE(got.evaluated) << text << " " << got.unsupported;
    if (expected.kind == Kind::Number && got.value.kind == Kind::Number) {
      EXPECT_NEAR(got.value.number, expected.number, 1e-12 * std::max(1.0, std::fabs(expected.number))) << text;
    } else {
      EXPECT_EQ(got.value, expected) << text << " gave kind " << int(got.value.kind) << " " << got.value.text
                                     << got.value.number;
    }
  }
  // Hidden rows: 101-111 leave them out. 1-11 keep rows hidden by hand, and
  // on a sheet with a filter the flag does not say which rows those are.
  book.workbook.sheets[0].rows.push_back(RowInfo{.index = 4, .hidden = true});
  const auto evaluate = [&](const std::string& text) {
    return evaluate_formula(*parse_formula(text), book.workbook, {1, 9, 9, 0});
  };
  EXPECT_EQ(evaluate("SUBTOTAL(109,Data!B1:B5)").value, n(7));
  EXPECT_EQ(evaluate("SUBTOTAL(9,Data!B1:B5)").value, n(12));
  book.workbook.sheets[0].elements.push_back(SheetElement{"autoFilter", "<autoFilter ref=\"B1:B5\"/>"});
  EXPECT_FALSE(evaluate("SUBTOTAL(9,Data!B1:B5)").evaluated);
  EXPECT_EQ(evaluate("SUBTOTAL(109,Data!B1:B5)").value, n(7));
  // What a spreadsheet program may reach that this model does not hold.
  for (const char* text : {"INDIRECT(\"[Other.xlsx]Sheet1!A1\")", "INDIRECT(\"Macro1!A1\")", "OFFSET(Data!A1,0,0,-2)",
                           "(Data!A1,Data!A2)", "INDEX((Data!A1,Data!A2),1)"}) {
    EXPECT_FALSE(evaluate(text).evaluated) << text;
  }
}

// A table Sales on Data!B2:D6: a header row, three data rows and a totals
// row; formulas name its parts from beside it and from inside it.
TEST(FormulaEval, TableReferencesNameTheirPartsOfTheTable) {
  Book book;
  Sheet& data = book.workbook.sheets[0];
  data.tables.push_back(MergedRange{1, 1, 5, 3});
  data.table_layouts.push_back(TableLayout{"Sales", {"Item", "Qty", "Unit [EUR]"}, 1, 1});
  book.text(0, 1, 1, "Item");
  book.text(0, 1, 2, "Qty");
  book.text(0, 1, 3, "Unit [EUR]");
  const double qty[] = {2, 5, 7}, unit[] = {1.5, 3, 10};
  for (std::uint32_t r = 0; r < 3; ++r) {
    book.text(0, 2 + r, 1, std::string(1, static_cast<char>('a' + r)));
    book.number(0, 2 + r, 2, qty[r]);
    book.number(0, 2 + r, 3, unit[r]);
  }
  book.number(0, 5, 2, 14);  // totals row
  const auto at = [&](const std::string& text, std::uint32_t sheet, std::uint32_t row, std::uint32_t column) {
    auto parsed = parse_formula(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? evaluate_formula(*parsed, book.workbook, {sheet, row, column, 0}) : Evaluation{};
  };
  const struct {
    const char* formula;
    std::uint32_t row;  // on Data, column F
    FormulaValue expected;
  } cases[] = {
      {"SUM(Sales[Qty])", 9, n(14)},
      {"SUM(sales[QTY])", 9, n(14)},
      {"SUM(Sales[[#Data],[Qty]])", 9, n(14)},
      {"SUM(Sales[[#Totals],[Qty]])", 9, n(14)},
      {"SUM(Sales[[#Data],[#Totals],[Qty]])", 9, n(28)},
      {"COUNTA(Sales[#All])", 9, n(13)},
      {"COUNTA(Sales[#Headers])", 9, n(3)},
      {"COUNTA(Sales[[#Headers],[#Data],[Item]])", 9, n(4)},
      {"ROWS(Sales[])", 9, n(3)},
      {"COLUMNS(Sales[[Qty]:[Unit '[EUR']]])", 9, n(2)},
      {"SUM(Sales[Unit '[EUR']])", 9, n(14.5)},
      {"Sales[[#This Row],[Qty]]*Sales[[#This Row],[Unit '[EUR']]]", 3, n(15)},
      {"Sales[@Qty]*2", 4, n(14)},
      {"Sales[@[Unit '[EUR']]]", 2, n(1.5)},
      {"ROW(Sales[[#This Row],[Item]])", 3, n(4)},
      {"Sales[[#This Row],[Qty]]", 1, e(FormulaError::Value)},  // the header row is no data row
      {"Sales[[#This Row],[Qty]]", 9, e(FormulaError::Value)},
      {"INDIRECT(\"Sales[Qty]\")", 3, n(5)},
      {"VLOOKUP(\"b\",Sales[#All],2,FALSE)", 9, n(5)},
      {"SUM(Sales[[#This Row],[Qty]:[Unit '[EUR']]])", 4, n(17)},
  };
  for (const auto& c : cases) {
    const Evaluation got = at(c.formula, 0, c.row, 5);
    EXPECT_TRUE(got.evaluated) << c.formula;
    EXPECT_EQ(got.value, c.expected) << c.formula << " gave kind " << int(got.value.kind) << " " << got.value.number;
  }
  // Inside the table a reference without a name is its own table's.
  EXPECT_EQ(at("[@Qty]+1", 0, 2, 3).value, n(3));
  for (const char* text : {"Sales[NoSuchColumn]", "Other[Qty]", "Sales[[#Headers],[#Totals]]"}) {
    EXPECT_FALSE(at(text, 0, 9, 5).evaluated) << text;
  }
}

// Precedents include what table references and INDIRECT or OFFSET reach,
// so a chain through them is calculated in order; an area computed from
// formula cells is not known in advance, and a formula reading a formula
// cell through it is not computed rather than given a stale value.
TEST(FormulaRecalc, ChainsThroughTablesAndComputedReferencesAreCalculatedInOrder) {
  Book book;
  Sheet& data = book.workbook.sheets[0];
  data.tables.push_back(MergedRange{0, 0, 40, 1});
  data.table_layouts.push_back(TableLayout{"T", {"Run", "Step"}, 1, 0});
  book.text(0, 0, 0, "Run");
  book.text(0, 0, 1, "Step");
  // Each row adds its step to the running value INDIRECT reads in the row
  // above, as calculated columns of real workbooks do; stored bottom up, so
  // storage order is the wrong order.
  for (std::uint32_t r = 40; r >= 1; --r) {
    book.number(0, r, 1, r);
    book.formula(0, r, 0, r == 1 ? "T[[#This Row],[Step]]"
                                 : "INDIRECT(\"A\"&ROW(T[[#This Row],[Run]])-1)+T[[#This Row],[Step]]");
  }
  book.formula(1, 0, 0, "OFFSET(Data!A1,40,0)");  // Calc!A1
  book.formula(1, 0, 1, "SUM(T[Run])");            // Calc!B1
  book.number(1, 1, 0, 40);                        // Calc!A2
  book.formula(1, 1, 1, "A2+0");                   // Calc!B2: a formula cell
  book.formula(1, 2, 0, "INDIRECT(\"Data!A\"&B2+1)");  // Calc!A3: row from a formula
  book.formula(1, 2, 1, "INDIRECT(\"Data!B\"&B2+1)");  // Calc!B3: lands on a constant
  book.formula(1, 3, 0, "ROW(A4)+COLUMNS(A4:C4)");       // Calc!A4: its own position is no cycle
  const RecalcReport report = recalculate_all(book.workbook, 0);
  EXPECT_TRUE(report.cycles.empty());
  EXPECT_EQ(book.value(1, 3, 0), n(7));
  EXPECT_EQ(book.value(0, 40, 0), n(820));
  EXPECT_EQ(book.value(1, 0, 0), n(820));
  double total = 0;
  for (int r = 1; r <= 40; ++r) total += r * (r + 1) / 2.0;
  EXPECT_EQ(book.value(1, 0, 1), n(total));
  EXPECT_EQ(book.value(1, 2, 1), n(40));
  EXPECT_NE(book.workbook.sheets[1].cells[4].flags, 0);  // Calc!A3
  // An edit upstream reaches through them.
  book.number(0, 1, 1, 101);
  recalculate_from(book.workbook, {{0, 1, 1}}, 0);
  EXPECT_EQ(book.value(0, 40, 0), n(920));
  EXPECT_EQ(book.value(1, 0, 0), n(920));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine

namespace ombrix::spreadsheet_engine {
namespace {

// RAND and RANDBETWEEN as evaluated in Calc!J10 of one calculation: each
// case is evaluated under many seeds and every result must fall in the
// set the case allows.
TEST(FormulaEval, RandomDrawsStayInTheirRangeAndRepeatWithinOneCalculation) {
  Book book;
  struct Case {
    std::string text;
    std::function<bool(const FormulaValue&)> allowed;
  };
  const auto whole_in = [](double low, double high) {
    return [=](const FormulaValue& v) {
      return v.kind == Kind::Number && v.number >= low && v.number <= high && v.number == std::floor(v.number);
    };
  };
  const auto error = [](FormulaError expected) { return [=](const FormulaValue& v) { return v == e(expected); }; };
  const std::vector<Case> cases = {
      {"RAND()", [](const FormulaValue& v) { return v.kind == Kind::Number && v.number >= 0 && v.number < 1; }},
      {"RANDBETWEEN(5,9)", whole_in(5, 9)},
      {"RANDBETWEEN(-3,-3)", whole_in(-3, -3)},
      {"RANDBETWEEN(2.5,4.5)", whole_in(3, 4)},  // the bottom rounded up, the top down
      {"RANDBETWEEN(3.2,3.9)", error(FormulaError::Num)},
      {"RANDBETWEEN(9,5)", error(FormulaError::Num)},
      {"RANDBETWEEN(\"x\",5)", error(FormulaError::Value)},
      {"RANDBETWEEN(1)", error(FormulaError::Value)},
      {"RAND(1)", error(FormulaError::Value)},
      // Two draws of one formula are two draws.
      {"IF(RAND()=RAND(),1,0)", whole_in(0, 0)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_formula(c.text);
    ASSERT_TRUE(parsed) << c.text;
    std::set<double> seen;
    for (std::uint64_t seed = 1; seed <= 200; ++seed) {
      EvaluationContext context{1, 9, 9, 0};
      context.random_seed = seed;
      const Evaluation first = evaluate_formula(*parsed, book.workbook, context);
      ASSERT_TRUE(first.evaluated) << c.text;
      EXPECT_TRUE(c.allowed(first.value)) << c.text << " gave " << first.value.number;
      // Evaluated again in the same calculation (a retry, another thread).
      EXPECT_EQ(evaluate_formula(*parsed, book.workbook, context).value, first.value) << c.text;
      seen.insert(first.value.number);
    }
    // A case that may draw many values does draw them.
    if (c.text == "RAND()") {
      EXPECT_EQ(seen.size(), 200u);
    } else if (c.text == "RANDBETWEEN(5,9)") {
      EXPECT_EQ(seen.size(), 5u);
    }
  }
  // Another cell of the same calculation draws its own value.
  auto parsed = parse_formula("RAND()");
  EvaluationContext here{1, 9, 9, 0}, there{1, 9, 10, 0};
  here.random_seed = there.random_seed = 7;
  EXPECT_NE(evaluate_formula(*parsed, book.workbook, here).value, evaluate_formula(*parsed, book.workbook, there).value);
}

// A spreadsheet serial of a moment in local time, as NOW gives it.
double local_serial(std::time_t at) {
  std::tm local{};
  ::localtime_r(&at, &local);
  return static_cast<double>(::timegm(&local)) / 86400.0 + 25569.0;
}

// Every calculation, whether it follows an edit, none, or only computes
// formulas stored without a result, gives the clock and random formulas
// and everything reading them, through cells or defined names, a new
// result; a formula the engine cannot compute that reads them has none
// rather than the earlier one; and what reads nothing of them keeps what
// it has.
TEST(FormulaRecalc, EveryCalculationGivesClockAndRandomFormulasAndTheirReadersNewResults) {
  struct Given {
    std::uint32_t column;
    std::string formula;
    double cached;
  };
  const std::vector<Given> cells = {
      {0, "NOW()", 40000.25},          // Calc!A1
      {1, "A1+1", 40001.25},           // B1
      {2, "Stamp+0", 40000},           // C1, through a defined name
      {3, "RAND()", 0.5},              // D1
      {4, "RANDBETWEEN(1,6)", 42},     // E1
      {5, "BESSELJ(NOW(),1)", 9},     // F1: not computable, reads the clock
      {6, "F1+1", 10},                 // G1, behind it
      {7, "Data!A1*2", 777},           // H1: reads nothing volatile, nothing edited
      {8, "Later*1", 40001},           // I1, through a name of a name
      // Not computable either: an intersection the parser does not take, and a
      // newer random function outside the library.
      {9, "SUM(Data!A1:A3 Data!A1:C1)+NOW()", 5},
      {10, "_xlfn.RANDARRAY(2)", 0.25},
  };
  const std::time_t moment = 1'700'000'000;
  struct Pass {
    std::string name;
    bool everything;  // computes every formula
    std::function<void(Book&, std::time_t)> run;
  };
  const std::vector<Pass> passes = {
      {"an edit's", false, [](Book& book, std::time_t at) {
         book.number(0, 5, 5, 1);
         RecalcChanges changes;
         changes.cells = {{0, 5, 5}};
         recalculate_from(book.workbook, changes, at);
       }},
      {"an edit's of the whole workbook", true, [](Book& book, std::time_t at) {
         recalculate_all(book.workbook, RecalcChanges{}, at);
       }},
      {"the opening's", false, [](Book& book, std::time_t at) { recalculate_from(book.workbook, std::vector<CellAddress>{}, at); }},
      {"a full one", true, [](Book& book, std::time_t at) { recalculate_all(book.workbook, at); }},
  };
  for (const Pass& pass : passes) {
    SCOPED_TRACE(pass.name);
    Book book;
    book.number(0, 0, 0, 5);
    book.workbook.defined_names = {DefinedName{"Stamp", "TODAY()"}, DefinedName{"Later", "Stamp+1"}};
    for (const Given& cell : cells) book.formula(1, 0, cell.column, cell.formula, cell.cached);
    ASSERT_TRUE(may_change_each_pass(book.workbook));
    pass.run(book, moment);
    const double now = local_serial(moment);
    EXPECT_NEAR(book.value(1, 0, 0).number, now, 1e-9);
    EXPECT_EQ(book.value(1, 0, 1).number, book.value(1, 0, 0).number + 1);
    EXPECT_EQ(book.value(1, 0, 2), n(std::floor(now)));
    const double drawn = book.value(1, 0, 3).number;
    EXPECT_TRUE(drawn >= 0 && drawn < 1 && drawn != 0.5) << drawn;
    const double die = book.value(1, 0, 4).number;
    EXPECT_TRUE(die >= 1 && die <= 6) << die;
    const auto& stored = book.workbook.sheets[1].cells;
    EXPECT_FALSE(has_result(stored[5])) << "a result kept from an earlier calculation";
    EXPECT_FALSE(has_result(stored[6]));
    EXPECT_FALSE(has_result(stored[9]));
    EXPECT_FALSE(has_result(stored[10]));
    EXPECT_EQ(book.value(1, 0, 7), n(pass.everything ? 10 : 777));
    EXPECT_EQ(book.value(1, 0, 8), n(std::floor(now) + 1));

    // The next calculation, an hour on, moves the clock and draws again.
    pass.run(book, moment + 3600);
    EXPECT_NEAR(book.value(1, 0, 0).number - now, 1.0 / 24, 1e-6);
    EXPECT_NE(book.value(1, 0, 3).number, drawn);
  }
}

TEST(FormulaRecalc, AWorkbookWithoutClockOrRandomFormulasIsSaidToHaveNone) {
  Book book;
  book.formula(1, 0, 0, "SUM(Data!A1:A3)+ROUND(2.5,0)");
  book.workbook.defined_names = {DefinedName{"Rate", "Data!$A$1"}};
  EXPECT_FALSE(may_change_each_pass(book.workbook));
  book.workbook.defined_names.push_back(DefinedName{"Stamp", "now()"});
  EXPECT_TRUE(may_change_each_pass(book.workbook));
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
