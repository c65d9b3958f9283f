#pragma once
// Values while a formula is evaluated: a single value, an area of cells or
// an array, the coercions between kinds, comparison, wildcard matching and
// the criteria of the *IF functions. Private to the engine's folder.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "spreadsheet_engine/formula_types.h"
#include "spreadsheet_engine/workbook.h"

namespace ombrix::spreadsheet_engine::formula_detail {

using Kind = FormulaValue::Kind;

constexpr std::uint32_t kMaxRow = 1'048'575;
constexpr std::uint32_t kMaxColumn = 16'383;
constexpr std::size_t kMaxTextBytes = 32'767;

std::string upper(std::string_view text);
std::string lower(std::string_view text);

struct Matrix {
  std::uint32_t rows = 0;
  std::uint32_t columns = 0;
  std::vector<FormulaValue> values;
  const FormulaValue& at(std::uint32_t r, std::uint32_t c) const { return values[std::size_t{r} * columns + c]; }
};

using Operand = std::variant<FormulaValue, CellArea, Matrix>;

inline FormulaValue err(FormulaError e) { return FormulaValue::of_error(e); }
inline FormulaValue num(double v) { return std::isfinite(v) ? FormulaValue::of_number(v) : err(FormulaError::Num); }
inline FormulaValue boolean(bool v) { return FormulaValue::of_boolean(v); }
inline FormulaValue text(std::string v) {
  return v.size() > kMaxTextBytes ? err(FormulaError::Value) : FormulaValue::of_text(std::move(v));
}

// Text that reads as a number: digits with an optional sign, decimals,
// exponent, a trailing percent sign, or a time of day.
std::optional<double> parse_number_text(std::string_view raw);

FormulaValue to_number(const FormulaValue& value);
FormulaValue to_text(const FormulaValue& value);
FormulaValue to_boolean(const FormulaValue& value);

// Numbers sort before texts, texts before booleans; texts without regard to case.
int compare_values(const FormulaValue& a_in, const FormulaValue& b_in);

// Wildcard match: * any run, ? one character, ~ escapes; no regard to case.
bool wildcard_match(std::string_view pattern, std::string_view value);
bool has_wildcards(std::string_view text);

struct Criterion {
  std::string op = "=";
  FormulaValue operand;
};

Criterion make_criterion(const FormulaValue& value);
bool criterion_matches(const Criterion& criterion, const FormulaValue& cell);

// The value a stored cell holds (its cached result for a formula; #N/A
// for a formula flagged as having none).
FormulaValue value_of_cell(const Workbook& workbook, const Sheet& sheet, const Cell& cell);

}  // namespace ombrix::spreadsheet_engine::formula_detail
