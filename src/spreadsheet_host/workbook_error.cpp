/*
 * Turns a WorkbookErrorKind into either a fixed English name or the error envelope shown to users.
 * Both functions depend on the kind alone; the error's text field is not read, so details meant
 * for logs do not reach the user. A new kind needs a name at its own position in the table and a
 * case in the switch.
 */
#include "spreadsheet_host/workbook_error.h"

#include <array>

#include "core/core_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {

namespace {

// Shared by the paused and the cancelled case, since both tell the user to resume AI writes.
constexpr std::string_view kStopNextStep =
    user_message(SpreadsheetHostMessageKey::ask_user_to_resume_ai_writes);
constexpr std::string_view kInternalMessage = user_message(SpreadsheetHostMessageKey::engine_processing_failed);
constexpr std::string_view kInternalNextStep = user_message(SpreadsheetHostMessageKey::retry_or_see_diagnostics);

// Copies the views into strings before they are handed to the envelope factory.
ErrorEnvelope envelope(StableErrorCode code, std::string_view message, std::string_view next_step) {
  return ErrorEnvelope::make(code, std::string(message), std::string(next_step));
}

}  // namespace

// The enum value is the array index, so the names must keep the order of the enumerators: Busy has
// value 2 and picks the third entry. The array takes its length from the list, so the compiler
// does not notice a forgotten name, and a kind outside the enum would read past the end.
std::string_view workbook_error_kind_name(WorkbookErrorKind kind) {
  static constexpr auto kNames = std::to_array<std::string_view>(
      {"NotFound", "VersionConflict", "Busy", "AiWritePaused", "Cancelled", "FileNotPending",
       "Invalid", "Restricted", "SnapshotNotSaved", "StoreUnavailable", "Storage", "Closed"});
  return kNames[static_cast<std::size_t>(kind)];
}

// The switch has no default, which lets compilers that check enum coverage warn about an unhandled
// kind. Cases that break, and values outside the enum, end at the internal error below.
ErrorEnvelope workbook_error_to_user_error(const WorkbookError& error) {
  switch (error.kind) {
    case WorkbookErrorKind::NotFound:
      return envelope(StableErrorCode::WorkbookNotFound, user_message(SpreadsheetHostMessageKey::workbook_not_found), user_message(SpreadsheetHostMessageKey::check_workbook));
    case WorkbookErrorKind::VersionConflict:
      return envelope(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::workbook_version_changed), user_message(SpreadsheetHostMessageKey::reread_and_retry));
    case WorkbookErrorKind::Busy:
      return envelope(StableErrorCode::WorkbookBusy, user_message(SpreadsheetHostMessageKey::workbook_busy), user_message(CoreMessageKey::retry_later));
    case WorkbookErrorKind::AiWritePaused:
      return envelope(StableErrorCode::AiWritePaused,
                      user_message(SpreadsheetHostMessageKey::ai_writes_paused), kStopNextStep);
    case WorkbookErrorKind::Cancelled:
      return envelope(StableErrorCode::OperationCancelled,
                      user_message(SpreadsheetHostMessageKey::write_stopped_by_user), kStopNextStep);
    // Both kinds mean that the request did not fit the workbook's data, so they share one code and
    // message; only the kind's name keeps them apart.
    case WorkbookErrorKind::FileNotPending:
    case WorkbookErrorKind::Invalid:
      return envelope(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::workbook_metadata_invalid), user_message(SpreadsheetHostMessageKey::check_request));
    case WorkbookErrorKind::Restricted:
      return envelope(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::sheet_session_restricted),
                      user_message(SpreadsheetHostMessageKey::wait_for_session_or_reopen));
    case WorkbookErrorKind::SnapshotNotSaved:
      return envelope(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::workbook_snapshot_not_saved),
                      user_message(SpreadsheetHostMessageKey::retry_previous_version_recoverable));
    case WorkbookErrorKind::Closed:
      return envelope(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::app_exiting_write_skipped),
                      user_message(SpreadsheetHostMessageKey::retry_after_restart));
    // Database trouble is nothing the user can correct in the request, so both kinds leave the
    // switch for the general internal error.
    case WorkbookErrorKind::StoreUnavailable:
    case WorkbookErrorKind::Storage:
      break;
  }
  return envelope(StableErrorCode::InternalError, kInternalMessage, kInternalNextStep);
}

}  // namespace ombrix::spreadsheet_host
