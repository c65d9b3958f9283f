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
#include "records/sheet_inputs.h"
#include "records/workbook_inputs.h"
#include "records/workbook_records.h"
#include "sheets/engine_sessions.h"
#include "sheets/sheets_host.h"

namespace ombrix::app {

Result<WorkbookListResult, ErrorEnvelope> workbook_list(sheets::SheetsHost& host);
// A new workbook whose first file the engine exports from the new id's
// session on the blank template; registered at version 1 only once its
// styles are proven. `random` draws its id.
Result<WorkbookResult, ErrorEnvelope> workbook_create(sheets::SheetsHost& host, sheets::EngineSessions& sessions,
                                                      const Clock& clock, RandomSource& random,
                                                      const WorkbookCreateInput& input);
Result<WorkbookOpenResult, ErrorEnvelope> workbook_open(sheets::SheetsHost& host, const WorkbookOpenInput& input);
Result<WorkbookResult, ErrorEnvelope> workbook_rename(sheets::SheetsHost& host, const WorkbookRenameInput& input);
// Consumes the confirmation handle first; the host deletes only after that.
Result<WorkbookDeleteResult, ErrorEnvelope> workbook_delete(sheets::SheetsHost& host,
                                                            ConfirmationStore& confirmations,
                                                            const WorkbookDeleteInput& input);
// Issues a handle only for a workbook the registry lists.
Result<WorkbookDeletePrepareResult, ErrorEnvelope> workbook_delete_prepare(sheets::SheetsHost& host,
                                                                           ConfirmationStore& confirmations,
                                                                           const WorkbookDeletePrepareInput& input);
Result<AiWriteStopResult, ErrorEnvelope> brisko_sheets_ai_write_stop(sheets::SheetsHost& host,
                                                                     const BriskoSheetsAiWriteStopInput& input);

}  // namespace ombrix::app
