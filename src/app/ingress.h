#pragma once
// The routers of the two loopback listeners: "/health" in every state, and
// the runtime gate that keeps AI clients out of "/mcp" unless the runtime is
// ready.

#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/runtime_owner.h"
#include "http_server/router.h"
#include "mcp/mcp_service.h"
#include "oauth/origin_source.h"

namespace ombrix::app {

// Request extension: "http://" followed by the listener's socket address.
struct ListenerOrigin {
  std::string text;
};

inline constexpr const char* kMcpPath = "/mcp";

// Health body {"status":"ok","runtimeState":...}.
std::string write_health_status(RuntimeState state);

// Passes every request but "/mcp" unchanged; "/mcp" only while the runtime is
// "ready", else 503 with the JSON-RPC refusal holding the error record.
http::Middleware runtime_gate();
http::Handler health_handler();

// For "/mcp" requests addressed to the tunnel's ready public host (alone or
// with ":443"), rewrites Host to the local listener's fixed address so the
// MCP transport's host check accepts them. Never refuses anything.
http::Middleware tunnel_gate(std::shared_ptr<const oauth::TunnelOriginSource> origin_source);

// The router of 127.0.0.1:17688: "/health" and the MCP endpoint behind its
// client-token check, inside the OAuth guard (when the authorisation server
// runs), the tunnel gate and the runtime gate, outermost last.
http::Router build_local_ingress_router(const std::shared_ptr<RuntimeOwner>& owner,
                                        const mcp::McpServiceConfig& config,
                                        const std::shared_ptr<mcp::McpHub>& hub,
                                        std::shared_ptr<oauth::OAuthService> oauth_service = nullptr);
// The router of the tunnel ingress: "/health" and the MCP endpoint behind
// the OAuth bearer check, the tunnel gate and the runtime gate, with the
// OAuth routes beside them outside all three.
http::Router build_tunnel_ingress_router(const std::shared_ptr<RuntimeOwner>& owner,
                                         const mcp::McpServiceConfig& config,
                                         const std::shared_ptr<mcp::McpHub>& hub,
                                         const std::shared_ptr<oauth::OAuthService>& oauth_service);

// Attaches the owner and the origin extensions (outermost).
http::Router finish_ingress_router(const std::shared_ptr<RuntimeOwner>& owner, http::Router router,
                                   const boost::asio::ip::tcp::endpoint& listener_address);

}  // namespace ombrix::app
