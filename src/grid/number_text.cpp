/*
 * Reads and writes doubles through std::from_chars and std::to_chars, which ignore the locale, so
 * the decimal point stays a dot.
 */
#include "grid/number_text.h"

#include <charconv>
#include <cmath>

namespace ombrix::grid {

std::optional<double> parse_f64(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars takes a minus but no plus, hence the stripping above; without this test "+-1"
    // would read as -1.
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

std::string shortest_positional_decimal(double value) {
  if (value == 0) return "0";
  char buffer[400];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "0";
  return std::string(buffer, end);
}

std::string number_text(double value) {
  constexpr double max_exact = 9007199254740991.0;
  // The magnitude is tested before the cast, so the value fits a long long; 1e21 goes to the
  // positional form instead.
  if (std::isfinite(value) && std::fabs(value) <= max_exact && std::trunc(value) == value) {
    if (value == 0) return "0";
    return std::to_string(static_cast<long long>(value));
  }
  return shortest_positional_decimal(value);
}

}  // namespace ombrix::grid
