#pragma once
// The MCP server object behind "/mcp": server information, the flat tool
// listing of every registered integration under qualified names
// ("integration.tool"), and tool calls routed to the integration named
// before the first ".", bounded by a time limit, with a failing integration
// isolated and every answer audited. One handler serves one request.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "logging/diagnostics_sink.h"
#include "mcp/hub_error.h"
#include "mcp/integration_registry.h"
#include "mcp/remote_callers.h"

namespace ombrix::mcp {

// What every request's handler is built from.
struct McpHandlerSeed {
  std::string name;
  std::string version;
  std::chrono::steady_clock::duration tool_call_timeout = std::chrono::seconds(30);
  std::shared_ptr<McpRegistry> registry;
  std::shared_ptr<DiagnosticsSink> diagnostics;
};

// The revision the server information names.
inline constexpr const char* kServerInfoProtocolVersion = "2025-11-25";

struct ServerInfo {
  std::string protocol_version;
  std::string name;
  std::string version;
};

// The integration name and short tool name of a qualified name, split at its
// first "."; nothing when the name has no ".".
struct QualifiedToolName {
  std::string integration;
  std::string tool;
};
std::optional<QualifiedToolName> split_tool_name(std::string_view name);

class McpHandler {
 public:
  // `current_client` is the client id bound to the request, if any; `reach`
  // where it calls from (a remote caller may not name local files).
  McpHandler(const McpHandlerSeed& seed, std::optional<std::string> current_client,
             CallerReach reach = CallerReach::Local);

  ServerInfo get_info() const;
  // The bound client id, else "authenticated".
  std::string current_client_id() const;

  // The JSON text of the "tools/list" result {"tools":[...]}: every
  // integration's tools whose short names match ^[a-z][a-z0-9_]*$, in
  // registry order; an integration whose listing fails is left out. Made
  // once per registry revision and then handed out as the same bytes; a
  // listing that left an integration out is not kept, so the next request
  // asks again. Audited as "tools/list".
  boost::asio::awaitable<std::shared_ptr<const std::string>> list_tools();

  // The JSON text of the "tools/call" result object, or the JSON-RPC error
  // of a failed call. `arguments` must be an object. Audited before it
  // answers; the JSON-RPC error and the audit entry carry the same request
  // identifier.
  boost::asio::awaitable<Result<std::shared_ptr<const std::string>, JsonRpcError>> call_tool(
      std::string name, nlohmann::json arguments, CancellationToken cancellation);

 private:
  std::string default_client_id_ = "authenticated";
  std::string server_name_;
  std::string server_version_;
  std::chrono::steady_clock::duration tool_call_timeout_;
  std::shared_ptr<McpRegistry> registry_;
  std::shared_ptr<DiagnosticsSink> diagnostics_sink_;
  std::optional<std::string> current_client_;
  CallerReach reach_ = CallerReach::Local;
};

McpHandler new_mcp_handler(const McpHandlerSeed& seed, std::optional<std::string> current_client,
                           CallerReach reach = CallerReach::Local);

// A descriptor as an MCP tool under `qualified_name`. Annotations are kept
// when they read as MCP tool annotations, else left out.
nlohmann::json mcp_tool_json(const ToolDescriptor& descriptor, std::string qualified_name);

}  // namespace ombrix::mcp
