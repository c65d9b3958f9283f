#pragma once
// The sheet commands that need only an engine session: the range read and
// the session close, and the step every engine-backed sheet command runs
// first.

#include <string_view>

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"
#include "wire_records/workbook_records.h"
#include "spreadsheet_host/engine_sessions.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

// The host accepts work on the workbook, its engine session is open (on a
// blank template when it has no file) and the host caches its version.
Result<EngineSessionEntry, ErrorEnvelope> ensure_session_for_command(SheetsHost& host, EngineSessions& sessions,
                                                                    std::string_view workbook_id);

struct SessionStateFlags {
  bool file_session_ready = false;  // a source session of this engine process is bound
  bool recovery_draft_available = false;
  bool recovery_draft_restorable = false;
};

// The state the editor starts from: the workbook's summary, version, sheets,
// AI-write flags and undo/redo flags of its live engine session. The open
// command is in spreadsheet_host/xlsx_open.h.
SheetsSessionOpenResult build_sheet_session_state(SheetsHost& host, EngineSessions& sessions,
                                                  const WorkbookSummary& workbook, const EngineSessionEntry& session,
                                                  SessionStateFlags flags);

// The window must lie inside A1:Z1000; an empty range reads all of it.
Result<RangeReadResult, ErrorEnvelope> brisko_sheets_range_read(SheetsHost& host, EngineSessions& sessions,
                                                               const BriskoSheetsRangeReadInput& input);

// Forgets the workbook's session and its flags and tells the engine to
// close it; once the workbook is known, never fails.
Result<SheetsSessionCloseResult, ErrorEnvelope> brisko_sheets_session_close(
    SheetsHost& host, EngineSessions& sessions, const BriskoSheetsSessionCloseInput& input);

}  // namespace ombrix::spreadsheet_host
