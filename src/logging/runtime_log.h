#pragma once
// The runtime log: a small append-only file of JSON lines ("runtime.log" plus
// "runtime.log.1" .. "runtime.log.5") that records the lifecycle of the
// desktop process. Everything written is safe by construction: fixed levels
// and event codes, a constant target, upper-case error codes and an optional
// short message that passed the sensitivity test. A value that fails these
// rules is left out of its line; a record that cannot be made safe is not
// written at all.
//
// Emitters hand records to the process-wide writer, which queues finished
// lines (at most 1024) for one thread that appends them to the file. Emitting
// never waits for the disk: when the queue is full the line is dropped.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/clock.h"
#include "core/thread_group.h"
#include "core/emergency_log.h"

namespace ombrix {

inline constexpr std::string_view kRuntimeLogTarget = "ombrix_runtime_safe";
inline constexpr std::string_view kRuntimeLogFileName = "runtime.log";
inline constexpr std::size_t kRuntimeLogQueueCapacity = 1024;
inline constexpr std::size_t kRuntimeLogMaxLineBytes = 512;
// A file of this size or less is left alone; one byte more and it rotates.
inline constexpr std::uint64_t kRuntimeLogRotationBytes = 5 * 1024 * 1024;
inline constexpr int kRuntimeLogKeptFiles = 5;

enum class RuntimeLogLevel : std::uint8_t { Trace, Debug, Info, Warn, Error };

// "trace", "debug", "info", "warn", "error".
std::string_view runtime_log_level_text(RuntimeLogLevel level);

enum class RuntimeLogEventCode : std::uint8_t {
  AppStartupBegin,
  BindPortFailed,
  MigrationGateFailed,
  RuntimeStateFailed,
  RuntimeStateReady,
  PanicEmergency,
  KnowledgeModelPrepFailed,
};

// "app_startup_begin", "bind_port_failed", "migration_gate_failed",
// "runtime_state_failed", "runtime_state_ready", "panic_emergency",
// "knowledge_model_prep_failed".
std::string_view runtime_log_event_code_text(RuntimeLogEventCode code);

// What an emitter builds; the target is not a field, every line carries the
// constant kRuntimeLogTarget.
struct RuntimeLogRecord {
  std::int64_t timestamp_ms = 0;  // epoch milliseconds, 0 before 1970
  RuntimeLogLevel level = RuntimeLogLevel::Info;
  RuntimeLogEventCode event_code = RuntimeLogEventCode::AppStartupBegin;
  std::optional<std::string> error_code;  // kept only when 1-64 of [A-Z0-9_]
  std::optional<std::string> message;     // kept only when short and not sensitive
};

// A record stamped with the clock's current time, without error code or message.
RuntimeLogRecord new_runtime_log_event(RuntimeLogLevel level, RuntimeLogEventCode event_code,
                                       const Clock& clock = system_clock());

// The line for `record` (without its line feed): compact JSON with the keys
// "timestamp_ms", "level", "target", "event_code" and, when retained,
// "error_code" and "message", in that order. The error code is retained when
// it is 1 to 64 of A-Z, 0-9 and "_"; the message when it is valid UTF-8 of at
// most 280 code points that classify_sensitive_key finds nothing in. Nothing
// when the line would exceed 512 bytes.
std::optional<std::string> format_safe_log_line(const RuntimeLogRecord& record);

// Test seams of a writer. Production code passes none.
struct RuntimeLogWriterOptions {
  // Runs on the writer thread before each append; returning false makes that
  // append fail as a disk error would. May block to hold the thread.
  std::function<bool()> before_append;
};

// One open runtime log: the queue of finished lines and the thread that
// writes them. A writer whose folder could not be created is "closed": it has
// no queue and discards every line.
class RuntimeLogWriter {
 public:
  // Releasing the writer closes the queue, so its thread ends after the lines
  // already queued; the destructor waits up to 300 ms for that and otherwise
  // leaves the thread running unjoined.
  ~RuntimeLogWriter();
  RuntimeLogWriter(const RuntimeLogWriter&) = delete;
  RuntimeLogWriter& operator=(const RuntimeLogWriter&) = delete;

  // Makes the safe line of `record` and offers it to the queue without
  // waiting. False when the line was not accepted: unsafe record, closed
  // writer, queue full or thread gone.
  bool emit(const RuntimeLogRecord& record);

  // Waits until every accepted line has been appended, for at most `limit`.
  // True at once for a closed writer. After any failed append the counts
  // never meet again, so later calls run to the limit and return false.
  // Concurrent callers are served one at a time.
  bool wait_until_drained(std::chrono::milliseconds limit);

  // False for a closed writer.
  bool is_open() const;
  const std::filesystem::path& folder() const { return folder_; }
  // Lines accepted into the queue, and lines appended successfully.
  std::uint64_t enqueued_count() const;
  std::uint64_t written_count() const;

  struct Channel;  // shared by the writer and its thread

 private:
  friend std::shared_ptr<RuntimeLogWriter> open_runtime_log_writer(const std::filesystem::path&,
                                                                   RuntimeLogWriterOptions);
  explicit RuntimeLogWriter(std::filesystem::path folder);

  std::filesystem::path folder_;
  std::shared_ptr<Channel> channel_;  // null for a closed writer
  ThreadGroup thread_;                // holds the writer thread while it runs
  std::mutex drain_mutex_;            // serialises wait_until_drained
};

// Creates `folder` (with its parents), deletes "runtime.log.N" files with N
// above 5, rotates an oversized "runtime.log" and starts the writer thread
// ("runtime-log-wri", the kernel's 15-byte cut of "runtime-log-writer").
// Never fails: when the folder cannot be created the writer is closed.
std::shared_ptr<RuntimeLogWriter> open_runtime_log_writer(const std::filesystem::path& folder,
                                                          RuntimeLogWriterOptions options = {});

// Makes `writer` the process-wide writer unless one is installed already: the
// first install wins and a refused writer is released. Installing nothing
// leaves the slot as it is.
void install_runtime_log_writer(std::shared_ptr<RuntimeLogWriter> writer);

// The process-wide writer, or null. The slot's lock is held only to copy it.
std::shared_ptr<RuntimeLogWriter> installed_runtime_log_writer();

// Hands `record` to the process-wide writer; without one it is discarded.
// Never fails and never waits for the disk.
void emit_runtime_log_record(RuntimeLogRecord record);

}  // namespace ombrix
