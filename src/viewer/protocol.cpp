/*
 * Turns text from a viewer socket into a checked ViewerRequest and builds the JSON text of the
 * frames sent back. parse_request_frame tests size, UTF-8, repeated keys and frame shape in that
 * order, then asks validate_request_method what the app may call and with which params. The first
 * failed check ends the parse with an ErrorEnvelope, which write_error_frame can turn into a
 * reply. No state is kept between calls.
 */
#include "viewer/protocol.h"

#include <array>
#include <set>

#include "core/json_parse.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "viewer/viewer_messages.h"
#include "wire_records/wire_records_messages.h"

namespace ombrix::viewer {
namespace {

using nlohmann::json;

constexpr const char* kFollowProtocol = user_message(WireRecordsMessageKey::use_viewer_protocol);

ErrorEnvelope refusal(std::string message, std::string next_step = kFollowProtocol) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

std::optional<json> read_json(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed.ok()) return std::nullopt;
  return std::move(parsed).value();
}

// Null, {} and [] count as no params; 0, false and "" do not.
bool is_empty_params(const json& params) {
  return params.is_null() || ((params.is_object() || params.is_array()) && params.empty());
}

// Params are either two strings by position or an object with exactly these two names. The loop
// refuses a foreign name or a non-string value, and the last line catches a missing one:
// {"sheetId":"s1"} gets through the loop but fails there.
bool read_range_params_ok(const json& params) {
  if (params.is_array()) return params.size() == 2 && params[0].is_string() && params[1].is_string();
  if (!params.is_object()) return false;
  for (const auto& [name, value] : params.items()) {
    if (name != "sheetId" && name != "range") return false;
    if (!value.is_string()) return false;
  }
  return params.contains("sheetId") && params.contains("range");
}

bool attach_params_ok(const json& params) {
  for (const auto& [name, value] : params.items()) {
    if (name != "lastKnownContentVersion") return false;
    // Null passes like an integer, while 3.0 is refused because the parser stores it as a float.
    if (!value.is_null() && !value.is_number_integer()) return false;
    // nlohmann keeps non-negative integers as unsigned 64-bit, so the upper bound needs its own
    // test: 9223372036854775807 passes, 9223372036854775808 would not fit an int64_t.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
  }
  return true;
}

bool method_allowed(ViewerApp app, std::string_view method) {
  if (method == "ready" || method == "attach" || method == "detach") return true;
  if (app == ViewerApp::Sheets) {
    return method == "read_range" || method == "metadata.sheets" || method == "metadata.workbook";
  }
  return method == "metadata.document";
}

}  // namespace

DuplicateCheck find_duplicate_members(std::string_view text) {
  const auto parsed = read_json(text);
  if (!parsed || !parsed->is_object()) return DuplicateCheck::Unreadable;
  // A parsed nlohmann object holds one value per key, so a repeat cannot be seen in it and has to
  // be looked for in the raw text.
  return top_level_key_repeats(text) ? DuplicateCheck::Duplicate : DuplicateCheck::NoDuplicate;
}

Status<ErrorEnvelope> validate_request_method(ViewerApp app, std::string_view method, const json& params) {
  if (!method_allowed(app, method)) return make_err(refusal(user_message(SpreadsheetHostMessageKey::method_unavailable), user_message(SpreadsheetHostMessageKey::use_viewer_methods_only)));
  if (method == "read_range") {
    if (!read_range_params_ok(params)) return make_err(refusal(user_message(WireRecordsMessageKey::invalid_read_range_params)));
    return Unit{};
  }
  if (method == "attach") {
    // Only a non-empty object has its members checked; params of another shape are accepted as
    // they are, so code that uses them has to test the type first.
    if (params.is_object() && !params.empty() && !attach_params_ok(params)) {
      return make_err(refusal(user_message(WireRecordsMessageKey::invalid_attach_params)));
    }
    return Unit{};
  }
  if (!is_empty_params(params)) return make_err(refusal(user_message(WireRecordsMessageKey::method_takes_no_params)));
  return Unit{};
}

Result<ViewerRequest, ErrorEnvelope> parse_request_frame(std::string_view payload, ViewerApp app) {
  // Counted in bytes before any scan or parse, which bounds the work per message: 1048576 bytes
  // pass, 1048577 do not.
  if (payload.size() > kMaxViewerMessageBytes) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(ViewerMessageKey::message_over_1_mib), user_message(ViewerMessageKey::shrink_request)));
  }
  if (!is_valid_utf8(payload)) return make_err(refusal(user_message(ViewerMessageKey::message_must_be_utf8_json)));
  const std::string_view trimmed = trim_unicode_white_space(payload);
  // Trimming only serves to find the first character; the check itself reads the whole payload.
  // Unreadable is refused here too, with the same message as a repeat.
  if (!trimmed.empty() && trimmed.front() == '{' && find_duplicate_members(payload) != DuplicateCheck::NoDuplicate) {
    return make_err(refusal(user_message(ViewerMessageKey::json_duplicate_key)));
  }
  if (!trimmed.empty() && trimmed.front() == '[' && !read_json(payload)) {
    return make_err(refusal(user_message(ViewerMessageKey::json_duplicate_key)));
  }
  const auto value = read_json(payload);
  const ErrorEnvelope format = refusal(user_message(ViewerMessageKey::frame_format_invalid));
  if (!value) return make_err(format);
  // These start as JSON null, so params stays null when the frame has none.
  json type;
  json request_id;
  json method;
  json params;
  if (value->is_object()) {
    for (const auto& [name, member] : value->items()) {
      if (name != "type" && name != "requestId" && name != "method" && name != "params") return make_err(format);
    }
    if (!value->contains("type") || !value->contains("requestId") || !value->contains("method")) {
      return make_err(format);
    }
    type = value->at("type");
    request_id = value->at("requestId");
    method = value->at("method");
    if (value->contains("params")) params = value->at("params");
  } else if (value->is_array() && (value->size() == 3 || value->size() == 4)) {
    // The positional form: ["request","7","ready"] means the same as an object with those three
    // members.
    type = (*value)[0];
    request_id = (*value)[1];
    method = (*value)[2];
    if (value->size() == 4) params = (*value)[3];
  } else {
    return make_err(format);
  }
  // Tested before the get calls below, which throw on a value that is not a string.
  if (!type.is_string() || !request_id.is_string() || !method.is_string()) return make_err(format);
  if (type.get<std::string>() != "request") return make_err(refusal(user_message(ViewerMessageKey::only_request_frames)));
  const std::string id = request_id.get<std::string>();
  // The length is in UTF-8 bytes, not characters: 22 three-byte characters make 66 and are
  // refused.
  if (id.empty() || id.size() > 64) return make_err(refusal(user_message(ViewerMessageKey::request_id_invalid)));
  const std::string name = method.get<std::string>();
  if (auto checked = validate_request_method(app, name, params); !checked.ok()) return make_err(checked.error());
  return ViewerRequest{id, name, std::move(params)};
}

std::string write_response_frame(std::string_view request_id, const json& result) {
  json frame = json::object();
  frame["type"] = "response";
  frame["requestId"] = std::string(request_id);
  frame["result"] = result;
  return to_json_text(frame);
}

std::string write_error_frame(const std::optional<std::string>& request_id, const ErrorEnvelope& envelope) {
  json error = json::object();
  error["errorCode"] = std::string(wire_text(envelope.error_code));
  error["message"] = envelope.message;
  error["dataAffected"] = envelope.data_affected;
  error["nextStep"] = envelope.next_step;
  json frame = json::object();
  frame["type"] = "error";
  frame["error"] = std::move(error);
  // Left out, not written as null, when the error belongs to no known request.
  if (request_id) frame["requestId"] = *request_id;
  return to_json_text(frame);
}

std::string write_change_frame(const ViewerChange& change) {
  json frame = json::object();
  frame["type"] = "change";
  frame["app"] = std::string(viewer_app_text(change.app));
  frame["resourceId"] = change.resource_id;
  frame["sheetId"] = change.sheet_id;
  frame["operationId"] = change.operation_id;
  frame["kind"] = change.kind;
  frame["contentVersion"] = change.content_version;
  frame["dirtyRanges"] = change.dirty_ranges;
  return to_json_text(frame);
}

}  // namespace ombrix::viewer
