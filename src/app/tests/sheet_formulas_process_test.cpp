// Formulas through the real program and engine, as a user meets them in
// the front end: a workbook written by openpyxl (no stored results, so the
// engine calculates what it reads), picked in the open dialog, then sheet
// edits under spans of sheets, a criteria function whose range is removed,
// a misspelt function under IFERROR, and RATE at the forms spreadsheets
// solve, each read back through `ombrix invoke`.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::invoke_input;
using ombrix::test_support::OmbrixProcess;

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Summary totals Jan:Mar!B2 (1000 + 2000 + 4000), counts over a sheet that
// will be removed, and calls a function no spreadsheet knows.
bool write_months_workbook(const fs::path& file) {
  const std::string script =
      "import openpyxl, sys\n"
      "wb = openpyxl.Workbook()\n"
      "s = wb.active\n"
      "s.title = 'Summary'\n"
      "s['B1'] = '=TEXT(SUM(Jan:Mar!B2),\"#,##0;(#,##0)\")'\n"
      "s['B2'] = '=SUM(Jan:Mar!B2)'\n"
      "s['B3'] = '=COUNTIF(Gone!A1:A3,\"<>1\")'\n"
      "s['B4'] = '=IFERROR(FOOBAR(1),\"c\")'\n"
      "s['B5'] = '=RATE(48,-1000,5000,0,1)'\n"
      "s['B6'] = '=RATE(48,-1000,5000)'\n"
      "s['B7'] = '=ISERROR(SUMM(1,2))'\n"
      "for name, v in (('Jan', 1000), ('Feb', 2000), ('Mar', 4000)):\n"
      "    wb.create_sheet(name)['B2'] = v\n"
      "g = wb.create_sheet('Gone')\n"
      "for r, v in enumerate((1, 2, 3), 1):\n"
      "    g.cell(row=r, column=1, value=v)\n"
      "wb.save(sys.argv[1])\n";
  const auto ran = ombrix::test_support::run_command_line("/usr/bin/python3 -c " + quoted(script) + " " +
                                                          quoted(file.string()));
  return ran.status == 0;
}

class Workbook {
 public:
  explicit Workbook(json opened) : opened_(std::move(opened)), id_(opened_["workbookId"]) {
    for (const json& sheet : opened_["sheets"]) sheet_ids_[sheet.value("name", "")] = sheet.value("id", "");
  }

  std::string sheet_id(const std::string& name) const {
    const auto found = sheet_ids_.find(name);
    return found == sheet_ids_.end() ? std::string() : found->second;
  }

  json apply(json operations) {
    const json applied = invoke_input("brisko_sheets_edits_apply", {{"workbookId", id_},
                                                             {"operationId", "op-" + std::to_string(version_)},
                                                             {"expectedWorkbookVersion", version_},
                                                             {"operations", std::move(operations)}});
    if (applied.contains("workbookVersion")) version_ = applied["workbookVersion"];
    return applied;
  }

  // Summary!B1:B7 as the front end reads them.
  json totals() const {
    const json read = invoke_input("brisko_sheets_range_read",
                             {{"workbookId", id_}, {"sheetId", sheet_id("Summary")}, {"range", "B1:B7"}});
    json column = json::array();
    for (const json& row : read["values"]) column.push_back(row[0]);
    return column;
  }

 private:
  json opened_;
  std::string id_;
  std::map<std::string, std::string> sheet_ids_;
  int version_ = 1;
};

bool near(const json& value, double expected) {
  return value.is_number() && std::fabs(value.get<double>() - expected) < 1e-6;
}

TEST(SheetFormulasProcess, SheetEditsAndErrorsReadAsASpreadsheetGivesThem) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const fs::path chosen = app.home() / "months.xlsx";
  ASSERT_TRUE(write_months_workbook(chosen));
  const json opened = invoke_input("brisko_sheets_session_open", {{"openXlsxDialog", true}}, "--pick " + quoted(chosen));
  ASSERT_EQ(opened["fileSessionReady"], true) << opened;
  Workbook book(opened);
  for (const char* name : {"Summary", "Jan", "Feb", "Mar", "Gone"}) ASSERT_FALSE(book.sheet_id(name).empty()) << opened;

  const json before = book.totals();
  ASSERT_EQ(before.size(), 7u) << before;
  EXPECT_TRUE(before[0] == "7,000" || before[0] == "#NOT_COMPUTED!") << before[0];
  EXPECT_EQ(before[1], 7000);
  EXPECT_EQ(before[2], 2);
  EXPECT_EQ(before[3], "c");                       // the misspelt function reads #NAME?, which IFERROR takes
  EXPECT_TRUE(near(before[4], 0.24999303)) << before[4];  // the root, not -1
  EXPECT_TRUE(near(before[5], 0.19996831)) << before[5];
  EXPECT_EQ(before[6], true);

  // The last sheet of the span goes: the span shrinks to what remains.
  ASSERT_TRUE(book.apply({{{"type", "sheet.remove"}, {"sheetId", book.sheet_id("Mar")}}}).contains("workbookVersion"));
  const json shrunk = book.totals();
  EXPECT_EQ(shrunk[1], 3000);
  EXPECT_TRUE(shrunk[0] == "3,000" || shrunk[0] == "#NOT_COMPUTED!") << shrunk[0];

  // The sheet a count reads goes: the count is an error, not a plausible 0 or 1.
  ASSERT_TRUE(book.apply({{{"type", "sheet.remove"}, {"sheetId", book.sheet_id("Gone")}}}).contains("workbookVersion"));
  EXPECT_EQ(book.totals()[2], "#REF!");
}

}  // namespace
