#pragma once
// The diagnostics store: a bounded history of what AI clients and the
// remote-access tunnel did, one row per event, in "diagnostics.sqlite".
//
// Producers hand rows over from the path that serves a client; the store
// redacts each row (there, or on the writer thread for rows handed over
// unredacted) and offers it to a bounded queue (1024 rows) without ever
// waiting for the disk. One writer thread stores the rows, up to 256 gathered
// for at most 20 ms in one transaction, pruning the table to the newest 2000
// ids; a row that fails is lost alone, as with a transaction per row. A second
// connection, opened on the first query, answers filtered newest-first
// queries one at a time. Nothing that fails here ever reaches a producer: a
// store whose database cannot be opened is "disabled" and drops every row.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "logging/redaction.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "domain/database_handle.h"
#include "storage/sqlite.h"

namespace ombrix::diagnostics {

inline constexpr std::size_t kDiagnosticQueueCapacity = 1024;
inline constexpr std::int64_t kDiagnosticRowsKept = 2000;
inline constexpr std::int64_t kDiagnosticQueryMaxRows = 500;

// The row a producer hands over; the writer stamps the time.
using DiagnosticRow = DiagnosticLogEntry;

enum class DiagnosticRecordOutcome : std::uint8_t {
  Queued = 0,
  Rejected = 1,  // the redaction refused the row
  Dropped = 2,   // not queued: disabled store, full queue or no writer
};

// A row as a query reads it back.
struct StoredDiagnosticRow {
  std::int64_t id = 0;
  std::int64_t timestamp_ms = 0;
  std::string tool_name;
  std::string status;
  std::int64_t duration_ms = 0;
  std::optional<std::string> request_id;
  std::optional<std::string> message;
  std::optional<std::string> error_code;

  bool operator==(const StoredDiagnosticRow&) const = default;
};

// The filter of a query; every part optional. Times are inclusive bounds.
// The limit is raised to at least 1 and lowered to at most 500; absent, 500.
struct DiagnosticQuery {
  std::optional<std::int64_t> since_ms;
  std::optional<std::int64_t> until_ms;
  std::optional<std::int64_t> limit;
  std::optional<std::string> tool_name;
  std::optional<std::string> status;
};

// What the MCP core and the tunnel hold: one non-blocking operation.
class DiagnosticSink {
 public:
  virtual ~DiagnosticSink() = default;
  // Takes the row or drops it; never blocks and never fails. Callers may
  // ignore the outcome.
  virtual DiagnosticRecordOutcome record(DiagnosticRow row) = 0;
};

struct DiagnosticsCounters {
  std::uint64_t queued = 0;
  std::uint64_t persisted = 0;
  std::uint64_t write_failures = 0;
  std::uint64_t dropped = 0;
  std::uint64_t read_failures = 0;
  // Rows handed over unredacted that the writer's redaction refused.
  std::uint64_t rejected = 0;
};

// Takes a connection for the store from its database's handle, configured as
// the domain database's connections are; on failure the opener's error kind
// ("Io", "Sql", ...) for the log.
using DiagnosticsConnector =
    std::function<Result<domain::DatabaseHandle::Lease, std::string>(domain::DatabaseHandle& database)>;

// Test seams. Production passes none.
struct DiagnosticsStoreOptions {
  const Clock* clock = &system_clock();
  // Runs on the writer thread at the top of each pass, before it takes a
  // row; may block to stall the writer.
  std::function<void()> before_writer_pass;
};

struct QueuedRow;

class DiagnosticsStore final : public DiagnosticSink {
 public:
  // Takes the writer connection from `database`, whose schema must already
  // be in place, and starts the writer thread ("diagnostics-writer", cut to
  // the kernel's 15 bytes), which keeps that connection to itself. The read
  // connection, the store's other one, waits for the first query. The
  // connector's error kind when the writer connection cannot be had. A
  // thread that cannot be started leaves a store whose rows all fail.
  static Result<std::shared_ptr<DiagnosticsStore>, std::string> open(std::shared_ptr<domain::DatabaseHandle> database,
                                                                     DiagnosticsConnector connect,
                                                                     DiagnosticsStoreOptions options = {});

  // A store without queue, writer or read connection: every row is dropped
  // and counted, every query answers nothing and counts a read failure.
  static std::shared_ptr<DiagnosticsStore> disabled(const std::filesystem::path& path);

  // Closing: sets the shutdown flag and closes the queue, so the writer
  // stores what it can within 250 ms and stops; waits up to 300 ms for it,
  // then leaves it running detached.
  ~DiagnosticsStore() override;
  DiagnosticsStore(const DiagnosticsStore&) = delete;
  DiagnosticsStore& operator=(const DiagnosticsStore&) = delete;

  // Redacts `row` and offers it to the queue without waiting. Rejected when
  // the redaction refuses it (nothing counted); dropped and counted when the
  // store is disabled, the queue is full (with a warning) or the writer is
  // gone. Any thread.
  DiagnosticRecordOutcome record(DiagnosticRow row) override;

  // As record, but the row is queued as given and the writer thread redacts
  // it before storing it, so the serving thread pays only for the push. A
  // row the redaction refuses is left out there and counted as rejected;
  // the outcome is therefore Queued or Dropped, never Rejected. Any thread.
  DiagnosticRecordOutcome hand_over(DiagnosticRow row);

  // Rows matching `query`, newest first (time, then id, descending). An
  // empty list, with read_failures raised, when the read connection cannot
  // be had or the query fails. Queries run one at a time.
  std::vector<StoredDiagnosticRow> query(const DiagnosticQuery& query);

  bool is_disabled() const { return disabled_; }
  const std::filesystem::path& path() const { return path_; }
  std::uint64_t read_failure_count() const;
  // Counts rows an export left out.
  void add_dropped(std::uint64_t count);
  DiagnosticsCounters counters() const;

  struct Shared;  // the queue, flags and counters shared with the writer

 private:
  DiagnosticRecordOutcome enqueue(QueuedRow row);
  DiagnosticsStore(std::filesystem::path path, std::shared_ptr<domain::DatabaseHandle> database,
                   DiagnosticsConnector connect);
  sqlite::Connection* read_connection();

  std::filesystem::path path_;
  bool disabled_;
  std::shared_ptr<domain::DatabaseHandle> database_;  // none when disabled
  DiagnosticsConnector connect_;
  std::shared_ptr<Shared> shared_;
  ThreadGroup writer_;  // holds the writer thread while it runs
  std::mutex read_mutex_;  // held for a whole query
  std::optional<domain::DatabaseHandle::Lease> read_connection_;
};

// The operations under the names the other subsystems use.
DiagnosticRecordOutcome record_diagnostic_event(DiagnosticsStore& store, DiagnosticRow row);
std::vector<StoredDiagnosticRow> query_diagnostic_events(DiagnosticsStore& store, const DiagnosticQuery& query);
std::uint64_t read_failure_count(const DiagnosticsStore& store);

}  // namespace ombrix::diagnostics
