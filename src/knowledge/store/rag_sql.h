#pragma once
// Internal: the connection pool of "rag.db" and the small SQLite layer its
// operations share (statements with columns read by name, failures that keep
// SQLite's extended result code).

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace ombrix::knowledge {

struct DbError {
  int code = SQLITE_ERROR;  // extended result code
  std::string message;
};

// prefix + the database's description.
std::string with_prefix(std::string_view prefix, const DbError& error);

class DbStatement {
 public:
  static Result<DbStatement, DbError> prepare(sqlite3* db, std::string_view sql);
  DbStatement(DbStatement&& other) noexcept;
  DbStatement& operator=(DbStatement&&) = delete;
  DbStatement(const DbStatement&) = delete;
  ~DbStatement();

  // Values are copied; parameters count from 1.
  DbStatement& text(int index, std::string_view value);
  DbStatement& integer(int index, std::int64_t value);
  DbStatement& null(int index);
  DbStatement& optional_text(int index, const std::optional<std::string>& value);
  DbStatement& optional_integer(int index, std::optional<std::int64_t> value);

  Result<bool, DbError> step();
  // Steps to the end; answers the rows changed.
  Result<std::uint64_t, DbError> run();
  void reset();

  // Columns by name; a missing column is an error of its own.
  Result<int, DbError> column(std::string_view name) const;
  bool is_null(int column) const;
  std::int64_t int64_at(int column) const;
  std::string text_at(int column) const;

 private:
  DbStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status<DbError> exec_sql(sqlite3* db, const char* sql);

// A transaction on one connection, rolled back unless committed; a failed
// COMMIT is rolled back too.
class DbTransaction {
 public:
  static Result<DbTransaction, DbError> begin(sqlite3* db, bool immediate);
  DbTransaction(DbTransaction&& other) noexcept;
  DbTransaction& operator=(DbTransaction&&) = delete;
  ~DbTransaction();
  Status<DbError> commit();
  void rollback();

 private:
  explicit DbTransaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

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
  };

  // Opens the first connection at once so that a bad path fails here.
  static Result<std::shared_ptr<RagConnectionPool>, DbError> open(Settings settings);
  ~RagConnectionPool();

  class Lease {
   public:
    Lease(std::shared_ptr<RagConnectionPool> pool, sqlite3* db) : pool_(std::move(pool)), db_(db) {}
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    sqlite3* get() const { return db_; }

   private:
    std::shared_ptr<RagConnectionPool> pool_;
    sqlite3* db_;
  };

  // A connection for the caller alone until the lease ends; waits up to the
  // acquire time-out for one to come free.
  Result<Lease, DbError> acquire();

 private:
  explicit RagConnectionPool(Settings settings) : settings_(std::move(settings)) {}
  Result<sqlite3*, DbError> open_connection();
  void release(sqlite3* db);

  Settings settings_;
  std::mutex mutex_;
  std::condition_variable available_;
  std::vector<sqlite3*> idle_;
  std::uint32_t open_count_ = 0;
};

}  // namespace ombrix::knowledge
