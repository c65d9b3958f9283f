#pragma once
// How results and event payloads become JSON text: one compact object, keys
// in the order each record's writer lists them, an absent optional member
// left out (or written as null where a record says so). Values: texts,
// booleans and integers as themselves; reals by JsonWriter::float64 (a
// fraction always shown, null when not finite); enumerations by their wire
// texts; held JSON values as held; lists as arrays in the order held; nested
// records by their own writer, found as `write_json(JsonWriter&, const T&)`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "core/stable_error_code.h"
#include "core/wire_text.h"

namespace ombrix {

// The error record nested in a result, in its JSON text form.
inline void write_json(JsonWriter& writer, const ErrorEnvelope& envelope) {
  envelope.write_json(writer);
}

namespace result_detail {

template <typename T>
inline constexpr bool kIsVector = false;
template <typename T>
inline constexpr bool kIsVector<std::vector<T>> = true;

template <typename T>
concept HasWireTexts = std::is_enum_v<T> && requires { WireTexts<T>::texts; };

}  // namespace result_detail

// Appends one value by the rules above.
template <typename T>
void write_value(JsonWriter& writer, const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    writer.boolean(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::is_same_v<T, std::int32_t> || std::is_same_v<T, std::int64_t>) {
    writer.integer(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>) {
    writer.unsigned_integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    writer.float64(value);
  } else if constexpr (std::is_same_v<T, StableErrorCode>) {
    writer.string(wire_text(value));
  } else if constexpr (result_detail::HasWireTexts<T>) {
    writer.string(wire_text(value));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    writer.value(value);
  } else if constexpr (result_detail::kIsVector<T>) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  } else {
    write_json(writer, value);
  }
}

template <typename T>
void write_member(JsonWriter& writer, std::string_view key, const T& value) {
  writer.key(key);
  write_value(writer, value);
}

// Left out when absent.
template <typename T>
void write_optional_member(JsonWriter& writer, std::string_view key,
                           const std::optional<T>& value) {
  if (value) write_member(writer, key, *value);
}

// Written as null when absent.
template <typename T>
void write_nullable_member(JsonWriter& writer, std::string_view key,
                           const std::optional<T>& value) {
  writer.key(key);
  if (value) {
    write_value(writer, *value);
  } else {
    writer.null();
  }
}

template <typename T>
concept JsonRecord = requires(JsonWriter& writer, const T& record) { write_json(writer, record); };

// The answer text of a command or the payload text of an event.
template <JsonRecord T>
std::string result_json_text(const T& record) {
  JsonWriter writer;
  write_json(writer, record);
  return writer.take();
}

}  // namespace ombrix
