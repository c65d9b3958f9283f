// Formulas the engine cannot compute as spreadsheet programs do (another
// workbook's cells, a span of sheets, a function outside its library, a
// cycle, and whatever reads one of them), in a workbook made
// by openpyxl when the test runs: stored without results, they read as an
// error rather than as empty cells; with results LibreOffice stored, an
// edit and the export keep those results byte for byte. Real workbooks of
// the corpus are checked against the results Excel stored in them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>

#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/tests/stored_results.h"
#include "test_support/corpus.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

class FormulaResults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    dir_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_formula_results" /
           (std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    made_ = dir_ / "uncomputable.xlsx";
    ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_uncomputable_workbook.py").string() + " " +
                    made_.string()));
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::string open(const fs::path& path) {
    const json opened = engine_.result_of("engine_open", {{"path", path.string()}, {"locale", "zh"}});
    return opened.value("sessionId", "");
  }

  json apply(const std::string& session, const std::string& operations) {
    return engine_.result_of("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
                                              {"operations", json::parse(operations)}});
  }

  // Data!A1:E5 by A1 name: kind and value as engine_read answers them.
  std::map<std::string, std::pair<std::string, json>> read(const std::string& session) {
    const json answer = engine_.result_of("engine_read", {{"sessionId", session}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", 4}, {"startColumn", 0}, {"endColumn", 4}}}});
    std::map<std::string, std::pair<std::string, json>> cells;
    for (const json& cell : answer["cells"]) {
      cells[grid::format_a1_cell(cell["row"].get<std::uint32_t>(), cell["column"].get<std::uint32_t>())] = {
          cell["kind"].get<std::string>(), cell.value("value", json())};
    }
    return cells;
  }

  fs::path exported(const std::string& session, const fs::path& source, const std::string& name) {
    const fs::path target = dir_ / name;
    const json written = engine_.result_of(
        "engine_export_archive", {{"sessionId", session}, {"sourcePath", source.string()}, {"targetPath", target.string()}});
    EXPECT_EQ(written.value("exported", false), true) << written.dump();
    return target;
  }

  SidecarProcess engine_;
  fs::path dir_;
  fs::path made_;
};

const std::vector<std::string> kUncomputable = {"B1", "B2", "B4", "B5", "C1", "D1", "E1", "C2"};
const std::vector<std::string> kOnOrBehindCycle = {"C1", "D1", "E1", "C2"};
using Seen = std::pair<std::string, json>;  // kind and value of a read cell
// Errors of their own, not taken for a real #N/A.
const Seen kNotComputed = {"error", "#NOT_COMPUTED!"};
const Seen kCycle = {"error", "#CYCLE!"};
Seen no_result(const std::string& name) {
  const bool cycle = std::find(kOnOrBehindCycle.begin(), kOnOrBehindCycle.end(), name) != kOnOrBehindCycle.end();
  return cycle ? kCycle : kNotComputed;
}
Seen number(double value) { return {"number", value}; }

TEST_F(FormulaResults, FormulasWithoutResultsTheEngineCannotComputeReadAsErrors) {
  const std::string session = open(made_);
  ASSERT_FALSE(session.empty());
  auto cells = read(session);
  EXPECT_EQ(cells["A3"], number(3));
  EXPECT_EQ(cells["A4"], number(30));
  EXPECT_EQ(cells["B3"], number(8));  // a column of a table on another sheet
  for (const auto& name : kUncomputable) EXPECT_EQ(cells[name], no_result(name)) << name;

  // An edit of what they read leaves them errors and recomputes the rest.
  apply(session, R"([{"type":"cell.set","range":"A1","value":5}])");
  cells = read(session);
  EXPECT_EQ(cells["A3"], number(7));
  for (const auto& name : kUncomputable) EXPECT_EQ(cells[name], no_result(name)) << name;

  // A cycle made by an edit reads as an error; undone, the results return.
  const json cycle = apply(session, R"([{"type":"formula.set","range":"A2","formula":"=A4"}])");
  EXPECT_EQ(cycle["warnings"].size(), 1u) << cycle.dump();
  cells = read(session);
  for (const auto& name : {"A2", "A3", "A4"}) EXPECT_EQ(cells[name], kCycle) << name;
  engine_.result_of("engine_history", {{"sessionId", session}, {"action", "undo"}});
  cells = read(session);
  EXPECT_EQ(cells["A2"], number(2));
  EXPECT_EQ(cells["A3"], number(7));
  EXPECT_EQ(cells["A4"], number(70));

  // The export stores no invented result for them, and asks whoever opens
  // it to calculate.
  const fs::path out = exported(session, made_, "out.xlsx");
  const auto results = stored_results::stored_formula_results(read_file(out), "xl/worksheets/sheet1.xml");
  for (const auto& name : kUncomputable) {
    ASSERT_TRUE(results.contains(name)) << name;
    EXPECT_FALSE(results.at(name).has_value) << name << " " << results.at(name).value;
  }
  EXPECT_EQ(results.at("A3"), (stored_results::StoredResult{"", "7", true}));
  EXPECT_EQ(results.at("B3"), (stored_results::StoredResult{"", "8", true}));
  EXPECT_TRUE(run("unzip -p '" + out.string() + "' xl/workbook.xml | grep -q 'fullCalcOnLoad=\"1\"'"));
}

TEST_F(FormulaResults, ResultsAnotherProgramStoredSurviveEditsAndExportsByteForByte) {
  if (!have_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  ASSERT_TRUE(soffice_recalculate(made_, dir_ / "office"));
  const fs::path office = dir_ / "office" / "uncomputable.xlsx";
  const std::string stored_package = read_file(office);
  const auto stored = stored_results::stored_formula_results(stored_package, "xl/worksheets/sheet1.xml");
  // LibreOffice computes the span of sheets and the function the engine
  // lacks, so those cells carry results the engine must keep.
  ASSERT_TRUE(stored.contains("B2") && stored.at("B2").has_value);
  ASSERT_TRUE(stored.contains("B4") && stored.at("B4").has_value);

  const std::string session = open(office);
  ASSERT_FALSE(session.empty());
  EXPECT_EQ(read(session)["B2"], number(21));

  // Unchanged, the export is the file's own worksheet.
  const auto unchanged =
      stored_results::stored_formula_results(read_file(exported(session, office, "unchanged.xlsx")), "xl/worksheets/sheet1.xml");
  EXPECT_EQ(unchanged, stored);

  // After edits that make the engine recalculate every formula, what it
  // does not compute is written as LibreOffice stored it while nothing it
  // reads changed; B5 and the span of sheets in B2 read the edited A1, so
  // their old results are gone. What the engine does compute is new.
  apply(session, R"([{"type":"cell.set","range":"A1","value":5},{"type":"row.insert","at":20,"count":1}])");
  const auto edited =
      stored_results::stored_formula_results(read_file(exported(session, office, "edited.xlsx")), "xl/worksheets/sheet1.xml");
  for (const auto& name : kUncomputable) {
    ASSERT_TRUE(stored.contains(name)) << name;
    ASSERT_TRUE(edited.contains(name)) << name;
    if (name == "B5" || name == "B2") {
      EXPECT_FALSE(edited.at(name).has_value) << edited.at(name).value;
    } else {
      EXPECT_EQ(edited.at(name), stored.at(name)) << name;
    }
  }
  EXPECT_EQ(read(session)["B5"], kNotComputed);
  EXPECT_EQ(read(session)["B2"], kNotComputed);
  EXPECT_EQ(edited.at("A3").value, "7");
  EXPECT_EQ(edited.at("A4").value, "70");
}

// Excel-made workbooks of the corpus whose formulas cover the families that
// once disagreed with Excel (TEXT format codes, lookups, implicit
// intersection, dates, references the engine does not resolve, results
// that follow the clock, numbers Excel spells otherwise). The whole corpus
// is checked by bench/sheets_stored_results.
const std::vector<std::string> kSample = {
    "FormulaEvalTestData_Copy.xlsx",
    "NumberFormatTests.xlsx",
    "DateFormatTests.xlsx",
    "61652.xlsx",
    "56688_1.xlsx",
    "48703.xlsx",
    "52575_main.xlsx",
    "bug60858.xlsx",
    "56574.xlsx",
    "clone_sheet.xlsx",
    "xlookup.xlsx",
};

TEST(FormulaResultsOnCorpus, ExcelWorkbooksRecalculateToWhatExcelStored) {
  const fs::path root = test_support::corpus_root() / "poi" / "spreadsheet";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  stored_results::Tally tally;
  stored_results::KeptTally kept;
  for (const std::string& name : kSample) {
    SCOPED_TRACE(name);
    const std::string package = read_file(root / name);
    ASSERT_FALSE(package.empty());
    const auto recomputed = stored_results::recompute_stripped(package, name);
    std::string error;
    kept += stored_results::check_kept_results(package, name, recomputed.clock_cells, &error);
    EXPECT_EQ(error, "");
    tally += recomputed;
  }
  for (const auto& note : tally.disagreements) {
    ADD_FAILURE() << note.where << " =" << note.formula << " gives " << note.ours << ", Excel stored " << note.stored;
  }
  for (const auto& note : tally.empties) ADD_FAILURE() << note.where << " =" << note.formula << " reads empty";
  for (const auto& note : kept.changes) {
    ADD_FAILURE() << note.where << " =" << note.formula << " written " << note.ours << ", stored " << note.stored;
  }
  std::cout << "compared " << tally.compared << ", agree " << tally.agree << ", errors " << tally.errors
            << ", clock " << tally.clock << "; kept " << kept.identical << " of " << kept.stored << ", dropped "
            << kept.dropped << "\n";
  EXPECT_EQ(tally.disagree, 0u);
  EXPECT_EQ(tally.empty, 0u);
  EXPECT_EQ(kept.changed, 0u);
  // The sample is worth something only while the engine computes much of
  // it.
  EXPECT_GE(tally.agree, 700u);
}

// Excel-made workbooks whose formulas use table references with INDIRECT
// and ROW (a running count down a table's calculated column), SIN, COS and
// RADIANS at multiples of 90 degrees, CEILING and MROUND, SUBTOTAL, RANK
// over a union of cells, a budget built on a table, and TEXT with format
// codes read from cells (conditions, text sections). Stripped of their
// results and recalculated, every formula cell is computed and comes out
// as Excel stored it.
TEST(FormulaResultsOnCorpus, TablesIndirectTrigonometryAndSubtotalsRecalculateToWhatExcelStored) {
  const fs::path root = test_support::corpus_root() / "poi" / "spreadsheet";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  const struct {
    const char* name;
    std::uint64_t formulas;
  } files[] = {
      {"StructuredRefs-lots-with-lookups.xlsx", 7274},
      {"47813.xlsx", 1440},
      {"48539.xlsx", 27},
      {"59736.xlsx", 2},
      {"61063.xlsx", 1},
      {"simple-monthly-budget.xlsx", 5},
      {"FormatConditionTests.xlsx", 38},
      {"FormatChoiceTests.xlsx", 51},
      {"TextFormatTests.xlsx", 27},
  };
  for (const auto& file : files) {
    SCOPED_TRACE(file.name);
    const std::string package = read_file(root / file.name);
    ASSERT_FALSE(package.empty());
    const auto tally = stored_results::recompute_stripped(package, file.name);
    for (const auto& note : tally.disagreements) {
      ADD_FAILURE() << note.where << " =" << note.formula << " gives " << note.ours << ", Excel stored " << note.stored;
    }
    for (const auto& [cause, count] : tally.not_computed_by_cause) ADD_FAILURE() << count << " not computed: " << cause;
    EXPECT_EQ(tally.compared, file.formulas);
    EXPECT_EQ(tally.agree, file.formulas);
    EXPECT_EQ(tally.empty, 0u);
  }
}

// Excel's elapsed-format workbook: TEXT over "[h]", "[mm]", "[s]" codes
// with literals between them and plain units after them ("[s] [yes, ss]"
// repeats the total) comes out as Excel stored it, negative values with a
// minus sign in front; codes with fractions of a second are the only ones
// left to the program that opens the file.
TEST(FormulaResultsOnCorpus, ElapsedTimeCodesRecalculateToWhatExcelStored) {
  const fs::path root = test_support::corpus_root() / "poi" / "spreadsheet";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  const std::string package = read_file(root / "ElapsedFormatTests.xlsx");
  ASSERT_FALSE(package.empty());
  const auto tally = stored_results::recompute_stripped(package, "ElapsedFormatTests.xlsx");
  for (const auto& note : tally.disagreements) {
    ADD_FAILURE() << note.where << " =" << note.formula << " gives " << note.ours << ", Excel stored " << note.stored;
  }
  // 234 formula cells, of which the 30 with fractions of a second are left.
  EXPECT_EQ(tally.compared, 234u);
  EXPECT_EQ(tally.agree, 204u);
  EXPECT_EQ(tally.empty, 0u);
  for (const auto& [cause, count] : tally.not_computed_by_cause) {
    EXPECT_EQ(cause.substr(0, 12), "inexact TEXT") << count << " not computed: " << cause;
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
