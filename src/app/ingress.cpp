/*
 * Assembles the local and the tunnel HTTP routers from shared gates and handlers. The layer added
 * last runs first, so an MCP request meets the runtime gate, then the Host rewriting, then the
 * token check, and finally the MCP routes. The gates and the health handler find the runtime owner
 * as a request extension, which finish_ingress_router attaches, so each router must pass through
 * it last.
 */
#include "app/ingress.h"

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "app/app_messages.h"
#include "core/json_writer.h"
#include "oauth/bearer.h"
#include "oauth/oauth_routes.h"
#include "oauth/oauth_service.h"

namespace ombrix::app {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

std::string endpoint_text(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // An IPv6 address contains colons itself, so brackets keep the port apart: "::1" with port 80
  // becomes "[::1]:80".
  std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

// What the user can do about `state`: waiting helps only a start or a stop
// under way; AI connections off, a pause and a failed start each need a
// command of their own.
AppMessageKey runtime_gate_next_step(RuntimeState state) {
  switch (state) {
    case RuntimeState::ReadyLocked: return AppMessageKey::enable_ai_connection_then_retry;
    case RuntimeState::Paused: return AppMessageKey::resume_runtime_then_retry;
    case RuntimeState::Failed: return AppMessageKey::see_runtime_status_for_start_failure;
    case RuntimeState::Starting:
    case RuntimeState::Ready:
    case RuntimeState::Stopping: break;
  }
  return AppMessageKey::wait_for_runtime_or_resume;
}

std::string runtime_gate_refusal_body(RuntimeState state) {
  const ErrorEnvelope envelope =
      ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(AppMessageKey::runtime_not_ready_mcp_unavailable),
                          user_message(runtime_gate_next_step(state)));
  nlohmann::json body = nlohmann::json::object();
  body["jsonrpc"] = "2.0";
  // The gate answers without reading the request body, so it has no request id to return; JSON-RPC
  // uses null for that.
  body["id"] = nullptr;
  body["error"] = envelope.to_json_value();
  return to_json_text(body);
}

// Answers 500 when the router was served without the owner extension, so a wiring mistake shows up
// as a response and not as a null dereference.
http::Response missing_owner(const http::Request& request) {
  return http::make_response(request, beast::http::status::internal_server_error, "text/plain",
                             "Missing request extension: runtime owner");
}

}  // namespace

// The status is "ok" in every runtime state, because it only says that the process answers;
// readiness has to be read from runtimeState.
std::string write_health_status(RuntimeState state) {
  JsonWriter writer;
  writer.begin_object().member("status", "ok").member("runtimeState", wire_text(state)).end_object();
  return writer.take();
}

http::Middleware runtime_gate() {
  return [](http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    auto owner = context.extension<RuntimeOwner>();
    if (!owner) co_return missing_owner(context.request());
    // Only the MCP path depends on readiness. Other paths pass in every state, which keeps the
    // health route usable while the runtime starts or has failed.
    if (context.path() != kMcpPath || owner->is_ready()) co_return co_await next(context);
    co_return http::make_response(context.request(), beast::http::status::service_unavailable,
                                  "application/json", runtime_gate_refusal_body(owner->current_state()));
  };
}

http::Handler health_handler() {
  return [](http::RequestContext& context) -> asio::awaitable<http::Response> {
    auto owner = context.extension<RuntimeOwner>();
    if (!owner) co_return missing_owner(context.request());
    co_return http::make_response(context.request(), beast::http::status::ok, "application/json",
                                  write_health_status(owner->current_state()));
  };
}

// Refuses nothing: every branch goes on to the next handler, and the sole effect is that a Host
// naming the tunnel's public origin is replaced by the fixed local address. The origin is asked
// for on each request, so a tunnel that comes up or changes later needs no new router.
http::Middleware tunnel_gate(std::shared_ptr<const oauth::TunnelOriginSource> origin_source) {
  return [origin_source](http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (context.path() != kMcpPath) co_return co_await next(context);
    const auto snapshot = origin_source->current_origin();
    const auto origin = snapshot ? snapshot->ready_origin() : std::nullopt;
    if (!origin) co_return co_await next(context);
    // Views the string held by origin, which lives as long as this coroutine; removing the scheme
    // leaves the bare host to compare with.
    std::string_view expected = *origin;
    if (expected.size() >= 8 && expected.starts_with("https://")) expected.remove_prefix(8);
    auto found = context.request().find(beast::http::field::host);
    if (found == context.request().end()) co_return co_await next(context);
    const std::string_view host(found->value().data(), found->value().size());
    for (unsigned char c : host) {
      // A Host with a control or non-ASCII byte, tab excepted, is passed on unchanged and never
      // compared.
      if (c != '\t' && (c < 0x20 || c > 0x7e)) co_return co_await next(context);
    }
    const std::size_t colon = host.find(':');
    const bool matches = colon == std::string_view::npos
                             ? host == expected
                             : host.substr(0, colon) == expected && host.substr(colon + 1) == "443";
    // Replacing the field ends the life of the text that host views, so the comparison has to be
    // complete by now.
    if (matches) context.request().set(beast::http::field::host, kFixedBindAddress);
    co_return co_await next(context);
  };
}

http::Router build_local_ingress_router(const std::shared_ptr<RuntimeOwner>& owner,
                                        const mcp::McpServiceConfig& config,
                                        const std::shared_ptr<mcp::McpHub>& hub,
                                        std::shared_ptr<oauth::OAuthService> oauth_service) {
  http::Router router;
  router.route(http::Verb::get, "/health", health_handler());
  router.merge(mcp::build_mcp_router(config, hub));
  // Without an OAuth service the local router gets no token check, while the two gates below still
  // apply.
  if (oauth_service) router.layer(oauth::local_client_token_guard(std::move(oauth_service)));
  // The source is fetched once, while building, and tunnel_gate dereferences it on MCP requests,
  // so the owner must hold one by this time.
  const auto origin_source = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.tunnel_origin; });
  router.layer(tunnel_gate(origin_source));
  // Applied to the whole router, so "/mcp" is gated before the client-token
  // check ever sees it.
  router.layer(runtime_gate());
  const auto bind_addr = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.bind_addr; });
  return finish_ingress_router(owner, std::move(router), bind_addr);
}

http::Router build_tunnel_ingress_router(const std::shared_ptr<RuntimeOwner>& owner,
                                         const mcp::McpServiceConfig& config,
                                         const std::shared_ptr<mcp::McpHub>& hub,
                                         const std::shared_ptr<oauth::OAuthService>& oauth_service) {
  // A router of its own, so that the three layers cover just the health and MCP routes and not the
  // OAuth routes merged in afterwards.
  http::Router gated;
  gated.route(http::Verb::get, "/health", health_handler());
  gated.merge(mcp::build_tunnel_mcp_router(config, hub));
  gated.layer(oauth::tunnel_bearer_auth(oauth_service));
  const auto origin_source = owner->with_fields([](const RuntimeOwner::Fields& f) { return f.tunnel_origin; });
  gated.layer(tunnel_gate(origin_source));
  gated.layer(runtime_gate());
  // The discovery and authorisation endpoints answer whatever the runtime
  // state, without any bearer token.
  http::Router router;
  router.merge(std::move(gated));
  router.merge(oauth::oauth_router(oauth_service));
  const auto ingress_addr =
      owner->with_fields([](const RuntimeOwner::Fields& f) { return f.ingress_addr; });
  // If no ingress address is recorded yet, the listener origin is built from a default endpoint,
  // the IPv4 any-address with port 0.
  return finish_ingress_router(owner, std::move(router), ingress_addr.value_or(asio::ip::tcp::endpoint()));
}

http::Router finish_ingress_router(const std::shared_ptr<RuntimeOwner>& owner, http::Router router,
                                   const asio::ip::tcp::endpoint& listener_address) {
  // Records the listener's own origin as plain http with address and port, for handlers that need
  // to know where the request came in.
  router.extension(std::make_shared<ListenerOrigin>(ListenerOrigin{"http://" + endpoint_text(listener_address)}));
  router.extension(owner);
  return router;
}

}  // namespace ombrix::app
