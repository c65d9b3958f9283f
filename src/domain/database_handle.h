#pragma once
// The handle of one database file that the gate has built ("domain.sqlite",
// or "diagnostics.sqlite", which passes the same gate): the one place its
// connections come from once the runtime runs. It is made at start-up and
// handed to every subsystem that reads or writes the file, which asks it for
// a connection instead of opening one from a path.
//
// Threads: any thread may call acquire(); the handle's pool is guarded by
// one short lock that is never held while a connection opens or runs. A
// lease belongs to the thread using it: a connection is never in two leases
// at once, so two threads never share one. A subsystem that runs a thread of
// its own (a writer, a reader beside the serving threads) keeps a lease of
// its own for that thread.
//
// Lifetime: each lease holds the handle, so the handle (and every idle
// connection in it) lives until its last holder and its last lease are gone,
// whichever order they go in.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "domain/domain_db.h"
#include "storage/sqlite.h"
#include "storage/statement_cache.h"

namespace ombrix::domain {

class DatabaseHandle : public std::enable_shared_from_this<DatabaseHandle> {
 public:
  // The handle of the database file at `path` (made absolute). Opens
  // nothing yet, so it may be made before the gate has built the file; each
  // connection is opened as open_existing_connection opens one, and a
  // missing file is never created.
  static std::shared_ptr<DatabaseHandle> at(const std::filesystem::path& path);

  // Idle connections kept for reuse; any beyond are closed when released.
  static constexpr std::size_t kMaxIdle = 4;

  // A connection for its holder alone, with the statements compiled on it,
  // until the lease ends; then it goes back to the pool (a transaction left
  // open is rolled back first) unless discarded.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();

    // Stays the same connection for the lease's whole life, moves included.
    sqlite::Connection& connection() { return pooled_->connection; }
    sqlite::Connection& operator*() { return connection(); }
    sqlite::Connection* operator->() { return &connection(); }
    // A statement of fixed text compiled once per pooled connection (see
    // sqlite::StatementCache); its use must end before the lease does.
    Result<sqlite::CachedStatement, sqlite::Error> cached(std::string_view sql);
    // Closes the connection at the end of the lease instead of pooling it,
    // for a connection that failed in a way the next holder should not meet.
    void discard() { discarded_ = true; }

   private:
    friend class DatabaseHandle;
    struct Pooled {
      sqlite::Connection connection;
      sqlite::StatementCache statements;  // finalized before the connection closes
      // The file the connection was opened on.
      dev_t device = 0;
      ino_t inode = 0;
    };
    Lease(std::shared_ptr<DatabaseHandle> handle, std::unique_ptr<Pooled> pooled);
    void release();

    std::shared_ptr<DatabaseHandle> handle_;
    std::unique_ptr<Pooled> pooled_;
    bool discarded_ = false;
  };

  // An idle connection when the file at the path is still the one it was
  // opened on, else a new one. Io when there is no database file at the path
  // (nothing is created) or it cannot be opened, Sql when foreign keys
  // cannot be switched on.
  Result<Lease, DomainDbError> acquire();

  // A connection its holder keeps for as long as it likes, never pooled:
  // for a subsystem whose own interface takes a connection by value (a
  // store that holds one for its life, a seam that returns one). Opened and
  // refused as a new connection of acquire() is.
  Result<sqlite::Connection, DomainDbError> open_for_keeps() const;

  const std::filesystem::path& path() const { return path_; }
  // Connections waiting in the pool.
  std::size_t idle_count() const;

 private:
  explicit DatabaseHandle(std::filesystem::path path) : path_(std::move(path)) {}
  void release(std::unique_ptr<Lease::Pooled> pooled);

  const std::filesystem::path path_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Lease::Pooled>> idle_;
};

}  // namespace ombrix::domain
