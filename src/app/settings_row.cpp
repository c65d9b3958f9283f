/*
 * Reads and writes the row of runtime_settings whose singleton is 1. Reads go through read_row,
 * which leases a connection, steps the query once and hands the row to a callback that checks
 * storage type and range before converting. Writes go through write_row, which binds, runs and
 * then insists on one changed row. The onboarding commands sit on top: they turn database errors
 * into one error envelope, and the setter opens its own transaction, while the plain writers rely
 * on the connection their caller passes in.
 */
#include "app/settings_row.h"

#include <type_traits>
#include <utility>

#include "app/app_messages.h"
#include "core/core_messages.h"

namespace ombrix::app {

namespace fs = std::filesystem;

namespace {

using sqlite::ColumnType;
using sqlite::Statement;

// Runs one query on the row with singleton 1 over a connection leased for it.
template <typename T, typename Read>
Result<T, domain::DomainDbError> read_row(domain::DatabaseHandle& database, std::string_view sql, Read read) {
  // The lease is declared before the statement, so on every return path the statement is destroyed
  // first and the connection is given up after it.
  auto connection = database.acquire();
  if (!connection) return make_err(connection.error());
  auto query = (*connection)->prepare(sql);
  if (!query) return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row: " + query.error().message});
  // A successful step can still hold false, which means the query matched no row; that case is
  // told apart from a failed step below.
  auto row = query->step();
  if (!row) return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row: " + row.error().message});
  // A database that passed the gate always has the row.
  if (!*row) return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row is missing"});
  // The callback runs while the statement still stands on the row. It must return values of its
  // own, because the statement and the lease both end when this function returns.
  return read(*query);
}

// Runs one UPDATE of the row; exactly one row must change.
template <typename Bind>
Status<domain::DomainDbError> write_row(sqlite::Connection& connection, std::string_view sql, Bind bind) {
  // The connection belongs to the caller and no transaction is opened here, so whether a failed
  // write is undone depends on the caller.
  auto update = connection.prepare(sql);
  if (!update) return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row: " + update.error().message});
  // The short circuit keeps a statement with a failed binding from running. SQLite treats an
  // unbound parameter as NULL, so running it anyway could store NULL in a column.
  if (!bind(*update) || !update->run()) {
    return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row update failed"});
  }
  // SQLite counts a matched row even when the new values equal the old ones, so writing the same
  // setting twice still succeeds. A count of 0 means the WHERE clause found no row.
  if (connection.changes() != 1) return make_err(domain::DomainDbError{domain::DomainDbError::Sql, "settings row is missing"});
  return Unit{};
}

// The type check has to come before the conversion: SQLite would turn a NULL or non-numeric text
// into 0, and a damaged setting would then read as a plain false. With it, NULL gives Sql, 0 gives
// false, and 1 or 7 gives true.
Result<bool, domain::DomainDbError> read_flag(domain::DatabaseHandle& database, std::string_view sql) {
  return read_row<bool>(database, sql, [](Statement& row) -> Result<bool, domain::DomainDbError> {
    if (row.column_type(0) != ColumnType::Integer) return make_err(domain::DomainDbError::Sql);
    return row.column_int64(0) != 0;
  });
}

// Binds ?1 = value and ?2 = now, the shape of every single-column write.
template <typename Value>
auto value_and_time(Value value, const Clock& clock) {
  // The clock is held by reference, and a text value is only a view, so the callable must be used
  // while both are alive. The writers here pass it straight to write_row, which calls it before
  // returning.
  return [value, &clock](Statement& update) -> bool {
    bool bound = false;
    // The branch is picked at compile time: string_view binds as text and any other type as a
    // 64-bit integer. This is why the flag writers pass a std::int64_t instead of a bool, and why
    // a std::string would not fit here.
    if constexpr (std::is_same_v<Value, std::string_view>) {
      bound = update.bind_text(1, value).ok();
    } else {
      bound = update.bind_int64(1, value).ok();
    }
    return bound && update.bind_int64(2, clock.now_epoch_ms()).ok();
  };
}

// The one answer for a null handle, a failed lease, a failed query and a failed commit. The
// DomainDbError behind it is dropped, so a caller cannot tell these cases apart.
ErrorEnvelope onboarding_unavailable() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(AppMessageKey::onboarding_progress_unreadable), user_message(CoreMessageKey::restart_app_and_retry));
}

// Gives no value for unknown text. The two users judge that differently: from the stored row it is
// a Sql error, from a command argument it is InvalidArgument.
std::optional<OnboardingState> parse_onboarding_state(std::string_view text) {
  return enum_from_wire_text<OnboardingState>(text);
}

// The text written here must stay equal to the literals read_tunnel_mode compares with; otherwise
// a mode that was just stored would come back as a Sql error.
std::string_view tunnel_mode_text(TunnelMode mode) { return wire_text(mode); }

}  // namespace

Result<TunnelMode, domain::DomainDbError> read_tunnel_mode(domain::DatabaseHandle& database) {
  return read_row<TunnelMode>(
      database, "SELECT tunnel_mode FROM runtime_settings WHERE singleton = 1",
      [](Statement& row) -> Result<TunnelMode, domain::DomainDbError> {
        if (row.column_type(0) != ColumnType::Text) return make_err(domain::DomainDbError::Sql);
        const std::string text = row.column_text(0);
        // The comparison is exact, so "Quick" or an empty text falls through to the Sql error and
        // no default mode is assumed.
        if (text == "quick") return TunnelMode::Quick;
        if (text == "named") return TunnelMode::Named;
        return make_err(domain::DomainDbError::Sql);
      });
}

Status<domain::DomainDbError> write_tunnel_mode(sqlite::Connection& connection, TunnelMode mode,
                                                const Clock& clock) {
  return write_row(connection,
                   "UPDATE runtime_settings SET tunnel_mode = ?1, updated_at_ms = ?2 "
                   "WHERE singleton = 1",
                   value_and_time(tunnel_mode_text(mode), clock));
}

Result<bool, domain::DomainDbError> read_tunnel_enabled(domain::DatabaseHandle& database) {
  return read_flag(database, "SELECT tunnel_enabled FROM runtime_settings WHERE singleton = 1");
}

Status<domain::DomainDbError> write_tunnel_enabled(sqlite::Connection& connection, bool enabled,
                                                   const Clock& clock) {
  return write_row(connection,
                   "UPDATE runtime_settings SET tunnel_enabled = ?1, updated_at_ms = ?2 "
                   "WHERE singleton = 1",
                   value_and_time(std::int64_t{enabled ? 1 : 0}, clock));
}

Result<std::optional<TunnelSecretRecord>, domain::DomainDbError> read_tunnel_secret_record(
    domain::DatabaseHandle& database) {
  using Out = std::optional<TunnelSecretRecord>;
  return read_row<Out>(
      database,
      "SELECT tunnel_secret_digest, tunnel_secret_salt, tunnel_secret_version, "
      "tunnel_secret_generation FROM runtime_settings WHERE singleton = 1",
      [](Statement& row) -> Result<Out, domain::DomainDbError> {
        // Counting the NULLs separates three cases: 4 means no secret is stored, 0 means a full
        // record to check, and anything between is a half-written one. A digest and salt with NULL
        // version and generation count 2 and give Sql.
        int nulls = 0;
        for (int column = 0; column < 4; ++column) {
          if (row.column_type(column) == ColumnType::Null) ++nulls;
        }
        if (nulls == 4) return Out();
        if (nulls != 0) return make_err(domain::DomainDbError::Sql);
        if (row.column_type(0) != ColumnType::Blob || row.column_type(1) != ColumnType::Blob ||
            row.column_type(2) != ColumnType::Integer ||
            row.column_type(3) != ColumnType::Integer) {
          return make_err(domain::DomainDbError::Sql);
        }
        // The initializers follow the member order of TunnelSecretRecord, which is also the column
        // order of the SELECT. The two pairs share their types, so swapping columns in the query
        // would compile and mix up the fields.
        TunnelSecretRecord record{row.column_blob(0), row.column_blob(1), row.column_int64(2),
                                  row.column_int64(3)};
        // Checks sizes and ranges once the types are known. A 31-byte digest, an empty salt or a
        // version of 0 is refused, so callers never receive such a record.
        if (record.digest.size() != 32 || record.salt.empty() || record.version < 1 ||
            record.generation < 1) {
          return make_err(domain::DomainDbError::Sql);
        }
        return Out(std::move(record));
      });
}

Status<domain::DomainDbError> write_tunnel_named_config(sqlite::Connection& connection,
                                                        const std::optional<std::string>& hostname,
                                                        std::optional<std::int64_t> credential_version,
                                                        const Clock& clock) {
  return write_row(
      connection,
      "UPDATE runtime_settings SET tunnel_named_hostname = ?1, tunnel_mode = ?2, "
      "tunnel_named_credential_version = ?3, updated_at_ms = ?4 WHERE singleton = 1",
      [&](Statement& update) {
        // The mode follows from the presence of the host name, not its content: an optional
        // holding an empty string still selects Named. Clearing the host name therefore also
        // switches the mode back to Quick. The credential version is bound as given and is not
        // compared with the host name.
        const TunnelMode mode = hostname ? TunnelMode::Named : TunnelMode::Quick;
        return update.bind_optional_text(1, hostname).ok() &&
               update.bind_text(2, tunnel_mode_text(mode)).ok() &&
               update.bind_optional_int64(3, credential_version).ok() &&
               update.bind_int64(4, clock.now_epoch_ms()).ok();
      });
}

Result<std::optional<std::string>, domain::DomainDbError> read_tunnel_named_hostname(
    domain::DatabaseHandle& database) {
  using Out = std::optional<std::string>;
  return read_row<Out>(
      database, "SELECT tunnel_named_hostname FROM runtime_settings WHERE singleton = 1",
      [](Statement& row) -> Result<Out, domain::DomainDbError> {
        // NULL means no host name is set and is a success. An empty stored text is a different
        // case and comes back as a present, empty string.
        if (row.column_type(0) == ColumnType::Null) return Out();
        if (row.column_type(0) != ColumnType::Text) return make_err(domain::DomainDbError::Sql);
        return Out(row.column_text(0));
      });
}

Result<std::optional<std::int64_t>, domain::DomainDbError> read_tunnel_named_credential_version(
    domain::DatabaseHandle& database) {
  using Out = std::optional<std::int64_t>;
  return read_row<Out>(
      database, "SELECT tunnel_named_credential_version FROM runtime_settings WHERE singleton = 1",
      [](Statement& row) -> Result<Out, domain::DomainDbError> {
        // As with the host name, NULL is a normal absent value and only a wrong storage type is an
        // error. The number itself is not range-checked, unlike the version in the secret record.
        if (row.column_type(0) == ColumnType::Null) return Out();
        if (row.column_type(0) != ColumnType::Integer) return make_err(domain::DomainDbError::Sql);
        return Out(row.column_int64(0));
      });
}

Result<bool, domain::DomainDbError> read_ai_connection_enabled(domain::DatabaseHandle& database) {
  return read_flag(database,
                   "SELECT ai_connection_enabled FROM runtime_settings WHERE singleton = 1");
}

Status<domain::DomainDbError> write_ai_connection_enabled(sqlite::Connection& connection, bool enabled,
                                                          const Clock& clock) {
  return write_row(connection,
                   "UPDATE runtime_settings SET ai_connection_enabled = ?1, updated_at_ms = ?2 "
                   "WHERE singleton = 1",
                   value_and_time(std::int64_t{enabled ? 1 : 0}, clock));
}

Result<OnboardingState, domain::DomainDbError> read_onboarding_state(domain::DatabaseHandle& database) {
  return read_row<OnboardingState>(
      database, "SELECT onboarding_state FROM runtime_settings WHERE singleton = 1",
      [](Statement& row) -> Result<OnboardingState, domain::DomainDbError> {
        if (row.column_type(0) != ColumnType::Text) return make_err(domain::DomainDbError::Sql);
        auto state = parse_onboarding_state(row.column_text(0));
        // An unknown state is reported as an error and not mapped to NotStarted, so a damaged row
        // cannot pass for a fresh start.
        if (!state) return make_err(domain::DomainDbError::Sql);
        return *state;
      });
}

Status<domain::DomainDbError> update_onboarding_state(sqlite::Connection& connection,
                                                      std::string_view state, const Clock& clock) {
  return write_row(connection,
                   "UPDATE runtime_settings SET onboarding_state = ?1, updated_at_ms = ?2 "
                   "WHERE singleton = 1",
                   value_and_time(state, clock));
}

Result<OnboardingState, ErrorEnvelope> onboarding_get_state(
    const std::shared_ptr<domain::DatabaseHandle>& database) {
  // The handle is tested before it is dereferenced, since it is null until the start has recorded
  // it.
  if (!database) return make_err(onboarding_unavailable());
  auto state = read_onboarding_state(*database);
  if (!state) return make_err(onboarding_unavailable());
  return *state;
}

Result<OnboardingState, ErrorEnvelope> onboarding_set_state(
    const std::shared_ptr<domain::DatabaseHandle>& database, std::string_view state, const Clock& clock) {
  // "not_started" is never written: only a fresh database has it.
  const auto wanted = parse_onboarding_state(state);
  // Runs before the handle is looked at, so a bad argument gets InvalidArgument even while the
  // database is still unavailable. Testing for a value first also keeps the dereference valid when
  // parsing failed.
  if (!wanted || *wanted == OnboardingState::NotStarted) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument,
                                        user_message(AppMessageKey::onboarding_state_choices),
                                        user_message(AppMessageKey::use_skipped_or_completed)));
  }
  if (!database) return make_err(onboarding_unavailable());
  // The lease is taken before the transaction and so outlives it: on an early return the
  // transaction is destroyed first, while its connection is still held.
  auto lease = database->acquire();
  if (!lease) return make_err(onboarding_unavailable());
  auto tx = sqlite::Transaction::begin(lease->connection());
  if (!tx) return make_err(onboarding_unavailable());
  // A failed write or commit leaves the transaction to roll back.
  if (!update_onboarding_state(lease->connection(), state, clock) || !tx->commit()) {
    return make_err(onboarding_unavailable());
  }
  // Reached only after the commit succeeded, so the returned state is the one now stored.
  return *wanted;
}

}  // namespace ombrix::app
