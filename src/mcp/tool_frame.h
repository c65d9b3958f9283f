#pragma once
// The frame every tool call of the tool integrations passes through: the AI
// connection switch first (before any look at the arguments), the atomic
// flag's two spellings, the input check, the tool's own work, the output
// check, and the two shapes of a tool result.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "mcp/integration_registry.h"
#include "mcp/tool_schema.h"

namespace ombrix::mcp {

// The AI connection switch as one integration sees it.
struct ToolGate {
  std::shared_ptr<const std::atomic<bool>> ai_connection;  // null counts as off
  std::string disabled_message;  // e.g. "AI 连接未开启，无法调用文档工具"
};

// A tool's two schema constants. `accepts_atomic_text` is set for the
// apply_operations tools, which take "atomic" as true or "true".
struct ToolContract {
  const EmbeddedSchema* input = nullptr;
  const EmbeddedSchema* output = nullptr;
  bool accepts_atomic_text = false;
  // Bytes of compact JSON the arguments may take, checked right after the
  // AI connection switch; absent: no limit of the tool's own.
  std::optional<std::size_t> request_limit;
};

// The tool's own work, given arguments that passed the input check. It
// decodes them itself and answers schema_violation_error of
// invalid_type_violation("/") when that fails.
using ToolWork =
    std::function<boost::asio::awaitable<Result<nlohmann::json, ErrorEnvelope>>(nlohmann::json arguments)>;

// A successful work's answer: a result object for the frame's output check,
// or the text of the whole MCP result of one the tool has checked against
// its output schema and written already (a tool that keeps the answer it
// gives again and again), which then goes out as it stands.
struct ToolWorkAnswer {
  nlohmann::json result;
  std::shared_ptr<const std::string> result_text;  // set: `result` is unused
};
using TextToolWork =
    std::function<boost::asio::awaitable<Result<ToolWorkAnswer, ErrorEnvelope>>(nlohmann::json arguments)>;

ErrorEnvelope ai_connection_disabled_error(std::string message);

// The result object as a success: structured content and, made by the hub,
// one text item with its compact JSON.
ToolCallOutput tool_success_output(nlohmann::json result);
// The error record as a failure, flagged as an error and carrying its code
// in "errorCode".
ToolCallOutput tool_failure_output(const ErrorEnvelope& error);

// Runs `work` inside the frame; every refusal becomes a failure output.
boost::asio::awaitable<ToolCallOutput> run_tool_frame(const ToolGate& gate, const ToolContract& contract,
                                                      nlohmann::json arguments, ToolWork work);
// The same frame for work that may answer a checked text.
boost::asio::awaitable<ToolCallOutput> run_tool_frame(const ToolGate& gate, const ToolContract& contract,
                                                      nlohmann::json arguments, TextToolWork work);

}  // namespace ombrix::mcp
