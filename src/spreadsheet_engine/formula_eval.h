#pragma once
// Formulas evaluated as spreadsheet programs evaluate them: a syntax tree
// built over the formula's tokens, values that are numbers (IEEE doubles),
// texts, booleans, blanks or error values, the usual coercions between
// them, and a library of the functions workbooks mostly use. A function
// outside the library, or anything else the evaluator would answer other
// than spreadsheet programs do, makes the whole formula "not evaluated", so
// the caller keeps the cell's cached result instead of inventing one.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "spreadsheet_engine/formula_types.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

// `text` without its leading "=". Errors say what could not be read.
Result<ParsedFormula, std::string> parse_formula(std::string_view text);

// Why `text` (without its "=") cannot be stored as a formula: it holds a
// character a workbook part cannot, it does not tokenize, an operand is
// missing ("1+", "A1+*2"), or it nests or chains deeper than evaluation
// follows. Syntax the evaluator does not model
// (unions, intersections) is no reason: such formulas keep their results.
// Byte offsets named count `written_offset` bytes (the "=") before `text`.
std::optional<std::string> formula_refusal(std::string_view text, std::size_t written_offset = 0);

// The cells and areas the formula of the context's cell reads, defined
// names and table references followed. INDEX over a reference counts the
// cell, row or column it picks when its row and column are numbers or
// come from plain cells of the formula's own text (those cells count
// too); otherwise it may pick any cell of the area, so the whole area
// counts. The area INDIRECT or OFFSET
// computes counts when its arguments read no formula cell and no clock;
// otherwise a formula cell read in it leaves the formula not computed.
std::vector<CellArea> formula_precedents(const ParsedFormula& formula, const Workbook& workbook,
                                         const EvaluationContext& context);

// Whether every area INDIRECT and OFFSET compute in the formula (defined
// names followed) comes from arguments that read no formula cell and no
// clock, so that formula_precedents lists all the cells they reach.
bool dynamic_areas_known(const ParsedFormula& formula, const Workbook& workbook, const EvaluationContext& context);

// Whether formula_precedents may have counted only what an INDEX picks by
// the values of cells it reads: a write of one of them may move the pick.
bool index_picks_from_cells(const ParsedFormula& formula);

// Whether the evaluator's library computes the function (upper-case name).
bool in_function_library(std::string_view upper_name);

// Whether a call of that upper-case name (without the prefixes files give
// newer functions; `future_prefix`: it had one) names no function that
// spreadsheet programs know: it reads #NAME?. A function they know and
// this engine does not compute is not unknown.
bool is_unknown_function(std::string_view upper_name, bool future_prefix);

struct Evaluation {
  FormulaValue value;
  bool evaluated = true;
  bool waiting = false;     // not evaluated: it read a cell of `pending`
  std::string unsupported;  // the function outside the library, when not evaluated
  std::uint64_t cells_read = 0;  // stored cells gone through (see Evaluator::cells_read)
  // What it gave may depend on the cell it is in: the same formula text
  // in another cell of the sheet may give another result.
  bool read_position = false;
};

Evaluation evaluate_formula(const ParsedFormula& formula, const Workbook& workbook, const EvaluationContext& context);

// 1900 date serials, including the leap day 29 February 1900 that never was.
double date_serial(std::int64_t year, std::int64_t month, std::int64_t day);
struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
std::optional<CivilDate> serial_date(double serial);

}  // namespace ombrix::spreadsheet_engine
