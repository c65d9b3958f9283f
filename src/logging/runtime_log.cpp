#include "logging/runtime_log.h"

#include "core/utf8.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <shared_mutex>
#include <system_error>
#include <vector>

#include "core/file_system.h"
#include "core/json_writer.h"
#include "logging/redaction.h"

namespace ombrix {

namespace fs = std::filesystem;

struct RuntimeLogWriter::Channel {
  fs::path folder;
  std::function<bool()> before_append;

  std::mutex mutex;
  std::condition_variable line_ready;
  std::deque<std::string> lines;
  bool sender_gone = false;
  bool reader_gone = false;

  std::atomic<std::uint64_t> enqueued{0};
  std::atomic<std::uint64_t> written{0};

  // Never waits for anything but the short critical section of the queue.
  bool offer(std::string line) {
    {
      std::lock_guard lock(mutex);
      if (reader_gone || lines.size() >= kRuntimeLogQueueCapacity) return false;
      lines.push_back(std::move(line));
    }
    line_ready.notify_one();
    return true;
  }

  // The next line, waiting while the queue is empty; nothing once the queue
  // is empty and the sending end is gone.
  std::optional<std::string> take() {
    std::unique_lock lock(mutex);
    line_ready.wait(lock, [&] { return !lines.empty() || sender_gone; });
    if (lines.empty()) return std::nullopt;
    std::string line = std::move(lines.front());
    lines.pop_front();
    return line;
  }

  void mark_reader_gone() {
    std::lock_guard lock(mutex);
    reader_gone = true;
  }
};

namespace {

constexpr std::chrono::milliseconds kReleaseJoinLimit{300};
constexpr std::size_t kMaxErrorCodeBytes = 64;
constexpr std::size_t kMaxMessageCodePoints = 280;
// Linux keeps 15 bytes of a thread name.
constexpr char kWriterThreadName[] = "runtime-log-wri";

// ---------------------------------------------------------------------------
// Safe line.

bool is_retained_error_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxErrorCodeBytes) return false;
  for (char c : code) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}


bool is_retained_message(std::string_view message) {
  const std::optional<std::size_t> code_points = utf8_code_points(message);
  if (!code_points || *code_points > kMaxMessageCodePoints) return false;
  return !classify_sensitive_key(message).has_value();
}

// ---------------------------------------------------------------------------
// Files.

std::string numbered_name(const fs::path& log_file, int n) {
  return log_file.native() + "." + std::to_string(n);
}

bool file_exists(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

// runtime.log.4 -> .5 and so on down to runtime.log -> .1, dropping the
// oldest. Every step is tried even when an earlier one failed.
void rotate(const fs::path& log_file) {
  ::unlink(numbered_name(log_file, kRuntimeLogKeptFiles).c_str());
  for (int n = kRuntimeLogKeptFiles - 1; n >= 1; --n) {
    const std::string from = numbered_name(log_file, n);
    if (file_exists(from)) ::rename(from.c_str(), numbered_name(log_file, n + 1).c_str());
  }
  ::rename(log_file.c_str(), numbered_name(log_file, 1).c_str());
}

// True for "+"? followed by decimal digits whose value exceeds the number of
// kept files, however many digits there are.
bool is_stray_rotation_suffix(std::string_view suffix) {
  if (!suffix.empty() && suffix.front() == '+') suffix.remove_prefix(1);
  if (suffix.empty()) return false;
  for (char c : suffix) {
    if (c < '0' || c > '9') return false;
  }
  const std::size_t first_nonzero = suffix.find_first_not_of('0');
  if (first_nonzero == std::string_view::npos) return false;
  suffix.remove_prefix(first_nonzero);
  return suffix.size() > 1 || suffix.front() - '0' > kRuntimeLogKeptFiles;
}

// Numbered files left behind by a build that kept more of them.
void remove_stray_rotations(const fs::path& folder) {
  const std::string prefix = std::string(kRuntimeLogFileName) + ".";
  std::vector<fs::path> doomed;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > prefix.size() && name.starts_with(prefix) &&
        is_stray_rotation_suffix(std::string_view(name).substr(prefix.size()))) {
      doomed.push_back(it->path());
    }
  }
  for (const fs::path& path : doomed) ::unlink(path.c_str());
}

bool is_oversized(std::uint64_t size) { return size > kRuntimeLogRotationBytes; }

bool write_fully(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One line: the file is opened and closed around every line so that no
// handle stays open, readers and the emergency writer can open it at any
// time, and a deleted folder comes back with the next line.
bool append_line(const RuntimeLogWriter::Channel& channel, const fs::path& log_file,
                 const std::string& line) noexcept {
  try {
    if (channel.before_append && !channel.before_append()) return false;
    std::error_code ec;
    if (!fs::exists(channel.folder, ec)) {
      if (!posix_file_system().create_directories(channel.folder)) return false;
    }
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer += line;
    buffer += '\n';
    // The log names files and clients: private to the user like the rest.
    const int fd = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write_fully(fd, buffer);
    struct stat info {};
    const bool have_size = written && ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!written) return false;
    if (have_size && is_oversized(static_cast<std::uint64_t>(info.st_size))) rotate(log_file);
    return true;
  } catch (...) {
    return false;
  }
}

void run_writer_thread(std::shared_ptr<RuntimeLogWriter::Channel> channel) {
  pthread_setname_np(pthread_self(), kWriterThreadName);
  const fs::path log_file = channel->folder / kRuntimeLogFileName;
  while (std::optional<std::string> line = channel->take()) {
    if (append_line(*channel, log_file, *line)) channel->written.fetch_add(1);
  }
  channel->mark_reader_gone();
}

// ---------------------------------------------------------------------------
// The process-wide slot. Deliberately never destroyed: lines still queued
// when the process ends are lost rather than making exit wait for the disk.

struct WriterSlot {
  std::shared_mutex mutex;
  std::shared_ptr<RuntimeLogWriter> writer;
};

WriterSlot& writer_slot() {
  static WriterSlot* const slot = new WriterSlot();
  return *slot;
}

}  // namespace

std::string_view runtime_log_level_text(RuntimeLogLevel level) {
  switch (level) {
    case RuntimeLogLevel::Trace: return "trace";
    case RuntimeLogLevel::Debug: return "debug";
    case RuntimeLogLevel::Info: return "info";
    case RuntimeLogLevel::Warn: return "warn";
    case RuntimeLogLevel::Error: return "error";
  }
  return "error";
}

std::string_view runtime_log_event_code_text(RuntimeLogEventCode code) {
  switch (code) {
    case RuntimeLogEventCode::AppStartupBegin: return "app_startup_begin";
    case RuntimeLogEventCode::BindPortFailed: return "bind_port_failed";
    case RuntimeLogEventCode::MigrationGateFailed: return "migration_gate_failed";
    case RuntimeLogEventCode::RuntimeStateFailed: return "runtime_state_failed";
    case RuntimeLogEventCode::RuntimeStateReady: return "runtime_state_ready";
    case RuntimeLogEventCode::PanicEmergency: return "panic_emergency";
    case RuntimeLogEventCode::KnowledgeModelPrepFailed: return "knowledge_model_prep_failed";
  }
  return "panic_emergency";
}

RuntimeLogRecord new_runtime_log_event(RuntimeLogLevel level, RuntimeLogEventCode event_code,
                                       const Clock& clock) {
  RuntimeLogRecord record;
  record.timestamp_ms = clock.now_epoch_ms();
  record.level = level;
  record.event_code = event_code;
  return record;
}

std::optional<std::string> format_safe_log_line(const RuntimeLogRecord& record) {
  JsonWriter json;
  json.begin_object()
      .member("timestamp_ms", record.timestamp_ms)
      .member("level", runtime_log_level_text(record.level))
      .member("target", kRuntimeLogTarget)
      .member("event_code", runtime_log_event_code_text(record.event_code));
  if (record.error_code && is_retained_error_code(*record.error_code)) {
    json.member("error_code", std::string_view(*record.error_code));
  }
  if (record.message && is_retained_message(*record.message)) {
    json.member("message", std::string_view(*record.message));
  }
  json.end_object();
  std::string line = json.take();
  if (line.size() > kRuntimeLogMaxLineBytes) return std::nullopt;
  return line;
}

// A thread stuck on a slow disk keeps its own reference to the channel, so
// it can safely outlive the writer.
RuntimeLogWriter::RuntimeLogWriter(fs::path folder) : folder_(std::move(folder)), thread_(kReleaseJoinLimit) {}

RuntimeLogWriter::~RuntimeLogWriter() {
  if (!channel_) return;
  {
    std::lock_guard lock(channel_->mutex);
    channel_->sender_gone = true;
  }
  channel_->line_ready.notify_all();
}

bool RuntimeLogWriter::emit(const RuntimeLogRecord& record) {
  std::optional<std::string> line = format_safe_log_line(record);
  if (!line || !channel_) return false;
  // Counted before the offer so a drain wait never sees a written line that
  // was not yet counted as enqueued.
  channel_->enqueued.fetch_add(1);
  if (!channel_->offer(std::move(*line))) {
    channel_->enqueued.fetch_sub(1);
    return false;
  }
  return true;
}

bool RuntimeLogWriter::wait_until_drained(std::chrono::milliseconds limit) {
  std::lock_guard drain_lock(drain_mutex_);
  if (!channel_) return true;
  const auto drained = [&] { return channel_->written.load() == channel_->enqueued.load(); };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!drained()) {
    if (std::chrono::steady_clock::now() >= deadline) return drained();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool RuntimeLogWriter::is_open() const { return channel_ != nullptr; }

std::uint64_t RuntimeLogWriter::enqueued_count() const { return channel_ ? channel_->enqueued.load() : 0; }

std::uint64_t RuntimeLogWriter::written_count() const { return channel_ ? channel_->written.load() : 0; }

std::shared_ptr<RuntimeLogWriter> open_runtime_log_writer(const fs::path& folder,
                                                          RuntimeLogWriterOptions options) {
  std::shared_ptr<RuntimeLogWriter> writer(new RuntimeLogWriter(folder));
  std::error_code ec;
  if (!posix_file_system().create_directories(folder) || !fs::is_directory(folder, ec)) return writer;

  remove_stray_rotations(folder);
  const fs::path log_file = folder / kRuntimeLogFileName;
  const std::uintmax_t size = fs::file_size(log_file, ec);
  if (!ec && is_oversized(size)) rotate(log_file);

  auto channel = std::make_shared<RuntimeLogWriter::Channel>();
  channel->folder = folder;
  channel->before_append = std::move(options.before_append);
  writer->channel_ = channel;
  try {
    writer->thread_.start([channel] { run_writer_thread(channel); });
  } catch (const std::system_error&) {
    // No reader: every offer fails and lines are discarded.
    channel->mark_reader_gone();
  }
  return writer;
}

void install_runtime_log_writer(std::shared_ptr<RuntimeLogWriter> writer) {
  std::shared_ptr<RuntimeLogWriter> refused;
  {
    WriterSlot& slot = writer_slot();
    std::unique_lock lock(slot.mutex);
    if (slot.writer) {
      refused = std::move(writer);
    } else {
      slot.writer = std::move(writer);
    }
  }
  // `refused` is released here, outside the lock: releasing may wait for its
  // thread, and emitters must not wait behind that.
}

std::shared_ptr<RuntimeLogWriter> installed_runtime_log_writer() {
  WriterSlot& slot = writer_slot();
  std::shared_lock lock(slot.mutex);
  return slot.writer;
}

void emit_runtime_log_record(RuntimeLogRecord record) {
  const std::shared_ptr<RuntimeLogWriter> writer = installed_runtime_log_writer();
  if (writer) writer->emit(record);
}

}  // namespace ombrix
