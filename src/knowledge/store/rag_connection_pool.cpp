/*
 * Hands out SQLite connections to one database file, up to max_connections at a time, reusing idle
 * ones before opening another. acquire moves a connection and its prepared statements out of idle_
 * into a Lease, whose destructor puts both back through release. open_count_ covers idle and
 * leased connections and those still being opened; once the pool is shared, it and idle_ change
 * under mutex_ alone.
 */
#include "knowledge/store/rag_connection_pool.h"

#include <sqlite3.h>

#include <string>

#include "knowledge/table/read_concurrency.h"

namespace ombrix::knowledge {

Result<std::shared_ptr<RagConnectionPool>, sqlite::Error> RagConnectionPool::open(Settings settings) {
  // 0 counts as 1, since this function itself puts one connection into the pool.
  if (settings.max_connections == 0) settings.max_connections = 1;
  std::shared_ptr<RagConnectionPool> pool(new RagConnectionPool(std::move(settings)));
  auto first = pool->open_connection();
  if (!first) return make_err(std::move(first).error());
  pool->idle_.push_back(Pooled{std::move(first).value(), {}});
  pool->open_count_ = 1;
  return pool;
}

RagConnectionPool::Lease::~Lease() {
  // A moved-from lease has a null pool_, so each connection goes back once.
  if (pool_ != nullptr) pool_->release(std::move(pooled_));
}

Result<sqlite::CachedStatement, sqlite::Error> RagConnectionPool::Lease::cached(std::string_view sql) {
  return pooled_.statements.take(pooled_.connection, sql);
}

Result<RagConnectionPool::Lease, sqlite::Error> RagConnectionPool::acquire() {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + settings_.acquire_timeout;
  // Both conditions are read again after a wake, as another thread may have been faster; the fixed
  // deadline keeps repeated wakes from stretching the wait.
  while (idle_.empty() && open_count_ >= settings_.max_connections) {
    if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
        open_count_ >= settings_.max_connections) {
      return make_err(sqlite::Error{SQLITE_BUSY, "pool timed out while waiting for an open connection"});
    }
  }
  if (!idle_.empty()) {
    Pooled pooled = std::move(idle_.back());
    idle_.pop_back();
    return Lease(shared_from_this(), std::move(pooled));
  }
  // The slot is taken before unlocking: with a limit of 5 and 4 open, a second caller meanwhile
  // sees 5 and waits.
  ++open_count_;
  lock.unlock();
  auto opened = open_connection();
  if (!opened) {
    std::lock_guard relock(mutex_);
    --open_count_;
    available_.notify_one();
    return make_err(std::move(opened).error());
  }
  return Lease(shared_from_this(), Pooled{std::move(opened).value(), {}});
}

Result<sqlite::Connection, sqlite::Error> RagConnectionPool::open_connection() {
  const auto mode = settings_.create_if_missing ? sqlite::OpenMode::ReadWriteCreate : sqlite::OpenMode::ReadWrite;
  auto connection = sqlite::Connection::open(settings_.path, mode, settings_.busy_timeout);
  if (!connection) return make_err(std::move(connection).error());
  const std::size_t cache_kib = page_cache_kib_per_connection(settings_.page_cache_budget_kib, settings_.max_connections);
  // A negative cache_size is in KiB. synchronous and cache_size belong to the connection, so each
  // new one sets them.
  if (auto configured = connection->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-" +
                                         std::to_string(cache_kib) + ";");
      !configured) {
    return make_err(std::move(configured).error());
  }
  // SQLite reuses a log file at its largest size unless told a limit.
  if (settings_.journal_size_limit > 0) {
    if (auto limited =
            connection->exec("PRAGMA journal_size_limit=" + std::to_string(settings_.journal_size_limit) + ";");
        !limited) {
      return make_err(std::move(limited).error());
    }
  }
  return std::move(connection).value();
}

void RagConnectionPool::release(Pooled pooled) {
  // A transaction abandoned by its operation never outlives the lease.
  if (pooled.connection.in_transaction()) (void)pooled.connection.exec("ROLLBACK");
  // Locked after the rollback, so that database work does not hold up other callers.
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(pooled));
  available_.notify_one();
}

}  // namespace ombrix::knowledge
