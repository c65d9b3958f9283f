/*
 * Applies edit operations to a workbook one at a time, then recalculates the formulas they reach.
 * Cell writes run from write_values() through set_value() and kept() into put(), which changes the
 * sheet and hands the former contents to the undo log. Beside that log the editor gathers lists of
 * written, rewritten and shift-reached cells and of changed areas, which before_shift() keeps in
 * step as lines move. recalculate() belongs after the edits: through changes() it turns log and
 * lists into one RecalcChanges and picks a full or a partial recalculation.
 */
#include "spreadsheet_engine/batch_editor.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "grid/grid_messages.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/shift_reach.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// The sheet id is stored for ranges that name no sheet of their own; default_sheet() reads an
// empty one as the workbook's first sheet. The type held by the operation's variant selects the
// run() overload.
Status<EditError> BatchEditor::apply(std::string_view sheet_id, const ApplyOp& op) {
  default_sheet_ = std::string(sheet_id);
  return std::visit([&](const auto& value) { return run(value); }, op.value);
}

void BatchEditor::recalculate() {
  const auto keep = [this](const CellAddress& at, const Cell& cell) { log_.result(workbook_.sheets[at.sheet], cell); };
  const std::time_t now = std::time(nullptr);
  const RecalcChanges changed = changes();
  RecalcReport report;
  // A sheet kept whole only because its shared formulas were written out
  // cell by cell changed no cell's meaning: that recalculation follows the
  // written cells like any other.
  if (whole_sheet_changed_ || !log_.layouts_.empty() || log_.workbook_changed_) {
    // The changes can't be followed from single cells here, so every formula is recalculated.
    report = recalculate_all(workbook_, changed, now, keep);
  } else {
    report = recalculate_from(workbook_, changed, now, keep);
  }
  if (!report.cycles.empty()) {
    std::string cells;
    // At most ten cells are spelled out. With 12 in cycles, ten are named and the closing phrase
    // receives the total, 12.
    for (std::size_t i = 0; i < report.cycles.size() && i < 10; ++i) {
      const CellAddress& at = report.cycles[i];
      Reference reference;
      reference.sheet = workbook_.sheets[at.sheet].name;
      reference.first_row = reference.last_row = at.row;
      reference.first_column = reference.last_column = at.column;
      if (i > 0) cells += user_message(GridMessageKey::list_separator);
      cells += format_reference(reference);
    }
    if (report.cycles.size() > 10) {
      cells += user_message_with(SpreadsheetEngineMessageKey::and_more_cells, {std::to_string(report.cycles.size())});
    }
    outcome.warnings.push_back(user_message_with(SpreadsheetEngineMessageKey::formula_cycle_not_recalculated, {cells}));
  }
  if (!report.unsupported.empty()) {
    std::string names;
    for (const auto& name : report.unsupported) {
      if (!names.empty()) names += user_message(GridMessageKey::list_separator);
      names += name;
    }
    outcome.warnings.push_back(user_message_with(SpreadsheetEngineMessageKey::functions_not_calculated_results_kept, {names}));
  }
}

void BatchEditor::changed_area(const Sheet& sheet, CellArea area) {
  changed_areas_.push_back({sheet.id, area});
}

// Lists the cells whose formula text an edit rewrote, given indexes into sheet.formulas. It does
// nothing unless counting_rewrites_ is set. Cells of a shared formula are matched by shared_index
// as well, since each may have its own entry in sheet.formulas: if a rewritten entry is shared
// with index 2, every cell whose shared formula has index 2 is listed.
void BatchEditor::rewrote(const Sheet& sheet, const std::vector<std::uint32_t>& formulas) {
  if (!counting_rewrites_ || formulas.empty()) return;
  std::unordered_set<std::uint32_t> plain(formulas.begin(), formulas.end());
  std::unordered_set<std::uint32_t> shared;  // si of rewritten shared formulas: their followers changed too
  for (const std::uint32_t index : formulas) {
    if (sheet.formulas[index].type == FormulaType::Shared) shared.insert(sheet.formulas[index].shared_index);
  }
  for (const Cell& cell : sheet.cells) {
    // kNone can stand at either level, so cell.extra has to be tested before it is used as an
    // index into extras.
    if (cell.extra == kNone || sheet.extras[cell.extra].formula == kNone) continue;
    const std::uint32_t index = sheet.extras[cell.extra].formula;
    const Formula& formula = sheet.formulas[index];
    if (plain.contains(index) || (formula.type == FormulaType::Shared && shared.contains(formula.shared_index))) {
      rewritten_cells_.push_back({sheet.id, {cell.row, cell.column}});
    }
  }
}

// Call this while the sheet still has its old positions. It moves the cells gathered so far to
// where the shift will put them, then adds the formulas whose result the shift may change. `sheet`
// must be an element of workbook_.sheets itself, not a copy, because its index is found by
// comparing addresses.
void BatchEditor::before_shift(const Sheet& sheet, const GridShift& shift, std::uint32_t limit) {
  const bool rows = shift.axis == GridShift::Axis::Rows;
  const std::int64_t lines = shift.count < 0 ? -shift.count : shift.count;
  // Where a line of the shifted sheet goes; none when it is deleted or
  // pushed off.
  const auto moved = [&](std::uint32_t line) -> std::optional<std::uint32_t> {
    if (line < shift.at) return line;
    if (shift.count > 0) {
      if (line + lines >= limit) return std::nullopt;
      return static_cast<std::uint32_t>(line + lines);
    }
    if (line < shift.at + lines) return std::nullopt;
    return static_cast<std::uint32_t>(line - lines);
  };
  using Cells = std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>>;
  // Rebuilds a list in its old order: entries of other sheets pass unchanged, and entries whose
  // line is deleted or pushed off are left out. In each pair the row comes first and the column
  // second.
  const auto move_cells = [&](Cells& list) {
    Cells kept;
    kept.reserve(list.size());
    for (auto& entry : list) {
      if (entry.first == sheet.id) {
        auto& at = entry.second;
        const auto line = moved(rows ? at.first : at.second);
        if (!line) continue;
        (rows ? at.first : at.second) = *line;
      }
      kept.push_back(std::move(entry));
    }
    list = std::move(kept);
  };
  move_cells(rewritten_cells_);
  move_cells(written_cells_);
  // This has to happen before the loop below appends to the same list. The new entries already
  // hold positions after the shift and would otherwise be moved twice.
  move_cells(shift_reached_);
  // Rows a filter hid or showed: wherever they went, they lie in the span
  // from where they were to where they are.
  for (auto& [sheet_id, area] : changed_areas_) {
    if (sheet_id != sheet.id) continue;
    const auto after = shift_area({area.first_row, area.first_column, area.last_row, area.last_column}, shift);
    // An area with no place after the shift keeps its old bounds rather than being dropped. One
    // that goes from rows 10 to 20 to rows 15 to 25 ends up as 10 to 25.
    if (!after) continue;
    area.first_row = std::min(area.first_row, after->first_row);
    area.first_column = std::min(area.first_column, after->first_column);
    area.last_row = std::max(area.last_row, after->last_row);
    area.last_column = std::max(area.last_column, after->last_column);
  }
  std::uint32_t shifted = 0;
  while (&workbook_.sheets[shifted] != &sheet) ++shifted;
  // Every sheet is searched, because a formula on any of them can refer to the shifted one.
  for (std::uint32_t s = 0; s < workbook_.sheets.size(); ++s) {
    const Sheet& owner = workbook_.sheets[s];
    for (const Cell& cell : owner.cells) {
      if (cell.extra == kNone || owner.extras[cell.extra].formula == kNone) continue;
      // `at` is where the formula will stand after the shift and is what gets listed. The check
      // below still receives the old row and column, which match the formula text as it is now.
      std::pair<std::uint32_t, std::uint32_t> at{cell.row, cell.column};
      if (s == shifted) {
        const auto line = moved(rows ? cell.row : cell.column);
        if (!line) continue;  // the formula goes with its line
        (rows ? at.first : at.second) = *line;
      }
      const Formula& formula = owner.formulas[owner.extras[cell.extra].formula];
      // A data table's formula names its inputs in attributes, not text.
      const bool readable = formula.type != FormulaType::DataTable;
      // A data table is listed without a check, and the short circuit keeps its text from being
      // asked for.
      if (!readable || shift_may_change_result(workbook_, s, cell.row, cell.column, cell_formula_text(owner, cell),
                                               shifted, shift, limit)) {
        shift_reached_.push_back({owner.id, at});
      }
    }
  }
}

// Tells whether a cell gives its readers the same value as before the edit. A missing cell counts
// as Blank with flags 0, so removing an empty cell changes nothing. A formula on either side
// always yields false. Style is left out of the comparison; the caller in changes() looks at it
// separately.
bool BatchEditor::same_reading(const std::optional<CellContent>& before, const Sheet& sheet, const Cell* now) const {
  const bool formula_now = now != nullptr && now->extra != kNone && sheet.extras[now->extra].formula != kNone;
  if (formula_now || (before && before->formula)) return false;
  const CellKind kind_now = now != nullptr ? now->kind : CellKind::Blank;
  const std::uint8_t flags_now = now != nullptr ? now->flags : 0;
  if (kind_now != (before ? before->kind : CellKind::Blank) || flags_now != (before ? before->flags : 0)) return false;
  // Kinds are equal from here on, and a missing side counts as Blank, so for any other kind both
  // `now` and `before` exist and can be dereferenced.
  switch (kind_now) {
    case CellKind::Blank: return true;
    // The comparison is over the bytes of the double, so replacing 0 with -0 counts as a change
    // and the cell's readers are recalculated.
    case CellKind::Number:
    case CellKind::Boolean:
      // Bit for bit: -0 and 0 are not told apart here.
      return std::memcmp(&now->value.number, &before->number, sizeof(double)) == 0;
    case CellKind::SharedString: {
      const auto& strings = workbook_.shared_strings;
      const std::uint32_t a = now->value.index, b = before->shared_string;
      // Different indexes can hold equal text, because shared_string() does not reuse loaded
      // items: typing a loaded cell's own text again gives it a new index but the same reading.
      // Both indexes are checked against the table before either is used.
      return a == b || (a < strings.size() && b < strings.size() && strings[a] == strings[b]);
    }
    case CellKind::Error:
    case CellKind::FormulaText:
    case CellKind::InlineString:
    case CellKind::Date: return sheet.texts[now->value.index] == before->text;
  }
  return false;
}

// Merges the undo log and the gathered lists into what the recalculation starts from, leaving out
// written cells that read as before where that can be proved.
RecalcChanges BatchEditor::changes() const {
  RecalcChanges out;
  // The lists hold sheet ids, not indexes. An id that no longer belongs to a sheet yields none,
  // and its entries are skipped.
  const auto index_of = [&](const std::string& id) -> std::optional<std::uint32_t> {
    for (std::uint32_t s = 0; s < workbook_.sheets.size(); ++s) {
      if (workbook_.sheets[s].id == id) return s;
    }
    return std::nullopt;
  };
  // A write that left a cell reading as it did (the value it held, no
  // formula before or after) reaches nothing: its readers are left alone.
  // Cells that may have moved since they were written are taken as they
  // are listed.
  const bool unmoved = changed_areas_.empty() && shift_reached_.empty() && rewritten_cells_.empty() && !moved_cells_;
  std::unordered_map<std::string, std::unordered_map<std::uint64_t, const std::optional<CellContent>*>> before;
  if (unmoved) {
    for (const UndoLog::Step& step : log_.steps_) {
      if (const auto* written = std::get_if<UndoLog::CellStep>(&step)) {
        // try_emplace keeps the first step logged for a cell, which is its content before the
        // whole batch. A cell taken from 1 to 2 and back to 1 therefore counts as unchanged. The
        // stored pointers refer into log_.steps_, which must not change while they are in use.
        before[written->sheet].try_emplace(key_of(written->row, written->column), &written->before);
      }
    }
  }
  bool restyled = false;
  // Besides answering, this notes in `restyled` when a cell with the same reading has another
  // style. Without a logged former content it answers false, so the cell is treated as changed.
  const auto reads_as_before = [&](const std::string& sheet_id, std::uint32_t s, std::uint32_t row, std::uint32_t column) {
    if (!unmoved) return false;
    const auto in_sheet = before.find(sheet_id);
    if (in_sheet == before.end()) return false;
    const auto found = in_sheet->second.find(key_of(row, column));
    if (found == in_sheet->second.end()) return false;
    const Sheet& sheet = workbook_.sheets[s];
    const Cell* now = find_cell(sheet, row, column);
    if (!same_reading(*found->second, sheet, now)) return false;
    // A cell that is missing, before or now, counts as having style 0.
    const std::uint32_t style_before = *found->second ? (*found->second)->style : 0;
    restyled = restyled || (now != nullptr ? now->style : 0) != style_before;
    return true;
  };
  // Written cells are where they were written unless a later shift moved
  // them, and then they lie in its area.
  for (const auto& [sheet_id, keys] : log_.cells_) {
    const auto s = index_of(sheet_id);
    if (!s) continue;
    for (const std::uint64_t key : keys) {
      // A key packs the row into the upper 32 bits and the column into the lower: row 2, column 3
      // is 0x0000000200000003. prepare_cells() unpacks it the same way.
      const auto row = static_cast<std::uint32_t>(key >> 32), column = static_cast<std::uint32_t>(key & 0xFFFFFFFFu);
      if (!reads_as_before(sheet_id, *s, row, column)) out.cells.push_back({*s, row, column});
    }
  }
  // Nothing removes duplicates here: a cell found in several of these lists, or in the log too, is
  // pushed once for each.
  for (const auto* list : {&rewritten_cells_, &written_cells_, &shift_reached_}) {
    for (const auto& [sheet_id, at] : *list) {
      const auto s = index_of(sheet_id);
      if (s && !reads_as_before(sheet_id, *s, at.first, at.second)) out.cells.push_back({*s, at.first, at.second});
    }
  }
  out.sheets_changed = log_.workbook_changed_;
  out.sheet_names = sheet_names_touched_;
  // Nothing reads differently: not even INDIRECT and OFFSET can find a
  // change, unless a style changed, which CELL reads.
  if (unmoved && out.cells.empty() && !restyled && !log_.workbook_changed_ && !log_.cells_.empty()) {
    // The condition also asks for at least one logged cell. A batch that logged none gives no
    // proof that nothing changed, so the flag keeps its default.
    out.volatile_reached = false;
  }
  // Each entry is copied, so the sheet's current index is filled in without touching the stored
  // area.
  for (auto [sheet_id, area] : changed_areas_) {
    const auto s = index_of(sheet_id);
    if (!s) continue;
    area.sheet = *s;
    out.areas.push_back(area);
  }
  // A defined name rewritten because what it names moved or went.
  if (moved_cells_) {
    for (const DefinedName& name : workbook_.defined_names) {
      const bool same = std::any_of(log_.start_.defined_names.begin(), log_.start_.defined_names.end(),
                                    [&](const DefinedName& before) {
                                      return before.name == name.name && before.text == name.text;
                                    });
      const bool spanning = std::find(spanning_names_.begin(), spanning_names_.end(), name.name) != spanning_names_.end();
      // A name counts as changed when the starting state has none with both the same name and the
      // same text, which includes names added since. Those in spanning_names_ are reported even if
      // their text stayed the same.
      if (!same || spanning) out.names.push_back(name);
    }
  }
  return out;
}

Result<Sheet*, EditError> BatchEditor::default_sheet() {
  if (default_sheet_.empty()) {
    if (workbook_.sheets.empty()) return make_err(EditError{"sheet_not_found", user_message(GridMessageKey::workbook_has_no_sheets)});
    return &workbook_.sheets.front();
  }
  Sheet* sheet = sheet_by_id(workbook_, default_sheet_);
  if (sheet == nullptr) return make_err(EditError{"sheet_not_found", user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + default_sheet_});
  return sheet;
}

// Resolves a range such as Sheet2!B2:D5 to a sheet and cell bounds. Without a sheet part it uses
// the default sheet. An unknown sheet and an unreadable range give different errors.
Result<BatchEditor::Target, EditError> BatchEditor::target(std::string_view text) {
  Sheet* sheet = nullptr;
  // The last exclamation mark separates sheet from range, because a quoted sheet name may contain
  // one itself: 'a!b'!C3 means cell C3 on sheet a!b.
  const auto bang = text.rfind('!');
  if (bang != std::string_view::npos) {
    std::string name(text.substr(0, bang));
    if (name.size() >= 2 && name.front() == '\'' && name.back() == '\'') {
      std::string plain;
      for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        plain += name[i];
        // A doubled quote stands for one, so 'Year''s end' becomes Year's end. The bound i + 2
        // keeps the closing quote from being taken as the second half of a pair.
        if (name[i] == '\'' && i + 2 < name.size() && name[i + 1] == '\'') ++i;
      }
      name = plain;
    }
    sheet = sheet_by_name(workbook_, name);
    if (sheet == nullptr) return make_err(EditError{"sheet_not_found", user_message(SpreadsheetEngineMessageKey::sheet_not_found_prefix) + name});
    text = text.substr(bang + 1);
  } else {
    auto found = default_sheet();
    if (!found) return make_err(std::move(found).error());
    sheet = *found;
  }
  auto range = grid::parse_a1_range(text);
  if (!range) return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::range_invalid_named, {text})));
  return Target{sheet, *range};
}

// Refuses a range that would cut through an array formula's area. With an array over A2:A5, A1:A3
// is refused because it overlaps without covering, while A1:A6 and B1:B9 pass. It only checks, so
// it belongs before the write.
Status<EditError> BatchEditor::whole_arrays(const Sheet& sheet, const grid::CellRange& range) {
  for (const MergedRange& area : array_formula_areas(sheet)) {
    const bool meets = area.start_row <= range.end_row && range.start_row <= area.end_row &&
                       area.start_column <= range.end_column && range.start_column <= area.end_column;
    const bool covers = range.start_row <= area.start_row && area.end_row <= range.end_row &&
                        range.start_column <= area.start_column && area.end_column <= range.end_column;
    if (meets && !covers) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::edit_splits_array_area,
                                                {grid::format_a1_cell(area.start_row, area.start_column),
                                                 grid::format_a1_cell(area.end_row, area.end_column)})));
    }
  }
  return Unit{};
}

Status<EditError> BatchEditor::count_cells(const grid::CellRange& range) {
  // Both ends belong to the range: B2:D5 is 4 rows by 3 columns, 12 cells. The 64-bit first factor
  // widens the product, which could overflow 32 bits for a very large range.
  return count(std::uint64_t{range.end_row - range.start_row + 1} * (range.end_column - range.start_column + 1));
}

// The limit applies to the running total, not to one call. With a limit of 100, counts of 60 and
// 40 pass and one more cell is refused. A refused count stays in written_ but is not added to the
// reported affected_cells.
Status<EditError> BatchEditor::count(std::uint64_t cells) {
  written_ += cells;
  if (written_ > limits_.batch_cells) {
    return make_err(EditError{"limit_exceeded", user_message_with(SpreadsheetEngineMessageKey::batch_cells_over_limit, {std::to_string(limits_.batch_cells)})});
  }
  outcome.affected_cells += cells;
  return Unit{};
}

// Writes cells and records what they replaced, both for undo and for the recalculation. An empty
// list returns first, so a write without cells doesn't mark the sheet as modified.
void BatchEditor::put(Sheet& sheet, std::vector<CellWrite> writes) {
  if (writes.empty()) return;
  log_.touch(sheet);
  // This must come before write_cells(): a write may replace a cell of a shared formula, which has
  // to be written out cell by cell while its parts are still in place.
  prepare_cells(sheet, writes);
  sheet.modified = true;
  write_cells(
      sheet, std::move(writes), &log_,
      [this](const Sheet& s, std::uint32_t r, std::uint32_t c, std::optional<CellContent> before) {
        written_cells_.push_back({s.id, {r, c}});
        log_.cell(s, r, c, std::move(before));
      },
      [this](const Sheet& s, std::uint32_t r) { log_.row(s, r, std::nullopt); });
}

// Writes out the sheet's shared formulas if any of the cells about to be written holds one. One
// hit is enough, since the expansion covers the whole sheet.
void BatchEditor::prepare_cells(Sheet& sheet, const std::vector<CellWrite>& writes) {
  if (sheet.shared_formulas.empty()) return;
  for (const auto& write : writes) {
    const Cell* cell = find_cell(sheet, static_cast<std::uint32_t>(write.key >> 32),
                                 static_cast<std::uint32_t>(write.key & 0xffffffffu));
    if (cell != nullptr && cell->extra != kNone && sheet.extras[cell->extra].formula != kNone &&
        sheet.formulas[sheet.extras[cell->extra].formula].type == FormulaType::Shared) {
      log_.touch(sheet);
      // The sheet is logged before the expansion changes it. snapshot() is not used because it
      // would set whole_sheet_changed_ and force a full recalculation, although the formulas keep
      // their meaning.
      log_.sheet(sheet);
      respell_keeping_graph(workbook_, [&] { return expand_shared_formulas(sheet); });
      return;
    }
  }
}

// For edits that can't be logged cell by cell. Call it before changing the sheet, as the log takes
// the state it finds; the flag makes recalculate() go over the whole workbook.
void BatchEditor::snapshot(Sheet& sheet) {
  whole_sheet_changed_ = true;
  log_.touch(sheet);
  log_.sheet(sheet);
}

void BatchEditor::layout(Sheet& sheet, bool rows) {
  log_.touch(sheet);
  log_.layout(sheet, rows);
}

// Gives each cell of a shared formula a plain formula of its own. Returns false if some cell's
// text could not be produced; that cell loses its formula but keeps its stored value.
bool BatchEditor::expand_shared_formulas(Sheet& sheet) {
  if (sheet.shared_formulas.empty()) return true;
  bool kept = true;
  for (Cell& cell : sheet.cells) {
    if (cell.extra == kNone) continue;
    CellExtra& extra = sheet.extras[cell.extra];
    if (extra.formula == kNone) continue;
    const Formula& formula = sheet.formulas[extra.formula];
    if (formula.type != FormulaType::Shared) continue;
    const auto origin = sheet.shared_formulas.find(formula.shared_index);
    std::string text = formula.text;
    // Text of the cell's own is used as it is. An empty text is derived from the shared formula's
    // first cell by the distance between them: three rows further down, A1*2 becomes A4*2. With no
    // such first cell recorded, the text stays empty.
    if (text.empty() && origin != sheet.shared_formulas.end()) {
      const Formula& first = sheet.formulas[origin->second.formula];
      auto moved = translate_formula(first.text, std::int64_t{cell.row} - origin->second.row,
                                     std::int64_t{cell.column} - origin->second.column);
      text = moved ? *moved : std::string();
    }
    Formula plain;
    plain.text = std::move(text);
    // Appending keeps the indexes of the other formulas valid, but it may move the entries in
    // memory, so the references `formula` and `first` must not be used after this.
    sheet.formulas.push_back(std::move(plain));
    extra.formula = static_cast<std::uint32_t>(sheet.formulas.size() - 1);
    if (sheet.formulas.back().text.empty()) {
      extra.formula = kNone;
      kept = false;
    }
  }
  sheet.shared_formulas.clear();
  sheet.modified = true;
  return kept;
}

// The style for a cell that doesn't exist yet: the row's own format wins over the column's, and 0
// is the fallback.
std::uint32_t BatchEditor::default_style(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  if (const RowInfo* info = find_row(sheet, row); info != nullptr && info->custom_format) return info->style;
  for (const ColumnRun& run : sheet.columns) {
    // Column runs count from 1 while `column` counts from 0, so column 0 is looked up as 1. A
    // matching run without a style is passed over.
    if (column + 1 >= run.min && column + 1 <= run.max && run.style) return *run.style;
  }
  return 0;
}

// Starting from the existing content lets a new value keep the cell's style and attributes. A new
// cell takes the style its row or column prescribes.
CellContent BatchEditor::existing_or_new(Sheet& sheet, std::uint32_t row, std::uint32_t column) {
  if (const Cell* cell = find_cell(sheet, row, column)) return capture(sheet, *cell);
  CellContent content;
  content.style = default_style(sheet, row, column);
  return content;
}

// Returns the index of a text in the shared string table, appending it if no edit has added it
// yet.
std::uint32_t BatchEditor::shared_string(const std::string& text) {
  // Only strings added by edits are shared with new cells: a loaded item
  // with the same plain text may carry runs of formatting.
  if (strings_.size() + workbook_.loaded_shared_strings != workbook_.shared_strings.size()) {
    // The map should hold one entry for each string past the loaded ones. With 500 loaded and 3
    // mapped, a table of 503 is in step; any other size means it changed elsewhere, and the map is
    // rebuilt.
    strings_.clear();
    for (std::size_t i = workbook_.loaded_shared_strings; i < workbook_.shared_strings.size(); ++i) {
      strings_.emplace(workbook_.shared_strings[i], static_cast<std::uint32_t>(i));
    }
  }
  if (const auto found = strings_.find(text); found != strings_.end()) return found->second;
  workbook_.shared_strings.push_back(text);
  const auto index = static_cast<std::uint32_t>(workbook_.shared_strings.size() - 1);
  strings_.emplace(text, index);
  return index;
}

// Replaces the value part of a cell and leaves style and attributes alone. The old value is
// cleared before the new one is checked, so after an error `content` is no longer usable. JSON
// null and an empty string both leave the cell Blank.
Status<EditError> BatchEditor::set_value(CellContent& content, const nlohmann::json& value) {
  content.formula.reset();
  content.inline_markup.clear();
  content.value_text.clear();
  content.flags = 0;
  content.text.clear();
  content.kind = CellKind::Blank;
  if (value.is_null()) return Unit{};
  if (value.is_boolean()) {
    content.kind = CellKind::Boolean;
    content.number = value.get<bool>() ? 1 : 0;
  } else if (value.is_number()) {
    // Integers become doubles too, so those beyond 2^53 may be rounded.
    const double number = value.get<double>();
    if (!std::isfinite(number)) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::number_invalid)));
    content.kind = CellKind::Number;
    content.number = number;
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    // The limit counts bytes, not characters: in UTF-8 an é takes two.
    if (text.size() > limits_.text_bytes) return make_err(invalid(user_message(GridMessageKey::cell_text_too_long)));
    if (text.empty()) return Unit{};
    content.kind = CellKind::SharedString;
    content.shared_string = shared_string(text);
  } else {
    return make_err(invalid(user_message(GridMessageKey::cell_value_type_unsupported)));
  }
  return Unit{};
}

// Returns none when nothing is left worth storing. Clearing a cell with style 5 still yields a
// blank cell, so its formatting survives, while the same cell with style 0 and no attributes
// yields none.
std::optional<CellContent> BatchEditor::kept(CellContent content) {
  if (content.kind == CellKind::Blank && !content.formula && content.style == 0 && content.attributes.empty()) {
    return std::nullopt;
  }
  return content;
}

// Fills a block from the target's top left corner; its size comes from `rows` and `columns`, not
// from the target range. A null pointer from value_at leaves that cell alone, whereas a JSON null
// clears its value.
Status<EditError> BatchEditor::write_values(const Target& target, const std::function<const nlohmann::json*(std::uint32_t, std::uint32_t)>& value_at,
                               std::uint32_t rows, std::uint32_t columns) {
  std::vector<CellWrite> writes;
  for (std::uint32_t r = 0; r < rows; ++r) {
    for (std::uint32_t c = 0; c < columns; ++c) {
      const nlohmann::json* value = value_at(r, c);
      if (value == nullptr) continue;
      const std::uint32_t row = target.range.start_row + r, column = target.range.start_column + c;
      CellContent content = existing_or_new(*target.sheet, row, column);
      // All contents are prepared before put() runs, so an unacceptable value halfway through
      // returns here with no cell written.
      if (auto set = set_value(content, *value); !set) return set;
      writes.push_back(CellWrite{key_of(row, column), kept(std::move(content))});
    }
  }
  put(*target.sheet, std::move(writes));
  return Unit{};
}

// std::visit in apply() needs an overload for each kind of operation, so those this editor doesn't
// carry out get one that only returns an error.
Status<EditError> BatchEditor::run(const sheet_op::RangeSort&) { return refused("range.sort"); }

Status<EditError> BatchEditor::run(const sheet_op::RangeDedupe&) { return refused("range.dedupe"); }

Status<EditError> BatchEditor::run(const sheet_op::RangeAutofill&) { return refused("range.autofill"); }

// Undo and redo are turned down here as well, with a message that they must be sent alone rather
// than as part of a batch.
Status<EditError> BatchEditor::run(const sheet_op::Undo&) { return make_err(invalid(user_message(SpreadsheetEngineMessageKey::undo_must_be_alone))); }

Status<EditError> BatchEditor::run(const sheet_op::Redo&) { return make_err(invalid(user_message(SpreadsheetEngineMessageKey::redo_must_be_alone))); }

Status<EditError> BatchEditor::refused(std::string_view name) {
  return make_err(EditError{"unsupported_operation", user_message_with(SpreadsheetEngineMessageKey::engine_lacks_operation, {name})});
}

}  // namespace ombrix::spreadsheet_engine
