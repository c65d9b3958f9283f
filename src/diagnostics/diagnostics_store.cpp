#include "diagnostics/diagnostics_store.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <system_error>

#include "core/event_log.h"
#include "storage/statement_cache.h"

namespace ombrix::diagnostics {

namespace {

using namespace std::chrono_literals;

constexpr auto kShutdownDrain = 250ms;
// Rows stored per transaction: a burst is written in a few commits instead
// of one per row, which is what keeps the writer ahead of the queue.
constexpr std::size_t kWriteBatchRows = 256;
// How long a pass waits for more rows after the first: requests answered one
// at a time would otherwise cost a synced commit each.
constexpr auto kWriteGather = 20ms;
constexpr auto kCloseWait = 300ms;
// Linux keeps 15 bytes of a thread name.
constexpr char kWriterThreadName[] = "diagnostics-wri";

constexpr std::string_view kInsertSql =
    "INSERT INTO diagnostic_logs (timestamp_ms, tool_name, status, duration_ms, request_id, message, error_code) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";
constexpr std::string_view kPruneSql =
    "DELETE FROM diagnostic_logs WHERE id <= (SELECT MAX(id) - ?1 FROM diagnostic_logs)";

}  // namespace

// A queued row and whether the redaction has seen it yet.
struct QueuedRow {
  DiagnosticRow row;
  bool redacted = true;
};

struct DiagnosticsStore::Shared {
  enum class Offer { Accepted, Full, NoReceiver };

  std::mutex mutex;
  std::condition_variable row_ready;
  std::deque<QueuedRow> rows;
  bool sender_gone = false;
  bool receiver_gone = false;

  std::atomic<bool> shutdown{false};
  // Set from the first row dropped on a full queue until the writer finds
  // the queue empty again, so one overflow warns once however long it lasts.
  std::atomic<bool> overflowing{false};

  std::atomic<std::uint64_t> queued{0};
  std::atomic<std::uint64_t> persisted{0};
  std::atomic<std::uint64_t> write_failures{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<std::uint64_t> read_failures{0};
  std::atomic<std::uint64_t> rejected{0};

  // Holds the lock only for the push itself. The writer waits only for a
  // first row and then for a full batch, so only those two wake it: a wake
  // per row would cost it a pass through the scheduler for every call.
  Offer offer(QueuedRow&& row) {
    bool wakes_writer = false;
    {
      std::lock_guard lock(mutex);
      if (receiver_gone) return Offer::NoReceiver;
      if (rows.size() >= kDiagnosticQueueCapacity) return Offer::Full;
      rows.push_back(std::move(row));
      wakes_writer = rows.size() == 1 || rows.size() == kWriteBatchRows;
    }
    if (wakes_writer) row_ready.notify_one();
    return Offer::Accepted;
  }

  // The next rows (at most one batch), waiting while the queue is empty and
  // then a little longer for more; none once it is empty and the sending end
  // is gone.
  std::vector<QueuedRow> take_waiting() {
    std::unique_lock lock(mutex);
    row_ready.wait(lock, [&] { return !rows.empty() || sender_gone; });
    row_ready.wait_for(lock, kWriteGather, [&] { return rows.size() >= kWriteBatchRows || sender_gone; });
    return take_batch_locked();
  }

  std::vector<QueuedRow> try_take() {
    std::lock_guard lock(mutex);
    return take_batch_locked();
  }

  std::vector<QueuedRow> take_batch_locked() {
    std::vector<QueuedRow> batch;
    const std::size_t count = std::min(rows.size(), kWriteBatchRows);
    batch.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(rows.front()));
      rows.pop_front();
    }
    if (rows.empty()) overflowing.store(false);
    return batch;
  }

  // Refuses every later offer and returns how many rows were left queued.
  std::uint64_t close_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    const std::uint64_t left = rows.size();
    rows.clear();
    return left;
  }
};

namespace {

using Shared = DiagnosticsStore::Shared;

// The writer's statements: the same few texts for every row, compiled once
// on the writer's connection.
struct WriterConnection {
  sqlite::Connection& connection;
  sqlite::StatementCache statements;
};

Status<sqlite::Error> insert_row(WriterConnection& writer, const DiagnosticRow& row, std::int64_t timestamp_ms) {
  auto taken = writer.statements.take(writer.connection, kInsertSql);
  if (!taken) return make_err(std::move(taken).error());
  sqlite::Statement& insert = **taken;
  const auto duration = static_cast<std::int64_t>(
      std::min<std::uint64_t>(row.duration_ms, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  for (auto bound : {insert.bind_int64(1, timestamp_ms), insert.bind_text(2, row.tool_name),
                     insert.bind_text(3, row.status), insert.bind_int64(4, duration),
                     insert.bind_optional_text(5, row.request_id), insert.bind_optional_text(6, row.message),
                     insert.bind_optional_text(7, row.error_code)}) {
    if (!bound) return bound;
  }
  return insert.run();
}

// Once per batch, inside its transaction: readers only ever see committed
// states, so the table never shows more than the kept rows, yet a burst of
// rows costs one delete instead of one each.
Status<sqlite::Error> prune_oldest(WriterConnection& writer) {
  auto prune = writer.statements.take(writer.connection, kPruneSql);
  if (!prune) return make_err(std::move(prune).error());
  if (auto bound = prune->bind_int64(1, kDiagnosticRowsKept); !bound) return bound;
  return prune->run();
}

// Every lost row counts and warns as it would have with a transaction of its
// own. The warnings go out before the counts move, so that whoever sees the
// counts settle has seen the warnings too.
void lose_rows(std::size_t rows, const sqlite::Error& error, Shared& shared) {
  for (std::size_t i = 0; i < rows; ++i) {
    log_event(EventLevel::Warn, "diagnostic log write failed; business path unaffected",
              {{"diagnostic_write_failure", "true"}, {"reason", error.message}});
  }
  shared.write_failures.fetch_add(rows);
  shared.dropped.fetch_add(rows);
}

// A row of a batch and the time stamped on it at its first attempt, which a
// second attempt keeps.
struct PendingRow {
  const DiagnosticRow* row = nullptr;
  std::optional<std::int64_t> timestamp_ms;
};

// Stores `rows` in one transaction and counts them. A row the table refuses
// is backed out alone by its own failed statement: SQLite undoes a failed
// statement whole or, when it cannot, ends the transaction. A savepoint per
// row would buy nothing more and costs more than the row's insert. When a
// failure ends the transaction, the rows stored before it and those not yet
// tried are returned for a fresh one, so that, as with a transaction per row,
// only the failing row is lost. The prune runs once, just before the commit
// and leaving the same newest ids as one per row; a failure of either loses
// every row the transaction held.
std::vector<PendingRow> store_group(WriterConnection& writer, std::vector<PendingRow> rows, const Clock& clock,
                                    Shared& shared) {
  auto transaction = sqlite::Transaction::begin(writer.connection, sqlite::TransactionMode::Immediate);
  if (!transaction) {
    lose_rows(rows.size(), transaction.error(), shared);
    return {};
  }
  std::vector<PendingRow> stored;
  stored.reserve(rows.size());
  for (auto row = rows.begin(); row != rows.end(); ++row) {
    if (!row->timestamp_ms) row->timestamp_ms = std::max<std::int64_t>(clock.now_epoch_ms(), 0);
    auto inserted = insert_row(writer, *row->row, *row->timestamp_ms);
    if (inserted) {
      stored.push_back(*row);
      continue;
    }
    lose_rows(1, inserted.error(), shared);
    if (!writer.connection.in_transaction()) {
      stored.insert(stored.end(), row + 1, rows.end());
      return stored;
    }
  }
  if (stored.empty()) return {};
  auto committed = prune_oldest(writer);
  if (committed) committed = transaction->commit();
  if (!committed) {
    lose_rows(stored.size(), committed.error(), shared);
    return {};
  }
  shared.persisted.fetch_add(stored.size());
  return {};
}

// Each pass of the loop loses one row at least or ends it, so it ends.
void store_batch(WriterConnection& writer, const std::vector<DiagnosticRow>& batch, const Clock& clock,
                 Shared& shared) {
  std::vector<PendingRow> pending;
  pending.reserve(batch.size());
  for (const DiagnosticRow& row : batch) pending.push_back(PendingRow{&row, std::nullopt});
  while (!pending.empty()) pending = store_group(writer, std::move(pending), clock, shared);
}

// The batch's rows as they may be stored: those handed over unredacted pass
// the redaction here, and the ones it refuses are counted and left out.
std::vector<DiagnosticRow> redacted_rows(std::vector<QueuedRow> batch, Shared& shared) {
  std::vector<DiagnosticRow> rows;
  rows.reserve(batch.size());
  for (QueuedRow& queued : batch) {
    if (queued.redacted) {
      rows.push_back(std::move(queued.row));
    } else if (auto redacted = redact_diagnostic_entry(std::move(queued.row))) {
      rows.push_back(std::move(*redacted));
    } else {
      shared.rejected.fetch_add(1);
    }
  }
  return rows;
}

void run_writer(const std::shared_ptr<Shared>& shared, sqlite::Connection& connection,
                const DiagnosticsStoreOptions& options) {
  ::pthread_setname_np(::pthread_self(), kWriterThreadName);
  std::optional<WriterConnection> writer(std::in_place, WriterConnection{connection, {}});
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (true) {
    if (options.before_writer_pass) options.before_writer_pass();
    std::vector<QueuedRow> batch;
    if (shared->shutdown.load()) {
      const auto now = std::chrono::steady_clock::now();
      if (!deadline) deadline = now + kShutdownDrain;
      if (now >= *deadline) break;
      batch = shared->try_take();
    } else {
      batch = shared->take_waiting();
    }
    if (batch.empty()) break;
    store_batch(*writer, redacted_rows(std::move(batch), *shared), *options.clock, *shared);
  }
  writer.reset();
  // Rows that failed to store were counted already; only those never taken
  // are lost here.
  const std::uint64_t lost = shared->close_receiver();
  if (lost > 0) {
    shared->dropped.fetch_add(lost);
    log_event(EventLevel::Warn, "diagnostics writer shutdown with unpersisted events (bounded drain)",
              {{"diagnostic_dropped_events", std::to_string(lost)}});
  }
  connection.close();
}

}  // namespace

DiagnosticsStore::DiagnosticsStore(std::filesystem::path path, std::shared_ptr<domain::DatabaseHandle> database,
                                   DiagnosticsConnector connect)
    : path_(std::move(path)),
      disabled_(database == nullptr),
      database_(std::move(database)),
      connect_(std::move(connect)),
      shared_(std::make_shared<Shared>()),
      writer_(kCloseWait) {}

Result<std::shared_ptr<DiagnosticsStore>, std::string> DiagnosticsStore::open(
    std::shared_ptr<domain::DatabaseHandle> database, DiagnosticsConnector connect, DiagnosticsStoreOptions options) {
  auto connection = connect(*database);
  if (!connection) return make_err(std::move(connection).error());
  const std::filesystem::path path = database->path();
  std::shared_ptr<DiagnosticsStore> store(new DiagnosticsStore(path, std::move(database), std::move(connect)));
  try {
    // The writer owns what it uses, its lease (and so the handle) included,
    // so it may outlive the store.
    store->writer_.start([shared = store->shared_,
                          connection = std::make_shared<domain::DatabaseHandle::Lease>(std::move(connection).value()),
                          options = std::move(options)] { run_writer(shared, connection->connection(), options); });
  } catch (const std::system_error&) {
    // Without a writer every row meets a queue that nobody reads.
    store->shared_->close_receiver();
  }
  return store;
}

std::shared_ptr<DiagnosticsStore> DiagnosticsStore::disabled(const std::filesystem::path& path) {
  std::shared_ptr<DiagnosticsStore> store(new DiagnosticsStore(path, nullptr, nullptr));
  store->shared_->close_receiver();
  return store;
}

DiagnosticsStore::~DiagnosticsStore() {
  shared_->shutdown.store(true);
  {
    std::lock_guard lock(shared_->mutex);
    shared_->sender_gone = true;
  }
  shared_->row_ready.notify_all();
}

DiagnosticRecordOutcome DiagnosticsStore::record(DiagnosticRow row) {
  auto redacted = redact_diagnostic_entry(std::move(row));
  if (!redacted) return DiagnosticRecordOutcome::Rejected;
  return enqueue(QueuedRow{std::move(*redacted), true});
}

DiagnosticRecordOutcome DiagnosticsStore::hand_over(DiagnosticRow row) {
  return enqueue(QueuedRow{std::move(row), false});
}

DiagnosticRecordOutcome DiagnosticsStore::enqueue(QueuedRow row) {
  if (disabled_) {
    shared_->dropped.fetch_add(1);
    return DiagnosticRecordOutcome::Dropped;
  }
  switch (shared_->offer(std::move(row))) {
    case Shared::Offer::Accepted:
      shared_->queued.fetch_add(1);
      return DiagnosticRecordOutcome::Queued;
    case Shared::Offer::Full:
      shared_->dropped.fetch_add(1);
      if (!shared_->overflowing.exchange(true)) {
        log_event(EventLevel::Warn, "diagnostic queue full; event dropped to keep the tool-call path non-blocking",
                  {{"diagnostic_queue_full", "true"}});
      }
      return DiagnosticRecordOutcome::Dropped;
    case Shared::Offer::NoReceiver:
      shared_->write_failures.fetch_add(1);
      shared_->dropped.fetch_add(1);
      return DiagnosticRecordOutcome::Dropped;
  }
  return DiagnosticRecordOutcome::Dropped;
}

sqlite::Connection* DiagnosticsStore::read_connection() {
  if (read_connection_) return &read_connection_->connection();
  if (disabled_) return nullptr;
  auto opened = connect_(*database_);
  if (!opened) {
    log_event(EventLevel::Warn, "diagnostic read connection unavailable", {{"kind", opened.error()}});
    return nullptr;
  }
  read_connection_.emplace(std::move(opened).value());
  return &read_connection_->connection();
}

namespace {

Result<std::vector<StoredDiagnosticRow>, sqlite::Error> run_query(sqlite::Connection& connection,
                                                                  const DiagnosticQuery& query) {
  std::string sql =
      "SELECT id, timestamp_ms, tool_name, status, duration_ms, request_id, message, error_code "
      "FROM diagnostic_logs";
  std::vector<std::string> conditions;
  if (query.since_ms) conditions.emplace_back("timestamp_ms >= ?");
  if (query.until_ms) conditions.emplace_back("timestamp_ms <= ?");
  if (query.tool_name) conditions.emplace_back("tool_name = ?");
  if (query.status) conditions.emplace_back("status = ?");
  for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? " WHERE " : " AND ") + conditions[i];
  sql += " ORDER BY timestamp_ms DESC, id DESC LIMIT ?";

  auto statement = connection.prepare(sql);
  if (!statement) return make_err(std::move(statement).error());
  int index = 0;
  Status<sqlite::Error> bound = Unit{};
  if (query.since_ms && bound) bound = statement->bind_int64(++index, *query.since_ms);
  if (query.until_ms && bound) bound = statement->bind_int64(++index, *query.until_ms);
  if (query.tool_name && bound) bound = statement->bind_text(++index, *query.tool_name);
  if (query.status && bound) bound = statement->bind_text(++index, *query.status);
  const std::int64_t limit = std::clamp<std::int64_t>(query.limit.value_or(kDiagnosticQueryMaxRows), 1,
                                                      kDiagnosticQueryMaxRows);
  if (bound) bound = statement->bind_int64(++index, limit);
  if (!bound) return make_err(std::move(bound).error());

  std::vector<StoredDiagnosticRow> rows;
  while (true) {
    auto step = statement->step();
    if (!step) return make_err(std::move(step).error());
    if (!*step) break;
    StoredDiagnosticRow row;
    row.id = statement->column_int64(0);
    row.timestamp_ms = statement->column_int64(1);
    row.tool_name = statement->column_text(2);
    row.status = statement->column_text(3);
    row.duration_ms = statement->column_int64(4);
    row.request_id = statement->column_optional_text(5);
    row.message = statement->column_optional_text(6);
    row.error_code = statement->column_optional_text(7);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

std::vector<StoredDiagnosticRow> DiagnosticsStore::query(const DiagnosticQuery& query) {
  std::lock_guard lock(read_mutex_);
  sqlite::Connection* connection = read_connection();
  if (connection == nullptr) {
    shared_->read_failures.fetch_add(1);
    return {};
  }
  auto rows = run_query(*connection, query);
  if (!rows) {
    shared_->read_failures.fetch_add(1);
    log_event(EventLevel::Warn, "diagnostic log query failed",
              {{"diagnostic_query_failure", "true"}, {"reason", rows.error().message}});
    return {};
  }
  return std::move(rows).value();
}

std::uint64_t DiagnosticsStore::read_failure_count() const { return shared_->read_failures.load(); }

void DiagnosticsStore::add_dropped(std::uint64_t count) { shared_->dropped.fetch_add(count); }

DiagnosticsCounters DiagnosticsStore::counters() const {
  return DiagnosticsCounters{shared_->queued.load(),  shared_->persisted.load(),     shared_->write_failures.load(),
                             shared_->dropped.load(), shared_->read_failures.load(), shared_->rejected.load()};
}

DiagnosticRecordOutcome record_diagnostic_event(DiagnosticsStore& store, DiagnosticRow row) {
  return store.record(std::move(row));
}

std::vector<StoredDiagnosticRow> query_diagnostic_events(DiagnosticsStore& store, const DiagnosticQuery& query) {
  return store.query(query);
}

std::uint64_t read_failure_count(const DiagnosticsStore& store) { return store.read_failure_count(); }

}  // namespace ombrix::diagnostics
