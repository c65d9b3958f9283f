#pragma once
// The tokeniser under every JSON reader of the product: white space,
// literals, strings (escapes, and for byte input a UTF-8 check), numbers,
// skipped values and the punctuation of arrays and objects, each fault
// positioned where it was found as "<reason> at line L column C" (line from
// 1, column counted in bytes from the start of the line). parse_json
// ("core/json_parse.h") and the typed record readers of the knowledge
// providers both read through it, so the same text tokenises the same way
// and faults read the same everywhere.
//
// A cursor is a plain value over text it does not own; one thread uses it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace ombrix {

// A fault on its way out; line 0 until it is given the cursor's position.
struct JsonFault {
  std::string reason;
  std::size_t line = 0;
  std::size_t column = 0;
};

using JsonStep = Status<JsonFault>;

// "<reason> at line L column C", or the bare reason while unpositioned.
std::string render_json_fault(const JsonFault& fault);

struct JsonNumber {
  enum class Kind : std::uint8_t { Unsigned, Negative, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0.0;
};

// Containers a cursor lets be open at once unless told otherwise.
inline constexpr std::size_t kJsonCursorMaxOpen = 127;

class JsonCursor {
 public:
  // `check_utf8`: strings must hold valid UTF-8 (byte input); text known to
  // be valid already can skip the check. `max_open`: containers that may be
  // open at once through enter(); skipped values do not count.
  JsonCursor(std::string_view input, bool check_utf8, std::size_t max_open = kJsonCursorMaxOpen)
      : input_(input), check_utf8_(check_utf8), remaining_depth_(max_open + 1) {}

  std::optional<unsigned char> peek() const;
  unsigned char peek_or_null() const;
  void eat() { ++index_; }
  std::optional<unsigned char> next();
  // Skips white space and peeks at what follows.
  std::optional<unsigned char> skip_whitespace();
  // Bytes read so far.
  std::size_t offset() const { return index_; }
  std::string_view text_between(std::size_t start, std::size_t end) const { return input_.substr(start, end - start); }

  // A fault at the last byte read, or at the byte about to be read.
  JsonFault error(std::string reason) const;
  JsonFault peek_error(std::string reason) const;
  // Gives an unpositioned fault the current position.
  JsonFault fix(JsonFault fault) const;

  // Entering an array or object; refused past the nesting budget.
  JsonStep enter();
  void leave() { ++remaining_depth_; }

  // After the opening quote.
  Result<std::string, JsonFault> parse_string();
  JsonStep ignore_string();
  // After a leading "-" (positive false) or at the first digit.
  Result<JsonNumber, JsonFault> parse_number(bool positive);
  // Skips one value of any depth without building it. Skipped strings are
  // checked for UTF-8 only when `check_strings` is set (and the cursor
  // checks UTF-8 at all): record readers skip unknown members unchecked.
  JsonStep ignore_value(bool check_strings = false);
  JsonStep parse_ident(std::string_view rest);

  // Closing an array or object: eats the bracket or says what was found.
  JsonStep end_seq();
  JsonStep end_map();
  // Between elements: true when another element follows (the cursor at it).
  Result<bool, JsonFault> next_element(bool& first);
  // Between members: true when a key follows (the cursor past its quote).
  Result<bool, JsonFault> next_key(bool& first);
  JsonStep object_colon();
  // After the top-level value: only white space may follow.
  JsonStep end();

 private:
  // Between the members of a list (`close` ']') or an object ('}'): true
  // with the cursor on the next member, false on the closing bracket.
  Result<bool, JsonFault> next_member(bool& first, char close);
  std::pair<std::size_t, std::size_t> position_of(std::size_t index) const;
  Result<std::uint16_t, JsonFault> hex_escape();
  JsonStep parse_escape(std::string& out);
  JsonStep ignore_integer();
  Result<double, JsonFault> parse_float_tail(bool positive, std::size_t start);

  std::string_view input_;
  std::size_t index_ = 0;
  bool check_utf8_;
  std::size_t remaining_depth_;
};

// What a value cut short by the end of the input is refused as.
inline constexpr std::string_view kJsonEofValue = "EOF while parsing a value";

inline bool is_json_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Reads the value at the cursor into `out`: numbers keep their kind
// (unsigned, negative, float; "-0" is a float), object members are sorted
// by key with a repeated key keeping its later value. Nesting takes the
// cursor's budget but never the call stack, so any depth the budget allows
// is safe.
JsonStep read_json_value(JsonCursor& cursor, nlohmann::json& out);

}  // namespace ombrix
