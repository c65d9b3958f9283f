#pragma once
// The audit of answered tool calls and tool listings (one diagnostics entry
// and one log event each, never waiting for storage) and the shaping of an
// integration's output into the MCP tool result.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/diagnostics_sink.h"

namespace ombrix::mcp {

// How a call ended: success, or failure with an optional code text.
struct AuditOutcome {
  bool success = true;
  std::optional<std::string> error_code;

  static AuditOutcome ok() { return AuditOutcome{}; }
  static AuditOutcome failure(std::optional<std::string> code = std::nullopt) {
    return AuditOutcome{false, std::move(code)};
  }
};

// The tool name recorded for a call whose name resolves to no registered
// tool: the caller's text is then anyone's text, and it never reaches the
// diagnostics store or the log.
inline constexpr std::string_view kUnregisteredToolName = "unregistered_tool";

// Whole milliseconds from `start` to `end`, rounded down; 0 when `end` is
// earlier, the largest value when it does not fit.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end);

// Hands the entry {tool_name, "ok"/"error", request_id,
// "kind=tool_call_completed", error_code, duration_ms} to `sink`, then emits
// the INFO event "MCP tool call completed" with the caller's client and
// integration identities. Never fails, never waits.
void record_tool_call(DiagnosticsSink& sink, std::string_view request_id, std::string_view client_id,
                      std::string_view integration_id, std::string_view tool_name,
                      std::chrono::steady_clock::time_point started, AuditOutcome outcome);

// An MCP text content item {"type":"text","text":...}.
nlohmann::json text_content(std::string text);

// The MCP result of one tool call. The structured output is held as its
// compact JSON text, written once: the same text is the generated content
// item and, unescaped, the structured content.
struct McpToolResult {
  // The tool's own items; unused while `content_is_structured_text`.
  std::vector<nlohmann::json> content;
  // The content is one text item holding `structured_text`.
  bool content_is_structured_text = false;
  // The compact JSON text of the structured output, when either place
  // shows it.
  std::string structured_text;
  // "structuredContent" is `structured_text`; left out when false.
  bool has_structured_content = false;
  bool is_error = false;

  // {"content":[..],"isError":..,"structuredContent":..} as compact JSON
  // text, written once from the parts. A structured output that is JSON null
  // is left out, since MCP requires an object there.
  std::string to_json_text() const;
};

// `content` holds one text item with the compact JSON text of `structured`;
// when the call is no error and the tool gave items of its own, those
// replace it. A result flagged as an error keeps only the JSON text item
// and has no structured content: clients check structured content against
// the tool's output schema even on errors (the official SDK raises a
// protocol error when it does not fit), and an error record never fits a
// tool's result schema, so the record travels as the text alone.
McpToolResult build_tool_call_result(nlohmann::json structured, std::vector<nlohmann::json> content, bool is_error);

// The text of build_tool_call_result(value, {}, false).to_json_text() for
// the object `value` whose compact JSON text is `structured_text`, written
// straight from that text.
std::string checked_tool_call_result_text(std::string_view structured_text);

// `result` with its content items replaced by `content`.
McpToolResult set_tool_result_content(McpToolResult result, std::vector<nlohmann::json> content);

}  // namespace ombrix::mcp
