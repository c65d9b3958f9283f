/*
 * Builds fixed refusals, each from a stable error code and two texts looked up by message key;
 * nothing here keeps state or reads an engine answer, so a caller picks the refusal by picking the
 * function.
 */
#include "spreadsheet_host/engine_errors.h"

#include "diagnostics/diagnostics_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {

ErrorEnvelope engine_unavailable_envelope() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                             user_message(DiagnosticsMessageKey::restart_app_or_reinstall));
}

ErrorEnvelope engine_session_not_ready_envelope() {
  return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::engine_session_not_ready),
                             user_message(SpreadsheetHostMessageKey::wait_for_session_or_reopen));
}

// The text is dropped on entry, so a caller that wants it logged must do that itself.
ErrorEnvelope engine_failure_envelope(std::string /*detail*/) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_sheet_request), user_message(SpreadsheetHostMessageKey::check_range_or_formula));
}

}  // namespace ombrix::spreadsheet_host
