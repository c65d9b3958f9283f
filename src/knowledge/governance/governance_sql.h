#pragma once
// Binding and running the store's statements without repeating the checks.

#include <cstdint>
#include <string_view>
#include <type_traits>

#include "storage/sqlite.h"

namespace ombrix::knowledge::governance_sql {

inline bool bind_one(sqlite::Statement& statement, int index, std::string_view text) {
  return statement.bind_text(index, text).ok();
}
inline bool bind_one(sqlite::Statement& statement, int index, std::int64_t value) {
  return statement.bind_int64(index, value).ok();
}

// Binds the arguments to ?1, ?2, ... in order; false at the first failure.
template <typename... Args>
bool bind_all(sqlite::Statement& statement, const Args&... args) {
  int index = 0;
  return (bind_one(statement, ++index, args) && ...);
}

// Prepares, binds and runs one statement; false on any failure.
template <typename... Args>
bool storage_status(sqlite::Connection& connection, std::string_view sql, const Args&... args) {
  auto statement = connection.prepare(sql);
  if (!statement || !bind_all(*statement, args...)) return false;
  return statement->run().ok();
}

}  // namespace ombrix::knowledge::governance_sql
