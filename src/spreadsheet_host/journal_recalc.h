#pragma once
// The formulas of a save's cell-edit journal handed to the engine's
// recalculation, so that the package a save stores carries the results of
// those formulas and of every formula downstream of them. The engine
// rewrites the file it is given, so it is only ever given a private copy of
// the assembled package, never a file the workbook keeps. Nothing here can
// stop or change the outcome of a save: trouble is logged and the package
// is used as assembled.

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ombrix::spreadsheet_host {

class EngineSessions;

// One edit record and one read record per journal element whose "formula"
// is text, in journal order. `sheet_names` maps sheet ids to names.
struct JournalRecalcRecords {
  std::vector<nlohmann::json> edits;
  std::vector<nlohmann::json> reads;
};
JournalRecalcRecords journal_recalc_records(const nlohmann::json& save_request,
                                            const std::map<std::string, std::string, std::less<>>& sheet_names);

// Sends "recalc_cells" on `package_copy` when the journal holds a formula;
// the sheet names come from the workbook's editing session of the current
// engine process. An engine failure is logged as a warning and leaves the
// file as it was.
void recalc_journal_formulas(EngineSessions& sessions, const std::filesystem::path& package_copy,
                             std::string_view workbook_id, const nlohmann::json& save_request);

}  // namespace ombrix::spreadsheet_host
