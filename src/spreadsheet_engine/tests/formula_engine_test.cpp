// Formula cells through the engine program: an edit recalculates what
// depends on it and reads, undo, exports, the formula-cell list and the
// journal recalculation all see the calculated values.

#include <gtest/gtest.h>
#include <unistd.h>

#include "spreadsheet_engine/formula_eval.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

// The fixture's "Data" sheet: B2:B11 hold 2.5, 3.75 … 13.75; E2:E11 are
// =B2*2 …; G2 is =SUM(B2:B11); H2:H3 an array formula.
class FormulaCells : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so each one starts with its own engine
  // process and its own session on the workbook, and edits in one test can't reach another.
  // GTEST_SKIP here also keeps the test body from running, so the bodies may rely on source_ and
  // session_ being set.
  void SetUp() override {
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
    source_ = fixture_set().dir / "lo_features.xlsx";
    session_ = engine_.result_of("engine_open", {{"path", source_.string()}, {"locale", "zh"}})["sessionId"];
  }

  // Runs a JSON array of operations as one request on sheet "1", the Data sheet, and returns the
  // engine's answer so that a caller can look at its warnings.
  json apply(const std::string& operations) {
    return engine_.result_of("engine_apply", {{"sessionId", session_}, {"sheetId", "1"}, {"atomic", true},
                                              {"operations", json::parse(operations)}});
  }

  // Values of Data!E2 and Data!G2 as engine_read answers them.
  std::pair<json, json> e2_g2() {
    // Rows and columns count from 0 and both ends are included: row 1, columns 4 to 6 is E2:G2. F2
    // comes along and is ignored below.
    const json read = engine_.result_of("engine_read", {{"sessionId", session_}, {"sheetId", "1"},
        {"range", {{"startRow", 1}, {"endRow", 1}, {"startColumn", 4}, {"endColumn", 6}}}});
    // Both stay null if the answer has no such cell or the cell has no value, so the comparison in
    // the test fails instead of reading a missing key.
    json e2, g2;
    for (const auto& cell : read["cells"]) {
      if (cell["column"] == 4) e2 = cell.value("value", json());
      if (cell["column"] == 6) g2 = cell.value("value", json());
    }
    return {e2, g2};
  }

  // session_ is an id given out by this process and means nothing to another one.
  SidecarProcess engine_;
  fs::path source_;
  std::string session_;
};

TEST_F(FormulaCells, AnEditRecalculatesDependentsForReadsUndoAndExport) {
  // The sum is 81.25. Every term is a multiple of 0.25, which a double holds exactly, so the
  // results can be compared for equality.
  const double sum = 2.5 + 3.75 + 5 + 6.25 + 7.5 + 8.75 + 10 + 11.25 + 12.5 + 13.75;
  EXPECT_EQ(e2_g2(), std::pair(json(5.0), json(sum)));

  apply(R"json([{"type":"cell.set","range":"B2","value":100}])json");
  // B2 goes from 2.5 to 100, so E2 is 100*2 = 200 and G2 is 81.25 - 2.5 + 100 = 178.75.
  EXPECT_EQ(e2_g2(), std::pair(json(200), json(sum - 2.5 + 100)));

  // A formula typed into a cell is calculated at once.
  apply(R"json([{"type":"formula.set","range":"J1","formula":"=G2/10&\" total\""}])json");
  const json j1 = engine_.result_of("engine_read", {{"sessionId", session_}, {"sheetId", "1"},
      {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 9}, {"endColumn", 9}}}});
  ASSERT_EQ(j1["cells"].size(), 1u);
  // G2 is 178.75 by now, and the division comes before the joining of text: 178.75/10 gives
  // 17.875.
  EXPECT_EQ(j1["cells"][0]["value"], "17.875 total");
  EXPECT_EQ(j1["cells"][0]["formatted"], "17.875 total");

  // Two steps back: the first takes away the formula in J1, the second the value in B2. The single
  // redo further down brings back only the B2 edit.
  engine_.result_of("engine_history", {{"sessionId", session_}, {"action", "undo"}});
  engine_.result_of("engine_history", {{"sessionId", session_}, {"action", "undo"}});
  EXPECT_EQ(e2_g2(), std::pair(json(5.0), json(sum)));
  engine_.result_of("engine_history", {{"sessionId", session_}, {"action", "redo"}});
  EXPECT_EQ(e2_g2(), std::pair(json(200), json(sum - 2.5 + 100)));

  // The export carries the calculated results, the elements of the array
  // formula over H2:H3 among them: nothing is left for the reader to
  // calculate.
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_formula_cells" / std::to_string(::getpid());
  // The process id in the path keeps test processes that run at the same time out of each other's
  // output.
  fs::create_directories(dir);
  const json exported = engine_.result_of("engine_export_archive", {{"sessionId", session_},
      {"sourcePath", source_.string()}, {"targetPath", (dir / "out.xlsx").string()}});
  EXPECT_EQ(exported["exported"], true);
  const std::string package = read_file(dir / "out.xlsx");
  auto workbook = load_workbook(package);
  ASSERT_TRUE(workbook);
  const Sheet& data = workbook->sheets[0];
  EXPECT_EQ(stored_cell_value(*workbook, data, 1, 4), FormulaValue::of_number(200));
  EXPECT_EQ(stored_cell_value(*workbook, data, 1, 6), FormulaValue::of_number(sum - 2.5 + 100));
  // H2 and H3 must each hold twice the B cell of their row: 200 from the edited B2 and 7.5 from
  // the untouched B3.
  for (const std::uint32_t row : {1u, 2u}) {
    const FormulaValue input = stored_cell_value(*workbook, data, row, 1);
    ASSERT_EQ(input.kind, FormulaValue::Kind::Number);
    EXPECT_EQ(stored_cell_value(*workbook, data, row, 7), FormulaValue::of_number(input.number * 2)) << row;
  }
  // The exit status of the pipeline is that of grep, so run() gives true only when the flag that
  // asks for a full calculation on load is found.
  EXPECT_FALSE(run("unzip -p '" + (dir / "out.xlsx").string() + "' xl/workbook.xml | grep -q fullCalcOnLoad"));
  fs::remove_all(dir);
}

TEST_F(FormulaCells, CyclesAndUnknownFunctionsAreReportedAsWarnings) {
  // Neither formula is a cycle alone; the two together close it. One warning is expected for the
  // whole cycle, not one for each cell.
  const json cycle = apply(R"json([{"type":"formula.set","range":"J1","formula":"=J2+1"},
                               {"type":"formula.set","range":"J2","formula":"=J1+1"}])json");
  ASSERT_EQ(cycle["warnings"].size(), 1u) << cycle.dump();
  EXPECT_NE(cycle["warnings"][0].get<std::string>().find("Data!J1"), std::string::npos);
  // The cycle in J1 and J2 is still in the sheet, yet the answer to this edit must carry only the
  // warning about the new formula.
  const json unknown = apply(R"json([{"type":"formula.set","range":"K1","formula":"=BESSELJ(B2,1)"}])json");
  ASSERT_EQ(unknown["warnings"].size(), 1u) << unknown.dump();
  EXPECT_NE(unknown["warnings"][0].get<std::string>().find("BESSELJ"), std::string::npos);
}

TEST_F(FormulaCells, FormulaCellListAndJournalRecalculation) {
  // This request opens a session of its own, and the list is read with that id, not with session_.
  const json opened = engine_.result_of("open", {{"path", source_.string()}, {"locale", "zh"}});
  const json listed = engine_.result_of("read_formula_cells", {{"sessionId", opened["sessionId"]}, {"sheetId", "1"}});
  EXPECT_EQ(listed["indexingComplete"], true);
  EXPECT_EQ(listed["truncated"], false);
  json e3;
  std::size_t count = 0;
  for (const auto& cell : listed["cells"]) {
    ++count;
    // Row 2, column 4 is E3. Its formula is listed without the leading "=", and its value is
    // 3.75*2 = 7.5.
    if (cell["row"] == 2 && cell["column"] == 4) e3 = cell;
  }
  // Ten formulas in E2:E11 and the one in G2 make 11; the bound leaves room for the others in the
  // sheet.
  EXPECT_GE(count, 11u);
  EXPECT_EQ(e3["formula"], "B3*2");
  EXPECT_EQ(e3["value"], 7.5);

  // The journal's formulas on a copy of the file: the answer reads the
  // recalculated cells, and the copy now holds them and what depends on them.
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_journal_recalc" / std::to_string(::getpid());
  fs::create_directories(dir);
  const fs::path copy = dir / "copy.xlsx";
  // recalc_cells writes its results into the file it is given, and source_ is shared by all tests,
  // so it works on a copy.
  fs::copy_file(source_, copy, fs::copy_options::overwrite_existing);
  const json b2_b3 = {{"sheet", "Data"}, {"range", {{"startRow", 1}, {"endRow", 2}, {"startColumn", 1}, {"endColumn", 1}}}};
  // The second edit has only a row, with no sheet, column or input; the call must still carry out
  // the first one and answer both reads.
  const json recalculated = engine_.result_of("recalc_cells", {{"path", copy.string()},
      {"edits", {{{"sheet", "Data"}, {"row", 1}, {"column", 1}, {"input", "=40+2"}}, {{"row", 1}}}},
      {"reads", {b2_b3, {{"sheet", "Data"}, {"range", {{"startRow", 1}, {"endRow", 1}, {"startColumn", 4}, {"endColumn", 4}}}}}}});
  ASSERT_EQ(recalculated["reads"].size(), 2u) << recalculated.dump();
  // Values come as a list of rows: B2 is now 40+2 = 42, while B3 keeps 3.75. The second read shows
  // E2 following B2 to 84.
  EXPECT_EQ(recalculated["reads"][0]["values"], json::parse("[[42],[3.75]]"));
  EXPECT_EQ(recalculated["reads"][1]["values"], json::parse("[[84]]"));
  const std::string written = read_file(copy);
  auto workbook = load_workbook(written);
  ASSERT_TRUE(workbook);
  const Sheet& data = workbook->sheets[0];
  EXPECT_EQ(stored_cell_value(*workbook, data, 1, 1), FormulaValue::of_number(42));
  EXPECT_EQ(stored_cell_value(*workbook, data, 1, 4), FormulaValue::of_number(84));

  // Reads without a formula to set leave the file as it is.
  engine_.result_of("recalc_cells", {{"path", copy.string()}, {"edits", json::array()}, {"reads", {b2_b3}}});
  // Compares the whole file byte for byte with its content after the first call, so even a rewrite
  // with equal values but other bytes would fail.
  EXPECT_EQ(read_file(copy), written);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
