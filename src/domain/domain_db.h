#pragma once
// Opening the domain database and the gate in front of its migration chain.
//
// The gate runs once per runtime start, before anything else opens
// "domain.sqlite". A missing file is created with the whole chain; a file
// that is, beyond doubt, an earlier state of this schema is backed up and
// migrated forward; anything else is refused and left exactly as found.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "storage/migration_runner.h"
#include "core/result.h"
#include "storage/sqlite.h"

namespace ombrix::domain {

// A failure of the gate or of the settings row accessors: its kind, which
// callers decide by, and what failed, for log lines.
struct DomainDbError {
  enum class Kind : std::uint8_t {
    Io = 0,            // a folder, database or backup file cannot be made or opened
    Sql = 1,           // a statement failed, or foreign keys could not be verified
    LegacySchema = 2,  // not an earlier state of this schema; nothing was changed
  };
  // DomainDbError::Sql and the others name the kinds (a using-enum here
  // makes g++ 12 fail inside templates).
  static constexpr Kind Io = Kind::Io;
  static constexpr Kind Sql = Kind::Sql;
  static constexpr Kind LegacySchema = Kind::LegacySchema;

  Kind kind = Kind::Io;
  std::string message;

  // A kind alone stands for an error with no more to say.
  DomainDbError(Kind error_kind = Kind::Io, std::string error_message = {})  // NOLINT(google-explicit-constructor)
      : kind(error_kind), message(std::move(error_message)) {}

  friend bool operator==(const DomainDbError& error, Kind error_kind) { return error.kind == error_kind; }
};

// "Io", "Sql" or "LegacySchema", for log lines.
std::string_view domain_db_error_name(DomainDbError::Kind kind);
inline std::string_view domain_db_error_name(const DomainDbError& error) { return domain_db_error_name(error.kind); }

// Opens `path` read-write, creating a missing file, then configures it with
// configure_connection. The path is used as a plain file name (made
// absolute, never read as a URI); the connection has a busy timeout and no
// mutex of its own. Io when the open fails, Sql when foreign keys cannot be
// verified. Only for the files the gate itself builds or backs up.
Result<sqlite::Connection, DomainDbError> open_configured_connection(
    const std::filesystem::path& path);

// The one way in once the gate passed, for every subsystem: like
// open_configured_connection, but a missing or non-regular file is Io and
// nothing is created (a read must never leave an empty file behind, which the
// next start would refuse as a foreign database).
Result<sqlite::Connection, DomainDbError> open_existing_connection(
    const std::filesystem::path& path);

// Switches foreign keys on and reads the setting back; anything but 1 is Sql.
// Must run before any transaction: inside one the setting has no effect.
Status<DomainDbError> configure_connection(sqlite::Connection& connection);

struct MigrationReport {
  enum class Outcome {
    Ready,     // nothing was pending
    Migrated,  // migrations were applied in this run
  };

  // "V{n}__{name}" of each migration applied in this run, in order.
  std::vector<std::string> applied;
  // The backup made in this run, if any.
  std::optional<std::filesystem::path> backup_path;
  // Migrations recorded in the history after the run.
  std::uint32_t history_len = 0;

  Outcome outcome() const { return applied.empty() ? Outcome::Ready : Outcome::Migrated; }
};

struct PreflightOutcome {
  enum class Kind {
    Fresh,     // nothing exists at the path
    Accepted,  // an earlier (or the current) state of the chain, `history_len` rows long
    Refused,   // anything else
  };
  Kind kind = Kind::Refused;
  std::uint32_t history_len = 0;
};

// Examines `path` read-only against `migrations`: the history must be a
// prefix of the chain (same versions, names and checksums, no other
// migration tool's table) and the schema must equal the one the first L
// migrations produce in memory. Refusal changes nothing. A hot journal left
// by a crashed writer is first rolled back on a private copy; only when the
// copy is accepted is the real file rolled back and examined again. Io when
// the file's metadata cannot be read for a reason other than its absence,
// or when another connection holds the file locked past the busy timeout.
Result<PreflightOutcome, DomainDbError> preflight_database(
    const std::filesystem::path& path, std::span<const migration::Migration> migrations);

// The schema that `migrations` produce on a fresh in-memory database.
Result<migration::SchemaSnapshot, DomainDbError> build_reference_schema(
    std::span<const migration::Migration> migrations);

// `database` with its extension replaced by "sqlite.backup-" and the
// milliseconds, e.g. "domain.sqlite" -> "domain.sqlite.backup-1700000000000".
std::filesystem::path backup_path_for(const std::filesystem::path& database,
                                      std::int64_t epoch_ms);

struct MigrateOptions {
  // Names the backup file.
  const Clock* clock = &system_clock();
  // Runs on a newly created file before the first migration.
  std::function<Status<DomainDbError>(sqlite::Connection&)> prepare_fresh;
};

// The gate for one database file: pre-flight, then create, migrate after an
// online backup (5 pages per step, 50 ms apart), do nothing, or refuse with
// LegacySchema. A runner failure after the backup leaves the backup and every
// migration committed before the failing one. A new database is built
// under a temporary name in the same folder ("<name>.building-<hex>", private
// to the user) and renamed into place once complete, so a first start that
// fails or is killed at any instant leaves no file at `path` or a complete
// one; what a killed build left behind is removed by the next first start.
Result<MigrationReport, DomainDbError> migrate_database_file(
    const std::filesystem::path& path, std::span<const migration::Migration> migrations,
    const MigrateOptions& options = {});

// The runtime start's one call: refuses a data root holding the older
// spreadsheet database (LegacySchema), creates the domain, snapshot and
// document store folders (Io), parses the built-in chain (Sql) and runs the
// gate on "domain/domain.sqlite".
Result<MigrationReport, DomainDbError> run_domain_migrations(
    const std::filesystem::path& data_root, const Clock& clock = system_clock());

}  // namespace ombrix::domain
