// The parts a workbook carries beside its worksheets follow sheet renames
// and inserted or deleted rows: a chart on a renamed sheet opens in
// LibreOffice with its data, a table moved down by rows inserted above it
// keeps its area and totals, and no part of the written package names the
// old sheet. The workbook is made by openpyxl when the test runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "test_support/sheet_references.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

class CarriedParts : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    if (!have_soffice()) GTEST_SKIP() << "LibreOffice (soffice) is not installed";
    dir_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_carried" /
           (std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_chart_table_workbook.py").string() + " " + dir_.string()));
    base_ = read_file(dir_ / "chart_table.xlsx");
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure()) fs::remove_all(dir_);
  }

  static std::vector<ApplyOp> ops(const std::string& text) {
    std::vector<ApplyOp> out;
    for (const auto& item : json::parse(text)) {
      auto op = ApplyOp::from_json_value(item);
      EXPECT_TRUE(op) << item.dump();
      if (op) out.push_back(std::move(op).value());
    }
    return out;
  }

  Workbook load() {
    auto workbook = load_workbook(base_);
    EXPECT_TRUE(workbook) << (workbook ? "" : workbook.error().message);
    return std::move(workbook).value();
  }

  std::string exported(const Workbook& workbook, const std::string& base) {
    auto written = export_workbook(workbook, base);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return written ? written->bytes : std::string();
  }

  // Our package and LibreOffice's re-save of it, as the reader script sees them.
  std::pair<json, json> read_back(const std::string& package) {
    write_file(dir_ / "edited.xlsx", package);
    EXPECT_TRUE(soffice_convert({dir_ / "edited.xlsx"}, dir_ / "office"));
    const std::string command = "/usr/bin/python3 " + (kScripts / "read_charts_and_tables.py").string() + " '" +
                                (dir_ / "edited.xlsx").string() + "' '" + (dir_ / "office" / "edited.xlsx").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string text;
    char buffer[65536];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
    ::pclose(pipe);
    const json seen = json::parse(text, nullptr, false);
    return {seen.value((dir_ / "edited.xlsx").string(), json()), seen.value((dir_ / "office" / "edited.xlsx").string(), json())};
  }

  fs::path dir_;
  std::string base_;
};

// Every XML entry of the package with its text.
std::map<std::string, std::string> xml_entries(const std::string& package) {
  std::map<std::string, std::string> out;
  auto archive = ZipReader::open(package);
  if (!archive) return out;
  for (std::size_t i = 0; i < archive->entry_count(); ++i) {
    const std::string& name = archive->entry(i).name;
    if (!name.ends_with(".xml") && !name.ends_with(".rels")) continue;
    auto content = archive->read_entry(i, 1 << 26);
    if (content) out[name] = *content;
  }
  return out;
}

std::vector<std::string> chart_refs(const json& book) {
  std::vector<std::string> out;
  for (const auto& chart : book["charts"]) {
    for (const auto& series : chart) out.push_back(series["f"]);
  }
  return out;
}

TEST_F(CarriedParts, ChartOnRenamedSheetOpensWithItsData) {
  // Pivot caches and the document properties name sheets as well: a cache
  // over the table and the sheet list are put beside openpyxl's parts.
  const std::string app =
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\" "
      "xmlns:vt=\"http://schemas.openxmlformats.org/officeDocument/2006/docPropsVTypes\"><TitlesOfParts>"
      "<vt:vector size=\"3\" baseType=\"lpstr\"><vt:lpstr>Data</vt:lpstr><vt:lpstr>Other</vt:lpstr>"
      "<vt:lpstr>Data!Print_Area</vt:lpstr></vt:vector></TitlesOfParts></Properties>";
  const std::string cache =
      "<pivotCacheDefinition xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><cacheSource type=\"worksheet\">"
      "<worksheetSource ref=\"A1:D4\" sheet=\"Data\"/></cacheSource><cacheFields count=\"0\"/></pivotCacheDefinition>";
  // A validation list of the newer kind keeps its formula in the sheet's extension list.
  std::string other = xml_entries(base_).at("xl/worksheets/sheet2.xml");
  other.insert(other.rfind("</worksheet>"),
               "<extLst><ext uri=\"{CCE6A557-97BC-4b89-ADB6-D9C93CAAB3DF}\" "
               "xmlns:x14=\"http://schemas.microsoft.com/office/spreadsheetml/2009/9/main\"><x14:dataValidations count=\"1\" "
               "xmlns:xm=\"http://schemas.microsoft.com/office/excel/2006/main\"><x14:dataValidation type=\"list\" allowBlank=\"1\">"
               "<x14:formula1><xm:f>Data!$A$2:$A$4</xm:f></x14:formula1><xm:sqref>C1</xm:sqref></x14:dataValidation>"
               "</x14:dataValidations></ext></extLst>");
  auto rebuilt = rebuild_package(base_, {{"docProps/app.xml", app}, {"xl/worksheets/sheet2.xml", other}}, {},
                                 {{"xl/pivotCache/pivotCacheDefinition1.xml", cache}});
  ASSERT_TRUE(rebuilt);
  base_ = rebuilt->bytes;
  Workbook workbook = load();
  const std::string before = exported(workbook, base_);
  ASSERT_FALSE(test_support::entries_naming_sheet(before, "Data").empty());  // the check below would see a reference left
  UndoLog log;
  auto applied = apply_batch(workbook, "1", ops(R"J([{"type":"sheet.rename","sheetId":"1","name":"Q1 Data"},
                                                    {"type":"row.insert","at":0,"count":2}])J"), log);
  ASSERT_TRUE(applied) << applied.error().message;
  const std::string after = exported(workbook, base_);
  EXPECT_EQ(test_support::entries_naming_sheet(after, "Data"), std::vector<std::string>{});
  const auto entries = xml_entries(after);
  EXPECT_NE(entries.at("xl/pivotCache/pivotCacheDefinition1.xml").find("ref=\"A3:D6\" sheet=\"Q1 Data\""), std::string::npos);
  EXPECT_NE(entries.at("docProps/app.xml").find("<vt:lpstr>Q1 Data</vt:lpstr><vt:lpstr>Other</vt:lpstr><vt:lpstr>'Q1 Data'!Print_Area</vt:lpstr>"),
            std::string::npos)
      << entries.at("docProps/app.xml");
  EXPECT_NE(entries.at("xl/worksheets/sheet2.xml").find("<xm:f>'Q1 Data'!$A$4:$A$6</xm:f></x14:formula1><xm:sqref>C1</xm:sqref>"),
            std::string::npos)
      << entries.at("xl/worksheets/sheet2.xml");
  // The chart's anchor moves down with its rows (it stood at row 2, index 1).
  EXPECT_NE(entries.at("xl/drawings/drawing1.xml").find("<row>3</row>"), std::string::npos);

  const auto [ours, office] = read_back(after);
  ASSERT_TRUE(ours.is_object() && !ours.contains("error")) << ours.dump();
  ASSERT_TRUE(office.is_object() && !office.contains("error")) << office.dump();
  const std::vector<std::string> expected = {"'Q1 Data'!B3", "'Q1 Data'!$A$4:$A$6", "'Q1 Data'!$B$4:$B$6"};
  EXPECT_EQ(chart_refs(ours), expected);
  EXPECT_EQ(chart_refs(office), expected);
  // LibreOffice found the data: it caches the series values from the cells.
  ASSERT_EQ(office["charts"].size(), 1u);
  EXPECT_EQ(office["charts"][0][1]["cached"], json::parse(R"(["a","b","c"])"));
  EXPECT_EQ(office["charts"][0][2]["cached"], json::parse(R"(["2","4","6"])"));
  EXPECT_EQ(office["cells"]["Other"]["A1"], 3);  // =Data!B2+1 follows the 2 down to B4
  roll_back(workbook, log);
  EXPECT_EQ(exported(workbook, base_), before);
}

TEST_F(CarriedParts, RowsInsertedAboveATableKeepItsRangeAndTotals) {
  Workbook workbook = load();
  const std::string before = exported(workbook, base_);
  UndoLog log;
  // Two rows above the table, then one inside it, between its first two data rows.
  auto applied = apply_batch(workbook, "1", ops(R"J([{"type":"row.insert","at":0,"count":2},
                                                    {"type":"row.insert","at":4},
                                                    {"type":"range.write","range":"A5:C5","values":[["z",10,1]]},
                                                    {"type":"formula.set","range":"D5","formula":"=B5*C5"}])J"), log);
  ASSERT_TRUE(applied) << applied.error().message;
  ASSERT_EQ(workbook.sheets[0].tables.size(), 1u);
  const MergedRange& table = workbook.sheets[0].tables[0];
  EXPECT_EQ(table.start_row, 2u);
  EXPECT_EQ(table.end_row, 7u);
  const std::string after = exported(workbook, base_);
  const std::string part = xml_entries(after).at("xl/tables/table1.xml");
  EXPECT_NE(part.find("ref=\"A3:D8\""), std::string::npos) << part;
  EXPECT_NE(part.find("<autoFilter ref=\"A3:D8\""), std::string::npos) << part;
  const auto [ours, office] = read_back(after);
  ASSERT_TRUE(ours.is_object() && !ours.contains("error")) << ours.dump();
  ASSERT_TRUE(office.is_object() && !office.contains("error")) << office.dump();
  for (const json* book : {&ours, &office}) EXPECT_EQ((*book)["tables"]["Data"]["Sales"], "A3:D8");
  // The totals row sums the table's column, the inserted row included: 6 + 10 + 20 + 42.
  EXPECT_EQ(office["cells"]["Data"]["A8"], "Total");
  EXPECT_EQ(office["cells"]["Data"]["D8"], 78);
  roll_back(workbook, log);
  EXPECT_EQ(exported(workbook, base_), before);
}

TEST_F(CarriedParts, TablesMoveWithRowsAndColumnsOrRefuseWithAReason) {
  Workbook workbook = load();  // "Sales" over A1:D5, header in row 1, totals in row 5
  const std::string before = exported(workbook, base_);
  struct Case {
    std::string operation;
    std::string area;     // the table's area afterwards; empty: refused
    std::string refusal;  // a part of the reason
  };
  const std::vector<Case> cases = {
      {R"J({"type":"row.insert","at":0,"count":3})J", "A4:D8", ""},
      {R"J({"type":"row.insert","at":2})J", "A1:D6", ""},
      {R"J({"type":"row.delete","at":2})J", "A1:D4", ""},
      {R"J({"type":"row.delete","at":6,"count":4})J", "A1:D5", ""},
      {R"J({"type":"row.delete","at":4,"count":2})J", "A1:D4", ""},  // the totals row goes with the table's totals
      {R"J({"type":"column.insert","at":0,"count":2})J", "C1:F5", ""},
      {R"J({"type":"column.delete","at":5})J", "A1:D5", ""},
      {R"J({"type":"row.delete","at":0})J", "", "标题行"},
      {R"J({"type":"row.delete","at":1,"count":4})J", "", "数据行"},
      {R"J({"type":"column.insert","at":2})J", "", "表格内部"},
      {R"J({"type":"column.delete","at":3})J", "", "表格内部"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    UndoLog log;
    auto applied = apply_batch(workbook, "1", ops("[" + c.operation + "]"), log);
    if (c.area.empty()) {
      ASSERT_FALSE(applied);
      EXPECT_EQ(applied.error().code, "invalid_operation");
      EXPECT_NE(applied.error().message.find(c.refusal), std::string::npos) << applied.error().message;
    } else {
      ASSERT_TRUE(applied) << applied.error().message;
      const std::string part = xml_entries(exported(workbook, base_)).at("xl/tables/table1.xml");
      EXPECT_NE(part.find(" ref=\"" + c.area + "\""), std::string::npos) << part;
      EXPECT_EQ(part.find("totalsRowCount") == std::string::npos, c.operation.find("\"at\":4") != std::string::npos) << part;
      roll_back(workbook, log);
    }
    EXPECT_EQ(exported(workbook, base_), before);
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
