#pragma once
// The sheet commands that answer at once and never reach the engine: the
// editor's session-state report, the clipboard's text in both directions,
// and the gate every chunked save request passes first. Pure checks: none
// stores anything.

#include "core/error_envelope.h"
#include "core/result.h"
#include "wire_records/save_inputs.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"
#include "wire_records/workbook_records.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

inline constexpr std::size_t kClipboardTextLimit = 1'048'576;
inline constexpr std::size_t kClipboardRowLimit = 1000;

// A "clean" report must name the cached version; any state needs a cached
// version at all.
Result<SheetsSessionUpdateResult, ErrorEnvelope> brisko_sheets_session_update(
    const SheetsHost& host, const BriskoSheetsSessionUpdateInput& input);

// Tab-separated text to display texts and one range.write carrying the text.
Result<ClipboardParseResult, ErrorEnvelope> brisko_sheets_clipboard_parse(const BriskoSheetsClipboardParseInput& input);

// Cell values to tab-separated rows joined by CR LF; texts come quoted with
// inner quotes doubled, so parsing the result gives the cells back.
Result<ClipboardFormatResult, ErrorEnvelope> brisko_sheets_clipboard_format(
    const BriskoSheetsClipboardFormatInput& input);

// Identifiers, which phase payloads may come together, and their sizes.
Status<ErrorEnvelope> validate_save_request(const BriskoSheetsSaveInput& input);

}  // namespace ombrix::spreadsheet_host
