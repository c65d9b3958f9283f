/*
 * Checks commands that can be answered from their input and the host's cached version, without an
 * engine. Session updates are compared with the version recorded for the workbook, and clipboard
 * text is parsed to a grid plus one write operation, or formatted from cells and parsed back. Save
 * requests go through a gate that looks at the shape and size of their payloads. Limits are mostly
 * tried in pairs, the largest accepted value and the next one up.
 */
#include "spreadsheet_host/immediate_commands.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/sheets_host.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

TEST(SessionUpdateTest, CleanReportsMustMatchTheCachedVersion) {
  SheetsHost host;
  // Only the cached version is set; no database is attached, so the update has to be decided from
  // the cache.
  host.record_created_version("wb1", 4);
  struct Case {
    std::string workbook;
    DocumentSessionState state;
    std::optional<std::int64_t> expected;
    std::optional<StableErrorCode> code;  // none: accepted
    std::string message;
  };
  // The version matters for Clean alone: Dirty passes with 99 although 4 is cached, and Detached
  // passes with none. A blank id counts as missing, but " wb1" is looked up with its space and so
  // is not found.
  const Case cases[] = {
      {"wb1", DocumentSessionState::Dirty, 99, {}, ""},
      {"wb1", DocumentSessionState::Detached, {}, {}, ""},
      {"wb1", DocumentSessionState::Clean, 4, {}, ""},
      {"  ", DocumentSessionState::Dirty, {}, StableErrorCode::InvalidArgument, "缺少 workbookId"},
      {" wb1", DocumentSessionState::Dirty, {}, StableErrorCode::WorkbookSessionNotReady, "工作簿会话尚未就绪"},
      {"wb1", DocumentSessionState::Clean, {}, StableErrorCode::InvalidArgument, "缺少 expectedWorkbookVersion"},
      {"wb1", DocumentSessionState::Clean, 3, StableErrorCode::WorkbookWriteConflict, "工作簿已被外部修改或版本冲突"},
  };
  for (const auto& c : cases) {
    auto result = brisko_sheets_session_update(host, {c.workbook, c.state, c.expected});
    if (!c.code) {
      ASSERT_TRUE(result.ok()) << result.error().message;
      EXPECT_EQ(result->workbook_id, c.workbook);
      EXPECT_EQ(result->state, c.state);
      continue;
    }
    ASSERT_FALSE(result.ok()) << c.message;
    EXPECT_EQ(result.error().error_code, *c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ClipboardTest, ParseGivesDisplayTextsAndOneWriteCarryingTheText) {
  // The final line end adds no third row, and the short second row is filled with empty texts to
  // four columns. Display texts are normalised (1.50 to 1.5, 1e3 to 1000, while -0 stays), but the
  // operation carries the pasted text unchanged.
  auto parsed = brisko_sheets_clipboard_parse({"TRUE\t1.50\t\tabc\n-0\t1e3\n", "B2"});
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->rows, 2);
  EXPECT_EQ(parsed->cols, 4);
  EXPECT_EQ(parsed->values, (TextGrid{{"true", "1.5", "", "abc"}, {"-0", "1000", "", ""}}));
  ASSERT_EQ(parsed->operations.size(), 1u);
  EXPECT_EQ(parsed->operations[0],
            json::parse(R"({"type":"range.write","range":"B2","tsv":"TRUE\t1.50\t\tabc\n-0\t1e3\n"})"));

  // Line ends alone give no rows, yet one operation is still produced, with a null range and the
  // original text.
  auto empty = brisko_sheets_clipboard_parse({"\r\n\n", std::nullopt});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->rows, 0);
  EXPECT_EQ(empty->cols, 0);
  EXPECT_EQ(empty->operations[0]["range"], nullptr);
  EXPECT_EQ(empty->operations[0]["tsv"], "\r\n\n");
}

TEST(ClipboardTest, LimitsOnTextAndRows) {
  std::string exact(kClipboardTextLimit, 'x');
  EXPECT_TRUE(brisko_sheets_clipboard_parse({exact, std::nullopt}).ok());
  exact.push_back('x');
  EXPECT_EQ(brisko_sheets_clipboard_parse({exact, std::nullopt}).error().message, "剪贴板文本超出 1 MiB 上限");
  // A thousand lines that each end in a line feed count as 1000 rows. The extra "a" after the last
  // one starts row 1001.
  std::string lines;
  for (int i = 0; i < 1000; ++i) lines += "a\n";
  EXPECT_TRUE(brisko_sheets_clipboard_parse({lines, std::nullopt}).ok());
  EXPECT_EQ(brisko_sheets_clipboard_parse({lines + "a", std::nullopt}).error().message,
            "剪贴板行数超出上限 (最大 1000 行)");

  std::vector<std::vector<json>> rows(1000);
  EXPECT_TRUE(brisko_sheets_clipboard_format({rows}).ok());
  rows.emplace_back();
  EXPECT_EQ(brisko_sheets_clipboard_format({rows}).error().message, "剪贴板格式化行数超出上限 (最大 1000 行)");
  // One cell whose text alone fills the limit is refused here, although parsing accepts a text of
  // that length.
  auto huge = brisko_sheets_clipboard_format({{{json(std::string(kClipboardTextLimit, 'x'))}}});
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error().error_code, StableErrorCode::PayloadTooLarge);
  EXPECT_EQ(huge.error().message, "生成剪贴板文本超出 1 MiB 上限");
}

TEST(ClipboardTest, FormattedTextParsesBackToTheSameCells) {
  // The rows differ in length, with an empty one in the middle. The boolean true and the text
  // "TRUE" are both present because they must stay apart on the way back: the first returns as
  // "true", the second as "TRUE". The array cell travels as its JSON text.
  const std::vector<std::vector<json>> rows = {
      {1, true, nullptr, "a\tb"}, {}, {json::parse(R"(["q\"",2])"), "say \"hi\"", "TRUE", 2.5, "1"}};
  auto formatted = brisko_sheets_clipboard_format({rows});
  ASSERT_TRUE(formatted.ok());
  EXPECT_EQ(formatted->text.substr(0, formatted->text.find("\r\n")), "1\tTRUE\t\t\"a\tb\"");
  EXPECT_EQ(formatted->byte_length, static_cast<std::int32_t>(formatted->text.size()));
  // The empty row shows as two line ends in a row directly after the first line, so both searches
  // find the same position.
  EXPECT_EQ(formatted->text.find("\r\n\r\n"), formatted->text.find("\r\n"));
  EXPECT_NE(formatted->text.substr(formatted->text.size() - 2), "\r\n");

  auto parsed = brisko_sheets_clipboard_parse({formatted->text, std::nullopt});
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(parsed->rows, 3);
  // The first row had four cells and gains an empty fifth, since the widest row has five.
  EXPECT_EQ(parsed->values[0], (std::vector<std::string>{"1", "true", "", "a\tb", ""}));
  EXPECT_EQ(parsed->values[2], (std::vector<std::string>{R"(["q\"",2])", "say \"hi\"", "TRUE", "2.5", "1"}));
  EXPECT_EQ(brisko_sheets_clipboard_format({{}}).value().text, "");
}

TEST(SaveRequestGateTest, PhasePayloadsAndTheirSizes) {
  const std::string sha(64, 'a');
  // The phase is Commit in every case, even with a read or write payload, so the outcomes below
  // depend on the payloads and ids, not on the phase.
  auto input = [](std::optional<BriskoSheetsEntryRef> read, std::optional<BriskoSheetsEntryChunk> write,
                  std::optional<BriskoSheetsSaveCommit> commit, std::string workbook = "wb1", std::string op = "op") {
    return BriskoSheetsSaveInput{std::move(workbook), std::move(op), 1, BriskoSheetsSavePhase::Commit,
                                 std::move(read), std::move(write), std::move(commit)};
  };
  const std::string exclusive = "save 相位载荷互斥（readEntry/writeEntry/commit 只能携带其一）";
  const std::string bad_read = "readEntry 形态不合法（name ≤255 字符、chunkIndex ≥0）";
  const std::string bad_write = "writeEntry 形态不合法（分块 ≤1 MiB、sha256 为 64 位十六进制）";
  const std::string changes = "提交的条目变更数超出上限";
  // The character takes three bytes in UTF-8, so 85 of them make exactly 255. One more gives 258
  // bytes and is refused, although that is only 86 characters: the name limit counts bytes.
  const std::string cjk85 = [] { std::string s; for (int i = 0; i < 85; ++i) s += "表"; return s; }();
  struct Case {
    BriskoSheetsSaveInput input;
    std::string message;  // empty: passes
  };
  // A JSON string adds two quotes, so 1,048,574 letters serialise to exactly 1 MiB and one more is
  // over. The two-million-letter request sent beside a read gets the exclusivity text, so that
  // check comes before the size. The two lists of a commit have separate caps, 10,000 and 1,000. A
  // chunk index must be below its count: 1 of 2 passes, 2 of 2 and 0 of 0 do not.
  const Case cases[] = {
      {input({}, {}, {}), ""},
      {input({}, {}, {}, " "), "缺少 workbookId"},
      {input({}, {}, {}, "wb1", "\t"), "缺少 operationId"},
      {input(BriskoSheetsEntryRef{"a", 0}, {}, BriskoSheetsSaveCommit{json(std::string(2'000'000, 'x')), {}, {}}), exclusive},
      {input({}, {}, BriskoSheetsSaveCommit{json(std::string(1'048'574, 'x')), {}, {}}), ""},
      {input({}, {}, BriskoSheetsSaveCommit{json(std::string(1'048'575, 'x')), {}, {}}), "saveRequest 超出 1 MiB 上限"},
      {input({}, {}, BriskoSheetsSaveCommit{nullptr, std::vector<std::string>(10'000), std::vector<std::string>(1'000)}), ""},
      {input({}, {}, BriskoSheetsSaveCommit{nullptr, std::vector<std::string>(10'001), {}}), changes},
      {input({}, {}, BriskoSheetsSaveCommit{nullptr, {}, std::vector<std::string>(1'001)}), changes},
      {input(BriskoSheetsEntryRef{"a", 0}, BriskoSheetsEntryChunk{"a", 0, 1, "", sha}, {}), exclusive},
      {input(BriskoSheetsEntryRef{std::string(255, 'n'), 0}, {}, {}), ""},
      {input(BriskoSheetsEntryRef{cjk85, 0}, {}, {}), ""},
      {input(BriskoSheetsEntryRef{cjk85 + "表", 0}, {}, {}), bad_read},
      {input(BriskoSheetsEntryRef{"", 0}, {}, {}), bad_read},
      {input(BriskoSheetsEntryRef{"a", -1}, {}, {}), bad_read},
      {input({}, BriskoSheetsEntryChunk{"a", 1, 2, std::string(1'048'576, 'c'), sha}, {}), ""},
      {input({}, BriskoSheetsEntryChunk{"a", 2, 2, "", sha}, {}), bad_write},
      {input({}, BriskoSheetsEntryChunk{"a", 0, 0, "", sha}, {}), bad_write},
      {input({}, BriskoSheetsEntryChunk{"a", 0, 1, std::string(1'048'577, 'c'), sha}, {}), bad_write},
      {input({}, BriskoSheetsEntryChunk{"a", 0, 1, "", sha + "a"}, {}), bad_write},
  };
  for (const auto& c : cases) {
    auto checked = validate_save_request(c.input);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.ok()) << checked.error().message;
    } else {
      ASSERT_FALSE(checked.ok()) << c.message;
      EXPECT_EQ(checked.error().message, c.message);
    }
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
