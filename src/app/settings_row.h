#pragma once
// The single runtime settings row of the domain database: the system's
// persistent switches, each with exactly one home here.
//
// Reading accessors take the database's handle and lease a connection for
// the one read. Writing accessors take the caller's configured connection so
// the caller can put the write in a transaction with its own statements; each
// also stamps updated_at_ms and succeeds only if exactly one row changed. A
// failed write inside the caller's transaction leaves the rollback to the
// caller. Failures: Io when the database cannot be opened (a missing file is
// not created), Sql for a failed query, a missing row, a stored value outside
// the expected ones, or a write that did not change exactly one row.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "domain/database_handle.h"
#include "domain/domain_db.h"
#include "wire_records/status_records.h"
#include "storage/sqlite.h"
#include "tunnel/tunnel_state.h"

namespace ombrix::app {



struct TunnelSecretRecord {
  std::vector<std::uint8_t> digest;  // 32 bytes
  std::vector<std::uint8_t> salt;    // 1 byte or more
  std::int64_t version = 0;          // 1 or more
  std::int64_t generation = 0;       // 1 or more
  bool operator==(const TunnelSecretRecord&) const = default;
};



Result<TunnelMode, domain::DomainDbError> read_tunnel_mode(domain::DatabaseHandle& database);
Status<domain::DomainDbError> write_tunnel_mode(sqlite::Connection& connection, TunnelMode mode,
                                                const Clock& clock = system_clock());

// True when the stored integer is not 0.
Result<bool, domain::DomainDbError> read_tunnel_enabled(domain::DatabaseHandle& database);
Status<domain::DomainDbError> write_tunnel_enabled(sqlite::Connection& connection, bool enabled,
                                                   const Clock& clock = system_clock());

// Absent when all four columns are NULL; a record when all four are set and
// in range; Sql for any mixture or an out-of-range value.
Result<std::optional<TunnelSecretRecord>, domain::DomainDbError> read_tunnel_secret_record(
    domain::DatabaseHandle& database);

// In one statement: the host name, the mode ("named" with a host name,
// "quick" without) and the credential generation.
Status<domain::DomainDbError> write_tunnel_named_config(sqlite::Connection& connection,
                                                        const std::optional<std::string>& hostname,
                                                        std::optional<std::int64_t> credential_version,
                                                        const Clock& clock = system_clock());
Result<std::optional<std::string>, domain::DomainDbError> read_tunnel_named_hostname(
    domain::DatabaseHandle& database);
Result<std::optional<std::int64_t>, domain::DomainDbError> read_tunnel_named_credential_version(
    domain::DatabaseHandle& database);

// True when the stored integer is not 0.
Result<bool, domain::DomainDbError> read_ai_connection_enabled(domain::DatabaseHandle& database);
Status<domain::DomainDbError> write_ai_connection_enabled(sqlite::Connection& connection, bool enabled,
                                                          const Clock& clock = system_clock());

// Reads the onboarding progress; a text other than the three states is Sql.
Result<OnboardingState, domain::DomainDbError> read_onboarding_state(
    domain::DatabaseHandle& database);
// Writes `state` as given; the table's check refuses anything but the three
// state texts.
Status<domain::DomainDbError> update_onboarding_state(sqlite::Connection& connection,
                                                      std::string_view state,
                                                      const Clock& clock = system_clock());

// The bodies of the two onboarding commands. `database` is the handle
// recorded by runtime start, null until the gate has passed; without it, or
// when the database cannot be read or written, the refusal is INTERNAL_ERROR
// "无法读写引导进度".
Result<OnboardingState, ErrorEnvelope> onboarding_get_state(
    const std::shared_ptr<domain::DatabaseHandle>& database);
// Only "completed" and "skipped", byte for byte, may be written (otherwise
// INVALID_ARGUMENT before the database is touched). Returns the state written.
Result<OnboardingState, ErrorEnvelope> onboarding_set_state(
    const std::shared_ptr<domain::DatabaseHandle>& database, std::string_view state,
    const Clock& clock = system_clock());

}  // namespace ombrix::app
