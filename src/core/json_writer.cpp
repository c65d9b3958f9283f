/*
 * Builds compact JSON text by appending to one string, tracking for each open container whether
 * its first element is still to come. Values, keys and opening brackets go through before_value,
 * which settles the comma before anything is appended. Closing calls only pop that state, so they
 * must pair with the opening calls, and a key must be followed by its value. A nlohmann::json tree
 * is walked recursively through these same methods, so both routes follow one set of rules.
 */
#include "core/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/utf8.h"

namespace ombrix {
namespace {

constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";


void append_escaped_control(std::string& out, unsigned char c) {
  switch (c) {
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u00";
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// Decimal digits and exponent of the shortest round-trip form, laid out the
// way serde_json/ryu lay them out: plain decimals for moderate exponents,
// scientific notation otherwise, always with a fraction or an exponent.
void append_float64(std::string& out, double value) {
  char scientific[64];
  auto [end, ec] = std::to_chars(scientific, scientific + sizeof scientific, value,
                                 std::chars_format::scientific);
  (void)ec;  // 64 bytes always suffice for a double
  std::string_view text(scientific, static_cast<std::size_t>(end - scientific));

  bool negative = false;
  // The sign is set aside so that only digits are collected below; negative zero keeps it and
  // comes out as -0.0.
  if (!text.empty() && text.front() == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e_pos = text.find('e');
  std::string_view mantissa = text.substr(0, e_pos);
  int exponent = 0;
  // from_chars accepts a leading minus but no plus, so a plus is stepped over; "e-05" reads as -5.
  std::from_chars(text.data() + e_pos + 1 + (text[e_pos + 1] == '+' ? 1 : 0),
                  text.data() + text.size(), exponent);
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  // value = 0.d1d2...dn * 10^kk, with k the exponent of the last digit.
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the text is 1.2345e+03: five digits and exponent 3, so k is -1 and kk, the position
  // of the decimal point within the digits, is 4.
  const int k = exponent - (length - 1);
  const int kk = length + k;

  if (negative) out.push_back('-');
  // Integral values: 1200 has digits 12, k 2 and kk 4, giving 1200.0. 1e15 has kk 16 and is still
  // written out; 1e16 has kk 17 and takes the last branch.
  if (0 <= k && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk), std::string::npos);
  } else if (-5 < kk && kk <= 0) {
    // 0.00001 has kk -4, so four zeros precede its digit; 0.000001 has kk -5 and becomes 1e-6
    // below.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1, std::string::npos);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
}

template <typename Integer>
void append_integer(std::string& out, Integer value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so the conversion always
  // fits.
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  // Bytes that go out as they are, copied a run at a time: answers carry
  // whole result texts through here, and a byte-by-byte append dominated.
  std::size_t copied = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    // An ASCII byte that reaches this point needs escaping, so it gets length 0 like a byte that
    // starts no valid sequence; a valid sequence just extends the pending run.
    const std::size_t length = c < 0x80 ? 0 : utf8_sequence_length(text, i);
    if (length != 0) {
      i += length;
      continue;
    }
    out.append(text, copied, i - copied);
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20) {
      append_escaped_control(out, c);
    } else {
      out += kReplacementCharacter;
    }
    // Only one byte is consumed, so scanning resumes right after a bad byte and each rejected byte
    // gets its own replacement character. For a"b the run "a" is flushed, the quote escaped, and
    // "b" left for the final append.
    copied = ++i;
  }
  out.append(text, copied, i - copied);
  out.push_back('"');
}

JsonWriter::JsonWriter() { out_.reserve(128); }

// A value right after a key takes no comma, because key() already settled it for the whole member.
// At the top level no container is open and nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_in_container_.empty()) {
    if (!first_in_container_.back()) out_.push_back(',');
    first_in_container_.back() = false;
  }
}

JsonWriter& JsonWriter::begin_object() {
  // Must run before the push: the comma belongs to the enclosing container, whose flag is still on
  // top here.
  before_value();
  out_.push_back('{');
  first_in_container_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs an open container, since popping an empty vector is undefined. The parent's flag was
  // cleared at the opening, so its next element gets a comma.
  first_in_container_.pop_back();
  out_.push_back('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_.push_back('[');
  first_in_container_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  first_in_container_.pop_back();
  out_.push_back(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  before_value();
  append_json_string(out_, name);
  out_.push_back(':');
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  before_value();
  append_json_string(out_, text);
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  before_value();
  append_integer(out_, value);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  append_integer(out_, value);
  return *this;
}

JsonWriter& JsonWriter::float64(double value) {
  // Checked before before_value, because null() calls it too; a second call after a key would put
  // a comma between the colon and the null.
  if (!std::isfinite(value)) return null();
  before_value();
  append_float64(out_, value);
  return *this;
}

JsonWriter& JsonWriter::number(double value) {
  constexpr double kMaxSafeInteger = 9007199254740991.0;
  // The range check keeps the cast exact and defined. 2^53 itself is outside it and is written as
  // 9007199254740992.0.
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kMaxSafeInteger) {
    return integer(static_cast<std::int64_t>(value));
  }
  return float64(value);
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json_text) {
  before_value();
  out_.append(json_text);
  return *this;
}

// Recurses once per nesting level, so call stack use grows with the depth of the value.
JsonWriter& JsonWriter::value(const nlohmann::json& value) {
  using Kind = nlohmann::json::value_t;
  switch (value.type()) {
    case Kind::null:
    case Kind::discarded:
      return null();
    case Kind::boolean:
      return boolean(value.get<bool>());
    case Kind::number_integer:
      return integer(value.get<std::int64_t>());
    case Kind::number_unsigned:
      return unsigned_integer(value.get<std::uint64_t>());
    case Kind::number_float:
      return float64(value.get<double>());
    case Kind::string:
      return string(value.get_ref<const std::string&>());
    case Kind::binary:
      // Never produced by our parser; written as the array of its bytes.
      begin_array();
      for (auto byte : value.get_binary()) unsigned_integer(byte);
      return end_array();
    case Kind::array:
      begin_array();
      for (const auto& element : value) this->value(element);
      return end_array();
    case Kind::object:
      begin_object();
      for (const auto& [name, member_value] : value.items()) {
        key(name);
        this->value(member_value);
      }
      return end_object();
  }
  return null();
}

JsonWriter& JsonWriter::optional_member(std::string_view name,
                                        const std::optional<std::string>& text) {
  // An absent member touches neither the text nor the comma state, so the next member is placed as
  // if this call had not been made.
  if (text) member(name, std::string_view(*text));
  return *this;
}

JsonWriter& JsonWriter::optional_member(std::string_view name,
                                        const std::optional<std::int64_t>& value) {
  if (value) member(name, *value);
  return *this;
}

JsonWriter& JsonWriter::optional_member(std::string_view name,
                                        const std::optional<std::uint64_t>& value) {
  if (value) member(name, *value);
  return *this;
}

JsonWriter& JsonWriter::nullable_member(std::string_view name,
                                        const std::optional<std::string>& text) {
  key(name);
  return text ? string(*text) : null();
}

std::string to_json_text(const nlohmann::json& value) {
  JsonWriter writer;
  writer.value(value);
  return writer.take();
}

}  // namespace ombrix
