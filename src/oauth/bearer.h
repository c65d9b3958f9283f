#pragma once
// Bearer checks of "/mcp" on the two listeners. The tunnel ingress accepts
// only OAuth access tokens of this server; the local listener accepts only
// client tokens (checked by the MCP layer), and its guard merely names an
// OAuth access token presented there in the log and the diagnostics.

#include <memory>
#include <optional>
#include <string>

#include "http_server/router.h"
#include "oauth/oauth_service.h"

namespace ombrix::oauth {

// The token of an "authorization" header "Bearer x" or "bearer x" (x not
// empty, untrimmed, only tab and visible ASCII in the header); else nothing.
std::optional<std::string> bearer_token_of(const http::Request& request);

// 401 with the challenge naming the protected-resource metadata of the
// current (or last reconciled) origin.
http::Response bearer_challenge_response(const http::Request& request, const OAuthService& service,
                                         bool invalid_token);
// 503 while the verdict cannot be reached.
http::Response credential_state_updating_response(const http::Request& request);

// The tunnel ingress: an authenticated request reaches `next` as the grant's
// source client token, with the public origin admitted.
http::Middleware tunnel_bearer_auth(std::shared_ptr<OAuthService> service);
// The local listener: passes everything; observes the MCP layer's 401s.
http::Middleware local_client_token_guard(std::shared_ptr<OAuthService> service);

}  // namespace ombrix::oauth
