#pragma once
// One front-end command call as the dispatcher hands it to a command's arm,
// and the steps every arm is made of: take a managed state, take the
// payload's `input`, answer a result record or an error envelope. Each step
// that fails answers the call itself and returns nothing, so an arm only
// checks and returns. Any thread; a call is used by one thread at a time.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "platform/command_channel.h"
#include "platform/dialogs.h"
#include "platform/shell.h"
#include "wire_records/command_args.h"
#include "wire_records/result_writing.h"

namespace ombrix::app {

// Runs `work` off the calling thread (inline when no pool is left).
using LongRunner = std::function<void(std::function<void()> work)>;

struct CommandCall {
  platform::Shell& shell;
  std::string_view command;
  const nlohmann::json& payload;
  const platform::CallContext& context;
  platform::CommandResponder& responder;
  // The pool for log reads, exports and engine requests.
  const LongRunner& run_long;
  // The pool of the knowledge commands, which wait on dialogs and rebuilds.
  const LongRunner& run_knowledge;
};

// The rejection text for a managed state the start-up did not register.
std::string unmanaged_state_text(std::string_view key, std::string_view command);

// The managed state T for the arm's argument `key`; rejects the call when
// absent.
template <typename T>
std::shared_ptr<T> take_state(CommandCall& call, std::string_view key) {
  auto state = call.shell.try_state<T>();
  if (!state) call.responder.reject(nlohmann::json(unmanaged_state_text(key, call.command)));
  return state;
}

// The read input, or nothing once the call is rejected with the reader's text.
template <typename T>
std::optional<T> accepted_input(CommandCall& call, Result<T, CommandArgumentError> input) {
  if (!input) {
    call.responder.reject(input.error().rejection());
    return std::nullopt;
  }
  return std::move(input).value();
}

// The command's required `input`.
template <RecordType T>
std::optional<T> take_input(CommandCall& call) {
  return accepted_input(call, read_command_input<T>(call.command, CommandPayload::json(call.payload)));
}

// The `input` of a command that may be given none: an empty record when it
// was left out or null.
template <RecordType T>
std::optional<std::optional<T>> take_optional_input(CommandCall& call) {
  return accepted_input(call, read_optional_command_input<T>(call.command, CommandPayload::json(call.payload)));
}

// Resolves with `write(value)` or rejects with the error record.
template <typename T>
void answer(platform::CommandResponder& responder, const Result<T, ErrorEnvelope>& result,
            std::string (*write)(const T&)) {
  if (result) {
    responder.resolve(write(*result));
  } else {
    responder.reject(command_rejection(result.error()));
  }
}

// Resolves with the result record's JSON text or rejects with the error record.
template <JsonRecord T>
void answer(platform::CommandResponder& responder, const Result<T, ErrorEnvelope>& result) {
  answer(responder, result, result_json_text<T>);
}

// Resolves with null or rejects with the error record.
void answer_done(platform::CommandResponder& responder, const Status<ErrorEnvelope>& done);

// The caller's dialogs; with no caller to ask, zenity (cancelled without a
// display).
std::shared_ptr<platform::DialogService> call_dialogs(const platform::CallContext& context);

// Moves the call's responder into `body`, which `runner` runs off the
// calling thread; the call is answered from there.
void answer_later(CommandCall& call, const LongRunner& runner,
                  std::function<void(platform::CommandResponder&)> body);

}  // namespace ombrix::app
