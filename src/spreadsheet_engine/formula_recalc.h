#pragma once
// Recalculation of a workbook model's formula cells: a dependency graph
// over cells and areas across sheets, the cells that depend on what changed
// evaluated in order, and each result stored as the cell's cached value.
// Cells on a cycle and formulas the evaluator cannot compute as spreadsheet
// programs do keep their cached values, are flagged (Cell::flags: a
// formula reading them is not computed either, and one without a cached
// value reads as an error) and are reported; the workbook then asks
// whoever opens the exported file to calculate everything again.

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "spreadsheet_engine/workbook.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {

struct CellAddress {
  std::uint32_t sheet = 0;  // index into Workbook::sheets
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  bool operator==(const CellAddress&) const = default;
};

struct RecalcReport {
  std::uint64_t evaluated = 0;             // formula cells given a new cached value
  std::vector<CellAddress> cycles;         // cells on a circular reference
  std::vector<CellAddress> not_evaluated;  // cells with a function outside the library or an unreadable formula
  std::vector<std::string> unsupported;    // those functions, once each
};

// Told of a cell just before its cached result changes (an undo log keeps
// the earlier value).
using BeforeStore = std::function<void(const CellAddress&)>;

// Every formula cell. With a poster, formulas are parsed and evaluated
// side by side on its threads; the results, the order of the stores (and
// of the calls to `before_store`) and the report are the same without one.
RecalcReport recalculate_all(Workbook& workbook, std::time_t now, const BeforeStore& before_store = {},
                             const WorkPoster& poster = {});

// The formula cells that depend on `changed` (directly or through other
// formulas), and any of `changed` that hold formulas themselves.
RecalcReport recalculate_from(Workbook& workbook, const std::vector<CellAddress>& changed, std::time_t now,
                              const BeforeStore& before_store = {}, const WorkPoster& poster = {});

// The formula cells that hold no result: files written by generators that
// compute nothing (openpyxl, report writers) store their formulas so.
std::vector<CellAddress> formula_cells_without_result(const Workbook& workbook);

// The text of the formula in a cell, a shared formula's follower included;
// empty for a cell without one.
std::string cell_formula_text(const Sheet& sheet, const Cell& cell);

}  // namespace ombrix::spreadsheet_engine
