// The engine and LibreOffice calculate the same generated workbooks of a
// few thousand formulas; every formula cell must come out the same.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "spreadsheet_engine/engine.h"
#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine {
namespace {

using testing::fs::path;
namespace t = testing;

std::string describe(const FormulaValue& value) {
  switch (value.kind) {
    case FormulaValue::Kind::Blank: return "(blank)";
    case FormulaValue::Kind::Number: return number_to_text(value.number);
    case FormulaValue::Kind::Text: return "\"" + value.text + "\"";
    case FormulaValue::Kind::Boolean: return value.number != 0 ? "TRUE" : "FALSE";
    case FormulaValue::Kind::Error: return std::string(error_text(value.error));
  }
  return "?";
}

bool agree(const FormulaValue& ours, const FormulaValue& theirs) {
  if (ours.kind == FormulaValue::Kind::Number && theirs.kind == FormulaValue::Kind::Number) {
    const double scale = std::max({1.0, std::fabs(ours.number), std::fabs(theirs.number)});
    return std::fabs(ours.number - theirs.number) <= 1e-9 * scale;
  }
  // An empty text result is stored by some writers as no value at all.
  const auto empty = [](const FormulaValue& v) {
    return v.kind == FormulaValue::Kind::Blank || (v.kind == FormulaValue::Kind::Text && v.text.empty());
  };
  if (empty(ours) && empty(theirs)) return true;
  // LibreOffice has one error for an argument outside a function's domain
  // (SQRT(-1), LN(0), DATEDIF backwards) and writes it to XLSX as #VALUE!,
  // where spreadsheets give #NUM!.
  if (ours == FormulaValue::of_error(FormulaError::Num) && theirs == FormulaValue::of_error(FormulaError::Value)) {
    return true;
  }
  return ours == theirs;
}

TEST(FormulaDifferential, AgreesWithLibreOfficeCellByCell) {
  if (!t::have_openpyxl() || !t::have_soffice()) GTEST_SKIP() << "python3-openpyxl or LibreOffice is not installed";
  const path script = t::kScripts / "make_formula_workbook.py";
  const path dir = path(OMBRIX_BINARY_DIR) / "sheets_engine_formulas" /
                   std::to_string(std::hash<std::string>{}(t::read_file(script)));
  std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(dir / "office" / "formulas.xlsx")) {
    ASSERT_TRUE(t::run("/usr/bin/python3 " + script.string() + " " + (dir / "formulas.xlsx").string()));
    ASSERT_TRUE(t::soffice_recalculate(dir / "formulas.xlsx", dir / "office"));
  }
  auto ours = load_workbook(t::read_file(dir / "formulas.xlsx"));
  ASSERT_TRUE(ours) << ours.error().message;
  auto theirs = load_workbook(t::read_file(dir / "office" / "formulas.xlsx"));
  ASSERT_TRUE(theirs) << theirs.error().message;

  const RecalcReport report = recalculate_all(*ours, 0);
  EXPECT_TRUE(report.cycles.empty());
  EXPECT_TRUE(report.unsupported.empty()) << report.unsupported.front();

  // TEXT with decimal or grouping separators depends on language settings
  // the file does not record, and VALUE reads more spellings of numbers
  // than the engine does, so the engine leaves those to the program that
  // opens the file; everything else is computed.
  std::size_t compared = 0, differing = 0, left = 0;
  for (std::uint32_t s = 0; s < ours->sheets.size(); ++s) {
    const Sheet& sheet = ours->sheets[s];
    const Sheet& other = theirs->sheets[s];
    for (const Cell& cell : sheet.cells) {
      const std::string formula = cell_formula_text(sheet, cell);
      if (formula.empty()) continue;
      if (cell.flags != 0) {
        EXPECT_TRUE(formula.find("TEXT(") != std::string::npos || formula.find("VALUE(") != std::string::npos)
            << formula;
        ++left;
        continue;
      }
      ++compared;
      const FormulaValue mine = stored_cell_value(*ours, sheet, cell.row, cell.column);
      const FormulaValue office = stored_cell_value(*theirs, other, cell.row, cell.column);
      if (!agree(mine, office)) {
        ++differing;
        ADD_FAILURE() << sheet.name << " row " << cell.row + 1 << " col " << cell.column + 1 << ": =" << formula
                      << " gives " << describe(mine) << ", LibreOffice " << describe(office);
        if (differing > 60) return;
      }
    }
  }
  EXPECT_GT(compared, 3000u);
  EXPECT_LT(left, compared / 20);
}

// Functions of real workbooks, each over the inputs of a workbook made by
// openpyxl and calculated by LibreOffice when the test runs: the engine
// computes every one of them (none is left to the program that opens the
// file) to LibreOffice's value, numbers to 1e-9 relative and texts exactly.
const std::vector<std::string> kFunctionCases = {
    // Time value of money.
    "=FV(0.05,2,-3)", "=FV(0.06/12,10,-200,-500,1)", "=FV(0,10,-100,-1000)", "=FV(0.1,5,100,-1000,0)",
    "=PV(0.08/12,12*20,500,,0)", "=PV(0.05,10,-100,1000,1)", "=PV(0,5,-10)",
    "=PMT(0.08/12,10,10000)", "=PMT(0.06/12,18*12,0,50000)", "=PMT(0.05,10,-1000,0,1)", "=PMT(0,12,1200)",
    "=IPMT(0.1/12,1,36,8000)", "=IPMT(0.1,3,3,8000)", "=IPMT(0.05,2,10,1000,0,1)", "=IPMT(0.05,1,10,1000,0,1)",
    "=IPMT(0.05,11,10,1000)",
    "=PPMT(0.1/12,1,24,2000)", "=PPMT(0.08,10,10,200000)", "=PPMT(0.05,3,10,1000,100,1)",
    "=NPER(0.12/12,-100,-1000,10000,1)", "=NPER(0.12/12,-100,-1000)", "=NPER(0,-100,1000)",
    "=RATE(4*12,-200,8000)", "=RATE(10,-100,800,0,1)", "=RATE(5,0,-1000,1500)", "=RATE(48,-1000,5000,0,1)",
    "=RATE(48,-1000,5000)", "=RATE(360,-500,100000)", "=RATE(5,-100,0,600,1)", "=RATE(1,0,-1,5000)",
    "=NPER(0,0,1000)", "=NPER(-2,-100,1000)", "=PMT(0.1,0,100)",
    // Cash flows.
    "=NPV(0.1,-10000,3000,4200,6800)", "=NPV(0.08,A2:A6)+A1", "=NPV(0.07,A1:A6,-50)", "=NPV(0.05,H1:H3,A1:A2)",
    "=IRR(A1:A6)", "=IRR(A1:A4,-0.1)", "=IRR({-100,60,60})",
    "=XNPV(0.09,A1:A6,B1:B6)", "=XIRR(A1:A6,B1:B6)", "=XIRR(A1:A6,B1:B6,0.2)",
    // Numbers as text.
    "=DOLLAR(200)", "=DOLLAR(1234.567,1)", "=DOLLAR(1234.567,-2)", "=DOLLAR(0.125)", "=DOLLAR(1234567.891,0)",
    "=FIXED(1234.567,1)", "=FIXED(1234.567,-1)", "=FIXED(-1234.567,-1,TRUE)", "=FIXED(44.332)", "=FIXED(-0.5,0)",
    "=FIXED(2.675,2)", "=FIXED(G2,3,FALSE)", "=DOLLAR(H4)",
    // The 360-day year.
    "=DAYS360(DATE(2011,1,30),DATE(2011,12,31))", "=DAYS360(DATE(2011,2,28),DATE(2011,3,31))",
    "=DAYS360(DATE(2012,2,29),DATE(2012,3,31),TRUE)", "=DAYS360(DATE(2011,1,31),DATE(2011,3,31))",
    "=DAYS360(DATE(2012,12,31),DATE(2012,1,1))", "=DAYS360(DATE(2012,12,31),DATE(2012,1,1),TRUE)",
    "=DAYS360(DATE(2011,3,31),DATE(2011,2,28))", "=DAYS360(DATE(2012,2,29),DATE(2013,2,28))", "=DAYS360(B1,B6)",
    // Number bases.
    "=_xlfn.BASE(7,2)", "=_xlfn.BASE(100,16)", "=_xlfn.BASE(15,2,10)", "=_xlfn.BASE(0,36)",
    "=_xlfn.BASE(123456789,36)", "=_xlfn.BASE(-1,2)", "=_xlfn.DECIMAL(\"FF\",16)", "=_xlfn.DECIMAL(\"111\",2)",
    "=_xlfn.DECIMAL(\"zap\",36)", "=_xlfn.DECIMAL(\"7f\",16)", "=_xlfn.DECIMAL(\"12\",1)",
    // Matrices.
    "=SUM(MMULT(D1:E2,F1:F2))", "=SUMPRODUCT(MMULT(D1:E2,D1:E2))", "=MMULT(D1:E1,F1:F2)", "=SUM(MMULT(D1:E2,D1:D2))",
    "=SUM(MMULT(D1:F1,D1:E2))", "=SUMPRODUCT(TRANSPOSE(D1:E1),F1:F2)", "=SUM(TRANSPOSE(D1:E2))",
    // Spans of sheets in functions that take them.
    "=SUM(Data:S3!G1)", "=COUNT(Data:S3!A1:B2)", "=AVERAGE(S2:S3!A1:A2)", "=MAX(Data:S3!G1)", "=MIN(Data:S3!A1)",
    "=COUNTA(Data:S3!H1:H3)", "=SUM(S3:Data!A1,1)", "=PRODUCT(S2:S3!A1)", "=AVERAGEA(Data:S3!G1:H1)",
    "=MAXA(S2:S3!A1:A2)", "=MINA(Data:S3!H1)", "=_xlfn.STDEV.S(Data:S3!G1)", "=_xlfn.VAR.P(Data:S3!A1:A2)",
    "=_xlfn.STDEV.P(S2:S3!G1)", "=_xlfn.VAR.S(Data:S3!A1)",
    // An area under an operator in the arguments of functions taking one
    // value: the cell in the formula's own column (K), or #VALUE!.
    "=ABS(A1:Z1-1)", "=ROUND(A1:Z1*3,2)", "=ROUND(ABS(A3:Z3-100),1)", "=LEN(A2:Z2&\"x\")", "=ABS(A1:F1-1)",
    // Array formulas of one cell.
    "{=SUM(D1:E1*D2:E2)}", "{=SUM(A1:A6*(A1:A6>0))}", "{=MAX(A2:A6-A1:A5)}", "{=SUM((B1:B6>43700)*A1:A6)}",
    "{=D1:E2*2}", "{=SUMPRODUCT(D1:E2,D1:E2)}",
    // Functions of one value over areas, where arrays are taken.
    "=SUMPRODUCT(LEN(H1:H5))", "=SUMPRODUCT(ABS(A1:A6))", "{=SUM(LEN(H1:H5))}", "{=SUM(ROUND(A1:A6/7,2))}",
    "=SUMPRODUCT(--(LEFT(H1:H5,1)=\"a\"))", "{=MAX(LEN(TRIM(H1:H5)))}", "{=SUM(MOD(A1:A6,B1:B6))}",
    "=SUMPRODUCT(ISNUMBER(A1:B6)*1)", "{=SUM(LEN(SUBSTITUTE(H1:H5,\"a\",\"\")))}",
    // TEXT with the format taken from a cell.
    "=TEXT(G1,C2)", "=TEXT(G4,C3)", "=TEXT(G5,C4)", "=TEXT(G2,C6)", "=TEXT(G3,C2)", "=LEN(TEXT(G4,C3))",
    "=TEXT(G5,C8)", "=TEXT(H1,C9)", "=TEXT(H2,C9)", "=TEXT(G1,\"[h]:mm:ss\")", "=TEXT(G2,\"[mm]:ss\")",
    "=TEXT(G2,\"[s]\")", "=TEXT(7199.6/86400,\"[h]:mm:ss\")", "=TEXT(G2,\"[hh]\"\" h \"\"mm\")",
    // Determinants, parity, codes and addresses.
    "=MDETERM(D1:E2)", "=MDETERM({2,0,1;1,3,2;1,1,1})", "=MDETERM(D1:F2)", "=ISEVEN(4)", "=ISODD(-3.7)",
    "=ISEVEN(G3)", "=ISODD(0)", "=DELTA(5,5)", "=DELTA(0.5)", "=DELTA(G5,7)", "=CHAR(65)",
    "=ADDRESS(2,3)", "=ADDRESS(2,3,2)", "=ADDRESS(2,3,3)", "=ADDRESS(2,3,4)", "=ADDRESS(2,3,1,FALSE)",
    "=ADDRESS(2,3,4,FALSE)", "=ADDRESS(1048576,16384)", "=ADDRESS(0,1)",
    // Working days.
    "=WORKDAY(B1,5)", "=WORKDAY(B2,-7)", "=WORKDAY(B3,10,B4:B6)", "=WORKDAY(DATE(2024,3,2),0)",
    "=WORKDAY(DATE(2024,3,2),1)", "=WORKDAY(DATE(2024,12,20),3,{45651,45652})", "=WORKDAY(B1,250)",
    "=WORKDAY(B1,2,H1)",
    // Looking up in keys taken as sorted, in vectors and tables.
    "=LOOKUP(44000,B1:B6,A1:A6)", "=LOOKUP(44100,B1:B6,A1:A6)", "=LOOKUP(40000,B1:B6,A1:A6)", "=LOOKUP(50000,B1:B6)",
    "=LOOKUP(43600,B1:B6,H1:H6)", "=LOOKUP(4,D1:F1,D2:F2)", "=LOOKUP(3,D1:F2)", "=LOOKUP(4,D1:E2)",
    "=LOOKUP(2.5,{1,2,3},{\"a\",\"b\",\"c\"})", "=LOOKUP(\"b\",{\"a\",\"b\",\"c\"},{1,2,3})",
    "=LOOKUP(\"BANANA\",H1:H2)", "=LOOKUP(44000,B1:B6,D1:I1)",
    // Control characters, links and the Poisson distribution.
    "=CLEAN(CHAR(9)&\"a\"&CHAR(10)&\"b\")", "=LEN(CLEAN(H5))", "=HYPERLINK(\"http://example.com\")",
    "=HYPERLINK(\"http://example.com\",\"site\")", "=HYPERLINK(\"#Data!A1\",G5)", "=POISSON(2,5,TRUE)",
    "=POISSON(2,5,FALSE)", "=_xlfn.POISSON.DIST(10,3.5,TRUE)", "=POISSON(-1,2,TRUE)", "=POISSON(2.9,1.5,FALSE)",
    "=POISSON(150,100,TRUE)",
    // Inverse matrices.
    "=SUM(MINVERSE(D1:E2))", "=INDEX(MINVERSE(D1:E2),2,1)", "=SUMPRODUCT(MINVERSE({2,0,1;1,3,2;1,1,1}),D1:F3)",
    "{=MINVERSE({4,7;2,6})}", "=MINVERSE({1,2;2,4})", "=MINVERSE(D1:F2)", "=INDEX(MINVERSE({0,1;1,0}),1,2)",
    // A name the workbook does not define, and functions no program defines.
    "=NoSuchName*2", "=IF(ISERROR(NoSuchName),\"none\",1)", "=SUMM(1,2)", "=IFERROR(FOOBAR(1),\"c\")",
};

// Where spreadsheet programs differ among themselves or by their settings,
// the engine leaves the result to the program that opens the file: cash
// flows of one sign, a negative amount of money, money or thousands
// spelled in a text, decimals in a format, a character of the platform's
// code page, the quoting of a sheet's name, a span of sheets where not
// every program takes one, keys out of order or results of another
// length than the keys in a lookup, a Poisson mean of 0.
const std::vector<std::string> kLeftCases = {
    "=IRR(A2:A6)", "=XIRR(A2:A6,B2:B6)", "=DOLLAR(-5)", "=DOLLAR(\"$1.00\")", "=FIXED(\"1,000\")",
    "=TEXT(G1,C1)", "=TEXT(G2,C5)", "{=SUM(IF(A1:A6>0,A1:A6))}", "=SUMPRODUCT(LEN(H1:H5),VALUE(H1:H5))",
    "{=SUM(MOD(A1:A6,D1:D2))}", "=CHAR(200)", "=ADDRESS(1,1,1,TRUE,\"S2\")",
    "=SUMIF(Data:S3!A1,\">0\")", "=COUNTIF(Data:S3!A1:A2,\">0\")", "=LOOKUP(400,A1:A6)", "=LOOKUP(44000,B1:B6,D1:D2)",
    "=POISSON(0,0,FALSE)",
};

TEST(FormulaDifferential, FunctionsOfRealWorkbooksAgreeWithLibreOffice) {
  if (!t::have_openpyxl() || !t::have_soffice()) GTEST_SKIP() << "python3-openpyxl or LibreOffice is not installed";
  std::string listed;
  for (const std::string& formula : kFunctionCases) listed += formula + "\n";
  for (const std::string& formula : kLeftCases) listed += formula + "\n";
  const path dir = path(OMBRIX_BINARY_DIR) / "sheets_engine_function_cases" /
                   std::to_string(std::hash<std::string>{}(listed + t::read_file(t::kScripts /
                                                                                 "make_function_cases_workbook.py")));
  std::filesystem::create_directories(dir);
  if (!std::filesystem::exists(dir / "office" / "cases.xlsx")) {
    t::write_file(dir / "formulas.txt", listed);
    ASSERT_TRUE(t::run("/usr/bin/python3 " + (t::kScripts / "make_function_cases_workbook.py").string() + " " +
                       (dir / "formulas.txt").string() + " " + (dir / "cases.xlsx").string()));
    ASSERT_TRUE(t::soffice_recalculate(dir / "cases.xlsx", dir / "office"));
  }
  auto ours = load_workbook(t::read_file(dir / "cases.xlsx"));
  ASSERT_TRUE(ours) << ours.error().message;
  auto theirs = load_workbook(t::read_file(dir / "office" / "cases.xlsx"));
  ASSERT_TRUE(theirs) << theirs.error().message;
  const RecalcReport report = recalculate_all(*ours, 0);
  EXPECT_TRUE(report.unsupported.empty()) << report.unsupported.front();
  const Sheet& sheet = ours->sheets[0];
  const Sheet& other = theirs->sheets[0];
  std::size_t compared = 0;
  for (std::uint32_t row = 0; row < kFunctionCases.size(); ++row) {
    const std::string& formula = kFunctionCases[row];
    const auto cell = std::find_if(sheet.cells.begin(), sheet.cells.end(),
                                   [&](const Cell& c) { return c.row == row && c.column == 10; });
    ASSERT_NE(cell, sheet.cells.end()) << formula;
    EXPECT_EQ(cell->flags, 0) << formula << " was not computed";
    if (cell->flags != 0) continue;
    const FormulaValue mine = stored_cell_value(*ours, sheet, row, 10);
    const FormulaValue office = stored_cell_value(*theirs, other, row, 10);
    EXPECT_TRUE(agree(mine, office)) << formula << " gives " << describe(mine) << ", LibreOffice " << describe(office);
    ++compared;
  }
  EXPECT_EQ(compared, kFunctionCases.size());
  for (std::size_t i = 0; i < kLeftCases.size(); ++i) {
    const auto row = static_cast<std::uint32_t>(kFunctionCases.size() + i);
    const auto cell = std::find_if(sheet.cells.begin(), sheet.cells.end(),
                                   [&](const Cell& c) { return c.row == row && c.column == 10; });
    ASSERT_NE(cell, sheet.cells.end()) << kLeftCases[i];
    EXPECT_NE(cell->flags, 0) << kLeftCases[i] << " was computed";
  }
}

// A cell of an engine_read answer as a formula value.
FormulaValue answered_value(const nlohmann::json& cell) {
  const std::string kind = cell.value("kind", "");
  if (kind == "number") return FormulaValue::of_number(cell["value"].get<double>());
  if (kind == "boolean") return FormulaValue::of_boolean(cell["value"].get<bool>());
  if (kind == "string") return FormulaValue::of_text(cell["value"].get<std::string>());
  if (kind == "error") {
    return FormulaValue::of_error(error_from_text(cell["value"].get<std::string>()).value_or(FormulaError::NA));
  }
  return {};
}

// openpyxl writes the same relative formula down every row and chains rows
// and sheets on one another without storing any result, so the engine
// calculates them all when it opens the file. What the program then reads
// and exports must be what LibreOffice calculates, and the read of the
// large window, written in pieces, must be the answer the engine gives as
// one text.
TEST(FormulaDifferential, RepeatedAndChainedFormulasOpenAsLibreOfficeCalculatesThem) {
  if (!t::have_openpyxl() || !t::have_soffice()) GTEST_SKIP() << "python3-openpyxl or LibreOffice is not installed";
  constexpr std::uint32_t kRows = 1500;
  const path script = t::kScripts / "make_repeated_formulas_workbook.py";
  const path dir = path(OMBRIX_BINARY_DIR) / "sheets_engine_repeated_formulas" /
                   std::to_string(std::hash<std::string>{}(t::read_file(script)));
  std::filesystem::create_directories(dir);
  const path made = dir / "repeated.xlsx";
  if (!std::filesystem::exists(dir / "office" / "repeated.xlsx")) {
    ASSERT_TRUE(t::run("/usr/bin/python3 " + script.string() + " " + made.string() + " " + std::to_string(kRows)));
    ASSERT_TRUE(t::soffice_recalculate(made, dir / "office"));
  }
  auto theirs = load_workbook(t::read_file(dir / "office" / "repeated.xlsx"));
  ASSERT_TRUE(theirs) << theirs.error().message;
  ASSERT_EQ(theirs->sheets.size(), 2u);

  t::SidecarProcess program;
  const nlohmann::json opened = program.result_of("engine_open", {{"path", made.string()}, {"locale", "zh"}});
  ASSERT_TRUE(opened.contains("sessionId")) << opened.dump();
  const std::string session = opened["sessionId"];
  Engine in_process;
  const std::atomic<bool> cancelled{false};
  auto in_process_open = in_process.run("engine_open", {{"path", made.string()}, {"locale", "zh"}}, cancelled);
  ASSERT_TRUE(in_process_open) << in_process_open.error().message;
  const std::string in_process_session = nlohmann::json::parse(*in_process_open)["sessionId"];

  std::size_t compared = 0, differing = 0;
  for (std::uint32_t s = 0; s < 2; ++s) {
    const nlohmann::json window = {{"startRow", 0u}, {"endRow", kRows}, {"startColumn", 0u}, {"endColumn", 8u}};
    const std::string sheet_id = std::to_string(s + 1);
    const nlohmann::json read =
        program.result_of("engine_read", {{"sessionId", session}, {"sheetId", sheet_id}, {"range", window}});
    ASSERT_TRUE(read.contains("cells")) << read.dump().substr(0, 400);
    auto whole = in_process.run("engine_read", {{"sessionId", in_process_session}, {"sheetId", sheet_id}, {"range", window}},
                                cancelled);
    ASSERT_TRUE(whole) << whole.error().message;
    EXPECT_EQ(read, nlohmann::json::parse(*whole)) << "sheet " << sheet_id;
    for (const nlohmann::json& cell : read["cells"]) {
      if (!cell.value("isFormula", false)) continue;
      ++compared;
      const FormulaValue mine = answered_value(cell);
      const FormulaValue office =
          stored_cell_value(*theirs, theirs->sheets[s], cell["row"].get<std::uint32_t>(), cell["column"].get<std::uint32_t>());
      if (!agree(mine, office)) {
        ++differing;
        ADD_FAILURE() << "sheet " << sheet_id << " row " << cell["row"].get<int>() + 1 << " col "
                      << cell["column"].get<int>() + 1 << ": " << cell["formula"].get<std::string>() << " reads "
                      << describe(mine) << ", LibreOffice " << describe(office);
        if (differing > 40) return;
      }
    }
  }
  EXPECT_EQ(compared, std::size_t{kRows} * 9);

  // The export stores the same results.
  const path exported = dir / "exported.xlsx";
  const nlohmann::json written = program.result_of(
      "engine_export_archive", {{"sessionId", session}, {"sourcePath", made.string()}, {"targetPath", exported.string()}});
  ASSERT_EQ(written.value("exported", false), true) << written.dump();
  auto stored = load_workbook(t::read_file(exported));
  ASSERT_TRUE(stored) << stored.error().message;
  for (std::uint32_t s = 0; s < 2; ++s) {
    for (const Cell& cell : stored->sheets[s].cells) {
      if (cell_formula_text(stored->sheets[s], cell).empty()) continue;
      const FormulaValue mine = stored_cell_value(*stored, stored->sheets[s], cell.row, cell.column);
      const FormulaValue office = stored_cell_value(*theirs, theirs->sheets[s], cell.row, cell.column);
      EXPECT_TRUE(agree(mine, office)) << "exported sheet " << s + 1 << " row " << cell.row + 1 << " col "
                                       << cell.column + 1 << ": " << describe(mine) << ", LibreOffice "
                                       << describe(office);
    }
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine
