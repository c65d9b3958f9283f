/*
 * Parses JSON text through a cursor that either skips a value or builds it as an nlohmann::json
 * tree. The parsing steps advance one shared index, and a failure comes back as a JsonFault whose
 * line and column are worked out from that index only when it is needed. The token parsers expect
 * their introducing byte (the quote, the backslash, the minus sign) to be consumed already. For
 * containers, next_element and next_key stop in front of the closing bracket, and end_seq or
 * end_map then consumes it. read_json_value alternates between read_scalar_or_open, which fills
 * one slot, and next_slot, which finds the following one, so nesting lives in a vector and not on
 * the call stack.
 */
#include "core/json_cursor.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <vector>

#include "core/utf8.h"

namespace ombrix {
namespace {

// The choice of message depends on what was awaited when the input ran out: `[1` lacks a comma or
// bracket and reports the list, while `[1,` lacks a value and reports kJsonEofValue.
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";

int hex_digit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string render_json_fault(const JsonFault& fault) {
  if (fault.line == 0) return fault.reason;
  return fault.reason + " at line " + std::to_string(fault.line) + " column " + std::to_string(fault.column);
}

// --- cursor ----------------------------------------------------------------------

std::optional<unsigned char> JsonCursor::peek() const {
  if (index_ >= input_.size()) return std::nullopt;
  return static_cast<unsigned char>(input_[index_]);
}

// The end of input and a real NUL byte both give 0 here. That suits tests for a digit, a dot or an
// exponent, which 0 never passes; code that must tell the two apart calls peek().
unsigned char JsonCursor::peek_or_null() const { return peek().value_or(0); }

std::optional<unsigned char> JsonCursor::next() {
  auto c = peek();
  if (c) ++index_;
  return c;
}

// Returns the first byte that is not whitespace without consuming it, or nullopt at the end.
// Callers decide on that byte and advance past it themselves.
std::optional<unsigned char> JsonCursor::skip_whitespace() {
  while (true) {
    auto c = peek();
    if (!c || (*c != ' ' && *c != '\n' && *c != '\t' && *c != '\r')) return c;
    ++index_;
  }
}

std::pair<std::size_t, std::size_t> JsonCursor::position_of(std::size_t index) const {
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

// Points at the last byte consumed, since index_ is one past it. Use this after next() and
// peek_error() when the offending byte is still unread.
JsonFault JsonCursor::error(std::string reason) const {
  auto [line, column] = position_of(index_);
  return JsonFault{std::move(reason), line, column};
}

JsonFault JsonCursor::peek_error(std::string reason) const {
  // Adding one makes the column name the unread byte; the clamp keeps the position inside the
  // input when there is no such byte.
  auto [line, column] = position_of(std::min(input_.size(), index_ + 1));
  return JsonFault{std::move(reason), line, column};
}

// Gives a fault without a position the cursor's current one. A fault that already has a line keeps
// it, because the cursor may have moved on since.
JsonFault JsonCursor::fix(JsonFault fault) const {
  if (fault.line != 0) return fault;
  return error(std::move(fault.reason));
}

// Takes one level from the nesting budget. The level that would bring it to 0 is refused, so a
// budget of 3 admits two open containers. The refused level is put back, which leaves the count
// matching the containers that are really open.
JsonStep JsonCursor::enter() {
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return make_err(peek_error("recursion limit exceeded"));
  }
  return Unit{};
}

// Matches the remainder of a literal whose first letter the caller has consumed. A mismatching
// byte is consumed too, so error() names that byte.
JsonStep JsonCursor::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    auto c = next();
    if (!c) return make_err(error(std::string(kJsonEofValue)));
    if (*c != static_cast<unsigned char>(expected)) return make_err(error("expected ident"));
  }
  return Unit{};
}

Result<std::uint16_t, JsonFault> JsonCursor::hex_escape() {
  // index_ never exceeds the size, so the subtraction cannot wrap. Moving to the end first makes
  // the fault point there and not at the start of the escape.
  if (input_.size() - index_ < 4) {
    index_ = input_.size();
    return make_err(error(std::string(kEofString)));
  }
  std::uint16_t value = 0;
  bool valid = true;
  for (int k = 0; k < 4; ++k) {
    int digit = hex_digit(static_cast<unsigned char>(input_[index_ + static_cast<std::size_t>(k)]));
    // An invalid digit does not stop the loop: all four bytes are consumed before the fault is
    // made, so its column is that of the fourth. For valid digits such as 00e9 the value runs 0,
    // 0, 14, 233.
    valid = valid && digit >= 0;
    value = static_cast<std::uint16_t>(value * 16 + (digit < 0 ? 0 : digit));
  }
  index_ += 4;
  if (!valid) return make_err(error("invalid escape"));
  return value;
}

// Decodes one escape, whose backslash is already consumed, and appends its UTF-8 bytes to `out`.
// On failure `out` keeps what was there before.
JsonStep JsonCursor::parse_escape(std::string& out) {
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
    // Each half carries ten bits. For D83D and DE00 that is 0x3D << 10 = 0xF400, joined with 0x200
    // to 0xF600, plus 0x10000 = 0x1F600. Surrogates never reach append_utf8 on their own.
    n = (((n - 0xD800) << 10) | (static_cast<std::uint32_t>(*second) - 0xDC00)) + 0x10000;
  }
  append_utf8(out, static_cast<char32_t>(n));
  return Unit{};
}

Result<std::string, JsonFault> JsonCursor::parse_string() {
  std::string out;
  // Start of the run of plain bytes not yet copied. Runs are appended whole at a quote or
  // backslash, and `start` moves past each escape so that its raw text is not copied as well.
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
      // Checked once on the finished text, after the closing quote is consumed, so a fault here
      // points at that quote and not at the bad byte.
      if (check_utf8_ && !is_valid_utf8(out)) return make_err(error("invalid unicode code point"));
      return out;
    }
    if (c == '\\') {
      out.append(input_.substr(start, index_ - start));
      ++index_;
      auto step = parse_escape(out);
      if (!step) return make_err(std::move(step).error());
      start = index_;
      continue;
    }
    ++index_;
    return make_err(error("control character (\\u0000-\\u001F) found while parsing a string"));
  }
}

JsonStep JsonCursor::ignore_string() {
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
    // The control character stays unread, so the column is that of the byte before it, whereas
    // parse_string consumes it and names the character itself.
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

// Reads an optional fraction and exponent, then converts everything from `start`, the first digit
// after any minus sign. With neither present it converts the plain digits, which is how
// parse_number handles integers too large for 64 bits.
Result<double, JsonFault> JsonCursor::parse_float_tail(bool positive, std::size_t start) {
  if (peek_or_null() == '.') {
    ++index_;
    bool digit_seen = false;
    while (is_json_digit(peek_or_null())) {
      ++index_;
      digit_seen = true;
    }
    if (!digit_seen) {
      // `1.x` is an invalid number, while `1.` at the end of input is an unfinished one.
      if (peek()) return make_err(peek_error("invalid number"));
      return make_err(peek_error(std::string(kJsonEofValue)));
    }
  }
  if (peek_or_null() == 'e' || peek_or_null() == 'E') {
    ++index_;
    if (peek_or_null() == '+' || peek_or_null() == '-') ++index_;
    auto c = next();
    if (!c) return make_err(error(std::string(kJsonEofValue)));
    if (!is_json_digit(*c)) return make_err(error("invalid number"));
    while (is_json_digit(peek_or_null())) ++index_;
  }
  // strtod needs a terminated string, which a view into the input does not provide.
  std::string text(input_.substr(start, index_ - start));
  errno = 0;
  double value = std::strtod(text.c_str(), nullptr);
  // Too large a value, such as 1e400, is refused. One too small to represent is accepted as
  // whatever strtod rounds it to.
  if (std::isinf(value)) return make_err(error("number out of range"));
  return positive ? value : -value;
}

Result<JsonNumber, JsonFault> JsonCursor::parse_number(bool positive) {
  const std::size_t start = index_;
  auto c = next();
  if (!c) return make_err(error(std::string(kJsonEofValue)));
  JsonNumber number;
  if (*c == '0') {
    // A leading zero must stand alone: `0` and `0.5` are fine, `01` is not.
    if (is_json_digit(peek_or_null())) return make_err(peek_error("invalid number"));
  } else if (is_json_digit(*c)) {
    std::uint64_t significand = *c - '0';
    bool overflow = false;
    while (is_json_digit(peek_or_null())) {
      std::uint64_t digit = peek_or_null() - '0';
      // Tests before multiplying, so the arithmetic never wraps. With 1844674407370955161 so far,
      // a next digit of 5 gives exactly the 64-bit maximum and passes, while 6 lowers the bound to
      // 1844674407370955160 and sets the flag. Later digits are still consumed, because the
      // conversion to double needs them all.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++index_;
    }
    number.u = significand;
    if (overflow) {
      auto value = parse_float_tail(positive, start);
      if (!value) return make_err(std::move(value).error());
      number.kind = JsonNumber::Kind::Float;
      number.f = *value;
      return number;
    }
  } else {
    return make_err(error("invalid number"));
  }
  if (peek_or_null() == '.' || peek_or_null() == 'e' || peek_or_null() == 'E') {
    auto value = parse_float_tail(positive, start);
    if (!value) return make_err(std::move(value).error());
    number.kind = JsonNumber::Kind::Float;
    number.f = *value;
    return number;
  }
  if (positive) return number;
  // An integer cannot hold the sign of -0, and magnitudes above 2^63 do not fit int64_t, so both
  // become doubles.
  if (number.u == 0 || number.u > std::uint64_t{1} << 63) {
    number.kind = JsonNumber::Kind::Float;
    number.f = -static_cast<double>(number.u);
    return number;
  }
  number.kind = JsonNumber::Kind::Negative;
  // 2^63 has no positive int64_t counterpart to negate, so the minimum is written directly.
  number.i = number.u == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                   : -static_cast<std::int64_t>(number.u);
  return number;
}

// Despite the name it also consumes a fraction and exponent, through parse_number. The sign does
// not matter for a discarded value, but a number out of range still fails.
JsonStep JsonCursor::ignore_integer() {
  auto number = parse_number(true);
  if (!number) return make_err(std::move(number).error());
  return Unit{};
}

// Nesting here is not counted: a skipped value costs one byte of frame per
// level, never stack.
JsonStep JsonCursor::ignore_value(bool check_strings) {
  // Checking needs the decoded text, so strings then go through parse_string and the result is
  // dropped. Object keys take the same route as string values.
  const bool checked = check_strings && check_utf8_;
  auto skip_string = [&]() -> JsonStep {
    if (!checked) return ignore_string();
    auto text = parse_string();
    if (!text) return make_err(std::move(text).error());
    return Unit{};
  };
  std::vector<unsigned char> frames;
  while (true) {
    auto peek_c = skip_whitespace();
    if (!peek_c) return make_err(peek_error(std::string(kJsonEofValue)));
    bool opened = false;
    switch (*peek_c) {
      case 'n': ++index_; { auto s = parse_ident("ull"); if (!s) return s; } break;
      case 't': ++index_; { auto s = parse_ident("rue"); if (!s) return s; } break;
      case 'f': ++index_; { auto s = parse_ident("alse"); if (!s) return s; } break;
      case '-': ++index_; { auto s = ignore_integer(); if (!s) return s; } break;
      case '"': ++index_; { auto s = skip_string(); if (!s) return s; } break;
      case '[': case '{': ++index_; frames.push_back(*peek_c); opened = true; break;
      default:
        if (is_json_digit(*peek_c)) {
          auto s = ignore_integer();
          if (!s) return s;
          break;
        }
        return make_err(peek_error("expected value"));
    }
    // A comma is valid only after a finished element. Straight after an opening bracket the closer
    // is accepted, as in `[]`, but `[,` leaves the comma unread and fails as a missing value.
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
      // The closer must match the innermost frame. In `[[],2]` the first `]` pops the inner frame
      // and allows a comma, the comma leads back to the outer loop for 2, and the last `]` empties
      // the stack.
      if ((*c == ']' && frame == '[') || (*c == '}' && frame == '{')) {
        ++index_;
        frames.pop_back();
        if (frames.empty()) return Unit{};
        accept_comma = true;
        continue;
      }
      if (accept_comma) {
        return make_err(peek_error(frame == '[' ? "expected `,` or `]`" : "expected `,` or `}`"));
      }
      break;
    }
    if (frames.back() == '{') {
      auto c = skip_whitespace();
      if (!c) return make_err(peek_error(std::string(kEofObject)));
      if (*c != '"') return make_err(peek_error("key must be a string"));
      ++index_;
      auto s = skip_string();
      if (!s) return s;
      auto colon = object_colon();
      if (!colon) return colon;
    }
  }
}

// Consumes the `]` that next_element left unread. Anything else means the caller stopped before
// the list was exhausted, and the fault distinguishes a trailing comma from further elements.
JsonStep JsonCursor::end_seq() {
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

JsonStep JsonCursor::end_map() {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofObject)));
  if (*c == '}') {
    ++index_;
    return Unit{};
  }
  if (*c == ',') return make_err(peek_error("trailing comma"));
  return make_err(peek_error("trailing characters"));
}

// Moves to the next member and returns true, or returns false with the closer still unread.
// `first` starts true and is cleared by the first member, after which a comma is required. A comma
// in first position is not rejected here: the cursor stays on it, and the key or value read next
// fails.
Result<bool, JsonFault> JsonCursor::next_member(bool& first, char close) {
  const bool list = close == ']';
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(list ? kEofList : kEofObject)));
  if (*c == close) return false;
  if (*c == ',' && !first) {
    ++index_;
    c = skip_whitespace();
  } else if (first) {
    first = false;
  } else {
    return make_err(peek_error(list ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
  if (!c) return make_err(peek_error(std::string(kJsonEofValue)));
  // Reached with the closer only after a comma, since a closer without one has already returned
  // false.
  if (*c == close) return make_err(peek_error("trailing comma"));
  return true;
}

Result<bool, JsonFault> JsonCursor::next_element(bool& first) { return next_member(first, ']'); }

Result<bool, JsonFault> JsonCursor::next_key(bool& first) {
  auto more = next_member(first, '}');
  if (!more || !*more) return more;
  // A true result means an unread byte exists, so the index is in range. The quote is consumed
  // below because parse_string starts inside the string.
  if (input_[index_] != '"') return make_err(peek_error("key must be a string"));
  ++index_;
  return true;
}

JsonStep JsonCursor::object_colon() {
  auto c = skip_whitespace();
  if (!c) return make_err(peek_error(std::string(kEofObject)));
  if (*c != ':') return make_err(peek_error("expected `:`"));
  ++index_;
  return Unit{};
}

JsonStep JsonCursor::end() {
  if (skip_whitespace()) return make_err(peek_error("trailing characters"));
  return Unit{};
}

}  // namespace ombrix

// --- values ----------------------------------------------------------------------

namespace ombrix {
namespace {

using json = nlohmann::json;

// Reads the scalar at the cursor into `out`, or opens the array or object
// there (true) for the caller to fill.
Result<bool, JsonFault> read_scalar_or_open(JsonCursor& cursor, json& out) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return make_err(cursor.peek_error(std::string(kJsonEofValue)));
  switch (*peek) {
    case 'n':
    case 't':
    case 'f': {
      cursor.eat();
      auto s = cursor.parse_ident(*peek == 'n' ? "ull" : *peek == 't' ? "rue" : "alse");
      if (!s) return make_err(std::move(s).error());
      if (*peek == 'n') {
        out = nullptr;
      } else {
        out = *peek == 't';
      }
      return false;
    }
    case '"': {
      cursor.eat();
      auto text = cursor.parse_string();
      if (!text) return make_err(std::move(text).error());
      out = std::move(*text);
      return false;
    }
    case '[':
    case '{': {
      // Entered before the bracket is consumed, so a recursion fault names the bracket. next_slot
      // gives the level back with leave() when the container closes.
      auto entered = cursor.enter();
      if (!entered) return make_err(std::move(entered).error());
      cursor.eat();
      out = json(*peek == '[' ? json::value_t::array : json::value_t::object);
      return true;
    }
    default: break;
  }
  if (*peek != '-' && !is_json_digit(*peek)) return make_err(cursor.peek_error("expected value"));
  const bool positive = *peek != '-';
  if (!positive) cursor.eat();
  auto number = cursor.parse_number(positive);
  if (!number) return make_err(cursor.fix(std::move(number).error()));
  switch (number->kind) {
    case JsonNumber::Kind::Unsigned: out = number->u; break;
    case JsonNumber::Kind::Negative: out = number->i; break;
    case JsonNumber::Kind::Float: out = number->f; break;
  }
  return false;
}

// One level of nesting: the array or object being filled, and the flag that next_element or
// next_key clears at its first member.
struct OpenContainer {
  json* node;
  bool first = true;
};

// The slot for the next member of the innermost open container, closing
// every container that ends here; nullptr once the outermost has closed.
Result<json*, JsonFault> next_slot(JsonCursor& cursor, std::vector<OpenContainer>& open) {
  // With nothing open, as after a top-level scalar, the loop is skipped and nullptr ends the
  // parse. Otherwise one call may close several containers: after the 1 in `[[1]]` it closes both.
  while (!open.empty()) {
    OpenContainer& top = open.back();
    const bool is_array = top.node->is_array();
    auto more = is_array ? cursor.next_element(top.first) : cursor.next_key(top.first);
    if (!more) return make_err(std::move(more).error());
    if (*more && is_array) return &top.node->get_ref<json::array_t&>().emplace_back();
    if (*more) {
      auto key = cursor.parse_string();
      if (!key) return make_err(std::move(key).error());
      auto colon = cursor.object_colon();
      if (!colon) return make_err(std::move(colon).error());
      // A repeated key lands on the earlier member, which the new value replaces.
      return &top.node->get_ref<json::object_t&>()[std::move(*key)];
    }
    cursor.leave();
    auto closed = is_array ? cursor.end_seq() : cursor.end_map();
    if (!closed) return make_err(cursor.fix(std::move(closed).error()));
    open.pop_back();
  }
  return nullptr;
}

}  // namespace

// Builds one value in `out`. For `{"a":[1]}` the slot is first `out`, then the member "a", then
// the array's first element, and then nullptr. A fault leaves `out` partly filled. Text after the
// value is not examined; JsonCursor::end() does that.
JsonStep read_json_value(JsonCursor& cursor, json& out) {
  // Parents are never written while a child is open, so the pointers into
  // their element storage stay valid until the child closes.
  std::vector<OpenContainer> open;
  json* slot = &out;
  while (slot != nullptr) {
    auto opened = read_scalar_or_open(cursor, *slot);
    if (!opened) return make_err(std::move(opened).error());
    if (*opened) open.push_back({slot});
    auto next = next_slot(cursor, open);
    if (!next) return make_err(std::move(next).error());
    slot = *next;
  }
  return Unit{};
}

}  // namespace ombrix
