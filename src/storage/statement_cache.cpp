/*
 * Lends the cached statement of an SQL text through raw pointers into its map entry, which stay
 * valid because std::map does not move its nodes on insertion, and compiles a separate statement
 * while that entry is busy.
 */
#include "storage/statement_cache.h"

#include <utility>

namespace ombrix::sqlite {

CachedStatement::CachedStatement(Statement& shared, bool& busy) : shared_(&shared), busy_(&busy) {
  busy = true;
  shared.reset();
}

CachedStatement::CachedStatement(Statement own) : own_(std::move(own)) {}

// The source's pointers are nulled so that its destructor returns early; otherwise it would reset
// the statement and clear the busy flag while the new holder still uses it.
CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : own_(std::move(other.own_)), shared_(std::exchange(other.shared_, nullptr)),
      busy_(std::exchange(other.busy_, nullptr)) {}

CachedStatement::~CachedStatement() {
  if (shared_ == nullptr) return;
  shared_->reset();
  *busy_ = false;
}

Result<CachedStatement, Error> StatementCache::take(Connection& connection, std::string_view sql) {
  auto entry = entries_.find(sql);
  if (entry == entries_.end()) {
    auto compiled = connection.prepare(sql);
    if (!compiled) return make_err(std::move(compiled).error());
    entry = entries_.emplace(std::string(sql), Entry{std::move(compiled).value(), false}).first;
  }
  if (!entry->second.busy) return CachedStatement(entry->second.statement, entry->second.busy);
  auto fresh = connection.prepare(sql);
  if (!fresh) return make_err(std::move(fresh).error());
  return CachedStatement(std::move(fresh).value());
}

}  // namespace ombrix::sqlite
