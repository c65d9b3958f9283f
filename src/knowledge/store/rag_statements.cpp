/*
 * Gives the store's operations a chained parameter binder and one way to turn SQLite failures into
 * RagStoreError. Binder remembers the first failed bind, so a caller can bind a whole row and
 * check status() once, before it steps the statement.
 */
#include "knowledge/store/rag_statements.h"

namespace ombrix::knowledge {

Binder& Binder::keep(Status<sqlite::Error> bound) {
  // The index passed to the bind was read before this call, so moving it on here makes the next
  // value take the next parameter.
  ++next_;
  if (!bound && !failure_) failure_ = std::move(bound).error();
  return *this;
}

Binder& Binder::text(std::string_view value) {
  if (failure_) return *this;
  return keep(statement_.bind_text(next_, value));
}

Binder& Binder::integer(std::int64_t value) {
  if (failure_) return *this;
  return keep(statement_.bind_int64(next_, value));
}

Binder& Binder::optional_text(const std::optional<std::string>& value) {
  if (failure_) return *this;
  return keep(statement_.bind_optional_text(next_, value));
}

Binder& Binder::optional_integer(std::optional<std::int64_t> value) {
  if (failure_) return *this;
  return keep(statement_.bind_optional_int64(next_, value));
}

Status<sqlite::Error> Binder::status() const {
  if (failure_) return make_err(*failure_);
  return Unit{};
}

RagStoreError store_error(std::string_view prefix, const sqlite::Error& error) {
  // Lock contention gets a kind of its own, so callers can tell it from a failing statement
  // without reading the message.
  const auto kind = error.is_busy() ? RagStoreError::Kind::Busy : RagStoreError::Kind::Statement;
  return RagStoreError{kind, std::string(prefix) + error.message};
}

RagStoreError data_error(std::string message) { return RagStoreError{RagStoreError::Kind::Data, std::move(message)}; }

Result<std::uint64_t, sqlite::Error> run_counting(sqlite::Connection& connection, sqlite::Statement& statement) {
  if (auto done = statement.run(); !done) return make_err(std::move(done).error());
  // The count belongs to the connection, so it is read before another statement runs there.
  return static_cast<std::uint64_t>(connection.changes());
}

}  // namespace ombrix::knowledge
