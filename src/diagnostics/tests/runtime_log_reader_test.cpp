#include "diagnostics/runtime_log_reader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/clock.h"
#include "test_support/temp_dir.h"

namespace ombrix::diagnostics {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void append(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

std::string line_text(std::int64_t ms, std::string_view event, std::string_view message) {
  return "{\"timestamp_ms\":" + std::to_string(ms) + ",\"level\":\"info\",\"target\":\"t\",\"event_code\":\"" +
         std::string(event) + "\",\"message\":\"" + std::string(message) + "\"}\n";
}

RuntimeLogQuery everything() {
  RuntimeLogQuery query;
  query.until_ms = std::numeric_limits<std::int64_t>::max();
  query.limit = 2000;
  return query;
}

TEST(ParseRuntimeLogLine, AcceptsOnlyWellFormedRecords) {
  const struct {
    std::string line;
    bool valid;
  } cases[] = {
      {R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e"})", true},
      {R"(  {"timestamp_ms":5,"level":"info","target":"t","event_code":"e"}  )", true},
      {R"({"timestamp_ms":-5,"level":"trace","target":"","event_code":"anything"})", true},
      {R"({"timestamp_ms":5,"level":"error","target":"t","event_code":"e","error_code":null,"message":null})", true},
      {R"({"timestamp_ms":5,"level":"error","target":"t","event_code":"e","classification":"bind_error"})", true},
      {R"({"timestamp_ms":9223372036854775807,"level":"warn","target":"t","event_code":"e"})", true},
      {R"({})", false},
      {"not json", false},
      {R"([1,2])", false},
      {R"({"timestamp_ms":5,"level":"INFO","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":5,"level":"fatal","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":5.0,"level":"info","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":"5","level":"info","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":9223372036854775808,"level":"info","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":5,"level":"info","target":7,"event_code":"e"})", false},
      {R"({"timestamp_ms":5,"level":"info","target":"t"})", false},
      {R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e","error_code":7})", false},
      {R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e","message":{}})", false},
      {R"({"timestamp_ms":5,"level":"info","level":"info","target":"t","event_code":"e"})", false},
      {R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e"} {})", false},
      {R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e")", false},
      {std::string(200, '[') + std::string(200, ']'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_runtime_log_line(c.line).has_value(), c.valid) << c.line;

  // A repeated key inside a nested value is that value's business.
  EXPECT_TRUE(parse_runtime_log_line(
      R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e","extra":{"a":1,"a":2}})"));
  auto full = parse_runtime_log_line(
      R"({"timestamp_ms":7,"level":"warn","target":"x","event_code":"y","error_code":"E_1","message":"m"})");
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, (ParsedRuntimeLogRecord{7, "warn", "x", "y", "E_1", "m"}));
}

class RuntimeLogFiles : public ::testing::Test {
 protected:
  // Lines written by the real writer, as the runtime does.
  void write_with_writer(const std::vector<RuntimeLogRecord>& records) {
    auto writer = open_runtime_log_writer(dir_.path());
    for (const auto& record : records) ASSERT_TRUE(writer->emit(record));
    ASSERT_TRUE(writer->wait_until_drained(5s));
  }
  static RuntimeLogRecord record(std::int64_t ms, RuntimeLogLevel level, RuntimeLogEventCode code,
                                 std::optional<std::string> error_code = std::nullopt) {
    RuntimeLogRecord r;
    r.timestamp_ms = ms;
    r.level = level;
    r.event_code = code;
    r.error_code = std::move(error_code);
    return r;
  }

  test_support::TempDir dir_;
};

TEST_F(RuntimeLogFiles, NoFilesGiveNothing) {
  const auto read = read_runtime_log_records(dir_.path() / "absent", everything());
  EXPECT_TRUE(read.records.empty());
  EXPECT_EQ(read.corrupt_lines, 0u);
  EXPECT_EQ(read.scanned_files, 0u);
}

TEST_F(RuntimeLogFiles, ReadsWriterLinesCountsCorruptOnesAndSkipsUnreadableFiles) {
  write_with_writer({record(1000, RuntimeLogLevel::Info, RuntimeLogEventCode::AppStartupBegin),
                     record(2000, RuntimeLogLevel::Error, RuntimeLogEventCode::RuntimeStateFailed, "INTERNAL_ERROR"),
                     record(3000, RuntimeLogLevel::Info, RuntimeLogEventCode::RuntimeStateReady)});
  const fs::path current = dir_.path() / "runtime.log";
  append(current, "{}\nnot json\n\n   \n\r\n");
  append(current, R"({"timestamp_ms":4000,"level":"INFO","target":"t","event_code":"e"})" "\n");
  // A torn last line without its line feed is a line too.
  append(current, R"({"timestamp_ms":4000,"level":"info","tar)");
  // A rotated file with Windows line ends, and the emergency line.
  append(dir_.path() / "runtime.log.1",
         R"({"timestamp_ms":500,"level":"error","target":"ombrix_runtime_safe","event_code":"panic_emergency","classification":"bind_error"})"
         "\r\n");
  append(dir_.path() / "runtime.log.3", "{\"timestamp_ms\":1,\"level\":\"info\",\"target\":\"\xFF\",\"event_code\":\"e\"}\n");
  fs::create_directory(dir_.path() / "runtime.log.4");
  append(dir_.path() / "runtime.log.6", R"({"timestamp_ms":1,"level":"info","target":"t","event_code":"e"})" "\n");

  const auto read = read_runtime_log_records(dir_.path(), everything());
  EXPECT_EQ(read.scanned_files, 4u);  // runtime.log, .1, .3 and the folder .4
  EXPECT_EQ(read.corrupt_lines, 4u);
  ASSERT_EQ(read.records.size(), 4u);
  EXPECT_EQ(read.records[0], (ParsedRuntimeLogRecord{3000, "info", "ombrix_runtime_safe", "runtime_state_ready",
                                                     std::nullopt, std::nullopt}));
  EXPECT_EQ(read.records[1].error_code, "INTERNAL_ERROR");
  EXPECT_EQ(read.records[3].event_code, "panic_emergency");
  EXPECT_EQ(read.records[3].timestamp_ms, 500);
}

TEST_F(RuntimeLogFiles, FiltersOrdersAndCuts) {
  // Equal times: event code descending, then message ascending with none
  // first, then reading order.
  append(dir_.path() / "runtime.log",
         R"({"timestamp_ms":10,"level":"info","target":"first","event_code":"b","message":"z"}
{"timestamp_ms":10,"level":"info","target":"t","event_code":"a"}
{"timestamp_ms":10,"level":"warn","target":"t","event_code":"c"}
{"timestamp_ms":10,"level":"info","target":"second","event_code":"b","message":"z"}
{"timestamp_ms":10,"level":"info","target":"t","event_code":"b"}
{"timestamp_ms":10,"level":"info","target":"t","event_code":"b","message":"a"}
{"timestamp_ms":20,"level":"error","target":"t","event_code":"a"}
{"timestamp_ms":5,"level":"debug","target":"t","event_code":"z"}
)");
  auto read = read_runtime_log_records(dir_.path(), everything());
  std::vector<std::string> order;
  for (const auto& r : read.records) order.push_back(r.event_code + "/" + r.message.value_or("-") + "/" + r.target);
  EXPECT_EQ(order, (std::vector<std::string>{"a/-/t", "c/-/t", "b/-/t", "b/a/t", "b/z/first", "b/z/second", "a/-/t",
                                             "z/-/t"}));

  RuntimeLogQuery window = everything();
  window.since_ms = 10;  // inclusive
  window.until_ms = 20;  // exclusive
  EXPECT_EQ(read_runtime_log_records(dir_.path(), window).records.size(), 6u);

  RuntimeLogQuery levels = everything();
  levels.levels = {RuntimeLogLevel::Warn, RuntimeLogLevel::Error};
  read = read_runtime_log_records(dir_.path(), levels);
  ASSERT_EQ(read.records.size(), 2u);
  EXPECT_EQ(read.records[0].level, "error");
  EXPECT_EQ(read.records[1].level, "warn");

  RuntimeLogQuery limited = everything();
  limited.limit = 1;
  read = read_runtime_log_records(dir_.path(), limited);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].timestamp_ms, 20);
}

// The size limit is inclusive; a larger file is reported, not read, and
// the other files still count.
TEST_F(RuntimeLogFiles, AFileOverTheSizeLimitIsReportedUnreadable) {
  const std::string record = R"({"timestamp_ms":5,"level":"info","target":"t","event_code":"e"})";
  const auto file_of = [&](std::size_t bytes) {
    std::string text = record;
    text.append(bytes - record.size() - 1, ' ');
    text += '\n';
    return text;
  };
  append(dir_.path() / "runtime.log", file_of(kMaxRuntimeLogFileBytes));
  append(dir_.path() / "runtime.log.1", file_of(kMaxRuntimeLogFileBytes + 1));
  append(dir_.path() / "runtime.log.2", "\xFF\n" + record + "\n");
  const auto read = read_runtime_log_records(dir_.path(), everything());
  EXPECT_EQ(read.scanned_files, 3u);
  EXPECT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.unreadable_files,
            (std::vector<UnreadableLogFile>{{"runtime.log.1", UnreadableReason::TooLarge},
                                            {"runtime.log.2", UnreadableReason::NotUtf8}}));
}

// Only the best `limit` records are kept while reading, yet the answer is
// the one a full sort gives: newest first, ties in reading order, across
// files.
TEST_F(RuntimeLogFiles, BoundedReadingKeepsTheFullOrder) {
  std::vector<std::string> files(3);
  std::vector<std::pair<std::int64_t, std::string>> all;
  std::uint64_t state = 7;
  for (std::size_t f = 0; f < files.size(); ++f) {
    for (int i = 0; i < 300; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      const std::int64_t ms = static_cast<std::int64_t>((state >> 33) % 50);
      const std::string event = "e" + std::to_string(i % 3);
      files[f] += line_text(ms, event, "f" + std::to_string(f) + "-" + std::to_string(i));
      all.emplace_back(ms, event + "/" + "f" + std::to_string(f) + "-" + std::to_string(i));
    }
  }
  append(dir_.path() / "runtime.log", files[0]);
  append(dir_.path() / "runtime.log.1", files[1]);
  append(dir_.path() / "runtime.log.2", files[2]);
  RuntimeLogQuery query = everything();
  const auto full = read_runtime_log_records(dir_.path(), query);
  ASSERT_EQ(full.records.size(), 900u);
  for (std::size_t limit : {1u, 7u, 100u, 899u}) {
    query.limit = limit;
    const auto cut = read_runtime_log_records(dir_.path(), query);
    ASSERT_EQ(cut.records.size(), limit);
    for (std::size_t i = 0; i < limit; ++i) EXPECT_EQ(cut.records[i], full.records[i]) << limit << " " << i;
  }
  for (std::size_t i = 1; i < full.records.size(); ++i) {
    const auto& a = full.records[i - 1];
    const auto& b = full.records[i];
    ASSERT_TRUE(a.timestamp_ms > b.timestamp_ms ||
                (a.timestamp_ms == b.timestamp_ms && a.event_code >= b.event_code));
  }
}

}  // namespace
}  // namespace ombrix::diagnostics
