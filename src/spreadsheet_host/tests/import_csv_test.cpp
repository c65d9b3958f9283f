/*
 * Imports CSV text into new workbooks and checks what was stored. The source is either text in the
 * request or a file chosen through a callback standing in for the open dialog, which counts its
 * calls. After an import, cells are read back through an engine session on the new workbook, and
 * one test exports them again to compare records. Refused imports must leave the workbook list
 * empty and the engine unstarted.
 */
#include "spreadsheet_host/import_csv.h"

#include <fstream>

#include <gtest/gtest.h>

#include "grid/text_grid.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/export_csv.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

class ImportCsvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
  }

  // The callback returns the prepared path, and an empty one plays a cancelled dialog. The counter
  // shows whether the import asked for a file at all.
  Result<CsvImportResult, ErrorEnvelope> import(BriskoSheetsImportCsvInput input,
                                                std::optional<fs::path> picked = std::nullopt) {
    return brisko_sheets_import_csv(host_, sessions_, input, [&]() {
      ++dialogs_;
      return picked;
    });
  }

  // Cell values of A1:Z1000 of the workbook's first sheet, keyed "A1".
  std::map<std::string, EngineReadCell> cells_of(const std::string& workbook_id) {
    auto session = sessions_.ensure_engine_session(workbook_id).value();
    // Indexes are zero-based and inclusive: row 999 is row 1000 and column 25 is Z.
    auto read = sessions_.engine_read_range(session, session.sheets.front().id,
                                            {{"startRow", 0}, {"endRow", 999}, {"startColumn", 0}, {"endColumn", 25}});
    EXPECT_TRUE(read.ok());
    std::map<std::string, EngineReadCell> cells;
    for (auto& cell : read.value().cells) {
      if (!cell.value || cell.value->is_null()) continue;
      // One letter is enough because the window ends at column 25; column 1, row 0 becomes "B1". A
      // wider window would need two-letter names.
      cells[std::string(1, static_cast<char>('A' + cell.column)) + std::to_string(cell.row + 1)] = cell;
    }
    return cells;
  }

  test::TempRoot root_;
  SheetsHost host_;
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
  int dialogs_ = 0;
};

// Quotes, CR LF and bare LF line ends, a line break inside a field, a
// byte-order mark and text that looks like a formula or a number: the new
// workbook holds every field as the same text, and exporting it gives the
// same records back.
TEST_F(ImportCsvTest, TrickyTextBecomesTextCellsAndRoundTrips) {
  // Four records of two fields. The line feed between "two" and "lines" is inside quotes and does
  // not end a record; the last record has no line end.
  const std::string csv = "\xEF\xBB\xBFname,\"say \"\"hi\"\", ok\"\r\n"
                          "\"=SUM(1,2)\",\"two\nlines\"\n"
                          "+cmd,'007\r\n"
                          "@x,-1";
  // Both sources are given. The text wins and the dialog is not opened.
  auto result = import({.csv_text = csv, .from_open_dialog = true});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(dialogs_, 0);
  const auto& imported = result.value();
  EXPECT_EQ(imported.workbook.display_name, "导入的 CSV");
  EXPECT_EQ(imported.workbook.workbook_version, 1);
  EXPECT_EQ(imported.workbook.updated_at, "");
  EXPECT_TRUE(imported.workbook.workbook_id.starts_with("wb-xlsx-"));
  EXPECT_EQ(imported.content_version, 1);
  ASSERT_EQ(imported.sheets.size(), 1u);
  EXPECT_EQ(imported.sheets[0].row_count, 4);
  EXPECT_EQ(imported.sheets[0].column_count, 2);
  EXPECT_EQ(host_.stored_workbook_version(imported.workbook.workbook_id), 1);

  const auto cells = cells_of(imported.workbook.workbook_id);
  // The byte-order mark remains part of A1, and the leading apostrophe of B3 is kept as a
  // character. Even -1 is expected as text, not as a number.
  const std::map<std::string, std::string> expected = {
      {"A1", "\xEF\xBB\xBFname"}, {"B1", "say \"hi\", ok"}, {"A2", "=SUM(1,2)"}, {"B2", "two\nlines"},
      {"A3", "+cmd"},             {"B3", "'007"},           {"A4", "@x"},        {"B4", "-1"}};
  for (const auto& [ref, text] : expected) {
    ASSERT_TRUE(cells.contains(ref)) << ref;
    const auto& cell = cells.at(ref);
    EXPECT_FALSE(cell.is_formula) << ref;
    EXPECT_FALSE(cell.formula.has_value()) << ref;
    EXPECT_EQ(*cell.value, nlohmann::json(text)) << ref;
  }

  const fs::path target = root_.path() / "back.csv";
  auto exported = brisko_sheets_export_csv(host_, sessions_, {imported.workbook.workbook_id, std::nullopt},
                                           [&](std::string_view) { return std::optional<fs::path>(target); });
  ASSERT_TRUE(exported.ok()) << exported.error().message;
  std::ifstream in(target, std::ios::binary);
  const std::string back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Records are compared, not bytes: the source mixes line ends and quotes, which an export need
  // not repeat.
  EXPECT_EQ(grid::parse_csv_records(back).value(), grid::parse_csv_records(csv).value());
}

TEST_F(ImportCsvTest, FileFromTheDialogIsNamedAfterItsStem) {
  // Only the last extension is dropped, so the inner dot stays in the workbook's name.
  const fs::path file = root_.path() / "q3.sales.csv";
  // The blank line counts as a record, giving three rows with y in A3, while the final line end
  // adds none.
  std::ofstream(file, std::ios::binary) << "x\n\ny\n";
  auto result = import({.from_open_dialog = true}, file);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(dialogs_, 1);
  EXPECT_EQ(result.value().workbook.display_name, "q3.sales");
  EXPECT_EQ(result.value().sheets[0].row_count, 3);
  EXPECT_EQ(result.value().sheets[0].column_count, 1);
  const auto cells = cells_of(result.value().workbook.workbook_id);
  EXPECT_EQ(*cells.at("A1").value, "x");
  EXPECT_EQ(*cells.at("A3").value, "y");
}

// More than one engine batch, and a ragged shape.
TEST_F(ImportCsvTest, LargeTextsAreAppliedInBatches) {
  // 77 full rows of 13 make 1001 cells, and "last" stands alone in row 78, so 1002 cells are
  // expected.
  std::string csv;
  for (int r = 0; r < 77; ++r) {
    for (int c = 0; c < 13; ++c) csv += (c ? "," : "") + std::to_string(r * 13 + c);
    csv += "\r\n";
  }
  csv += "last";
  // Spaces around the given name are trimmed.
  auto result = import({.csv_text = csv, .display_name = "  批量  "});
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_EQ(result.value().workbook.display_name, "批量");
  EXPECT_EQ(result.value().sheets[0].row_count, 78);
  EXPECT_EQ(result.value().sheets[0].column_count, 13);
  const auto cells = cells_of(result.value().workbook.workbook_id);
  EXPECT_EQ(cells.size(), 77u * 13u + 1u);
  EXPECT_EQ(*cells.at("A78").value, "last");
  // M77 is row index 76 and column index 12, so it holds 76 * 13 + 12 = 1000, as text.
  EXPECT_EQ(*cells.at("M77").value, nlohmann::json(std::to_string(76 * 13 + 12)));
}

TEST_F(ImportCsvTest, RefusalsRegisterNothing) {
  const fs::path latin1 = root_.path() / "latin1.csv";
  // The lone byte E9 followed by a line feed is not valid UTF-8.
  std::ofstream(latin1, std::ios::binary) << "caf\xE9\n";
  const fs::path big = root_.path() / "big.csv";
  // One byte over the limit and also not UTF-8. The expected answer is the size refusal, so the
  // size is checked before the encoding.
  std::ofstream(big, std::ios::binary) << std::string(kMaxCsvImportBytes, '\xFF') << "x";
  // The loop runs 16,385 times, giving one record of 16,386 empty fields, more than the 16,384
  // columns of an xlsx sheet.
  std::string wide;
  for (int c = 0; c <= 16384; ++c) wide += ',';

  struct Case {
    BriskoSheetsImportCsvInput input;
    std::optional<fs::path> picked;
    StableErrorCode code;
    std::string message;
  };
  // An empty csv_text still counts as a given source: with the dialog flag also set, the answer is
  // that the content is empty, not that the import was cancelled. A name that is given but blank
  // is refused and not replaced by a default.
  const Case cases[] = {
      {{}, {}, StableErrorCode::InvalidArgument, "缺少 CSV 来源（csvText 或 fromOpenDialog 二选一）"},
      {{.from_open_dialog = true}, {}, StableErrorCode::InvalidArgument, "已取消导入"},
      {{.from_open_dialog = true}, root_.path() / "missing.csv", StableErrorCode::InvalidArgument, "无法读取所选文件"},
      {{.from_open_dialog = true}, latin1, StableErrorCode::InvalidArgument, "CSV 不是 UTF-8 文本"},
      {{.from_open_dialog = true}, big, StableErrorCode::PayloadTooLarge, "CSV 源文本超出 1 MiB 上限"},
      {{.csv_text = "", .from_open_dialog = true}, {}, StableErrorCode::InvalidArgument, "CSV 内容为空"},
      {{.csv_text = std::string(kMaxCsvImportBytes + 1, 'a')}, {}, StableErrorCode::PayloadTooLarge,
       "CSV 源文本超出 1 MiB 上限"},
      {{.csv_text = "a", .display_name = "   "}, {}, StableErrorCode::InvalidArgument, "工作簿名称需要 1 到 100 个字符"},
      {{.csv_text = "a", .display_name = ""}, {}, StableErrorCode::InvalidArgument, "工作簿名称需要 1 到 100 个字符"},
      {{.csv_text = "a\"b"}, {}, StableErrorCode::InvalidArgument, "CSV 解析失败：CSV 的未加引号字段中含有引号"},
      {{.csv_text = "\"a\"b"}, {}, StableErrorCode::InvalidArgument,
       "CSV 解析失败：CSV 的引号字段在结束引号之后还有字符"},
      {{.csv_text = "\"a"}, {}, StableErrorCode::InvalidArgument, "CSV 解析失败：CSV 含有未闭合的引号字段"},
      {{.csv_text = wide}, {}, StableErrorCode::RuntimeNotReady, "表格引擎不可用"},
  };
  for (const auto& c : cases) {
    auto refused = import(c.input, c.picked);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().error_code, c.code) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(refused.error().data_affected);
  }
  EXPECT_TRUE(host_.list_workbooks().value().empty());
  // None of these needed the engine.
  EXPECT_EQ(engine_.generation(), 0u);
}

TEST_F(ImportCsvTest, NamesAreCountedInCharacters) {
  // A hundred of these characters take 300 bytes and are accepted; the hundred and first is
  // refused.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "表";
  auto accepted = import({.csv_text = "a", .display_name = hundred});
  ASSERT_TRUE(accepted.ok()) << accepted.error().message;
  EXPECT_EQ(accepted.value().workbook.display_name, hundred);
  auto refused = import({.csv_text = "a", .display_name = hundred + "表"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "工作簿名称需要 1 到 100 个字符");
}

// An import's session is on the blank template of a workbook that, once
// imported, opens on its stored version: none stays behind holding one of
// the engine's sessions (at most 64), so imports go on past that limit.
TEST_F(ImportCsvTest, ImportsGoOnPastTheEngineSessionLimitAndLeaveNoSessionBehind) {
  constexpr int kImports = 64 + 6;
  std::vector<std::string> ids;
  for (int n = 0; n < kImports; ++n) {
    auto result = import({.csv_text = "name,value\nrow," + std::to_string(n),
                          .from_open_dialog = true,
                          .display_name = "导入 " + std::to_string(n)});
    ASSERT_TRUE(result.ok()) << "import " << n << ": " << result.error().message;
    ids.push_back(result.value().workbook.workbook_id);
    // Checked after every import, so a session left behind shows up at the import that left it,
    // not only once the limit is reached.
    EXPECT_FALSE(sessions_.registry().contains(ids.back(), engine_.generation()));
  }
  // B2 is the second field of the second record, the import's own number: 0 for the first workbook
  // and 69 for the last. Reading them opens sessions on the stored versions.
  EXPECT_EQ(cells_of(ids.front()).at("B2").formatted, "0");
  EXPECT_EQ(cells_of(ids.back()).at("B2").formatted, std::to_string(kImports - 1));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
