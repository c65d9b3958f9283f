#pragma once
// The formula cells of a window of one sheet, read from the workbook's
// source session (the engine's session on the file it was opened from).

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;
class SourceBindings;

// Without a source binding of the running engine the answer is empty and
// complete; a binding whose session was let go to make room in the engine
// opens its file again. An oversized answer is refused, never cut.
Result<FormulaCellsResult, ErrorEnvelope> brisko_sheets_read_formula_cells(SheetsHost& host,
                                                                           EngineSessions& sessions,
                                                                           SourceBindings& bindings,
                                                                           const BriskoSheetsFormulaCellsInput& input);

}  // namespace ombrix::spreadsheet_host
