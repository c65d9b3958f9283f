#include "spreadsheet_host/engine_errors.h"

#include "core/user_messages.h"

namespace ombrix::spreadsheet_host {

ErrorEnvelope engine_unavailable_envelope() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(MessageKey::engine_unavailable),
                             user_message(MessageKey::restart_app_or_reinstall));
}

ErrorEnvelope engine_session_not_ready_envelope() {
  return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(MessageKey::engine_session_not_ready),
                             user_message(MessageKey::wait_for_session_or_reopen));
}

ErrorEnvelope engine_failure_envelope(std::string /*detail*/) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(MessageKey::invalid_sheet_request), user_message(MessageKey::check_range_or_formula));
}

}  // namespace ombrix::spreadsheet_host
