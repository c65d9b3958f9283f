#pragma once
// Which `input` each front-end command reads: nothing, a record it requires,
// or a record it may be given. The table drives `ombrix invoke COMMAND
// --help`, which prints the record's fields from the very key table its
// reader uses, and debug builds check on every read that a command reads
// exactly the record declared here, so the help cannot drift from the code.
// Immutable after static initialisation; any thread may call.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "wire_records/record_reader.h"

namespace ombrix {

enum class CommandInputForm : std::uint8_t { None, Required, Optional };

struct CommandInputDeclaration {
  std::string_view command;
  CommandInputForm form = CommandInputForm::None;
  const RecordShape* (*shape)() = nullptr;  // null exactly when form is None
};

// Every declared command, in ascending byte order of the name.
std::span<const CommandInputDeclaration> declared_command_inputs();
// Null for a command nobody declared.
const CommandInputDeclaration* find_declared_command_input(std::string_view command);

// The help text of one command: how to call it, whether it takes an input,
// each field of the input record (and of records nested in it) with its kind
// and whether it must be given, and a skeleton payload of the required
// fields. Ends with a line break.
std::string command_input_help(const CommandInputDeclaration& declaration);

}  // namespace ombrix
