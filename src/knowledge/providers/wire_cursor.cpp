#include "knowledge/providers/wire_cursor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "records/record_reader.h"

namespace ombrix::knowledge::wire {
namespace {

constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Returns -1 for a byte that is not a hex digit, so the caller can finish all four digits before
// it reports.
int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes text for quoting inside a message, so that a newline or quote in the input can't break
// up the message.
std::string json_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned here. As signed chars, UTF-8 bytes from 0x80 up would be negative
  // and would fall into the control character branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out;
}

// Leaves the position unset, because a free function doesn't know where the cursor stands.
Fault invalid_type(std::string found, std::string_view expected) {
  return Fault{"invalid type: " + found + ", expected " + std::string(expected)};
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Negative: return "integer `" + std::to_string(number.i) + "`";
    // Floats go through the JSON value description, so a number gets the same wording here as when
    // it is described from a parsed value.
    case Number::Kind::Float: return describe_found(nlohmann::json(number.f));
  }
  return {};
}

}  // namespace

// --- cursor ----------------------------------------------------------------------

std::optional<unsigned char> Cursor::peek() const {
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

// Returns 0 at the end of input, and also for a real NUL byte. That suits tests for a digit or a
// sign, which 0 never matches. Code that must tell the two apart calls peek instead.
unsigned char Cursor::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> Cursor::next() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Stops on the first other byte and returns it without consuming it, or returns nothing at the end
// of input.
std::optional<unsigned char> Cursor::skip_whitespace() {
  while (true) {
    auto c = peek();
    if (!c || (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r')) return c;
    ++index_;
  }
}

// Rescans the input from the beginning, which costs time only when a fault is built. Lines start
// at 1 and columns count bytes, not characters. An index just past a newline is column 0 of the
// next line.
std::pair<std::size_t, std::size_t> Cursor::position_of(std::size_t index) const {
  std::size_t start_of_line = 0;
  std::size_t line = 1;
  for (std::size_t i = 0; i < index && i < input_.size(); ++i) {
    if (input_[i] == '\n') {
      start_of_line = i + 1;
      ++line;
    }
  }
  return {line, index - start_of_line};
}

// Reports the last byte consumed. Use it after the index has moved past the byte at fault.
Fault Cursor::error(std::string reason) const {
  auto [line, column] = position_of(index_);
  return Fault{std::move(reason), line, column};
}

// Reports the byte about to be read, as if it had been consumed. At the end of input there is no
// such byte, so the index is capped at the input size.
Fault Cursor::peek_error(std::string reason) const {
  auto [line, column] = position_of(std::min(input_.size(), index_ + 1));
  return Fault{std::move(reason), line, column};
}

Fault Cursor::fix(Fault fault) const {
  if (fault.line != 0) return fault;
  return error(std::move(fault.reason));
}

// Takes one nesting level. The step that reaches zero is refused, so a count of n admits n - 1
// levels.
Step Cursor::enter() {
  if (--remaining_depth_ == 0) {
    // Puts the count back on refusal, so that a failed call takes no level.
    ++remaining_depth_;
    return make_err(peek_error("recursion limit exceeded"));
  }
  return Unit{};
}

// Matches the rest of a literal after the caller has consumed its first letter. A wrong byte is
// consumed before the refusal, so the column names it: in {"choices":tru} that is the brace at
// column 15.
Step Cursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return make_err(error(std::string(kEofValue)));
    if (*c != static_cast<unsigned char>(expected)) return make_err(error("expected ident"));
  }
  return Unit{};
}

Result<std::uint16_t, Fault> Cursor::hex_escape() {
  // With fewer than four bytes left, the index moves to the end so that the reported position is
  // the end of input. The subtraction relies on the index never being past the end.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return make_err(error(std::string(kEofString)));
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_digit(static_cast<unsigned char>(input_[index_ + static_cast<std::size_t>(k)]));
    // A bad digit is only noted here. All four bytes are consumed first, so the position lies
    // after the whole group whichever digit was wrong.
    valid = valid && digit >= 0;
    value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
  }
  index_ += 4;
  if (!valid) return make_err(error("invalid escape"));
  return value;
}

// Decodes one escape into the output. The backslash has already been consumed.
Step Cursor::parse_escape(std::string& out) {
  auto c = next();
  if (!c) return make_err(error(std::string(kEofString)));
  switch (*c) {
    case '"': out.push_back('"'); return Unit{};
    case '\\': out.push_back('\\'); return Unit{};
    case '/': out.push_back('/'); return Unit{};
    case 'b': out.push_back('\b'); return Unit{};
    case 'f': out.push_back('\f'); return Unit{};
    case 'n': out.push_back('\n'); return Unit{};
    case 'r': out.push_back('\r'); return Unit{};
    case 't': out.push_back('\t'); return Unit{};
    case 'u': break;
    default: return make_err(error("invalid escape"));
  }
  auto first = hex_escape();
  if (!first) return make_err(std::move(first).error());
  std::uint32_t n = *first;
  // A value from DC00 to DFFF is only valid as the second half of a pair, so it can't come first.
  if (n >= 0xDC00 && n <= 0xDFFF) return make_err(error("lone leading surrogate in hex escape"));
  if (n >= 0xD800 && n <= 0xDBFF) {
    for (char expected : std::string_view("\\u")) {
      auto c2 = peek();
      if (!c2) return make_err(error(std::string(kEofString)));
      ++index_;
      if (*c2 != static_cast<unsigned char>(expected)) return make_err(error("unexpected end of hex escape"));
    }
    auto second = hex_escape();
    if (!second) return make_err(std::move(second).error());
    if (*second < 0xDC00 || *second > 0xDFFF) return make_err(error("lone leading surrogate in hex escape"));
    // Each half carries 10 bits, and pairs start at 0x10000. For D83D and DE00 this gives 0xF400 |
    // 0x200 = 0xF600, and adding 0x10000 gives 0x1F600.
    n = (((n - 0xD800) << 10) | (static_cast<std::uint32_t>(*second) - 0xDC00)) + 0x10000;
  }
  append_utf8(out, static_cast<char32_t>(n));
  return Unit{};
}

// Reads up to the closing quote, with the opening one already consumed. Plain runs are copied in
// one piece and only the escapes are decoded one at a time, with start marking the beginning of
// the run not yet copied.
Result<std::string, Fault> Cursor::parse_string() {
  std::string out;
  std::size_t start = index_;
  while (true) {
    while (index_ < input_.size()) {
      unsigned char c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == input_.size()) return make_err(error(std::string(kEofString)));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      // Bytes from 0x80 up pass the scan unchecked, so UTF-8 is tested once on the complete text.
      // The closing quote is consumed by then, so the position is that of the quote and not of the
      // bad byte.
      if (check_utf8_ && !is_valid_utf8(out)) return make_err(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      auto step = parse_escape(out);
      if (!step) return make_err(std::move(step).error());
      // The next run begins after the escape. Without this the raw escape would be copied as well.
      start = index_;
      continue;
    }
    // Consumes the control character first, so that the column names it.
    ++index_;
    return make_err(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

Step Cursor::ignore_string() {
  while (true) {
    while (index_ < input_.size()) {
      unsigned char c = static_cast<unsigned char>(input_[index_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++index_;
    }
    if (index_ == input_.size()) return make_err(error(std::string(kEofString)));
    unsigned char c = static_cast<unsigned char>(input_[index_]);
    if (c == '"') {
      ++index_;
      return Unit{};
    }
    if (c != '\\') return make_err(error("control character (\\u0000-\\u001F) found while parsing a string"));
    ++index_;
    auto e = next();
    if (!e) return make_err(error(std::string(kEofString)));
    switch (*e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
      case 'u': {
        auto hex = hex_escape();
        if (!hex) return make_err(std::move(hex).error());
        break;
      }
      default: return make_err(error("invalid escape"));
    }
  }
}

// Reads an optional fraction and exponent, then converts the whole number again from its first
// digit. The start index lies after any minus sign, and the sign is applied at the end.
Result<double, Fault> Cursor::parse_float_tail(bool positive, std::size_t start) {
  if (peek_or_null() == '.') {
    ++index_;
    bool digit_seen = false;
    while (is_digit(peek_or_null())) {
      ++index_;
      digit_seen = true;
    }
    // At least one digit must follow the point. A different byte there is an invalid number, while
    // running out of input is reported as such.
    if (!digit_seen) {
      if (peek()) return make_err(peek_error("invalid number"));
      return make_err(peek_error(std::string(kEofValue)));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    auto c = next();
    if (!c) return make_err(error(std::string(kEofValue)));
    if (!is_digit(*c)) return make_err(error("invalid number"));
    while (is_digit(peek_or_null())) ++index_;
  }
  std::string text(input_.substr(start, index_ - start));
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  // Only overflow is refused. A number too small for a double comes back as zero or a tiny value.
  if (std::isinf(value)) return make_err(error("number out of range"));
  return positive ? value : -value;
}

// Expects any minus sign to be consumed already and passed in as the flag. The result is unsigned,
// negative or float, depending on the text and on what fits in 64 bits.
Result<Number, Fault> Cursor::parse_number(bool positive) {
  const std::size_t start = index_;
  auto c = next();
  if (!c) return make_err(error(std::string(kEofValue)));
  Number number;
  if (*c == '0') {
    // A leading zero must stand alone, so 01 is refused at the 1.
    if (is_digit(peek_or_null())) return make_err(peek_error("invalid number"));
  } else if (is_digit(*c)) {
    std::uint64_t significand = *c - '0';
    bool overflow = false;
    while (is_digit(peek_or_null())) {
      std::uint64_t digit = peek_or_null() - '0';
      // Tests before multiplying, so the sum itself never wraps. With 1844674407370955161 read so
      // far, a 5 still fits and gives the largest 64-bit value, while a 6 overflows. The loop then
      // goes on only to consume the remaining digits.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
    number.u = significand;
    // The digits no longer fit an integer, so they are converted again from the start as a float,
    // with or without a fraction.
    if (overflow) {
      auto value = parse_float_tail(positive, start);
      if (!value) return make_err(std::move(value).error());
      number.kind = Number::Kind::Float;
      number.f = *value;
      return number;
    }
  } else {
    return make_err(error("invalid number"));
  }
  if (peek_or_null() == '.' || peek_or_null() == 'e' || peek_or_null() == 'E') {
    auto value = parse_float_tail(positive, start);
    if (!value) return make_err(std::move(value).error());
    number.kind = Number::Kind::Float;
    number.f = *value;
    return number;
  }
  if (positive) return number;
  // Two negative cases become floats: -0, to keep its sign, and anything below -2^63, which a
  // signed 64-bit integer can't hold.
  if (number.u == 0 || number.u > std::uint64_t{1} << 63) {
    number.kind = Number::Kind::Float;
    number.f = -static_cast<double>(number.u);
    return number;
  }
  number.kind = Number::Kind::Negative;
  // The value 2^63 has no positive signed counterpart, so negating it after a cast would not work
  // and the minimum is named directly.
  number.i = number.u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(number.u);
  return number;
}

// Skips a number by parsing it in full, fraction and exponent included, so 1e999 is refused even
// inside a skipped value. The sign doesn't matter, because the result is dropped.
Step Cursor::ignore_integer() {
  auto number = parse_number(true);
  if (!number) return make_err(std::move(number).error());
  return Unit{};
}

// Skips one value without building it; nesting here is not counted.
Step Cursor::ignore_value() {
  // Holds the opening bracket of every container still open, innermost last. This takes the place
  // of recursion.
  std::vector<unsigned char> frames;
  while (true) {
    auto peek_c = skip_whitespace();
    if (!peek_c) return make_err(peek_error(std::string(kEofValue)));
    bool opened = false;
    switch (*peek_c) {
      case 'n': ++index_; { auto s = parse_ident("ull"); if (!s) return s; } break;
      case 't': ++index_; { auto s = parse_ident("rue"); if (!s) return s; } break;
      case 'f': ++index_; { auto s = parse_ident("alse"); if (!s) return s; } break;
      case '-': ++index_; { auto s = ignore_integer(); if (!s) return s; } break;
      case '"': ++index_; { auto s = ignore_string(); if (!s) return s; } break;
      case '[': case '{': ++index_; frames.push_back(*peek_c); opened = true; break;
      default:
        if (is_digit(*peek_c)) {
          auto s = ignore_integer();
          if (!s) return s;
          break;
        }
        return make_err(peek_error("expected value"));
    }
    // Right after an opening bracket a comma is not allowed but a closing bracket is. After a
    // complete value both are.
    bool accept_comma = !opened;
    if (frames.empty()) return Unit{};
    // Close every container that ends here, then expect the next element.
    while (true) {
      unsigned char frame = frames.back();
      auto c = skip_whitespace();
      if (!c) return make_err(peek_error(std::string(frame == '[' ? kEofList : kEofObject)));
      if (*c == ',' && accept_comma) {
        ++index_;
        break;
      }
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        ++index_;
        frames.pop_back();
        if (frames.empty()) return Unit{};
        // A closed container counts as a complete value in its parent, so a comma may follow it.
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return make_err(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      // Only reached for the first entry of a container just opened. The byte is left for the key
      // check or the value switch to judge.
      break;
    }
    // Inside an object the key and colon are consumed here, so the outer loop can start at the
    // value. After a comma a closing brace fails the key test, and in a list a closing bracket
    // fails as "expected value".
    if (frames.back() == '{') {
      auto c = skip_whitespace();
      if (!c) return make_err(peek_error(std::string(kEofObject)));
      if (*c != '"') return make_err(peek_error("key must be a string"));
      ++index_;
      auto s = ignore_string();
      if (!s) return s;
      auto colon = object_colon();
      if (!colon) return colon;
    }
  }
}

// Builds the fault for a value of the wrong type. Scalars are consumed first, so the position lies
// after them, and one that is malformed yields its own syntax fault instead. Whitespace must
// already be skipped, because it would end up in the default case.
Fault Cursor::invalid_type_here(std::string_view expected) {
  Fault fault;
  switch (peek_or_null()) {
    case 'n': {
      ++index_;
      auto s = parse_ident("ull");
      if (!s) return std::move(s).error();
      fault = invalid_type("null", expected);
      break;
    }
    case 't': {
      ++index_;
      auto s = parse_ident("rue");
      if (!s) return std::move(s).error();
      fault = invalid_type("boolean `true`", expected);
      break;
    }
    case 'f': {
      ++index_;
      auto s = parse_ident("alse");
      if (!s) return std::move(s).error();
      fault = invalid_type("boolean `false`", expected);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const bool positive = peek_or_null() != '-';
      if (!positive) ++index_;
      auto number = parse_number(positive);
      if (!number) return std::move(number).error();
      fault = invalid_number_type(*number, expected);
      break;
    }
    case '"': {
      ++index_;
      auto text = parse_string();
      if (!text) return std::move(text).error();
      fault = invalid_type("string \"" + json_escaped(*text) + "\"", expected);
      break;
    }
    // Containers are not consumed, so the position is the byte before the bracket.
    case '[': fault = invalid_type("sequence", expected); break;
    case '{': fault = invalid_type("map", expected); break;
    default: return peek_error("expected value");
  }
  return fix(std::move(fault));
}

// Closes a list once its reader has taken all the elements it wants. A comma directly before the
// bracket is a trailing comma; anything else left over is reported as trailing characters.
Step Cursor::end_seq() {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofList)));
  if (*c == ']') {
    ++index_;
    return Unit{};
  }
  if (*c == ',') {
    ++index_;
    auto after = skip_whitespace();
    if (after && *after == ']') return make_err(peek_error("trailing comma"));
  }
  return make_err(peek_error("trailing characters"));
}

// Consumes the closing brace, which next_key leaves in place when it returns false.
Step Cursor::end_map() {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    ++index_;
    return Unit{};
  }
  if (*c == ',') return make_err(peek_error("trailing comma"));
  return make_err(peek_error("trailing characters"));
}

// Tells whether another element follows, and stops at its first byte. The caller starts with first
// set to true and passes the same flag each time. A closing bracket gives false and is left for
// end_seq.
Result<bool, Fault> Cursor::next_element(bool& first) {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofList)));
  if (*c == ']') return false;
  if (*c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (first) {
    // No comma is expected before the first element. A stray one is not refused here but by
    // whatever reads the value.
    first = false;
  } else {
    return make_err(peek_error("expected `,` or `]`"));
  }
  if (!c) return make_err(peek_error(std::string(kEofValue)));
  // Only a comma can lead here with a closing bracket next, since one without a comma has already
  // returned false.
  if (*c == ']') return make_err(peek_error("trailing comma"));
  return true;
}

Result<bool, Fault> Cursor::next_key(bool& first) {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofObject)));
  if (*c == '}') return false;
  if (*c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return make_err(peek_error("expected `,` or `}`"));
  }
  if (!c) return make_err(peek_error(std::string(kEofValue)));
  if (*c == '}') return make_err(peek_error("trailing comma"));
  if (*c != '"') return make_err(peek_error("key must be a string"));
  // Consumes the opening quote, because parse_string and ignore_string both start after it.
  ++index_;
  return true;
}

// Must run between reading a key and reading its value. It consumes the colon but not the
// whitespace after it.
Step Cursor::object_colon() {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofObject)));
  if (*c != ':') return make_err(peek_error("expected `:`"));
  ++index_;
  return Unit{};
}

// Allows only whitespace after the outermost value, so a second value such as the {} in
// {"choices":[]}{} is refused.
Step Cursor::end() {
  if (skip_whitespace()) return make_err(peek_error("trailing characters"));
  return Unit{};
}

// --- faults ----------------------------------------------------------------------

Fault invalid_number_type(const Number& number, std::string_view expected) {
  return invalid_type(describe_number(number), expected);
}

// Like the two helpers below, gives a reason without a position. Cursor::fix adds the place where
// the cursor stands when the fault is passed to it.
Fault missing_field(std::string_view key) { return Fault{"missing field `" + std::string(key) + "`"}; }

Fault duplicate_field(std::string_view key) { return Fault{"duplicate field `" + std::string(key) + "`"}; }

Fault invalid_length(std::size_t length, std::string_view expected) {
  return Fault{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

}  // namespace ombrix::knowledge::wire
