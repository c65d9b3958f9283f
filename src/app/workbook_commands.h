#pragma once
// Bodies of the workbook registry commands and the AI-write stop: each reads
// nothing beyond its input record, calls the workbook host and answers the
// command's result record or the host's refusal.

#include <memory>

#include "app/confirmation_store.h"
#include "core/clock.h"
#include "core/random.h"
#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/workbook_inputs.h"
#include "wire_records/workbook_records.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"

namespace ombrix::app {

Result<WorkbookListResult, ErrorEnvelope> workbook_list(spreadsheet_host::SheetsHost& host);
// A new workbook whose first file the engine exports from the new id's
// session on the blank template; registered at version 1 only once its
// styles are proven. `random` draws its id.
Result<WorkbookResult, ErrorEnvelope> workbook_create(spreadsheet_host::SheetsHost& host, spreadsheet_host::EngineSessions& sessions,
                                                      const Clock& clock, RandomSource& random,
                                                      const WorkbookCreateInput& input);
Result<WorkbookOpenResult, ErrorEnvelope> workbook_open(spreadsheet_host::SheetsHost& host, const WorkbookOpenInput& input);
Result<WorkbookResult, ErrorEnvelope> workbook_rename(spreadsheet_host::SheetsHost& host, const WorkbookRenameInput& input);
// Consumes the confirmation handle first; the host deletes only after that.
Result<WorkbookDeleteResult, ErrorEnvelope> workbook_delete(spreadsheet_host::SheetsHost& host,
                                                            ConfirmationStore& confirmations,
                                                            const WorkbookDeleteInput& input);
// Issues a handle only for a workbook the registry lists.
Result<WorkbookDeletePrepareResult, ErrorEnvelope> workbook_delete_prepare(spreadsheet_host::SheetsHost& host,
                                                                           ConfirmationStore& confirmations,
                                                                           const WorkbookDeletePrepareInput& input);
Result<AiWriteStopResult, ErrorEnvelope> brisko_sheets_ai_write_stop(spreadsheet_host::SheetsHost& host,
                                                                     const BriskoSheetsAiWriteStopInput& input);

}  // namespace ombrix::app
