#pragma once
// The decimal forms of 64-bit floats that office files and clipboards
// exchange.

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::grid {

// Parses the whole text as a 64-bit float in the usual decimal or exponent
// form, with an optional leading sign. Nothing for any other text, for an
// empty one and for values that are not finite.
std::optional<double> parse_f64(std::string_view text);

// The shortest decimal text that reads back as `value`, in positional
// notation without exponent: 0.1, 2.5, 1e21 as "1" and 21 zeros, 1e-7 as
// "0.0000001". Negative zero is written "0".
std::string shortest_positional_decimal(double value);

// Whole numbers of magnitude at most 2^53 - 1 as plain integers ("3",
// never "3.0", negative zero "0"); every other value as
// shortest_positional_decimal().
std::string number_text(double value);

}  // namespace ombrix::grid
