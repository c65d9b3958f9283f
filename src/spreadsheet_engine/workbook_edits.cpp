/*
 * Records what a batch changes in a workbook, puts it back on demand and keeps undo and redo
 * stacks built on those records. apply_batch starts a fresh log, runs the operations through a
 * BatchEditor that fills it, then recalculates once at the end or rolls back at the first failure.
 * The logging methods copy the state they find, so they have to run before the change they cover.
 * roll_back walks the steps from last to first, so the oldest record of a thing has the last word.
 * EditHistory undoes through roll_back and redoes by applying the stored operations again, which
 * fills a new log.
 */
#include "spreadsheet_engine/workbook_edits.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "spreadsheet_engine/batch_editor.h"
#include "spreadsheet_engine/edit_primitives.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/spreadsheet_engine_messages.h"

namespace ombrix::spreadsheet_engine {

using namespace edit_detail;

// ---------------------------------------------------------------------------
// UndoLog

void UndoLog::begin(const Workbook& workbook) {
  // Names are copied whole because an edit can take one out of the middle, as clearing a filter
  // does. For the lists below the length is enough: roll_back cuts them to it, which restores them
  // as long as a batch only appends.
  start_.defined_names = workbook.defined_names;
  start_.shared_strings = workbook.shared_strings.size();
  start_.fonts = workbook.styles.fonts.size();
  start_.fills = workbook.styles.fills.size();
  start_.borders = workbook.styles.borders.size();
  start_.cell_xfs = workbook.styles.cell_xfs.size();
  start_.appended = workbook.appended_styles;
  start_.full_calc_on_load = workbook.full_calc_on_load;
  start_.part_edits = workbook.part_edits.size();
  bytes_ = 256;
  for (const auto& name : start_.defined_names) bytes_ += name.name.size() + name.text.size() + 64;
}

// Logs the modified flag once per sheet. A sheet with a snapshot needs no step, as the copy holds
// the flag too.
void UndoLog::touch(const Sheet& sheet) {
  if (snapshots_.contains(sheet.id) || !touched_.insert(sheet.id).second) return;
  steps_.push_back(FlagStep{sheet.id, sheet.modified});
  bytes_ += 64;
}

// Only the first write to a cell is logged: if a batch takes A1 from 1 to 2 and then to 3, the
// step holds 1 and the second call stops at the key set. touch runs first, so the flag step lies
// before the cell step and is undone after it.
void UndoLog::cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column, std::optional<CellContent> before) {
  if (snapshots_.contains(sheet.id)) return;
  touch(sheet);
  if (!cells_[sheet.id].insert(key_of(row, column)).second) return;
  bytes_ += 96 + (before ? before->text.size() + before->attributes.size() + before->inline_markup.size() +
                               (before->formula ? before->formula->text.size() + before->formula->attributes.size() : 0)
                         : 0);
  steps_.push_back(CellStep{sheet.id, row, column, std::move(before)});
}

void UndoLog::result(const Sheet& sheet, const Cell& cell) {
  // A calculation stores into one sheet run after run: what was checked
  // for the sheet's first result holds for the rest.
  if (result_sheet_ == kNone || result_sheets_[result_sheet_] != sheet.id) {
    if (snapshots_.contains(sheet.id)) return;
    touch(sheet);
    // Steps carry an index into result_sheets_ instead of the sheet's id, so no string is copied
    // per calculated cell.
    auto known = std::find(result_sheets_.begin(), result_sheets_.end(), sheet.id);
    if (known == result_sheets_.end()) known = result_sheets_.insert(known, sheet.id);
    result_sheet_ = static_cast<std::uint32_t>(known - result_sheets_.begin());
  }
  bytes_ += sizeof(ResultStep);
  // Kept in order, not once per cell: undone from the last, a cell stored
  // twice ends with what it held first.
  results_.push_back(ResultStep{result_sheet_, cell.row, cell.column, cell.kind, cell.flags, cell.value,
                                cell.extra != kNone ? sheet.extras[cell.extra].value_text : kNone});
}

// An empty `before` stands for a row that had no entry; roll_back then takes the row out again if
// no cells are left in it.
void UndoLog::row(const Sheet& sheet, std::uint32_t index, std::optional<RowInfo> before) {
  if (snapshots_.contains(sheet.id)) return;
  touch(sheet);
  if (!rows_[sheet.id].insert(index).second) return;
  bytes_ += 96;
  steps_.push_back(RowStep{sheet.id, index, std::move(before)});
}

// Copies the whole sheet, after which the finer methods skip it, since the copy covers later
// changes. Steps logged earlier for the sheet stay and are undone on top of the restored copy.
void UndoLog::sheet(const Sheet& sheet) {
  if (!snapshots_.insert(sheet.id).second) return;
  // result() looks for a snapshot only when the sheet differs from the one it remembers, so that
  // memory is emptied here to make it look again.
  result_sheet_ = kNone;
  bytes_ += approximate_bytes(sheet);
  steps_.push_back(SheetStep{std::make_unique<Sheet>(sheet)});
}

// One sheet can get two steps: a call without rows followed by one with rows adds a second that
// carries them. The other fields of that second step show the sheet in mid-batch, but the first
// step is undone after it and overwrites them.
void UndoLog::layout(const Sheet& sheet, bool rows) {
  if (snapshots_.contains(sheet.id)) return;
  const bool first = layouts_.insert(sheet.id).second;
  const bool first_rows = rows && row_layouts_.insert(sheet.id).second;
  if (!first && !first_rows) return;
  LayoutStep step{sheet.id, sheet.name, sheet.elements, sheet.view, sheet.merges, std::nullopt, sheet.modified};
  if (first_rows) step.rows = sheet.rows;
  bytes_ += 256 + sheet.merges.size() * sizeof(MergedRange) + (step.rows ? step.rows->size() * sizeof(RowInfo) : 0);
  for (const auto& element : sheet.elements) bytes_ += sizeof(SheetElement) + element.raw.size();
  steps_.push_back(std::move(step));
}

// Has to be logged before the snapshot of a sheet that is being removed. Walking backwards, the
// snapshot then appends the sheet and this step moves it to its old place.
void UndoLog::sheet_list(const Workbook& workbook) {
  SheetListStep step;
  for (const Sheet& sheet : workbook.sheets) step.ids.push_back(sheet.id);
  bytes_ += 64 * step.ids.size();
  steps_.push_back(std::move(step));
  workbook_changed_ = true;
}

// False means the changes cannot be told row by row, because a snapshot, a layout or a sheet list
// is among the steps. `each` may already have been called for some rows by then, and a row can be
// reported more than once.
bool UndoLog::changed_rows(const std::function<void(const std::string& sheet, std::uint32_t row)>& each) const {
  for (const Step& step : steps_) {
    if (const auto* cell = std::get_if<CellStep>(&step)) {
      each(cell->sheet, cell->row);
    } else if (const auto* row = std::get_if<RowStep>(&step)) {
      each(row->sheet, row->row);
    } else if (!std::holds_alternative<FlagStep>(step)) {
      return false;
    }
  }
  for (const ResultStep& result : results_) each(result_sheets_[result.sheet], result.row);
  return true;
}

std::size_t approximate_bytes(const Sheet& sheet) {
  std::size_t bytes = sizeof(Sheet) + sheet.cells.size() * sizeof(Cell) + sheet.rows.size() * sizeof(RowInfo) +
                      sheet.extras.size() * sizeof(CellExtra) + sheet.columns.size() * sizeof(ColumnRun) +
                      sheet.merges.size() * sizeof(MergedRange) + sheet.texts.size() * 16 + sheet.head.size();
  for (const auto& formula : sheet.formulas) bytes += sizeof(Formula) + formula.text.size();
  for (const auto& text : sheet.markup) bytes += sizeof(std::string) + text.size();
  for (const auto& element : sheet.elements) bytes += sizeof(SheetElement) + element.raw.size();
  return bytes;
}

namespace {

// The sheet's place in the workbook, if it is there.
std::optional<std::uint32_t> sheet_index(const Workbook& workbook, std::string_view id) {
  for (std::uint32_t s = 0; s < workbook.sheets.size(); ++s) {
    if (workbook.sheets[s].id == id) return s;
  }
  return std::nullopt;
}

}  // namespace

void roll_back(Workbook& workbook, UndoLog& log) {
  // Cells put back as they were are followed by the kept graph like cells
  // an edit writes; sheets, layouts and lists of sheets restored whole are
  // not, and the next calculation builds the graph.
  bool graph_follows = true;
  // Kept by sheet id and collected before the log is emptied; the ids are turned into positions
  // once the sheets are restored.
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> rewritten, results;
  for (const UndoLog::Step& step : log.steps_) {
    if (const auto* cell = std::get_if<UndoLog::CellStep>(&step)) {
      rewritten.push_back({cell->sheet, {cell->row, cell->column}});
    } else if (!std::holds_alternative<UndoLog::RowStep>(step) && !std::holds_alternative<UndoLog::FlagStep>(step)) {
      graph_follows = false;
    }
  }
  for (const UndoLog::ResultStep& result : log.results_) {
    results.push_back({log.result_sheets_[result.sheet], {result.row, result.column}});
  }
  // Results first: the calculation came last.
  for (auto result = log.results_.rbegin(); result != log.results_.rend(); ++result) {
    Sheet* sheet = sheet_by_id(workbook, log.result_sheets_[result->sheet]);
    if (sheet == nullptr) continue;
    // The search relies on cells being sorted by row, then column: (2, 5) comes before (3, 0).
    const auto at = std::lower_bound(sheet->cells.begin(), sheet->cells.end(), std::pair{result->row, result->column},
                                     [](const Cell& c, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                       return c.row != key.first ? c.row < key.first : c.column < key.second;
                                     });
    // lower_bound stops at the next cell when the wanted one is not stored, so the position is
    // compared before anything is overwritten.
    if (at == sheet->cells.end() || at->row != result->row || at->column != result->column) continue;
    Cell* cell = &*at;
    cell->kind = result->kind;
    cell->flags = result->flags;
    cell->value = result->value;
    // A cell without an extra was logged with kNone, so one that has gained an extra since gets
    // kNone back here.
    if (cell->extra != kNone) sheet->extras[cell->extra].value_text = result->value_text;
  }
  log.results_.clear();
  auto& steps = log.steps_;
  std::size_t index = steps.size();
  while (index > 0) {
    UndoLog::Step& step = steps[--index];
    if (auto* cell = std::get_if<UndoLog::CellStep>(&step)) {
      // Consecutive cell steps of one sheet go back in one pass.
      Sheet* sheet = sheet_by_id(workbook, cell->sheet);
      std::vector<CellWrite> writes;
      std::size_t first = index;
      // With the steps flag, B1, B2, B3 of one sheet, index starts at 3, the run reaches back to 1
      // and the outer loop goes on at 0. The run ends at another sheet or another kind of step,
      // which keeps the order against those intact.
      while (true) {
        auto* current = std::get_if<UndoLog::CellStep>(&steps[first]);
        writes.push_back(CellWrite{key_of(current->row, current->column), std::move(current->before)});
        if (first == 0) break;
        auto* previous = std::get_if<UndoLog::CellStep>(&steps[first - 1]);
        if (previous == nullptr || previous->sheet != cell->sheet) break;
        --first;
      }
      index = first;
      if (sheet != nullptr) write_cells(*sheet, std::move(writes), nullptr, {}, {});
    } else if (auto* row = std::get_if<UndoLog::RowStep>(&step)) {
      Sheet* sheet = sheet_by_id(workbook, row->sheet);
      if (sheet == nullptr) continue;
      RowInfo* current = find_row(*sheet, row->row);
      if (row->before) {
        if (current != nullptr) {
          // These two describe where the row's cells lie now, not when the row was logged, so they
          // are carried over the restored copy.
          const auto first = current->first_cell, count = current->cell_count;
          *current = *row->before;
          current->first_cell = first;
          current->cell_count = count;
        }
      } else if (current != nullptr && current->cell_count == 0) {
        // `current` points into sheet->rows and is not valid after the erase.
        sheet->rows.erase(sheet->rows.begin() + (current - sheet->rows.data()));
      }
      reindex_rows(*sheet);
    } else if (auto* snapshot = std::get_if<UndoLog::SheetStep>(&step)) {
      if (Sheet* sheet = sheet_by_id(workbook, snapshot->before->id)) {
        *sheet = std::move(*snapshot->before);
      } else {
        // Appended at the end for now; a sheet list step logged earlier puts it in its place.
        workbook.sheets.push_back(std::move(*snapshot->before));
      }
    } else if (auto* layout = std::get_if<UndoLog::LayoutStep>(&step)) {
      if (Sheet* sheet = sheet_by_id(workbook, layout->sheet)) {
        sheet->name = std::move(layout->name);
        sheet->elements = std::move(layout->elements);
        sheet->view = layout->view;
        sheet->merges = std::move(layout->merges);
        sheet->modified = layout->modified;
        if (layout->rows) {
          sheet->rows = std::move(*layout->rows);
          reindex_rows(*sheet);
        }
      }
    } else if (auto* list = std::get_if<UndoLog::SheetListStep>(&step)) {
      std::vector<Sheet> ordered;
      // Sheets whose id is not in the list came with the batch and disappear with the old vector.
      for (const auto& id : list->ids) {
        if (Sheet* sheet = sheet_by_id(workbook, id)) ordered.push_back(std::move(*sheet));
      }
      workbook.sheets = std::move(ordered);
    } else if (auto* flag = std::get_if<UndoLog::FlagStep>(&step)) {
      if (Sheet* sheet = sheet_by_id(workbook, flag->sheet)) sheet->modified = flag->modified;
    }
  }
  const auto& start = log.start_;
  workbook.defined_names = start.defined_names;
  // min keeps resize from ever growing a list: with 10 strings at the start and 13 now, the last 3
  // go. This comes after the steps, so cells have their old contents back before the entries are
  // cut.
  workbook.shared_strings.resize(std::min(workbook.shared_strings.size(), start.shared_strings));
  workbook.styles.fonts.resize(std::min(workbook.styles.fonts.size(), start.fonts));
  workbook.styles.fills.resize(std::min(workbook.styles.fills.size(), start.fills));
  workbook.styles.borders.resize(std::min(workbook.styles.borders.size(), start.borders));
  workbook.styles.cell_xfs.resize(std::min(workbook.styles.cell_xfs.size(), start.cell_xfs));
  workbook.appended_styles = start.appended;
  workbook.full_calc_on_load = start.full_calc_on_load;
  workbook.part_edits.resize(std::min(workbook.part_edits.size(), start.part_edits));
  workbook.cell_count = 0;
  for (const Sheet& sheet : workbook.sheets) workbook.cell_count += sheet.cells.size();
  log.steps_.clear();
  if (!graph_follows) {
    workbook.calculation.drop_graph();
    return;
  }
  // Calculation addresses use sheet positions, so the ids are resolved only now; a sheet that is
  // not found is left out.
  const auto addresses = [&](const auto& cells) {
    std::vector<CellAddress> out;
    out.reserve(cells.size());
    for (const auto& [sheet, at] : cells) {
      if (const auto index = sheet_index(workbook, sheet)) out.push_back({*index, at.first, at.second});
    }
    return out;
  };
  keep_graph_through_restore(workbook, addresses(rewritten), addresses(results));
}

// ---------------------------------------------------------------------------
// Applying a batch

Result<BatchOutcome, EditError> apply_batch(Workbook& workbook, std::string_view sheet_id,
                                            std::span<const ApplyOp> operations, UndoLog& log,
                                            const EditLimits& limits) {
  // Whatever the log held is discarded, which is what lets redo pass in the spent log of its
  // entry.
  log = UndoLog();
  log.begin(workbook);
  BatchEditor editor(workbook, log, limits);
  for (std::size_t i = 0; i < operations.size(); ++i) {
    if (auto applied = editor.apply(sheet_id, operations[i]); !applied) {
      roll_back(workbook, log);
      // The host numbers the operation as its caller sent it; the message
      // keeps only the rule that refused it.
      EditError error = std::move(applied).error();
      // Counted from zero: a failure in the third operation gives 2.
      error.operation_index = i;
      return make_err(std::move(error));
    }
  }
  workbook.cell_count = 0;
  for (const Sheet& sheet : workbook.sheets) workbook.cell_count += sheet.cells.size();
  // An empty log means nothing was changed, so there is nothing to calculate.
  if (!log.empty()) editor.recalculate();
  return std::move(editor.outcome);
}

// ---------------------------------------------------------------------------
// History

bool EditHistory::push(UndoLog log, std::vector<ApplyOp> operations, std::string sheet_id) {
  // The undone batches belong to a state that this batch has replaced, so applying them on top
  // would not repeat what they did.
  redo_.clear();
  if (log.bytes() > byte_cap_) {
    // Earlier batches cannot be undone past one that was not kept.
    undo_.clear();
    bytes_ = 0;
    return false;
  }
  // The total covers the undo stack only; an entry that moves to the redo stack is taken off it.
  bytes_ += log.bytes();
  undo_.push_back(Entry{std::move(log), std::move(operations), std::move(sheet_id)});
  trim();
  return true;
}

// With a byte cap of 100 and entries of 40, 40 and 30, the total of 110 drops the oldest and
// leaves 70.
void EditHistory::trim() {
  while (!undo_.empty() && (bytes_ > byte_cap_ || undo_.size() > entry_cap_)) {
    bytes_ -= undo_.front().log.bytes();
    undo_.pop_front();
  }
}

Result<BatchOutcome, EditError> EditHistory::undo(Workbook& workbook) {
  if (undo_.empty()) return make_err(EditError{"nothing_to_undo", user_message(SpreadsheetEngineMessageKey::nothing_to_undo)});
  Entry entry = std::move(undo_.back());
  undo_.pop_back();
  bytes_ -= entry.log.bytes();
  roll_back(workbook, entry.log);
  // The entry keeps its operations and sheet id, which are all that redo needs; its log is filled
  // anew there.
  redo_.push_back(std::move(entry));
  return BatchOutcome{};
}

Result<BatchOutcome, EditError> EditHistory::redo(Workbook& workbook, const EditLimits& limits) {
  if (redo_.empty()) return make_err(EditError{"nothing_to_redo", user_message(SpreadsheetEngineMessageKey::nothing_to_redo)});
  Entry entry = std::move(redo_.back());
  redo_.pop_back();
  auto applied = apply_batch(workbook, entry.sheet_id, entry.operations, entry.log, limits);
  if (!applied) return applied;
  // The log was rebuilt by apply_batch, so its size is taken again, not assumed to be what it was
  // before.
  bytes_ += entry.log.bytes();
  // Added directly and not through push, which would clear the batches still waiting to be redone.
  undo_.push_back(std::move(entry));
  trim();
  return applied;
}

}  // namespace ombrix::spreadsheet_engine
