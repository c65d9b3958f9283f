#include "app/workbook_commands.h"

#include <algorithm>

#include "sheets/engine_sessions.h"
#include "sheets/session_export.h"
#include "sheets/session_fidelity.h"

namespace ombrix::app {

Result<WorkbookListResult, ErrorEnvelope> workbook_list(sheets::SheetsHost& host) {
  auto listed = host.list_workbooks();
  if (!listed) return make_err(std::move(listed).error());
  return WorkbookListResult{std::move(listed).value()};
}

Result<WorkbookResult, ErrorEnvelope> workbook_create(sheets::SheetsHost& host, sheets::EngineSessions& sessions,
                                                      const Clock& clock, RandomSource& random,
                                                      const WorkbookCreateInput& input) {
  constexpr std::string_view kSessionNext = "请等待会话就绪后重试，或重新打开工作簿";
  switch (host.engine_state()) {
    case sheets::EngineState::Normal:
      break;
    case sheets::EngineState::Unavailable:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, "表格引擎不可用",
                                          std::string(kSessionNext)));
    case sheets::EngineState::Restricted:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, "表格会话已进入受限态",
                                          std::string(kSessionNext)));
    case sheets::EngineState::SessionNotReady:
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, "表格引擎会话尚未就绪",
                                          std::string(kSessionNext)));
  }
  auto name = sheets::validate_workbook_display_name(input.display_name);
  if (!name) return make_err(std::move(name).error());
  const std::string workbook_id = uuid_v4(random);
  const std::int64_t created_ms = std::max<std::int64_t>(clock.now_epoch_ms(), 0);
  auto taken = host.display_name_taken(*name);
  if (!taken) return make_err(std::move(taken).error());
  if (*taken) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, "工作簿名称已存在",
                                        "请换一个不重复的名称后重试"));
  }
  // The first file is what the engine writes for the new id's session on
  // the blank template, so a workbook only exists once the engine has shown
  // it can produce and keep its styles.
  auto package = sheets::export_session_to_xlsx(host, sessions, workbook_id);
  if (!package) {
    return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "新建工作簿失败：无法生成初始文件",
                                        "请重试；若问题持续请重启应用"));
  }
  if (auto proven = sheets::prove_session_export(sessions, *package, workbook_id, "create", nullptr); !proven) {
    return make_err(std::move(proven).error());
  }
  const std::string file_id = "xlsx-" + std::to_string(created_ms);
  auto created = host.create_workbook_from_xlsx(workbook_id, *name, file_id, *package, "create");
  if (!created) {
    if (created.error() == sheets::FileStepFailure::Closed) {
      return make_err(sheets::workbook_error_to_user_error(sheets::WorkbookError::of(sheets::WorkbookErrorKind::Closed)));
    }
    host.discard_first_xlsx(workbook_id, file_id);
    return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "新建工作簿失败：无法登记初始版本",
                                        "请重试；若问题持续请检查磁盘空间后重启应用"));
  }
  // The engine exports a session only on top of the package it was opened
  // on; the session on the blank template is closed so that the next
  // command opens one on the stored first file, which later saves build on.
  sessions.close_workbook_session(workbook_id);
  host.record_created_version(workbook_id, *created);
  return WorkbookResult{WorkbookSummary{workbook_id, *name, *created, sheets::millis_to_utc_datetime(created_ms),
                                        WorkbookSaveState::Ready}};
}

Result<WorkbookOpenResult, ErrorEnvelope> workbook_open(sheets::SheetsHost& host, const WorkbookOpenInput& input) {
  auto opened = host.open_workbook(input.workbook_id);
  if (!opened) return make_err(std::move(opened).error());
  return WorkbookOpenResult{std::move(opened->workbook), opened->session_ready};
}

Result<WorkbookResult, ErrorEnvelope> workbook_rename(sheets::SheetsHost& host, const WorkbookRenameInput& input) {
  auto renamed = host.rename_workbook(input.workbook_id, input.display_name);
  if (!renamed) return make_err(std::move(renamed).error());
  return WorkbookResult{std::move(renamed).value()};
}

Result<WorkbookDeleteResult, ErrorEnvelope> workbook_delete(sheets::SheetsHost& host,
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

Result<WorkbookDeletePrepareResult, ErrorEnvelope> workbook_delete_prepare(sheets::SheetsHost& host,
                                                                           ConfirmationStore& confirmations,
                                                                           const WorkbookDeletePrepareInput& input) {
  auto listed = host.list_workbooks();
  if (!listed) return make_err(std::move(listed).error());
  const bool known = std::any_of(listed->begin(), listed->end(),
                                 [&](const WorkbookSummary& summary) { return summary.workbook_id == input.workbook_id; });
  if (!known) {
    return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, "找不到这份工作簿", "请刷新列表后重试"));
  }
  auto issued = confirmations.issue_workbook_delete(input.workbook_id);
  if (!issued) return make_err(std::move(issued).error());
  return WorkbookDeletePrepareResult{std::move(issued->confirmation_handle),
                                     static_cast<std::int32_t>(issued->expires_in_secs)};
}

Result<AiWriteStopResult, ErrorEnvelope> brisko_sheets_ai_write_stop(sheets::SheetsHost& host,
                                                                     const BriskoSheetsAiWriteStopInput& input) {
  return host.ai_write_stop(input);
}

}  // namespace ombrix::app
