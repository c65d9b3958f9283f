#pragma once
// Internal: what the operations on "rag.db" share over the SQLite wrapper.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "knowledge/store/rag_store_error.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

// Binds parameters 1, 2, ... in call order. A failed bind is kept and the
// later ones are skipped; status() answers the first failure.
class Binder {
 public:
  explicit Binder(sqlite::Statement& statement) : statement_(statement) {}
  Binder& text(std::string_view value);
  Binder& integer(std::int64_t value);
  Binder& optional_text(const std::optional<std::string>& value);
  Binder& optional_integer(std::optional<std::int64_t> value);
  Status<sqlite::Error> status() const;

 private:
  Binder& keep(Status<sqlite::Error> bound);
  sqlite::Statement& statement_;
  int next_ = 1;
  std::optional<sqlite::Error> failure_;
};

// The store's error for a failed step: prefix + the database's description,
// Busy when the database was locked past the busy timeout.
RagStoreError store_error(std::string_view prefix, const sqlite::Error& error);
// A value the store cannot read or write as it is.
RagStoreError data_error(std::string message);

// Steps to the end; answers the rows the statement changed.
Result<std::uint64_t, sqlite::Error> run_counting(sqlite::Connection& connection, sqlite::Statement& statement);

}  // namespace ombrix::knowledge
