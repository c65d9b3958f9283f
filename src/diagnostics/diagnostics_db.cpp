#include "diagnostics/diagnostics_db.h"

#include <array>

namespace ombrix::diagnostics {

namespace {

constexpr const char* kV1Init = R"sql(
CREATE TABLE diagnostic_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  timestamp_ms INTEGER NOT NULL CHECK (timestamp_ms >= 0),
  tool_name TEXT NOT NULL CHECK (length(trim(tool_name)) BETWEEN 1 AND 64),
  status TEXT NOT NULL CHECK (length(trim(status)) BETWEEN 1 AND 32),
  duration_ms INTEGER NOT NULL DEFAULT 0 CHECK (duration_ms >= 0),
  request_id TEXT CHECK (request_id IS NULL OR length(request_id) BETWEEN 1 AND 64),
  message TEXT CHECK (message IS NULL OR length(message) <= 280),
  error_code TEXT CHECK (error_code IS NULL OR length(error_code) BETWEEN 1 AND 64)
);
CREATE INDEX diagnostic_logs_timestamp_idx ON diagnostic_logs (timestamp_ms DESC, id DESC);
CREATE INDEX diagnostic_logs_tool_name_idx
  ON diagnostic_logs (tool_name, timestamp_ms DESC, id DESC);
CREATE INDEX diagnostic_logs_status_idx ON diagnostic_logs (status, timestamp_ms DESC, id DESC);
)sql";

constexpr std::array<migration::MigrationSource, 1> kSources{{{"V1__init", kV1Init}}};

// Incremental auto-vacuum can only be chosen before the first table exists.
Status<domain::DomainDbError> use_incremental_auto_vacuum(sqlite::Connection& connection) {
  if (!connection.exec("PRAGMA auto_vacuum = INCREMENTAL")) return make_err(domain::DomainDbError::Sql);
  auto query = connection.prepare("PRAGMA auto_vacuum");
  if (!query) return make_err(domain::DomainDbError::Sql);
  auto row = query->step();
  if (!row || !*row || query->column_int64(0) != 2) return make_err(domain::DomainDbError::Sql);
  return Unit{};
}

}  // namespace

std::span<const migration::MigrationSource> diagnostics_migration_sources() { return kSources; }

Result<domain::MigrationReport, domain::DomainDbError> open_diagnostics_database(
    const std::filesystem::path& path, const Clock& clock) {
  auto migrations = migration::parse_migrations(kSources);
  if (!migrations) return make_err(domain::DomainDbError::Sql);
  domain::MigrateOptions options;
  options.clock = &clock;
  options.prepare_fresh = use_incremental_auto_vacuum;
  return domain::migrate_database_file(path, *migrations, options);
}

DiagnosticsConnector diagnostics_connector() {
  return [](domain::DatabaseHandle& database) -> Result<domain::DatabaseHandle::Lease, std::string> {
    auto connection = database.acquire();
    if (!connection) return make_err(std::string(domain::domain_db_error_name(connection.error())));
    return std::move(connection).value();
  };
}

}  // namespace ombrix::diagnostics
