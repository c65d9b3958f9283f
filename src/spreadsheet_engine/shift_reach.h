#pragma once
// Whether inserting or deleting rows or columns can change what a formula
// computes. It cannot when every cell the formula reads either stays where
// it is or moves with the others, in the same order, as the references
// that name them follow: a shift above, left of or beside a formula's
// inputs, or one that moves the formula together with them. It can when
// the shift lands inside an area the formula reads (the area grows or
// shrinks), when the formula reads positions (ROW, COLUMN, CELL, INFO),
// and when it reads cells by text (INDIRECT) or over a span of sheets,
// which do not follow the cells, unless the shift lies wholly after
// everything those read. An offset (OFFSET) follows the cell it counts
// from: it can when that cell and what it reaches do not move together.
// Pure functions of their arguments: callable from any thread that may read
// the workbook.

#include <cstdint>
#include <string_view>

#include "spreadsheet_engine/formula_references.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

// `workbook` as it stands before the shift; the formula `text` (no "=")
// is that of the cell at `row`, `column` of sheet `formula_sheet`; the
// shift is made on sheet `shifted_sheet`, whose lines number `limit`.
// Says yes when unsure: a formula it cannot read.
bool shift_may_change_result(const Workbook& workbook, std::uint32_t formula_sheet, std::uint32_t row,
                             std::uint32_t column, std::string_view text, std::uint32_t shifted_sheet,
                             const GridShift& shift, std::uint32_t limit);

}  // namespace ombrix::spreadsheet_engine
