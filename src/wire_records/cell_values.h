#pragma once
// A spreadsheet cell's value as exchanged with the engine, its conversions
// to and from JSON values and clipboard texts, and the element conversions
// of whole lists (schema-check failure paths, all-or-nothing conversions).
// Every conversion keeps the order of a list and yields one output element
// per input element.

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/result.h"

namespace ombrix {

// Empty, boolean, number or text.
using CellValue = std::variant<std::monostate, bool, double, std::string>;

// null → empty; booleans → boolean; numbers → number (integers to the
// nearest double); strings → text; arrays and objects → text holding their
// compact JSON (object keys in the value's own order).
CellValue cell_value_from_json(const nlohmann::json& value);

// empty → ""; booleans → "true"/"false"; numbers → the shortest decimal text
// that reads back to the same double, never in exponent form (3 → "3",
// 2.5 → "2.5", 1e21 → "1000000000000000000000"); text unchanged.
std::string cell_value_text(const CellValue& value);

// empty → null; booleans stay; a finite whole number within ±(2^53 - 1) → a
// JSON integer, any other finite number → a JSON float, not finite → null;
// text → a JSON string.
nlohmann::json cell_value_to_json(const CellValue& value);

// The same value as cell_value_to_json(), appended as JSON text.
void write_cell_value(JsonWriter& writer, const CellValue& value);

// Places the failures of a nested part's check under that part: each item's
// `path` becomes `prefix` followed directly by its own path (no separator).
template <typename Item>
void prefix_failure_paths(std::string_view prefix, std::vector<Item>& items) {
  for (auto& item : items) item.path.insert(0, prefix);
}

// Converts each input in order with `convert` (returning Result<Out, E>);
// the first failure is the whole result and no converted list is produced.
template <typename In, typename Convert>
auto convert_all(const std::vector<In>& inputs, Convert convert)
    -> Result<std::vector<std::decay_t<decltype(convert(inputs.front()).value())>>,
              std::decay_t<decltype(convert(inputs.front()).error())>> {
  std::vector<std::decay_t<decltype(convert(inputs.front()).value())>> converted;
  converted.reserve(inputs.size());
  for (const auto& input : inputs) {
    auto result = convert(input);
    if (!result) return make_err(std::move(result).error());
    converted.push_back(std::move(result).value());
  }
  return converted;
}

}  // namespace ombrix
