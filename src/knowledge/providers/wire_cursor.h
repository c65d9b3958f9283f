#pragma once
// The cursor over the JSON text a wire record is decoded from: whitespace,
// literals, strings (with their escapes and, for byte input, a UTF-8 check),
// numbers, skipped values and the punctuation of lists and objects, each
// fault positioned where it was found. The typed readers of
// "knowledge/providers/wire_decoder.h" are built on it; include that header,
// not this one, outside this folder.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace ombrix::knowledge::wire {

// A fault on its way out; line 0 until it is given the cursor's position.
struct Fault {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
};

using Step = Status<Fault>;

struct Number {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

class Cursor {
 public:
  // `check_utf8`: strings must hold valid UTF-8 (byte input); text input is
  // valid already.
  Cursor(std::string_view input, bool check_utf8) : input_(input), check_utf8_(check_utf8) {}

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++index_; }
  std::optional<unsigned char> next();
  // Skips whitespace and peeks at what follows.
  std::optional<unsigned char> skip_whitespace();

  // A fault at the last byte read, or at the byte about to be read.
  Fault error(std::string reason) const;
  Fault peek_error(std::string reason) const;
  // Gives an unpositioned fault the current position.
  Fault fix(Fault fault) const;

  // Entering an array or object; refused past the nesting budget.
  Step enter();
  void leave() { ++remaining_depth_; }

  // After the opening quote.
  Result<std::string, Fault> parse_string();
  Step ignore_string();
  // After a leading "-" (positive false) or at the first digit.
  Result<Number, Fault> parse_number(bool positive);
  Step ignore_value();
  Step parse_ident(std::string_view rest);

  // The "invalid type: <found>, expected <expected>" fault for the value at
  // the cursor, which is read (scalars) or left (arrays and objects).
  Fault invalid_type_here(std::string_view expected);

  // Closing a record, list or map: eats the bracket or says what was found.
  Step end_seq();
  Step end_map();
  // Between elements: true when another element follows (the cursor at it).
  Result<bool, Fault> next_element(bool& first);
  // Between members: true when a key follows (the cursor past its quote).
  Result<bool, Fault> next_key(bool& first);
  Step object_colon();
  // After the top-level value: only whitespace may follow.
  Step end();

 private:
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  Result<std::uint16_t, Fault> hex_escape();
  Step parse_escape(std::string& out);
  Step ignore_integer();
  Result<double, Fault> parse_float_tail(bool positive, std::size_t start);

  std::string_view input_;
  std::size_t index_ = 0;
  bool check_utf8_;
  int remaining_depth_ = 128;
};

// What a value cut short by the end of the input is refused as.
inline constexpr std::string_view kEofValue = "EOF while parsing a value";

inline bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// "invalid type: <found>, expected <expected>" with the found part rendered
// for a number.
Fault invalid_number_type(const Number& number, std::string_view expected);
Fault missing_field(std::string_view key);
Fault duplicate_field(std::string_view key);
Fault invalid_length(std::size_t length, std::string_view expected);

}  // namespace ombrix::knowledge::wire
