#pragma once
// The rows of the command table: a served name, the arm that answers it and
// the `input` the arm reads, as `ombrix invoke COMMAND --help` declares it
// (wire_records/command_inputs.h; a test holds the two equal). Most arms are made
// from one template: take the managed states a body needs, take the input,
// run the body here or on the long-work pool, answer its result. Rows are
// constant data; any thread may read them.

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "app/command_call.h"
#include "wire_records/command_inputs.h"

namespace ombrix::app {

using CommandHandler = void (*)(CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler = nullptr;
  // `command` is `name`.
  CommandInputDeclaration input;
};

// The input of a command that reads none, and of one that may be given none.
struct NoInput {};
template <RecordType T>
struct MaybeInput {};

namespace command_table_detail {

template <RecordType T>
const RecordShape* shape_of() {
  return &T::record_spec().shape();
}

template <typename Input>
struct InputRead {
  using Value = Input;
  static constexpr CommandInputForm form = CommandInputForm::Required;
  static constexpr const RecordShape* (*shape)() = &shape_of<Input>;
  static std::optional<Value> take(CommandCall& call) { return take_input<Input>(call); }
};

template <>
struct InputRead<NoInput> {
  using Value = NoInput;
  static constexpr CommandInputForm form = CommandInputForm::None;
  static constexpr const RecordShape* (*shape)() = nullptr;
  static std::optional<Value> take(CommandCall&) { return NoInput{}; }
};

template <RecordType T>
struct InputRead<MaybeInput<T>> {
  using Value = std::optional<T>;
  static constexpr CommandInputForm form = CommandInputForm::Optional;
  static constexpr const RecordShape* (*shape)() = &shape_of<T>;
  static std::optional<Value> take(CommandCall& call) { return take_optional_input<T>(call); }
};

}  // namespace command_table_detail

// A row whose arm reads `Input` (a record or MaybeInput<record>).
template <typename Input>
constexpr CommandEntry command_entry(std::string_view name, CommandHandler handler) {
  using Read = command_table_detail::InputRead<Input>;
  return {name, handler, {name, Read::form, Read::shape}};
}

// A row whose arm reads no input.
constexpr CommandEntry command_without_input(std::string_view name, CommandHandler handler) {
  return command_entry<NoInput>(name, handler);
}

// The name a state is refused under, as a template argument.
template <std::size_t N>
struct StateKey {
  char text[N];
  constexpr StateKey(const char (&key)[N]) { std::copy_n(key, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// What a body is given besides its input. Each `take` answers the call and
// gives null when it cannot.
template <typename T, StateKey Key>
struct Managed {
  using Held = std::shared_ptr<T>;
  static Held take(CommandCall& call) { return take_state<T>(call, Key.view()); }
};

struct CallerDialogs {
  using Held = std::shared_ptr<platform::DialogService>;
  static Held take(CommandCall& call) { return call_dialogs(call.context); }
};

// The shell outlives the dispatcher and so every task it runs.
struct CallingShell {
  using Held = platform::Shell*;
  static Held take(CommandCall& call) { return &call.shell; }
};

namespace command_table_detail {

// Every need in order, stopping at the first that answered the call.
template <typename... Needs>
std::optional<std::tuple<typename Needs::Held...>> take_needs(CommandCall& call) {
  std::tuple<typename Needs::Held...> held;
  const bool all = std::apply([&](auto&... each) { return ((bool(each = Needs::take(call))) && ...); }, held);
  if (!all) return std::nullopt;
  return held;
}

// The needs and the input of one call, taken in that order.
template <typename Input, typename... Needs>
struct Taken {
  std::tuple<typename Needs::Held...> held;
  typename InputRead<Input>::Value input;
};

template <typename Input, typename... Needs>
std::optional<Taken<Input, Needs...>> take_all(CommandCall& call) {
  auto held = take_needs<Needs...>(call);
  if (!held) return std::nullopt;
  auto input = InputRead<Input>::take(call);
  if (!input) return std::nullopt;
  return Taken<Input, Needs...>{std::move(*held), std::move(*input)};
}

template <auto Body, typename Input, typename... Needs>
auto run_body(const Taken<Input, Needs...>& taken) {
  return std::apply(
      [&](const auto&... each) {
        if constexpr (std::is_same_v<Input, NoInput>) {
          return Body(*each...);
        } else {
          return Body(*each..., taken.input);
        }
      },
      taken.held);
}

}  // namespace command_table_detail

// Takes `Needs` and the input, runs `Body(*needs..., input)` on the calling
// thread and answers its result record or error envelope.
template <typename Input, auto Body, typename... Needs>
void serve_now(CommandCall& call) {
  if (auto taken = command_table_detail::take_all<Input, Needs...>(call)) {
    answer(call.responder, command_table_detail::run_body<Body>(*taken));
  }
}

// As serve_now, with the body run on the long-work pool.
template <typename Input, auto Body, typename... Needs>
void serve_later(CommandCall& call) {
  auto taken = command_table_detail::take_all<Input, Needs...>(call);
  if (!taken) return;
  answer_later(call, call.run_long, [taken = std::move(*taken)](platform::CommandResponder& responder) {
    answer(responder, command_table_detail::run_body<Body>(taken));
  });
}

template <typename Input, auto Body, typename... Needs>
constexpr CommandEntry answered_now(std::string_view name) {
  return command_entry<Input>(name, &serve_now<Input, Body, Needs...>);
}

template <typename Input, auto Body, typename... Needs>
constexpr CommandEntry answered_later(std::string_view name) {
  return command_entry<Input>(name, &serve_later<Input, Body, Needs...>);
}

// Every command this build serves, in ascending byte order of the name: the
// dispatcher's rows and those of the document, knowledge and OAuth parts,
// gathered once at first use.
std::span<const CommandEntry> command_table();

}  // namespace ombrix::app
