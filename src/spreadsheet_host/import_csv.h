#pragma once
// A CSV text, given or picked in an open-file dialog, becomes a new
// workbook: every field is written as text into the first sheet of a fresh
// engine session on the blank template, the session is exported and its
// styles proven, and the package is registered as version 1. Nothing is
// registered unless every step succeeded.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

inline constexpr std::size_t kMaxCsvImportBytes = 1u << 20;
inline constexpr std::size_t kCsvImportBatch = 1000;

// Shows the open-file dialog for one CSV file; nothing when closed.
using CsvOpenPicker = std::function<std::optional<std::filesystem::path>()>;

Result<CsvImportResult, ErrorEnvelope> brisko_sheets_import_csv(SheetsHost& host, EngineSessions& sessions,
                                                                const BriskoSheetsImportCsvInput& input,
                                                                const CsvOpenPicker& pick_file,
                                                                FileSystem& fs = posix_file_system());

}  // namespace ombrix::spreadsheet_host
