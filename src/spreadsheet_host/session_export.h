#pragma once
// A workbook's editing session written out by the engine as a complete XLSX
// package: the bytes that a save, a draft or a new workbook stores once its
// styles are proven.

#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

// Opens the workbook's session when needed (on its blank template while it
// has no stored file) and exports it on top of the file it was opened on,
// through a private temporary file that is removed afterwards.
Result<std::string, ErrorEnvelope> export_session_to_xlsx(SheetsHost& host, EngineSessions& sessions,
                                                          std::string_view workbook_id,
                                                          FileSystem& fs = posix_file_system());

}  // namespace ombrix::spreadsheet_host
