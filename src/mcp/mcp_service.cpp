/*
 * Puts the MCP endpoint together and runs the local listener. build_mcp_service makes the bare
 * router around one transport handler, build_tunnel_mcp_router fills it from the configuration and
 * hub, and build_mcp_router adds the client token check on top. Requests share the hub's registry,
 * which serve_local_service shuts down after serving ends.
 */
#include "mcp/mcp_service.h"

#include "core/event_log.h"
#include "http_server/server.h"
#include "mcp/auth.h"
#include "mcp/handler.h"
#include "mcp/transport.h"

namespace ombrix::mcp {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // IPv6 addresses contain colons, so they are put in brackets to set the port apart, as in
  // [::1]:8080.
  return (address.is_v6() ? "[" + address.to_string() + "]" : address.to_string()) + ":" +
         std::to_string(endpoint.port());
}

}  // namespace

McpServiceConfig McpServiceConfig::make(tcp::endpoint bind_address) {
  McpServiceConfig config;
  config.bind_address = bind_address;
  return config;
}

http::Router build_mcp_service(std::chrono::steady_clock::duration tool_call_timeout, CancellationToken shutdown,
                               std::shared_ptr<McpRegistry> registry, std::shared_ptr<DiagnosticsSink> diagnostics,
                               std::string name, std::string version) {
  McpHandlerSeed seed{std::move(name), std::move(version), tool_call_timeout, std::move(registry),
                      std::move(diagnostics)};
  // One handler is made here and registered for every verb below, so all methods share the same
  // seed and shutdown signal.
  http::Handler transport = streamable_http_transport(std::move(seed), std::move(shutdown));
  http::Router router;
  // Every method of the path reaches the transport, which answers all but
  // POST with 405 itself.
  for (int verb = static_cast<int>(http::Verb::unknown); verb <= static_cast<int>(http::Verb::unlink); ++verb) {
    // The transport receives the body itself, after its own admission.
    router.route(static_cast<http::Verb>(verb), kMcpPath, transport, http::BodyReading::ByHandler);
  }
  return router;
}

http::Router build_mcp_router(const McpServiceConfig& config, const std::shared_ptr<McpHub>& hub) {
  http::Router router = build_tunnel_mcp_router(config, hub);
  // The check is added to the finished router, so the tunnel's router, built by the same function,
  // stays without it.
  client_auth_layer(router, config.credentials);
  return router;
}

http::Router build_tunnel_mcp_router(const McpServiceConfig& config, const std::shared_ptr<McpHub>& hub) {
  return build_mcp_service(config.tool_call_timeout, config.shutdown, hub->registry, hub->diagnostics, config.name,
                           config.version);
}

asio::awaitable<Status<boost::system::error_code>> serve_local_service(tcp::acceptor listener, http::Handler handler,
                                                                     McpServiceConfig config,
                                                                     std::shared_ptr<McpHub> hub) {
  boost::system::error_code ec;
  // The address is read before the listener is moved into the server below.
  const tcp::endpoint bound = listener.local_endpoint(ec);
  if (ec) co_return make_err(ec);
  log_event(EventLevel::Info, "local service listening",
            {{"bind", endpoint_text(bound)}, {"bootstrap_enabled", "false"}});
  co_await http::serve(std::move(listener), std::move(handler), config.shutdown, {}, config.connection_executors);
  // Runs after the serve call has completed, so integrations are not shut down while it is still
  // handling requests.
  co_await hub->registry->shutdown_all();
  co_return Unit{};
}

}  // namespace ombrix::mcp
