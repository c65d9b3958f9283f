#pragma once
// The diagnostics database "diagnostics.sqlite": its own one-migration chain
// and its opening through the same gate as the domain database. Its rows
// (one per MCP tool call, session and tunnel event) are written and read by
// the diagnostics store.

#include <filesystem>
#include <span>

#include "core/clock.h"
#include "core/result.h"
#include "diagnostics/diagnostics_store.h"
#include "domain/domain_db.h"
#include "storage/migration_runner.h"

namespace ombrix::diagnostics {

// The chain as written: "V1__init", creating `diagnostic_logs` and its three
// indexes.
std::span<const migration::MigrationSource> diagnostics_migration_sources();

// Brings "diagnostics.sqlite" at `path` to its schema through the gate. A new
// file gets incremental auto-vacuum before any table exists (Sql if that
// fails); an existing one must be an earlier or the current state of its own
// chain (LegacySchema otherwise). Its folder must exist already (Io if not).
Result<domain::MigrationReport, domain::DomainDbError> open_diagnostics_database(
    const std::filesystem::path& path, const Clock& clock = system_clock());

// How the diagnostics store takes its connections: from the handle, which
// opens them as the domain database's are, so that a file deleted while the
// runtime runs is never recreated empty (the next start would refuse it as a
// foreign database).
DiagnosticsConnector diagnostics_connector();

}  // namespace ombrix::diagnostics
