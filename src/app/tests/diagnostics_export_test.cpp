#include "diagnostics/diagnostics_export.h"
#include "diagnostics/export_refusals.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/settings_summary.h"
#include "diagnostics/diagnostics_db.h"
#include "diagnostics/export_file_name.h"
#include "diagnostics/tests/event_capture.h"
#include "wire_records/result_writing.h"
#include "test_support/temp_dir.h"

namespace ombrix::diagnostics {
namespace {

namespace fs = std::filesystem;
using testing::EventCapture;

constexpr std::int64_t kBase = 1706688309042;  // 2024-01-31T08:05:09.042Z

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Row {
  std::int64_t ts;
  std::string tool;
  std::string status = "ok";
  std::optional<std::string> request_id;
  std::optional<std::string> message = "kind=tool_call_completed";
  std::optional<std::string> error_code;
  std::optional<std::int64_t> id;
};

class DiagnosticsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(open_diagnostics_database(path_));
    store_ = std::move(DiagnosticsStore::open(domain::DatabaseHandle::at(path_), diagnostics_connector())).value();
    fs::create_directories(out_);
  }

  // Rows as they might sit in the table, secrets planted by mistake included.
  void insert(const std::vector<Row>& rows) {
    auto connection = std::move(sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite)).value();
    auto transaction = std::move(sqlite::Transaction::begin(connection)).value();
    for (const Row& row : rows) {
      auto statement = std::move(connection.prepare(
                                     "INSERT INTO diagnostic_logs (id, timestamp_ms, tool_name, status, duration_ms, "
                                     "request_id, message, error_code) VALUES (?1, ?2, ?3, ?4, 5, ?5, ?6, ?7)"))
                           .value();
      ASSERT_TRUE(statement.bind_optional_int64(1, row.id));
      ASSERT_TRUE(statement.bind_int64(2, row.ts));
      ASSERT_TRUE(statement.bind_text(3, row.tool));
      ASSERT_TRUE(statement.bind_text(4, row.status));
      ASSERT_TRUE(statement.bind_optional_text(5, row.request_id));
      ASSERT_TRUE(statement.bind_optional_text(6, row.message));
      ASSERT_TRUE(statement.bind_optional_text(7, row.error_code));
      ASSERT_TRUE(statement.run());
    }
    ASSERT_TRUE(transaction.commit());
  }

  std::vector<fs::path> files_in(const fs::path& folder) const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  static std::optional<DiagnosticEventType> classify(const StoredDiagnosticRow& row) {
    return app::classify_log_event_kind(app::to_stored_diagnostic_record(row));
  }

  test_support::TempDir dir_;
  fs::path path_ = dir_.path() / "diagnostics.sqlite";
  fs::path out_ = dir_.path() / "out";
  std::shared_ptr<DiagnosticsStore> store_;
  platform::ScriptedDialogService dialogs_;
};

TEST_F(DiagnosticsExport, WritesRecognisedRowsOldestFirstAndNeverASecret) {
  insert({
      {kBase + 3000, "read_range", "ok", "req-b", "kind=tool_call_completed", std::nullopt, 20},
      {kBase + 3000, "read_range", "error", "req-a", "kind=tool_call_completed", "INVALID_ARGUMENT", 15},
      {kBase, "connection", "ok", std::nullopt, "kind=connection_initialized"},
      {kBase + 1000, "tunnel", "ok", std::nullopt, "kind=tunnel_started host=example.trycloudflare.com"},
      {kBase + 2000, "write_range", "cancelled", "none"},
      {kBase + 2001, "write_range", "weird", "   "},
      {kBase + 2002, "runtime", "ok", std::nullopt, "kind=runtime_lifecycle"},
      {kBase + 2003, "tunnel", "ok", std::nullopt, "kind=tunnel_unknown"},
      // Planted secrets: in a message that is never written, in request ids
      // and in the tool name.
      {kBase + 4000, "tunnel", "error", std::nullopt, "kind=tunnel_auth_failed reason=token sk-live-abcdef"},
      {kBase + 4001, "read_range", "ok", "none Bearer abcdefghijklmnop"},
      {kBase + 4002, "read_range", "ok", "api-key=abcd"},
      {kBase + 4003, "password", "ok"},
  });
  EventCapture events;
  auto content = build_diagnostics_export(store_.get(), {}, classify);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text,
            "已脱敏，不含敏感信息\n"
            "2024-01-31T08:05:09.042Z · 客户端已连接 · connection · 成功\n"
            "2024-01-31T08:05:10.042Z · 隧道已开启 · tunnel · 成功\n"
            "2024-01-31T08:05:11.042Z · 调用完成 · write_range · 已取消\n"
            "2024-01-31T08:05:11.043Z · 调用完成 · write_range · weird\n"
            "2024-01-31T08:05:12.042Z · 调用完成 · read_range · 失败 · req-a\n"
            "2024-01-31T08:05:12.042Z · 调用完成 · read_range · 成功 · req-b\n");
  EXPECT_EQ(content->entry_count, 6);
  for (const char* secret : {"sk-live", "Bearer", "api-key", "password", "token"}) {
    EXPECT_EQ(content->text.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(store_->counters().dropped, 4u);
  EXPECT_EQ(events.with_message("diagnostic log row skipped during export due to redaction blacklist hit").size(), 4u);
}

// Each field alone passes, the line they make together does not: "at x("
// and "y)" join into a stack-trace frame across the separator.
TEST_F(DiagnosticsExport, TheWholeLineIsTestedToo) {
  insert({
      {kBase, "at x(", "y)"},
      {kBase + 1, "at x(", "y"},
  });
  auto content = build_diagnostics_export(store_.get(), {}, classify);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text, "已脱敏，不含敏感信息\n2024-01-31T08:05:09.043Z · 调用完成 · at x( · y\n");
  EXPECT_EQ(store_->counters().dropped, 1u);
}

// Fields are tested as stored and written escaped, so a control character
// can neither hide a secret nor start a line of its own.
TEST_F(DiagnosticsExport, FieldsAreWrittenEscaped) {
  insert({{kBase, "a\nb\x1b[0m\xE2\x80\xAE", "ok", "r\t1"}});
  auto content = build_diagnostics_export(store_.get(), {}, classify);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text,
            "已脱敏，不含敏感信息\n2024-01-31T08:05:09.042Z · 调用完成 · a\\u{a}b\\u{1b}[0m\\u{202e} · 成功 · r\\u{9}1\n");
}

TEST(ExportSize, OneMebibyteIsTheLastSizeAccepted) {
  EXPECT_EQ(export_size_refusal(std::string(kMaxExportBytes, 'x')), std::nullopt);
  EXPECT_EQ(export_size_refusal(std::string(kMaxExportBytes + 1, 'x')), export_too_large_error());
  EXPECT_EQ(kMaxExportBytes, 1'048'576u);
}

TEST(ExportFieldEscaping, ControlAndDirectionCharactersOnly) {
  const struct {
    std::string field;
    std::string written;
  } cases[] = {
      {"plain 中文 · ok", "plain 中文 · ok"},
      {"\t\r\n\x7f", "\\u{9}\\u{d}\\u{a}\\u{7f}"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "\\u{80}\\u{9f}\xC2\xA0"},  // C1 escaped, no-break space kept
      {"\xE2\x80\xA8\xE2\x80\xA9", "\\u{2028}\\u{2029}"},
      {"\xE2\x80\xAA\xE2\x80\xAE\xE2\x81\xA6\xE2\x81\xA9\xE2\x80\x8F\xD8\x9C",
       "\\u{202a}\\u{202e}\\u{2066}\\u{2069}\\u{200f}\\u{61c}"},
      {"\xFF" "a", "\\x{ff}a"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_export_field(c.field), c.written);
}

TEST_F(DiagnosticsExport, KeywordAndSinceNarrowTheSelection) {
  insert({{kBase, "Read_Range"}, {kBase + 1, "write_range"}, {kBase + 2, "x\xC3\x84" "bc"}, {kBase + 3, "read_cells"}});
  auto keyword = [&](std::optional<std::string> word, std::optional<std::int64_t> since = std::nullopt) {
    LogExportInput input;
    input.keyword = std::move(word);
    input.since_ms = since;
    return build_diagnostics_export(store_.get(), input, classify)->entry_count;
  };
  EXPECT_EQ(keyword(" READ "), 2);
  EXPECT_EQ(keyword("write"), 1);
  EXPECT_EQ(keyword("\xC3\xA4" "B"), 1);  // full Unicode lower-casing on both sides
  EXPECT_EQ(keyword("  "), 4);
  EXPECT_EQ(keyword(std::nullopt, kBase + 1), 3);  // inclusive
  EXPECT_EQ(keyword("read", kBase + 1), 1);
}

TEST_F(DiagnosticsExport, OnlyTheNewest500RowsAreConsidered) {
  std::vector<Row> rows;
  for (int i = 0; i < 600; ++i) rows.push_back({kBase + i, "t" + std::to_string(i)});
  insert(rows);
  auto content = build_diagnostics_export(store_.get(), {}, classify);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->entry_count, 500);
  const std::string first = content->text.substr(content->text.find('\n') + 1);
  EXPECT_EQ(first.substr(0, first.find('\n')), "2024-01-31T08:05:09.142Z · 调用完成 · t100 · 成功");
  EXPECT_NE(content->text.find(" t599 "), std::string::npos);
}

TEST_F(DiagnosticsExport, RefusesWithoutAStoreOrAfterAFailedQuery) {
  const ErrorEnvelope unavailable = ErrorEnvelope::make(StableErrorCode::ExportFailed, "诊断日志库不可用",
                                                        "请重启应用后再试；若问题持续请重新安装 Ombrix Quarve");
  EXPECT_EQ(build_diagnostics_export(nullptr, {}, classify).error(), unavailable);
  auto disabled = DiagnosticsStore::disabled(path_);
  auto refused = log_export(disabled.get(), {}, classify, dialogs_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), unavailable);
  EXPECT_TRUE(dialogs_.requests().empty());

  {
    auto connection = std::move(sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite)).value();
    ASSERT_TRUE(connection.exec("DROP TABLE diagnostic_logs"));
  }
  EXPECT_EQ(build_diagnostics_export(store_.get(), {}, classify).error(),
            ErrorEnvelope::make(StableErrorCode::ExportFailed, "诊断日志查询失败", "请稍后重试导出"));
}

TEST_F(DiagnosticsExport, LogExportAsksForAPathAndWritesAtomically) {
  insert({{kBase, "read_range", "ok", "req-1"}});
  ManualClock clock(kBase);
  DiagnosticsExportEnv env;
  env.clock = &clock;

  dialogs_.script_save(std::nullopt);
  auto cancelled = log_export(store_.get(), {}, classify, dialogs_, env);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(result_json_text(*cancelled), R"({"exported":false})");
  const auto requests = dialogs_.requests();
  const auto& dialog = std::get<platform::SaveFileDialog>(requests.at(0));
  EXPECT_EQ(dialog.title, "导出为文件");
  EXPECT_EQ(dialog.file_name, default_export_file_name("diagnostics-", kBase));
  EXPECT_EQ(dialog.filters.at(0).name, "Text");
  EXPECT_TRUE(files_in(out_).empty());

  std::ofstream(out_ / "d.txt") << "previous";
  FaultInjectingFileSystem faulty(posix_file_system());
  env.files.fs = &faulty;
  faulty.fail_call(FsOperation::rename, 1, EXDEV);
  dialogs_.script_save(out_ / "d.txt");
  auto failed = log_export(store_.get(), {}, classify, dialogs_, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ErrorEnvelope::make(StableErrorCode::ExportFailed, "未能写出诊断日志文件",
                                                "请改选保存位置或检查磁盘空间后重试"));
  EXPECT_EQ(read_file(out_ / "d.txt"), "previous");
  EXPECT_EQ(files_in(out_), std::vector<fs::path>{"d.txt"});

  LogExportInput input;
  input.suggested_file_name = " mine.txt ";
  dialogs_.script_save(out_ / "d.txt");
  auto exported = log_export(store_.get(), input, classify, dialogs_, env);
  ASSERT_TRUE(exported);
  const std::string expected = "已脱敏，不含敏感信息\n2024-01-31T08:05:09.042Z · 调用完成 · read_range · 成功 · req-1\n";
  EXPECT_EQ(read_file(out_ / "d.txt"), expected);
  EXPECT_EQ(result_json_text(*exported),
            R"({"exported":true,"fileName":"d.txt","byteLength":)" + std::to_string(expected.size()) +
                R"(,"entryCount":1})");
  EXPECT_EQ(std::get<platform::SaveFileDialog>(dialogs_.requests().back()).file_name, "mine.txt");
  EXPECT_EQ(files_in(out_), std::vector<fs::path>{"d.txt"});
}

TEST_F(DiagnosticsExport, WriteRefusesOversizedContentAndUnusablePaths) {
  const std::string huge(kMaxExportBytes + 1, 'x');
  EXPECT_EQ(write_diagnostics_export(out_ / "x.txt", huge, 1).error().error_code, StableErrorCode::PayloadTooLarge);
  EXPECT_EQ(write_diagnostics_export(out_ / "..", "note\n", 0).error().message, "无法确定导出文件名");
  EXPECT_EQ(write_diagnostics_export("relative.txt", "note\n", 0).error().message, "未能写出诊断日志文件");
  EXPECT_TRUE(files_in(out_).empty());
  const std::string exact(kMaxExportBytes, 'x');
  EXPECT_EQ(write_diagnostics_export(out_ / "x.txt", exact, 1)->byte_length, static_cast<std::int64_t>(kMaxExportBytes));
}

}  // namespace
}  // namespace ombrix::diagnostics
