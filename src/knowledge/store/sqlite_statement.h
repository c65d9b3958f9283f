#pragma once
// The statement and transaction helpers the table store's files share.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "knowledge/store/filter_expr.h"
#include "storage/open_read_guard.h"

namespace ombrix::knowledge::sqlite_store {

inline std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

class Stmt {
 public:
  static Result<Stmt, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return make_err(db_error(db));
    }
    return Stmt(db, stmt);
  }
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  // Texts are bound without a copy: they must outlive the next step().
  void text(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  void integer(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void blob(int index, const void* data, std::size_t size) {
    sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_STATIC);
  }
  void null(int index) { sqlite3_bind_null(stmt_, index); }
  void pointer(int index, void* value, const char* type) { sqlite3_bind_pointer(stmt_, index, value, type, nullptr); }
  void bind_all(const std::vector<SqlValue>& values, int first = 1) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = first + static_cast<int>(i);
      if (values[i].is_text) {
        text(index, values[i].text);
      } else {
        integer(index, values[i].integer);
      }
    }
  }

  Result<bool, std::string> step() {
    sqlite::refuse_write_over_open_read(db_, stmt_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return make_err(db_error(db_));
  }
  Status<std::string> run() {
    while (true) {
      auto stepped = step();
      if (!stepped) return make_err(std::move(stepped).error());
      if (!*stepped) return Unit{};
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view column_text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string_view();
  }
  std::pair<const void*, std::size_t> column_blob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return {data, static_cast<std::size_t>(size)};
  }
  double column_double(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

inline Status<std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return Unit{};
  std::string text = message ? message : db_error(db);
  sqlite3_free(message);
  return make_err(std::move(text));
}

// A transaction that is rolled back unless committed, also when the commit
// itself fails, so a connection never goes back to the pool inside one.
class TxGuard {
 public:
  static Result<TxGuard, std::string> begin(sqlite3* db, bool immediate) {
    auto begun = exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun) return make_err(std::move(begun).error());
    return TxGuard(db);
  }
  TxGuard(TxGuard&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  TxGuard& operator=(TxGuard&&) = delete;
  ~TxGuard() { rollback(); }

  Status<std::string> commit() {
    auto committed = exec(db_, "COMMIT");
    if (!committed) {
      rollback();
      return committed;
    }
    db_ = nullptr;
    return Unit{};
  }

 private:
  explicit TxGuard(sqlite3* db) : db_(db) {}
  void rollback() {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
  }
  sqlite3* db_;
};

}  // namespace ombrix::knowledge::sqlite_store
