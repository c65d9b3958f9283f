#pragma once
// The first sheet of an open workbook written out as a CSV file the user
// picks. The text is read twice from the live engine session and both reads
// must agree with each other and with an unmoved cached version before the
// user is asked where to write it; the file is replaced in one rename.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/sheet_results.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;

inline constexpr std::size_t kMaxCsvExportBytes = 1u << 20;

// Shows the save dialog with `file_name` proposed; nothing when closed.
using CsvSavePicker = std::function<std::optional<std::filesystem::path>(std::string_view file_name)>;

// The text of A1:Z1000 of the default sheet; nothing in `text` when it would
// pass kMaxCsvExportBytes, which is refused only once a file was chosen.
struct CsvExportContent {
  std::optional<std::string> text;
  bool operator==(const CsvExportContent&) const = default;
};

Result<CsvExportContent, ErrorEnvelope> build_csv_export_content(SheetsHost& host, EngineSessions& sessions,
                                                                 std::string_view workbook_id);

// Writes `text` over `path` atomically; `path` must be absolute.
Result<CsvExportResult, ErrorEnvelope> write_csv_export_file(FileSystem& fs, std::string_view text,
                                                             const std::filesystem::path& path,
                                                             std::int64_t version);

Result<CsvExportResult, ErrorEnvelope> brisko_sheets_export_csv(SheetsHost& host, EngineSessions& sessions,
                                                                const BriskoSheetsExportCsvInput& input,
                                                                const CsvSavePicker& pick_path,
                                                                FileSystem& fs = posix_file_system());

}  // namespace ombrix::spreadsheet_host
