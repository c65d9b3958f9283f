#pragma once
// Statements of fixed text compiled once on one connection and handed out a
// use at a time: for a connection that runs the same few statements over and
// over, where compiling them costs as much as running them. The cache belongs
// to whoever owns the connection and is used only by the thread holding that
// connection; it must not outlive the connection.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ombrix::sqlite {

// One use of a statement: reset when taken and when the use ends, so a row
// left unread keeps no read transaction open. Every use binds all its
// parameters afresh.
class CachedStatement {
 public:
  CachedStatement(Statement& shared, bool& busy);
  explicit CachedStatement(Statement own);
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return own_ ? *own_ : *shared_; }
  Statement* operator->() { return &**this; }
  Status<Error> bind_int64(int index, std::int64_t value) { return (**this).bind_int64(index, value); }
  Status<Error> bind_text(int index, std::string_view value) { return (**this).bind_text(index, value); }
  Result<bool, Error> step() { return (**this).step(); }
  Status<Error> run() { return (**this).run(); }
  void reset() { (**this).reset(); }
  ColumnType column_type(int column) { return (**this).column_type(column); }
  std::int64_t column_int64(int column) { return (**this).column_int64(column); }
  std::string column_text(int column) { return (**this).column_text(column); }

 private:
  std::optional<Statement> own_;
  Statement* shared_ = nullptr;
  bool* busy_ = nullptr;
};

class StatementCache {
 public:
  // The statement of `sql` on `connection`, compiled the first time; a text
  // already in use (a nested use) is compiled afresh for the nested use.
  // Only for texts of which there are few (none built from a list of values).
  Result<CachedStatement, Error> take(Connection& connection, std::string_view sql);

 private:
  struct Entry {
    Statement statement;
    bool busy = false;
  };
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace ombrix::sqlite
