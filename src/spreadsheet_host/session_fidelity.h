#pragma once
// The export style proof run against a workbook's live editing session:
// the session of the running engine process supplies the read face and
// answers one style scan per sheet. Every path that stores a package the
// engine exported or assembled calls this first.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "spreadsheet_host/carried_proof.h"

namespace ombrix::spreadsheet_host {

class EngineSessions;

// Logs the verdict under `origin` ("save", "save_as", "create", "mcp", ...)
// and refuses anything but a proven package. Without a session of the
// current engine process the package cannot be proven.
Status<ErrorEnvelope> prove_session_export(EngineSessions& sessions, std::string_view package,
                                           std::string_view workbook_id, std::string_view origin,
                                           const nlohmann::json* save_request);

// The proof of an export made for one batch of edits, carrying what the
// last proven export of the same session proved (carried_proof.h) and
// keeping this one's for the next batch when proven. `pieces` is the
// export's run layout (null: none); `edit` the rows the batch wrote.
Status<ErrorEnvelope> prove_session_edit_export(EngineSessions& sessions, ProvenExports& proven,
                                                std::string_view package, const nlohmann::json* pieces,
                                                std::string_view workbook_id, std::string_view origin,
                                                const std::optional<EditedRows>& edit);

}  // namespace ombrix::spreadsheet_host
