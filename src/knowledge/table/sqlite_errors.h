#pragma once
// A failure of SQLite becomes a table store error with SQLite's message:
// Busy when the file stayed locked past the busy time-out, else Storage.

#include <utility>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge::sqlite_store {

inline TableStoreError from_sqlite(sqlite::Error error) {
  const auto kind = error.is_busy() ? TableStoreError::Kind::Busy : TableStoreError::Kind::Storage;
  return TableStoreError{kind, std::move(error.message)};
}

inline Err<TableStoreError> sqlite_err(sqlite::Error error) { return make_err(from_sqlite(std::move(error))); }

inline Status<TableStoreError> sqlite_status(Status<sqlite::Error> status) {
  if (!status) return sqlite_err(std::move(status).error());
  return Unit{};
}

}  // namespace ombrix::knowledge::sqlite_store
