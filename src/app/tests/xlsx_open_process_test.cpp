// An outside XLSX file through the real program and engine: picked in the
// open dialog of `ombrix invoke`, read, edited, its formulas listed, opened
// again by id, bound anew after the engine died, and picked again; a folder
// of workbooks worked through one after another; a CSV file imported
// through the open dialog and exported through the save one.

#include <gtest/gtest.h>

#include <signal.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_support/corpus.h"
#include "test_support/inflation_bomb.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::OmbrixProcess;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The result on success; {"failed": status, "output": the rejection}
// otherwise. The rejection comes on standard error, which cli() drops after
// the command it is given: "; exit $?" ends the command before that. With
// no terminal to ask, an open dialog without --pick answers as closed.
json invoke(const std::string& command, const json& input, const std::string& options = "") {
  const auto outcome = OmbrixProcess::cli("invoke " + command + " " + quoted(json{{"input", input}}.dump()) +
                                          (options.empty() ? "" : " " + options) + " </dev/null 2>&1; exit $?");
  if (outcome.status != 0) return json{{"failed", outcome.status}, {"output", outcome.out}};
  return json::parse(outcome.out);
}

// The engine child of `owner`, or -1.
pid_t engine_of(pid_t owner) {
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(owner) / "task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm(fs::path("/proc") / std::to_string(child) / "comm");
      std::string name;
      if (std::getline(comm, name) && name == "xlsx-sidecar") return child;
    }
  }
  return -1;
}

std::map<std::string, std::string> formulas_of(const json& answer) {
  std::map<std::string, std::string> by_cell;
  for (const auto& cell : answer["cells"]) by_cell[cell["cell"]] = cell["formula"];
  return by_cell;
}

TEST(XlsxOpenProcess, PickReadEditListFormulasAndOpenAgain) {
  const fs::path corpus_file = ombrix::test_support::corpus_root() / "poi" / "spreadsheet" / "49966.xlsx";
  if (!fs::exists(corpus_file)) GTEST_SKIP() << "corpus absent: " << corpus_file;
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path chosen = app.home() / "收支 2024.xlsx";
  fs::copy_file(corpus_file, chosen);

  const json cancelled = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}});
  ASSERT_TRUE(cancelled.contains("failed")) << cancelled;
  EXPECT_NE(cancelled["output"].get<std::string>().find("已取消打开"), std::string::npos) << cancelled;

  const json opened = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(chosen));
  ASSERT_EQ(opened["fileSessionReady"], true) << opened;
  EXPECT_EQ(opened["workbook"]["displayName"], "收支 2024");
  EXPECT_EQ(opened["contentVersion"], 1);
  EXPECT_EQ(opened["hasAuthoritativeVersion"], true);
  const std::string id = opened["workbookId"];
  const std::string sheet = opened["activeSheetId"];

  auto read_row = [&] {
    return invoke("brisko_sheets_range_read", {{"workbookId", id}, {"range", "A1:E1"}})["values"][0];
  };
  EXPECT_EQ(read_row(), json::parse("[1,2,3,3,3]"));

  const json applied = invoke("brisko_sheets_edits_apply",
                              {{"workbookId", id},
                               {"operationId", "op-1"},
                               {"expectedWorkbookVersion", 1},
                               {"operations", json::parse(R"([{"type":"cell.set","range":"A1","value":10}])")}});
  ASSERT_EQ(applied["workbookVersion"], 2) << applied;
  EXPECT_EQ(read_row(), json::parse("[10,2,12,3,12]"));

  const json formulas =
      invoke("brisko_sheets_read_formula_cells", {{"workbookId", id}, {"sheetId", sheet}, {"range", "A1:Z1000"}});
  ASSERT_TRUE(formulas.contains("cells")) << formulas;
  EXPECT_EQ(formulas_of(formulas), (std::map<std::string, std::string>{
                                       {"C1", "SUM(A1:B1)"}, {"D1", "COUNTA(A1:C1)"}, {"E1", "MAX(A1:C1)"}}));
  EXPECT_EQ(formulas["contentVersion"], 2);

  // By id: the workbook is reopened with its unsaved edit and its source
  // session still bound.
  const json reopened = invoke("brisko_sheets_session_open", {{"workbookId", id}});
  ASSERT_EQ(reopened["workbookId"], id) << reopened;
  EXPECT_EQ(reopened["fileSessionReady"], true);
  EXPECT_EQ(reopened["contentVersion"], 2);
  EXPECT_EQ(reopened["canUndo"], true);

  // The engine dies: the first read on the old source session fails, and
  // the next open binds a new one on the stored file.
  const pid_t engine = engine_of(app.pid());
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGKILL);
  for (int i = 0; i < 250 && engine_of(app.pid()) == engine; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const json lost =
      invoke("brisko_sheets_read_formula_cells", {{"workbookId", id}, {"sheetId", sheet}, {"range", "A1:E1"}});
  ASSERT_TRUE(lost.contains("failed")) << lost;
  EXPECT_NE(lost["output"].get<std::string>().find("表格引擎不可用"), std::string::npos) << lost;
  const json rebound = invoke("brisko_sheets_session_open", {{"workbookId", id}});
  ASSERT_EQ(rebound["fileSessionReady"], true) << rebound;
  EXPECT_EQ(formulas_of(invoke("brisko_sheets_read_formula_cells",
                               {{"workbookId", id}, {"sheetId", sheet}, {"range", "A1:E1"}})),
            (std::map<std::string, std::string>{
                {"C1", "SUM(A1:B1)"}, {"D1", "COUNTA(A1:C1)"}, {"E1", "MAX(A1:C1)"}}));

  // Picking the unchanged file again opens the same workbook, not a copy.
  const json again = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(chosen));
  ASSERT_EQ(again["workbookId"], id) << again;
  EXPECT_EQ(again["fileSessionReady"], true);
}

// The front end's edit of an Excel-made budget, whose totals run through
// defined names over table columns the engine does not compute: after the
// income changes, no total reads as the value Excel stored before it.
TEST(XlsxOpenProcess, AFrontEndEditLeavesNoOldTotalReadAsCurrent) {
  const fs::path corpus_file =
      ombrix::test_support::corpus_root() / "poi" / "spreadsheet" / "simple-monthly-budget.xlsx";
  if (!fs::exists(corpus_file)) GTEST_SKIP() << "corpus absent: " << corpus_file;
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path chosen = app.home() / "budget.xlsx";
  fs::copy_file(corpus_file, chosen);
  const json opened = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(chosen));
  ASSERT_EQ(opened["fileSessionReady"], true) << opened;
  const std::string id = opened["workbookId"];
  auto totals = [&] {
    const json grid = invoke("brisko_sheets_range_read", {{"workbookId", id}, {"range", "E4:H9"}})["values"];
    return std::vector<json>{grid[0][0], grid[5][1], grid[5][2], grid[0][3]};  // E4, F9, G9, H4
  };
  const std::vector<json> before = totals();
  ASSERT_TRUE(before[0].is_number()) << before[0];
  const json applied = invoke("brisko_sheets_edits_apply",
                              {{"workbookId", id},
                               {"operationId", "op-1"},
                               {"expectedWorkbookVersion", 1},
                               {"operations", json::parse(R"([{"type":"cell.set","range":"C11","value":900}])")}});
  ASSERT_EQ(applied["workbookVersion"], 2) << applied;
  const std::vector<json> after = totals();
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(after[i], before[i]);
    if (!after[i].is_number()) {
      EXPECT_EQ(after[i], "#NOT_COMPUTED!");
    }
  }
}

// The rows of a CSV file as Python's csv module reads them.
json csv_rows(const fs::path& file) {
  const std::string line = "/usr/bin/python3 -c " +
                           quoted("import csv, json, sys; print(json.dumps(list(csv.reader("
                                  "open(sys.argv[1], newline='', encoding='utf-8-sig')))))") +
                           " " + quoted(file.string());
  const auto ran = ombrix::test_support::run_command_line(line);
  if (ran.status != 0) return nullptr;
  return json::parse(ran.out, nullptr, false);
}

// A CSV file picked in the open dialog becomes a workbook named after it,
// an edit lands on it, and the export writes the edited rows to the file
// chosen in the save dialog; a closed dialog imports and writes nothing.
TEST(XlsxOpenProcess, CsvImportedFromTheDialogEditedAndExportedToTheChosenFile) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path source = app.home() / "账单.csv";
  {
    std::ofstream out(source, std::ios::binary);
    out << "\xEF\xBB\xBF" "项目,金额,备注\r\n"
        << "房租,3200,\"按月, 含\"\"物业\"\"\"\r\n"
        << "\"=SUM(1,2)\",007,\"两\n行\"\r\n";
  }

  const json closed = invoke("brisko_sheets_import_csv", {{"fromOpenDialog", true}});
  ASSERT_TRUE(closed.contains("failed")) << closed;
  EXPECT_NE(closed["output"].get<std::string>().find("已取消导入"), std::string::npos) << closed;
  EXPECT_TRUE(invoke("workbook_list", json::object())["workbooks"].empty());

  const json imported = invoke("brisko_sheets_import_csv", {{"fromOpenDialog", true}}, "--pick " + quoted(source));
  ASSERT_TRUE(imported.contains("workbook")) << imported;
  EXPECT_EQ(imported["workbook"]["displayName"], "账单");
  EXPECT_EQ(imported["workbook"]["workbookVersion"], 1);
  ASSERT_EQ(imported["sheets"].size(), 1u) << imported;
  EXPECT_EQ(imported["sheets"][0]["rowCount"], 3);
  EXPECT_EQ(imported["sheets"][0]["columnCount"], 3);
  const std::string id = imported["workbook"]["workbookId"];

  ASSERT_EQ(invoke("brisko_sheets_session_open", {{"workbookId", id}})["sessionReady"], true);
  const json edited = invoke("brisko_sheets_edits_apply",
                             {{"workbookId", id},
                              {"operationId", "csv-edit-1"},
                              {"expectedWorkbookVersion", 1},
                              {"operations", json::parse(R"([{"type":"cell.set","range":"B2","value":"3300"}])")}});
  ASSERT_EQ(edited["workbookVersion"], 2) << edited;

  const fs::path target = app.home() / "导出" / "账单-副本.csv";
  fs::create_directories(target.parent_path());
  const json exported = invoke("brisko_sheets_export_csv", {{"workbookId", id}}, "--save-as " + quoted(target));
  ASSERT_EQ(exported["exported"], true) << exported;
  EXPECT_EQ(exported["byteLength"], fs::file_size(target));
  // Every field comes back as the text it was, formula-like text included.
  EXPECT_EQ(csv_rows(target), json::parse(R"j([["项目","金额","备注"],["房租","3300","按月, 含\"物业\""],)j"
                                          R"j(["=SUM(1,2)","007","两\n行"]])j"));

  const json cancelled = invoke("brisko_sheets_export_csv", {{"workbookId", id}});
  EXPECT_FALSE(cancelled.value("exported", false)) << cancelled;
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

// The first cell of the first sheet of a workbook's first stored file, as
// openpyxl reads it; the reason when there is no such file.
std::string first_stored_cell(const fs::path& data_root, const std::string& id) {
  const fs::path folder = data_root / "integrations" / "sheets" / "brisko" / id;
  std::error_code missing;
  for (const auto& entry : fs::directory_iterator(folder, missing)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("v1-") || !name.ends_with(".xlsx")) continue;
    const auto read = ombrix::test_support::run_command_line(
        "/usr/bin/python3 -c " +
        quoted("import sys, openpyxl; print(openpyxl.load_workbook(sys.argv[1]).worksheets[0]['A1'].value)") + " " +
        quoted(entry.path().string()) + " 2>&1");
    std::string cell = read.out;
    while (!cell.empty() && cell.back() == '\n') cell.pop_back();
    return cell;
  }
  return "no first file in " + folder.string();
}

// Imports that bring no name of their own, CSV texts or files of one name
// picked from two folders, each become a workbook of their own with their
// own stored file, numbered as a second open of a same-named XLSX file is;
// a name the user gives that another workbook has is refused as taken and
// imports nothing.
TEST(XlsxOpenProcess, ImportsWithoutANameOfTheirOwnEachBecomeANewWorkbook) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  for (const char* month : {"一月", "二月"}) {
    fs::create_directories(app.home() / month);
    std::ofstream(app.home() / month / "账单.csv", std::ios::binary) << month << ",100\r\n";
  }
  struct Case {
    json input;
    std::string pick;  // a file the open dialog picks, or none
    std::string name;  // the workbook's name, or empty when refused
    std::string first_cell;
  };
  const Case cases[] = {
      {{{"csvText", "a,b\r\n1,2\r\n"}}, "", "导入的 CSV", "a"},
      {{{"csvText", "x,y\r\n"}}, "", "导入的 CSV (2)", "x"},
      {{{"csvText", "  "}}, "", "导入的 CSV (3)", "  "},
      {{{"fromOpenDialog", true}}, (app.home() / "一月" / "账单.csv").string(), "账单", "一月"},
      {{{"fromOpenDialog", true}}, (app.home() / "二月" / "账单.csv").string(), "账单 (2)", "二月"},
      {{{"csvText", "z\r\n"}, {"displayName", " 账单 "}}, "", "", ""},
  };
  std::map<std::string, std::string> first_cell_by_id;
  for (const Case& c : cases) {
    const json imported =
        invoke("brisko_sheets_import_csv", c.input, c.pick.empty() ? "" : "--pick " + quoted(c.pick));
    if (c.name.empty()) {
      ASSERT_TRUE(imported.contains("failed")) << c.input << imported;
      const std::string output = imported["output"];
      EXPECT_NE(output.find("工作簿名称已存在"), std::string::npos) << c.input << output;
      EXPECT_NE(output.find("INVALID_ARGUMENT"), std::string::npos) << c.input << output;
      continue;
    }
    ASSERT_TRUE(imported.contains("workbook")) << c.input << imported;
    EXPECT_EQ(imported["workbook"]["displayName"], c.name) << c.input;
    EXPECT_EQ(imported["workbook"]["workbookVersion"], 1) << c.input;
    first_cell_by_id[imported["workbook"]["workbookId"]] = c.first_cell;
  }
  const json listed = invoke("workbook_list", json::object());
  ASSERT_EQ(listed["workbooks"].size(), first_cell_by_id.size()) << listed;
  for (const auto& workbook : listed["workbooks"]) {
    const std::string id = workbook["workbookId"];
    ASSERT_TRUE(first_cell_by_id.contains(id)) << listed;
    EXPECT_EQ(first_stored_cell(app.data_root(), id), first_cell_by_id[id]) << workbook;
  }
}

// A folder of workbooks that LibreOffice made, each picked in the dialog,
// read and edited in turn: an open takes two of the engine's 64 sessions,
// so the 33rd would find it full, yet every one answers and the first keeps
// its edit.
TEST(XlsxOpenProcess, AFolderOfWorkbooksIsWorkedThroughOneAfterAnother) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "LibreOffice absent";
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  constexpr int kBooks = 36;
  const fs::path folder = app.home() / "账簿";
  fs::create_directories(folder / "csv");
  for (int n = 1; n <= kBooks; ++n)
    std::ofstream(folder / "csv" / ("book" + std::to_string(n) + ".csv")) << "name,value\nrow" << n << "," << n << "\n";
  const std::string convert = "cd " + quoted(folder) + " && soffice --headless -env:UserInstallation=file://" +
                              (app.home() / "lo-profile").string() +
                              " --convert-to xlsx --outdir . csv/*.csv >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);

  std::vector<std::string> ids;
  for (int n = 1; n <= kBooks; ++n) {
    const fs::path book = folder / ("book" + std::to_string(n) + ".xlsx");
    ASSERT_TRUE(fs::exists(book)) << book;
    const json opened = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(book));
    ASSERT_TRUE(opened.contains("workbookId")) << "book " << n << ": " << opened;
    ids.push_back(opened["workbookId"]);
    const json edited = invoke("brisko_sheets_edits_apply",
                               {{"workbookId", ids.back()},
                                {"operationId", "op-" + std::to_string(n)},
                                {"expectedWorkbookVersion", 1},
                                {"operations", json::array({{{"type", "cell.set"}, {"range", "B2"}, {"value", 10 * n}}})}});
    ASSERT_EQ(edited["workbookVersion"], 2) << "book " << n << ": " << edited;
  }
  for (const int n : {1, kBooks}) {
    const json read = invoke("brisko_sheets_range_read", {{"workbookId", ids[n - 1]}, {"range", "A2:B2"}});
    ASSERT_TRUE(read.contains("values")) << "book " << n << ": " << read;
    EXPECT_EQ(read["values"][0], (json{"row" + std::to_string(n), 10 * n}));
  }
}

// The high-water mark of a process's resident memory, in KiB (0 when it
// cannot be read).
std::uint64_t peak_resident_kib(pid_t pid) {
  std::ifstream status(fs::path("/proc") / std::to_string(pid) / "status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6));
  }
  return 0;
}

// A workbook of one megabyte whose sheet inflates to a gigabyte, picked in
// the dialog while the engine already holds a workbook: it is refused at
// once as too large, naming the part and the ratio, and neither the
// program nor its engine takes on the gigabyte; the earlier workbook still
// reads.
TEST(XlsxOpenProcess, AnInflationBombIsRefusedAtOnceAndNeitherProcessGrows) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path plain = app.home() / "plain.xlsx";
  const fs::path bomb = app.home() / "bomb.xlsx";
  std::ofstream(plain, std::ios::binary) << ombrix::test_support::inflating_xlsx(0);
  const std::string bomb_bytes = ombrix::test_support::inflating_xlsx(1000);
  ASSERT_LT(bomb_bytes.size(), std::size_t{2} << 20);
  std::ofstream(bomb, std::ios::binary) << bomb_bytes;

  const json opened = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(plain));
  ASSERT_EQ(opened["fileSessionReady"], true) << opened;
  const pid_t engine = engine_of(app.pid());
  ASSERT_GT(engine, 0);
  const std::uint64_t program_before = peak_resident_kib(app.pid());

  const auto started = std::chrono::steady_clock::now();
  const json refused = invoke("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(bomb));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(refused.contains("failed")) << refused;
  const std::string output = refused["output"];
  EXPECT_NE(output.find("PAYLOAD_TOO_LARGE"), std::string::npos) << output;
  EXPECT_NE(output.find("xl/worksheets/sheet1.xml"), std::string::npos) << output;
  EXPECT_NE(output.find("200 倍"), std::string::npos) << output;
  EXPECT_NE(output.find("来源可信"), std::string::npos) << output;
  EXPECT_LT(took, std::chrono::seconds(1));

  EXPECT_EQ(engine_of(app.pid()), engine);
  EXPECT_LT(peak_resident_kib(engine), 200u * 1024);
  EXPECT_LT(peak_resident_kib(app.pid()), program_before + 32u * 1024);
  const json read = invoke("brisko_sheets_range_read", {{"workbookId", opened["workbookId"]}, {"range", "A1:A1"}});
  EXPECT_EQ(read["values"], json::parse("[[1]]")) << read;
  const json listed = invoke("workbook_list", json::object());
  EXPECT_EQ(listed["workbooks"].size(), 1u) << listed;
}

}  // namespace
