#pragma once
// The public surface of the authorisation server on the tunnel ingress:
// the two discovery documents, the authorisation and the token endpoints
// within the rate budgets of the service.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "http_server/router.h"
#include "oauth/oauth_responses.h"
#include "oauth/oauth_service.h"

namespace ombrix::oauth {

// GET the two ".well-known" documents, GET and POST "/authorize", POST
// "/token".
http::Router oauth_router(std::shared_ptr<OAuthService> service);

// The documents for a public origin, compact with keys in byte order.
std::string protected_resource_metadata(std::string_view origin);
std::string authorization_server_metadata(std::string_view origin);

// 303 to the redirect URI with the pairs, "state" when given and "iss"
// appended to its query; nothing when the URI does not parse or the result
// holds a control character.
std::optional<http::Response> build_authorize_redirect(const http::Request& request, std::string_view redirect_uri,
                                                       const std::vector<std::pair<std::string, std::string>>& pairs,
                                                       const std::optional<std::string>& state,
                                                       std::string_view issuer);

// The preregistered clients' callbacks, for the consent submission.
Status<RegistryError> approve_exact_callback(OAuthStore& store, std::string_view client_id,
                                             std::string_view redirect_uri, std::int64_t now);
// True when a live pending callback of the client for exactly that URI was
// there and is now rejected.
bool reject_pending_callback(OAuthStore& store, std::string_view client_id, std::string_view redirect_uri,
                             std::int64_t now);

}  // namespace ombrix::oauth
