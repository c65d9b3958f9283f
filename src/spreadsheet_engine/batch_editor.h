#pragma once
// The editor of one batch: it applies operations one by one to the model,
// tells the batch's undo log the earlier state of everything it touches, and
// recalculates the formulas downstream at the end. One editor per batch, on
// the thread that owns the workbook. Private to the engine's folder; each
// family of operations is defined in a file of its own.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "grid/a1_reference.h"
#include "wire_records/spreadsheet_ops.h"
#include "spreadsheet_engine/edit_log.h"
#include "spreadsheet_engine/edit_primitives.h"
#include "spreadsheet_engine/formula_recalc.h"
#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

class BatchEditor {
 public:
  BatchEditor(Workbook& workbook, UndoLog& log, const EditLimits& limits)
      : workbook_(workbook), log_(log), limits_(limits) {}

  Status<EditError> apply(std::string_view sheet_id, const ApplyOp& op);

  BatchOutcome outcome;

  // Formula results after the batch: the cells downstream of its writes,
  // or every formula after a change of sheets, layouts or names. The
  // earlier value of each result goes into the log, so a rollback restores
  // it exactly.
  void recalculate();

 private:
  // ----- targets -----
  struct Target {
    Sheet* sheet = nullptr;
    grid::CellRange range;
  };
  Result<Sheet*, EditError> default_sheet();
  Result<Target, EditError> target(std::string_view text);
  Status<EditError> count_cells(const grid::CellRange& range);
  // Refuses a write of `range` that covers part of an array formula's
  // area and not all of it.
  static Status<EditError> whole_arrays(const Sheet& sheet, const grid::CellRange& range);
  Status<EditError> count(std::uint64_t cells);

  // ----- cell writing -----
  void put(Sheet& sheet, std::vector<edit_detail::CellWrite> writes);

  // A shared formula whose cells are about to change is written out cell
  // by cell first, so no follower loses its text with its first cell.
  void prepare_cells(Sheet& sheet, const std::vector<edit_detail::CellWrite>& writes);
  // The whole sheet kept for the rollback, before a change that may move
  // or rewrite any of its cells: the batch then recalculates every formula.
  void snapshot(Sheet& sheet);

  // For changes that leave the cells alone.
  void layout(Sheet& sheet, bool rows);
  // False where a cell lost its formula (a follower whose text could not
  // be moved to it).
  bool expand_shared_formulas(Sheet& sheet);
  std::uint32_t default_style(Sheet& sheet, std::uint32_t row, std::uint32_t column);
  CellContent existing_or_new(Sheet& sheet, std::uint32_t row, std::uint32_t column);
  std::uint32_t shared_string(const std::string& text);

  // A value as a cell stores it; text stays text whatever it starts with.
  Status<EditError> set_value(CellContent& content, const nlohmann::json& value);

  // A cell left with no value, formula or style is removed.
  static std::optional<CellContent> kept(CellContent content);
  Status<EditError> write_values(const Target& target, const std::function<const nlohmann::json*(std::uint32_t, std::uint32_t)>& value_at,
                                 std::uint32_t rows, std::uint32_t columns);
  Status<EditError> run(const sheet_op::CellSet& op);
  Status<EditError> run(const sheet_op::CellClear& op);
  Status<EditError> run(const sheet_op::RangeWrite& op);
  Status<EditError> run(const sheet_op::FormulaSet& op);

  // ----- styles -----
  template <typename T>
  std::uint32_t intern(std::vector<T>& pool, std::size_t loaded, std::vector<std::uint32_t>& bases,
                       const T& value, std::uint32_t base);
  Result<std::uint32_t, EditError> derive_style(std::uint32_t old_xf, const CellStyle& style);
  Status<EditError> run(const sheet_op::RangeStyle& op);

  // ----- merges and the frozen pane -----
  static bool overlaps(const MergedRange& a, const grid::CellRange& b);
  Status<EditError> run(const sheet_op::RangeMerge& op);
  Status<EditError> run(const sheet_op::RangeUnmerge& op);
  SheetElement* element(Sheet& sheet, std::string_view name);
  std::string tag(const Sheet& sheet, std::string_view name);
  Status<EditError> run(const sheet_op::SheetFreeze& op);

  // ----- sheets -----
  static Status<EditError> check_sheet_name(std::string_view name);

  // Passes every formula of every sheet (cells, conditional formats,
  // validations, hyperlink targets) through `change`. Shared formulas keep
  // their form unless `split_shared` asks for a sheet's to be written out
  // cell by cell first: a change that moves cells changes the followers of
  // a shared formula differently from its first cell.
  void rewrite_all_formulas(const std::function<Result<std::string, std::string>(std::string_view, const Sheet&)>& change,
                            const std::function<std::optional<std::string>(std::string_view)>& name_change,
                            const std::function<bool(const Sheet&)>& split_shared = {});
  std::optional<std::string> sheet_name_of(std::optional<std::uint32_t> local) const;
  Status<EditError> run(const sheet_op::SheetRename& op);
  Status<EditError> run(const sheet_op::SheetCreate& op);
  Status<EditError> run(const sheet_op::SheetRemove& op);

  // ----- rows and columns -----
  // A table's area after the shift. What a table cannot keep is refused: its
  // header row deleted, every data row deleted, and columns inserted or
  // deleted inside it (each table column has a name and a header cell the
  // table part would have to gain or lose).
  static Result<MergedRange, EditError> moved_table(const MergedRange& table, const GridShift& shift);
  Status<EditError> shift(GridShift::Axis axis, std::uint32_t at, std::optional<std::uint32_t> count, bool insert);
  void shift_frozen_pane(Sheet& sheet, const GridShift& shift);
  Status<EditError> run(const sheet_op::SheetFreeze& op, Sheet& sheet);
  Status<EditError> run(const sheet_op::RowInsert& op);
  Status<EditError> run(const sheet_op::RowDelete& op);
  Status<EditError> run(const sheet_op::ColumnInsert& op);
  Status<EditError> run(const sheet_op::ColumnDelete& op);

  // ----- filters -----
  struct Comparable {
    std::optional<double> number;
    std::string text;
    bool blank = true;
  };
  Comparable value_of(const Sheet& sheet, std::uint32_t row, std::uint32_t column) const;
  static std::string folded(std::string text, bool case_sensitive);
  static bool matches(const Comparable& cell, const FilterCondition& condition);
  static std::string operand_text(const FilterCondition& condition);

  // Rows hidden by the filter over `area` shown again.
  void show_filtered_rows(Sheet& sheet, std::uint32_t first, std::uint32_t last);
  Status<EditError> run(const sheet_op::FilterApply& op);
  Status<EditError> run(const sheet_op::FilterClear&);

  // ----- refused -----
  Status<EditError> run(const sheet_op::RangeSort&);
  Status<EditError> run(const sheet_op::RangeDedupe&);
  Status<EditError> run(const sheet_op::RangeAutofill&);
  Status<EditError> run(const sheet_op::Undo&);
  Status<EditError> run(const sheet_op::Redo&);
  static Status<EditError> refused(std::string_view name);

  // ----- what the batch changed, for the recalculation -----
  // An area of the sheet `sheet` whose cells moved, appeared, went, or
  // were hidden or shown (its `sheet` index is filled in at the end).
  void changed_area(const Sheet& sheet, CellArea area);
  // The formula cells of `sheet` whose formulas among `formulas` (indices
  // into Sheet::formulas) an edit rewrote.
  void rewrote(const Sheet& sheet, const std::vector<std::uint32_t>& formulas);
  // Before a shift of rows or columns on `sheet`: the formula cells whose
  // results it can change, where they will stand, and what the batch wrote
  // or reached before, moved with their cells.
  void before_shift(const Sheet& sheet, const GridShift& shift, std::uint32_t limit);
  RecalcChanges changes() const;
  // Whether a cell reads as it did before the batch: no formula then or
  // now, and the same kind, value and result flags.
  bool same_reading(const std::optional<CellContent>& before, const Sheet& sheet, const Cell* now) const;

  Workbook& workbook_;
  UndoLog& log_;
  const EditLimits& limits_;
  std::string default_sheet_;
  std::uint64_t written_ = 0;
  std::uint64_t formula_bytes_ = 0;
  std::unordered_map<std::string, std::uint32_t> strings_;
  std::vector<std::pair<std::string, CellArea>> changed_areas_;  // by sheet id
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> rewritten_cells_;  // by sheet id
  // Cells the batch wrote, where they stand after the shifts since; the
  // undo log stops listing a sheet's cells once it holds the whole sheet.
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> written_cells_;  // by sheet id
  // Formula cells whose results a shift can change, where they stand now.
  std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> shift_reached_;  // by sheet id
  // Set while an edit rewrites formulas because what they read moved or
  // went (not for a sheet's new name, which changes no result).
  bool counting_rewrites_ = false;
  bool whole_sheet_changed_ = false;  // a snapshot() was taken
  bool moved_cells_ = false;
  // Defined names over a span of sheets that lost a sheet inside it.
  std::vector<std::string> spanning_names_;
  // The names of the sheets the batch added, removed or renamed (both).
  std::vector<std::string> sheet_names_touched_;
};

}  // namespace ombrix::spreadsheet_engine
