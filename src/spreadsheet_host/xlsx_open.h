#pragma once
// Opening a workbook for editing: an external XLSX file picked in a dialog
// becomes a new registered workbook once it has been inspected; a
// registered workbook is opened from its stored file (or its recovery
// draft) the first time this process sees it, and reopened afterwards.
// Every path ends with the session state the editor starts from, and
// remembers the workbook's source session (the engine's session on the
// file itself) that formula reads go through.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/workbook_records.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;
class EngineSessions;
class SourceBindings;

// Bounds of a package accepted from outside, checked on its directory
// before the engine sees it. The reader never yields more than an entry
// declares, so the declared sizes bound the work of every later read.
struct XlsxPackageLimits {
  std::uint64_t file_bytes = std::uint64_t{512} << 20;
  std::uint32_t entries = 65'536;
  std::uint64_t entry_bytes = std::uint64_t{1} << 30;  // one part, decompressed
  std::uint64_t total_bytes = std::uint64_t{2} << 30;  // all parts, decompressed
};

// The label of the first part name (in package order) that holds content
// this system cannot keep: macros (VBA projects and Excel 4.0 macro sheets),
// data connections, query tables or external links. Letter case is ignored.
std::optional<std::string> detect_unsupported_package_parts(const std::vector<std::string>& part_names);

// Refuses, before anything is stored or the engine is asked, a package
// that is not a readable ZIP archive, has more entries or decompressed
// bytes than the limits allow, holds an entry that inflates like an archive
// bomb (PayloadTooLarge, naming the entry and its sizes), names an entry that could step outside the
// package (absolute, "..", backslash, drive letter, NUL) or names one
// twice, encrypts an entry or compresses it with a method we cannot read,
// or holds unsupported content.
Status<ErrorEnvelope> inspect_external_xlsx(std::string_view bytes, const XlsxPackageLimits& limits = {});

// Shows the open-file dialog for one XLSX file; nothing when closed.
using XlsxOpenPicker = std::function<std::optional<std::filesystem::path>()>;

struct XlsxOpenContext {
  SheetsHost& host;
  EngineSessions& sessions;
  SourceBindings& bindings;
  FileSystem& fs = posix_file_system();
  XlsxPackageLimits limits{};
};

// brisko_sheets_session_open: `openXlsxDialog` true picks and opens an
// external file (any `workbookId` is ignored); otherwise the workbook is
// opened, or reopened when this process already holds its version.
Result<SheetsSessionOpenResult, ErrorEnvelope> brisko_sheets_session_open(XlsxOpenContext context,
                                                                         const BriskoSheetsSessionOpenInput& input,
                                                                         const XlsxOpenPicker& pick_file);

}  // namespace ombrix::spreadsheet_host
