#pragma once
// The blank workbook every workbook opens from while it has no stored
// content, and the staged entry files a save hands to the engine.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "spreadsheet_host/authoritative_xlsx.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

// A minimal XLSX package: one empty sheet "Sheet1" with the default styles;
// the same bytes on every call.
const std::string& blank_workbook_package();

// "integrations/sheets/brisko/{workbook_id}/session-blank.xlsx" under the
// host's data root, without looking at the disk; RUNTIME_NOT_READY
// "表格引擎不可用" before the data root is set.
Result<std::filesystem::path, ErrorEnvelope> locate_blank_template(const SheetsHost& host,
                                                                  std::string_view workbook_id);

// locate_blank_template, then, when no file is there, writes the blank
// package durably beside it ("session-blank.xlsx.tmp" renamed into place).
// Any failure is the same RUNTIME_NOT_READY refusal.
Result<std::filesystem::path, ErrorEnvelope> ensure_blank_template(FileSystem& fs, const SheetsHost& host,
                                                                  std::string_view workbook_id);

// Writes each entry's bytes to "{prefix}-{index}.bin" in `staging_folder`
// (index from 0 in this call) and lists {"name", "contentPath"} for each; the
// first failed write ends the call with Io, leaving the files before it.
Result<std::vector<nlohmann::json>, SaveFailureKind> write_staged_entry_file(
    FileSystem& fs, const std::filesystem::path& staging_folder, std::string_view prefix,
    const std::vector<std::pair<std::string, std::string>>& entries);

}  // namespace ombrix::spreadsheet_host
