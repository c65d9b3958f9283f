/*
 * Builds the sheet layouts a viewer draws from, at the price of one engine style scan per sheet,
 * and parses the parameters of range requests. viewer_style_scan drives the work inside a session
 * callback: it takes the workbook's read hold, records the version, then sends each listed sheet
 * through request_style_scan and sheet_layout. The finished JSON objects gather in a ViewerLayout
 * that is handed back only when the last scan has succeeded. Failures travel as error envelopes
 * with user messages.
 */
#include "spreadsheet_host/viewer_layout.h"

#include "sheet_projections/sheet_property_lists.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

// Tests presence, not value: 0.0 stays a number, and an absent value becomes JSON null so that its
// key remains in the object.
nlohmann::json optional_number(const std::optional<double>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

nlohmann::json sheet_layout(const EngineSheetInfo& sheet, const EngineStyleScanResult& scan) {
  const std::vector<nlohmann::json> no_rows;
  const std::vector<EngineScanColumn> no_columns;
  nlohmann::json dimensions = {
      {"columnWidths", sheet_projections::collect_viewer_column_widths(scan.cols ? *scan.cols : no_columns)},
      {"rowHeights", sheet_projections::collect_viewer_row_heights(scan.rows ? *scan.rows : no_rows)},
      {"defaultColumnWidth", optional_number(sheet.default_column_width)},
      {"baseColumnWidth", optional_number(sheet.base_column_width)},
      {"defaultRowHeight", optional_number(sheet.default_row_height)}};
  // The two counts are the viewer's constants, not the sheet's own extent, so sheets of different
  // sizes report the same window.
  return {{"id", sheet.id},
          {"name", sheet.name},
          {"rowCount", sheet_projections::kViewerRows},
          {"columnCount", sheet_projections::kViewerColumns},
          {"dimensions", std::move(dimensions)}};
}

}  // namespace

Result<EngineStyleScanResult, ErrorEnvelope> request_style_scan(EngineSessions& sessions,
                                                                const EngineSessionEntry& session,
                                                                std::string_view sheet_id) {
  auto answer = sessions.engine().request(SidecarMethod::EngineStyleScan,
                                          {{"sessionId", session.session_id}, {"sheetId", std::string(sheet_id)}});
  // The failed request is translated with the session and a label, so the message can say which
  // action failed.
  if (!answer) return make_err(engine_error_to_user_error(sessions.registry(), session, answer.error(), user_message(SpreadsheetHostMessageKey::style_scan_label)));
  auto scan = from_json_value<EngineStyleScanResult>(answer->result);
  // The engine did answer here, but its result does not fit the record, so this gets its own
  // message instead of the engine error mapping.
  if (!scan)
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::engine_style_scan_result_unreadable),
                                        user_message(SpreadsheetHostMessageKey::retry_save_once)));
  return std::move(scan).value();
}

Result<std::optional<ViewerLayout>, ErrorEnvelope> viewer_style_scan(SheetsHost& host, EngineSessions& sessions,
                                                                     std::string_view workbook_id) {
  return sessions.read_on_current_session(
      workbook_id,
      [&](const std::optional<EngineSessionEntry>& session) -> Result<std::optional<ViewerLayout>, ErrorEnvelope> {
        // No session is a successful empty answer, which callers must tell apart from an error.
        if (!session) return std::optional<ViewerLayout>();
        ViewerLayout layout;
        // Stays in scope until the callback returns, so one hold spans the version read and the
        // scans. Taken after the version read, it would let the two describe different content.
        const auto content_hold = host.content_gates().hold_for_read(workbook_id);
        layout.workbook_version = host.cached_version_or_load(workbook_id);
        for (const auto& sheet : session->sheets) {
          auto scan = request_style_scan(sessions, *session, sheet.id);
          if (!scan) return make_err(std::move(scan).error());
          layout.sheets.push_back(sheet_layout(sheet, scan.value()));
        }
        return std::optional<ViewerLayout>(std::move(layout));
      });
}

Result<ReadRangePayload, ErrorEnvelope> read_range_payload_from_value(const std::optional<nlohmann::json>& params) {
  if (!params)
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::request_missing_payload), user_message(SpreadsheetHostMessageKey::complete_payload)));
  auto payload = from_json_value<ReadRangePayload>(*params);
  // Same code as for absent parameters, but another message: there the payload is missing, here a
  // field cannot be read.
  if (!payload)
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::request_payload_field_invalid), user_message(SpreadsheetHostMessageKey::complete_fields)));
  return std::move(payload).value();
}

}  // namespace ombrix::spreadsheet_host
