/*
 * Joins the style proof of an exported package to the live session behind it. Both proofs look the
 * session up under the engine's current generation, give the prover the package, the session's
 * sheets and a callback that scans one sheet, then log the verdict and turn violations into an
 * error. A failed scan yields no value instead of an error, which leaves the judgement to the
 * prover.
 */
#include "spreadsheet_host/session_fidelity.h"

#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/export_fidelity.h"

namespace ombrix::spreadsheet_host {

namespace {

// The engine's style scan of one sheet of `session`, whole or of some rows.
std::optional<EngineStyleScanResult> request_scan(EngineSessions& sessions, const EngineSessionEntry& session,
                                                  const EngineSheetInfo& sheet,
                                                  const std::vector<std::pair<std::uint32_t, std::uint32_t>>* rows) {
  nlohmann::json params{{"sessionId", session.session_id}, {"sheetId", sheet.id}};
  // Null rows leave the key out and ask for the whole sheet, while an empty list is still sent, as
  // an empty array.
  if (rows != nullptr) {
    nlohmann::json spans = nlohmann::json::array();
    // Each pair becomes a two-element array, so rows 3 to 5 go out as [3,5].
    for (const auto& [first, last] : *rows) spans.push_back({first, last});
    params["rows"] = std::move(spans);
  }
  auto answer = sessions.engine().request(SidecarMethod::EngineStyleScan, params);
  if (!answer) {
    // A session the engine no longer knows is forgotten, so the next
    // access opens a new one.
    if (answer.error().kind == SidecarError::Kind::Engine && answer.error().code == "session_stale") {
      sessions.registry().drop_session(session.session_id);
    }
    return std::nullopt;
  }
  auto read = from_json_value<EngineStyleScanResult>(answer.value().result);
  if (!read) return std::nullopt;
  return std::move(read).value();
}

}  // namespace

Status<ErrorEnvelope> prove_session_export(EngineSessions& sessions, std::string_view package,
                                           std::string_view workbook_id, std::string_view origin,
                                           const nlohmann::json* save_request) {
  const auto session = sessions.registry().get(workbook_id, sessions.engine().generation());
  // The callback dereferences `session`, so it may run only when there is one. The prover can tell
  // from the sheets pointer, which is null without a session.
  const StyleScanSource scan = [&](const EngineSheetInfo& sheet) {
    return request_scan(sessions, *session, sheet, nullptr);
  };
  const ExportFidelityReport report =
      prove_export_fidelity(package, session ? &session->sheets : nullptr, scan, save_request);
  // Logged before the refusal is decided, so refused packages leave a verdict too.
  log_export_fidelity_verdict(origin, report);
  if (auto refusal = describe_fidelity_violations(report.verdict)) return make_err(std::move(*refusal));
  return Unit{};
}

Status<ErrorEnvelope> prove_session_edit_export(EngineSessions& sessions, ProvenExports& proven,
                                                std::string_view package, const nlohmann::json* pieces,
                                                std::string_view workbook_id, std::string_view origin,
                                                const std::optional<EditedRows>& edit) {
  const std::optional<ProvenExport> previous = proven.take(workbook_id);
  // Read once, so the session lookup and the proof request carry the same generation.
  const std::uint64_t generation = sessions.engine().generation();
  const auto session = sessions.registry().get(workbook_id, generation);
  const RowScanSource scan = [&](const EngineSheetInfo& sheet,
                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>* rows) {
    return request_scan(sessions, *session, sheet, rows);
  };
  // The request borrows the previous proof, the session id and the sheets from locals of this
  // function, which must outlive the prove call.
  const CarriedProofRequest request{package,
                                    pieces,
                                    previous ? &*previous : nullptr,
                                    session ? std::string_view(session->session_id) : std::string_view(),
                                    generation,
                                    session ? &session->sheets : nullptr,
                                    edit};
  CarriedProofOutcome outcome = prove_export_carrying(request, scan);
  log_export_fidelity_verdict(origin, outcome.report);
  if (auto refusal = describe_fidelity_violations(outcome.report.verdict)) return make_err(std::move(*refusal));
  // Reached only when nothing was refused, so a refused export is not stored as a base for the
  // next batch.
  if (outcome.proven) proven.put(workbook_id, std::move(*outcome.proven));
  return Unit{};
}

}  // namespace ombrix::spreadsheet_host
