#pragma once
// The `input` argument of a front-end command, found in the invoke payload
// and read into the command's input record. Every failure becomes one
// rejection text, which the front end receives as a plain JSON string (not an
// error record): "invalid args `input` for command `<name>`: <reason>".

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "core/result.h"

namespace ombrix {

// What the shell delivered with a command: a parsed JSON value (borrowed; it
// must outlive the view) or raw bytes.
class CommandPayload {
 public:
  static CommandPayload json(const nlohmann::json& value) { return CommandPayload(&value); }
  static CommandPayload raw_bytes() { return CommandPayload(nullptr); }

  // Null when the call carried raw bytes.
  const nlohmann::json* json_value() const { return value_; }

 private:
  explicit CommandPayload(const nlohmann::json* value) : value_(value) {}

  const nlohmann::json* value_;
};

struct CommandArgumentError {
  std::string text;

  // The rejection value the command answers with: `text` as a JSON string.
  nlohmann::json rejection() const { return nlohmann::json(text); }

  bool operator==(const CommandArgumentError&) const = default;
};

namespace command_args_detail {

// The `input` value: nullptr when `optional` and it is absent or null. Fails
// for a raw-bytes payload, and for a missing `input` unless `optional`.
Result<const nlohmann::json*, CommandArgumentError> locate_input(std::string_view command,
                                                                 const CommandPayload& payload,
                                                                 bool optional);
CommandArgumentError reader_refusal(std::string_view command, const RecordReadError& error);

// Debug builds abort, naming both, when a command declared in
// wire_records/command_inputs.h reads a record other than its declared one, or
// reads it in the other form; undeclared names (tests' own) are not checked
// and release builds check nothing.
void check_declared_input(std::string_view command, const RecordShape& shape, bool optional);

}  // namespace command_args_detail

// Reads the `input` of a command that requires one. The argument key is found
// only in a JSON object payload, byte for byte; other keys are ignored. An
// object is read in the object form, an array in the array form, any other
// value (null included) is refused as not being the record.
template <RecordType T>
Result<T, CommandArgumentError> read_command_input(std::string_view command,
                                                   const CommandPayload& payload) {
  command_args_detail::check_declared_input(command, T::record_spec().shape(), /*optional=*/false);
  auto input = command_args_detail::locate_input(command, payload, /*optional=*/false);
  if (!input) return make_err(std::move(input).error());
  auto record = from_json_value<T>(**input);
  if (!record) return make_err(command_args_detail::reader_refusal(command, record.error()));
  return std::move(record).value();
}

// As read_command_input, for the commands whose input may be left out: an
// absent or null `input` gives no record. A raw-bytes payload is still
// refused.
template <RecordType T>
Result<std::optional<T>, CommandArgumentError> read_optional_command_input(
    std::string_view command, const CommandPayload& payload) {
  command_args_detail::check_declared_input(command, T::record_spec().shape(), /*optional=*/true);
  auto input = command_args_detail::locate_input(command, payload, /*optional=*/true);
  if (!input) return make_err(std::move(input).error());
  if (*input == nullptr) return std::optional<T>();
  auto record = from_json_value<T>(**input);
  if (!record) return make_err(command_args_detail::reader_refusal(command, record.error()));
  return std::optional<T>(std::move(record).value());
}

}  // namespace ombrix
