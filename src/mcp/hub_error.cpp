#include "mcp/hub_error.h"

#include <array>

#include "core/random.h"

namespace ombrix::mcp {

namespace {

struct CodeTexts {
  std::string_view wire;
  std::string_view message;
};

constexpr std::array<CodeTexts, 14> kCodeTexts{{
    {"HUB_NOT_RUNNING", "Hub is not running"},
    {"AUTH_MISSING", "Bearer authorization is required"},
    {"AUTH_INVALID", "Bearer authorization is invalid"},
    {"VERSION_INCOMPATIBLE", "Protocol version is incompatible"},
    {"INTEGRATION_NOT_FOUND", "Requested integration was not found"},
    {"INTEGRATION_OFFLINE", "Requested integration is offline"},
    {"UPSTREAM_TIMEOUT", "Tool call timed out"},
    {"UPSTREAM_PROTOCOL_ERROR", "Upstream protocol error"},
    {"PLUGIN_LOAD_FAILED", "Plugin could not be loaded"},
    {"PLUGIN_PERMISSION_DENIED", "Plugin permission denied"},
    {"TOOL_NOT_FOUND", "Requested tool was not found"},
    {"TOOL_CALL_FAILED", "Tool call failed"},
    {"TOOL_SCHEMA_INVALID", "Tool input does not match the frozen schema"},
    {"NOT_SUPPORTED_IN_BETA", "Operation is not supported in beta"},
}};

const CodeTexts& texts(HubErrorCode code) { return kCodeTexts[static_cast<std::size_t>(code)]; }

nlohmann::json error_data(std::string code_text, std::string request_id) {
  return nlohmann::json{{"code", std::move(code_text)}, {"request_id", std::move(request_id)}};
}

}  // namespace

std::string_view as_str(HubErrorCode code) { return texts(code).wire; }

std::string_view hub_error_message(HubErrorCode code) { return texts(code).message; }

std::string new_request_id() {
  // Every call and listing draws one: a block of kernel bytes per thread
  // serves dozens of them instead of one system call each.
  thread_local BufferedRandomSource source(os_random_source());
  return uuid_v4(source);
}

nlohmann::json JsonRpcError::to_json() const {
  nlohmann::json object = nlohmann::json::object();
  object["code"] = code;
  object["message"] = message;
  if (data) object["data"] = *data;
  return object;
}

HubError HubError::make(HubErrorCode code) {
  return HubError{code, std::string(hub_error_message(code)), new_request_id()};
}

JsonRpcError HubError::to_jsonrpc_error() const {
  return JsonRpcError{kHubJsonRpcCode, message, error_data(std::string(as_str(code)), request_id)};
}

JsonRpcError integration_failure_error(std::string failure, std::string request_id) {
  return JsonRpcError{kHubJsonRpcCode, "Integration tool call failed",
                      error_data(std::move(failure), std::move(request_id))};
}

}  // namespace ombrix::mcp
