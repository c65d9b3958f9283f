/*
 * Checks which formulas a read of a cell window returns and where they come from. A workbook is
 * created in the host from a small package, the same package is written to disk and opened in the
 * engine as a source session, and a binding ties that session to the workbook id. Reads then take
 * their formulas through the binding, so without one the answer is empty. The engine generation is
 * stored in the binding and asked for again at lookup. Refusals are checked for code and text, and
 * the last test pushes the source session out of the engine and reads again.
 */
#include "spreadsheet_host/formula_cells.h"

#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;

// A1 holds 40, B1 is A1+2 = 42 and C3 is B1+1 = 43, so the stored values agree with the formulas.
// Row 2 is absent, which leaves a gap between the two formula cells.
constexpr std::string_view kSheet =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)"
    R"(<row r="1"><c r="A1"><v>40</v></c><c r="B1"><f>A1+2</f><v>42</v></c></row>)"
    R"(<row r="3"><c r="C3"><f>B1+1</f><v>43</v></c></row>)"
    R"(</sheetData></worksheet>)";

// Copies each entry of the blank workbook under its own name and swaps in kSheet for the first
// worksheet, so the other parts still fit together. EXPECT is used because ASSERT cannot return
// from a function that yields a value.
std::string package() {
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& name = reader.entries()[i].name;
    const std::string data =
        name == "xl/worksheets/sheet1.xml" ? std::string(kSheet) : reader.read_entry(i, 1 << 20).value();
    EXPECT_TRUE(writer.add_entry(name, data).ok());
  }
  return writer.finish().value();
}

class FormulaCellsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
    ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Calc", "xlsx-wb1", package(), "create").value(), 1);
  }
  Result<FormulaCellsResult, ErrorEnvelope> read(std::string range, std::string workbook = "wb1") {
    return brisko_sheets_read_formula_cells(host_, sessions_, bindings_, {workbook, std::nullopt, std::move(range)});
  }
  // The workbook's own session must be open first, since a read without it is refused as not
  // ready. The binding goes into the fixture's bindings_, the one read() passes on.
  void bind_source() {
    ASSERT_TRUE(ensure_session_for_command(host_, sessions_, "wb1").ok());
    const fs::path source = root_.path() / "source.xlsx";
    ASSERT_TRUE(write_file_atomically(posix_file_system(), source, package()).ok());
    auto opened = sessions_.engine_open_session(source);
    ASSERT_TRUE(opened.ok()) << opened.error().message;
    bindings_.remember("wb1", {opened.value().session_id, source.string(), engine_.generation()});
  }

  // Members are built in this order and destroyed in reverse: sessions_ is made from engine_ and
  // host_, so both must stand before it, and the folder outlives them all.
  test::TempRoot root_;
  SheetsHost host_;
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
  SourceBindings bindings_;
};

TEST_F(FormulaCellsTest, FormulasInsideTheWindowComeFromTheSourceSession) {
  bind_source();
  // The corners are given in reverse. The window still covers A1 to C3, while the answer repeats
  // the range as it was written. B1 comes before C3.
  auto all = read("C3:A1");
  ASSERT_TRUE(all.ok()) << all.error().message;
  EXPECT_EQ(all.value().content_version, 1);
  EXPECT_EQ(all.value().sheet_id, "");
  EXPECT_EQ(all.value().range, "C3:A1");
  ASSERT_EQ(all.value().cells.size(), 2u);
  EXPECT_EQ(all.value().cells[0].cell, "B1");
  // A substring search accepts the formula with or without a leading equals sign.
  EXPECT_EQ(all.value().cells[0].formula.find("A1+2") != std::string::npos, true);
  EXPECT_EQ(all.value().cells[1].cell, "C3");

  auto one = read("C2:C3");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one.value().cells.size(), 1u);
  EXPECT_EQ(one.value().cells[0].cell, "C3");
}

TEST_F(FormulaCellsTest, WithoutASourceSessionTheAnswerIsEmpty) {
  ASSERT_TRUE(ensure_session_for_command(host_, sessions_, "wb1").ok());
  // The workbook session is open but bindings_ is empty, so the read succeeds with no cells and
  // reports itself complete, not refused.
  auto result = read("A1:Z1000");
  ASSERT_TRUE(result.ok());
  EXPECT_TRUE(result.value().cells.empty());
  EXPECT_TRUE(result.value().indexing_complete);
  EXPECT_FALSE(result.value().truncated);
}

TEST_F(FormulaCellsTest, WindowsAreCheckedBeforeTheEngine) {
  struct Case {
    std::string range;
    std::string workbook;
    StableErrorCode code;
    std::string message;
  };
  // Each row passes the checks that come before the one it names. AA is one column past Z, and 33
  // letters are one over the length limit. A1:A1001 spans 1001 rows, whereas A1001 is a single row
  // whose number is too high, hence the different text. The last range is valid and fails only
  // because no session is open.
  const Case cases[] = {
      {"A1", " ", StableErrorCode::InvalidArgument, "缺少 workbookId"},
      {"  ", "wb1", StableErrorCode::InvalidArgument, "range 不合法（A1:Z1000 内的范围，≤32 字符）"},
      {std::string(33, 'A'), "wb1", StableErrorCode::InvalidArgument, "range 不合法（A1:Z1000 内的范围，≤32 字符）"},
      {"A1:AA1", "wb1", StableErrorCode::PayloadTooLarge, "读取范围超出最大列 Z"},
      {"A1:A1001", "wb1", StableErrorCode::PayloadTooLarge, "单个操作影响行数超出上限 (最大 1000 行)"},
      {"A1001", "wb1", StableErrorCode::PayloadTooLarge, "单个操作行号超出上限 (最大 1000 行)"},
      {"A1", "wb1", StableErrorCode::WorkbookSessionNotReady, "工作簿会话尚未就绪"},
  };
  for (const auto& c : cases) {
    auto refused = read(c.range, c.workbook);
    ASSERT_FALSE(refused.ok()) << c.range;
    EXPECT_EQ(refused.error().error_code, c.code) << c.range;
    EXPECT_EQ(refused.error().message, c.message) << c.range;
  }
  auto bad = read("A1:", "wb1");
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("无效单元格范围: ")) << bad.error().message;
  // Generation 0 means no refusal above started the engine.
  EXPECT_EQ(engine_.generation(), 0u);
}

// The engine holds at most 64 sessions; workbooks opened after this one
// let its source session go, and the next read opens its file again.
TEST_F(FormulaCellsTest, ASourceSessionLetGoToMakeRoomIsOpenedAgainOnItsFile) {
  ASSERT_TRUE(ensure_session_for_command(host_, sessions_, "wb1").ok());
  const fs::path source = root_.path() / "source.xlsx";
  ASSERT_TRUE(write_file_atomically(posix_file_system(), source, package()).ok());
  auto opened = engine_.request(SidecarMethod::Open, {{"locale", "zh"}, {"path", source.string()}});
  ASSERT_TRUE(opened.ok());
  // These are the bindings sessions_ itself owns. Making room happens inside sessions_, which is
  // not given the fixture's bindings_, so a binding kept there would not be updated.
  SourceBindings& bindings = sessions_.source_bindings();
  bindings.remember("wb1", {opened->result.at("sessionId").get<std::string>(), source.string(), engine_.generation()});
  const auto formulas = [&] {
    auto read = brisko_sheets_read_formula_cells(host_, sessions_, bindings, {"wb1", std::nullopt, "A1:C3"});
    EXPECT_TRUE(read.ok()) << read.error().message;
    std::vector<std::pair<std::string, std::string>> cells;
    if (read)
      for (const auto& cell : read->cells) cells.emplace_back(cell.cell, cell.formula);
    return cells;
  };
  const std::vector<std::pair<std::string, std::string>> expected = {{"B1", "A1+2"}, {"C3", "B1+1"}};
  ASSERT_EQ(formulas(), expected);

  // Seventy further sessions exceed the 64 the engine holds, so the least recently used ones, the
  // source session among them, must go.
  for (int n = 0; n < 70; ++n) {
    const std::string id = "other-" + std::to_string(n);
    ASSERT_EQ(host_.create_workbook_from_xlsx(id, id, "xlsx-" + id, package(), "create").value(), 1);
    auto session = sessions_.acquire_engine_session(id);
    ASSERT_TRUE(session.ok()) << n << ": " << session.error().message;
    ASSERT_TRUE(session->has_value()) << n;
  }
  ASSERT_TRUE(bindings.get("wb1", engine_.generation()).has_value());
  // The binding survives with a blank session id. Its path is what lets the next read open the
  // file again.
  EXPECT_EQ(bindings.get("wb1", engine_.generation())->session_id, "");

  EXPECT_EQ(formulas(), expected);
  const auto rebound = bindings.get("wb1", engine_.generation());
  ASSERT_TRUE(rebound.has_value());
  EXPECT_NE(rebound->session_id, "");
  EXPECT_EQ(rebound->source_path, source.string());
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
