/*
 * Wraps a tool's work in checks, so that a call ends either in the tool's result or in an error
 * envelope flagged as an error. The call passes the connection switch, the optional size limit,
 * the atomic rewriting and the input schema in that order, and the first refusal ends it before
 * the work starts. A structured result must then match the output schema before it is returned.
 * The two entry points share these steps and differ in that one kind of work may answer with ready
 * text.
 */
#include "mcp/tool_frame.h"

#include "mcp/mcp_messages.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::mcp {

namespace {

// A value that cannot be written out is left to the input check.
bool exceeds_request_limit(const nlohmann::json& arguments, std::size_t limit) {
  try {
    // Measures the compact form written out again, not the bytes received. A size equal to the
    // limit still passes.
    return arguments.dump().size() > limit;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

ErrorEnvelope ai_connection_disabled_error(std::string message) {
  return ErrorEnvelope::make(StableErrorCode::AiConnectionDisabled, std::move(message), user_message(SpreadsheetHostMessageKey::enable_ai_connection));
}

ToolCallOutput tool_success_output(nlohmann::json result) {
  ToolCallOutput output;
  output.structured = std::move(result);
  return output;
}

ToolCallOutput tool_failure_output(const ErrorEnvelope& error) {
  ToolCallOutput output;
  output.structured = error.to_json_value();
  output.is_error = true;
  return output;
}

namespace {

// The checks before the work, in their order; the refusal of the first that
// fails. The arguments come out as the work is given them.
std::optional<ToolCallOutput> refused_before_work(const ToolGate& gate, const ToolContract& contract,
                                                  nlohmann::json& arguments) {
  // A missing switch counts as off. The flag is read once here, so turning it off later does not
  // stop work already begun.
  if (!gate.ai_connection || !gate.ai_connection->load()) {
    return tool_failure_output(ai_connection_disabled_error(gate.disabled_message));
  }
  if (contract.request_limit && exceeds_request_limit(arguments, *contract.request_limit)) {
    return tool_failure_output(
        ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(McpMessageKey::request_over_32_kib), user_message(McpMessageKey::shrink_parameters)));
  }
  // Has to come before the input check, or a schema that takes only the boolean would refuse
  // "true".
  if (contract.accepts_atomic_text) normalize_atomic_flag(arguments);
  if (auto checked = validate_tool_input(*contract.input, arguments); !checked) {
    return tool_failure_output(checked.error());
  }
  return std::nullopt;
}

ToolCallOutput checked_result_output(const ToolContract& contract, nlohmann::json result) {
  // The result is moved only after the check, which still needs to read it.
  if (auto checked = validate_tool_output(*contract.output, result); !checked) {
    return tool_failure_output(checked.error());
  }
  return tool_success_output(std::move(result));
}

}  // namespace

// The coroutine keeps references to gate and contract, and reads contract again after the work.
// The caller must keep both alive until it finishes.
boost::asio::awaitable<ToolCallOutput> run_tool_frame(const ToolGate& gate, const ToolContract& contract,
                                                      nlohmann::json arguments, ToolWork work) {
  if (auto refused = refused_before_work(gate, contract, arguments)) co_return std::move(*refused);
  auto result = co_await work(std::move(arguments));
  if (!result) co_return tool_failure_output(result.error());
  co_return checked_result_output(contract, std::move(result).value());
}

boost::asio::awaitable<ToolCallOutput> run_tool_frame(const ToolGate& gate, const ToolContract& contract,
                                                      nlohmann::json arguments, TextToolWork work) {
  if (auto refused = refused_before_work(gate, contract, arguments)) co_return std::move(*refused);
  auto answer = co_await work(std::move(arguments));
  if (!answer) co_return tool_failure_output(answer.error());
  // Only an answer without ready text goes through the output schema. One with text is passed on
  // as that text alone, and its structured result is not used.
  if (!answer->result_text) co_return checked_result_output(contract, std::move(answer->result));
  ToolCallOutput output;
  output.result_text = std::move(answer->result_text);
  co_return output;
}

}  // namespace ombrix::mcp
