// Results the engine cannot compute, kept from the file, must not outlive
// a change to what they read. Each edit of the table below is made on a
// workbook made by openpyxl and calculated by LibreOffice when the test
// runs; afterwards the engine's read of every cell the edit reaches is the
// right value or "not computed", never the old one, and LibreOffice
// opening the exported file with its default settings shows the values it
// computes itself when told to calculate everything.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <iostream>

#include "grid/a1_reference.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "test_support/corpus.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

const std::string kNotComputed = "#NOT_COMPUTED!";

// Calculates every file of `inputs` into `out_dir` with one LibreOffice
// call; `recalculate` forces it to calculate every formula as it loads,
// otherwise it runs with its default settings (keeping stored results).
bool soffice_open_and_save(const std::vector<fs::path>& inputs, const fs::path& out_dir, bool recalculate) {
  const fs::path profile = out_dir / "profile";
  fs::create_directories(profile / "user");
  if (recalculate) {
    write_file(profile / "user" / "registrymodifications.xcu",
               "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
               "<oor:items xmlns:oor=\"http://openoffice.org/2001/registry\" "
               "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
               "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop oor:name=\"OOXMLRecalcMode\" "
               "oor:op=\"fuse\"><value>0</value></prop></item>\n"
               "</oor:items>\n");
  }
  std::string command = "cd " + out_dir.string() + " && soffice --headless -env:UserInstallation=file://" +
                        profile.string() + " --convert-to xlsx --outdir " + out_dir.string();
  for (const auto& input : inputs) command += " '" + input.string() + "'";
  return run(command + " >/dev/null 2>&1");
}

// What a file stores for its cells, by sheet name and A1 name.
json stored_values(const fs::path& path) {
  const fs::path out = path.string() + ".json";
  if (!run("/usr/bin/python3 " + (kScripts / "dump_values.py").string() + " '" + path.string() + "' > '" +
           out.string() + "' 2>/dev/null")) {
    return json::object();
  }
  return json::parse(read_file(out), nullptr, false);
}

bool same_number(const json& a, const json& b) {
  if (!a.is_number() || !b.is_number()) return a == b;
  const double x = a.get<double>(), y = b.get<double>();
  return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// "Other!E1" or "B3" (on `sheet`): the sheet's name and the cell's.
std::pair<std::string, std::string> split_name(const std::string& name, const std::string& sheet) {
  const auto bang = name.find('!');
  if (bang == std::string::npos) return {sheet, name};
  return {name.substr(0, bang), name.substr(bang + 1)};
}

class StaleResults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    if (!have_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
    dir_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_stale_results" /
           (std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  std::string open(const fs::path& path) {
    const json opened = engine_.result_of("engine_open", {{"path", path.string()}, {"locale", "zh"}});
    const bool listed = opened.contains("sheets") && !opened["sheets"].empty();
    first_sheet_ = listed ? opened["sheets"][0].value("id", "") : "";
    first_sheet_name_ = listed ? opened["sheets"][0].value("name", "") : "";
    return opened.value("sessionId", "");
  }

  json read_cell(const std::string& session, const std::string& sheet_id, const std::string& name) {
    const auto at = grid::parse_a1_cell(name);
    if (!at) return json();
    const json answer = engine_.result_of("engine_read", {{"sessionId", session}, {"sheetId", sheet_id},
        {"range", {{"startRow", at->row}, {"endRow", at->row}, {"startColumn", at->column}, {"endColumn", at->column}}}});
    return answer["cells"].empty() ? json() : answer["cells"][0].value("value", json());
  }

  json apply(const std::string& session, const std::string& sheet_id, const std::string& operations) {
    return engine_.result_of("engine_apply", {{"sessionId", session}, {"sheetId", sheet_id}, {"atomic", true},
                                              {"operations", json::parse(operations)}});
  }

  // A1:H30 (or up to `last_column`) of a sheet: each cell's read value (an
  // error as its text).
  std::map<std::string, json> read(const std::string& session, const std::string& sheet_id,
                                   std::uint32_t last_column = 7) {
    const json answer = engine_.result_of("engine_read", {{"sessionId", session}, {"sheetId", sheet_id},
        {"range", {{"startRow", 0}, {"endRow", 29}, {"startColumn", 0}, {"endColumn", last_column}}}});
    std::map<std::string, json> cells;
    for (const json& cell : answer["cells"]) {
      cells[grid::format_a1_cell(cell["row"].get<std::uint32_t>(), cell["column"].get<std::uint32_t>())] =
          cell.value("value", json());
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
  std::string first_sheet_;  // of the workbook opened last
  std::string first_sheet_name_;
};

struct Checked {
  std::string before;  // where the cell was before the edit ("Other!E1" or on the edited sheet)
  std::string after;   // where it is after it
};

struct EditCase {
  std::string name;
  std::string sheet_id;  // the sheet the operations address
  std::string operations;
  std::vector<Checked> cells;  // cells whose right value the edit changes
};

const std::vector<EditCase> kEdits = {
    {"direct_and_chain", "1", R"([{"type":"cell.set","range":"A1","value":2.5}])",
     {{"B1", "B1"}, {"C1", "C1"}, {"A2", "A2"}, {"B2", "B2"}, {"A18", "A18"}, {"B17", "B17"}}},
    {"defined_name", "1", R"([{"type":"cell.set","range":"A3","value":1.9}])", {{"B3", "B3"}, {"C3", "C3"}}},
    {"table_column", "1", R"([{"type":"cell.set","range":"G2","value":40}])", {{"B4", "B4"}}},
    {"indirect_reach", "1", R"([{"type":"cell.set","range":"A5","value":2.2}])", {{"B5", "B5"}}},
    {"offset_reach", "1", R"([{"type":"cell.set","range":"A6","value":2.4}])", {{"B6", "B6"}}},
    {"cell_clear", "1", R"([{"type":"cell.clear","range":"A7"}])", {{"B7", "B7"}}},
    {"range_write", "1", R"([{"type":"range.write","range":"A8:A9","values":[[2.1],[2.3]]}])", {{"B8", "B8"}}},
    {"span_of_sheets", "1", R"([{"type":"cell.set","range":"Other!A10","value":1.3}])", {{"B10", "B10"}}},
    {"sin_chain", "1", R"([{"type":"cell.set","range":"A11","value":1}])", {{"C11", "C11"}, {"D11", "D11"}}},
    {"row_insert_under_indirect", "1", R"([{"type":"row.insert","at":12,"count":1}])", {{"B13", "B14"}}},
    {"row_delete_inside_range", "1", R"([{"type":"row.delete","at":14,"count":1}])", {{"B16", "B15"}, {"C16", "C15"}}},
    {"column_insert_under_indirect", "2", R"([{"type":"column.insert","at":1,"count":1}])",
     {{"Other!E1", "Other!F1"}}},
    {"column_delete_inside_range", "2", R"([{"type":"column.delete","at":1,"count":1}])",
     {{"Other!E2", "Other!D2"}}},
    // A cell written in the same batch as a shift, after it or before it.
    {"write_after_row_insert", "1",
     R"([{"type":"row.insert","at":25,"count":1},{"type":"cell.set","range":"A7","value":1.2}])", {{"B7", "B7"}}},
    {"write_before_row_insert", "1",
     R"([{"type":"cell.set","range":"A7","value":1.2},{"type":"row.insert","at":0,"count":1}])", {{"B7", "B8"}}},
};

TEST_F(StaleResults, NoEditLeavesAnOldResultReadOrStoredAsCurrent) {
  const fs::path made = dir_ / "made" / "stale.xlsx";
  fs::create_directories(made.parent_path());
  ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_stale_results_workbook.py").string() + " " + made.string()));
  // LibreOffice stores a result for every formula, BESSELJ included.
  ASSERT_TRUE(soffice_open_and_save({made}, dir_ / "office", true));
  const fs::path office = dir_ / "office" / "stale.xlsx";
  const json before = stored_values(office);
  ASSERT_TRUE(before.contains("Data")) << before.dump();

  std::vector<fs::path> exports;
  std::map<std::string, std::map<std::string, json>> reads;  // by case, then "Sheet!A1"
  for (const EditCase& edit : kEdits) {
    SCOPED_TRACE(edit.name);
    const std::string session = open(office);
    ASSERT_FALSE(session.empty());
    const json applied = apply(session, edit.sheet_id, edit.operations);
    ASSERT_TRUE(applied.contains("revision")) << applied.dump();
    for (const auto& [sheet_id, sheet] : {std::pair{"1", "Data"}, std::pair{"2", "Other"}}) {
      for (auto& [name, value] : read(session, sheet_id)) reads[edit.name][std::string(sheet) + "!" + name] = value;
    }
    exports.push_back(exported(session, office, edit.name + ".xlsx"));
  }
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "truth", true));
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "shown", false));

  std::size_t computed = 0, not_computed = 0;
  for (const EditCase& edit : kEdits) {
    SCOPED_TRACE(edit.name);
    const json truth = stored_values(dir_ / "truth" / (edit.name + ".xlsx"));
    const json shown = stored_values(dir_ / "shown" / (edit.name + ".xlsx"));
    const std::string edited_sheet = edit.sheet_id == "1" ? "Data" : "Other";
    for (const Checked& cell : edit.cells) {
      const auto [old_sheet, old_name] = split_name(cell.before, edited_sheet);
      const auto [sheet, name] = split_name(cell.after, edited_sheet);
      const json old_value = before[old_sheet].value(old_name, json());
      const json right = truth[sheet].value(name, json());
      SCOPED_TRACE(cell.after + " was " + old_value.dump() + ", is " + right.dump());
      ASSERT_TRUE(right.is_number());
      // The edit changes the cell's result, or the case proves nothing.
      ASSERT_FALSE(same_number(old_value, right));
      const json read_value = reads[edit.name][sheet + "!" + name];
      if (read_value == kNotComputed) {
        ++not_computed;
      } else {
        EXPECT_TRUE(same_number(read_value, right)) << "read " << read_value.dump();
        ++computed;
      }
      EXPECT_TRUE(same_number(shown[sheet].value(name, json()), right))
          << "LibreOffice shows " << shown[sheet].value(name, json()).dump();
    }
    // A file holding a result the engine did not compute asks to be
    // calculated again.
    EXPECT_TRUE(run("unzip -p '" + (dir_ / (edit.name + ".xlsx")).string() +
                    "' xl/workbook.xml | grep -q 'fullCalcOnLoad=\"1\"'"));
  }
  std::cout << "reached cells computed " << computed << ", not computed " << not_computed << "\n";
}

TEST_F(StaleResults, AnUndoneEditBringsTheStoredResultsBack) {
  const fs::path made = dir_ / "made" / "stale.xlsx";
  fs::create_directories(made.parent_path());
  ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_stale_results_workbook.py").string() + " " + made.string()));
  ASSERT_TRUE(soffice_open_and_save({made}, dir_ / "office", true));
  const fs::path office = dir_ / "office" / "stale.xlsx";
  const std::string session = open(office);
  ASSERT_FALSE(session.empty());
  const auto original = read(session, "1");
  apply(session, "1", R"([{"type":"cell.set","range":"A1","value":2.5}])");
  EXPECT_NE(read(session, "1")["B1"], original.at("B1"));
  engine_.result_of("engine_history", {{"sessionId", session}, {"action", "undo"}});
  const auto undone = read(session, "1");
  for (const auto& name : {"A1", "B1", "C1", "A2", "B2"}) EXPECT_EQ(undone.at(name), original.at(name)) << name;
}

// Edits that cannot change a result the engine keeps from the file: rows
// and columns inserted or deleted where they move a formula together with
// its inputs or stay clear of them, and cells written outside what
// INDIRECT, OFFSET and INDEX reach. The kept cells read, and the exported file
// stores, the result they had; the reached ones read "not computed" or the
// right value, which LibreOffice shows too.
struct KeptCase {
  std::string name;
  std::string operations;
  std::vector<Checked> kept;     // cells whose result the edit cannot change
  std::vector<Checked> reached;  // cells whose result it changes
};

const std::vector<KeptCase> kKeptCases = {
    {"row_insert_above", R"([{"type":"row.insert","at":0,"count":1}])",
     {{"D6", "D7"}, {"E6", "E7"}, {"F6", "F7"}, {"G6", "G7"}, {"H6", "H7"}, {"I6", "I7"}, {"D15", "D16"},
      {"D16", "D17"}, {"E15", "E16"}, {"D23", "D24"}},
     {{"D21", "D22"}, {"E21", "E22"}}},
    {"row_insert_below_table_header", R"([{"type":"row.insert","at":26,"count":1}])",
     {{"D6", "D6"}, {"I6", "I6"}, {"D21", "D21"}, {"E21", "E21"}, {"F21", "F21"}, {"G21", "G21"},
      {"H21", "H21"}, {"I21", "I21"}},
     {{"D15", "D15"}}},
    {"row_insert_at_first_input", R"([{"type":"row.insert","at":4,"count":2}])",
     {{"D6", "D8"}, {"E6", "E8"}, {"F6", "F8"}, {"G6", "G8"}, {"H6", "H8"}, {"I6", "I8"}},
     {{"D21", "D23"}, {"E21", "E23"}}},
    {"row_delete_above", R"([{"type":"row.delete","at":0,"count":2}])",
     {{"D6", "D4"}, {"E6", "E4"}, {"F6", "F4"}, {"G6", "G4"}, {"H6", "H4"}, {"I6", "I4"}},
     {{"D21", "D19"}, {"E21", "E19"}}},
    {"row_delete_inside_range", R"([{"type":"row.delete","at":6,"count":1}])",
     {{"E6", "E6"}, {"F6", "F6"}, {"G6", "G6"}, {"H6", "H6"}, {"I6", "I6"}},
     {{"D6", "D6"}, {"D21", "D20"}, {"E21", "E20"}, {"E15", "E14"}}},
    {"row_insert_inside_matrix", R"([{"type":"row.insert","at":12,"count":1}])",
     {{"D6", "D6"}, {"E6", "E6"}, {"F6", "F6"}, {"G6", "G6"}, {"H6", "H6"}}, {{"D21", "D22"}}},
    {"row_insert_beside", R"([{"type":"row.insert","at":13,"count":3}])",
     {{"D6", "D6"}, {"E6", "E6"}, {"F6", "F6"}, {"G6", "G6"}, {"H6", "H6"}, {"I6", "I6"}},
     {{"D21", "D24"}, {"E21", "E24"}}},
    {"column_insert_left", R"([{"type":"column.insert","at":0,"count":1}])",
     {{"D6", "E6"}, {"E6", "F6"}, {"F6", "G6"}, {"G6", "H6"}, {"H6", "I6"}, {"I6", "J6"}, {"D23", "E23"}},
     {{"D21", "E21"}, {"E21", "F21"}}},
    {"column_delete_left", R"([{"type":"column.delete","at":0,"count":1}])",
     {{"D6", "C6"}, {"E6", "D6"}, {"F6", "E6"}, {"G6", "F6"}, {"H6", "G6"}, {"I6", "H6"}},
     {{"D21", "C21"}, {"E21", "D21"}}},
    {"column_insert_inside_matrix", R"([{"type":"column.insert","at":2,"count":1}])",
     {{"D6", "E6"}, {"E6", "F6"}, {"F6", "G6"}, {"G6", "H6"}, {"H6", "I6"}}, {{"I6", "J6"}}},
    {"column_delete_beside", R"([{"type":"column.delete","at":9,"count":2}])",
     {{"D6", "D6"}, {"E6", "E6"}, {"F6", "F6"}, {"G6", "G6"}, {"H6", "H6"}, {"I6", "I6"},
      {"D21", "D21"}, {"E21", "E21"}, {"F21", "F21"}, {"G21", "G21"}, {"H21", "H21"}, {"I21", "I21"}},
     {}},
    {"unrelated_cell_edit", R"([{"type":"cell.set","range":"K1","value":11}])",
     {{"D6", "D6"}, {"I6", "I6"}, {"D21", "D21"}, {"E21", "E21"}, {"F21", "F21"}, {"G21", "G21"},
      {"H21", "H21"}, {"I21", "I21"}, {"D23", "D23"}},
     {}},
    {"indirect_argument_edit", R"([{"type":"cell.set","range":"B20","value":22}])",
     {{"E21", "E21"}, {"F21", "F21"}, {"H21", "H21"}, {"I21", "I21"}, {"D23", "D23"}},
     {{"D21", "D21"}, {"G21", "G21"}}},
    {"edit_inside_offset_reach", R"([{"type":"cell.set","range":"B22","value":0.8}])",
     {{"D21", "D21"}, {"E21", "E21"}, {"G21", "G21"}, {"I21", "I21"}, {"D23", "D23"}},
     {{"F21", "F21"}, {"H21", "H21"}}},
    {"edit_of_the_named_cell", R"([{"type":"cell.set","range":"B24","value":6}])",
     {{"D21", "D21"}, {"E21", "E21"}, {"F21", "F21"}, {"H21", "H21"}, {"D23", "D23"}}, {{"I21", "I21"}}},
    // INDEX reads the cell its row cell picks: a new row picks another,
    // and a write of the picked cell reaches it like any other read.
    {"index_argument_edit", R"([{"type":"cell.set","range":"B25","value":2}])",
     {{"D21", "D21"}, {"E21", "E21"}, {"F21", "F21"}, {"G21", "G21"}, {"H21", "H21"}, {"I21", "I21"}},
     {{"D23", "D23"}}},
    {"edit_of_the_index_pick", R"([{"type":"cell.set","range":"B21","value":0.4}])",
     {{"F21", "F21"}, {"H21", "H21"}, {"I21", "I21"}}, {{"D21", "D21"}, {"E21", "E21"}, {"G21", "G21"}, {"D23", "D23"}}},
};

TEST_F(StaleResults, AnEditThatCannotChangeAResultKeepsIt) {
  const fs::path made = dir_ / "made" / "kept.xlsx";
  fs::create_directories(made.parent_path());
  ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_kept_results_workbook.py").string() + " " + made.string()));
  ASSERT_TRUE(soffice_open_and_save({made}, dir_ / "office", true));
  const fs::path office = dir_ / "office" / "kept.xlsx";
  const json before = stored_values(office);
  ASSERT_TRUE(before.contains("Data")) << before.dump();

  std::vector<fs::path> exports;
  std::map<std::string, std::map<std::string, json>> reads;  // by case, then A1 name
  for (const KeptCase& edit : kKeptCases) {
    SCOPED_TRACE(edit.name);
    const std::string session = open(office);
    ASSERT_FALSE(session.empty());
    const json applied = apply(session, "1", edit.operations);
    ASSERT_TRUE(applied.contains("revision")) << applied.dump();
    reads[edit.name] = read(session, "1", 10);
    exports.push_back(exported(session, office, edit.name + ".xlsx"));
  }
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "truth", true));
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "shown", false));

  std::size_t kept = 0, reached_computed = 0, reached_not_computed = 0;
  for (const KeptCase& edit : kKeptCases) {
    SCOPED_TRACE(edit.name);
    const json truth = stored_values(dir_ / "truth" / (edit.name + ".xlsx"))["Data"];
    const json shown = stored_values(dir_ / "shown" / (edit.name + ".xlsx"))["Data"];
    const auto& read_values = reads[edit.name];
    const auto read_at = [&](const std::string& name) {
      return read_values.count(name) != 0 ? read_values.at(name) : json();
    };
    for (const Checked& cell : edit.kept) {
      const json old_value = before["Data"].value(cell.before, json());
      SCOPED_TRACE(cell.before + " -> " + cell.after + " was " + old_value.dump());
      ASSERT_FALSE(old_value.is_null());
      // LibreOffice agrees nothing the cell reads changed.
      ASSERT_TRUE(same_number(truth.value(cell.after, json()), old_value)) << truth.value(cell.after, json());
      EXPECT_TRUE(same_number(read_at(cell.after), old_value)) << "read " << read_at(cell.after).dump();
      EXPECT_TRUE(same_number(shown.value(cell.after, json()), old_value))
          << "LibreOffice shows " << shown.value(cell.after, json()).dump();
      ++kept;
    }
    for (const Checked& cell : edit.reached) {
      const json old_value = before["Data"].value(cell.before, json());
      const json right = truth.value(cell.after, json());
      SCOPED_TRACE(cell.before + " -> " + cell.after + " was " + old_value.dump() + ", is " + right.dump());
      ASSERT_FALSE(right.is_null());
      ASSERT_FALSE(same_number(old_value, right));
      if (read_at(cell.after) == kNotComputed) {
        ++reached_not_computed;
      } else {
        EXPECT_TRUE(same_number(read_at(cell.after), right)) << "read " << read_at(cell.after).dump();
        ++reached_computed;
      }
      EXPECT_TRUE(same_number(shown.value(cell.after, json()), right))
          << "LibreOffice shows " << shown.value(cell.after, json()).dump();
    }
  }
  std::cout << "kept " << kept << "; reached cells computed " << reached_computed << ", not computed "
            << reached_not_computed << "\n";
}

// Cells of Excel-made workbooks of the corpus whose functions the engine
// did not compute, each edited through what it reads.
struct RealCell {
  std::string file;
  std::string edited;  // a cell of the first sheet and its new value
  double value;
  std::string checked;
};

const std::vector<RealCell> kRealCells = {
    {"47813.xlsx", "A2", 45, "B2"},                    // SIN(RADIANS(A2))
    {"FormulaEvalTestData_Copy.xlsx", "B7", 0.5, "F104"},  // ACOS(B7)
    {"48539.xlsx", "B6", 2.5, "E8"},                   // CEILING(B6,1)
    {"59736.xlsx", "A1", 7, "A2"},                     // SUBTOTAL(9,A1)
    {"61063.xlsx", "A1", 100, "A4"},                   // RANK(A1,(B1,B2,B3),1)
};

TEST_F(StaleResults, CorpusCellsReadAndStoreNoOldResultAfterTheirInputChanges) {
  const fs::path root = test_support::corpus_root() / "poi" / "spreadsheet";
  if (!fs::is_directory(root)) GTEST_SKIP() << "no corpus at " << root;
  std::vector<fs::path> exports;
  std::vector<json> reads;
  std::vector<std::string> sheets;  // the first sheet's name, by file
  for (const RealCell& real : kRealCells) {
    SCOPED_TRACE(real.file);
    const std::string session = open(root / real.file);
    ASSERT_FALSE(session.empty());
    const json applied = apply(session, first_sheet_, json::array({{{"type", "cell.set"}, {"range", real.edited},
                                                                     {"value", real.value}}}).dump());
    ASSERT_TRUE(applied.contains("revision")) << applied.dump();
    reads.push_back(read_cell(session, first_sheet_, real.checked));
    sheets.push_back(first_sheet_name_);
    exports.push_back(exported(session, root / real.file, real.file));
  }
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "truth", true));
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "shown", false));
  for (std::size_t i = 0; i < kRealCells.size(); ++i) {
    const RealCell& real = kRealCells[i];
    SCOPED_TRACE(real.file + " " + real.checked);
    const json before = stored_values(root / real.file);
    const json truth = stored_values(dir_ / "truth" / real.file);
    const json shown = stored_values(dir_ / "shown" / real.file);
    const std::string& sheet = sheets[i];
    const json right = truth[sheet].value(real.checked, json());
    ASSERT_TRUE(right.is_number()) << truth[sheet].dump().substr(0, 300);
    ASSERT_FALSE(same_number(before[sheet].value(real.checked, json()), right));
    if (reads[i] != kNotComputed) {
      EXPECT_TRUE(same_number(reads[i], right)) << "read " << reads[i].dump();
    }
    EXPECT_TRUE(same_number(shown[sheet].value(real.checked, json()), right))
        << "LibreOffice shows " << shown[sheet].value(real.checked, json()).dump();
  }
}

// The Excel-made budget of the corpus: its totals run through defined names
// over table columns.
TEST_F(StaleResults, TheCorpusBudgetShowsNoOldTotalAfterAnIncomeChange) {
  const fs::path source = test_support::corpus_root() / "poi" / "spreadsheet" / "simple-monthly-budget.xlsx";
  if (!fs::exists(source)) GTEST_SKIP() << "no corpus file " << source;
  const std::string session = open(source);
  ASSERT_FALSE(session.empty());
  const json before = stored_values(source);
  const std::string sheet = "Simple Monthly Budget";
  apply(session, "1", R"([{"type":"cell.set","range":"C11","value":900}])");
  const auto cells = read(session, "1");
  const fs::path out = exported(session, source, "budget.xlsx");
  ASSERT_TRUE(soffice_open_and_save({out}, dir_ / "truth", true));
  ASSERT_TRUE(soffice_open_and_save({out}, dir_ / "shown", false));
  const json truth = stored_values(dir_ / "truth" / "budget.xlsx")[sheet];
  const json shown = stored_values(dir_ / "shown" / "budget.xlsx")[sheet];
  std::size_t changed = 0;
  for (const std::string name : {"E4", "F9", "G9", "H4"}) {
    SCOPED_TRACE(name);
    const json right = truth.value(name, json());
    ASSERT_TRUE(right.is_number()) << truth.dump();
    if (!same_number(before[sheet].value(name, json()), right)) ++changed;
    const json read_value = cells.count(name) != 0 ? cells.at(name) : json();
    if (read_value != kNotComputed) {
      EXPECT_TRUE(same_number(read_value, right)) << "read " << read_value.dump();
    }
    EXPECT_TRUE(same_number(shown.value(name, json()), right)) << "LibreOffice shows " << shown.value(name, json());
  }
  EXPECT_EQ(changed, 4u);
}

// Array formulas entered over several cells: the file stores the formula
// in the area's first cell and every other element as a plain value. An
// edit of what the formula reads must not leave an old element read or
// saved as current: each element is the value LibreOffice computes, or
// "not computed" (BESSELJ, outside the engine's library, and what reads
// it), and LibreOffice opening the export with its default settings shows
// its own values. Edits that cannot change a result keep every element.
struct AreaCase {
  std::string name;
  std::string operations;
  std::vector<std::string> changed;  // cells (after the edit) whose value the edit changes
  std::uint32_t row_offset = 0;      // rows the edit moved cells down by
  std::uint32_t moved_from = 0;      // the first row (zero-based) it moved
  // Cells that may read "not computed": the area of the formula the
  // engine does not compute, when the edit reaches what it reads, and
  // their readers.
  std::vector<std::string> left = {};
};

const std::vector<AreaCase> kAreaCases = {
    {"first_input", R"([{"type":"cell.set","range":"A2","value":5}])",
     {"D2", "F1", "G2", "H1", "H2", "H3", "H4", "I2", "J2", "N2", "E6", "M2", "G6"},
     0,
     0,
     {"M1", "M2", "M3", "G6"}},
    {"last_input", R"([{"type":"cell.set","range":"B4","value":7}])",
     {"D4", "F3", "J1", "J2", "N4", "E6"}},
    {"text_input", R"([{"type":"cell.set","range":"C3","value":"  plum pie "}])", {"K3", "L3"}},
    {"row_insert_above", R"([{"type":"row.insert","at":0,"count":2}])", {}, 2},
    {"unrelated_edit", R"([{"type":"cell.set","range":"P9","value":3}])", {}},
    // The area R12:S12 moves down a row and the input it counts grows.
    {"row_insert_inside_input", R"([{"type":"row.insert","at":9,"count":1}])", {"R13", "S13"}, 1, 9, {"R13", "S13"}},
};

TEST_F(StaleResults, ArrayFormulaAreasShowNoOldElementAfterAnEdit) {
  const fs::path made = dir_ / "made" / "areas.xlsx";
  fs::create_directories(made.parent_path());
  ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_array_areas_workbook.py").string() + " " + made.string()));
  ASSERT_TRUE(soffice_open_and_save({made}, dir_ / "office", true));
  const fs::path office = dir_ / "office" / "areas.xlsx";
  const json before = stored_values(office);
  ASSERT_TRUE(before.contains("Data")) << before.dump();
  ASSERT_EQ(before["Data"].value("D3", json()), 90) << before.dump();

  std::vector<fs::path> exports;
  std::map<std::string, std::map<std::string, json>> reads;
  for (const AreaCase& edit : kAreaCases) {
    SCOPED_TRACE(edit.name);
    const std::string session = open(office);
    ASSERT_FALSE(session.empty());
    const json applied = apply(session, "1", edit.operations);
    ASSERT_TRUE(applied.contains("revision")) << applied.dump();
    reads[edit.name] = read(session, "1", 19);
    exports.push_back(exported(session, office, edit.name + ".xlsx"));
  }
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "truth", true));
  ASSERT_TRUE(soffice_open_and_save(exports, dir_ / "shown", false));

  std::size_t computed = 0, not_computed = 0, kept = 0;
  for (const AreaCase& edit : kAreaCases) {
    SCOPED_TRACE(edit.name);
    const json truth = stored_values(dir_ / "truth" / (edit.name + ".xlsx"))["Data"];
    const json shown = stored_values(dir_ / "shown" / (edit.name + ".xlsx"))["Data"];
    const auto& read_values = reads[edit.name];
    for (const auto& [old_name, old_value] : before["Data"].items()) {
      const auto at = grid::parse_a1_cell(old_name);
      ASSERT_TRUE(at);
      if (old_name.starts_with("A") || old_name.starts_with("B") || old_name.starts_with("C")) continue;
      const std::string name = grid::format_a1_cell(at->row + (at->row >= edit.moved_from ? edit.row_offset : 0), at->column);
      SCOPED_TRACE(old_name + " -> " + name + " was " + old_value.dump());
      const json right = truth.value(name, json());
      const bool changes = std::find(edit.changed.begin(), edit.changed.end(), name) != edit.changed.end();
      EXPECT_EQ(!same_number(old_value, right), changes) << "LibreOffice computes " << right.dump();
      const json read_value = read_values.count(name) != 0 ? read_values.at(name) : json();
      if (read_value == kNotComputed) {
        EXPECT_NE(std::find(edit.left.begin(), edit.left.end(), name), edit.left.end());
        ++not_computed;
      } else {
        EXPECT_TRUE(same_number(read_value, right)) << "read " << read_value.dump() << ", LibreOffice " << right.dump();
        ++(changes ? computed : kept);
      }
      EXPECT_TRUE(same_number(shown.value(name, json()), right))
          << "LibreOffice shows " << shown.value(name, json()).dump();
    }
  }
  // Everything but BESSELJ and its reader is computed.
  EXPECT_EQ(not_computed, 6u);
  std::cout << "array elements: reached and computed " << computed << ", not computed " << not_computed
            << ", kept " << kept << "\n";
}

// As spreadsheet programs do, an area is changed only whole: writing part
// of it, or rows or columns inserted or deleted through it, are refused
// and change nothing; the whole area may be cleared.
TEST_F(StaleResults, ArrayFormulaAreasChangeOnlyWhole) {
  const fs::path made = dir_ / "made" / "areas.xlsx";
  fs::create_directories(made.parent_path());
  ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_array_areas_workbook.py").string() + " " + made.string()));
  ASSERT_TRUE(soffice_open_and_save({made}, dir_ / "office", true));
  const std::string session = open(dir_ / "office" / "areas.xlsx");
  ASSERT_FALSE(session.empty());
  const auto before = read(session, "1", 19);
  for (const std::string operation : {
           R"({"type":"cell.set","range":"D2","value":1})", R"({"type":"cell.clear","range":"D2:D5"})",
           R"({"type":"range.write","range":"C4","values":[[1,2]]})", R"({"type":"formula.set","range":"F1","formula":"=1"})",
           R"({"type":"row.insert","at":2,"count":1})", R"({"type":"row.delete","at":1,"count":1})",
           R"({"type":"row.delete","at":3,"count":2})", R"({"type":"column.insert","at":9,"count":1})",
           R"({"type":"column.delete","at":5,"count":1})"}) {
    SCOPED_TRACE(operation);
    const json refused = engine_.call("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true},
                                                       {"operations", json::parse("[" + operation + "]")}});
    EXPECT_FALSE(refused.value("ok", true)) << refused.dump();
    EXPECT_NE(refused.dump().find("数组公式区域"), std::string::npos) << refused.dump();
    EXPECT_EQ(read(session, "1", 19), before);
  }
  const json cleared = apply(session, "1", R"([{"type":"cell.clear","range":"D1:D4"},{"type":"row.insert","at":4}])");
  ASSERT_TRUE(cleared.contains("revision")) << cleared.dump();
  const auto after = read(session, "1", 19);
  EXPECT_EQ(after.count("D2"), 0u);
  EXPECT_EQ(after.at("E7"), 0) << "SUM(D1:D4) of the cleared area";
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
