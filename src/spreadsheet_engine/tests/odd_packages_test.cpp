// Packages in shapes real producers left, made by openpyxl when the test
// runs and then cut to that shape: no styles part, an empty font list,
// shared string items spelled "sstItem" as early office betas wrote them,
// and a sheet too large to answer in one read. Each still saves, reads back
// exactly and undoes exactly.

#include <gtest/gtest.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "ooxml/workbook_package.h"
#include "spreadsheet_engine/engine.h"
#include "spreadsheet_engine/package_writer.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/workbook_edits.h"
#include "spreadsheet_engine/workbook_loader.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

class OddPackages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!have_openpyxl()) GTEST_SKIP() << "python3-openpyxl is not installed";
    dir_ = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_odd" /
           (std::to_string(::getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(run("/usr/bin/python3 " + (kScripts / "make_odd_workbooks.py").string() + " " + dir_.string()));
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

  static std::string exported(const Workbook& workbook, const std::string& base) {
    auto written = export_workbook(workbook, base);
    EXPECT_TRUE(written) << (written ? "" : written.error().message);
    return written ? written->bytes : std::string();
  }

  static std::string entry(const std::string& package, const std::string& name) {
    auto archive = ZipReader::open(package);
    if (!archive) return {};
    for (std::size_t i = 0; i < archive->entry_count(); ++i) {
      if (archive->entry(i).name != name) continue;
      auto content = archive->read_entry(i, 1 << 24);
      return content ? *content : std::string();
    }
    return {};
  }

  fs::path dir_;
};

// The package inspection the save proof runs finds nothing wrong with the
// styles of the package.
void expect_valid_styles(const std::string& package) {
  auto inspection = ooxml::inspect_xlsx_package(package);
  ASSERT_TRUE(inspection) << inspection.error();
  EXPECT_TRUE(ooxml::validate_style_pool(*inspection).empty());
}

TEST_F(OddPackages, WorkbooksWithoutUsableStylesSaveWithTheDefaultStyles) {
  for (const std::string name : {"no_styles.xlsx", "empty_fonts.xlsx"}) {
    SCOPED_TRACE(name);
    const std::string base = read_file(dir_ / name);
    auto loaded = load_workbook(base);
    ASSERT_TRUE(loaded) << loaded.error().message;
    Workbook& workbook = *loaded;
    const std::string unedited = exported(workbook, base);
    expect_valid_styles(unedited);
    UndoLog log;
    auto applied = apply_batch(workbook, "1", ops(R"J([{"type":"cell.set","range":"D1","value":"new"},
                                                      {"type":"range.style","range":"A1","style":{"bold":true}}])J"), log);
    ASSERT_TRUE(applied) << applied.error().message;
    const std::string edited = exported(workbook, base);
    expect_valid_styles(edited);
    write_file(dir_ / ("edited-" + name), edited);
    roll_back(workbook, log);
    EXPECT_EQ(exported(workbook, base), unedited);
  }
  // openpyxl reads what was written, the bold number and the new text with it.
  const std::string command = "/usr/bin/python3 -c \"import openpyxl,sys\nfor p in sys.argv[1:]:\n"
                              " ws=openpyxl.load_workbook(p).active; print(ws['A1'].value, ws['A1'].font.b, ws['D1'].value)\" '" +
                              (dir_ / "edited-no_styles.xlsx").string() + "' '" + (dir_ / "edited-empty_fonts.xlsx").string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char buffer[4096];
  while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, got);
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(text, "42 True new\n42 True new\n");
}

// A new text must not take the place of an item the cells already name:
// with the early spelling unread, B1 showed the first text written and the
// stored file kept it there after the batch was undone.
TEST_F(OddPackages, EarlySharedStringItemsAreReadSoUndoRestoresExactly) {
  const std::string base = read_file(dir_ / "early_strings.xlsx");
  auto loaded = load_workbook(base);
  ASSERT_TRUE(loaded) << loaded.error().message;
  Workbook& workbook = *loaded;
  EXPECT_EQ(workbook.shared_strings, (std::vector<std::string>{"text", "more"}));
  const std::string unedited = exported(workbook, base);
  UndoLog log;
  ASSERT_TRUE(apply_batch(workbook, "1", ops(R"J([{"type":"cell.set","range":"A2","value":"added"}])J"), log));
  const std::string edited = exported(workbook, base);
  EXPECT_NE(entry(edited, "xl/sharedStrings.xml").find("<sstItem><t xml:space=\"preserve\">added</t></sstItem></sst>"),
            std::string::npos)
      << entry(edited, "xl/sharedStrings.xml");
  // The stored version opens with every cell showing its own text.
  auto reread = load_workbook(edited);
  ASSERT_TRUE(reread) << reread.error().message;
  EXPECT_EQ(reread->shared_strings, (std::vector<std::string>{"text", "more", "added"}));
  for (const Cell& cell : reread->sheets[0].cells) {
    if (cell.kind == CellKind::SharedString) {
      const std::string expected = cell.row == 1 ? "added" : cell.column == 1 ? "text" : "more";
      EXPECT_EQ(reread->shared_strings[cell.value.index], expected) << cell.row << ":" << cell.column;
    }
  }
  roll_back(workbook, log);
  EXPECT_EQ(exported(workbook, base), unedited);
}

// A sheet of 20,000 rows of nine styled numbers, as in a workbook that took
// the engine past the read's time limit: a read of the whole sheet is
// refused within the bound, a window of it is answered.
TEST_F(OddPackages, ReadOfAHugeSheetIsRefusedWithinItsBound) {
  const std::string base = read_file(dir_ / "source.xlsx");
  std::string sheet = entry(base, "xl/worksheets/sheet1.xml");
  std::string rows;
  for (int r = 1; r <= 20000; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (char c = 'A'; c <= 'I'; ++c) rows += std::string("<c r=\"") + c + std::to_string(r) + "\"><v>" + std::to_string(r * 10 + (c - 'A')) + "</v></c>";
    rows += "</row>";
  }
  const auto start = sheet.find("<sheetData>") + 11;
  sheet.replace(start, sheet.find("</sheetData>") - start, rows);
  auto large = rebuild_package(base, {{"xl/worksheets/sheet1.xml", sheet}}, {}, {});
  ASSERT_TRUE(large);
  write_file(dir_ / "large.xlsx", large->bytes);
  EngineLimits limits;
  limits.read_bytes = 8u << 20;
  Engine engine(limits);
  const std::atomic<bool> cancelled{false};
  auto opened = engine.run("engine_open", {{"path", (dir_ / "large.xlsx").string()}}, cancelled);
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string session = json::parse(*opened)["sessionId"];
  const auto read = [&](std::uint32_t end_row) {
    return engine.run("engine_read", {{"sessionId", session}, {"sheetId", "1"},
                                      {"range", {{"startRow", 0u}, {"endRow", end_row}, {"startColumn", 0u}, {"endColumn", 8u}}}},
                      cancelled);
  };
  const auto started = std::chrono::steady_clock::now();
  auto whole = read(19999);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().code, "invalid_request");
  EXPECT_NE(whole.error().message.find("8 MiB"), std::string::npos) << whole.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  auto window = read(999);
  ASSERT_TRUE(window) << window.error().message;
  EXPECT_EQ(json::parse(*window)["cells"].size(), 9000u);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
