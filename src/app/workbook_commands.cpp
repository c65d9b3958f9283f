#include "app/workbook_commands.h"

#include <algorithm>

#include "app/app_messages.h"
#include "core/core_messages.h"
#include "oauth/oauth_messages.h"
#include "spreadsheet_host/authoritative_xlsx.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_export.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "spreadsheet_host/workbook_naming.h"

namespace ombrix::app {

Result<WorkbookListResult, ErrorEnvelope> workbook_list(spreadsheet_host::SheetsHost& host) {
  auto listed = host.list_workbooks();
  if (!listed) return make_err(std::move(listed).error());
  return WorkbookListResult{std::move(listed).value()};
}

Result<WorkbookResult, ErrorEnvelope> workbook_create(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                      const Clock& clock, RandomSource& random,
                                                      const WorkbookCreateInput& input) {
  constexpr std::string_view kSessionNext = user_message(SpreadsheetHostMessageKey::wait_for_session_or_reopen);
  switch (host.engine_state()) {
    case spreadsheet_host::EngineState::Normal:
      break;
    case spreadsheet_host::EngineState::Unavailable:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                                          std::string(kSessionNext)));
    case spreadsheet_host::EngineState::Restricted:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::sheet_session_restricted),
                                          std::string(kSessionNext)));
    case spreadsheet_host::EngineState::SessionNotReady:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::engine_session_not_ready),
                                          std::string(kSessionNext)));
  }
  auto name = spreadsheet_host::validate_workbook_display_name(input.display_name);
  if (!name) return make_err(std::move(name).error());
  const std::string workbook_id = uuid_v4(random);
  const std::int64_t created_ms = std::max<std::int64_t>(clock.now_epoch_ms(), 0);
  auto taken = host.display_name_taken(*name);
  if (!taken) return make_err(std::move(taken).error());
  if (*taken) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::workbook_name_taken),
                                        user_message(SpreadsheetHostMessageKey::choose_unique_name)));
  }
  // The first file is what the engine writes for the new id's session on
  // the blank template, so a workbook only exists once the engine has shown
  // it can produce and keep its styles.
  auto package = spreadsheet_host::export_session_to_xlsx(host, sessions, workbook_id);
  if (!package) {
    return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::new_workbook_initial_file_failed),
                                        user_message(CoreMessageKey::retry_or_restart_app)));
  }
  if (auto proven = spreadsheet_host::prove_session_export(sessions, *package, workbook_id, "create", nullptr); !proven) {
    return make_err(std::move(proven).error());
  }
  // The creation time alone would give two workbooks created within one
  // millisecond the same file id, and the second would fail to register.
  const std::string file_id = spreadsheet_host::next_xlsx_file_id();
  auto created = host.create_workbook_from_xlsx(workbook_id, *name, file_id, *package, "create");
  if (!created) {
    if (created.error() == spreadsheet_host::FileStepFailure::Closed) {
      return make_err(spreadsheet_host::workbook_error_to_user_error(spreadsheet_host::WorkbookError::of(spreadsheet_host::WorkbookErrorKind::Closed)));
    }
    host.discard_first_xlsx(workbook_id, file_id);
    // Another workbook took the name between the check and the insert.
    if (auto taken = spreadsheet_host::name_taken_refusal(host, *name)) return make_err(std::move(*taken));
    return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::new_workbook_initial_version_failed),
                                        user_message(SpreadsheetHostMessageKey::retry_or_check_disk_space)));
  }
  // The engine exports a session only on top of the package it was opened
  // on; the session on the blank template is closed so that the next
  // command opens one on the stored first file, which later saves build on.
  sessions.close_workbook_session(workbook_id);
  host.record_created_version(workbook_id, *created);
  return WorkbookResult{WorkbookSummary{workbook_id, *name, *created, spreadsheet_host::millis_to_utc_datetime(created_ms),
                                        WorkbookSaveState::Ready}};
}

Result<WorkbookOpenResult, ErrorEnvelope> workbook_open(spreadsheet_host::SheetsHost& host, const WorkbookOpenInput& input) {
  auto opened = host.open_workbook(input.workbook_id);
  if (!opened) return make_err(std::move(opened).error());
  return WorkbookOpenResult{std::move(opened->workbook), opened->session_ready};
}

Result<WorkbookResult, ErrorEnvelope> workbook_rename(spreadsheet_host::SheetsHost& host, const WorkbookRenameInput& input) {
  auto renamed = host.rename_workbook(input.workbook_id, input.display_name);
  if (!renamed) return make_err(std::move(renamed).error());
  return WorkbookResult{std::move(renamed).value()};
}

Result<WorkbookDeleteResult, ErrorEnvelope> workbook_delete(spreadsheet_host::SheetsHost& host,
                                                            ConfirmationStore& confirmations,
                                                            const WorkbookDeleteInput& input) {
  if (auto consumed = confirmations.consume_workbook_delete(input.workbook_id, input.confirmation_handle);
      !consumed) {
    return make_err(std::move(consumed).error());
  }
  auto deleted = host.delete_workbook(input.workbook_id);
  if (!deleted) return make_err(std::move(deleted).error());
  return WorkbookDeleteResult{std::move(deleted).value()};
}

Result<WorkbookDeletePrepareResult, ErrorEnvelope> workbook_delete_prepare(spreadsheet_host::SheetsHost& host,
                                                                           ConfirmationStore& confirmations,
                                                                           const WorkbookDeletePrepareInput& input) {
  auto listed = host.list_workbooks();
  if (!listed) return make_err(std::move(listed).error());
  const bool known = std::any_of(listed->begin(), listed->end(),
                                 [&](const WorkbookSummary& summary) { return summary.workbook_id == input.workbook_id; });
  if (!known) {
    return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, user_message(AppMessageKey::workbook_not_found_here), user_message(OAuthMessageKey::refresh_list_and_retry)));
  }
  auto issued = confirmations.issue_workbook_delete(input.workbook_id);
  if (!issued) return make_err(std::move(issued).error());
  return WorkbookDeletePrepareResult{std::move(issued->confirmation_handle),
                                     static_cast<std::int32_t>(issued->expires_in_secs)};
}

Result<AiWriteStopResult, ErrorEnvelope> brisko_sheets_ai_write_stop(spreadsheet_host::SheetsHost& host,
                                                                     const BriskoSheetsAiWriteStopInput& input) {
  return host.ai_write_stop(input);
}

}  // namespace ombrix::app
