#include "spreadsheet_host/formula_cells.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "grid/a1_reference.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxRangeText = 32;
constexpr std::size_t kMaxCells = 26000;
constexpr std::size_t kMaxCellsJson = 1u << 20;

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

ErrorEnvelope too_large(std::string message, std::string next_step) {
  return refusal(StableErrorCode::PayloadTooLarge, std::move(message), std::move(next_step));
}

Result<grid::CellRange, ErrorEnvelope> checked_window(std::string_view text) {
  const std::string_view trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || text.size() > kMaxRangeText) {
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::range_invalid_within_a1_z1000),
                            user_message(SpreadsheetHostMessageKey::provide_a1_range)));
  }
  auto range = grid::parse_a1_range(trimmed);
  if (!range) {
    return make_err(
        refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_cell_range_prefix) + range.error(), user_message(SpreadsheetHostMessageKey::provide_a1_range)));
  }
  const auto& r = range.value();
  if (r.end_column > 25) return make_err(too_large(user_message(SpreadsheetHostMessageKey::read_range_past_column_z), user_message(SpreadsheetHostMessageKey::keep_range_within_a1_z1000)));
  if (r.end_row - r.start_row >= 1000) {
    return make_err(too_large(user_message(SpreadsheetHostMessageKey::operation_rows_over_limit), user_message(SpreadsheetHostMessageKey::narrow_operation_to_1000_rows)));
  }
  if (r.end_row >= 1000) {
    return make_err(too_large(user_message(SpreadsheetHostMessageKey::operation_row_number_over_limit), user_message(SpreadsheetHostMessageKey::lower_operation_row_numbers)));
  }
  return r;
}

bool flag(const json& answer, const char* key) {
  const auto found = answer.find(key);
  return found != answer.end() && found->is_boolean() && found->get<bool>();
}

std::optional<std::uint32_t> index_of(const json& element, const char* key) {
  const auto found = element.find(key);
  if (found == element.end() || !found->is_number_unsigned()) return std::nullopt;
  const auto value = found->get<std::uint64_t>();
  if (value > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// The binding's session, opened again on its file when it was let go to
// make room in the engine.
Result<std::string, ErrorEnvelope> source_session_of(EngineSessions& sessions, SourceBindings& bindings,
                                                    const std::string& workbook_id, const SourceBinding& binding) {
  if (!binding.session_id.empty()) {
    bindings.note_use(workbook_id, binding.session_id);
    return binding.session_id;
  }
  auto opened = sessions.open_making_room(SidecarMethod::Open, {{"locale", "zh"}, {"path", binding.source_path}},
                                          workbook_id);
  if (!opened) {
    if (auto over_limit = sessions_over_limit_error(opened.error())) return make_err(std::move(*over_limit));
    return make_err(refusal(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                            user_message(DiagnosticsMessageKey::restart_app_or_reinstall)));
  }
  const json& result = opened->result;
  const auto id = result.is_object() ? result.find("sessionId") : result.end();
  if (!result.is_object() || id == result.end() || !id->is_string() || id->get<std::string>().empty())
    return make_err(refusal(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                            user_message(DiagnosticsMessageKey::restart_app_or_reinstall)));
  const std::string session_id = id->get<std::string>();
  if (bindings.rebind_released(workbook_id, opened->generation, binding.source_path, session_id)) return session_id;
  // Another read opened it again first, or the binding changed: this
  // session is nobody's.
  (void)sessions.engine().request(SidecarMethod::Close, {{"sessionId", session_id}});
  auto current = bindings.get(workbook_id, sessions.engine().generation());
  if (!current || current->session_id.empty())
    return make_err(refusal(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                            user_message(DiagnosticsMessageKey::restart_app_or_reinstall)));
  return current->session_id;
}

}  // namespace

Result<FormulaCellsResult, ErrorEnvelope> brisko_sheets_read_formula_cells(SheetsHost& host,
                                                                           EngineSessions& sessions,
                                                                           SourceBindings& bindings,
                                                                           const BriskoSheetsFormulaCellsInput& input) {
  const std::string workbook_id(trim_unicode_white_space(input.workbook_id));
  if (workbook_id.empty()) {
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook)));
  }
  auto window = checked_window(input.range);
  if (!window) return make_err(std::move(window).error());
  if (!host.has_cached_version(workbook_id)) {
    return make_err(refusal(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready),
                            user_message(SpreadsheetHostMessageKey::open_workbook_first)));
  }
  FormulaCellsResult result{input.workbook_id, input.sheet_id.value_or(""), input.range, {}, true, false,
                            host.cached_version(workbook_id).value_or(0)};
  const auto binding = bindings.get(workbook_id, sessions.engine().generation());
  if (!binding) return result;

  // A source session let go under the read is opened again once.
  Result<SidecarAnswer, SidecarError> answer = make_err(SidecarError::unavailable());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto current = attempt == 0 ? binding : bindings.get(workbook_id, binding->generation);
    if (!current) break;
    auto session_id = source_session_of(sessions, bindings, workbook_id, *current);
    if (!session_id) return make_err(std::move(session_id).error());
    answer = sessions.engine().request(SidecarMethod::ReadFormulaCells,
                                       {{"sessionId", session_id.value()}, {"sheetId", result.sheet_id}});
    const auto after = bindings.get(workbook_id, binding->generation);
    if (answer || !after || after->session_id == session_id.value()) break;
  }
  if (!answer) {
    return make_err(refusal(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                            user_message(DiagnosticsMessageKey::restart_app_or_reinstall)));
  }
  const json& body = answer->result;
  result.indexing_complete = flag(body, "indexingComplete");
  result.truncated = flag(body, "truncated");
  const auto listed = body.find("cells");
  if (listed != body.end() && listed->is_array()) {
    const auto& r = window.value();
    for (const auto& element : *listed) {
      if (!element.is_object()) continue;
      const auto row = index_of(element, "row");
      const auto column = index_of(element, "column");
      const auto formula = element.find("formula");
      if (!row || !column || formula == element.end() || !formula->is_string()) continue;
      if (*row < r.start_row || *row > r.end_row || *column < r.start_column || *column > r.end_column) continue;
      const auto value = element.find("value");
      result.cells.push_back({grid::column_letters_checked(*column).value() + std::to_string(*row + 1),
                              formula->get<std::string>(), value == element.end() ? json() : *value});
      if (result.cells.size() > kMaxCells) return make_err(too_large(user_message(SpreadsheetHostMessageKey::formula_cells_over_answer_limit), user_message(SpreadsheetHostMessageKey::narrow_read_range)));
    }
  }
  std::size_t bytes = 0;
  for (const auto& cell : result.cells) {
    bytes += json{{"cell", cell.cell}, {"formula", cell.formula}, {"value", cell.value}}.dump().size() + 1;
  }
  if (bytes > kMaxCellsJson) return make_err(too_large(user_message(SpreadsheetHostMessageKey::formula_read_over_1_mib), user_message(SpreadsheetHostMessageKey::narrow_read_range)));
  return result;
}

}  // namespace ombrix::spreadsheet_host
