#pragma once
// Typed records read from parsed JSON values by one set of rules.
//
// Each record type carries a key table: its name and, in declaration order,
// one entry per field with the key, the value kind (taken from the member's
// C++ type) and a presence rule. One generic reader serves both forms of
// every record: a JSON object (members met in ascending byte order of their
// keys, matched exactly) and a JSON array (elements in declaration order).
// The first fault ends a read; nothing of a partly read record survives.
// Refusal texts are fixed byte for byte because the front end and AI clients
// are shown them; they carry no position and no path.
//
// Number kinds: an integer written without fraction or exponent within
// 0..2^64-1 is unsigned, one within -2^63..-1 is negative, and everything
// else (fractions, exponents, "-0", integers beyond 64 bits) is a float.
// parse_json_value() below produces values with exactly these kinds.
// nlohmann's own parser reads "-0" as a signed integer zero; readers treat a
// signed integer that is not negative as unsigned, so values built in code
// behave as written.
//
// Declaring a record:
//
//   struct WorkbookRenameInput {
//     std::string workbook_id;
//     std::string display_name;
//     static const RecordSpec<WorkbookRenameInput>& record_spec();
//   };
//
//   const RecordSpec<WorkbookRenameInput>& WorkbookRenameInput::record_spec() {
//     using R = WorkbookRenameInput;
//     static const RecordSpec<R> spec{"WorkbookRenameInput",
//                                     {required_field<&R::workbook_id>("workbookId"),
//                                      required_field<&R::display_name>("displayName")}};
//     return spec;
//   }

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "core/result.h"
#include "core/variant_names.h"
#include "core/wire_text.h"

namespace ombrix {

// ---------------------------------------------------------------------------
// Refusals

struct RecordReadError {
  std::string message;

  // "invalid type: <found>, expected <expected>"
  static RecordReadError invalid_type(const nlohmann::json& found, std::string_view expected);
  // "invalid value: <found>, expected <expected>"
  static RecordReadError invalid_value(const nlohmann::json& found, std::string_view expected);
  // "invalid length <length>, expected <expected>"
  static RecordReadError invalid_length(std::size_t length, std::string_view expected);
  // "missing field `<key>`"
  static RecordReadError missing_field(std::string_view key);
  // "duplicate field `<key>`"
  static RecordReadError duplicate_field(std::string_view key);
  // "unknown field `<key>`, expected <list of keys>" or ", there are no fields".
  static RecordReadError unknown_field(std::string_view key,
                                       std::span<const std::string_view> expected_keys);
  // "unknown variant `<text>`, expected <list>" or ", there are no variants".
  static RecordReadError unknown_variant(std::string_view text,
                                         std::span<const std::string_view> variants);
  // "data did not match any variant of untagged enum <name>"
  static RecordReadError untagged_mismatch(std::string_view enum_name);

  bool operator==(const RecordReadError&) const = default;
};

using ReadStatus = Status<RecordReadError>;

// The found part of "invalid type" and "invalid value" refusals: "null",
// "boolean `true`", "integer `-7`", "floating point `2.0`" (shortest text that
// reads back, whole numbers keep ".0", exponent form from 1e16 and below
// 1e-5), "string \"a\\\"b\"" (quotes, backslashes and control characters
// escaped), "sequence" or "map".
std::string describe_found(const nlohmann::json& value);

// Key and variant lists as refusals show them: `expected_names` of
// core/variant_names.h.

// Where a value being read came from. Records taken out of a tagged or
// untagged enumeration (and everything nested in them) are read from a
// buffered copy, whose surplus-element refusal names how many elements were
// taken ("2 elements in sequence") instead of "fewer elements in array".
enum class ReadMode : std::uint8_t { Parsed, Buffered };

enum class Presence : std::uint8_t {
  // The key must be there in the object form, the element in the array form.
  Required,
  // The key may be missing from an object; the array element must be there
  // (null holds nothing). The member is a std::optional.
  Optional,
  // The key may be missing and the element left off the end of the array;
  // the member then keeps the value it has in a value-initialised record.
  Defaulted,
};

// Whether a record refuses object keys it does not declare (MCP tool inputs
// and their operation items do) or skips them unread (every other record).
enum class UnknownKeys : std::uint8_t { Skip, Refuse };

// ---------------------------------------------------------------------------
// Value kinds. ValueReader<T>::read(value, out, mode) reads one value of kind T
// into `out`; `expected` is the text refusals name for the kind.

template <typename T>
struct ValueReader;

template <typename T>
Result<T, RecordReadError> read_value(const nlohmann::json& value, ReadMode mode = ReadMode::Parsed);

template <>
struct ValueReader<std::string> {
  static constexpr std::string_view expected = "a string";
  static ReadStatus read(const nlohmann::json& value, std::string& out, ReadMode mode);
};

template <>
struct ValueReader<bool> {
  static constexpr std::string_view expected = "a boolean";
  static ReadStatus read(const nlohmann::json& value, bool& out, ReadMode mode);
};

template <>
struct ValueReader<std::uint8_t> {
  static constexpr std::string_view expected = "u8";
  static ReadStatus read(const nlohmann::json& value, std::uint8_t& out, ReadMode mode);
};

template <>
struct ValueReader<std::uint32_t> {
  static constexpr std::string_view expected = "u32";
  static ReadStatus read(const nlohmann::json& value, std::uint32_t& out, ReadMode mode);
};

template <>
struct ValueReader<std::uint64_t> {
  static constexpr std::string_view expected = "u64";
  static ReadStatus read(const nlohmann::json& value, std::uint64_t& out, ReadMode mode);
};

// The unsigned 64-bit fields whose refusals say "usize"; use as the reader
// argument of a field factory.
struct UsizeReader {
  static constexpr std::string_view expected = "usize";
  static ReadStatus read(const nlohmann::json& value, std::uint64_t& out, ReadMode mode);
};

template <>
struct ValueReader<std::int32_t> {
  static constexpr std::string_view expected = "i32";
  static ReadStatus read(const nlohmann::json& value, std::int32_t& out, ReadMode mode);
};

template <>
struct ValueReader<std::int64_t> {
  static constexpr std::string_view expected = "i64";
  static ReadStatus read(const nlohmann::json& value, std::int64_t& out, ReadMode mode);
};

// Any number; integers are converted to the nearest double.
template <>
struct ValueReader<double> {
  static constexpr std::string_view expected = "f64";
  static ReadStatus read(const nlohmann::json& value, double& out, ReadMode mode);
};

// Any JSON value, null included, kept exactly as parsed.
template <>
struct ValueReader<nlohmann::json> {
  static ReadStatus read(const nlohmann::json& value, nlohmann::json& out, ReadMode mode);
};

// Enumerations with wire texts (core/wire_text.h): a string equal to a wire
// text, or an object whose single key is a wire text and whose value is null.
// A value read from a buffered copy (ReadMode::Buffered) may also carry an
// empty object as that key's value, as the buffered copy cannot tell an empty
// map from a unit. Returns the member's position in declaration order.
Result<std::size_t, RecordReadError> read_variant_index(const nlohmann::json& value,
                                                        std::span<const std::string_view> names,
                                                        ReadMode mode = ReadMode::Parsed);

template <typename E>
concept WireEnum = std::is_enum_v<E> && requires { WireTexts<E>::texts; };

template <WireEnum E>
struct ValueReader<E> {
  static constexpr std::string_view expected = "string or map";
  static ReadStatus read(const nlohmann::json& value, E& out, ReadMode mode) {
    auto index = read_variant_index(value, WireTexts<E>::texts, mode);
    if (!index) return make_err(std::move(index).error());
    out = static_cast<E>(*index);
    return Unit{};
  }
};

// Null holds nothing; any other value is read as T.
template <typename T>
struct ValueReader<std::optional<T>> {
  static ReadStatus read(const nlohmann::json& value, std::optional<T>& out, ReadMode mode) {
    if (value.is_null()) {
      out.reset();
      return Unit{};
    }
    return ValueReader<T>::read(value, out.emplace(), mode);
  }
};

namespace record_detail {

// Room reserved up front for a list: never more than 1 MiB worth of
// elements, so a long array cannot make one large allocation before its
// elements have been read.
std::size_t cautious_reserve(std::size_t element_count, std::size_t element_size);

// The refusal of elements left over after the last expected one.
RecordReadError surplus_elements(std::size_t array_length, std::size_t taken, ReadMode mode);

}  // namespace record_detail

// A JSON array whose elements are read in order as T; the first refused
// element is the whole list's refusal.
template <typename T>
struct ValueReader<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static ReadStatus read(const nlohmann::json& value, std::vector<T>& out, ReadMode mode) {
    if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, expected));
    out.clear();
    out.reserve(record_detail::cautious_reserve(value.size(), sizeof(T)));
    for (const auto& element : value) {
      T item{};
      auto status = ValueReader<T>::read(element, item, mode);
      if (!status) return status;
      out.push_back(std::move(item));
    }
    return Unit{};
  }
};

// A JSON array of exactly N elements.
template <typename T, std::size_t N>
struct ValueReader<std::array<T, N>> {
  static std::string expected() { return "an array of length " + std::to_string(N); }
  static ReadStatus read(const nlohmann::json& value, std::array<T, N>& out, ReadMode mode) {
    if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, expected()));
    for (std::size_t i = 0; i < N; ++i) {
      if (i >= value.size()) return make_err(RecordReadError::invalid_length(i, expected()));
      auto status = ValueReader<T>::read(value[i], out[i], mode);
      if (!status) return status;
    }
    if (value.size() > N) return make_err(record_detail::surplus_elements(value.size(), N, mode));
    return Unit{};
  }
};

// A JSON array of exactly two elements.
template <typename A, typename B>
struct ValueReader<std::pair<A, B>> {
  static constexpr std::string_view expected = "a tuple of size 2";
  static ReadStatus read(const nlohmann::json& value, std::pair<A, B>& out, ReadMode mode) {
    if (!value.is_array()) return make_err(RecordReadError::invalid_type(value, expected));
    if (value.empty()) return make_err(RecordReadError::invalid_length(0, expected));
    auto first = ValueReader<A>::read(value[0], out.first, mode);
    if (!first) return first;
    if (value.size() < 2) return make_err(RecordReadError::invalid_length(1, expected));
    auto second = ValueReader<B>::read(value[1], out.second, mode);
    if (!second) return second;
    if (value.size() > 2) return make_err(record_detail::surplus_elements(value.size(), 2, mode));
    return Unit{};
  }
};

// ---------------------------------------------------------------------------
// Key tables

using FieldReadFn = ReadStatus (*)(const nlohmann::json& value, void* record, ReadMode mode);

struct RecordShape;

struct FieldShape {
  std::string_view key;
  Presence presence = Presence::Required;
  FieldReadFn read = nullptr;
  // What a command's help shows of the value, from the same reader: its kind
  // in words ("string", "array of integer (u32)", "one of \"a\", \"b\""),
  // and the key table of the record it holds (directly, in an optional or in
  // a list), when it holds one.
  std::string (*describe)() = nullptr;
  const RecordShape* (*nested)() = nullptr;
};

// The type-independent part of a key table, which the generic reader walks.
struct RecordShape {
  // "struct Name", or "struct variant Enum::Variant" for a variant's record.
  std::string description;
  // The array form's too-short expectation: description + " with N elements".
  std::string length_description;
  std::vector<FieldShape> fields;
  std::vector<std::string_view> keys;
  UnknownKeys unknown_keys = UnknownKeys::Skip;
};

inline constexpr std::size_t kMaxRecordFields = 64;

template <typename T>
struct FieldSpec {
  FieldShape shape;
};

template <typename T>
class RecordSpec {
 public:
  // A record named `name` ("struct <name>" in refusals). Keys must be unique;
  // at most kMaxRecordFields fields.
  RecordSpec(std::string_view name, std::initializer_list<FieldSpec<T>> fields,
             UnknownKeys unknown_keys = UnknownKeys::Skip)
      : shape_(make_shape("struct " + std::string(name), fields, unknown_keys)) {}

  // The record of a struct variant of an enumeration, named in refusals as
  // "struct variant <enum_name>::<variant_name>".
  static RecordSpec struct_variant(std::string_view enum_name, std::string_view variant_name,
                                   std::initializer_list<FieldSpec<T>> fields,
                                   UnknownKeys unknown_keys = UnknownKeys::Skip) {
    return RecordSpec(make_shape("struct variant " + std::string(enum_name) + "::" +
                                     std::string(variant_name),
                                 fields, unknown_keys));
  }

  const RecordShape& shape() const { return shape_; }

 private:
  explicit RecordSpec(RecordShape shape) : shape_(std::move(shape)) {}

  static RecordShape make_shape(std::string description,
                                std::initializer_list<FieldSpec<T>> fields,
                                UnknownKeys unknown_keys);

  RecordShape shape_;
};

namespace record_detail {

std::string length_description(std::string_view description, std::size_t field_count);
// Aborts on a malformed key table (a repeated key, too many fields): a
// programming error caught the first time the table is built.
void check_key_table(const RecordShape& shape);

template <typename>
struct MemberPointer;
template <typename C, typename M>
struct MemberPointer<M C::*> {
  using Record = C;
  using Value = M;
};
template <auto Member>
using RecordOf = typename MemberPointer<decltype(Member)>::Record;
template <auto Member>
using ValueOf = typename MemberPointer<decltype(Member)>::Value;

template <typename T>
inline constexpr bool kIsOptional = false;
template <typename T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <auto Member, typename Reader>
ReadStatus read_member(const nlohmann::json& value, void* record, ReadMode mode) {
  return Reader::read(value, static_cast<RecordOf<Member>*>(record)->*Member, mode);
}

// The words for a value kind and the key table a value of it holds. Kinds
// without words here (enumerations of records) are "a value".
template <typename T>
struct ValueDescription {
  static std::string text() { return "a value"; }
  static const RecordShape* nested() { return nullptr; }
};

template <typename T>
struct PlainDescription {
  static const RecordShape* nested() { return nullptr; }
};

template <>
struct ValueDescription<std::string> : PlainDescription<std::string> {
  static std::string text() { return "string"; }
};
template <>
struct ValueDescription<bool> : PlainDescription<bool> {
  static std::string text() { return "boolean"; }
};
template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct ValueDescription<T> : PlainDescription<T> {
  static std::string text() { return "integer (" + std::string(ValueReader<T>::expected) + ")"; }
};
template <>
struct ValueDescription<double> : PlainDescription<double> {
  static std::string text() { return "number"; }
};
template <>
struct ValueDescription<nlohmann::json> : PlainDescription<nlohmann::json> {
  static std::string text() { return "any JSON value"; }
};
template <typename E>
  requires WireEnum<E>
struct ValueDescription<E> : PlainDescription<E> {
  static std::string text() {
    std::string out = "one of";
    const char* separator = " ";
    for (std::string_view name : WireTexts<E>::texts) {
      out += separator;
      out += "\"" + std::string(name) + "\"";
      separator = ", ";
    }
    return out;
  }
};
template <typename T>
struct ValueDescription<std::optional<T>> {
  static std::string text() { return ValueDescription<T>::text() + " or null"; }
  static const RecordShape* nested() { return ValueDescription<T>::nested(); }
};
template <typename T>
struct ValueDescription<std::vector<T>> {
  static std::string text() { return "array of " + ValueDescription<T>::text(); }
  static const RecordShape* nested() { return ValueDescription<T>::nested(); }
};
template <typename T, std::size_t N>
struct ValueDescription<std::array<T, N>> {
  static std::string text() { return "array of " + std::to_string(N) + " " + ValueDescription<T>::text(); }
  static const RecordShape* nested() { return ValueDescription<T>::nested(); }
};
template <typename A, typename B>
struct ValueDescription<std::pair<A, B>> : PlainDescription<std::pair<A, B>> {
  static std::string text() { return "[" + ValueDescription<A>::text() + ", " + ValueDescription<B>::text() + "]"; }
};

template <typename Reader>
inline constexpr bool kHasExpectedText = requires { std::string_view(Reader::expected); };

// A field read by its kind's own reader is described by its kind; one read
// by a reader of its own (UsizeReader) by that reader's expectation.
template <typename Value, typename Reader>
std::string describe_field_value() {
  if constexpr (!std::is_same_v<Reader, ValueReader<Value>> && kHasExpectedText<Reader>) {
    return "integer (" + std::string(Reader::expected) + ")";
  } else {
    return ValueDescription<Value>::text();
  }
}

template <auto Member, typename Reader>
FieldSpec<RecordOf<Member>> make_field(std::string_view key, Presence presence) {
  using Value = ValueOf<Member>;
  return FieldSpec<RecordOf<Member>>{FieldShape{key, presence, &read_member<Member, Reader>,
                                                &describe_field_value<Value, Reader>,
                                                &ValueDescription<Value>::nested}};
}

}  // namespace record_detail

template <typename T>
RecordShape RecordSpec<T>::make_shape(std::string description,
                                      std::initializer_list<FieldSpec<T>> fields,
                                      UnknownKeys unknown_keys) {
  RecordShape shape;
  shape.length_description = record_detail::length_description(description, fields.size());
  shape.description = std::move(description);
  shape.unknown_keys = unknown_keys;
  for (const auto& field : fields) {
    shape.fields.push_back(field.shape);
    shape.keys.push_back(field.shape.key);
  }
  record_detail::check_key_table(shape);
  return shape;
}

// Field factories. The value kind follows the member's type; pass a Reader
// (a type with a static read like ValueReader's) for a kind the type does not
// say, such as UsizeReader.
template <auto Member, typename Reader = ValueReader<record_detail::ValueOf<Member>>>
FieldSpec<record_detail::RecordOf<Member>> required_field(std::string_view key) {
  static_assert(!record_detail::kIsOptional<record_detail::ValueOf<Member>>,
                "a required field always holds a value; use optional_field");
  return record_detail::make_field<Member, Reader>(key, Presence::Required);
}

template <auto Member, typename Reader = ValueReader<record_detail::ValueOf<Member>>>
FieldSpec<record_detail::RecordOf<Member>> optional_field(std::string_view key) {
  static_assert(record_detail::kIsOptional<record_detail::ValueOf<Member>>,
                "an optional field is held in a std::optional");
  return record_detail::make_field<Member, Reader>(key, Presence::Optional);
}

template <auto Member, typename Reader = ValueReader<record_detail::ValueOf<Member>>>
FieldSpec<record_detail::RecordOf<Member>> defaulted_field(std::string_view key) {
  return record_detail::make_field<Member, Reader>(key, Presence::Defaulted);
}

template <typename T>
concept RecordType = requires {
  { T::record_spec() } -> std::same_as<const RecordSpec<T>&>;
};

// ---------------------------------------------------------------------------
// The generic reader over a key table (type-independent).

namespace record_detail {

// Object, array, or the invalid-type refusal naming the record.
ReadStatus read_record(const RecordShape& shape, const nlohmann::json& value, void* record,
                       ReadMode mode);
ReadStatus read_record_object(const RecordShape& shape, const nlohmann::json& object,
                              void* record, ReadMode mode);
ReadStatus read_record_array(const RecordShape& shape, const nlohmann::json& array, void* record,
                             ReadMode mode);
ReadStatus read_record_pairs(const RecordShape& shape,
                             std::span<const std::pair<std::string, std::string>> params,
                             void* record);

template <RecordType T, typename Reader>
Result<T, RecordReadError> read_into_new(Reader&& reader) {
  T record{};
  auto status = reader(static_cast<void*>(&record));
  if (!status) return make_err(std::move(status).error());
  return record;
}

}  // namespace record_detail

template <RecordType T>
struct ValueReader<T> {
  static ReadStatus read(const nlohmann::json& value, T& out, ReadMode mode) {
    return record_detail::read_record(T::record_spec().shape(), value, &out, mode);
  }
};

namespace record_detail {
template <RecordType T>
struct ValueDescription<T> {
  static std::string text() { return "object " + T::record_spec().shape().description.substr(7); }
  static const RecordShape* nested() { return &T::record_spec().shape(); }
};
}  // namespace record_detail

template <typename T>
Result<T, RecordReadError> read_value(const nlohmann::json& value, ReadMode mode) {
  T out{};
  auto status = ValueReader<T>::read(value, out, mode);
  if (!status) return make_err(std::move(status).error());
  return out;
}

// A record from a JSON value: an object in the object form, an array in the
// array form, anything else refused with "invalid type: …, expected struct T".
template <RecordType T>
Result<T, RecordReadError> from_json_value(const nlohmann::json& value,
                                           ReadMode mode = ReadMode::Parsed) {
  return record_detail::read_into_new<T>([&](void* record) {
    return record_detail::read_record(T::record_spec().shape(), value, record, mode);
  });
}

// The object form only: keys met in ascending byte order, undeclared keys
// skipped unread (or refused when the record says so), then the first missing
// required key in declaration order. A non-object is refused as by
// from_json_value.
template <RecordType T>
Result<T, RecordReadError> from_json_object(const nlohmann::json& object,
                                            ReadMode mode = ReadMode::Parsed) {
  return record_detail::read_into_new<T>([&](void* record) {
    return record_detail::read_record_object(T::record_spec().shape(), object, record, mode);
  });
}

// The array form only: element i read as field i; defaulted fields may be
// left off; surplus elements refused after every field was read.
template <RecordType T>
Result<T, RecordReadError> from_json_array(const nlohmann::json& array,
                                           ReadMode mode = ReadMode::Parsed) {
  return record_detail::read_into_new<T>([&](void* record) {
    return record_detail::read_record_array(T::record_spec().shape(), array, record, mode);
  });
}

// A record of text fields from captured name/value pairs, walked once in
// order: a repeated field is refused with "duplicate field", other names are
// ignored, then the first missing required key in declaration order.
template <RecordType T>
Result<T, RecordReadError> from_path_params(
    std::span<const std::pair<std::string, std::string>> params) {
  return record_detail::read_into_new<T>([&](void* record) {
    return record_detail::read_record_pairs(T::record_spec().shape(), params, record);
  });
}

// ---------------------------------------------------------------------------
// Enumerations of records

// An enumeration tagged by a key, taken apart: which member the tag names and
// the rest (an object without the tag key, or the array after its first
// element). Read the member's record from `rest` in ReadMode::Buffered.
struct TaggedValue {
  std::size_t variant = 0;
  nlohmann::json rest;
};

// Refusals: "missing field `<tag>`" (no tag key, or an empty array);
// "invalid type: …, expected variant identifier" (a tag that is not a
// string); the unknown-variant text; "invalid type: …, expected internally
// tagged enum <enum_name>" (neither object nor array).
Result<TaggedValue, RecordReadError> take_apart_tagged(const nlohmann::json& value,
                                                       std::string_view tag_key,
                                                       std::string_view enum_name,
                                                       std::span<const std::string_view> variants);

// ---------------------------------------------------------------------------
// Parsing text for the readers

struct JsonTextLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  std::size_t max_depth = kDefaultJsonMaxDepth;
};

struct JsonTextError {
  enum class Kind : std::uint8_t { TooLarge, TooDeep, Syntax };
  Kind kind = Kind::Syntax;
  std::string message;
};

// Parses JSON text into the value the readers expect. Text longer than
// max_bytes or nested deeper than max_depth is refused before the parser
// runs. "-0" becomes the float -0.0; integers beyond the 64-bit ranges are
// floats. A repeated object key keeps its last value. Invalid UTF-8 and
// numbers that overflow a double are syntax errors.
Result<nlohmann::json, JsonTextError> parse_json_value(std::string_view text,
                                                       JsonTextLimits limits = {});

}  // namespace ombrix
