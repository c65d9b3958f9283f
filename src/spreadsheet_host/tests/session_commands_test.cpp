/*
 * Runs the range-read and session-close commands against a real host, with the engine executable
 * taken from OMBRIX_SIDECAR_PATH. The fixture stores one small workbook as "wb1" in a temporary
 * data root, and the tests pass the shared host and sessions to the commands. A successful read
 * leaves a registry entry looked up by workbook id and engine generation; later reads reuse it and
 * a close removes it. The tests compare replies with that registry and with the generation
 * counter, which shows whether a call reached the engine.
 */
#include "spreadsheet_host/session_commands.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"
#include "zip/zip_writer.h"

namespace ombrix::spreadsheet_host {
namespace {

// A1 carries its text inline, so the package needs no shared-strings part for it. Row 2 is left
// out and C3 is a formula, which gives the tests an empty cell, a number, a text and a formula
// inside A1:C3.
constexpr std::string_view kSheet =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:C3"/><sheetData>)"
    R"(<row r="1"><c r="A1" t="inlineStr"><is><t>名称</t></is></c><c r="B1"><v>42</v></c></row>)"
    R"(<row r="3"><c r="C3"><f>B1+1</f><v>43</v></c></row>)"
    R"(</sheetData></worksheet>)";

// Copies the blank package entry by entry and swaps in kSheet for the first worksheet. The name
// must match the package path exactly, or the blank sheet is copied instead.
std::string workbook_package() {
  auto reader = ZipReader::open(blank_workbook_package()).value();
  ZipWriter writer;
  for (std::size_t i = 0; i < reader.entries().size(); ++i) {
    const auto& name = reader.entries()[i].name;
    const std::string data = name == "xl/worksheets/sheet1.xml" ? std::string(kSheet) : reader.read_entry(i, 1 << 20).value();
    EXPECT_TRUE(writer.add_entry(name, data).ok());
  }
  return writer.finish().value();
}

class SessionCommandsTest : public ::testing::Test {
 protected:
  // The store and data root are set before the workbook is created. A fatal assertion here keeps
  // the test body from running without "wb1".
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
    ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", workbook_package(), "create").value(), 1);
  }
  Result<RangeReadResult, ErrorEnvelope> read(std::string range, std::optional<std::string> sheet = {}) {
    return brisko_sheets_range_read(host_, sessions_, {"wb1", std::move(sheet), std::move(range)});
  }

  // Declaration order matters: sessions_ is built from engine_ and host_, so it comes after both
  // and is destroyed before them.
  test::TempRoot root_;
  SheetsHost host_;
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH}};
  EngineSessions sessions_{engine_, host_};
};

TEST_F(SessionCommandsTest, WindowsOutsideA1ToZ1000AreRefusedBeforeAnyEngineWork) {
  struct Case {
    std::string range;
    StableErrorCode code;
    std::string message;
  };
  const std::string rows = "读取范围行数超出 A1:Z1000 上限 (最大 1000 行)";
  const std::string columns = "读取范围列数超出 A1:Z1000 上限 (最大 26 列/列 Z)";
  // The limit is on position, not size: A2:Z1001 spans exactly 1000 rows and A1000:A1001 only two,
  // yet both end past row 1000. A1:AA1001 breaks both limits and reports the rows, so that check
  // wins.
  const Case cases[] = {
      {"A1:Z1001", StableErrorCode::PayloadTooLarge, rows},
      {"A2:Z1001", StableErrorCode::PayloadTooLarge, rows},
      {"A1000:A1001", StableErrorCode::PayloadTooLarge, rows},
      {"A1:AA1", StableErrorCode::PayloadTooLarge, columns},
      {"A1:AA1001", StableErrorCode::PayloadTooLarge, rows},
      {"A1:", StableErrorCode::InvalidArgument, "无效范围语法: Invalid range: \"A1:\""},
  };
  for (const auto& c : cases) {
    auto refused = read(c.range);
    ASSERT_FALSE(refused.ok()) << c.range;
    EXPECT_EQ(refused.error().error_code, c.code) << c.range;
    EXPECT_EQ(refused.error().message, c.message) << c.range;
  }
  // Still zero after six refusals, so neither the fixture's setup nor a refused read moves the
  // engine to a new generation.
  EXPECT_EQ(engine_.generation(), 0u);
  EXPECT_FALSE(host_.has_cached_version("wb1"));
}

TEST_F(SessionCommandsTest, GridsCoverTheWindowWithTheEngineCellsInPlace) {
  // Reversed corners and outer spaces are accepted. The grid is normalised to A1:C3, while the
  // reply echoes the range text as it was passed.
  auto result = read(" C3:A1 ");
  ASSERT_TRUE(result.ok()) << result.error().message;
  const auto& r = result.value();
  EXPECT_EQ(r.range, " C3:A1 ");
  EXPECT_EQ(r.sheet_id, sessions_.registry().get("wb1", engine_.generation())->sheets.at(0).id);
  ASSERT_EQ(r.values.size(), 3u);
  // Grids are indexed row first from zero, so C3 is at(2).at(2).
  ASSERT_EQ(r.display_texts->at(2).size(), 3u);
  EXPECT_EQ(r.display_texts->at(0).at(0), "名称");
  EXPECT_EQ(r.display_texts->at(0).at(1), "42");
  // B2 has no cell in the file: its display text is an empty string, but its value is null.
  EXPECT_EQ(r.display_texts->at(1).at(1), "");
  EXPECT_EQ(r.values.at(1).at(1), nullptr);
  // The file stores the formula as B1+1; the reply adds the leading equals sign.
  EXPECT_EQ(r.formulas->at(2).at(2), "=B1+1");
  EXPECT_EQ(r.formulas->at(0).at(0), nullptr);
  EXPECT_EQ(r.content_version, 1);  // seeded from the stored version
  EXPECT_EQ(r.can_undo, false);
  EXPECT_EQ(r.can_redo, false);

  // An empty range is the whole window; the session is reused.
  const auto generation = engine_.generation();
  auto whole = read("  ");
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().range, "A1:Z1000");
  EXPECT_EQ(whole.value().values.size(), 1000u);
  EXPECT_EQ(whole.value().values.at(999).size(), 26u);
  EXPECT_EQ(engine_.generation(), generation);
}

TEST_F(SessionCommandsTest, SheetIdsMatchExactly) {
  const auto sheet = read("A1").value().sheet_id;
  // A blank sheet id selects the same sheet as leaving it out, but any other id is compared
  // untrimmed, so one trailing space makes it unknown.
  EXPECT_EQ(read("A1", "  ").value().sheet_id, sheet);
  auto refused = read("A1", sheet + " ");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "工作表不存在: " + sheet + " ");
  EXPECT_EQ(refused.error().next_step, "请确认工作表 ID 是否有效");
}

TEST_F(SessionCommandsTest, CloseForgetsTheSessionAndAnswersClosedWhileTheWorkbookIsKnown) {
  auto unknown = brisko_sheets_session_close(host_, sessions_, {"never-opened", std::nullopt});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().error_code, StableErrorCode::WorkbookNotFound);
  EXPECT_EQ(unknown.error().message, "工作簿未打开或不存在");
  auto blank = brisko_sheets_session_close(host_, sessions_, {" ", true});
  ASSERT_FALSE(blank.ok());
  EXPECT_EQ(blank.error().message, "缺少 workbookId");

  ASSERT_TRUE(read("A1").ok());
  // Copied out of the registry, because the close below removes the entry and the old session id
  // is still needed afterwards.
  const auto entry = *sessions_.registry().get("wb1", engine_.generation());
  // The first pass closes a live session with discard set; the second repeats the close with
  // discard unset and no session left. Both succeed, so closing is repeatable for a known
  // workbook.
  for (const std::optional<bool> discard : {std::optional<bool>{true}, std::optional<bool>{}}) {
    auto closed = brisko_sheets_session_close(host_, sessions_, {"wb1", discard});
    ASSERT_TRUE(closed.ok());
    EXPECT_EQ(closed.value().workbook_id, "wb1");
    EXPECT_TRUE(closed.value().closed);
    // Sessions can be looked up by workbook and by session id; a close has to clear both.
    EXPECT_FALSE(sessions_.registry().get("wb1", engine_.generation()).has_value());
    EXPECT_FALSE(sessions_.registry().flags_of_session(entry.session_id).has_value());
  }
  // The engine was told: the old session is gone there too, and the next
  // read opens a new one.
  EXPECT_FALSE(sessions_.engine_read_range(entry, entry.sheets.at(0).id, {{"startRow", 0}}).ok());
  ASSERT_TRUE(read("A1").ok());
  EXPECT_NE(sessions_.registry().get("wb1", engine_.generation())->session_id, entry.session_id);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
