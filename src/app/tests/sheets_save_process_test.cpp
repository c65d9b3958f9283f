// Saving and recovering a workbook through the real program and the real
// engine, the way the sheet editor drives `ombrix invoke`: the chunked save
// of one patched sheet entry, a save-as to a chosen file, and a recovery
// draft that outlives a killed program and is restored, discarded or
// rescued after the restart. openpyxl reads what was written.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::CliOutcome;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;

constexpr std::string_view kSheetEntry = "xl/worksheets/sheet1.xml";

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

CliOutcome run_shell(const std::string& command) { return run_command_line(command + " 2>&1"); }

// The command's result, or {"refused": the rejection text} when it failed.
json invoke(const std::string& command, const json& input, const std::string& options = "") {
  const CliOutcome ran = run_shell(kOmbrixProgram.string() + " invoke " + command + " " +
                            shell_quoted(json{{"input", input}}.dump()) + " " + options);
  if (ran.status != 0) return json{{"refused", ran.out}};
  return json::parse(ran.out);
}

// A1, B1 and C1 of the first sheet as openpyxl reads them.
json first_cells(const fs::path& file) {
  const CliOutcome ran = run_shell(
      "/usr/bin/python3 -c " +
      shell_quoted("import json, sys, openpyxl\n"
                   "ws = openpyxl.load_workbook(sys.argv[1]).worksheets[0]\n"
                   "print(json.dumps([ws['A1'].value, ws['B1'].value, ws['C1'].value], ensure_ascii=False))") +
      " " + shell_quoted(file.string()));
  if (ran.status != 0) return json{{"unreadable", ran.out}};
  return json::parse(ran.out);
}

// The stored file of `version` in the workbook's folder.
fs::path stored_file(const fs::path& data_root, const std::string& id, int version) {
  const fs::path folder = data_root / "integrations" / "sheets" / "brisko" / id;
  const std::string prefix = "v" + std::to_string(version) + "-";
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix) && name.ends_with(".xlsx")) return entry.path();
  }
  return {};
}

// The sheet editor of one workbook: its edits and the save protocol. Edits
// advance the session's content version; a save names the stored version
// it builds on, which the open reports in the workbook summary.
struct Editor {
  std::string id;
  int version = 1;
  int stored = 1;
  int operations = 0;

  json open() {
    json opened = invoke("brisko_sheets_session_open", {{"workbookId", id}});
    if (opened.contains("contentVersion")) version = opened["contentVersion"];
    if (opened.contains("workbook")) stored = opened["workbook"]["workbookVersion"];
    return opened;
  }
  json set(const std::string& cell, const json& value) {
    json applied = invoke("brisko_sheets_edits_apply",
                          {{"workbookId", id},
                           {"operationId", "edit-" + std::to_string(++operations)},
                           {"expectedWorkbookVersion", version},
                           {"operations", json::array({{{"type", "cell.set"}, {"range", cell}, {"value", value}}})}});
    if (applied.contains("workbookVersion")) version = applied["workbookVersion"];
    return applied;
  }
  json cells() {
    json read = invoke("brisko_sheets_range_read", {{"workbookId", id}, {"range", "A1:C1"}});
    return read.contains("values") ? read["values"][0] : read;
  }
  json step(const std::string& command, const std::string& operation, const std::string& phase, json extra = {},
            const std::string& options = "") {
    json input{{"workbookId", id}, {"operationId", operation}, {"expectedWorkbookVersion", stored}, {"phase", phase}};
    for (auto& [key, value] : extra.items()) input[key] = value;
    json answer = invoke(command, input, options);
    if (answer.value("saved", false)) stored = answer["workbookVersion"];
    return answer;
  }
  json write_draft() { return step("brisko_sheets_save", "draft-" + std::to_string(++operations), "recovery"); }
};

std::string with_first_row(std::string sheet, const std::string& row) {
  const std::string empty = "<sheetData/>";
  if (const auto at = sheet.find(empty); at != std::string::npos) {
    return sheet.replace(at, empty.size(), "<sheetData>" + row + "</sheetData>");
  }
  const auto open = sheet.find("<sheetData>");
  if (open == std::string::npos) return sheet;
  return sheet.insert(open + std::string("<sheetData>").size(), row);
}

TEST(SheetsSaveProcess, ChunkedSaveAndSaveAsThroughTheProgram) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  json created = invoke("workbook_create", {{"displayName", "季度预算"}});
  ASSERT_TRUE(created["workbook"]["workbookId"].is_string()) << created;
  Editor editor{created["workbook"]["workbookId"]};
  ASSERT_EQ(editor.open()["sessionReady"], true);
  ASSERT_EQ(editor.set("A1", "你好")["workbookVersion"], 2);

  // The editor reads the sheet entry of the stored file, writes its edit
  // into it and uploads it in three chunks, the last one first.
  json begun = editor.step("brisko_sheets_save", "save-1", "begin");
  ASSERT_TRUE(begun["manifest"].contains("entryNames")) << begun;
  json names = begun["manifest"]["entryNames"];
  ASSERT_NE(std::find(names.begin(), names.end(), kSheetEntry), names.end()) << begun;
  json read = editor.step("brisko_sheets_save", "save-1", "read_entry",
                          {{"readEntry", {{"name", kSheetEntry}, {"chunkIndex", 0}}}});
  ASSERT_TRUE(read["chunk"]["content"].is_string()) << read;
  const std::string patched =
      with_first_row(read["chunk"]["content"], R"(<row r="1"><c r="A1" t="inlineStr"><is><t>你好</t></is></c></row>)");
  ASSERT_NE(patched, read["chunk"]["content"].get<std::string>());
  const std::size_t piece = patched.size() / 3 + 1;
  for (const int index : {2, 0, 1}) {
    const std::string chunk = patched.substr(index * piece, piece);
    json written = editor.step(
        "brisko_sheets_save", "save-1", "write_entry",
        {{"writeEntry",
          {{"name", kSheetEntry}, {"chunkIndex", index}, {"totalChunks", 3}, {"content", chunk},
           {"contentSha256", ombrix::sha256_hex(chunk)}}}});
    ASSERT_TRUE(written.contains("chunksReceived")) << written;
  }
  json saved = editor.step(
      "brisko_sheets_save", "save-1", "commit",
      {{"commit", {{"saveRequest", {{"edits", json::array({{{"cell", "A1"}}})}}}, {"removals", json::array()},
                   {"addedEntryNames", json::array()}}}});
  ASSERT_EQ(saved["saved"], true) << saved;
  EXPECT_EQ(saved["workbookVersion"], 2);
  EXPECT_EQ(saved["contentVersion"], 2);
  EXPECT_EQ(first_cells(stored_file(app.data_root(), editor.id, 2)), json::parse(R"(["你好",null,null])"));

  // The save forgot the session: the next open starts from the new file.
  ASSERT_EQ(editor.open()["contentVersion"], 2);
  EXPECT_EQ(editor.stored, 2);
  EXPECT_EQ(editor.cells(), json::parse(R"(["你好",null,null])"));

  // Save-as without uploads writes the editing session, later edits included.
  ASSERT_EQ(editor.set("C1", 42)["workbookVersion"], 3);
  const fs::path target = app.home() / "副本.xlsx";
  json saved_as = editor.step(
      "brisko_sheets_save_as", "save-2", "commit",
      {{"commit", {{"saveRequest", {{"mode", "save-as"}}}, {"removals", json::array()},
                   {"addedEntryNames", json::array()}}}},
      "--save-as " + shell_quoted(target.string()));
  ASSERT_EQ(saved_as["saved"], true) << saved_as;
  EXPECT_EQ(saved_as["workbookVersion"], 3);
  EXPECT_EQ(first_cells(target), json::parse(R"(["你好",null,42])"));
  EXPECT_EQ(first_cells(stored_file(app.data_root(), editor.id, 3)), json::parse(R"(["你好",null,42])"));

  // A save built on an older version is refused and writes nothing.
  editor.open();
  editor.stored = 2;
  json stale = editor.step(
      "brisko_sheets_save", "save-3", "commit",
      {{"commit", {{"saveRequest", {{"edits", json::array({{{"cell", "A1"}}})}}}, {"removals", json::array()},
                   {"addedEntryNames", json::array()}}}});
  EXPECT_NE(stale.value("refused", "").find("工作簿已有更新的版本，本次保存未写入"), std::string::npos) << stale;
  EXPECT_TRUE(stored_file(app.data_root(), editor.id, 4).empty());
}

TEST(SheetsSaveProcess, ADraftOutlivesAKilledProgramAndIsRestoredDiscardedOrRescued) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  json created = invoke("workbook_create", {{"displayName", "草稿"}});
  ASSERT_TRUE(created["workbook"]["workbookId"].is_string()) << created;
  Editor editor{created["workbook"]["workbookId"]};
  ASSERT_EQ(editor.open()["recoveryDraftAvailable"], false);
  ASSERT_EQ(editor.set("A1", "未保存的内容")["workbookVersion"], 2);
  ASSERT_TRUE(editor.write_draft().contains("phase")) << "draft not written";

  // Killed with the edit only in the engine session and the draft.
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  {
    json reopened = editor.open();
    ASSERT_EQ(reopened["recoveryDraftAvailable"], true) << reopened;
    EXPECT_EQ(reopened["recoveryDraftRestorable"], true);
    EXPECT_EQ(editor.cells(), json::parse("[null,null,null]"));
    json restored = editor.step("brisko_sheets_save", "restore-1", "recovery_restore");
    ASSERT_EQ(restored["saved"], true) << restored;
    EXPECT_EQ(restored["workbookVersion"], 2);
    EXPECT_EQ(first_cells(stored_file(app.data_root(), editor.id, 2)), json::parse(R"(["未保存的内容",null,null])"));
    json after = editor.open();
    EXPECT_EQ(after["recoveryDraftAvailable"], false) << after;
    EXPECT_EQ(editor.cells(), json::parse(R"(["未保存的内容",null,null])"));

    // A discarded draft is gone; the stored version stays.
    ASSERT_EQ(editor.set("B1", "丢弃")["workbookVersion"], 3);
    ASSERT_TRUE(editor.write_draft().contains("phase"));
    ASSERT_EQ(editor.open()["recoveryDraftAvailable"], true);
    ASSERT_TRUE(editor.step("brisko_sheets_save", "discard-1", "recovery_discard").contains("phase"));
    EXPECT_EQ(editor.open()["recoveryDraftAvailable"], false);
    EXPECT_EQ(editor.cells(), json::parse(R"(["未保存的内容",null,null])"));
    EXPECT_TRUE(stored_file(app.data_root(), editor.id, 3).empty());

    // A second draft survives a second kill and is rescued as the next
    // version.
    ASSERT_EQ(editor.set("C1", "救援")["workbookVersion"], 3);
    ASSERT_TRUE(editor.write_draft().contains("phase"));
  }
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();
  ASSERT_EQ(editor.open()["recoveryDraftAvailable"], true);
  json rescued = editor.step(
      "brisko_sheets_save_as", "rescue-1", "commit",
      {{"commit", {{"saveRequest", {{"rescueSource", "draft"}}}, {"removals", json::array()},
                   {"addedEntryNames", json::array()}}}},
      "--yes");
  ASSERT_EQ(rescued["saved"], true) << rescued;
  EXPECT_EQ(rescued["workbookVersion"], 3);
  EXPECT_EQ(first_cells(stored_file(app.data_root(), editor.id, 3)), json::parse(R"(["未保存的内容",null,"救援"])"));
  EXPECT_EQ(editor.open()["recoveryDraftAvailable"], false);
}

// A workbook whose complete file pointer is gone (a damaged database: this
// build's schema refuses the update, so the fixture lifts that guard
// for it) but whose unsaved edits wait in a draft cannot be opened; the
// refusal's step, run as given, makes the draft the workbook's version.
TEST(SheetsSaveProcess, ADraftWithoutACompleteFileIsRestoredByTheStepItsRefusalGives) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  json created = invoke("workbook_create", {{"displayName", "只有草稿"}});
  ASSERT_TRUE(created["workbook"]["workbookId"].is_string()) << created;
  Editor editor{created["workbook"]["workbookId"]};
  ASSERT_EQ(editor.open()["recoveryDraftAvailable"], false);
  ASSERT_EQ(editor.set("A1", "只在草稿里")["workbookVersion"], 2);
  ASSERT_TRUE(editor.write_draft().contains("phase")) << "draft not written";
  const fs::path database = app.data_root() / "domain" / "domain.sqlite";
  ASSERT_TRUE(fs::exists(database)) << database;
  const CliOutcome forgotten = run_shell(
      "/usr/bin/python3 -c " +
      shell_quoted("import sqlite3, sys\n"
                   "c = sqlite3.connect(sys.argv[1], timeout=10)\n"
                   "guard = 'workbooks_brisko_update_guard'\n"
                   "sql = c.execute('SELECT sql FROM sqlite_master WHERE name = ?', (guard,)).fetchone()[0]\n"
                   "c.execute('DROP TRIGGER ' + guard)\n"
                   "c.execute('UPDATE workbooks SET latest_complete_xlsx_id = NULL WHERE id = ?', (sys.argv[2],))\n"
                   "c.execute(sql)\n"
                   "c.commit()") +
      " " + shell_quoted(database.string()) + " " + shell_quoted(editor.id));
  ASSERT_EQ(forgotten.status, 0) << forgotten.out;
  ASSERT_TRUE(app.kill_and_restart()) << app.skip_reason();

  const json refused = editor.open();
  ASSERT_TRUE(refused.contains("refused")) << refused;
  const std::string text = refused["refused"];
  const json error = json::parse(text.substr(text.find('{')), nullptr, false);
  ASSERT_TRUE(error.is_object()) << text;
  EXPECT_EQ(error["message"], "工作簿存在未处置的恢复草稿，且没有可用的权威版本") << text;
  const std::string step = error.value("nextStep", "");
  const auto from = step.find("ombrix invoke brisko_sheets_save '");
  const auto to = step.find("'）", from);
  ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << step;
  // The step as the user would paste it, with this build's program.
  const std::size_t args = from + std::string_view("ombrix").size();
  const std::string command = kOmbrixProgram.string() + step.substr(args, to + 1 - args);
  const CliOutcome followed = run_shell(command);
  ASSERT_EQ(followed.status, 0) << command << "\n" << followed.out;
  EXPECT_EQ(json::parse(followed.out, nullptr, false).value("saved", false), true) << followed.out;

  const json reopened = editor.open();
  ASSERT_FALSE(reopened.contains("refused")) << reopened;
  EXPECT_EQ(reopened["recoveryDraftAvailable"], false) << reopened;
  EXPECT_EQ(editor.cells(), json::parse(R"(["只在草稿里",null,null])"));
}

}  // namespace
