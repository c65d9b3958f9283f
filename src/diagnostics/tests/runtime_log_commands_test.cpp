#include "diagnostics/runtime_log_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "diagnostics/export_file_name.h"
#include "wire_records/result_writing.h"
#include "test_support/temp_dir.h"

namespace ombrix::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::int64_t kNow = 1706688309042;  // 2024-01-31T08:05:09.042Z

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

std::string line(std::int64_t ms, std::string_view level, std::string_view target, std::string_view event,
                 std::string_view extra = "") {
  return "{\"timestamp_ms\":" + std::to_string(ms) + ",\"level\":\"" + std::string(level) + "\",\"target\":\"" +
         std::string(target) + "\",\"event_code\":\"" + std::string(event) + "\"" + std::string(extra) + "}\n";
}

class RuntimeLogCommands : public ::testing::Test {
 protected:
  RuntimeLogCommands() {
    fs::create_directories(logs_);
    env_.clock = &clock_;
  }
  RuntimeLogScope ready() const { return {RuntimeState::Ready, logs_}; }
  std::vector<fs::path> files_in(const fs::path& folder) const {
    std::vector<fs::path> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
    return names;
  }

  test_support::TempDir dir_;
  fs::path logs_ = dir_.path() / "logs";
  fs::path out_ = dir_.path() / "out";
  ManualClock clock_{kNow};
  RuntimeLogExportEnv env_;
  platform::ScriptedDialogService dialogs_;
};

TEST_F(RuntimeLogCommands, ListRefusesInTheOrderOfItsChecks) {
  const ErrorEnvelope not_ready = ErrorEnvelope::make(
      StableErrorCode::RuntimeNotReady, "运行时尚未就绪，无法读取应用内日志",
      "请等待运行时就绪后重试；若启动失败，请直接从应用数据目录的固定位置复制日志文件");
  const ErrorEnvelope bad_level = ErrorEnvelope::make(StableErrorCode::InvalidArgument, "运行时日志级别取值非法",
                                                      "level 只接受 trace、debug、info、warn、error");
  const ErrorEnvelope no_folder =
      ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, "运行时日志目录尚未确定", "请等待运行时启动完成后重试");
  const ErrorEnvelope bad_query = ErrorEnvelope::make(StableErrorCode::InvalidArgument, "运行时日志查询参数非法",
                                                      "请检查起止时间（起始必须早于结束）与条数上限（1–2000）后重试");
  auto with = [](auto change) {
    RuntimeLogQueryInputDto input;
    change(input);
    return input;
  };
  const struct {
    RuntimeLogScope scope;
    RuntimeLogQueryInputDto input;
    std::optional<ErrorEnvelope> refusal;
  } cases[] = {
      {{RuntimeState::Starting, logs_}, {}, not_ready},
      {{RuntimeState::Failed, logs_}, {}, not_ready},
      {{RuntimeState::Stopping, logs_}, {}, not_ready},
      {{RuntimeState::Paused, logs_}, {}, std::nullopt},
      {{RuntimeState::ReadyLocked, logs_}, {}, std::nullopt},
      {{RuntimeState::Ready, std::nullopt}, with([](auto& i) { i.levels = {{"INFO"}}; }), bad_level},
      {{RuntimeState::Ready, std::nullopt}, {}, no_folder},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.limit = 0; }), bad_query},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.limit = -1; }), bad_query},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.limit = 2001; }), bad_query},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.limit = 1; }), std::nullopt},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.limit = 2000; }), std::nullopt},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.since_ms = 5; i.until_ms = 5; }), bad_query},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.since_ms = kNow; }), bad_query},
      {{RuntimeState::Ready, logs_}, with([](auto& i) { i.levels = std::vector<std::string>{}; }), std::nullopt},
  };
  for (const auto& c : cases) {
    auto listed = runtime_log_list(c.scope, c.input, clock_);
    if (c.refusal) {
      ASSERT_FALSE(listed) << wire_text(c.scope.state);
      EXPECT_EQ(listed.error(), *c.refusal);
    } else {
      EXPECT_TRUE(listed) << wire_text(c.scope.state);
    }
  }
}

TEST_F(RuntimeLogCommands, ListAnswersTheNewestRecordsBeforeNow) {
  append(logs_ / "runtime.log", line(kNow + 1, "info", "t", "future") + line(kNow - 1, "warn", "t", "late") +
                                    line(kNow - 2, "info", "t", "early", ",\"error_code\":\"E\",\"message\":\"m\"") +
                                    "garbage\n");
  auto listed = runtime_log_list(ready(), {}, clock_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(result_json_text(*listed),
            R"({"records":[{"timestamp":"2024-01-31T08:05:09.041Z","timestampMs":1706688309041,"level":"warn",)"
            R"("target":"t","eventCode":"late"},{"timestamp":"2024-01-31T08:05:09.040Z","timestampMs":1706688309040,)"
            R"("level":"info","target":"t","eventCode":"early","errorCode":"E","message":"m"}],"corruptLines":1,)"
            R"("scannedFiles":1})");
}

TEST_F(RuntimeLogCommands, ExportWritesRedactedLinesOldestFirst) {
  {
    auto writer = open_runtime_log_writer(logs_);
    for (std::int64_t ms : {kNow - 3000, kNow - 1000}) {
      RuntimeLogRecord record = new_runtime_log_event(RuntimeLogLevel::Info, RuntimeLogEventCode::RuntimeStateReady);
      record.timestamp_ms = ms;
      ASSERT_TRUE(writer->emit(record));
    }
    RuntimeLogRecord failed = new_runtime_log_event(RuntimeLogLevel::Error, RuntimeLogEventCode::RuntimeStateFailed);
    failed.timestamp_ms = kNow - 2000;
    failed.error_code = "RUNTIME_NOT_READY";
    ASSERT_TRUE(writer->emit(failed));
    env_.writer = writer;  // the export waits for it to drain
    // Secrets that reached the file by mistake, in every field a line shows.
    append(logs_ / "runtime.log",
           line(kNow - 500, "info", "t", "leak", ",\"message\":\"token=sk-live-123456\"") +
               line(kNow - 400, "info", "Bearer abcdefghijklmnop", "leak") +
               line(kNow - 300, "info", "t", "api-key=abcd") +
               line(kNow - 200, "info", "t", "leak", ",\"error_code\":\"PASSWORD\"") +
               line(kNow - 100, "debug", "t", "plain", ",\"message\":\"kept as is\""));
    fs::create_directories(out_);
    dialogs_.script_save(out_ / "logs.txt");
    auto exported = runtime_log_export(ready(), {}, dialogs_, env_);
    ASSERT_TRUE(exported) << nlohmann::json(exported.error().to_json_value()).dump();
    const std::string expected =
        "已脱敏，不含敏感信息\n"
        "2024-01-31T08:05:06.042Z · info · runtime_state_ready · ombrix_runtime_safe\n"
        "2024-01-31T08:05:07.042Z · error · runtime_state_failed · ombrix_runtime_safe · RUNTIME_NOT_READY\n"
        "2024-01-31T08:05:08.042Z · info · runtime_state_ready · ombrix_runtime_safe\n"
        "2024-01-31T08:05:08.942Z · debug · plain · t · kept as is\n";
    EXPECT_EQ(read_file(out_ / "logs.txt"), expected);
    EXPECT_EQ(result_json_text(*exported), R"({"exported":true,"fileName":"logs.txt","byteLength":)" +
                                               std::to_string(expected.size()) + R"(,"entryCount":4})");
    EXPECT_EQ(files_in(out_), std::vector<fs::path>{"logs.txt"});
  }
  const auto requests = dialogs_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& dialog = std::get<platform::SaveFileDialog>(requests[0]);
  EXPECT_EQ(dialog.title, "导出运行时日志");
  EXPECT_EQ(dialog.file_name, default_export_file_name("runtime-logs-", kNow));
  ASSERT_EQ(dialog.filters.size(), 1u);
  EXPECT_EQ(dialog.filters[0].name, "Text");
  EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"txt"});
}

// Each field alone passes, the line they make together does not.
TEST_F(RuntimeLogCommands, ExportTestsTheWholeLineToo) {
  append(logs_ / "runtime.log", line(kNow - 200, "info", "y)", "at x(") + line(kNow - 100, "info", "y", "at x("));
  auto content = build_runtime_log_export(ready(), {}, nullptr, clock_);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->text, "已脱敏，不含敏感信息\n2024-01-31T08:05:08.942Z · info · at x( · y\n");
  EXPECT_EQ(content->entry_count, 1);
}

TEST_F(RuntimeLogCommands, ExportWithNoRecordsHoldsOnlyTheNoteAndCancelWritesNothing) {
  fs::create_directories(out_);
  RuntimeLogExportInput input;
  input.suggested_file_name = "  mine.txt ";
  dialogs_.script_save(out_ / "empty.txt");
  auto exported = runtime_log_export(ready(), input, dialogs_, env_);
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->entry_count, 0);
  EXPECT_EQ(read_file(out_ / "empty.txt"), "已脱敏，不含敏感信息\n");
  EXPECT_EQ(std::get<platform::SaveFileDialog>(dialogs_.requests()[0]).file_name, "mine.txt");

  dialogs_.script_save(std::nullopt);
  auto cancelled = runtime_log_export(ready(), {}, dialogs_, env_);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(result_json_text(*cancelled), R"({"exported":false})");
  EXPECT_EQ(files_in(out_), std::vector<fs::path>{"empty.txt"});
}

TEST_F(RuntimeLogCommands, ExportRefusesBeforeTheDialog) {
  RuntimeLogExportInput bad_name;
  bad_name.suggested_file_name = "a/b.txt";
  // The file name is checked even before the runtime state.
  auto refused = runtime_log_export({RuntimeState::Starting, logs_}, bad_name, dialogs_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "导出文件名只能是文件名，不能包含路径");
  refused = runtime_log_export({RuntimeState::Starting, logs_}, {}, dialogs_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code, StableErrorCode::RuntimeNotReady);

  // 2000 records of about 650 bytes: far over 1 MiB, refused whole.
  std::string words;
  while (words.size() < 600) words += "plain words ";
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += line(kNow - 3000 + i, "info", "t", "big", ",\"message\":\"" + words + "\"");
  }
  append(logs_ / "runtime.log", text);
  RuntimeLogExportInput all;
  all.limit = 2000;
  refused = runtime_log_export(ready(), all, dialogs_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, "导出内容超出 1 MiB 上限",
                                                 "请缩小时间范围或关键字后重试；未创建任何文件，不会截断导出"));
  EXPECT_TRUE(dialogs_.requests().empty());
}

TEST_F(RuntimeLogCommands, FailedWriteLeavesTheChosenFileAndNoTemporary) {
  fs::create_directories(out_);
  append(out_ / "keep.txt", "previous");
  append(logs_ / "runtime.log", line(kNow - 1, "info", "t", "e"));
  FaultInjectingFileSystem faulty(posix_file_system());
  env_.files.fs = &faulty;
  for (FsOperation op : {FsOperation::write, FsOperation::sync_file, FsOperation::rename}) {
    faulty.fail_call(op, faulty.calls(op) + 1, EIO);
    dialogs_.script_save(out_ / "keep.txt");
    auto refused = runtime_log_export(ready(), {}, dialogs_, env_);
    ASSERT_FALSE(refused) << fs_operation_name(op);
    EXPECT_EQ(refused.error(), ErrorEnvelope::make(StableErrorCode::ExportFailed, "未能写出运行时日志文件",
                                                   "请改选保存位置或检查磁盘空间后重试；未创建任何文件"));
    EXPECT_EQ(read_file(out_ / "keep.txt"), "previous");
    EXPECT_EQ(files_in(out_), std::vector<fs::path>{"keep.txt"}) << fs_operation_name(op);
  }
  // A path without a usable name is refused with the file-name record.
  dialogs_.script_save(out_ / "..");
  auto refused = runtime_log_export(ready(), {}, dialogs_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "无法确定导出文件名");
  // A folder that does not exist fails the write.
  dialogs_.script_save(dir_.path() / "missing" / "x.txt");
  refused = runtime_log_export(ready(), {}, dialogs_, env_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "未能写出运行时日志文件");
}

}  // namespace
}  // namespace ombrix::diagnostics
