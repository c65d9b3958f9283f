#pragma once
// The diagnostics database "diagnostics.sqlite": its own one-migration chain
// and its opening through the same gate as the domain database. Its rows
// (one per MCP tool call, session and tunnel event) are written and read by
// the diagnostics store.

#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "domain/domain_db.h"
#include "core/clock.h"
#include "storage/migration_runner.h"
#include "core/result.h"
#include "diagnostics/diagnostics_store.h"
#include "mcp/diagnostics_sink.h"

namespace ombrix::app {

// The chain as written: "V1__init", creating `diagnostic_logs` and its three
// indexes.
std::span<const migration::MigrationSource> diagnostics_migration_sources();

// Brings "diagnostics.sqlite" at `path` to its schema through the gate. A new
// file gets incremental auto-vacuum before any table exists (Sql if that
// fails); an existing one must be an earlier or the current state of its own
// chain (LegacySchema otherwise). Its folder must exist already (Io if not).
Result<domain::MigrationReport, domain::DomainDbError> open_diagnostics_database(
    const std::filesystem::path& path, const Clock& clock = system_clock());

// How the diagnostics store opens its connections: domain::open_existing_connection,
// so that a file deleted while the runtime runs is never recreated empty
// (the next start would refuse it as a foreign database).
diagnostics::DiagnosticsConnector diagnostics_connector();

// The runtime start's diagnostics store: the gate above, then the store's
// writer. On any failure logs "diagnostics store unavailable; diagnostic
// writes will be dropped" with the error kind and answers a disabled store,
// which drops every row: the runtime never fails for its diagnostics.
std::shared_ptr<diagnostics::DiagnosticsStore> open_diagnostics_store(const std::filesystem::path& path);

// The MCP core's audit sink: every entry goes to `store`, which redacts it
// and queues it without waiting.
std::shared_ptr<mcp::DiagnosticsSink> mcp_audit_sink(std::shared_ptr<diagnostics::DiagnosticsStore> store);

}  // namespace ombrix::app
