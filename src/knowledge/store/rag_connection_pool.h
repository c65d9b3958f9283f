#pragma once
// Internal: the connection pool of "rag.db".

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/sqlite.h"
#include "storage/statement_cache.h"

namespace ombrix::knowledge {

// Any thread may acquire a connection; a leased connection belongs to its
// lease's thread until the lease ends. The pool owns every connection and
// closes them when the last lease and the last holder of the pool are gone.
class RagConnectionPool : public std::enable_shared_from_this<RagConnectionPool> {
 public:
  struct Settings {
    std::filesystem::path path;
    bool create_if_missing = true;
    std::uint32_t max_connections = 5;
    std::chrono::milliseconds acquire_timeout{30000};
    std::chrono::milliseconds busy_timeout{5000};
    // The size the write-ahead log is cut back to when it resets; none: kept.
    std::uint64_t journal_size_limit = 0;
    // What the page caches of all the pool's connections may hold together,
    // KiB (see page_cache_kib_per_connection).
    std::size_t page_cache_budget_kib = std::size_t{8} << 10;
  };

  // Opens the first connection at once so that a bad path fails here.
  static Result<std::shared_ptr<RagConnectionPool>, sqlite::Error> open(Settings settings);

  // A pooled connection with the statements prepared on it for reuse; they
  // are finalized before the connection closes.
  struct Pooled {
    sqlite::Connection connection;
    sqlite::StatementCache statements;
  };

  class Lease {
   public:
    Lease(std::shared_ptr<RagConnectionPool> pool, Pooled pooled)
        : pool_(std::move(pool)), pooled_(std::move(pooled)) {}
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite::Connection& connection() { return pooled_.connection; }
    // A statement of fixed text prepared once per pooled connection (see
    // sqlite::StatementCache); the use must end before the lease does.
    Result<sqlite::CachedStatement, sqlite::Error> cached(std::string_view sql);

   private:
    std::shared_ptr<RagConnectionPool> pool_;
    Pooled pooled_;
  };

  // A connection for the caller alone until the lease ends; waits up to the
  // acquire time-out for one to come free (then fails as busy).
  Result<Lease, sqlite::Error> acquire();

 private:
  explicit RagConnectionPool(Settings settings) : settings_(std::move(settings)) {}
  Result<sqlite::Connection, sqlite::Error> open_connection();
  void release(Pooled pooled);

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<Pooled> idle_;
  std::uint32_t open_count_ = 0;
};

}  // namespace ombrix::knowledge
