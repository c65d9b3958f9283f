#include "app/workbook_commands.h"

#include <algorithm>

namespace ombrix::app {

Result<WorkbookListResult, ErrorEnvelope> workbook_list(sheets::SheetsHost& host) {
  auto listed = host.list_workbooks();
  if (!listed) return make_err(std::move(listed).error());
  return WorkbookListResult{std::move(listed).value()};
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
