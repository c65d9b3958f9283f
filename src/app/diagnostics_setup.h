#pragma once
// The runtime's diagnostics store over "diagnostics.sqlite" (its chain and
// opening live in diagnostics/diagnostics_db.h) and the MCP core's audit
// sink that feeds it.

#include <filesystem>
#include <memory>

#include "diagnostics/diagnostics_db.h"
#include "diagnostics/diagnostics_store.h"
#include "logging/diagnostics_sink.h"

namespace ombrix::app {

// The runtime start's diagnostics store: diagnostics::open_diagnostics_database,
// then the store's writer. On any failure logs "diagnostics store
// unavailable; diagnostic writes will be dropped" with the error kind and
// answers a disabled store, which drops every row: the runtime never fails
// for its diagnostics.
std::shared_ptr<diagnostics::DiagnosticsStore> open_diagnostics_store(const std::filesystem::path& path);

// The MCP core's audit sink: every entry goes to `store`, which redacts it
// and queues it without waiting.
std::shared_ptr<DiagnosticsSink> mcp_audit_sink(std::shared_ptr<diagnostics::DiagnosticsStore> store);

}  // namespace ombrix::app
