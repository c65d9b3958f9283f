/*
 * Guards a router's handlers with a Bearer check. The middleware takes the token from the
 * Authorization header, looks it up in the credential set and either answers with the fixed
 * refusal or awaits `next` through run_as_client under the client id it found. Both paths log one
 * event under the request id made at the start, so a missing header and an unknown token look
 * alike in the answer and in the log.
 */
#include "mcp/auth.h"

#include <chrono>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "core/event_log.h"
#include "mcp/audit.h"
#include "mcp/hub_error.h"

namespace ombrix::mcp {

namespace asio = boost::asio;
namespace beast = boost::beast;

namespace {

// The id is null because the request body is not parsed here, so there is no JSON-RPC id to echo.
constexpr std::string_view kRejectionBody =
    R"({"error":{"dataAffected":false,"errorCode":"UNAUTHORIZED","message":"未通过 MCP 客户端认证",)"
    R"("nextStep":"请使用有效的 Bearer Token 后重试"},"id":null,"jsonrpc":"2.0"})";

constexpr std::string_view kBearerPrefix = "Bearer ";

// Accepts tab and 0x20 to 0x7e; DEL (0x7f) and each byte of a non-ASCII UTF-8 character refuse the
// whole header.
bool header_bytes_allowed(std::string_view value) {
  for (unsigned char c : value) {
    if (c == '\t') continue;
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// The presented token, or nothing when the header does not carry one.
std::optional<std::string_view> presented_token(const http::Request& request) {
  auto found = request.find(beast::http::field::authorization);
  if (found == request.end()) return std::nullopt;
  const std::string_view value(found->value().data(), found->value().size());
  if (!header_bytes_allowed(value)) return std::nullopt;
  // The match is case-sensitive with exactly one space: "bearer abc" is refused, and "Bearer  abc"
  // with two spaces yields the token " abc". The result is a view into the request's header, so it
  // must not outlive that field.
  if (value.size() < kBearerPrefix.size() || value.substr(0, kBearerPrefix.size()) != kBearerPrefix) {
    return std::nullopt;
  }
  std::string_view token = value.substr(kBearerPrefix.size());
  if (token.empty()) return std::nullopt;
  return token;
}

void emit_authenticated(std::string_view request_id, std::string_view client_id, std::uint64_t duration_ms,
                        bool success) {
  log_event(EventLevel::Info, "authenticated MCP request",
            {{"request_id", std::string(request_id)},
             {"client_id", std::string(client_id)},
             {"integration_id", "none"},
             {"tool_name", "none"},
             {"duration_ms", std::to_string(duration_ms)},
             {"status", success ? "ok" : "error"}});
}

}  // namespace

std::string_view mcp_authentication_rejection_body() { return kRejectionBody; }

http::Response reject_mcp_authentication(const http::Request& request, std::string_view request_id) {
  log_event(EventLevel::Warn, "MCP authentication rejected",
            {{"request_id", std::string(request_id)},
             {"client_id", "anonymous"},
             {"integration_id", "none"},
             {"tool_name", "none"},
             {"duration_ms", "0"},
             {"status", "error"},
             {"error_code", "UNAUTHORIZED"}});
  return http::make_response(request, beast::http::status::unauthorized, "application/json",
                             std::string(kRejectionBody));
}

http::Middleware authenticate_mcp_request(ClientCredentialSet credentials) {
  return [credentials](http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    const std::string request_id = new_request_id();
    std::optional<std::string> client_id;
    if (auto token = presented_token(context.request())) client_id = credentials.lookup(*token);
    if (!client_id) co_return reject_mcp_authentication(context.request(), request_id);

    // The clock starts after the lookup, so the duration covers the handler alone.
    const auto started = std::chrono::steady_clock::now();
    http::Response response = co_await run_as_client(*client_id, context, next);
    const unsigned status = response.result_int();
    // Only 2xx counts as "ok": a 302 or 404 from the handler is logged as "error", though the
    // client was accepted.
    emit_authenticated(request_id, *client_id, elapsed_ms(started, std::chrono::steady_clock::now()),
                       status >= 200 && status <= 299);
    co_return response;
  };
}

http::Router& client_auth_layer(http::Router& router, ClientCredentialSet credentials) {
  return router.layer(authenticate_mcp_request(std::move(credentials)));
}

}  // namespace ombrix::mcp
