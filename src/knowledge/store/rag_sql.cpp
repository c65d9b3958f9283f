/*
 * Wraps the SQLite C API in owning types and lends connections out of a bounded pool. A caller
 * acquires a Lease, prepares a DbStatement or begins a DbTransaction on its handle, and lets the
 * destructors finalize, roll back and return the connection. Statements and transactions therefore
 * have to end before the lease they run on. The pool's mutex guards the idle list and the open
 * count, while a leased connection is used without a lock by its one holder.
 */
#include "knowledge/store/rag_sql.h"

#include "storage/open_read_guard.h"

namespace ombrix::knowledge {
namespace {

// SQLite keeps the last error on the connection, so this has to be read before another call on the
// same handle replaces it.
DbError error_of(sqlite3* db) { return DbError{sqlite3_extended_errcode(db), sqlite3_errmsg(db)}; }

}  // namespace

std::string with_prefix(std::string_view prefix, const DbError& error) {
  return std::string(prefix) + error.message;
}

Result<DbStatement, DbError> DbStatement::prepare(sqlite3* db, std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    // A failed prepare leaves stmt null, and finalizing null does nothing, so the error is still
    // there for the next line.
    sqlite3_finalize(stmt);
    return make_err(error_of(db));
  }
  return DbStatement(db, stmt);
}

// The source is left with a null statement, which its destructor finalizes as a no-op; otherwise
// the statement would be finalized twice.
DbStatement::DbStatement(DbStatement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

DbStatement::~DbStatement() { sqlite3_finalize(stmt_); }

DbStatement& DbStatement::text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may be a temporary.
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

DbStatement& DbStatement::integer(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

DbStatement& DbStatement::null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

DbStatement& DbStatement::optional_text(int index, const std::optional<std::string>& value) {
  return value ? text(index, *value) : null(index);
}

DbStatement& DbStatement::optional_integer(int index, std::optional<std::int64_t> value) {
  return value ? integer(index, *value) : null(index);
}

Result<bool, DbError> DbStatement::step() {
  sqlite::refuse_write_over_open_read(db_, stmt_);
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return make_err(error_of(db_));
}

Result<std::uint64_t, DbError> DbStatement::run() {
  while (true) {
    auto row = step();
    if (!row) return make_err(std::move(row).error());
    // SQLite's count covers the most recent INSERT, UPDATE or DELETE on the connection, so it is
    // read here before another statement can change it.
    if (!*row) return static_cast<std::uint64_t>(sqlite3_changes64(db_));
  }
}

// sqlite3_reset keeps the bound values, so they are cleared as well; a parameter not bound again
// is then NULL instead of the previous run's value.
void DbStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

Result<int, DbError> DbStatement::column(std::string_view name) const {
  const int count = sqlite3_column_count(stmt_);
  for (int i = 0; i < count; ++i) {
    const char* column_name = sqlite3_column_name(stmt_, i);
    if (column_name != nullptr && name == column_name) return i;
  }
  return make_err(DbError{SQLITE_ERROR, "no column found for name: " + std::string(name)});
}

bool DbStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::int64_t DbStatement::int64_at(int column) const { return sqlite3_column_int64(stmt_, column); }

// The text is fetched before its size, because the fetch may convert the value and
// sqlite3_column_bytes then gives the converted length. NULL comes back as an empty string;
// is_null tells the two apart.
std::string DbStatement::text_at(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string();
}

Status<DbError> exec_sql(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return Unit{};
  // The message is copied into the error before the buffer, which SQLite allocated, is freed.
  DbError error{sqlite3_extended_errcode(db), message ? message : sqlite3_errmsg(db)};
  sqlite3_free(message);
  return make_err(std::move(error));
}

Result<DbTransaction, DbError> DbTransaction::begin(sqlite3* db, bool immediate) {
  // BEGIN IMMEDIATE takes the write lock now; plain BEGIN waits until a statement needs a lock.
  auto begun = exec_sql(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return make_err(std::move(begun).error());
  return DbTransaction(db);
}

DbTransaction::DbTransaction(DbTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

DbTransaction::~DbTransaction() { rollback(); }

Status<DbError> DbTransaction::commit() {
  auto committed = exec_sql(db_, "COMMIT");
  if (!committed) {
    // A COMMIT that fails as busy leaves the transaction open, so it is ended here.
    rollback();
    return committed;
  }
  db_ = nullptr;
  return Unit{};
}

void DbTransaction::rollback() {
  // A zero autocommit flag means a transaction is still open. SQLite ends one by itself after some
  // errors, and a ROLLBACK would then fail. Clearing db_ makes a second call, or the destructor
  // after a commit, do nothing.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  db_ = nullptr;
}

Result<std::shared_ptr<RagConnectionPool>, DbError> RagConnectionPool::open(Settings settings) {
  // With a limit of zero, acquire could never open a connection and would only time out.
  if (settings.max_connections == 0) settings.max_connections = 1;
  std::shared_ptr<RagConnectionPool> pool(new RagConnectionPool(std::move(settings)));
  auto first = pool->open_connection();
  if (!first) return make_err(std::move(first).error());
  pool->idle_.push_back(*first);
  pool->open_count_ = 1;
  return pool;
}

// A Lease holds a shared_ptr to the pool, so none is out when this runs and the idle list holds
// every open connection.
RagConnectionPool::~RagConnectionPool() {
  for (sqlite3* db : idle_) sqlite3_close_v2(db);
}

RagConnectionPool::Lease::Lease(Lease&& other) noexcept
    : pool_(std::move(other.pool_)), db_(std::exchange(other.db_, nullptr)) {}

RagConnectionPool::Lease::~Lease() {
  if (db_ != nullptr) pool_->release(db_);
}

Result<RagConnectionPool::Lease, DbError> RagConnectionPool::acquire() {
  std::unique_lock lock(mutex_);
  // One deadline covers the whole wait, so spurious or lost wake-ups do not extend it.
  const auto deadline = std::chrono::steady_clock::now() + settings_.acquire_timeout;
  while (idle_.empty() && open_count_ >= settings_.max_connections) {
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= settings_.max_connections) {
      return make_err(DbError{SQLITE_BUSY, "pool timed out while waiting for an open connection"});
    }
  }
  if (!idle_.empty()) {
    sqlite3* db = idle_.back();
    idle_.pop_back();
    return Lease(shared_from_this(), db);
  }
  // The slot is counted before the lock is dropped, so other threads cannot pass max_connections
  // while this one opens its file. A failed open gives the slot back and wakes a waiter, which may
  // then try.
  ++open_count_;
  lock.unlock();
  auto opened = open_connection();
  if (!opened) {
    std::lock_guard relock(mutex_);
    --open_count_;
    available_.notify_one();
    return make_err(std::move(opened).error());
  }
  return Lease(shared_from_this(), *opened);
}

Result<sqlite3*, DbError> RagConnectionPool::open_connection() {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own lock on the connection, which relies on a lease being used by
  // one thread at a time.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (settings_.create_if_missing) flags |= SQLITE_OPEN_CREATE;
  const int rc = sqlite3_open_v2(settings_.path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when the open fails; the message is read from it first,
    // and then it is closed.
    DbError error = db ? error_of(db) : DbError{rc, sqlite3_errstr(rc)};
    sqlite3_close_v2(db);
    return make_err(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(settings_.busy_timeout.count()));
  auto configured = exec_sql(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  if (!configured) {
    sqlite3_close_v2(db);
    return make_err(std::move(configured).error());
  }
  return db;
}

void RagConnectionPool::release(sqlite3* db) {
  // A transaction abandoned by its operation never outlives the lease.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  std::lock_guard lock(mutex_);
  idle_.push_back(db);
  available_.notify_one();
}

}  // namespace ombrix::knowledge
