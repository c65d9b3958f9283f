/*
 * Picks the formula edits out of a save request and sends them to the engine as one recalculation
 * request. The extraction skips elements it cannot use instead of failing, and the sender first
 * builds the map from sheet ids to names that it needs.
 */
#include "spreadsheet_host/journal_recalc.h"

#include <cstdint>

#include "core/event_log.h"
#include "core/utf8.h"
#include "spreadsheet_host/engine_params.h"
#include "spreadsheet_host/engine_sessions.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

// A missing, negative, fractional or non-numeric index gives 0, so -3 and 2.5 both become 0. The
// second test is for non-negative values that the JSON holds as signed integers.
std::uint64_t cell_index(const json& edit, std::string_view key) {
  const auto found = edit.find(key);
  if (found == edit.end()) return 0;
  if (found->is_number_unsigned()) return found->get<std::uint64_t>();
  if (found->is_number_integer() && found->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(found->get<std::int64_t>());
  }
  return 0;
}

}  // namespace

JournalRecalcRecords journal_recalc_records(const json& save_request,
                                            const std::map<std::string, std::string, std::less<>>& sheet_names) {
  JournalRecalcRecords out;
  if (!save_request.is_object()) return out;
  const auto edits = save_request.find("edits");
  if (edits == save_request.end() || !edits->is_array()) return out;
  for (const json& edit : *edits) {
    if (!edit.is_object()) continue;
    const auto formula = edit.find("formula");
    if (formula == edit.end() || !formula->is_string()) continue;
    std::string sheet;
    if (const auto id = edit.find("sheetId"); id != edit.end() && id->is_string()) {
      const auto named = sheet_names.find(id->get<std::string>());
      // An id without a known name is passed on as it is; an edit without a text id keeps an empty
      // sheet name.
      sheet = named != sheet_names.end() ? named->second : id->get<std::string>();
    }
    const std::uint64_t row = cell_index(edit, "row");
    const std::uint64_t column = cell_index(edit, "column");
    const std::string& text = formula->get_ref<const std::string&>();
    // The engine gets the formula with a leading equals sign: "SUM(A1:A3)" becomes "=SUM(A1:A3)",
    // while "=B2" stays unchanged.
    out.edits.push_back(
        json{{"sheet", sheet}, {"row", row}, {"column", column}, {"input", text.starts_with('=') ? text : "=" + text}});
    // The range is the edited cell alone: row 4, column 2 gives 4 to 4 and 2 to 2.
    out.reads.push_back(json{
        {"sheet", sheet},
        {"range", {{"startRow", row}, {"endRow", row}, {"startColumn", column}, {"endColumn", column}}}});
  }
  return out;
}

void recalc_journal_formulas(EngineSessions& sessions, const std::filesystem::path& package_copy,
                             std::string_view workbook_id, const json& save_request) {
  std::map<std::string, std::string, std::less<>> sheet_names;
  // Without a session of this engine generation the map stays empty, and the records carry sheet
  // ids instead of names.
  if (auto entry = sessions.registry().get(workbook_id, sessions.engine().generation())) {
    for (const auto& sheet : entry->sheets) sheet_names.emplace(sheet.id, sheet.name);
  }
  JournalRecalcRecords records = journal_recalc_records(save_request, sheet_names);
  if (records.edits.empty()) return;
  auto answer = sessions.engine().request(
      SidecarMethod::RecalcCells, recalc_cells_params(replace_invalid_utf8(package_copy.string()),
                                                      std::move(records.edits), std::move(records.reads)));
  if (!answer) {
    log_event(EventLevel::Warn,
              "recalc_journal_formulas sidecar error for workbook " + std::string(workbook_id) + ": " +
                  answer.error().debug_text(),
              {{"target", "spreadsheet_host::brisko"}});
  }
}

}  // namespace ombrix::spreadsheet_host
