#include "spreadsheet_host/session_fidelity.h"

#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/export_fidelity.h"

namespace ombrix::spreadsheet_host {

Status<ErrorEnvelope> prove_session_export(EngineSessions& sessions, std::string_view package,
                                           std::string_view workbook_id, std::string_view origin,
                                           const nlohmann::json* save_request) {
  const auto session = sessions.registry().get(workbook_id, sessions.engine().generation());
  const StyleScanSource scan = [&](const EngineSheetInfo& sheet) -> std::optional<EngineStyleScanResult> {
    auto answer = sessions.engine().request(SidecarMethod::EngineStyleScan,
                                            nlohmann::json{{"sessionId", session->session_id}, {"sheetId", sheet.id}});
    if (!answer) {
      // A session the engine no longer knows is forgotten, so the next
      // access opens a new one.
      if (answer.error().kind == SidecarError::Kind::Engine && answer.error().code == "session_stale") {
        sessions.registry().drop_session(session->session_id);
      }
      return std::nullopt;
    }
    auto read = from_json_value<EngineStyleScanResult>(answer.value().result);
    if (!read) return std::nullopt;
    return std::move(read).value();
  };
  const ExportFidelityReport report =
      prove_export_fidelity(package, session ? &session->sheets : nullptr, scan, save_request);
  log_export_fidelity_verdict(origin, report);
  if (auto refusal = describe_fidelity_violations(report.verdict)) return make_err(std::move(*refusal));
  return Unit{};
}

}  // namespace ombrix::spreadsheet_host
