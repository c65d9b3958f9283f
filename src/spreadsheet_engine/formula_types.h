#pragma once
// What a formula is evaluated with and what it gives: its values and error
// values, the areas of cells it reads, the context of the cell it is
// evaluated for. The evaluator's public face and its private parts (the
// tree, the values, the lookup indexes, the evaluator itself) share these,
// so they sit below both.

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine {

enum class FormulaError : std::uint8_t { Null, Div0, Value, Ref, Name, Num, NA };

std::string_view error_text(FormulaError error);
std::optional<FormulaError> error_from_text(std::string_view text);

struct FormulaValue {
  enum class Kind : std::uint8_t { Blank, Number, Text, Boolean, Error };
  Kind kind = Kind::Blank;
  double number = 0;  // Number; Boolean as 0 or 1
  std::string text;
  FormulaError error = FormulaError::NA;

  static FormulaValue of_number(double value) { return {Kind::Number, value, {}, FormulaError::NA}; }
  static FormulaValue of_text(std::string value) { return {Kind::Text, 0, std::move(value), FormulaError::NA}; }
  static FormulaValue of_boolean(bool value) { return {Kind::Boolean, value ? 1.0 : 0.0, {}, FormulaError::NA}; }
  static FormulaValue of_error(FormulaError value) { return {Kind::Error, 0, {}, value}; }
  bool operator==(const FormulaValue&) const = default;
};

struct FormulaNode;

// A formula as a tree; cheap to copy.
struct ParsedFormula {
  std::shared_ptr<const FormulaNode> root;
};

// A rectangle of cells on one sheet (index into Workbook::sheets),
// zero-based and inclusive.
struct CellArea {
  std::uint32_t sheet = 0;
  std::uint32_t first_row = 0;
  std::uint32_t first_column = 0;
  std::uint32_t last_row = 0;
  std::uint32_t last_column = 0;
};

class LookupIndexes;

// Formula cells a recalculation has yet to give their new results, by
// sheet, row and column.
using PendingCell = std::function<bool(std::uint32_t, std::uint32_t, std::uint32_t)>;

struct EvaluationContext {
  std::uint32_t sheet = 0;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::time_t now = 0;  // what TODAY and NOW read, in local time
  // What RAND and RANDBETWEEN draw from: one value per calculation, so a
  // formula evaluated twice in it (or on another thread) draws the same.
  std::uint64_t random_seed = 0;
  // Set for a formula that may read cells its text does not name
  // (INDIRECT, OFFSET): reading one of these ends the evaluation, which is
  // tried again once they have their results.
  const PendingCell* pending = nullptr;
  // The indexes the lookups of one calculation share (none: each lookup
  // reads its line itself).
  LookupIndexes* lookups = nullptr;
  // The formula is an array formula ("{=SUM(A1:A3*B1:B3)}"): operators
  // combine areas element by element, and the cell shows the element of the
  // result at its place in the formula's area, counted from the area's
  // first cell (the cell the formula is stored in, which the context
  // names).
  bool array_formula = false;
  std::uint32_t element_row = 0;
  std::uint32_t element_column = 0;
};

// The value a cell of the model holds (its cached result for a formula;
// #N/A for a formula flagged as having none).
FormulaValue stored_cell_value(const Workbook& workbook, const Sheet& sheet, std::uint32_t row, std::uint32_t column);

// A number as a formula turns it into text: up to 15 significant digits.
std::string number_to_text(double value);

}  // namespace ombrix::spreadsheet_engine
