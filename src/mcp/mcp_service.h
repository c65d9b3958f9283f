#pragma once
// Assembly of the MCP endpoint: its configuration, the hub shared by every
// request (registry and diagnostics sink), the "/mcp" routers of the two
// listeners, and the serve task of the local listener.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/cancellation.h"
#include "core/result.h"
#include "http_server/router.h"
#include "mcp/credential_set.h"
#include "logging/diagnostics_sink.h"
#include "mcp/integration_registry.h"

namespace ombrix::mcp {

inline constexpr const char* kMcpPath = "/mcp";

// Copies duplicate the texts and share the credential set and the shutdown
// signal.
struct McpServiceConfig {
  std::string name = "OmbrixOS";
  std::string version = "0.1.9";
  std::chrono::steady_clock::duration tool_call_timeout = std::chrono::seconds(30);
  boost::asio::ip::tcp::endpoint bind_address;
  // Refuses every client token until runtime start hands over the token
  // manager's set.
  ClientCredentialSet credentials = ClientCredentialSet::new_locked();
  CancellationToken shutdown;
  // Where connections run (see http::serve); empty: strands of the
  // listener's executor.
  std::vector<boost::asio::any_io_executor> connection_executors;

  // The defaults above for the local listener's address.
  static McpServiceConfig make(boost::asio::ip::tcp::endpoint bind_address);
};

// Created once at runtime start, never changed afterwards.
struct McpHub {
  std::shared_ptr<McpRegistry> registry;
  std::shared_ptr<DiagnosticsSink> diagnostics;
};

// A router with the single exact path "/mcp", every method of which goes to
// the streamable HTTP transport; requests in flight stop with `shutdown`.
http::Router build_mcp_service(std::chrono::steady_clock::duration tool_call_timeout, CancellationToken shutdown,
                               std::shared_ptr<McpRegistry> registry, std::shared_ptr<DiagnosticsSink> diagnostics,
                               std::string name, std::string version);

// The local listener's "/mcp": the service behind the client-token check
// against the configuration's credential set.
http::Router build_mcp_router(const McpServiceConfig& config, const std::shared_ptr<McpHub>& hub);

// The tunnel ingress's "/mcp": the service without any layer; the tunnel
// router wraps it in its own bearer check.
http::Router build_tunnel_mcp_router(const McpServiceConfig& config, const std::shared_ptr<McpHub>& hub);

// Serves `handler` on `listener` until the configuration's shutdown signal,
// then, once serving has drained, asks every integration to shut down.
// Completes with the error of reading the listener's address (then nothing
// is served and no integration is released), else with success.
boost::asio::awaitable<Status<boost::system::error_code>> serve_local_service(boost::asio::ip::tcp::acceptor listener,
                                                                            http::Handler handler,
                                                                            McpServiceConfig config,
                                                                            std::shared_ptr<McpHub> hub);

}  // namespace ombrix::mcp
