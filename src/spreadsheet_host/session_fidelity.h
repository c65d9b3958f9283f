#pragma once
// The export style proof run against a workbook's live editing session:
// the session of the running engine process supplies the read face and
// answers one style scan per sheet. Every path that stores a package the
// engine exported or assembled calls this first.

#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"

namespace ombrix::spreadsheet_host {

class EngineSessions;

// Logs the verdict under `origin` ("save", "save_as", "create", "mcp", ...)
// and refuses anything but a proven package. Without a session of the
// current engine process the package cannot be proven.
Status<ErrorEnvelope> prove_session_export(EngineSessions& sessions, std::string_view package,
                                           std::string_view workbook_id, std::string_view origin,
                                           const nlohmann::json* save_request);

}  // namespace ombrix::spreadsheet_host
