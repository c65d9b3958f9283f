/*
 * Answers the range read and the close command, and supplies the session step and the editor's
 * opening state. A read is first checked from its input alone. Each attempt then ensures the
 * session, picks the sheet, and takes the version and the cells under one content hold, after
 * which the engine's cell list is laid out as dense grids. Undo flags come from the session
 * registry, looked up by workbook and engine generation, while versions come from the host's
 * cache, so the session step has to run before a version is read.
 */
#include "spreadsheet_host/session_commands.h"

#include <map>
#include <utility>

#include "core/utf8.h"
#include "grid/a1_reference.h"
#include "sheet_projections/sheet_property_lists.h"
#include "spreadsheet_host/sheet_descriptions.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

// A blank range stands for this text, and the two limits below are its last row and column counted
// from zero: row 1000 is index 999 and column Z is index 25. The three have to change together.
constexpr std::string_view kDefaultWindow = "A1:Z1000";
constexpr std::uint32_t kLastReadableRow = 999;
constexpr std::uint32_t kLastReadableColumn = 25;

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

ErrorEnvelope missing_workbook_id() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook));
}

// Bounds the window by its far corner, not just its size: A1001:A1002 holds two rows but ends at
// row index 1001, above 999, and is refused. Rows are tested first, so a window over both limits
// gets the row message. fill_grids relies on this bound, as it stores an entry for each position.
Status<ErrorEnvelope> check_window(const grid::CellRange& range) {
  if (range.end_row > kLastReadableRow || range.end_row - range.start_row > kLastReadableRow)
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::read_range_rows_over_a1_z1000),
                                        user_message(SpreadsheetHostMessageKey::narrow_request_to_1000_rows)));
  if (range.end_column > kLastReadableColumn)
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge,
                                        user_message(SpreadsheetHostMessageKey::read_range_columns_over_a1_z1000),
                                        user_message(SpreadsheetHostMessageKey::narrow_request_to_column_z)));
  return Unit{};
}

// A missing or blank id means the first sheet. Any other id must equal a sheet's id exactly, as
// the untrimmed text is compared, and an unknown one is an error rather than a fall back to the
// first sheet.
Result<std::string, ErrorEnvelope> choose_sheet(const EngineSessionEntry& session,
                                                const std::optional<std::string>& requested) {
  if (requested && !is_blank(*requested)) {
    for (const auto& sheet : session.sheets)
      if (sheet.id == *requested) return sheet.id;
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message_with(SpreadsheetHostMessageKey::sheet_not_found_named, {*requested}),
                                        user_message(SpreadsheetHostMessageKey::confirm_sheet_id)));
  }
  if (session.sheets.empty())
    return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready),
                                        user_message(SpreadsheetHostMessageKey::open_workbook_first)));
  return session.sheets.front().id;
}

// The engine gets zero-based indices with both ends included: B2:C3 becomes rows 1 to 2 and
// columns 1 to 2.
nlohmann::json cell_range_to_json(const grid::CellRange& range) {
  return {{"endColumn", range.end_column},
          {"endRow", range.end_row},
          {"startColumn", range.start_column},
          {"startRow", range.start_row}};
}

// The four grids over the window, one lookup per entry; a later cell at
// the same position wins, cells outside the window are passed over.
void fill_grids(const grid::CellRange& window, const std::vector<EngineReadCell>& cells, RangeReadResult& out) {
  // The map points into `cells`, which must stay unchanged until the grids are filled; the grids
  // themselves take copies.
  std::map<std::pair<std::uint32_t, std::uint32_t>, const EngineReadCell*> by_position;
  for (const auto& cell : cells) by_position[{cell.row, cell.column}] = &cell;
  const std::size_t width = window.end_column - window.start_column + 1;
  JsonGrid values, styles, formulas;
  TextGrid texts;
  // The four grids grow in step, so one pair of indices means the same cell in all of them.
  // Indices count from the window's corner: for B2:C3, values[0][0] is B2 and values[1][1] is C3.
  for (std::uint32_t row = window.start_row; row <= window.end_row; ++row) {
    auto& value_row = values.emplace_back();
    auto& text_row = texts.emplace_back();
    auto& style_row = styles.emplace_back();
    auto& formula_row = formulas.emplace_back();
    value_row.reserve(width);
    for (std::uint32_t column = window.start_column; column <= window.end_column; ++column) {
      const auto found = by_position.find({row, column});
      const EngineReadCell* cell = found == by_position.end() ? nullptr : found->second;
      // A position the engine did not report still gets its entry, null here and an empty string
      // in the texts. Leaving it out would shift the later columns of the row to the left.
      value_row.push_back(cell && cell->value ? *cell->value : nlohmann::json(nullptr));
      text_row.push_back(cell ? cell->formatted : std::string());
      style_row.push_back(cell && cell->style ? *cell->style : nlohmann::json(nullptr));
      formula_row.push_back(cell && cell->formula ? nlohmann::json(*cell->formula) : nlohmann::json(nullptr));
    }
  }
  out.values = std::move(values);
  out.display_texts = std::move(texts);
  out.styles = std::move(styles);
  out.formulas = std::move(formulas);
}

}  // namespace

// Writability is checked first, so a refusal comes back before a session is opened. The result of
// the version load is dropped: a failed load does not fail the command, and the code here that
// reads the cached version falls back to 0.
Result<EngineSessionEntry, ErrorEnvelope> ensure_session_for_command(SheetsHost& host, EngineSessions& sessions,
                                                                    std::string_view workbook_id) {
  if (auto writable = host.ensure_session_writable(workbook_id); !writable) return make_err(std::move(writable).error());
  auto session = sessions.ensure_engine_session(workbook_id);
  if (!session) return session;
  (void)host.cached_version_or_load(workbook_id);
  return session;
}

// The caller must have ensured the session already, as session_ready is set to true without a
// check.
SheetsSessionOpenResult build_sheet_session_state(SheetsHost& host, EngineSessions& sessions,
                                                  const WorkbookSummary& workbook, const EngineSessionEntry& session,
                                                  SessionStateFlags flags) {
  SheetsSessionOpenResult state;
  state.workbook_id = workbook.workbook_id;
  state.workbook = workbook;
  state.session_ready = true;
  state.content_version = host.cached_version(workbook.workbook_id).value_or(0);
  state.engine = SheetsEngineId::BriskoXlsx;
  state.file_session_ready = flags.file_session_ready;
  state.has_authoritative_version = host.has_complete_xlsx(workbook.workbook_id);
  state.recovery_draft_available = flags.recovery_draft_available;
  state.recovery_draft_restorable = flags.recovery_draft_restorable;
  if (!session.sheets.empty()) state.active_sheet_id = session.sheets.front().id;
  const CoordinationFlags coordination = host.workbook_coordination_flags(workbook.workbook_id);
  state.ai_write_paused = coordination.ai_write_paused;
  state.ai_write_active = coordination.ai_write_active;
  state.phase = coordination.phase;
  state.sheets = map_sheet_views(session.sheets);
  // Without flags under the engine's current generation, can_undo and can_redo keep their
  // defaults.
  if (auto undo_redo = sessions.registry().flags_of_workbook(workbook.workbook_id, sessions.engine().generation())) {
    state.can_undo = undo_redo->can_undo;
    state.can_redo = undo_redo->can_redo;
  }
  return state;
}

Result<RangeReadResult, ErrorEnvelope> brisko_sheets_range_read(SheetsHost& host, EngineSessions& sessions,
                                                               const BriskoSheetsRangeReadInput& input) {
  if (is_blank(input.workbook_id)) return make_err(missing_workbook_id());
  const std::string range_text = is_blank(input.range) ? std::string(kDefaultWindow) : input.range;
  auto window = grid::parse_a1_range(range_text);
  if (!window)
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message_with(SpreadsheetHostMessageKey::range_syntax_invalid_because, {window.error()}),
                                        user_message(SpreadsheetHostMessageKey::give_valid_a1_range_example)));
  // The window is settled before the first attempt, so a bad range opens no session and a repeated
  // attempt reads the same cells.
  if (auto fits = check_window(window.value()); !fits) return make_err(std::move(fits).error());

  struct SessionRead {
    std::string sheet_id;
    std::int64_t version = 0;
    EngineReadResult answer;
  };
  // An AI write closes the session it stored from; a read sent on it in
  // that moment is sent again on the session opened on the stored version.
  auto read = sessions.again_while_replaced(input.workbook_id, [&](std::optional<EngineSessionEntry>& used)
                                                                   -> Result<SessionRead, ErrorEnvelope> {
    auto session = ensure_session_for_command(host, sessions, input.workbook_id);
    if (!session) return make_err(std::move(session).error());
    // Set before the steps that can fail on this session, so the retry knows which session the
    // attempt ran on even when it returns an error.
    used = session.value();
    auto sheet_id = choose_sheet(session.value(), input.sheet_id);
    if (!sheet_id) return make_err(std::move(sheet_id).error());
    // The version and the cells of one moment, not a write apart.
    const auto content_hold = host.content_gates().hold_for_read(input.workbook_id);
    // The hold lasts until the lambda returns, so it spans this line and the engine read. Released
    // in between, it could let new cells go out under an old version number.
    const std::int64_t version = host.cached_version(input.workbook_id).value_or(0);
    auto answer = sessions.engine_read_range(session.value(), sheet_id.value(), cell_range_to_json(window.value()));
    if (!answer) return make_err(std::move(answer).error());
    return SessionRead{std::move(sheet_id).value(), version, std::move(answer).value()};
  });
  if (!read) return make_err(std::move(read).error());

  RangeReadResult result;
  result.workbook_id = input.workbook_id;
  result.sheet_id = read->sheet_id;
  result.range = range_text;
  fill_grids(window.value(), read->answer.cells, result);
  result.content_version = read->version;
  if (auto flags = sessions.registry().flags_of_workbook(input.workbook_id, sessions.engine().generation())) {
    result.can_undo = flags->can_undo;
    result.can_redo = flags->can_redo;
  }
  if (read->answer.merges) result.merges = sheet_projections::collect_cell_areas(*read->answer.merges);
  if (read->answer.rows) result.rows = sheet_projections::collect_row_properties(*read->answer.rows);
  return result;
}

Result<SheetsSessionCloseResult, ErrorEnvelope> brisko_sheets_session_close(
    SheetsHost& host, EngineSessions& sessions, const BriskoSheetsSessionCloseInput& input) {
  if (is_blank(input.workbook_id)) return make_err(missing_workbook_id());
  // Either trace is enough to make the workbook known. A session can exist without a cached
  // version, because ensure_session_for_command ignores a failed version load.
  if (!host.has_cached_version(input.workbook_id) &&
      !sessions.registry().contains(input.workbook_id, sessions.engine().generation()))
    return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, user_message(SpreadsheetHostMessageKey::workbook_not_open_or_missing),
                                        user_message(SpreadsheetHostMessageKey::confirm_workbook_not_closed_or_deleted)));
  sessions.close_workbook_session(input.workbook_id);
  return SheetsSessionCloseResult{input.workbook_id, true};
}

}  // namespace ombrix::spreadsheet_host
