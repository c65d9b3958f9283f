#pragma once
// Internal to the BM25 statistics store (bm25_store.h): how its code reaches
// the statistics file: statements reset at the end of their use, the
// connection that compiles each statement text once, and binding and
// running a statement with its parameters in one call. Used under the
// store's lock only; nothing here is shared.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "storage/sqlite.h"
#include "storage/statement_cache.h"

namespace ombrix::knowledge::bm25 {

// Resets a statement when the scope ends, so a row left unread does not
// keep the read transaction open.
class StatementUse {
 public:
  explicit StatementUse(sqlite::Statement& statement) : statement_(statement) { statement_.reset(); }
  ~StatementUse() { statement_.reset(); }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  sqlite::Statement* operator->() { return &statement_; }
  sqlite::Statement& operator*() { return statement_; }

 private:
  sqlite::Statement& statement_;
};

using sqlite::CachedStatement;

// The store's connection, compiling each statement text once: the
// per-document writes run a few dozen statements each, and compiling them
// cost as much as running them. Used under the store's lock only.
class CachedConnection {
 public:
  explicit CachedConnection(sqlite::Connection& connection) : connection_(connection) {}

  Result<CachedStatement, sqlite::Error> prepare(std::string_view sql) { return statements_.take(connection_, sql); }
  Status<sqlite::Error> exec(std::string_view sql) { return connection_.exec(sql); }
  std::int64_t changes() const { return connection_.changes(); }

 private:
  sqlite::Connection& connection_;
  sqlite::StatementCache statements_;
};

template <typename Map>
std::optional<typename Map::mapped_type> lookup(const Map& map, const std::string& key) {
  const auto entry = map.find(key);
  if (entry == map.end()) return std::nullopt;
  return entry->second;
}

Status<sqlite::Error> bind_optional(sqlite::Statement& statement, int index, std::optional<std::uint64_t> value);

// The value as a count; "<what> is negative" when it is below zero.
Result<std::uint64_t, std::string> non_negative(std::int64_t value, std::string_view what);

using Binding = std::variant<std::string_view, std::int64_t>;

// The statement of `sql` with `bindings` bound to ?1, ?2, ...
Result<CachedStatement, std::string> bound(CachedConnection& connection, std::string_view sql,
                                           std::initializer_list<Binding> bindings);

// Binds and runs `sql` once.
Status<std::string> run_sql(CachedConnection& connection, std::string_view sql,
                            std::initializer_list<Binding> bindings);

// Binds `bindings` afresh and runs a prepared statement.
Status<std::string> rerun(CachedStatement& statement, std::initializer_list<Binding> bindings);

// Runs each step while the ones before succeeded.
template <typename... Steps>
Status<std::string> in_order(Steps&&... steps) {
  Status<std::string> result = Unit{};
  ((result = result ? steps() : std::move(result)), ...);
  return result;
}

}  // namespace ombrix::knowledge::bm25
