#pragma once
// The table store reports its failures as texts; a failure of SQLite becomes
// SQLite's message.

#include <string>
#include <utility>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge::sqlite_store {

inline Err<std::string> text_err(sqlite::Error error) { return make_err(std::move(error.message)); }

inline Status<std::string> as_text(Status<sqlite::Error> status) {
  if (!status) return text_err(std::move(status).error());
  return Unit{};
}

}  // namespace ombrix::knowledge::sqlite_store
