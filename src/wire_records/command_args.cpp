/*
 * Finds the `input` value in a command's payload and words the refusals, all through one helper so
 * that they share the same opening whatever the cause.
 */
#include "wire_records/command_args.h"

namespace ombrix::command_args_detail {

namespace {

constexpr std::string_view kInputKey = "input";

CommandArgumentError wrapped(std::string_view command, std::string_view reason) {
  std::string text = "invalid args `";
  text += kInputKey;
  text += "` for command `";
  text += command;
  text += "`: ";
  text += reason;
  return {std::move(text)};
}

}  // namespace

Result<const nlohmann::json*, CommandArgumentError> locate_input(std::string_view command,
                                                                 const CommandPayload& payload,
                                                                 bool optional) {
  const nlohmann::json* value = payload.json_value();
  if (value == nullptr) {
    return make_err(wrapped(command, "command " + std::string(command) + " expected a value for key " +
                                         std::string(kInputKey) +
                                         " but the IPC call used a bytes payload"));
  }
  // Stays null both for an object without the key and for a payload of another JSON kind, such as
  // an array; the two are then treated alike.
  const nlohmann::json* input = nullptr;
  if (value->is_object()) {
    const auto& members = value->get_ref<const nlohmann::json::object_t&>();
    const auto found = members.find(std::string(kInputKey));
    if (found != members.end()) input = &found->second;
  }
  // Has to come before the missing-key refusal. For a required input a JSON null passes on as a
  // pointer to that null value, and it is the record reader that refuses it.
  if (optional && (input == nullptr || input->is_null())) return nullptr;
  if (input == nullptr) {
    return make_err(wrapped(command, "command " + std::string(command) + " missing required key " +
                                         std::string(kInputKey)));
  }
  // Points into the caller's payload, so it is valid only as long as that JSON value is.
  return input;
}

CommandArgumentError reader_refusal(std::string_view command, const RecordReadError& error) {
  return wrapped(command, error.message);
}

}  // namespace ombrix::command_args_detail
