// The engine and LibreOffice calculate the same generated workbooks of a
// few thousand formulas; every formula cell must come out the same.

#include <gtest/gtest.h>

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
