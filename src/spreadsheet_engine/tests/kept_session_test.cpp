// A session kept open through edits answers as a fresh open of the file it
// saves would: spans of sheets follow the removal and renaming of sheets,
// cycles and what reads them stay cycles, random edit sequences leave
// every formula cell as the saved file opened again gives it, and sessions
// of one file, which share what they read alike, keep their edits apart.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <tuple>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/engine.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/tests/small_package.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

fs::path test_dir(const std::string& name) {
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_kept_session" / (name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A session of the program over one file.
class Session {
 public:
  Session(SidecarProcess& program, const fs::path& file) : program_(program), file_(file) {
    const json opened = program_.result_of("engine_open", {{"path", file.string()}, {"locale", "zh"}});
    id_ = opened["sessionId"].get<std::string>();
    for (const json& sheet : opened["sheets"]) sheet_ids_[sheet["name"].get<std::string>()] = sheet["id"].get<std::string>();
  }
  ~Session() { (void)program_.call("engine_close", {{"sessionId", id_}}); }

  json apply(const std::string& sheet, const json& operations) {
    return program_.call("engine_apply", {{"sessionId", id_}, {"sheetId", sheet_ids_.at(sheet)}, {"atomic", true},
                                          {"operations", operations}});
  }
  json undo() { return program_.call("engine_history", {{"sessionId", id_}, {"action", "undo"}}); }

  // The cells of A1:L20 of a sheet, by A1 name.
  std::map<std::string, json> cells(const std::string& sheet) { return cells_of_id(sheet_ids_.at(sheet)); }
  std::map<std::string, json> cells_of_id(const std::string& sheet_id) {
    const json read = program_.result_of("engine_read", {{"sessionId", id_}, {"sheetId", sheet_id},
        {"range", {{"startRow", 0}, {"endRow", 19}, {"startColumn", 0}, {"endColumn", 11}}}});
    std::map<std::string, json> out;
    for (const json& cell : read["cells"]) {
      const std::string name = std::string(1, static_cast<char>('A' + cell["column"].get<int>())) +
                               std::to_string(cell["row"].get<int>() + 1);
      out[name] = cell;
    }
    return out;
  }
  json value(const std::string& sheet, const std::string& cell) {
    auto all = cells(sheet);
    return all.contains(cell) ? all[cell]["value"] : json();
  }

  void save(const fs::path& target) {
    const json written = program_.result_of("engine_export_archive", {{"sessionId", id_},
        {"sourcePath", file_.string()}, {"targetPath", target.string()}});
    ASSERT_EQ(written.value("exported", false), true) << written.dump();
  }

  std::map<std::string, std::string> sheet_ids_;

 private:
  SidecarProcess& program_;
  fs::path file_;
  std::string id_;
};

// What a saved file stores for a cell: its formula and its result.
std::pair<std::string, FormulaValue> stored(const fs::path& file, const std::string& sheet_name, std::uint32_t row,
                                            std::uint32_t column) {
  auto workbook = load_workbook(read_file(file));
  EXPECT_TRUE(workbook) << workbook.error().message;
  if (!workbook) return {};
  for (const Sheet& sheet : workbook->sheets) {
    if (sheet.name != sheet_name) continue;
    for (const Cell& cell : sheet.cells) {
      if (cell.row == row && cell.column == column) {
        return {cell_formula_text(sheet, cell), stored_cell_value(*workbook, sheet, row, column)};
      }
    }
  }
  return {};
}

// Months on their own sheets, totalled over the span Jan:Mar: a total the
// engine computes (SUM) and one it leaves to the program that opens the
// file (TEXT with grouping), stored as the producer calculated them.
std::string months_package() {
  return small_package(
      {{"Summary",
        "<c r=\"B1\" t=\"str\"><f>TEXT(SUM(Jan:Mar!B2),\"#,##0;(#,##0)\")</f><v>7,000</v></c>"
        "<c r=\"B2\"><f>SUM(Jan:Mar!B2)</f><v>7000</v></c>"
        "<c r=\"B3\"><f>Total*1</f><v>7000</v></c>"
        "<c r=\"B4\"><f>Jan!B2+Mar!B2</f><v>5000</v></c>"},
       {"Jan", "<c r=\"B2\"><v>1000</v></c>"},
       {"Feb", "<c r=\"B2\"><v>2000</v></c>"},
       {"Mar", "<c r=\"B2\"><v>4000</v></c>"}},
      "<definedName name=\"Total\">SUM(Jan:Mar!$B$2)</definedName>");
}

TEST(KeptSession, SpansOfSheetsFollowTheRemovalAndRenamingOfSheets) {
  const fs::path dir = test_dir("spans");
  write_file(dir / "months.xlsx", months_package());
  SidecarProcess program;

  struct Case {
    std::string label;
    json operations;
    std::string total_formula;  // Summary!B2 afterwards
    double total;
  };
  const std::vector<Case> cases = {
      {"middle sheet removed", json::array({{{"type", "sheet.remove"}, {"sheetId", "3"}}}), "SUM(Jan:Mar!B2)", 5000},
      {"last sheet removed", json::array({{{"type", "sheet.remove"}, {"sheetId", "4"}}}), "SUM(Jan:Feb!B2)", 3000},
      {"first sheet removed", json::array({{{"type", "sheet.remove"}, {"sheetId", "2"}}}), "SUM(Feb:Mar!B2)", 6000},
      {"two ends removed", json::array({{{"type", "sheet.remove"}, {"sheetId", "2"}}, {{"type", "sheet.remove"}, {"sheetId", "4"}}}),
       "SUM(Feb!B2)", 2000},
      {"first sheet renamed", json::array({{{"type", "sheet.rename"}, {"sheetId", "2"}, {"name", "January"}}}),
       "SUM(January:Mar!B2)", 7000},
  };
  std::vector<fs::path> saved;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.label);
    Session session(program, dir / "months.xlsx");
    const json applied = session.apply("Summary", c.operations);
    ASSERT_EQ(applied["ok"], true) << applied.dump();
    auto cells = session.cells("Summary");
    EXPECT_EQ(cells["B2"]["formula"], "=" + c.total_formula);
    EXPECT_EQ(cells["B2"]["value"], c.total);
    // The totals the engine does not compute show no old value: the right
    // one, or "not computed".
    for (const std::string name : {"B1", "B3"}) {
      const json& value = cells[name]["value"];
      const std::string right = name == "B1" ? number_to_text(c.total).insert(1, ",") : number_to_text(c.total);
      EXPECT_TRUE(value == kNotComputedText || value == right || value == c.total) << name << " reads " << value.dump();
      if (c.total != 7000) {
        EXPECT_NE(value, name == "B1" ? json("7,000") : json(7000)) << name;
      }
    }
    saved.push_back(dir / ("case" + std::to_string(i) + ".xlsx"));
    session.save(saved.back());
    const auto [formula, total] = stored(saved.back(), "Summary", 1, 1);
    EXPECT_EQ(formula, c.total_formula);
    EXPECT_EQ(total, FormulaValue::of_number(c.total));
    const FormulaValue text = stored(saved.back(), "Summary", 0, 1).second;
    if (c.total != 7000) {
      EXPECT_NE(text, FormulaValue::of_text("7,000"));
    }
  }

  if (!have_soffice()) GTEST_SKIP() << "LibreOffice is not installed";
  // LibreOffice calculating the saved files gets the totals the engine read.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    ASSERT_TRUE(soffice_recalculate(saved[i], dir / "office"));
    const fs::path office = dir / "office" / saved[i].filename();
    EXPECT_EQ(stored(office, "Summary", 1, 1).second, FormulaValue::of_number(cases[i].total));
    EXPECT_EQ(stored(office, "Summary", 2, 1).second, FormulaValue::of_number(cases[i].total));
  }
}

// Results the engine leaves to the program that opens the file (TEXT with
// grouping) over INDIRECT, OFFSET and INDEX: a sheet added or renamed that
// none of them can name keeps every one; a rename of the sheet a text
// names, or of any sheet under a reference text read from a cell, drops
// them rather than keep a stale value. INDEX reads only what it picks, and
// OFFSET keeps its result through rows that move it with what it reaches.
TEST(KeptSession, SheetEditsKeepTheResultsOfReferencesThatCannotNameTheSheet) {
  const fs::path dir = test_dir("reach");
  write_file(dir / "book.xlsx", small_package({
      {"Sheet1",
       "<c r=\"A5\" t=\"inlineStr\"><is><t>B2</t></is></c><c r=\"B2\"><v>1234</v></c>"
       "<c r=\"C1\" t=\"str\"><f>TEXT(INDIRECT(\"B2\"),\"#,##0\")</f><v>1,234</v></c>"
       "<c r=\"C2\" t=\"str\"><f>TEXT(OFFSET(A1,1,1),\"#,##0\")</f><v>1,234</v></c>"
       "<c r=\"C3\" t=\"str\"><f>TEXT(INDEX(B1:B3,2),\"#,##0\")</f><v>1,234</v></c>""<c r=\"D3\"><v>7000</v></c>"
       "<c r=\"C4\" t=\"str\"><f>TEXT(INDIRECT(\"Other!A1\"),\"#,##0\")</f><v>5,000</v></c>"
       "<c r=\"C5\" t=\"str\"><f>TEXT(INDIRECT(A5),\"#,##0\")</f><v>1,234</v></c>"
       "<c r=\"C6\" t=\"str\"><f>TEXT(OFFSET(A1,2,3),\"#,##0\")</f><v>7,000</v></c>"},
      {"Other", "<c r=\"A1\"><v>5000</v></c>"},
      {"Spare", ""}}));
  SidecarProcess program;
  Session session(program, dir / "book.xlsx");
  const json kept = {{"C1", "1,234"}, {"C2", "1,234"}, {"C3", "1,234"}, {"C4", "5,000"}, {"C5", "1,234"}};
  for (const json& edit : {json{{"type", "sheet.rename"}, {"sheetId", "3"}, {"name", "Spare two"}},
                           json{{"type", "sheet.create"}, {"name", "New"}}}) {
    ASSERT_EQ(session.apply("Sheet1", json::array({edit}))["ok"], true) << edit.dump();
    auto cells = session.cells("Sheet1");
    for (const std::string name : {"C1", "C2", "C3", "C4"}) EXPECT_EQ(cells[name]["value"], kept[name]) << name << " after " << edit.dump();
    // A reference text read from a cell may name any sheet.
    EXPECT_EQ(cells["C5"]["value"], kNotComputedText) << edit.dump();
  }
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "sheet.rename"}, {"sheetId", "2"}, {"name", "Elsewhere"}}}))["ok"], true);
  auto cells = session.cells("Sheet1");
  for (const std::string name : {"C1", "C2", "C3"}) EXPECT_EQ(cells[name]["value"], kept[name]) << name;
  // INDIRECT("Other!A1") names no sheet now: #REF!, or not computed.
  EXPECT_TRUE(cells["C4"]["value"] == kNotComputedText || cells["C4"]["value"] == "#REF!") << cells["C4"].dump();

  // INDEX with its place written out reads the cell it picks: a write
  // beside it in the area keeps the result, one of the cell drops it.
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "B3"}, {"value", 7}}}))["ok"], true);
  EXPECT_EQ(session.value("Sheet1", "C3"), "1,234");
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "B2"}, {"value", 4321}}}))["ok"], true);
  EXPECT_NE(session.value("Sheet1", "C3"), "1,234");

  // OFFSET counts from a cell that moves with what it reaches when rows
  // go in above both; rows put in between change what it reaches.
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "row.insert"}, {"at", 0}}}))["ok"], true);
  cells = session.cells("Sheet1");
  EXPECT_EQ(cells["C7"]["formula"], "=TEXT(OFFSET(A2,2,3),\"#,##0\")");
  EXPECT_EQ(cells["C7"]["value"], "7,000");
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "row.insert"}, {"at", 2}}}))["ok"], true);
  cells = session.cells("Sheet1");
  EXPECT_EQ(cells["C8"]["formula"], "=TEXT(OFFSET(A2,2,3),\"#,##0\")");
  EXPECT_NE(cells["C8"]["value"], "7,000");
}

// Values read from a kept session and from a fresh open of what it saved.
struct Difference {
  std::string where;
  std::string kept;
  std::string fresh;
};

std::vector<Difference> differences(Session& kept, Session& fresh, const std::vector<std::string>& sheets,
                                    std::size_t& compared) {
  std::vector<Difference> out;
  for (const std::string& sheet : sheets) {
    auto mine = kept.cells(sheet);
    auto theirs = fresh.cells(sheet);
    for (const auto& [name, cell] : mine) {
      if (!cell.value("isFormula", false)) continue;
      ++compared;
      const json other = theirs.contains(name) ? theirs[name] : json();
      const auto shown = [](const json& c) { return c.is_null() ? std::string("(none)") : c.value("kind", "") + " " + c["value"].dump(); };
      if (other.is_null() || cell["value"] != other["value"] || cell["kind"] != other["kind"]) {
        out.push_back({sheet + "!" + name + " " + cell.value("formula", ""), shown(cell), shown(other)});
      }
    }
  }
  return out;
}

TEST(KeptSession, ReadersOfALookupOverACycleReadAsAFreshOpenDoes) {
  const fs::path dir = test_dir("cycle");
  write_file(dir / "book.xlsx", small_package({{"Sheet1",
      "<c r=\"F1\"><v>1</v></c><c r=\"F2\"><v>2</v></c><c r=\"F3\"><v>3</v></c>"
      "<c r=\"H1\"><f>IFERROR(MATCH(2,F1:F3,0),-1)</f><v>2</v></c>"
      "<c r=\"H2\"><f>COUNTIF(F1:F3,2)</f><v>1</v></c>"
      "<c r=\"H3\"><f>VLOOKUP(3,F1:F3,1,FALSE)</f><v>3</v></c>"
      "<c r=\"H4\"><f>H1+1</f><v>3</v></c>"
      "<c r=\"H5\"><f>F3*2</f><v>6</v></c>"}}));
  SidecarProcess program;
  Session kept(program, dir / "book.xlsx");
  ASSERT_EQ(kept.apply("Sheet1", json::array({{{"type", "formula.set"}, {"range", "F2"}, {"formula", "=F2&\"\""}}}))["ok"], true);
  ASSERT_EQ(kept.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "F1"}, {"value", 2}}}))["ok"], true);
  auto cells = kept.cells("Sheet1");
  for (const std::string name : {"F2", "H1", "H2", "H3", "H4"}) EXPECT_EQ(cells[name]["value"], kCycleText) << name;
  EXPECT_EQ(cells["H5"]["value"], 6);
  // An edit of a cell the cycle does not read leaves them on it.
  ASSERT_EQ(kept.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "F3"}, {"value", 5}}}))["ok"], true);
  cells = kept.cells("Sheet1");
  for (const std::string name : {"F2", "H1", "H2", "H3", "H4"}) EXPECT_EQ(cells[name]["value"], kCycleText) << name;
  EXPECT_EQ(cells["H5"]["value"], 10);
  kept.save(dir / "saved.xlsx");
  Session fresh(program, dir / "saved.xlsx");
  std::size_t compared = 0;
  for (const Difference& d : differences(kept, fresh, {"Sheet1"}, compared)) {
    ADD_FAILURE() << d.where << ": kept " << d.kept << ", fresh " << d.fresh;
  }
  EXPECT_EQ(compared, 6u);
  // Breaking the cycle brings every reader back.
  ASSERT_EQ(kept.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "F2"}, {"value", 2}}}))["ok"], true);
  cells = kept.cells("Sheet1");
  EXPECT_EQ(cells["H1"]["value"], 1);
  EXPECT_EQ(cells["H2"]["value"], 2);
  EXPECT_EQ(cells["H4"]["value"], 2);
}

// Edits as the front end and the assistants make them, each read back
// from the same session.
TEST(KeptSession, ErrorsUnknownFunctionsUndoAndArrayAreasAnswerAsSpreadsheetsDo) {
  const fs::path dir = test_dir("answers");
  write_file(dir / "book.xlsx", small_package({
      {"Sheet1",
       "<c r=\"A1\"><v>1</v></c><c r=\"A2\"><v>2</v></c><c r=\"A3\"><v>3</v></c>"
       "<c r=\"B1\"><f>COUNTIF(Feb!A1:A3,\"&lt;&gt;1\")</f><v>2</v></c>"
       "<c r=\"B2\"><f>SUMIF(Feb!A1:A3,\"&gt;1\")</f><v>5</v></c>"
       "<c r=\"B3\"><f>IFERROR(MATCH(2,Feb!A1:A3,0),-1)</f><v>2</v></c>"
       "<c r=\"D1\"><f t=\"array\" ref=\"D1:D3\">A1:A3*2</f><v>2</v></c><c r=\"D2\"><v>4</v></c><c r=\"D3\"><v>6</v></c>"},
      {"Feb", "<c r=\"A1\"><v>1</v></c><c r=\"A2\"><v>2</v></c><c r=\"A3\"><v>3</v></c>"}}));
  SidecarProcess program;
  Session session(program, dir / "book.xlsx");

  // The sheet the criteria read is removed: the count is an error, not 0.
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "sheet.remove"}, {"sheetId", "2"}}}))["ok"], true);
  auto cells = session.cells("Sheet1");
  EXPECT_EQ(cells["B1"]["formula"], "=COUNTIF(#REF!,\"<>1\")");
  for (const std::string name : {"B1", "B2"}) EXPECT_EQ(cells[name]["value"], "#REF!") << name;
  EXPECT_EQ(cells["B3"]["value"], -1);

  const json written = session.apply("Sheet1", json::parse(R"j([
      {"type":"formula.set","range":"F1","formula":"=RATE(48,-1000,5000,0,1)"},
      {"type":"formula.set","range":"F2","formula":"=RATE(48,-1000,5000)"},
      {"type":"formula.set","range":"F3","formula":"=IFERROR(FOOBAR(1),\"c\")"},
      {"type":"formula.set","range":"F4","formula":"=SUMM(1,2)"}])j"));
  ASSERT_EQ(written["ok"], true) << written.dump();
  cells = session.cells("Sheet1");
  ASSERT_TRUE(cells["F1"]["value"].is_number()) << cells["F1"].dump();
  EXPECT_NEAR(cells["F1"]["value"].get<double>(), 0.249993029190325, 1e-9);
  ASSERT_TRUE(cells["F2"]["value"].is_number()) << cells["F2"].dump();
  EXPECT_NEAR(cells["F2"]["value"].get<double>(), 0.199968313034498, 1e-9);
  EXPECT_EQ(cells["F3"]["value"], "c");
  EXPECT_EQ(cells["F4"]["value"], "#NAME?");

  // Undo takes back exactly the last edit, a clear of an empty cell too.
  ASSERT_EQ(session.apply("Sheet1", json::array({{{"type", "cell.set"}, {"range", "H1"}, {"value", "x"}}}))["ok"], true);
  const json cleared = session.apply("Sheet1", json::array({{{"type", "cell.clear"}, {"range", "H8"}}}));
  ASSERT_EQ(cleared["ok"], true);
  EXPECT_EQ(cleared["result"]["journalPushed"], true);
  ASSERT_EQ(session.undo()["ok"], true);
  EXPECT_EQ(session.value("Sheet1", "H1"), "x");
  ASSERT_EQ(session.undo()["ok"], true);
  EXPECT_EQ(session.value("Sheet1", "H1"), json());

  // A merge over part of an array formula's area, or over all of it, is
  // refused and says so; one beside it is taken.
  for (const char* range : {"D2:E3", "C1:D3"}) {
    const json refused = session.apply("Sheet1", json::array({{{"type", "range.merge"}, {"range", range}}}));
    EXPECT_EQ(refused["ok"], false) << range;
    EXPECT_EQ(refused["error"]["code"], "invalid_request") << range;
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("D1:D3"), std::string::npos) << refused.dump();
  }
  EXPECT_EQ(session.value("Sheet1", "D3"), 6);
  EXPECT_EQ(session.apply("Sheet1", json::array({{{"type", "range.merge"}, {"range", "E1:E3"}}}))["ok"], true);
}

// One random edit of a small grid over two sheets, where formulas often
// read one another in circles: numbers, texts, clears, formulas of many
// kinds (lookups and counts over areas that hold cycles, INDIRECT, OFFSET,
// INDEX, references across the sheets) and undo.
json random_edit(std::mt19937& random, std::string& sheet, bool& undo) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  const auto cell = [&] { return std::string(1, static_cast<char>('A' + pick(5))) + std::to_string(1 + pick(6)); };
  const auto column = [&] {
    const char c = static_cast<char>('A' + pick(5));
    return std::string(1, c) + "1:" + std::string(1, c) + "6";
  };
  sheet = pick(4) == 0 ? "Two" : "Sheet1";
  undo = pick(12) == 0;
  const std::string at = cell();
  const std::string k = std::to_string(pick(6));
  switch (pick(16)) {
    case 0:
    case 1: return {{"type", "cell.set"}, {"range", at}, {"value", pick(8)}};
    case 2: return {{"type", "cell.set"}, {"range", at}, {"value", "t" + k}};
    case 3: return {{"type", "cell.clear"}, {"range", at}};
    case 4: return {{"type", "formula.set"}, {"range", at}, {"formula", "=" + cell() + "+1"}};
    case 5: return {{"type", "formula.set"}, {"range", at}, {"formula", "=" + cell() + "&\"\""}};
    case 6: return {{"type", "formula.set"}, {"range", at}, {"formula", "=SUM(" + column() + ")"}};
    case 7: return {{"type", "formula.set"}, {"range", at}, {"formula", "=IFERROR(MATCH(" + k + "," + column() + ",0),-1)"}};
    case 8: return {{"type", "formula.set"}, {"range", at}, {"formula", "=COUNTIF(" + column() + "," + k + ")"}};
    case 9: return {{"type", "formula.set"}, {"range", at}, {"formula", "=IFERROR(VLOOKUP(" + k + ",A1:C6,2,FALSE),\"none\")"}};
    case 10: return {{"type", "formula.set"}, {"range", at}, {"formula", "=INDIRECT(\"" + cell() + "\")*2"}};
    case 11: return {{"type", "formula.set"}, {"range", at}, {"formula", "=OFFSET(A1," + k + "," + std::to_string(pick(4)) + ")"}};
    case 12: return {{"type", "formula.set"}, {"range", at}, {"formula", "=IF(ISERROR(" + cell() + "),0," + cell() + ")"}};
    case 13: return {{"type", "formula.set"}, {"range", at}, {"formula", "=INDEX(A1:C6," + k + "," + std::to_string(pick(4)) + ")+1"}};
    case 14: return {{"type", "formula.set"}, {"range", at}, {"formula", "=INDEX(A1:C6," + cell() + "," + cell() + ")+1"}};
    default: return {{"type", "formula.set"}, {"range", at}, {"formula", "=" + std::string(sheet == "Two" ? "Sheet1!" : "Two!") + cell() + "*3"}};
  }
}

TEST(KeptSession, RandomEditSequencesAnswerAsAFreshOpenOfTheSavedFile) {
  const fs::path dir = test_dir("random");
  write_file(dir / "base.xlsx", small_package({{"Sheet1", "<c r=\"A1\"><v>1</v></c><c r=\"B2\"><v>2</v></c>"},
                                               {"Two", "<c r=\"A1\"><v>3</v></c>"}}));
  SidecarProcess program;
  constexpr int kSequences = 12;
  constexpr int kSteps = 30;
  std::size_t steps = 0, compared = 0, differing = 0, cycle_cells = 0;
  for (int seed = 1; seed <= kSequences; ++seed) {
    std::mt19937 random(static_cast<unsigned>(seed));
    Session kept(program, dir / "base.xlsx");
    std::vector<std::string> done;
    for (int step = 0; step < kSteps; ++step) {
      std::string sheet;
      bool undo = false;
      const json edit = random_edit(random, sheet, undo);
      if (undo) {
        (void)kept.undo();
        done.push_back("undo");
      } else {
        (void)kept.apply(sheet, json::array({edit}));
        done.push_back(sheet + " " + edit.dump());
      }
      ++steps;
      const fs::path saved = dir / ("saved-" + std::to_string(seed) + ".xlsx");
      kept.save(saved);
      Session fresh(program, saved);
      const auto found = differences(kept, fresh, {"Sheet1", "Two"}, compared);
      for (const char* sheet_name : {"Sheet1", "Two"}) {
        for (const auto& [name, cell] : kept.cells(sheet_name)) cycle_cells += cell["value"] == kCycleText ? 1 : 0;
      }
      if (!found.empty()) {
        differing += found.size();
        std::string history;
        for (const std::string& line : done) history += "\n  " + line;
        ADD_FAILURE() << "seed " << seed << " step " << step << ": " << found.front().where << " kept "
                      << found.front().kept << ", fresh " << found.front().fresh << " (" << found.size()
                      << " cells) after:" << history;
        break;
      }
    }
  }
  std::printf("kept sessions against fresh opens: %zu steps, %zu formula cells compared (%zu on or behind cycles), %zu differing\n",
              steps, compared, cycle_cells, differing);
  EXPECT_EQ(differing, 0u);
  // The sequences do meet cycles.
  EXPECT_GT(cycle_cells, 50u);
}

// Every cell of A1:L20 of every sheet a session opened with, as it reads
// them: formula, kind and value, by sheet id and A1 name (a renamed sheet
// keeps its id).
std::map<std::string, std::string> grid(Session& session) {
  std::map<std::string, std::string> out;
  for (const auto& [name, id] : session.sheet_ids_) {
    for (const auto& [cell_name, cell] : session.cells_of_id(id)) {
      out[id + "!" + cell_name] = cell.value("formula", "") + " " + cell.value("kind", "") + " " + cell["value"].dump();
    }
  }
  return out;
}

std::string first_difference(const std::map<std::string, std::string>& got, const std::map<std::string, std::string>& want) {
  for (const auto& [where, cell] : got) {
    const auto other = want.find(where);
    if (other == want.end() || other->second != cell) {
      return where + ": " + cell + " against " + (other == want.end() ? "(none)" : other->second);
    }
  }
  for (const auto& [where, cell] : want) {
    if (!got.contains(where)) return where + ": (none) against " + cell;
  }
  return {};
}

// Sessions of one file in one program hold the formulas they read, and
// the graph of what each reads, alike once; an edit in one never shows in
// another. Two sessions edited apart (a formula made to read other cells,
// a formula written into a shared formula's cells, rows inserted, a sheet
// renamed, formulas set, undo, then random edits) each answer as a fresh
// open of their own saved file; a session left alone answers as the file
// itself, and so does one opened after the edits, which then calculates
// what a cell the formulas read moved and answers as its own save. One
// formula of the file has no stored result, so that every open calculates
// and the graph is there to share at once.
TEST(KeptSession, SessionsOfOneFileKeepTheirEditsApart) {
  const fs::path dir = test_dir("apart");
  const fs::path base = dir / "base.xlsx";
  write_file(base, small_package({
      {"Sheet1",
       "<c r=\"A1\"><v>1</v></c><c r=\"A2\"><v>2</v></c><c r=\"A3\"><v>3</v></c>"
       "<c r=\"B1\"><f t=\"shared\" ref=\"B1:B3\" si=\"0\">A1*2</f><v>2</v></c>"
       "<c r=\"B2\"><f t=\"shared\" si=\"0\"/><v>4</v></c><c r=\"B3\"><f t=\"shared\" si=\"0\"/><v>6</v></c>"
       "<c r=\"C1\"><f>SUM(B1:B3)</f></c><c r=\"C2\"><f>Two!A1+1</f><v>6</v></c>"
       "<c r=\"D1\"><f t=\"array\" ref=\"D1:D2\">A1:A2*10</f><v>10</v></c><c r=\"D2\"><v>20</v></c>"},
      {"Two", "<c r=\"A1\"><v>5</v></c><c r=\"B1\"><f>Sheet1!C1*2</f><v>24</v></c><c r=\"B2\"><f>A1+B1</f><v>29</v></c>"}}));
  SidecarProcess program;
  Session left_alone(program, base);
  const auto original = grid(left_alone);
  ASSERT_TRUE(original.at("1!B2").starts_with("=A2*2 ") && original.at("1!B2").ends_with(" 4")) << original.at("1!B2");
  Session first(program, base);
  Session second(program, base);
  Session* sessions[] = {&first, &second};
  int saves = 0;
  const auto check = [&](const std::string& after) {
    for (Session* session : sessions) {
      const fs::path saved = dir / ("saved-" + std::to_string(++saves) + ".xlsx");
      session->save(saved);
      Session fresh(program, saved);
      const std::string found = first_difference(grid(*session), grid(fresh));
      EXPECT_EQ(found, "") << (session == &first ? "first" : "second") << " session after " << after;
    }
    EXPECT_EQ(first_difference(grid(left_alone), original), "") << "session left alone, after " << after;
    Session later(program, base);
    EXPECT_EQ(first_difference(grid(later), original), "") << "session opened after " << after;
    ASSERT_EQ(later.apply("Two", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 50}}}))["ok"], true);
    const fs::path saved = dir / ("saved-" + std::to_string(++saves) + ".xlsx");
    later.save(saved);
    Session fresh(program, saved);
    EXPECT_EQ(first_difference(grid(later), grid(fresh)), "") << "session opened and edited after " << after;
  };

  struct Step {
    int session;
    std::string sheet;
    json operations;  // null: undo
  };
  const std::vector<Step> steps = {
      {0, "Sheet1", json::array({{{"type", "formula.set"}, {"range", "C2"}, {"formula", "=A3+100"}}})},
      {1, "Two", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 8}}})},
      {0, "Sheet1", json::array({{{"type", "formula.set"}, {"range", "B2"}, {"formula", "=A2*3"}}})},
      {1, "Sheet1", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 10}}})},
      {0, "Sheet1", json::array({{{"type", "row.insert"}, {"at", 0}, {"count", 1}}})},
      {1, "Two", json::array({{{"type", "sheet.rename"}, {"sheetId", "2"}, {"name", "Second"}}})},
      {1, "Sheet1", json::array({{{"type", "formula.set"}, {"range", "E1"}, {"formula", "=SUM(B1:B3)*2"}}})},
      {0, "Two", json::array({{{"type", "formula.set"}, {"range", "B2"}, {"formula", "=A1-B1"}}})},
      {1, "Sheet1", nullptr},
      {0, "Sheet1", nullptr},
  };
  for (const Step& step : steps) {
    Session& session = *sessions[step.session];
    const json answer = step.operations.is_null() ? session.undo() : session.apply(step.sheet, step.operations);
    ASSERT_EQ(answer["ok"], true) << answer.dump();
    check(step.operations.is_null() ? std::string("undo") : step.operations.dump());
  }
  // Each session's edits stand in it alone: the rows the first inserted,
  // the name and the value the second gave.
  const auto firsts = grid(first);
  const auto seconds = grid(second);
  EXPECT_TRUE(firsts.at("1!B3").starts_with("=A3*3 ")) << firsts.at("1!B3");
  EXPECT_TRUE(firsts.at("1!C3").starts_with("=A4+100 ") && firsts.at("1!C3").ends_with(" 103")) << firsts.at("1!C3");
  EXPECT_TRUE(seconds.at("1!B2").starts_with("=A2*2 ")) << seconds.at("1!B2");
  EXPECT_TRUE(seconds.at("1!C2").starts_with("=Second!A1+1 ") && seconds.at("1!C2").ends_with(" 9")) << seconds.at("1!C2");
  EXPECT_TRUE(seconds.at("2!B1").starts_with("=Sheet1!C1*2 ") && seconds.at("2!B1").ends_with(" 60")) << seconds.at("2!B1");

  std::mt19937 random(7);
  for (int step = 0; step < 24; ++step) {
    std::string sheet;
    bool undo = false;
    const json edit = random_edit(random, sheet, undo);
    Session& session = *sessions[random() % 2];
    (void)(undo ? session.undo() : session.apply(sheet, json::array({edit})));
    check(undo ? std::string("undo") : edit.dump());
    if (::testing::Test::HasFailure()) break;
  }
}

// Sessions of one file edited at once on threads of their own, while
// others of it open, read and close beside them: each answers with its own
// edits alone, and those opened meanwhile with the file's values. Under the
// address sanitizer a list or graph let go while a session still stands on
// it is caught where it is read.
TEST(KeptSession, SessionsOfOneFileEditedAtOnceKeepTheirEditsApart) {
  const fs::path dir = test_dir("at-once");
  const fs::path file = dir / "book.xlsx";
  constexpr int kRows = 2000;
  std::string cells = "<c r=\"E1\"><v>1</v></c>";
  for (int r = 1; r <= kRows; ++r) {
    const std::string n = std::to_string(r);
    cells += "<c r=\"A" + n + "\"><v>" + std::to_string(r % 1000) + "</v></c><c r=\"B" + n + "\"><f>A" + n +
             "*2</f></c><c r=\"C" + n + "\"><f>B" + n + "+$E$1</f></c>";
  }
  write_file(file, small_package({{"Sheet1", cells}}));
  Engine engine;
  const std::atomic<bool> cancelled{false};
  const auto call = [&](std::string_view command, const json& params) {
    auto answer = engine.run(command, params, cancelled);
    return answer ? json::parse(*answer) : json{{"refused", answer.error().message}};
  };
  const auto open = [&] { return call("engine_open", {{"path", file.string()}}).value("sessionId", ""); };
  // C of row 5 (zero-based 4), as the session reads it.
  const auto c5 = [&](const std::string& session) -> json {
    const json read = call("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                           {"range", {{"startRow", 4u}, {"endRow", 4u}, {"startColumn", 2u}, {"endColumn", 2u}}}});
    return read.contains("cells") && read["cells"].size() == 1 ? read["cells"][0]["value"] : read;
  };
  constexpr int kEditors = 4;
  constexpr int kRounds = 6;
  std::atomic<int> wrong{0};
  std::vector<std::string> mismatches(kEditors + 1);
  std::vector<std::thread> threads;
  for (int w = 0; w < kEditors; ++w) {
    threads.emplace_back([&, w] {
      const std::string session = open();
      for (int round = 0; round < kRounds; ++round) {
        const int value = 100 * (w + 1) + round;
        const json ops = json::array({{{"type", "cell.set"}, {"range", "A5"}, {"value", value}},
                                      {{"type", "formula.set"}, {"range", "B5"}, {"formula", "=A5*" + std::to_string(w + 3)}}});
        const json applied = call("engine_apply", {{"sessionId", session}, {"sheetId", "1"}, {"atomic", true}, {"operations", ops}});
        const json got = c5(session);
        if (!applied.contains("revision") || got != json(value * (w + 3) + 1)) {
          ++wrong;
          mismatches[w] = applied.dump().substr(0, 200) + " C5 " + got.dump();
        }
      }
      (void)call("engine_close", {{"sessionId", session}});
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < 12; ++i) {
      const std::string session = open();
      const json got = c5(session);
      if (got != json(11)) {
        ++wrong;
        mismatches[kEditors] = "opened meanwhile: C5 " + got.dump();
      }
      (void)call("engine_close", {{"sessionId", session}});
    }
  });
  for (std::thread& thread : threads) thread.join();
  for (const std::string& mismatch : mismatches) EXPECT_EQ(mismatch, "");
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
