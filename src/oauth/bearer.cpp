/*
 * Takes the bearer token from a request and guards "/mcp" with two middlewares that share one
 * OAuthService. The tunnel guard decides before the handler runs: it reads the token, gets a
 * verdict from memory or else from the blocking pool, then answers 401 or 503 or runs the handler
 * as the grant's client. The local guard runs the handler first and judges only the status that
 * comes back. Both report to the service's tunnel diagnostics, and only while the tunnel is in a
 * state other than Off.
 */
#include "oauth/bearer.h"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include "core/event_log.h"
#include "http_server/authenticated_caller.h"

namespace ombrix::oauth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

constexpr std::string_view kMcpPath = "/mcp";
constexpr std::string_view kMetadataPath = "/.well-known/oauth-protected-resource";
constexpr std::string_view kLocalIngressReason = "local_ingress_oauth_rejected";

// The id is null in both fixed bodies because the request body is not parsed here, so the caller's
// JSON-RPC id is unknown.
constexpr std::string_view kChallengeBody =
    R"({"error":{"dataAffected":false,"errorCode":"UNAUTHORIZED","message":"未通过 MCP 客户端认证",)"
    R"("nextStep":"请在 AI 客户端重新完成远程授权后重试"},"id":null,"jsonrpc":"2.0"})";
constexpr std::string_view kUpdatingBody =
    R"({"error":{"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"客户端凭据状态正在更新",)"
    R"("nextStep":"请稍后重试"},"id":null,"jsonrpc":"2.0"})";

bool visible_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Without a ready origin, the last 4 characters of a resource ending in "/mcp" are replaced by the
// metadata path. The suffix test also keeps the size subtraction from wrapping on a shorter text.
std::optional<std::string> metadata_url(const OAuthService& service) {
  if (auto origin = service.ready_public_origin()) return *origin + std::string(kMetadataPath);
  auto resource = service.expected_resource();
  if (!resource || !resource->ends_with(kMcpPath)) return std::nullopt;
  return resource->substr(0, resource->size() - kMcpPath.size()) + std::string(kMetadataPath);
}

bool tunnel_not_off(const OAuthService& service) {
  auto snapshot = service.current_origin();
  return snapshot && snapshot->state != TunnelState::Off;
}

}  // namespace

std::optional<std::string> bearer_token_of(const http::Request& request) {
  auto found = request.find(beast::http::field::authorization);
  if (found == request.end()) return std::nullopt;
  const std::string_view value(found->value().data(), found->value().size());
  if (value.empty() || !visible_or_tab(value)) return std::nullopt;
  if (!value.starts_with("Bearer ") && !value.starts_with("bearer ")) return std::nullopt;
  // Both accepted prefixes are 7 bytes long, so a value of exactly 7 has no token, while "Bearer
  // abc" with 10 bytes gives "abc".
  if (value.size() == 7) return std::nullopt;
  return std::string(value.substr(7));
}

http::Response bearer_challenge_response(const http::Request& request, const OAuthService& service,
                                         bool invalid_token) {
  std::string parameters;
  if (invalid_token) parameters = "error=\"invalid_token\"";
  if (auto url = metadata_url(service)) {
    if (!parameters.empty()) parameters += ", ";
    parameters += "resource_metadata=\"" + *url + "\"";
  }
  const std::string challenge = parameters.empty() ? "Bearer" : "Bearer " + parameters;
  http::Response response = http::make_response(request, beast::http::status::unauthorized, "application/json",
                                                std::string(kChallengeBody));
  // A CR or LF inside the URL could break the header apart, so a challenge with control bytes is
  // left out and the 401 goes out with its body alone.
  bool controls = false;
  for (unsigned char c : challenge) controls = controls || (c != '\t' && (c < 0x20 || c == 0x7f));
  if (!controls) response.set(beast::http::field::www_authenticate, challenge);
  return response;
}

http::Response credential_state_updating_response(const http::Request& request) {
  return http::make_response(request, beast::http::status::service_unavailable, "application/json",
                             std::string(kUpdatingBody));
}

http::Middleware tunnel_bearer_auth(std::shared_ptr<OAuthService> service) {
  return [service](http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (context.path() != kMcpPath) co_return co_await next(context);
    // Read once before any suspension, so a tunnel that changes state during verification does not
    // alter whether this request is recorded.
    const bool record = tunnel_not_off(*service);
    auto token = bearer_token_of(context.request());
    if (!token) {
      if (record) service->record_tunnel_auth_failed(std::nullopt);
      co_return bearer_challenge_response(context.request(), *service, false);
    }
    // Memory answers an authorised request; only what needs the disk waits
    // for the blocking pool, off this connection thread.
    std::optional<VerifyOutcome> verdict = service->verify_access_token_in_memory(*token);
    if (!verdict) {
      // A named local, not a temporary inside the co_await expression: g++
      // 12 destroys such temporaries twice.
      auto verify = [&service, &token] { return service->verify_access_token(*token); };
      // The callable refers to the token in this coroutine's frame, which stays alive because the
      // coroutine is suspended until the pool answers.
      verdict = co_await service->on_blocking(std::move(verify));
    }
    const VerifyOutcome outcome = std::move(*verdict);
    // No verdict is neither a failure nor a success, so nothing is recorded and no challenge tells
    // the client to drop its token.
    if (outcome.kind == VerifyOutcome::Kind::Unavailable) co_return credential_state_updating_response(context.request());
    if (outcome.kind == VerifyOutcome::Kind::Invalid) {
      if (record) service->record_tunnel_auth_failed(std::nullopt);
      co_return bearer_challenge_response(context.request(), *service, true);
    }
    if (record) service->record_tunnel_auth_succeeded(*token);
    // Must be set before the handler runs. Without a ready origin the request still goes on, only
    // without this extension.
    if (auto origin = service->ready_public_origin()) {
      context.set_extension(std::make_shared<http::AdmittedPublicOrigin>(http::AdmittedPublicOrigin{*origin}));
    }
    co_return co_await http::run_as_client(outcome.client_id, context, next, http::CallerReach::Remote);
  };
}

http::Middleware local_client_token_guard(std::shared_ptr<OAuthService> service) {
  return [service](http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (context.path() != kMcpPath) co_return co_await next(context);
    const auto token = bearer_token_of(context.request());
    http::Response response = co_await next(context);
    const bool refused = response.result() == beast::http::status::unauthorized;
    std::optional<std::string_view> reason;
    // access_is_live reads memory only.
    if (refused && token && service->store().access_is_live(*token, service->now_ms())) {
      log_event(EventLevel::Warn, "OAuth access token presented on the local client_token ingress",
                {{"status", "error"}, {"error_code", "UNAUTHORIZED"}, {"event", std::string(kLocalIngressReason)}});
      reason = kLocalIngressReason;
    }
    // Any status but 401 counts as success if a token was sent; without a token, only a 401 is
    // recorded.
    if (tunnel_not_off(*service)) {
      if (refused) {
        service->record_tunnel_auth_failed(reason);
      } else if (token) {
        service->record_tunnel_auth_succeeded(*token);
      }
    }
    co_return response;
  };
}

}  // namespace ombrix::oauth
