#pragma once
// `ombrix invoke` as the process tests call it against a running program.

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/json_parse.h"
#include "test_support/ombrix_process.h"

namespace ombrix::test_support {

// The value of `text`, or a discarded value when it is not JSON.
inline nlohmann::json json_or_discarded(std::string_view text) {
  auto parsed = parse_json(text);
  return parsed ? std::move(parsed).value() : nlohmann::json(nlohmann::json::value_t::discarded);
}

// `ombrix invoke COMMAND '{"input":INPUT}' EXTRA`: the result parsed, or a
// discarded value when the command was refused (standard error is dropped).
inline nlohmann::json invoke_input(const std::string& command, const nlohmann::json& input,
                                   const std::string& extra = "") {
  const auto ran = run_command_line(kOmbrixProgram.string() + " invoke " + command + " '" +
                                    nlohmann::json{{"input", input}}.dump() + "' " + extra + " 2>/dev/null");
  return json_or_discarded(ran.out);
}

// An answer with its exit status; a refusal is printed on standard error,
// so both streams are kept.
struct InvokeAnswer {
  int status = -1;
  std::string text;  // the result on success, the error record otherwise
  nlohmann::json value() const { return json_or_discarded(text); }
};

// `ombrix invoke COMMAND 'PAYLOAD' OPTIONS`, the payload as given.
inline InvokeAnswer invoke_answered(const std::string& command,
                                    const nlohmann::json& payload = nlohmann::json::object(),
                                    const std::string& options = "") {
  auto ran = run_command_line(kOmbrixProgram.string() + " invoke " + command + " '" + payload.dump() + "' " +
                              options + " 2>&1");
  return InvokeAnswer{ran.status, std::move(ran.out)};
}

}  // namespace ombrix::test_support
