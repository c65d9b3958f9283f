/*
 * Converts between JSON values, spreadsheet cell values and plain text. A cell holds its numbers
 * only as doubles, so the way back to JSON has to decide anew whether a number is written as an
 * integer. write_cell_value branches on the same alternatives as cell_value_to_json but hands the
 * value straight to a JsonWriter, without building a JSON value first.
 */
#include "wire_records/cell_values.h"

#include <charconv>
#include <cmath>

namespace ombrix {

namespace {

// 2^53 - 1: up to here each whole number has a double of its own, so the integer written is
// exactly the one the cell holds.
constexpr double kMaxSafeInteger = 9007199254740991.0;

}  // namespace

CellValue cell_value_from_json(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      return std::monostate{};
    case Kind::boolean:
      return value.get<bool>();
    case Kind::number_unsigned:
      return static_cast<double>(value.get<std::uint64_t>());
    case Kind::number_integer:
      return static_cast<double>(value.get<std::int64_t>());
    case Kind::number_float:
      return value.get<double>();
    case Kind::string:
      return value.get<std::string>();
    case Kind::array:
    case Kind::object:
    case Kind::binary:
      return to_json_text(value);
  }
  return std::monostate{};
}

std::string cell_value_text(const CellValue& value) {
  if (std::holds_alternative<std::monostate>(value)) return "";
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  const double number = std::get<double>(value);
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number < 0 ? "-inf" : "inf";
  // Fixed notation of the shortest round-trip digits; the largest double
  // needs 309 digits before the point.
  char buffer[400];
  // The buffer also covers the smallest values: 5e-324 takes 326 characters ("0.", 323 zeros and
  // the 5), so the error code in the result is not consulted.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

nlohmann::json cell_value_to_json(const CellValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag;
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  if (const double* number = std::get_if<double>(&value)) {
    if (!std::isfinite(*number)) return nullptr;
    // 3.0 becomes the integer 3, while 2.5 and 2^53 stay floats. The bound also keeps the cast
    // below within int64_t; casting a whole number such as 1e300 would be undefined behaviour.
    if (std::trunc(*number) == *number && std::fabs(*number) <= kMaxSafeInteger) {
      return static_cast<std::int64_t>(*number);
    }
    return *number;
  }
  return nullptr;
}

void write_cell_value(JsonWriter& writer, const CellValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) {
    writer.boolean(*flag);
  } else if (const std::string* text = std::get_if<std::string>(&value)) {
    writer.string(*text);
  } else if (const double* number = std::get_if<double>(&value)) {
    writer.number(*number);
  } else {
    writer.null();
  }
}

}  // namespace ombrix
