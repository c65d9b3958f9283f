/*
 * Decodes the value at a JSON cursor into typed output and words the faults met on the way.
 * read_record picks the array or object walk by the opening bracket, the walk calls the read
 * functions held in the RecordDef, and a field that is itself a record or container comes back
 * through the same functions. Containers keep one order: check the bracket, enter, eat it, read
 * the body, then close_container. The output may be partly filled when a fault comes back.
 */
#include "knowledge/providers/wire_decoder.h"

#include <limits>

#include "wire_records/record_reader.h"

namespace ombrix::knowledge::wire {
namespace {

// Re-escapes decoded text so that a fault message can quote it. The loop variable is unsigned so
// that bytes from 0x80 up fail the `c < 0x20` test and pass through unchanged, which keeps
// multi-byte UTF-8 sequences whole.
std::string json_escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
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

// The fault leaves here with no position; it has to pass through the cursor's fix to get one.
Fault invalid_type(std::string found, std::string_view expected) {
  return Fault{"invalid type: " + found + ", expected " + std::string(expected)};
}

std::string describe_number(const Number& number) {
  switch (number.kind) {
    case Number::Kind::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Kind::Negative: return "integer `" + std::to_string(number.i) + "`";
    case Number::Kind::Float: return describe_found(nlohmann::json(number.f));
  }
  // Reached only if kind holds a value outside the enumerators, since each case returns.
  return {};
}

Fault invalid_number_type(const Number& number, std::string_view expected) {
  return invalid_type(describe_number(number), expected);
}

Fault missing_field(std::string_view key) { return Fault{"missing field `" + std::string(key) + "`"}; }

Fault duplicate_field(std::string_view key) { return Fault{"duplicate field `" + std::string(key) + "`"}; }

// The "invalid type: <found>, expected <expected>" fault for the value at
// the cursor, which is read (scalars) or left (arrays and objects).
Fault invalid_type_here(Cursor& cursor, std::string_view expected) {
  // A malformed scalar returns its own fault in place of the type fault: `nul` in a string field
  // is refused as a broken literal, not as null.
  Fault fault;
  switch (cursor.peek_or_null()) {
    case 'n': {
      cursor.eat();
      auto s = cursor.parse_ident("ull");
      if (!s) return std::move(s).error();
      fault = invalid_type("null", expected);
      break;
    }
    case 't': {
      cursor.eat();
      auto s = cursor.parse_ident("rue");
      if (!s) return std::move(s).error();
      fault = invalid_type("boolean `true`", expected);
      break;
    }
    case 'f': {
      cursor.eat();
      auto s = cursor.parse_ident("alse");
      if (!s) return std::move(s).error();
      fault = invalid_type("boolean `false`", expected);
      break;
    }
    case '-':
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': case '8': case '9': {
      const bool positive = cursor.peek_or_null() != '-';
      // parse_number(false) starts after the minus, so the sign is eaten first. The whole number
      // is then read so that the message can quote it.
      if (!positive) cursor.eat();
      auto number = cursor.parse_number(positive);
      if (!number) return std::move(number).error();
      fault = invalid_number_type(*number, expected);
      break;
    }
    case '"': {
      cursor.eat();
      auto text = cursor.parse_string();
      if (!text) return std::move(text).error();
      fault = invalid_type("string \"" + json_escaped(*text) + "\"", expected);
      break;
    }
    // Nothing is eaten for a bracket, so fix takes its position from a cursor still at the
    // container's start.
    case '[': fault = invalid_type("sequence", expected); break;
    case '{': fault = invalid_type("map", expected); break;
    default: return cursor.peek_error("expected value");
  }
  return cursor.fix(std::move(fault));
}

// Reads a number at the cursor for a numeric field; anything else is the
// wrong type.
Result<Number, Fault> read_number(Cursor& cursor, std::string_view expected) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return make_err(cursor.peek_error(std::string(kJsonEofValue)));
  if (*peek == '-') {
    cursor.eat();
    auto number = cursor.parse_number(false);
    if (!number) return make_err(cursor.fix(std::move(number).error()));
    return number;
  }
  if (is_json_digit(*peek)) {
    auto number = cursor.parse_number(true);
    if (!number) return make_err(cursor.fix(std::move(number).error()));
    return number;
  }
  return make_err(invalid_type_here(cursor, expected));
}

// Takes integers from 0 to max. A negative or too large integer is an "invalid value", while a
// number parsed as a float is an "invalid type", even if its value is whole. `out` is written only
// on success.
Step read_unsigned(Cursor& cursor, std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  auto number = read_number(cursor, expected);
  if (!number) return make_err(std::move(number).error());
  switch (number->kind) {
    case Number::Kind::Unsigned:
      // With the u32 limit of 4294967295, input 4294967296 stops here; with the 64-bit limit the
      // test is never true.
      if (number->u > max) {
        return make_err(cursor.fix(Fault{"invalid value: integer `" + std::to_string(number->u) + "`, expected " +
                                         std::string(expected)}));
      }
      out = number->u;
      return Unit{};
    case Number::Kind::Negative:
      return make_err(cursor.fix(
          Fault{"invalid value: integer `" + std::to_string(number->i) + "`, expected " + std::string(expected)}));
    case Number::Kind::Float:
      return make_err(cursor.fix(invalid_number_type(*number, expected)));
  }
  return Unit{};
}

// Matches values to def.fields by position, so the table's order is part of the format. The loop
// asks for no more values than the table lists; a surplus one is left for end_seq to meet.
Step visit_record_seq(Cursor& cursor, const RecordDef& def, void* record) {
  bool first = true;
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    auto more = cursor.next_element(first);
    if (!more) return make_err(std::move(more).error());
    if (!*more) {
      // Later fields ask next_element again at the uneaten closing bracket. With two required then
      // two defaulted fields, two values are enough; with one value, i is 1 and the fault reads
      // "invalid length 1", expecting 4 elements.
      if (def.fields[i].presence == Presence::Defaulted) continue;
      const std::size_t n = def.fields.size();
      return make_err(invalid_length(
          i, "struct " + def.name + " with " + std::to_string(n) + (n == 1 ? " element" : " elements")));
    }
    auto step = def.fields[i].read(cursor, record);
    if (!step) return step;
  }
  return Unit{};
}

Step visit_record_map(Cursor& cursor, const RecordDef& def, void* record) {
  std::vector<bool> seen(def.fields.size(), false);
  bool first = true;
  while (true) {
    auto more = cursor.next_key(first);
    if (!more) return make_err(std::move(more).error());
    if (!*more) break;
    auto key = cursor.parse_string();
    if (!key) return make_err(std::move(key).error());
    // An index equal to the field count means "not in the table", so it must be ruled out before
    // indexing `seen` or def.fields.
    std::size_t index = def.fields.size();
    for (std::size_t i = 0; i < def.fields.size(); ++i) {
      if (def.fields[i].key == *key) index = i;
    }
    // Tested before the colon, so a repeated known key is refused without reading its second
    // value. Repeats of unknown keys are not tracked.
    if (index < def.fields.size() && seen[index]) return make_err(duplicate_field(def.fields[index].key));
    auto colon = cursor.object_colon();
    if (!colon) return colon;
    if (index == def.fields.size()) {
      auto skipped = cursor.ignore_value();
      if (!skipped) return skipped;
      continue;
    }
    auto step = def.fields[index].read(cursor, record);
    if (!step) return step;
    seen[index] = true;
  }
  // Runs once the closing brace is in sight. If several required fields are absent, the first in
  // table order is named; an absent defaulted field keeps what the record already held.
  for (std::size_t i = 0; i < def.fields.size(); ++i) {
    if (!seen[i] && def.fields[i].presence == Presence::Required) return make_err(missing_field(def.fields[i].key));
  }
  return Unit{};
}

}  // namespace

Fault invalid_length(std::size_t length, std::string_view expected) {
  return Fault{"invalid length " + std::to_string(length) + ", expected " + std::string(expected)};
}

// --- readers ---------------------------------------------------------------------

Step Reader<std::string>::read(Cursor& cursor, std::string& out) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return make_err(cursor.peek_error(std::string(kJsonEofValue)));
  if (*peek != '"') return make_err(invalid_type_here(cursor, "a string"));
  cursor.eat();
  auto text = cursor.parse_string();
  if (!text) return make_err(cursor.fix(std::move(text).error()));
  out = std::move(*text);
  return Unit{};
}

Step Reader<float>::read(Cursor& cursor, float& out) {
  auto number = read_number(cursor, "f32");
  if (!number) return make_err(std::move(number).error());
  switch (number->kind) {
    // Integers are accepted for a float field, so `1` reads as 1.0; large ones are rounded to
    // float precision.
    case Number::Kind::Unsigned: out = static_cast<float>(number->u); break;
    case Number::Kind::Negative: out = static_cast<float>(number->i); break;
    case Number::Kind::Float: out = static_cast<float>(number->f); break;
  }
  return Unit{};
}

Step Reader<std::uint32_t>::read(Cursor& cursor, std::uint32_t& out) {
  std::uint64_t value = 0;
  // Reads into a 64-bit local first; the limit makes the later cast lossless, and `out` keeps its
  // old value on a fault.
  auto step = read_unsigned(cursor, value, std::numeric_limits<std::uint32_t>::max(), "u32");
  if (step) out = static_cast<std::uint32_t>(value);
  return step;
}

Step Reader<std::uint64_t>::read(Cursor& cursor, std::uint64_t& out) {
  return read_unsigned(cursor, out, std::numeric_limits<std::uint64_t>::max(), "u64");
}

// Same range as the 64-bit reader; only the type name in the fault differs.
Step UsizeReader::read(Cursor& cursor, std::uint64_t& out) {
  return read_unsigned(cursor, out, std::numeric_limits<std::uint64_t>::max(), "usize");
}

Step Reader<nlohmann::json>::read(Cursor& cursor, nlohmann::json& out) { return read_json_value(cursor, out); }

// On failure the caller returns at once. On success it must reach close_container, even with a
// failed body, or the nesting level is not given back.
Step open_container(Cursor& cursor, unsigned char bracket, std::string_view expected) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return make_err(cursor.peek_error(std::string(kJsonEofValue)));
  if (*peek != bracket) return make_err(invalid_type_here(cursor, expected));
  auto entered = cursor.enter();
  if (!entered) return entered;
  cursor.eat();
  return Unit{};
}

Step close_container(Cursor& cursor, Step body, bool is_list) {
  cursor.leave();
  // The closing bracket is tried even after a failed body, and before fix runs. A missing field
  // fault, which carries no position yet, is therefore placed after the record's closing brace.
  auto closed = is_list ? cursor.end_seq() : cursor.end_map();
  if (!body) return make_err(cursor.fix(std::move(body).error()));
  if (!closed) return make_err(cursor.fix(std::move(closed).error()));
  return Unit{};
}

Step read_record(Cursor& cursor, const RecordDef& def, void* record) {
  auto peek = cursor.skip_whitespace();
  if (!peek) return make_err(cursor.peek_error(std::string(kJsonEofValue)));
  if (*peek != '[' && *peek != '{') return make_err(invalid_type_here(cursor, "struct " + def.name));
  const bool is_list = *peek == '[';
  auto entered = cursor.enter();
  if (!entered) return entered;
  cursor.eat();
  Step body = is_list ? visit_record_seq(cursor, def, record) : visit_record_map(cursor, def, record);
  return close_container(cursor, std::move(body), is_list);
}

}  // namespace ombrix::knowledge::wire
