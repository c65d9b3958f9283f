/*
 * Exercises CSV export from a workbook held in an engine session down to the bytes on disk. The
 * fixture stores a workbook whose first sheet is handwritten XML, and a test opens a session for
 * it when it needs one. Exports then go through `run`, which stands in for the save dialog: it
 * records the proposed name and returns a preset path or nothing. The size, path and replacement
 * rules are checked by calling the file writer directly, without host or engine.
 */
#include "spreadsheet_host/export_csv.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "grid/text_grid.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

// Texts that need quoting, a whole number stored as 3.0, a boolean, and
// values outside A1:Z1000 that must not reach the file.
constexpr std::string_view kSheet =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<sheetData>)"
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称, "q"</t></is></c>)"
    R"(<c r="AA1" t="inlineStr"><is><t>far right</t></is></c></row>)"
    R"(<row r="2"><c r="C2"><v>3.0</v></c></row>)"
    R"(<row r="3"><c r="B3" t="b"><v>1</v></c><c r="C3"><v>0.1</v></c></row>)"
    R"(<row r="4"><c r="A4" t="inlineStr"><is><t xml:space="preserve">two
lines</t></is></c><c r="B4" t="inlineStr"><is><t>=SUM(A1)</t></is></c></row>)"
    R"(<row r="1001"><c r="A1001"><v>7</v></c></row>)"
    R"(</sheetData></worksheet>)";

// The records cover A1:C4, since C is the rightmost filled column once AA1 is left out; hence two
// separators per record even where cells are blank. Records end in CRLF, except the last, which
// has no line end, while the break inside A4 stays a bare LF within quotes. The formula-like text
// in B4 is written unquoted.
const std::string kExpected =
    "\"名称, \"\"q\"\"\",,\r\n"
    ",,3\r\n"
    ",TRUE,0.1\r\n"
    "\"two\nlines\",=SUM(A1),";

// Copies the blank workbook entry by entry and swaps only the first sheet's XML, so the other
// parts of the package stay as they were. The entry name must match exactly, or the blank sheet
// would be kept.
std::string package_with(std::string_view sheet) {
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& name = reader.entries()[i].name;
    const std::string data =
        name == "xl/worksheets/sheet1.xml" ? std::string(sheet) : reader.read_entry(i, 1 << 20).value();
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed entry is
    // recorded and the loop goes on.
    EXPECT_TRUE(writer.add_entry(name, data).ok());
  }
  return writer.finish().value();
}

// Binary mode keeps CR and LF bytes as written, which the byte-for-byte comparison needs. A file
// that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Directory iteration has no defined order, so the names are sorted before they are compared.
// Listing the whole folder also reveals temporary files left beside the target.
std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ExportCsvTest : public ::testing::Test {
 protected:
  // Registers wb1 at version 1 but opens no session, because the refusal test depends on a
  // workbook in exactly that state.
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
    ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", package_with(kSheet), "create").value(), 1);
    fs::create_directories(out_);
  }
  void open_workbook() { ASSERT_TRUE(ensure_session_for_command(host_, sessions_, "wb1").ok()); }

  Result<CsvExportResult, ErrorEnvelope> run(BriskoSheetsExportCsvInput input,
                                             std::optional<fs::path> answer) {
    return brisko_sheets_export_csv(host_, sessions_, input, [&](std::string_view proposed) {
      // Recorded before the answer is returned, so an empty list proves that the dialog was never
      // reached.
      proposals_.emplace_back(proposed);
      return answer;
    });
  }

  // Members are built in this order and destroyed in reverse: `out_` reads `root_`, and
  // `sessions_` is constructed from `engine_` and `host_`, so it must come after both.
  test::TempRoot root_;
  fs::path out_ = root_.path() / "out";
  SheetsHost host_;
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
  std::vector<std::string> proposals_;
};

TEST_F(ExportCsvTest, WritesTheFirstSheetWindowFromTheLiveSession) {
  open_workbook();
  const fs::path target = out_ / "budget.csv";
  auto result = run({"wb1", "  budget.csv "}, target);
  ASSERT_TRUE(result.ok()) << result.error().message;
  EXPECT_TRUE(result.value().exported);
  EXPECT_EQ(result.value().file_name, "budget.csv");
  // The length counts UTF-8 bytes, not characters; the two Chinese characters in A1 take six
  // bytes.
  EXPECT_EQ(result.value().byte_length, static_cast<std::int64_t>(kExpected.size()));
  EXPECT_EQ(result.value().session_version, 1);
  EXPECT_EQ(read_file(target), kExpected);
  // The spaces around the requested name are gone by the time the dialog sees it.
  EXPECT_EQ(proposals_, std::vector<std::string>{"budget.csv"});
  EXPECT_EQ(folder_names(out_), std::vector<std::string>{"budget.csv"});
  // Exporting leaves the stored version at 1; it does not save the workbook.
  EXPECT_EQ(host_.cached_version("wb1"), 1);
}

// Another spreadsheet program must read the file back to the same cells.
TEST_F(ExportCsvTest, LibreOfficeReadsTheExportBackToTheSameValues) {
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "soffice is not installed";
  open_workbook();
  const fs::path target = out_ / "sheet.csv";
  ASSERT_TRUE(run({"wb1", std::nullopt}, target).ok());
  const fs::path back = root_.path() / "back";
  // The reading side is told to leave "=..." fields as text, the way a
  // careful user opens an untrusted CSV; the writing side quotes nothing
  // more than the file already needs.
  const std::string command = "cd '" + root_.path().string() + "' && HOME='" + root_.path().string() +
                              "' soffice -env:UserInstallation=file://" + (root_.path() / "lo").string() +
                              " --headless --infilter=CSV:44,34,76,1,,0,false,true,false,false,false,-1,false --convert-to "
                              "'csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false' --outdir '" +
                              back.string() + "' '" + target.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0);
  // Both files are parsed before comparison, so different but equivalent quoting or line ends do
  // not count as a difference.
  auto ours = grid::parse_csv_records(read_file(target));
  auto theirs = grid::parse_csv_records(read_file(back / "sheet.csv"));
  ASSERT_TRUE(ours.ok());
  ASSERT_TRUE(theirs.ok()) << theirs.error();
  EXPECT_EQ(theirs.value(), ours.value());
}

// No session is open here, yet the first four cases expect InvalidArgument, so argument checks
// must run before the session lookup. "C:a.csv" has no slash and is still refused as a path.
TEST_F(ExportCsvTest, RefusalsComeBeforeAnyDialog) {
  struct Case {
    BriskoSheetsExportCsvInput input;
    StableErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {{"wb1", "out/a.csv"}, StableErrorCode::InvalidArgument, "导出文件名只能是文件名，不能包含路径"},
      {{"wb1", "C:a.csv"}, StableErrorCode::InvalidArgument, "导出文件名只能是文件名，不能包含路径"},
      {{"wb1", std::string(256, 'a')}, StableErrorCode::InvalidArgument, "导出文件名过长"},
      {{"  ", std::nullopt}, StableErrorCode::InvalidArgument, "缺少 workbookId"},
      // Registered but never opened for editing.
      {{"wb1", std::nullopt}, StableErrorCode::WorkbookSessionNotReady, "工作簿尚未打开，无法导出"},
  };
  for (const auto& c : cases) {
    auto refused = run(c.input, out_ / "x.csv");
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().error_code, c.code) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_FALSE(refused.error().data_affected);
  }
  EXPECT_TRUE(proposals_.empty());
  EXPECT_TRUE(folder_names(out_).empty());
}

TEST_F(ExportCsvTest, ClosedDialogWritesNothing) {
  open_workbook();
  // A blank name falls back to "workbook.csv". Closing the dialog is a successful result with
  // `exported` false and no name or length, not an error.
  auto result = run({"wb1", " "}, std::nullopt);
  ASSERT_TRUE(result.ok());
  EXPECT_FALSE(result.value().exported);
  EXPECT_FALSE(result.value().file_name.has_value());
  EXPECT_FALSE(result.value().byte_length.has_value());
  EXPECT_EQ(proposals_, std::vector<std::string>{"workbook.csv"});
  EXPECT_TRUE(folder_names(out_).empty());
}

TEST_F(ExportCsvTest, AnEmptySheetGivesAnEmptyFile) {
  ASSERT_EQ(host_.create_workbook_from_xlsx("wb2", "Empty", "xlsx-wb2", blank_workbook_package(), "create").value(),
            1);
  ASSERT_TRUE(ensure_session_for_command(host_, sessions_, "wb2").ok());
  auto result = run({"wb2", std::nullopt}, out_ / "empty.csv");
  ASSERT_TRUE(result.ok()) << result.error().message;
  // The length is present and zero, unlike the absent length after a closed dialog, and the file
  // is still created.
  EXPECT_EQ(result.value().byte_length, 0);
  EXPECT_EQ(fs::file_size(out_ / "empty.csv"), 0u);
}

TEST(CsvExportFile, SizeNameAndReplacement) {
  test::TempRoot root;
  const fs::path target = root.path() / "t.csv";
  {
    std::ofstream(target) << "old";
  }
  // The limit is inclusive: exactly this many bytes are written over the old file, and one byte
  // more is refused below.
  const std::string limit(kMaxCsvExportBytes, 'x');
  auto written = write_csv_export_file(posix_file_system(), limit, target, 4);
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value().byte_length, static_cast<std::int64_t>(kMaxCsvExportBytes));
  EXPECT_EQ(written.value().session_version, 4);
  EXPECT_EQ(fs::file_size(target), kMaxCsvExportBytes);

  struct Case {
    std::string text;
    fs::path path;
    StableErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {limit + "x", root.path() / "big.csv", StableErrorCode::PayloadTooLarge, "导出内容超出 1 MiB 上限"},
      {"a", root.path() / "..", StableErrorCode::ExportFailed, "无法确定导出文件名"},
      {"a", "relative.csv", StableErrorCode::ExportFailed, "未能写出 CSV 文件"},
      {"a", root.path() / "missing" / "m.csv", StableErrorCode::ExportFailed, "未能写出 CSV 文件"},
  };
  for (const auto& c : cases) {
    auto refused = write_csv_export_file(posix_file_system(), c.text, c.path, 1);
    ASSERT_FALSE(refused.ok()) << c.path;
    EXPECT_EQ(refused.error().error_code, c.code) << c.path;
    EXPECT_EQ(refused.error().message, c.message) << c.path;
  }
  // A relative path would have resolved against the working directory, so that place is checked as
  // well.
  EXPECT_FALSE(fs::exists("relative.csv"));
  // The refused writes leave no partial file, and the "missing" folder is not created on the way.
  EXPECT_EQ(folder_names(root.path()), std::vector<std::string>{"t.csv"});
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
