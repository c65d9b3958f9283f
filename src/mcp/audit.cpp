/*
 * Measures and records finished tool calls, and builds the JSON text of their results. Each call
 * goes to the diagnostics sink, and also to the event log when that level is wanted. A result
 * holds its structured value as text that is already serialised, with flags that say whether this
 * text is shown as the content, as the structured content or as both. Both ways of producing the
 * final text go through one helper, so their layout stays the same.
 */
#include "mcp/audit.h"

#include <limits>

#include "core/event_log.h"
#include "core/json_writer.h"

namespace ombrix::mcp {

// Rounds down to whole milliseconds, so 2999 microseconds give 2. An end at or before the start
// gives 0, which keeps a negative difference out of the unsigned result.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start, std::chrono::steady_clock::time_point end) {
  if (end <= start) return 0;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
  if (elapsed < 0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(elapsed);
}

void record_tool_call(DiagnosticsSink& sink, std::string_view request_id, std::string_view client_id,
                      std::string_view integration_id, std::string_view tool_name,
                      std::chrono::steady_clock::time_point started, AuditOutcome outcome) {
  // Taken first, so the time spent recording is not counted and both logs show the same duration.
  const std::uint64_t duration_ms = elapsed_ms(started, std::chrono::steady_clock::now());
  const std::string status = outcome.success ? "ok" : "error";
  // The status follows the success flag alone; an error code is passed on whatever that flag says.
  // The client and integration ids go only to the event log.
  DiagnosticLogEntry entry{std::string(tool_name), status, duration_ms, std::string(request_id),
                           "kind=tool_call_completed", outcome.error_code};
  (void)sink.record(std::move(entry));

  // Every call passes here: its fields are built only for a sink that keeps them.
  if (!event_wanted(EventLevel::Info)) return;
  std::vector<EventField> fields{{"request_id", std::string(request_id)},
                                 {"client_id", std::string(client_id)},
                                 {"integration_id", std::string(integration_id)},
                                 {"tool_name", std::string(tool_name)},
                                 {"duration_ms", std::to_string(duration_ms)},
                                 {"status", status}};
  if (outcome.error_code) fields.push_back({"error_code", *outcome.error_code});
  log_event(EventLevel::Info, "MCP tool call completed", std::move(fields));
}

nlohmann::json text_content(std::string text) {
  return nlohmann::json{{"type", "text"}, {"text", std::move(text)}};
}

namespace {

// Members and the text item's keys in sorted order, as a JSON object value
// of these parts would write them. `structured_text` is shown in the text
// item when `content` is null, and as the structured content when asked.
std::string result_text(const std::vector<nlohmann::json>* content, std::string_view structured_text,
                        bool has_structured_content, bool is_error) {
  JsonWriter writer;
  // The structured text goes out twice, once quoted: room for both.
  writer.reserve(2 * structured_text.size() + 96);
  writer.begin_object().key("content").begin_array();
  if (content == nullptr) {
    writer.begin_object().member("text", structured_text).member("type", "text").end_object();
  } else {
    for (const nlohmann::json& item : *content) writer.value(item);
  }
  writer.end_array().member("isError", is_error);
  // Inserted without quoting or checking, so the text must already be valid JSON. For {"a":1} the
  // text item holds it as a quoted string, while this member holds it as an object.
  if (has_structured_content) writer.key("structuredContent").raw(structured_text);
  writer.end_object();
  return writer.take();
}

}  // namespace

// The flag decides, not whether the list is empty: an empty list with the flag unset gives an
// empty content array.
std::string McpToolResult::to_json_text() const {
  return result_text(content_is_structured_text ? nullptr : &content, structured_text, has_structured_content,
                     is_error);
}

std::string checked_tool_call_result_text(std::string_view structured_text) {
  return result_text(nullptr, structured_text, true, false);
}

McpToolResult build_tool_call_result(nlohmann::json structured, std::vector<nlohmann::json> content, bool is_error) {
  McpToolResult result;
  result.is_error = is_error;
  // An error ignores the caller's content items and shows the structured value as text, without a
  // structured content member.
  const bool own_items = !is_error && !content.empty();
  const bool shows_structured = !is_error && !structured.is_null();
  // Serialised only when something will show it. With own items and a null structured value the
  // text stays unset.
  if (!own_items || shows_structured) result.structured_text = ombrix::to_json_text(structured);
  if (own_items) {
    result.content = std::move(content);
  } else {
    result.content_is_structured_text = true;
  }
  result.has_structured_content = shows_structured;
  return result;
}

McpToolResult set_tool_result_content(McpToolResult result, std::vector<nlohmann::json> content) {
  result.content = std::move(content);
  // Must be cleared along with the new items, or to_json_text would ignore them. The error flag
  // and the structured content stay as they were.
  result.content_is_structured_text = false;
  return result;
}

}  // namespace ombrix::mcp
