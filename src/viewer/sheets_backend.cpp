/*
 * Answers the requests of Sheets viewers by turning them into calls on the host and on the
 * workbook's engine session. The method name picks the route: attach and metadata.sheets open the
 * workbook and read its layout, read_range goes to the engine, and other methods are passed to the
 * host. The backend has no state beyond its two references, so what lasts between calls, such as
 * the holders, lives in the host. Failures come back as error envelopes, and a success carries the
 * workbook version when one is known. The socket calls it from its blocking pool, so calls may
 * overlap.
 */
#include "viewer/sheets_backend.h"

#include "core/json_writer.h"
#include "grid/a1_reference.h"
#include "spreadsheet_host/range_grids.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "spreadsheet_host/viewer_layout.h"
#include "viewer/viewer_messages.h"

namespace ombrix::viewer {
namespace {

using nlohmann::json;

ErrorEnvelope not_ready(const char* message) {
  return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, message,
                             user_message(SpreadsheetHostMessageKey::wait_for_session_or_reopen));
}

ErrorEnvelope too_large() {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::read_range_too_large),
                             user_message(SpreadsheetHostMessageKey::narrow_range_or_read_in_parts));
}

// nullopt means the read may go on. The switch has no default, so a compiler can warn when a new
// state is added; until it is handled, such a state falls through to the last return and is
// refused as not ready.
std::optional<ErrorEnvelope> engine_state_refusal(spreadsheet_host::EngineState state) {
  switch (state) {
    case spreadsheet_host::EngineState::Normal:
      return std::nullopt;
    case spreadsheet_host::EngineState::Unavailable:
      return not_ready(user_message(SpreadsheetHostMessageKey::engine_unavailable));
    case spreadsheet_host::EngineState::Restricted:
      return not_ready(user_message(SpreadsheetHostMessageKey::sheet_session_restricted));
    case spreadsheet_host::EngineState::SessionNotReady:
      break;
  }
  return not_ready(user_message(SpreadsheetHostMessageKey::engine_session_not_ready));
}

// Params were checked as ReadRangeParams when the frame was read: an object
// with both members or a two-element array.
std::pair<std::string, std::string> read_range_params(const json& params) {
  if (params.is_array()) return {params[0].get<std::string>(), params[1].get<std::string>()};
  return {params.at("sheetId").get<std::string>(), params.at("range").get<std::string>()};
}

json cell_range_to_json(const grid::CellRange& range) {
  return {{"startRow", range.start_row},
          {"endRow", range.end_row},
          {"startColumn", range.start_column},
          {"endColumn", range.end_column}};
}

json grid_json(spreadsheet_host::JsonGrid grid) {
  json rows = json::array();
  for (auto& row : grid) rows.push_back(json(std::move(row)));
  return rows;
}

// The three grids over exactly the requested range: values and styles null
// where the engine returned no cell, display texts "".
json read_result(const std::string& range_text, const std::string& sheet_id, const EngineReadResult& read,
                 const grid::CellRange& range) {
  const spreadsheet_host::CellIndex index = spreadsheet_host::index_cells_by_position(read.cells);
  // Filled by position as start row, start column, end row, end column. The order differs from the
  // row pair and column pair of cell_range_to_json, so the two must not be mixed up.
  const spreadsheet_host::CellRange cells{range.start_row, range.start_column, range.end_row, range.end_column};
  spreadsheet_host::JsonGrid styles = spreadsheet_host::build_style_grid(index, cells);
  for (auto& row : styles) {
    // Anything that is not an object, such as the entry of a cell the engine did not return,
    // becomes null; only objects go through the style filter.
    for (auto& style : row) style = style.is_object() ? spreadsheet_host::filter_supported_cell_style(style) : json(nullptr);
  }
  // The range is echoed exactly as the viewer wrote it, while sheetId is the sheet that was
  // actually read.
  return {{"displayTexts", json(spreadsheet_host::build_display_text_grid(index, cells))},
          {"range", range_text},
          {"sheetId", sheet_id},
          {"styles", grid_json(std::move(styles))},
          {"values", grid_json(spreadsheet_host::build_value_grid(index, cells))}};
}

}  // namespace

Result<HandlerOutcome, ErrorEnvelope> SheetsViewerBackend::answer(const std::string& workbook_id,
                                                                  const ViewerRequest& request,
                                                                  const std::string& holder_id) {
  if (request.method == "attach" || request.method == "metadata.sheets") {
    // A workbook deleted since the session began is refused here, before the
    // viewer becomes one of its holders.
    auto opened = host_.open_workbook(workbook_id);
    if (!opened.ok()) return make_err(std::move(opened).error());
    const bool attach = request.method == "attach";
    // The holder is registered before the layout is read, so it stays registered even if
    // sheet_layout then fails or reports the workbook as not loaded. The socket's release_holder
    // at its end undoes it.
    if (attach) host_.attach_holder(workbook_id, holder_id);
    return sheet_layout(workbook_id, attach);
  }
  if (request.method == "read_range") return read_range(workbook_id, request);
  auto answered = host_.answer_viewer_request(workbook_id, holder_id, request.method);
  if (!answered.ok()) return make_err(std::move(answered).error());
  // The host's body is dropped for detach; only its version is passed on.
  if (request.method == "detach") return HandlerOutcome{json{{"detached", true}}, answered->version};
  return HandlerOutcome{std::move(answered->body), answered->version};
}

Result<HandlerOutcome, ErrorEnvelope> SheetsViewerBackend::sheet_layout(const std::string& workbook_id, bool attach) {
  auto layout = spreadsheet_host::viewer_style_scan(host_, sessions_, workbook_id);
  if (!layout.ok()) return make_err(std::move(layout).error());
  // The scan succeeded but there is no layout yet. An attach still succeeds, with loaded false and
  // no version, while metadata.sheets has nothing to show and answers not ready.
  if (!*layout) {
    if (!attach) return make_err(not_ready(user_message(SpreadsheetHostMessageKey::engine_session_not_ready)));
    return HandlerOutcome{json{{"attached", true}, {"loaded", false}}, std::nullopt};
  }
  json sheets = json::array();
  for (auto& sheet : (*layout)->sheets) sheets.push_back(std::move(sheet));
  const std::int64_t version = (*layout)->workbook_version;
  if (!attach) return HandlerOutcome{json{{"sheets", std::move(sheets)}}, version};
  json active = nullptr;
  // Takes the first sheet as the active one, or null when there is no sheet or it has no id. This
  // must come before the return below, which moves the sheets away.
  if (!sheets.empty() && sheets[0].is_object() && sheets[0].contains("id")) active = sheets[0]["id"];
  return HandlerOutcome{
      json{{"activeSheetId", std::move(active)}, {"attached", true}, {"loaded", true}, {"sheets", std::move(sheets)}},
      version};
}

Result<HandlerOutcome, ErrorEnvelope> SheetsViewerBackend::read_range(const std::string& workbook_id,
                                                                      const ViewerRequest& request) {
  // Checked before the range is parsed, so an engine that cannot serve reads answers not ready
  // even to a malformed range.
  if (auto refusal = engine_state_refusal(host_.engine_state())) return make_err(std::move(*refusal));
  const auto [requested_sheet, range_text] = read_range_params(request.params);
  auto range = grid::parse_a1_range(range_text);
  if (!range.ok()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_sheet_request), user_message(SpreadsheetHostMessageKey::check_range_or_formula)));
  }
  // Both ends are inclusive, hence the + 1: A1:B10 gives 10 rows and 2 columns, 20 cells. Widening
  // to 64 bits first keeps the + 1 from wrapping, and the row limit is tested before the product
  // is formed.
  const std::uint64_t rows = std::uint64_t{range->end_row} - range->start_row + 1;
  const std::uint64_t columns = std::uint64_t{range->end_column} - range->start_column + 1;
  if (rows > kMaxReadRows || rows * columns > kMaxReadCells) return make_err(too_large());

  struct SessionRead {
    std::int64_t version = 0;
    std::string sheet_id;
    EngineReadResult answer;
  };
  // A read caught by an AI write closing its session runs again on the
  // session opened on the stored version.
  const auto wanted_sheet = requested_sheet;
  // The callback may run more than once, so it must leave its captures as they were and build its
  // whole answer anew each time. Version, sheet id and cells leave together in one SessionRead, so
  // they come from the same run.
  auto read = sessions_.read_on_current_session(
      workbook_id, [&](const std::optional<spreadsheet_host::EngineSessionEntry>& entry) -> Result<SessionRead, ErrorEnvelope> {
        if (!entry) return make_err(not_ready(user_message(SpreadsheetHostMessageKey::engine_session_not_ready)));
        // The host's live version: the stored one moves only with a save,
        // so writing it back here would set the workbook's edits back a version.
        const auto content_hold = host_.content_gates().hold_for_read(workbook_id);
        // content_hold lives until the callback returns, so the version and the cells below are
        // read under one hold.
        const std::int64_t version = host_.cached_version_or_load(workbook_id);
        std::vector<std::string> sheet_ids;
        for (const auto& sheet : entry->sheets) sheet_ids.push_back(sheet.id);
        const auto sheet_id = spreadsheet_host::resolve_target_sheet_id(sheet_ids, wanted_sheet);
        if (!sheet_id) {
          return make_err(
              ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(ViewerMessageKey::sheet_not_found), user_message(ViewerMessageKey::reopen_workbook_then_retry)));
        }
        auto answer = sessions_.engine_read_range(*entry, *sheet_id, cell_range_to_json(*range));
        if (!answer.ok()) return make_err(std::move(answer).error());
        return SessionRead{version, *sheet_id, std::move(answer).value()};
      });
  if (!read.ok()) return make_err(std::move(read).error());
  const std::int64_t version = read->version;

  json result = read_result(range_text, read->sheet_id, read->answer, *range);
  // The cell limit does not bound the length of the texts, so a few cells with long contents can
  // still exceed the message limit. The size is therefore measured on the serialized result.
  if (to_json_text(result).size() > kMaxViewerMessageBytes) return make_err(too_large());
  return HandlerOutcome{std::move(result), version};
}

// The socket calls this for each connection whose attach was admitted, also after a detach or a
// failed attach, so the id may no longer be a holder.
void SheetsViewerBackend::release_holder(const std::string& workbook_id, const std::string& holder_id) {
  host_.detach_holder(workbook_id, holder_id);
}

}  // namespace ombrix::viewer
