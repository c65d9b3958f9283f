/*
 * Binds parameters and runs statements for the store, turning SQLite errors into plain messages.
 * bound compiles or reuses a statement and fills its parameters, and run_sql adds the run for
 * one-off changes. For many rows a caller prepares once and calls rerun per row. Stored integers
 * are signed, so bind_optional and non_negative convert counts on the way in and out.
 */
#include "knowledge/index/bm25_sql.h"

namespace ombrix::knowledge::bm25 {

// An empty value becomes NULL, not 0. Values must stay within 2^63 - 1, the largest integer SQLite
// stores.
Status<sqlite::Error> bind_optional(sqlite::Statement& statement, int index, std::optional<std::uint64_t> value) {
  if (!value) return statement.bind_null(index);
  return statement.bind_int64(index, static_cast<std::int64_t>(*value));
}

Result<std::uint64_t, std::string> non_negative(std::int64_t value, std::string_view what) {
  if (value < 0) return make_err(std::string(what) + " is negative");
  return static_cast<std::uint64_t>(value);
}

Result<CachedStatement, std::string> bound(CachedConnection& connection, std::string_view sql,
                                             std::initializer_list<Binding> bindings) {
  auto statement = connection.prepare(sql);
  if (!statement) return make_err(statement.error().message);
  // SQLite numbers parameters from 1, so {doc_id, slot} puts doc_id in ?1 and slot in ?2.
  int index = 1;
  for (const auto& binding : bindings) {
    auto done = std::holds_alternative<std::int64_t>(binding)
                    ? statement->bind_int64(index, std::get<std::int64_t>(binding))
                    : statement->bind_text(index, std::get<std::string_view>(binding));
    if (!done) return make_err(done.error().message);
    ++index;
  }
  return std::move(statement).value();
}

Status<std::string> run_sql(CachedConnection& connection, std::string_view sql,
                            std::initializer_list<Binding> bindings) {
  auto statement = bound(connection, sql, bindings);
  if (!statement) return make_err(std::move(statement).error());
  if (auto ran = statement->run(); !ran) return make_err(ran.error().message);
  return Unit{};
}


Status<std::string> rerun(CachedStatement& statement, std::initializer_list<Binding> bindings) {
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // must come first.
  statement.reset();
  int index = 1;
  for (const auto& binding : bindings) {
    auto done = std::holds_alternative<std::int64_t>(binding)
                    ? statement.bind_int64(index, std::get<std::int64_t>(binding))
                    : statement.bind_text(index, std::get<std::string_view>(binding));
    if (!done) return make_err(done.error().message);
    ++index;
  }
  if (auto ran = statement.run(); !ran) return make_err(ran.error().message);
  return Unit{};
}

}  // namespace ombrix::knowledge::bm25
