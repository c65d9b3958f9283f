#pragma once
// The evaluator of one formula: it walks the syntax tree, reads cells of
// the workbook through areas, and runs the functions of the library. One
// evaluator per evaluation, on one thread. Private to the engine's folder.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "spreadsheet_engine/formula_types.h"
#include "spreadsheet_engine/formula_traits.h"
#include "spreadsheet_engine/formula_tree.h"
#include "spreadsheet_engine/formula_values.h"
#include "spreadsheet_engine/lookup_index.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine::formula_detail {

// What one evaluation may spend: values held in dense grids at once and
// cells visited. A formula over whole columns of a large sheet stays well
// inside; "A:AMJ+1" on a million rows would otherwise ask for gigabytes.
constexpr std::uint64_t kMaxGridValues = 8'000'000;
constexpr std::uint64_t kMaxVisits = 64'000'000;

struct Unsupported {
  std::string name;
};

// Thrown when an evaluation has spent its budget; caught where it began.
struct BudgetSpent {};

class Evaluator;
using Args = std::vector<Operand>;
using Function = Operand (*)(Evaluator&, Args&);

// A function as its family lists it: its name, what computes it (none for
// one calculation must know of that this model does not compute, such as
// CELL) and its traits, stated in every entry.
struct FunctionEntry {
  std::string_view name;
  Function function = nullptr;
  FunctionTraits traits = kUnstated;
};

struct LibraryFunction {
  Function function = nullptr;
  FunctionTraits traits = kUnstated;
};

// Looked up by std::string_view as well as by std::string.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct FunctionTable {
  std::unordered_map<std::string, LibraryFunction, NameHash, std::equal_to<>> by_name;
  // Names listed again: the first entry holds, and the table test fails.
  std::vector<std::string> repeated;

  void insert(std::initializer_list<FunctionEntry> entries);
};

// Every function the evaluator knows, by upper-case name.
const FunctionTable& library();

class Evaluator {
 public:
  Evaluator(const Workbook& workbook, const EvaluationContext& context)
      : workbook_(workbook), context_(context), array_arguments_(context.array_formula) {}

  const Workbook& workbook() const { return workbook_; }
  // A function asking for the context may read the formula's own cell.
  const EvaluationContext& context() const {
    read_position = true;
    return context_;
  }
  std::optional<std::string> unsupported;
  // Set when the formula meets something the evaluator cannot compute as
  // spreadsheet programs do (another workbook, a span of sheets, a table
  // column, a cell whose result is not current): the formula is then not
  // computed at all rather than given a plausible wrong value.
  mutable bool inexact = false;
  // Set when the formula read a cell whose new result is still to come.
  mutable bool waiting = false;
  // Set when what the formula gives may depend on the cell it is in (an
  // area taken as one value, ROW(), a table's row, a random draw).
  mutable bool read_position = false;

  Operand eval(const FormulaNode& node, std::uint32_t sheet);

  // Reads whose value may differ between the moment a formula's
  // precedents are listed and the moment it is evaluated: formula cells
  // (not yet calculated, or calculated again since) and the clock.
  std::uint64_t unstable_reads() const { return unstable_reads_; }
  std::time_t clock() const {
    ++unstable_reads_;
    return context_.now;
  }

  // A draw uniform on [0, 1), fixed by the calculation's seed, the
  // formula's cell and the draws it made before. Like the clock, it may
  // differ between listing the precedents and evaluating.
  double random_draw() const {
    ++unstable_reads_;
    read_position = true;
    const auto mix = [](std::uint64_t z) {
      z += 0x9e3779b97f4a7c15ULL;
      z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
      z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
      return z ^ (z >> 31);
    };
    const std::uint64_t cell = (std::uint64_t{context_.row} << 14) | context_.column;
    const std::uint64_t bits = mix(mix(mix(mix(context_.random_seed) ^ context_.sheet) ^ cell) ^ draws_++);
    return static_cast<double>(bits >> 11) * 0x1.0p-53;
  }

  // An area the function being run computed from its arguments
  // (INDIRECT, OFFSET). Listed among the formula's precedents only when
  // those arguments read nothing unstable; otherwise a formula cell read
  // inside it may not be calculated yet, and the formula is then not
  // computed.
  CellArea computed_area(const CellArea& area) {
    if (unstable_reads_ > arguments_unstable_from_) unordered_areas_.push_back(area);
    return area;
  }

  // A reference given as text, in A1 or R1C1 style, relative to the
  // formula's cell: a cell, an area, whole rows or columns, a defined name
  // or a table reference, each with an optional sheet.
  Operand reference_from_text(std::string_view text, bool a1, std::uint32_t sheet);

  // A table reference ("Sales[Amount]", "[@Qty]", "T[[#Headers],[A]:[C]]")
  // as the area it names, or the error it gives; nothing when it is not
  // one this model resolves.
  std::optional<Operand> table_reference(std::string_view text) const;

  // Whether argument `index` of the call being run was left out ("IF(A1,,2)").
  bool missing(std::size_t index) const {
    return current_missing_ != nullptr &&
           std::find(current_missing_->begin(), current_missing_->end(), index) != current_missing_->end();
  }

  FormulaValue cell(std::uint32_t sheet, std::uint32_t row, std::uint32_t column) const {
    const Sheet& in = workbook_.sheets[sheet];
    const auto it = lower(in, row, column);
    if (it == in.cells.end() || it->row != row || it->column != column) return {};
    return read(in, *it);
  }

  // A single value from an operand: an area gives the cell in the formula's
  // own row or column (or its only cell), an array its first element.
  FormulaValue scalar(const Operand& operand) const;

  // Every value of an operand in row order; areas visit stored cells only
  // unless `dense`.
  template <typename Visit>
  void each(const Operand& operand, Visit&& visit) const {
    if (const auto* value = std::get_if<FormulaValue>(&operand)) {
      visit(*value);
      return;
    }
    if (const auto* matrix = std::get_if<Matrix>(&operand)) {
      for (const auto& value : matrix->values) visit(value);
      return;
    }
    const CellArea& area = std::get<CellArea>(operand);
    const Sheet& sheet = workbook_.sheets[area.sheet];
    auto it = lower(sheet, area.first_row, area.first_column);
    while (it != sheet.cells.end() && it->row <= area.last_row) {
      visited();
      if (it->column > area.last_column) {
        it = lower(sheet, it->row + 1, area.first_column);
        continue;
      }
      if (it->column < area.first_column) {
        it = lower(sheet, it->row, area.first_column);
        continue;
      }
      visit(read(sheet, *it));
      ++it;
    }
  }

  void visited() const {
    ++cells_read_;
    if (++visits_ > kMaxVisits) throw BudgetSpent{};
  }

  // Stored cells this evaluation went through, an index it built
  // included; one it was given by the calculation is not read again.
  std::uint64_t cells_read() const { return cells_read_; }

  // Room for `values` more grid values, or the evaluation ends.
  void hold(std::uint64_t values) const {
    grid_values_ += values;
    if (grid_values_ > kMaxGridValues) throw BudgetSpent{};
  }

  // A value as text. Spreadsheet programs spell very small and very large
  // numbers in a way this model does not follow ("0.00001" where it
  // writes "1E-05").
  FormulaValue text_of(const FormulaValue& value) const {
    FormulaValue out = to_text(value);
    if (value.kind == Kind::Number && out.text.find('E') != std::string::npos) inexact = true;
    return out;
  }

  // The operand as a dense grid (areas limited to the sheet's used rows).
  Matrix grid(const Operand& operand) const;

  // The area as grid() limits it; outside a calculation, nothing for one
  // so wide that grid() would go through the sheet's cells to find its
  // used columns.
  std::optional<CellArea> used_part(const CellArea& area) const;

  // The greatest column of the sheet holding a stored cell.
  std::uint32_t used_columns(std::uint32_t sheet) const;

  // The calculation's index of `line` (one column or row, as used_part()
  // gives it, or an area for the criteria functions), telling this evaluation what reading the line would have
  // told it; nothing where it must read the cells itself: outside a
  // calculation, and in a formula that may read cells its text does not
  // name, whose reads are checked one by one.
  // `as_grid`: the budget is spent as reading the line into a grid spends
  // it (a scan of its stored cells alone spends visits only).
  std::shared_ptr<const LookupLine> indexed_line(const CellArea& line, bool as_grid = true) const;

  // The calculation's sorted numbers of `line`, read through indexed_line();
  // nothing where that gives nothing.
  std::shared_ptr<const RankedNumbers> ranked_numbers(const CellArea& line) const;

  template <typename Visit>
  void each_position(const CellArea& area, Visit&& visit) const {
    const Sheet& sheet = workbook_.sheets[area.sheet];
    auto it = lower(sheet, area.first_row, area.first_column);
    while (it != sheet.cells.end() && it->row <= area.last_row) {
      visited();
      if (it->column > area.last_column) {
        it = lower(sheet, it->row + 1, area.first_column);
        continue;
      }
      if (it->column < area.first_column) {
        it = lower(sheet, it->row, area.first_column);
        continue;
      }
      visit(it->row, it->column, read(sheet, *it));
      ++it;
    }
  }

 private:
  // A stored cell's value. A result that may be out of date, an error this
  // model has no value for ("#SPILL!") and a date stored as text are not
  // what the spreadsheet program would read there.
  FormulaValue read(const Sheet& sheet, const Cell& cell) const {
    // An element of an array formula's area is a formula's result too.
    const bool result = (cell.extra != kNone && sheet.extras[cell.extra].formula != kNone) ||
                        (cell.flags & kArrayElement) != 0;
    if (result) read_formula_cell(sheet, cell);
    if (context_.pending != nullptr && result &&
        (*context_.pending)(static_cast<std::uint32_t>(&sheet - workbook_.sheets.data()), cell.row, cell.column)) {
      waiting = true;
    }
    if ((cell.flags & kResultUntrusted) != 0 || cell.kind == CellKind::Date ||
        (cell.kind == CellKind::Error && !error_from_text(sheet.texts[cell.value.index]))) {
      inexact = true;
    }
    return value_of_cell(workbook_, sheet, cell);
  }

  void read_formula_cell(const Sheet& sheet, const Cell& cell) const {
    ++unstable_reads_;
    const auto index = static_cast<std::uint32_t>(&sheet - workbook_.sheets.data());
    for (const CellArea& area : unordered_areas_) {
      if (area.sheet == index && cell.row >= area.first_row && cell.row <= area.last_row &&
          cell.column >= area.first_column && cell.column <= area.last_column) {
        inexact = true;
      }
    }
  }

  static std::vector<Cell>::const_iterator lower(const Sheet& sheet, std::uint32_t row, std::uint32_t column) {
    return std::lower_bound(sheet.cells.begin(), sheet.cells.end(), std::pair{row, column},
                            [](const Cell& cell, const std::pair<std::uint32_t, std::uint32_t>& key) {
                              return cell.row != key.first ? cell.row < key.first : cell.column < key.second;
                            });
  }

  Operand eval_name(const std::string& name, std::uint32_t sheet);
  Operand union_values(const FormulaNode& node, std::uint32_t sheet);
  Operand for_each_element(Function function, const Args& args);
  Operand sheet_span_values(const Reference& reference);
  template <typename F>
  Operand map_unary(const Operand& operand, F f);
  static FormulaValue apply_binary(const std::string& op, const FormulaValue& a, const FormulaValue& b);
  // "1%%%…" nests as deep as it is long; taken in a loop like operator chains.
  Operand eval_percent(const FormulaNode& node, std::uint32_t sheet);
  // A chain of operators ("1+2+3+…") is a tree leaning left as far as the
  // chain is long: its left spine is walked in a loop, so the stack grows
  // only with the nesting of right operands and parentheses.
  Operand eval_binary(const FormulaNode& node, std::uint32_t sheet);
  Operand combine(const FormulaNode& node, Operand left, Operand right);
  // An area of several cells under an operator, outside arrays: the one
  // cell of it in the formula's own row or column, as spreadsheet programs
  // take it in a formula not entered as an array.
  Operand intersected(Operand operand);
  static const FormulaValue* element(const Matrix& m, std::uint32_t r, std::uint32_t c);
  static bool is_single(const Operand& operand);

  const Workbook& workbook_;
  EvaluationContext context_;
  const std::vector<std::size_t>* current_missing_ = nullptr;
  int name_depth_ = 0;
  // Where the operators now evaluated stand: in the formula itself, in the
  // arguments of a function, and whether that function takes arrays there.
  std::uint32_t call_depth_ = 0;
  bool array_arguments_ = false;
  // Every function whose arguments are being evaluated takes one value in
  // each (ABS, LEN, ROUND…): an operator over an area there is taken at
  // the formula's own row or column, as at the formula's own level.
  bool values_only_ = false;
  mutable std::uint64_t grid_values_ = 0;
  mutable std::uint64_t visits_ = 0;
  mutable std::uint64_t cells_read_ = 0;
  mutable std::uint64_t unstable_reads_ = 0;
  mutable std::uint64_t draws_ = 0;
  // unstable_reads_ when the arguments of the function being run began.
  std::uint64_t arguments_unstable_from_ = 0;
  std::vector<CellArea> unordered_areas_;
};

}  // namespace ombrix::spreadsheet_engine::formula_detail
