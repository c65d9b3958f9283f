/*
 * These tests pin down a runtime log that turns records into single JSON lines and appends them to
 * a file from a background thread. The formatter tests compare exact text and need no files. The
 * writer tests share a fixture with a fresh temporary folder: they emit records, wait until the
 * queue is drained, and only then read the files back. Where timing matters, a hook run before an
 * append blocks the writer thread or makes the append fail. The last group covers what happens
 * when a writer is released and which writer the process-wide slot keeps.
 */
#include "logging/runtime_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "core/clock.h"

namespace ombrix {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// One fixed timestamp for the test records, so that formatting the same record twice gives
// identical text and expected lines can be built with the formatter itself.
constexpr std::int64_t kTime = 1700000000000;

// Gives each test its own directory tree. The log folder is only named here, not created, so a
// test that opens a writer also checks that missing parent folders are made.
class RuntimeLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/ombrix-runtime-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    folder_ = root_ / "data" / "domain" / "logs";
  }
  void TearDown() override {
    // The error code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path log_file() const { return folder_ / "runtime.log"; }

  fs::path root_;
  fs::path folder_;
};

// Builds a record whose optional fields stay unset unless given. With the defaults its line is 109
// bytes long, a size the rotation tests depend on through format_safe_log_line.
RuntimeLogRecord record(RuntimeLogEventCode code = RuntimeLogEventCode::AppStartupBegin,
                        std::optional<std::string> error_code = std::nullopt,
                        std::optional<std::string> message = std::nullopt) {
  RuntimeLogRecord r;
  r.timestamp_ms = kTime;
  r.level = RuntimeLogLevel::Info;
  r.event_code = code;
  r.error_code = std::move(error_code);
  r.message = std::move(message);
  return r;
}

// Varies only the message. The line is then 122 bytes plus the message, as long as the message is
// kept and nothing in it needs escaping.
RuntimeLogRecord with_message(std::string message) {
  return record(RuntimeLogEventCode::AppStartupBegin, std::nullopt, std::move(message));
}

// A file that cannot be opened yields an empty string, not an error, so scanning thread names
// tolerates a thread that ends in the meantime.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A missing file gives no lines, which lets the polling loops call this before the log exists. The
// newline is stripped, and a last line without one would still be counted.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A file of `size` bytes without writing them (sparse).
void make_file_of_size(const fs::path& path, std::uint64_t size) {
  // O_TRUNC discards earlier content, so the final size depends on ftruncate alone. A failed
  // assertion here leaves only this helper; the calling test goes on.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  ::close(fd);
}

// Replaces the whole file. The parent folder must already exist, because a stream that failed to
// open drops the text silently.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Holds the writer thread inside its next append until released.
class AppendGate {
 public:
  // The returned function captures this, so the gate must outlive every append that may still call
  // it. It returns true, which lets the append go ahead once the gate is open.
  std::function<bool()> hook() {
    return [this] {
      std::unique_lock lock(mutex_);
      // The entry is counted before blocking, so a test can tell that the thread has arrived while
      // it is still held.
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return open_; });
      return true;
    };
  }
  // Tests the condition under the mutex, so an entry that happened before this call is seen and no
  // wake-up is missed.
  void wait_entered(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= count; });
  }
  // Opening is permanent: later appends pass straight through, so one call is enough to let a
  // whole queue run out.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Total entries since construction, not the number waiting now. With a single writer thread it
  // cannot pass 1 until the gate opens.
  int entered_ = 0;
  bool open_ = false;
};

// ---------------------------------------------------------------------------
// The safe line.

TEST(FormatSafeLogLine, CompactKeysInFixedOrder) {
  EXPECT_EQ(format_safe_log_line(record()),
            R"({"timestamp_ms":1700000000000,"level":"info","target":"ombrix_runtime_safe",)"
            R"("event_code":"app_startup_begin"})");

  // The quotes inside the message show that values are escaped and that the optional fields come
  // last, error code before message.
  RuntimeLogRecord full = record(RuntimeLogEventCode::RuntimeStateFailed, "INTERNAL_ERROR", "kind=state \"x\"");
  full.level = RuntimeLogLevel::Error;
  EXPECT_EQ(format_safe_log_line(full),
            R"({"timestamp_ms":1700000000000,"level":"error","target":"ombrix_runtime_safe",)"
            R"("event_code":"runtime_state_failed","error_code":"INTERNAL_ERROR","message":"kind=state \"x\""})");
}

TEST(FormatSafeLogLine, LevelAndEventCodeTexts) {
  // These texts end up in the log lines, so changing one changes the format of the file.
  const std::pair<RuntimeLogLevel, std::string_view> levels[] = {
      {RuntimeLogLevel::Trace, "trace"}, {RuntimeLogLevel::Debug, "debug"}, {RuntimeLogLevel::Info, "info"},
      {RuntimeLogLevel::Warn, "warn"},   {RuntimeLogLevel::Error, "error"},
  };
  for (const auto& [level, text] : levels) EXPECT_EQ(runtime_log_level_text(level), text);
  const std::pair<RuntimeLogEventCode, std::string_view> codes[] = {
      {RuntimeLogEventCode::AppStartupBegin, "app_startup_begin"},
      {RuntimeLogEventCode::BindPortFailed, "bind_port_failed"},
      {RuntimeLogEventCode::MigrationGateFailed, "migration_gate_failed"},
      {RuntimeLogEventCode::RuntimeStateFailed, "runtime_state_failed"},
      {RuntimeLogEventCode::RuntimeStateReady, "runtime_state_ready"},
      {RuntimeLogEventCode::PanicEmergency, "panic_emergency"},
      {RuntimeLogEventCode::KnowledgeModelPrepFailed, "knowledge_model_prep_failed"},
  };
  for (const auto& [code, text] : codes) EXPECT_EQ(runtime_log_event_code_text(code), text);
}

TEST(FormatSafeLogLine, ErrorCodeRetention) {
  const std::string base = *format_safe_log_line(record());
  // Cuts the closing brace off the plain line and appends the error code as the last field, giving
  // the text expected when the code is kept.
  const auto with_code = [&](const std::string& code) {
    return base.substr(0, base.size() - 1) + R"(,"error_code":")" + code + "\"}";
  };
  struct Case {
    std::string code;
    bool kept;
  };
  // Kept codes have 1 to 64 characters from A-Z, 0-9 and underscore. The last case is a capital
  // letter outside ASCII, so a test for upper case alone would not be enough.
  const std::vector<Case> cases = {
      {"RUNTIME_NOT_READY", true}, {std::string(64, 'A'), true}, {"A1_9", true},
      {std::string(65, 'A'), false}, {"", false}, {"RUNTIME_not_READY", false},
      {"RUNTIME-NOT-READY", false}, {"RUNTIME NOT", false}, {"\xC3\x84", false},
  };
  for (const Case& c : cases) {
    const auto line = format_safe_log_line(record(RuntimeLogEventCode::AppStartupBegin, c.code));
    // A refused code costs only its own field: the rest of the line is still produced, identical
    // to one without a code.
    EXPECT_EQ(line, c.kept ? with_code(c.code) : base) << c.code;
  }
}

TEST(FormatSafeLogLine, MessageRetention) {
  const std::string base = *format_safe_log_line(record());
  std::string chars_280;
  while (chars_280.size() < 280) chars_280 += "x-";
  // Exactly 280 characters, the longest message that is kept. Its line has 122 + 280 = 402 bytes,
  // so the line limit plays no part in these cases.
  chars_280.resize(280);
  struct Case {
    std::string message;
    bool kept;
  };
  // Unlike an empty error code, an empty message is kept and written as an empty string.
  const std::vector<Case> cases = {
      {"", true},
      {"kind=ok", true},
      {chars_280, true},
      {chars_280 + "x", false},
      {"could not read the token", false},  // sensitive word
      {"open /home/me/file", false},        // path
      {"bad \xFF byte", false},              // not UTF-8
  };
  for (const Case& c : cases) {
    const auto line = format_safe_log_line(with_message(c.message));
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->find("\"message\"") != std::string::npos, c.kept) << c.message;
    if (!c.kept) {
      EXPECT_EQ(*line, base);
    }
  }
}

// The limit is on bytes of the whole line, the message rule on code points.
TEST(FormatSafeLogLine, LineOf512BytesIsKeptAnd513Rejected) {
  // The empty message is present on purpose: its key and quotes are then part of the measured
  // overhead, and each added message byte lengthens the line by exactly one.
  RuntimeLogRecord r = record(RuntimeLogEventCode::RuntimeStateFailed, std::string(64, 'E'), "");
  const std::size_t overhead = format_safe_log_line(r)->size();
  ASSERT_LT(overhead, 512u);
  // The overhead is 205 bytes, which leaves 307 for the message. With 307 - 279 = 28 two-byte
  // letters and 251 ASCII characters, the message has 279 code points.
  const std::size_t message_bytes = 512 - overhead;
  // Two-byte letters keep the message within 280 code points for both sizes.
  const std::size_t two_byte = message_bytes - 279;
  std::string message;
  for (std::size_t i = 0; i < two_byte; ++i) message += "\xC3\xA9";  // é
  while (message.size() < message_bytes) message += message.size() % 2 == 0 ? "x" : "-";
  r.message = message;
  const auto exact = format_safe_log_line(r);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 512u);
  EXPECT_NE(exact->find(message), std::string::npos);

  // The extra character makes 280 code points, still allowed for a message. Only the line limit
  // can refuse this one, and it rejects the whole record instead of dropping the message.
  r.message = message + "x";
  EXPECT_EQ(format_safe_log_line(r), std::nullopt);
}

TEST(FormatSafeLogLine, MessageOf280ChineseCharactersMakesTheLineTooLong) {
  std::string message;
  // Each character takes three bytes, so the message passes the 280 code point rule but needs 840
  // bytes. The 100 characters below need 300, for a line of 422 bytes.
  for (int i = 0; i < 280; ++i) message += "\xE4\xB8\xAD";  // 中
  EXPECT_EQ(format_safe_log_line(with_message(message)), std::nullopt);
  std::string shorter;
  for (int i = 0; i < 100; ++i) shorter += "\xE4\xB8\xAD";
  EXPECT_TRUE(format_safe_log_line(with_message(shorter)).has_value());
}

TEST(NewRuntimeLogEvent, StampsTheClockAndNothingElse) {
  // A manual clock makes the timestamp exact, so the test does not depend on the real time.
  ManualClock clock(kTime);
  const RuntimeLogRecord r = new_runtime_log_event(RuntimeLogLevel::Warn, RuntimeLogEventCode::BindPortFailed, clock);
  EXPECT_EQ(r.timestamp_ms, kTime);
  EXPECT_EQ(r.level, RuntimeLogLevel::Warn);
  EXPECT_EQ(r.event_code, RuntimeLogEventCode::BindPortFailed);
  EXPECT_FALSE(r.error_code.has_value());
  EXPECT_FALSE(r.message.has_value());
}

// ---------------------------------------------------------------------------
// The writer.

TEST_F(RuntimeLogTest, WritesLinesInOrderFromANamedThread) {
  // Opening alone must create the folder; the check below runs before anything is emitted.
  auto writer = open_runtime_log_writer(folder_);
  ASSERT_TRUE(writer->is_open());
  EXPECT_TRUE(fs::is_directory(folder_));
  const std::vector<RuntimeLogRecord> records = {
      record(RuntimeLogEventCode::AppStartupBegin),
      record(RuntimeLogEventCode::BindPortFailed, "RUNTIME_NOT_READY"),
      record(RuntimeLogEventCode::RuntimeStateReady),
  };
  for (const RuntimeLogRecord& r : records) EXPECT_TRUE(writer->emit(r));
  // emit only queues the line, so the file and the written count can be compared only after the
  // drain.
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
  EXPECT_EQ(writer->enqueued_count(), 3u);
  EXPECT_EQ(writer->written_count(), 3u);

  std::string expected;
  for (const RuntimeLogRecord& r : records) expected += *format_safe_log_line(r) + "\n";
  EXPECT_EQ(read_file(log_file()), expected);

  bool named = false;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    // Linux keeps at most 15 characters of a thread name, and this one uses all of them; /proc
    // adds the newline. The writer must still be alive here, or its thread would be gone.
    if (read_file(task.path() / "comm") == "runtime-log-wri\n") named = true;
  }
  EXPECT_TRUE(named);
}

TEST_F(RuntimeLogTest, UnsafeRecordsAreNotWritten) {
  auto writer = open_runtime_log_writer(folder_);
  std::string long_message;
  for (int i = 0; i < 280; ++i) long_message += "\xE4\xB8\xAD";
  // An overlong line is refused by emit itself and never queued. Were it counted as queued, the
  // drain below would time out.
  EXPECT_FALSE(writer->emit(with_message(long_message)));
  EXPECT_TRUE(writer->emit(with_message("kind=ok")));
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
  EXPECT_EQ(read_lines(log_file()), std::vector<std::string>{*format_safe_log_line(with_message("kind=ok"))});
}

TEST_F(RuntimeLogTest, ConcurrentEmittersKeepLinesWhole) {
  auto writer = open_runtime_log_writer(folder_);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&writer, t] {
      // 8 threads with 100 lines each make 800, which fits the queue of 1024 even if the writer
      // thread never got to run, so no line may be dropped.
      for (int i = 0; i < 100; ++i) writer->emit(with_message("kind=t" + std::to_string(t) + "-" + std::to_string(i)));
    });
  }
  // Join before draining: a drain during the emits could succeed between two lines and leave later
  // ones unwritten when the file is read.
  for (std::thread& thread : threads) thread.join();
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(10000)));
  const std::vector<std::string> lines = read_lines(log_file());
  EXPECT_EQ(lines.size(), 800u);
  for (const std::string& line : lines) {
    // Two lines run together or split apart would break the expected start or end of a line, or
    // the total count.
    EXPECT_EQ(line.rfind("{\"timestamp_ms\":", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
}

TEST_F(RuntimeLogTest, FullQueueDropsWithoutWaiting) {
  AppendGate gate;
  auto writer = open_runtime_log_writer(folder_, {.before_append = gate.hook()});
  ASSERT_TRUE(writer->emit(with_message("kind=first")));
  // Without this wait the first line might still occupy a queue slot, and the loop below would
  // then fail one line early.
  gate.wait_entered(1);  // the first line is off the queue, in the writer's hands

  for (std::size_t i = 0; i < kRuntimeLogQueueCapacity; ++i) {
    ASSERT_TRUE(writer->emit(with_message("kind=" + std::to_string(i)))) << i;
  }
  EXPECT_FALSE(writer->emit(with_message("kind=dropped")));
  // The dropped line is not counted. Only the held line and the full queue are, which makes 1024 +
  // 1 = 1025.
  EXPECT_EQ(writer->enqueued_count(), kRuntimeLogQueueCapacity + 1);
  EXPECT_FALSE(writer->wait_until_drained(milliseconds(5)));

  gate.open();
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(10000)));
  const std::vector<std::string> lines = read_lines(log_file());
  ASSERT_EQ(lines.size(), kRuntimeLogQueueCapacity + 1);
  EXPECT_NE(lines.front().find("kind=first"), std::string::npos);
  // The last accepted index is 1023, so lines that were already queued are neither replaced nor
  // reordered by the refused one.
  EXPECT_NE(lines.back().find("kind=1023"), std::string::npos);
}

TEST_F(RuntimeLogTest, FailedAppendLosesTheLineAndDrainWaitsReportFalse) {
  int calls = 0;  // only the writer thread touches it
  // Returning false stands for a failed append. Only the first call does so, which loses the first
  // line and lets the second through.
  auto writer = open_runtime_log_writer(folder_, {.before_append = [&calls] { return ++calls != 1; }});
  writer->emit(with_message("kind=lost"));
  writer->emit(with_message("kind=kept"));
  const auto start = std::chrono::steady_clock::now();
  // A lost line stays in the enqueued count but never reaches the written count, so the drain
  // cannot succeed and uses up its whole timeout.
  EXPECT_FALSE(writer->wait_until_drained(milliseconds(100)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(100));
  // The drain cannot signal success here, so the test polls the written count instead, for about
  // five seconds at most.
  for (int i = 0; i < 500 && writer->written_count() < 1; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(writer->written_count(), 1u);
  EXPECT_FALSE(writer->wait_until_drained(milliseconds(0)));
  EXPECT_EQ(read_lines(log_file()), std::vector<std::string>{*format_safe_log_line(with_message("kind=kept"))});
}

TEST_F(RuntimeLogTest, DeletedFolderIsRecreatedByTheNextLine) {
  auto writer = open_runtime_log_writer(folder_);
  writer->emit(with_message("kind=one"));
  // The first line must be on disk before the folder goes, or it could land in the recreated file
  // next to the second.
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
  // Removes the parents as well, so the writer has to rebuild the whole path and cannot go on
  // appending to a deleted file.
  fs::remove_all(root_ / "data");
  writer->emit(with_message("kind=two"));
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
  EXPECT_EQ(read_lines(log_file()), std::vector<std::string>{*format_safe_log_line(with_message("kind=two"))});
}

TEST_F(RuntimeLogTest, FolderThatCannotBeCreatedGivesAClosedWriter) {
  // A regular file in the middle of the path makes creating the folder fail whatever the user's
  // permissions are.
  write_text(root_ / "blocker", "a file, not a folder");
  auto writer = open_runtime_log_writer(root_ / "blocker" / "logs");
  EXPECT_FALSE(writer->is_open());
  EXPECT_FALSE(writer->emit(record()));
  EXPECT_EQ(writer->enqueued_count(), 0u);
  // Nothing was queued, so even a zero timeout reports a drained writer.
  EXPECT_TRUE(writer->wait_until_drained(milliseconds(0)));
}

// ---------------------------------------------------------------------------
// Rotation and clean-up.

// "runtime.log" is rotated once a write leaves it above 5 MiB, not at 5 MiB.
TEST_F(RuntimeLogTest, RotatesOnlyAboveFiveMebibytesAfterAWrite) {
  const std::string line = *format_safe_log_line(with_message("kind=x"));
  for (const std::uint64_t size_after_write : {kRuntimeLogRotationBytes, kRuntimeLogRotationBytes + 1}) {
    SCOPED_TRACE(size_after_write);
    fs::remove_all(folder_);
    auto writer = open_runtime_log_writer(folder_);
    // Leaves room for the line and its newline. The line has 128 bytes, so the file starts 129
    // bytes below the target size and one write lands exactly on it.
    make_file_of_size(log_file(), size_after_write - line.size() - 1);
    writer->emit(with_message("kind=x"));
    ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
    const bool rotated = size_after_write > kRuntimeLogRotationBytes;
    // The files are checked right after the drain, so a rotation must be complete before its line
    // counts as drained.
    EXPECT_EQ(fs::exists(log_file()), !rotated);
    const fs::path holder = rotated ? folder_ / "runtime.log.1" : log_file();
    EXPECT_EQ(fs::file_size(holder), size_after_write);
    if (rotated) {
      // Rotation leaves no live log behind; the next line creates it again.
      writer->emit(with_message("kind=y"));
      ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
      EXPECT_EQ(read_lines(log_file()), std::vector<std::string>{*format_safe_log_line(with_message("kind=y"))});
    }
  }
}

TEST_F(RuntimeLogTest, RotationShiftsNumberedFilesAndDropsTheOldest) {
  auto writer = open_runtime_log_writer(folder_);
  for (int n = 1; n <= 5; ++n) write_text(folder_ / ("runtime.log." + std::to_string(n)), "old " + std::to_string(n));
  // At exactly the limit, any line pushes the file over it and triggers one rotation.
  make_file_of_size(log_file(), kRuntimeLogRotationBytes);
  writer->emit(record());
  ASSERT_TRUE(writer->wait_until_drained(milliseconds(5000)));
  EXPECT_FALSE(fs::exists(log_file()));
  EXPECT_EQ(fs::file_size(folder_ / "runtime.log.1"), kRuntimeLogRotationBytes + format_safe_log_line(record())->size() + 1);
  for (int n = 2; n <= 5; ++n) {
    // Each number moves up by one, so file 2 now holds "old 1". The former file 5 is dropped, and
    // no file 6 may appear.
    EXPECT_EQ(read_file(folder_ / ("runtime.log." + std::to_string(n))), "old " + std::to_string(n - 1));
  }
  EXPECT_FALSE(fs::exists(folder_ / "runtime.log.6"));
}

TEST_F(RuntimeLogTest, OpeningRotatesAnOversizedLogFirst) {
  for (const std::uint64_t size : {kRuntimeLogRotationBytes, kRuntimeLogRotationBytes + 1}) {
    SCOPED_TRACE(size);
    // Each round starts from an empty folder, so a numbered file can only come from the opening
    // that follows.
    fs::remove_all(folder_);
    fs::create_directories(folder_);
    make_file_of_size(log_file(), size);
    auto writer = open_runtime_log_writer(folder_);
    const bool rotated = size > kRuntimeLogRotationBytes;
    EXPECT_EQ(fs::exists(folder_ / "runtime.log.1"), rotated);
    EXPECT_EQ(fs::exists(log_file()), !rotated);
  }
}

TEST_F(RuntimeLogTest, OpeningDeletesNumberedFilesAboveFive) {
  fs::create_directories(folder_);
  // The suffix is read as a number with an optional plus sign and leading zeros, so "+9" and "006"
  // count as 9 and 6. Digits too many for 64 bits still count as above five.
  const std::vector<std::string> doomed = {"runtime.log.6", "runtime.log.7", "runtime.log.+9", "runtime.log.006",
                                           "runtime.log.99999999999999999999999"};
  // These are either numbers up to five, such as "05" and "+5", or suffixes that are no such
  // number, such as "-7", "7x" and a lone plus sign. The last two differ in the base name.
  const std::vector<std::string> kept = {"runtime.log",    "runtime.log.5",  "runtime.log.05", "runtime.log.+5",
                                         "runtime.log.old", "runtime.log.",  "runtime.log.+",  "runtime.log.-7",
                                         "runtime.log.7x", "runtime.log.0",  "other.log.9",    "runtime.logs.9"};
  for (const std::string& name : doomed) write_text(folder_ / name, "x");
  for (const std::string& name : kept) write_text(folder_ / name, "x");
  fs::create_directories(folder_ / "runtime.log.8");  // not a file: left alone

  auto writer = open_runtime_log_writer(folder_);
  for (const std::string& name : doomed) EXPECT_FALSE(fs::exists(folder_ / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(fs::exists(folder_ / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder_ / "runtime.log.8"));
}

// ---------------------------------------------------------------------------
// Releasing and installing.

TEST_F(RuntimeLogTest, ReleaseWritesQueuedLinesAndJoins) {
  auto writer = open_runtime_log_writer(folder_);
  for (int i = 0; i < 20; ++i) writer->emit(with_message("kind=" + std::to_string(i)));
  const auto start = std::chrono::steady_clock::now();
  // Resetting drops the last reference, and the lines still queued must be on disk when it
  // returns.
  writer.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(300));
  EXPECT_EQ(read_lines(log_file()).size(), 20u);
}

TEST_F(RuntimeLogTest, ReleaseLeavesAStuckThreadUnjoined) {
  // The gate is shared with the hook because the writer thread outlives the writer here and still
  // uses the gate afterwards.
  auto gate = std::make_shared<AppendGate>();
  auto writer = open_runtime_log_writer(folder_, {.before_append = [gate] { return gate->hook()(); }});
  writer->emit(with_message("kind=stuck"));
  writer->emit(with_message("kind=queued"));
  gate->wait_entered(1);
  const auto start = std::chrono::steady_clock::now();
  writer.reset();
  const auto waited = std::chrono::steady_clock::now() - start;
  // Release gives a blocked thread a bounded time to finish and then returns without it. The lower
  // limit proves that it waited at all, the upper one that it gave up.
  EXPECT_GE(waited, milliseconds(250));
  EXPECT_LT(waited, milliseconds(2000));

  // The detached thread still owns what it needs and finishes its lines.
  gate->open();
  // The writer is gone, so there is no drain to wait on; the test polls the file for both lines
  // before the teardown removes the folder.
  for (int i = 0; i < 500 && read_lines(log_file()).size() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_EQ(read_lines(log_file()).size(), 2u);
}

// The only test that touches the process-wide slot.
TEST_F(RuntimeLogTest, FirstInstalledWriterWinsAndReceivesEmits) {
  emit_runtime_log_record(record());  // nothing installed: discarded quietly
  EXPECT_FALSE(installed_runtime_log_writer());
  // Done before any real install: if a null writer took the slot, the first real one would be
  // refused below.
  install_runtime_log_writer(nullptr);
  EXPECT_FALSE(installed_runtime_log_writer());

  auto first = open_runtime_log_writer(folder_);
  // The test keeps only weak references, so the slot alone keeps the installed writer alive and a
  // refused one can be seen to expire.
  std::weak_ptr<RuntimeLogWriter> first_weak = first;
  install_runtime_log_writer(std::move(first));

  const fs::path second_folder = root_ / "second";
  auto second = open_runtime_log_writer(second_folder);
  std::weak_ptr<RuntimeLogWriter> second_weak = second;
  const auto start = std::chrono::steady_clock::now();
  install_runtime_log_writer(std::move(second));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
  EXPECT_TRUE(second_weak.expired());  // refused and released
  EXPECT_TRUE(installed_runtime_log_writer() == first_weak.lock());

  emit_runtime_log_record(record(RuntimeLogEventCode::RuntimeStateReady));
  ASSERT_TRUE(installed_runtime_log_writer()->wait_until_drained(milliseconds(5000)));
  EXPECT_EQ(read_lines(log_file()),
            std::vector<std::string>{*format_safe_log_line(record(RuntimeLogEventCode::RuntimeStateReady))});
  EXPECT_FALSE(fs::exists(second_folder / "runtime.log"));
}

}  // namespace
}  // namespace ombrix
