// Rows and columns inserted and deleted: cells, formulas, layouts and tables shifted.

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

#include <algorithm>

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// Inserts or deletes whole rows or columns and moves everything in the workbook that refers to
// positions on that sheet. The four row and column operations feed one shift method, which first
// makes its refusals and works out the new table and pivot areas, and only then changes the sheet.
// From there it moves cells, row and column formats, merges, the frozen pane, formulas and defined
// names by one GridShift, whose count is negative for a deletion. Tables are stricter than plain
// cells: a column change inside one, or the loss of its header or of all its data rows, is
// refused.
Result<MergedRange, EditError> BatchEditor::moved_table(const MergedRange& table, const GridShift& shift) {
  const GridArea area{table.start_row, table.start_column, table.end_row, table.end_column};
  const std::uint32_t first = shift.axis == GridShift::Axis::Rows ? table.start_row : table.start_column;
  const std::uint32_t last = shift.axis == GridShift::Axis::Rows ? table.end_row : table.end_column;
  // Has a meaning only for deletions, where the count is negative: at 5 with count -3 gives 8. The
  // insert branch below does not read it.
  const std::int64_t end = std::int64_t{shift.at} - shift.count;  // one past the deleted lines
  if (shift.axis == GridShift::Axis::Columns) {
    // Inserting at the table's first column is allowed, since the whole table moves right; from
    // the second to the last column it is refused. A deletion is refused as soon as it touches one
    // column of the table.
    const bool inside = shift.count > 0 ? shift.at > first && shift.at <= last
                                        : shift.at <= last && end > first;
    if (inside) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::columns_inside_table)));
  } else if (shift.count < 0) {
    if (shift.at <= first && end > first) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::deleted_rows_hold_table_header)));
    // With a table on rows 4 to 9, header on 4, deleting 5 to 9 leaves no data row and is refused,
    // while deleting 6 to 9 keeps row 5 and passes.
    if (shift.at <= last && end > last && shift.at <= first + 1) {
      return make_err(invalid(user_message(SpreadsheetEngineMessageKey::delete_removes_all_table_rows)));
    }
  }
  const auto moved = shift_area(area, shift);
  if (!moved) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::insert_pushes_table_off_sheet)));
  return MergedRange{moved->first_row, moved->first_column, moved->last_row, moved->last_column};
}

Status<EditError> BatchEditor::shift(GridShift::Axis axis, std::uint32_t at, std::optional<std::uint32_t> count, bool insert) {
  auto found = default_sheet();
  if (!found) return make_err(std::move(found).error());
  const std::uint32_t n = count.value_or(1);
  const std::uint32_t limit = axis == GridShift::Axis::Rows ? kRows : kColumns;
  if (n == 0) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::count_must_be_positive)));
  // Written as a subtraction so that a huge count cannot wrap around in at + n; the first test
  // keeps limit - at from going below zero. Past this point at + n is at most limit.
  if (at >= limit || n > limit - at) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::position_outside_sheet)));
  Sheet& sheet = **found;
  const auto position = [&](const Cell& cell) -> std::uint32_t {
    return axis == GridShift::Axis::Rows ? cell.row : cell.column;
  };
  if (insert) {
    for (const Cell& cell : sheet.cells) {
      // Since at <= limit - n, every cell in the last n lines would move off the sheet. With a
      // limit of 100 and n of 3, a cell at 97, 98 or 99 refuses the insert, even if it holds no
      // value.
      if (position(cell) >= limit - n) return make_err(invalid(user_message(SpreadsheetEngineMessageKey::insert_pushes_cells_off_sheet)));
    }
  }
  // Rows or columns go through an array formula's area only whole.
  for (const MergedRange& area : array_formula_areas(sheet)) {
    const std::uint32_t first = axis == GridShift::Axis::Rows ? area.start_row : area.start_column;
    const std::uint32_t last = axis == GridShift::Axis::Rows ? area.end_row : area.end_column;
    // For an area on rows 4 to 6, inserting at 4 moves it whole and inserting at 5 is refused;
    // deleting 4 to 6 removes it whole and deleting only 5 is refused.
    const bool splits = insert ? (at > first && at <= last)
                               : (at <= last && at + n - 1 >= first && (at > first || at + n - 1 < last));
    if (splits) {
      return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::shift_splits_array_area,
                                                {grid::format_a1_cell(area.start_row, area.start_column),
                                                 grid::format_a1_cell(area.end_row, area.end_column)})));
    }
  }
  const GridShift shift{axis, at, insert ? std::int64_t{n} : -std::int64_t{n}, sheet.name};
  // Tables move and grow with their cells; their parts follow when the
  // package is written.
  std::vector<MergedRange> tables;
  // Built in a separate list, as are the pivot sources, so that a refusal halfway leaves the
  // sheet's own lists untouched.
  for (const MergedRange& table : sheet.tables) {
    auto moved = moved_table(table, shift);
    if (!moved) return make_err(std::move(moved).error());
    tables.push_back(*moved);
  }
  std::vector<MergedRange> pivot_sources;
  for (const MergedRange& source : sheet.pivot_sources) {
    // Row changes inside a pivot source are accepted and resize it; column changes inside it are
    // refused. A source with no area left drops out of the list.
    if (axis == GridShift::Axis::Columns) {
      const std::int64_t end = std::int64_t{at} + n;  // one past the deleted columns
      const bool inside = insert ? at > source.start_column && at <= source.end_column
                                 : at <= source.end_column && end > source.start_column;
      if (inside) {
        const auto area = grid::format_a1_range(
            grid::CellRange{source.start_row, source.start_column, source.end_row, source.end_column});
        return make_err(invalid(user_message_with(SpreadsheetEngineMessageKey::columns_inside_pivot_source, {area ? *area : std::string()})));
      }
    }
    const auto moved = shift_area({source.start_row, source.start_column, source.end_row, source.end_column}, shift);
    if (moved) pivot_sources.push_back(MergedRange{moved->first_row, moved->first_column, moved->last_row, moved->last_column});
  }
  // Has to see the sheet with its old positions, so it runs before anything is moved.
  before_shift(sheet, shift, limit);
  snapshot(sheet);
  sheet.tables = std::move(tables);
  sheet.pivot_sources = std::move(pivot_sources);
  workbook_.part_edits.push_back(
      PartEdit{.kind = PartEdit::Kind::Shift, .sheet = sheet.name, .sheet_part = sheet.part_path, .shift = shift});
  // A shared formula's members are read by their distance from the origin cell. An insert between
  // origin and member changes that distance, so each gets its own text while the cells still stand
  // in their old places.
  expand_shared_formulas(sheet);
  // Cells, rows and columns of the sheet itself.
  std::vector<Cell> cells;
  cells.reserve(sheet.cells.size());
  for (Cell cell : sheet.cells) {
    const std::uint32_t p = position(cell);
    std::int64_t moved = p;
    if (insert && p >= at) moved += n;
    if (!insert && p >= at) {
      // Deleting 2 rows at 5 leaves row 4 alone, drops rows 5 and 6 and turns row 7 into row 5.
      // Both dropped and moved cells count as affected.
      if (p < at + n) {
        ++outcome.affected_cells;
        continue;
      }
      moved -= n;
    }
    if (moved != p) ++outcome.affected_cells;
    if (axis == GridShift::Axis::Rows) cell.row = static_cast<std::uint32_t>(moved);
    else cell.column = static_cast<std::uint16_t>(moved);
    cells.push_back(cell);
  }
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.column < b.column;
  });
  sheet.cells = std::move(cells);
  if (axis == GridShift::Axis::Rows) {
    std::vector<RowInfo> rows;
    for (RowInfo row : sheet.rows) {
      if (row.index >= at) {
        // A row with formatting only that is pushed off the sheet goes.
        if (insert && row.index >= limit - n) continue;
        if (insert) row.index += n;
        else if (row.index < at + n) continue;
        else row.index -= n;
      }
      rows.push_back(row);
    }
    sheet.rows = std::move(rows);
  } else {
    std::vector<ColumnRun> runs;
    for (ColumnRun run : sheet.columns) {
      // Column runs count from 1 with both ends included, grid areas from 0. Deleting column C (at
      // 2) turns the run 2 to 4 into area 1 to 3, then 1 to 2, and back into run 2 to 3.
      GridArea area{0, run.min - 1, 0, run.max - 1};
      const auto moved = shift_area(area, shift);
      if (!moved) continue;
      run.min = moved->first_column + 1;
      run.max = moved->last_column + 1;
      runs.push_back(std::move(run));
    }
    sheet.columns = std::move(runs);
  }
  reindex_rows(sheet);
  std::vector<MergedRange> merges;
  for (const MergedRange& merge : sheet.merges) {
    const auto moved = shift_area({merge.start_row, merge.start_column, merge.end_row, merge.end_column}, shift);
    // A merge needs two cells: A1:B1 disappears when column B is deleted, while A1:B3 lives on as
    // A1:A3.
    if (!moved || (moved->first_row == moved->last_row && moved->first_column == moved->last_column)) continue;
    merges.push_back(MergedRange{moved->first_row, moved->first_column, moved->last_row, moved->last_column});
  }
  sheet.merges = std::move(merges);
  shift_frozen_pane(sheet, shift);
  // Areas the sheet's own elements name; formulas everywhere.
  rewrite_sheet_elements(sheet, {}, [&](std::string_view list) { return shift_area_list(list, shift); }, {});
  for (std::size_t index = 0; index < sheet.formulas.size(); ++index) {
    const Formula& formula = sheet.formulas[index];
    // The area of an array formula stands in its attribute markup, not in its text, so the formula
    // rewrite further down does not reach it. The 6 is the length of the searched text, leading
    // space included. An area deleted whole gives an empty list and the attribute stays as it is.
    if (formula.type == FormulaType::Array && formula.attributes != kNone) {
      std::string attributes(markup_of(sheet, formula.attributes));
      const auto start = attributes.find(" ref=\"");
      if (start != std::string::npos) {
        const auto end = attributes.find('"', start + 6);
        const std::string shifted = shift_area_list(attributes.substr(start + 6, end - start - 6), shift);
        if (!shifted.empty()) {
          attributes.replace(start + 6, end - start - 6, shifted);
          sheet.formulas.set_attributes(index, add_markup(sheet, attributes));
        }
      }
    }
  }
  // The formulas whose results the shift can change were listed before
  // it; the others moved with what they read, and the defined names
  // rewritten with them name the same cells.
  rewrite_all_formulas(
      [&](std::string_view text, const Sheet& owner) { return shift_formula(text, std::string_view(owner.name), shift); },
      {},
      [&](const Sheet& owner) {
        // One shared text cannot always serve all members after a shift. If the origin reads
        // Sheet1!A1 and the next member Sheet1!A2, a row inserted at index 1 leaves the first
        // alone and makes the second A3, so such groups are split first.
        for (const auto& [index, origin] : owner.shared_formulas) {
          if (mentions_sheet(owner.formulas[origin.formula].text, shift.sheet)) return true;
        }
        return false;
      });
  for (DefinedName& name : workbook_.defined_names) {
    // A name local to a sheet resolves references without a sheet name against that sheet; a
    // workbook-wide name has no such sheet.
    const auto own = sheet_name_of(name.local_sheet);
    if (auto changed = shift_formula(name.text, own ? std::optional<std::string_view>(*own) : std::nullopt, shift)) {
      name.text = std::move(*changed);
    }
  }
  sheet.modified = true;
  return Unit{};
}

void BatchEditor::shift_frozen_pane(Sheet& sheet, const GridShift& shift) {
  std::optional<std::uint32_t>& split =
      shift.axis == GridShift::Axis::Rows ? sheet.view.frozen_rows : sheet.view.frozen_columns;
  if (!split || *split == 0) return;
  // The frozen rows are those above the split: the split moves with its row.
  std::int64_t value = *split;
  // A line inserted exactly at the split lands below it and is not frozen.
  if (shift.count > 0 && shift.at < value) value += shift.count;
  if (shift.count < 0) {
    const std::int64_t end = std::int64_t{shift.at} - shift.count;
    // Only deleted lines above the split count: with 3 rows frozen, deleting 4 rows from 1 takes
    // away min(5, 3) - 1 = 2 and leaves 1.
    if (shift.at < value) value -= std::min<std::int64_t>(end, value) - shift.at;
  }
  if (value == *split) return;
  // Freezing sets both axes at once, so the count of the other axis is passed along; otherwise it
  // would be cleared.
  const std::uint32_t rows = shift.axis == GridShift::Axis::Rows ? static_cast<std::uint32_t>(value) : sheet.view.frozen_rows.value_or(0);
  const std::uint32_t columns = shift.axis == GridShift::Axis::Columns ? static_cast<std::uint32_t>(value) : sheet.view.frozen_columns.value_or(0);
  (void)run(sheet_op::SheetFreeze{rows, columns}, sheet);
}

// The plain freeze works on the sheet that default_sheet_ names, so the id is swapped in for the
// call and put back whether it succeeds or not.
Status<EditError> BatchEditor::run(const sheet_op::SheetFreeze& op, Sheet& sheet) {
  const std::string saved = default_sheet_;
  default_sheet_ = sheet.id;
  auto status = run(op);
  default_sheet_ = saved;
  return status;
}

Status<EditError> BatchEditor::run(const sheet_op::RowInsert& op) { return shift(GridShift::Axis::Rows, op.at, op.count, true); }

Status<EditError> BatchEditor::run(const sheet_op::RowDelete& op) { return shift(GridShift::Axis::Rows, op.at, op.count, false); }

Status<EditError> BatchEditor::run(const sheet_op::ColumnInsert& op) { return shift(GridShift::Axis::Columns, op.at, op.count, true); }

Status<EditError> BatchEditor::run(const sheet_op::ColumnDelete& op) { return shift(GridShift::Axis::Columns, op.at, op.count, false); }

}  // namespace ombrix::spreadsheet_engine
