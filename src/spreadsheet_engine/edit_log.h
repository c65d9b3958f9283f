#pragma once
// What one edit batch reports and keeps: its failure, its limits, a cell's
// content apart from the sheet, and the log that rolls the batch back.
// Below the batch editor and its primitives, which fill them, and the
// edits and history built on them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

struct EditError {
  // "invalid_operation", "unsupported_operation", "sheet_not_found",
  // "limit_exceeded".
  std::string code;
  std::string message;
  std::optional<std::size_t> operation_index = std::nullopt;  // set by apply_batch
};

struct EditLimits {
  std::uint64_t batch_cells = 2'000'000;  // cells one batch may write or restyle
  std::uint32_t formula_chars = 8192;
  // Formula text one batch may write: a formula set on a range is copied
  // into every cell of it, and each copy is parsed on every recalculation.
  std::uint64_t formula_bytes = 8'388'608;
  std::uint32_t text_bytes = 1'048'576;
};

struct FormulaContent {
  std::string text;
  std::string attributes;
  FormulaType type = FormulaType::Normal;
  std::uint32_t shared_index = kNone;
};

// One cell's stored content, independent of the sheet's pools.
struct CellContent {
  CellKind kind = CellKind::Blank;
  std::uint32_t style = 0;
  double number = 0;               // Number, Boolean
  std::uint32_t shared_string = 0; // SharedString
  std::string text;                // Error, FormulaText, InlineString, Date
  std::optional<FormulaContent> formula;
  std::string attributes;
  std::string inline_markup;
  // A formula result's stored spelling and what recalculation knew of it
  // (Cell::flags); kept with the value when a cell moves or is restored,
  // dropped with it when an edit gives the cell a new value or formula.
  std::string value_text;
  std::uint8_t flags = 0;
};

// What rolls one batch back: the earlier state of what it touched, in the
// order it was touched, undone from the last.
class UndoLog {
 public:
  struct CellStep {
    std::string sheet;
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    std::optional<CellContent> before;  // none: there was no cell
  };
  struct RowStep {
    std::string sheet;
    std::uint32_t row = 0;
    std::optional<RowInfo> before;  // none: there was no row entry
  };
  struct SheetStep {
    // The whole sheet, restored by id (re-added if it went); held apart so
    // that the many cell steps of a batch stay small.
    std::unique_ptr<Sheet> before;
  };
  // What a sheet holds besides its cells: kept elements, view, merges, name
  // and, where rows were hidden or shown, the row entries.
  struct LayoutStep {
    std::string sheet;
    std::string name;
    std::vector<SheetElement> elements;
    SheetView view;
    std::vector<MergedRange> merges;
    std::optional<std::vector<RowInfo>> rows;
    bool modified = false;
  };
  struct SheetListStep {
    std::vector<std::string> ids;  // the sheets, in order; others are dropped
  };
  struct FlagStep {
    std::string sheet;
    bool modified = false;
  };
  // A formula cell's result as it was before a calculation stored another:
  // all a calculation changes of a cell, so a batch that recalculates ten
  // thousand formulas keeps ten thousand small values rather than copies
  // of their formulas. Kept apart from the steps, as the calculation comes
  // after every other change of the batch and is undone first.
  struct ResultStep {
    std::uint32_t sheet = 0;  // index into result_sheets_
    std::uint32_t row = 0;
    std::uint32_t column = 0;
    CellKind kind = CellKind::Blank;
    std::uint8_t flags = 0;
    decltype(Cell::value) value{0.0};
    std::uint32_t value_text = kNone;  // Sheet::markup
  };
  using Step = std::variant<CellStep, RowStep, SheetStep, LayoutStep, SheetListStep, FlagStep>;

  struct WorkbookState {
    std::vector<DefinedName> defined_names;
    std::size_t shared_strings = 0;
    std::size_t fonts = 0, fills = 0, borders = 0, cell_xfs = 0;
    AppendedStyles appended;
    bool full_calc_on_load = false;
    std::size_t part_edits = 0;
  };

  // Starts the log of a batch on `workbook` as it stands.
  void begin(const Workbook& workbook);
  bool empty() const { return steps_.empty() && results_.empty() && !workbook_changed_; }
  std::size_t bytes() const { return bytes_; }
  // Hands `each` the sheet id and row of every cell and row entry the batch
  // changed (a row may come more than once). False when the batch changed
  // more than cells and row entries (a whole sheet, a sheet's layout, the
  // sheet list): then any row of any sheet may have changed.
  bool changed_rows(const std::function<void(const std::string& sheet, std::uint32_t row)>& each) const;

 private:
  friend class BatchEditor;
  friend void roll_back(Workbook& workbook, UndoLog& log);

  void cell(const Sheet& sheet, std::uint32_t row, std::uint32_t column, std::optional<CellContent> before);
  void row(const Sheet& sheet, std::uint32_t row, std::optional<RowInfo> before);
  void sheet(const Sheet& sheet);  // the whole sheet, once per batch
  void layout(const Sheet& sheet, bool rows);  // once per batch, rows on the first ask for them
  void sheet_list(const Workbook& workbook);
  void touch(const Sheet& sheet);
  void result(const Sheet& sheet, const Cell& cell);  // before a calculation stores into it
  bool has_snapshot(const std::string& sheet) const { return snapshots_.contains(sheet); }

  WorkbookState start_;
  std::vector<Step> steps_;
  std::vector<ResultStep> results_;
  std::vector<std::string> result_sheets_;  // ids of the sheets results_ names
  std::uint32_t result_sheet_ = kNone;      // the one the last result went to
  std::unordered_set<std::string> snapshots_;
  std::unordered_set<std::string> touched_;
  std::unordered_set<std::string> layouts_;
  std::unordered_set<std::string> row_layouts_;
  std::unordered_map<std::string, std::unordered_set<std::uint64_t>> cells_;
  std::unordered_map<std::string, std::unordered_set<std::uint32_t>> rows_;
  std::size_t bytes_ = 0;
  bool workbook_changed_ = false;
};

struct BatchOutcome {
  std::uint64_t affected_cells = 0;
  std::vector<std::string> warnings;
};

}  // namespace ombrix::spreadsheet_engine
