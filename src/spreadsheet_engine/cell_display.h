#pragma once
// What a cell shows: its number through its number format code, and the
// formula text of a shared formula's follower cells.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::spreadsheet_engine {

// The code of a built-in number format id that a styles part need not
// declare; id 14 (the short date) is `short_date`.
std::optional<std::string_view> builtin_number_format(std::uint32_t id, std::string_view short_date);

// `value` as the format code shows it: sections for positive, negative and
// zero values, fixed and grouped decimals, percentages, scientific notation,
// quoted and escaped literals, and dates and times on the 1900 (or 1904)
// serial calendar. Colours are dropped, and so are the conditions of a code
// of several sections; a code of one section under a condition ("[<10]0")
// shows a value outside it as "General" does. "General" shows up to 11
// significant characters.
std::string format_number(double value, std::string_view code, bool date1904 = false);

// What format_number shows for a negative value under a date or time code.
inline constexpr std::string_view kNegativeDateShown = "########";

// The condition a format section starts with ("[<10]", "[>= -5]", after
// any colour), and whether a value meets it.
struct FormatCondition {
  enum class Test : std::uint8_t { Less, LessOrEqual, Equal, NotEqual, GreaterOrEqual, Greater };
  Test test = Test::Equal;
  double operand = 0;
  bool holds(double value) const;
};
std::optional<FormatCondition> format_condition(std::string_view section);

// `formula` moved by `rows` and `columns`: every relative A1 reference
// outside string literals and quoted sheet names shifts, absolute parts ("$")
// stay. A reference pushed off the sheet becomes "#REF!".
std::string shift_formula(std::string_view formula, std::int64_t rows, std::int64_t columns);

}  // namespace ombrix::spreadsheet_engine
