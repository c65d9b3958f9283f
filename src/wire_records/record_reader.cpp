/*
 * Reads parsed JSON values into typed records and words the refusals. parse_json_value makes the
 * value from text, read_record sends an object or an array to its own reader, and these walk a
 * RecordShape whose field readers end in the scalar readers below. Tagged values are first split
 * into a variant index and the remaining members. Reading stops at the first fault, and a failed
 * read can leave the target partly filled, so callers must discard it. Messages depend on the
 * order of the checks, so moving a check can change which fault is reported.
 */
#include "wire_records/record_reader.h"

#include <bitset>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace ombrix {

namespace {

using nlohmann::json;

// --- Found-part rendering ---------------------------------------------------

// Shortest round-trip digits of a finite, non-zero |value| with the decimal
// exponent of the first digit.
struct Decimal {
  // The digits without the point, first digit first: 12.5 is held as "125" with exponent 1.
  std::string digits;
  int exponent = 0;
};

// Formats in scientific notation and takes the text apart at the 'e'. For 1500 the text is
// "1.5e+03", which gives the digits "15" and exponent 3. The buffer is ample for the shortest form
// of a double, which needs fewer than 30 characters.
Decimal shortest_decimal(double magnitude) {
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof(buffer), magnitude,
                              std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  Decimal decimal;
  std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') decimal.digits.push_back(c);
  }
  std::string_view exponent = text.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus sign, so the plus has to go or the exponent
  // would stay 0.
  if (!exponent.empty() && exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), decimal.exponent);
  return decimal;
}

// Plain notation for magnitudes from 1e-5 up to below 1e16, exponent
// notation outside; whole numbers keep ".0" so that a float never reads as
// an integer in a refusal.
std::string float_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  std::string out = std::signbit(value) ? "-" : "";
  // Zero leaves early because the digit and exponent arithmetic below needs a non-zero magnitude.
  // The sign is already in place, so negative zero reads "-0.0".
  if (value == 0) return out + "0.0";
  Decimal decimal = shortest_decimal(std::fabs(value));
  const auto length = static_cast<int>(decimal.digits.size());
  const int kk = decimal.exponent + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;            // |value| = digits * 10^k
  // A whole number that needs only zeros added: 1500 has digits "15", kk 4 and k 2, giving
  // "1500.0".
  if (k >= 0 && kk <= 16) {
    out += decimal.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    // The point falls inside the digits: 12.5 has kk 2, so two digits go before the point and the
    // rest after it.
    out += decimal.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += decimal.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Below one, -kk zeros follow the point: 0.00125 has digits "125" and kk -2, giving two zeros
    // and then the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += decimal.digits;
  } else {
    // One digit before the point, and the point only if more digits follow: 1.25e20 stays
    // "1.25e20", and 1e16 gives "1e16" without ".0".
    out += decimal.digits.front();
    if (length > 1) {
      out += '.';
      out += decimal.digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_hex_escape(std::string& out, unsigned code) {
  char buffer[16];
  std::snprintf(buffer, sizeof(buffer), "\\u{%x}", code);
  out += buffer;
}

// The received text in double quotes with quotes, backslashes and control
// characters (C0, DEL, C1) escaped, so a refusal stays one printable line.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Taken as unsigned because plain char may be signed, in which case the comparisons with 0x7f
    // and above would go wrong.
    const auto byte = static_cast<unsigned char>(text[i]);
    // The named escapes continue with the next byte; only the default case leaves the switch and
    // reaches the range checks below.
    switch (byte) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7f) {
      append_hex_escape(out, byte);
    } else if (byte == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      append_hex_escape(out, static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(byte);
    }
  }
  out += '"';
  return out;
}

std::string quoted_name(std::string_view name) {
  std::string out = "`";
  out += name;
  out += '`';
  return out;
}

// --- Numbers ----------------------------------------------------------------

struct NumberView {
  // Tells which one of the three values below is set; the others keep their zero.
  enum class Kind { Unsigned, Negative, Float, NotNumber };
  Kind kind = Kind::NotNumber;
  std::uint64_t unsigned_value = 0;
  std::int64_t negative_value = 0;
  double float_value = 0;
};

// Brings the library's signed and unsigned storage to one form, so that 5 is Unsigned however it
// was stored. The unsigned test must come first: is_number_integer is true for unsigned values
// too, and reading a value above the signed maximum as int64 would turn it negative.
NumberView number_view(const json& value) {
  NumberView view;
  if (value.is_number_unsigned()) {
    view.kind = NumberView::Kind::Unsigned;
    view.unsigned_value = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) {
      view.kind = NumberView::Kind::Unsigned;
      view.unsigned_value = static_cast<std::uint64_t>(signed_value);
    } else {
      view.kind = NumberView::Kind::Negative;
      view.negative_value = signed_value;
    }
  } else if (value.is_number_float()) {
    view.kind = NumberView::Kind::Float;
    view.float_value = value.get<double>();
  }
  return view;
}

// Separates two refusals: an integer outside the range of Int is an invalid value, and anything
// that is not an integer is an invalid type. For a uint8 target, 256 is the first and 3.0 the
// second, since a float is not converted even when it is whole. The target is written only on
// success.
template <typename Int>
ReadStatus read_integer(const json& value, Int& out, std::string_view expected) {
  const NumberView number = number_view(value);
  switch (number.kind) {
    case NumberView::Kind::Unsigned:
      // Compared as 64-bit unsigned before the cast, so nothing is cut off. The maximum of Int is
      // never negative, so its conversion is exact.
      if (number.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return make_err(RecordReadError::invalid_value(value, expected));
      }
      out = static_cast<Int>(number.unsigned_value);
      return Unit{};
    case NumberView::Kind::Negative:
      // For an unsigned target no negative number fits, so there is no minimum to compare with.
      if constexpr (std::is_unsigned_v<Int>) {
        return make_err(RecordReadError::invalid_value(value, expected));
      } else {
        if (number.negative_value < static_cast<std::int64_t>(std::numeric_limits<Int>::min())) {
          return make_err(RecordReadError::invalid_value(value, expected));
        }
        out = static_cast<Int>(number.negative_value);
        return Unit{};
      }
    case NumberView::Kind::Float:
    case NumberView::Kind::NotNumber:
      break;
  }
  return make_err(RecordReadError::invalid_type(value, expected));
}

// --- Records ----------------------------------------------------------------

std::optional<std::size_t> field_index(const RecordShape& shape, std::string_view key) {
  // The position returned is used to index shape.fields, so keys and fields must be parallel
  // lists.
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    if (shape.keys[i] == key) return i;
  }
  return std::nullopt;
}

// Reports the first gap in field order, not in the order of the input. Fields that are not
// required are passed over and their members stay as they were, so the record must start out with
// its defaults.
ReadStatus first_missing_required(const RecordShape& shape, const std::bitset<kMaxRecordFields>& met) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!met[i] && shape.fields[i].presence == Presence::Required) {
      return make_err(RecordReadError::missing_field(shape.fields[i].key));
    }
  }
  return Unit{};
}

}  // namespace

// --- RecordReadError --------------------------------------------------------

RecordReadError RecordReadError::invalid_type(const json& found, std::string_view expected) {
  std::string message = "invalid type: " + describe_found(found) + ", expected ";
  message += expected;
  return {std::move(message)};
}

// For a value of an acceptable kind that is itself not allowed, such as an integer out of range; a
// wrong kind goes to invalid_type.
RecordReadError RecordReadError::invalid_value(const json& found, std::string_view expected) {
  std::string message = "invalid value: " + describe_found(found) + ", expected ";
  message += expected;
  return {std::move(message)};
}

RecordReadError RecordReadError::invalid_length(std::size_t length, std::string_view expected) {
  std::string message = "invalid length " + std::to_string(length) + ", expected ";
  message += expected;
  return {std::move(message)};
}

RecordReadError RecordReadError::missing_field(std::string_view key) {
  return {"missing field " + quoted_name(key)};
}

RecordReadError RecordReadError::duplicate_field(std::string_view key) {
  return {"duplicate field " + quoted_name(key)};
}

// A shape without keys gets its own ending, as there is nothing to list: key "a" on an empty
// record gives "unknown field `a`, there are no fields".
RecordReadError RecordReadError::unknown_field(std::string_view key,
                                               std::span<const std::string_view> expected_keys) {
  std::string message = "unknown field " + quoted_name(key);
  message += expected_keys.empty() ? ", there are no fields"
                                   : ", expected " + expected_names(expected_keys);
  return {std::move(message)};
}

RecordReadError RecordReadError::unknown_variant(std::string_view text,
                                                 std::span<const std::string_view> variants) {
  return {unknown_variant_message(text, variants)};
}

RecordReadError RecordReadError::untagged_mismatch(std::string_view enum_name) {
  return {"data did not match any variant of untagged enum " + std::string(enum_name)};
}

// Scalars are shown with their value, containers only by kind, so a refusal does not repeat a
// whole array or object. The integer 7 reads "integer `7`", the float 7 reads "floating point
// `7.0`".
std::string describe_found(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case json::value_t::number_unsigned:
    case json::value_t::number_integer: {
      // Goes through number_view so that both integer storages print alike, with the full unsigned
      // range kept.
      const NumberView number = number_view(value);
      return "integer `" +
             (number.kind == NumberView::Kind::Negative ? std::to_string(number.negative_value)
                                                        : std::to_string(number.unsigned_value)) +
             "`";
    }
    case json::value_t::number_float:
      return "floating point `" + float_text(value.get<double>()) + "`";
    case json::value_t::string:
      return "string " + quoted_text(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::binary:
      return "byte array";
  }
  return "null";
}

// --- Scalar kinds -----------------------------------------------------------

ReadStatus ValueReader<std::string>::read(const json& value, std::string& out, ReadMode) {
  if (!value.is_string()) return make_err(RecordReadError::invalid_type(value, expected));
  out = value.get_ref<const std::string&>();
  return Unit{};
}

ReadStatus ValueReader<bool>::read(const json& value, bool& out, ReadMode) {
  if (!value.is_boolean()) return make_err(RecordReadError::invalid_type(value, expected));
  out = value.get<bool>();
  return Unit{};
}

ReadStatus ValueReader<std::uint8_t>::read(const json& value, std::uint8_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

ReadStatus ValueReader<std::uint32_t>::read(const json& value, std::uint32_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

ReadStatus ValueReader<std::uint64_t>::read(const json& value, std::uint64_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

// Same range check as the uint64 reader; what sets it apart is the expected text of its own class,
// which ends up in the refusal.
ReadStatus UsizeReader::read(const json& value, std::uint64_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

ReadStatus ValueReader<std::int32_t>::read(const json& value, std::int32_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

ReadStatus ValueReader<std::int64_t>::read(const json& value, std::int64_t& out, ReadMode) {
  return read_integer(value, out, expected);
}

// Takes integers as well as floats, unlike the integer readers, which take no floats. Integers
// beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
ReadStatus ValueReader<double>::read(const json& value, double& out, ReadMode) {
  const NumberView number = number_view(value);
  switch (number.kind) {
    case NumberView::Kind::Unsigned:
      out = static_cast<double>(number.unsigned_value);
      return Unit{};
    case NumberView::Kind::Negative:
      out = static_cast<double>(number.negative_value);
      return Unit{};
    case NumberView::Kind::Float:
      out = number.float_value;
      return Unit{};
    case NumberView::Kind::NotNumber:
      break;
  }
  return make_err(RecordReadError::invalid_type(value, expected));
}

// Accepts any value, null included, and keeps a full copy.
ReadStatus ValueReader<json>::read(const json& value, json& out, ReadMode) {
  out = value;
  return Unit{};
}

// Accepts a name as a string, or an object whose single key is the name and whose value stands for
// "no content". With names "a" and "b", both "b" and {"b":null} give index 1. An object with no
// key or several is refused before any name is looked at.
Result<std::size_t, RecordReadError> read_variant_index(const json& value,
                                                        std::span<const std::string_view> names,
                                                        ReadMode mode) {
  auto match = [&](std::string_view text) -> Result<std::size_t, RecordReadError> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) return i;
    }
    return make_err(RecordReadError::unknown_variant(text, names));
  };
  if (value.is_string()) return match(value.get_ref<const std::string&>());
  if (value.is_object()) {
    if (value.size() != 1) {
      return make_err(RecordReadError::invalid_value(value, "map with a single key"));
    }
    const auto& [key, unit] = *value.get_ref<const json::object_t&>().begin();
    // The name is checked before its content, so an unknown name is reported even if the content
    // is wrong too.
    auto index = match(key);
    if (!index) return index;
    // In buffered mode an empty object also counts as no content; in parsed mode only null does.
    const bool buffered_unit = mode == ReadMode::Buffered && unit.is_object() && unit.empty();
    if (!unit.is_null() && !buffered_unit) {
      return make_err(RecordReadError::invalid_type(unit, "unit"));
    }
    return index;
  }
  return make_err(RecordReadError::invalid_type(value, "string or map"));
}

// --- Records ----------------------------------------------------------------

namespace record_detail {

// Caps the memory reserved up front at 1 MiB, whatever length is announced. For 32-byte elements
// the limit is 32768: a list of 100 reserves 100, a list of a million reserves 32768 and grows
// from there. An element size of 0 is taken as 1 to avoid dividing by zero.
std::size_t cautious_reserve(std::size_t element_count, std::size_t element_size) {
  constexpr std::size_t kMaxPreallocatedBytes = 1024 * 1024;
  const std::size_t limit = kMaxPreallocatedBytes / (element_size == 0 ? 1 : element_size);
  return element_count < limit ? element_count : limit;
}

// The mode changes only the wording. Four elements where three were taken give "expected fewer
// elements in array" in parsed mode and "expected 3 elements in sequence" otherwise.
RecordReadError surplus_elements(std::size_t array_length, std::size_t taken, ReadMode mode) {
  if (mode == ReadMode::Parsed) {
    return RecordReadError::invalid_length(array_length, "fewer elements in array");
  }
  return RecordReadError::invalid_length(
      array_length, std::to_string(taken) + (taken == 1 ? " element in sequence"
                                                        : " elements in sequence"));
}

std::string length_description(std::string_view description, std::size_t field_count) {
  std::string out(description);
  out += " with " + std::to_string(field_count) + (field_count == 1 ? " element" : " elements");
  return out;
}

// Ends the program on a bad table, because the table belongs to the program and not to the input.
// The field limit is the size of the bitsets in which the readers mark the keys they met. With a
// repeated key, field_index would find only the first entry and the second field could never be
// filled.
void check_key_table(const RecordShape& shape) {
  if (shape.fields.size() > kMaxRecordFields) {
    std::fprintf(stderr, "key table of %s has too many fields\n", shape.description.c_str());
    std::abort();
  }
  for (std::size_t i = 0; i < shape.keys.size(); ++i) {
    for (std::size_t j = i + 1; j < shape.keys.size(); ++j) {
      if (shape.keys[i] == shape.keys[j]) {
        std::fprintf(stderr, "key table of %s repeats a key\n", shape.description.c_str());
        std::abort();
      }
    }
  }
}

// The record pointer carries no type, so it must point to the type that the shape's field readers
// were made for.
ReadStatus read_record(const RecordShape& shape, const json& value, void* record, ReadMode mode) {
  if (value.is_object()) return read_record_object(shape, value, record, mode);
  if (value.is_array()) return read_record_array(shape, value, record, mode);
  return make_err(RecordReadError::invalid_type(value, shape.description));
}

ReadStatus read_record_object(const RecordShape& shape, const json& object, void* record,
                              ReadMode mode) {
  if (!object.is_object()) return make_err(RecordReadError::invalid_type(object, shape.description));
  std::bitset<kMaxRecordFields> met;
  // std::map keeps the members in ascending byte order of their keys, which
  // fixes which of several faults is reported.
  for (const auto& [key, value] : object.get_ref<const json::object_t&>()) {
    const auto index = field_index(shape, key);
    if (!index) {
      if (shape.unknown_keys == UnknownKeys::Refuse) {
        // Reported when the key is reached, so the order of the keys decides. For a record with
        // the one key "workbookId", {"workbookId":5,"zoom":1} reports the wrong type and not the
        // unknown key.
        return make_err(RecordReadError::unknown_field(key, shape.keys));
      }
      continue;
    }
    // No test for repeats is needed, since a parsed object holds each key once.
    met.set(*index);
    auto status = shape.fields[*index].read(value, record, mode);
    if (!status) return status;
  }
  // Missing keys are looked for only after all given members were read, so a bad value is reported
  // ahead of a missing field.
  return first_missing_required(shape, met);
}

// Position i of the array belongs to field i of the shape, so the declaration order of the fields
// is part of the accepted format.
ReadStatus read_record_array(const RecordShape& shape, const json& array, void* record,
                             ReadMode mode) {
  if (!array.is_array()) return make_err(RecordReadError::invalid_type(array, shape.description));
  const std::size_t length = array.size();
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    const FieldShape& field = shape.fields[i];
    if (i >= length) {
      // Only defaulted fields may be left off the end. An optional field counts as missing here,
      // although the object form accepts its absence.
      if (field.presence == Presence::Defaulted) continue;
      return make_err(RecordReadError::invalid_length(i, shape.length_description));
    }
    auto status = field.read(array[i], record, mode);
    if (!status) return status;
  }
  // Checked last, so a bad element within the known positions is reported before the surplus.
  if (length > shape.fields.size()) {
    return make_err(surplus_elements(length, shape.fields.size(), mode));
  }
  return Unit{};
}

// Reads name and text pairs, where a name can occur more than once. Unknown names are skipped
// whatever the shape says about unknown keys, and a repeated known name is refused before its
// second text is read.
ReadStatus read_record_pairs(const RecordShape& shape,
                             std::span<const std::pair<std::string, std::string>> params,
                             void* record) {
  std::bitset<kMaxRecordFields> met;
  for (const auto& [name, text] : params) {
    const auto index = field_index(shape, name);
    if (!index) continue;
    if (met.test(*index)) return make_err(RecordReadError::duplicate_field(name));
    met.set(*index);
    // The text is handed over as a JSON string and not parsed, so "5" stays a string and an
    // integer field would refuse it.
    auto status = shape.fields[*index].read(json(text), record, ReadMode::Parsed);
    if (!status) return status;
  }
  return first_missing_required(shape, met);
}

}  // namespace record_detail

// --- Tagged enumerations ------------------------------------------------------

Result<TaggedValue, RecordReadError> take_apart_tagged(const json& value, std::string_view tag_key,
                                                       std::string_view enum_name,
                                                       std::span<const std::string_view> variants) {
  // Shared by the object and the array form, so both refuse a bad tag in the same words. A tag
  // that is not a string is a wrong type, an unlisted string an unknown variant.
  auto read_tag = [&](const json& tag) -> Result<std::size_t, RecordReadError> {
    if (!tag.is_string()) return make_err(RecordReadError::invalid_type(tag, "variant identifier"));
    const auto& text = tag.get_ref<const std::string&>();
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == text) return i;
    }
    return make_err(RecordReadError::unknown_variant(text, variants));
  };

  TaggedValue tagged;
  if (value.is_object()) {
    const auto& members = value.get_ref<const json::object_t&>();
    const auto tag = members.find(std::string(tag_key));
    if (tag == members.end()) return make_err(RecordReadError::missing_field(tag_key));
    auto index = read_tag(tag->second);
    if (!index) return make_err(std::move(index).error());
    tagged.variant = *index;
    // Set to an empty object first, because a default json value is null: with only the tag given,
    // the variant's reader must still receive an object.
    tagged.rest = json::object();
    for (const auto& [key, member] : members) {
      if (key != tag_key) tagged.rest.emplace(key, member);
    }
    return tagged;
  }
  if (value.is_array()) {
    // The tag is the first element, so an empty array is reported as lacking the tag key, like an
    // object without it.
    if (value.empty()) return make_err(RecordReadError::missing_field(tag_key));
    auto index = read_tag(value[0]);
    if (!index) return make_err(std::move(index).error());
    tagged.variant = *index;
    // Starts as an empty array for the same reason. ["document.insert_text",0,4,"x"] yields
    // variant 2 and the rest [0,4,"x"], whose positions then match the variant's own fields.
    tagged.rest = json::array();
    for (std::size_t i = 1; i < value.size(); ++i) tagged.rest.push_back(value[i]);
    return tagged;
  }
  return make_err(
      RecordReadError::invalid_type(value, "internally tagged enum " + std::string(enum_name)));
}

// --- Parsing ------------------------------------------------------------------

Result<json, JsonTextError> parse_json_value(std::string_view text, JsonTextLimits limits) {
  // Checked before parsing, so an oversized text costs no parsing work. A text of exactly
  // max_bytes is still accepted.
  if (text.size() > limits.max_bytes) {
    return make_err(JsonTextError{JsonTextError::Kind::TooLarge,
                                  "JSON text is longer than " + std::to_string(limits.max_bytes) +
                                      " bytes"});
  }
  auto parsed = parse_json(text, limits.max_depth);
  if (parsed) return std::move(parsed).value();
  // Depth is the one parser fault kept apart; all others are reported as Syntax. The kind is read
  // before the error's message is moved out.
  const auto kind = parsed.error().kind == JsonParseError::Kind::TooDeep ? JsonTextError::Kind::TooDeep
                                                                         : JsonTextError::Kind::Syntax;
  return make_err(JsonTextError{kind, std::move(parsed).error().message});
}

}  // namespace ombrix
