#pragma once
// The token endpoint, POST "/token": exchanges an authorisation code (with
// its PKCE verifier) or a refresh token for new tokens bound to the
// tunnel's current resource. Keeps no state of its own.

#include <memory>
#include <string>

#include "http_server/router.h"
#include "oauth/oauth_service.h"

namespace ombrix::oauth {

// HTTP Basic client credentials of the request.
struct BasicCredentials {
  enum class Kind : std::uint8_t { None, Invalid, Present };
  Kind kind = Kind::None;
  std::string client_id;
  std::string secret;
};
// None without an "authorization" header or with another scheme; Invalid
// when a Basic value is not "id:secret" (both non-empty) in padded base64
// of UTF-8.
BasicCredentials parse_basic_credentials(const http::Request& request);

http::Handler token_endpoint(std::shared_ptr<OAuthService> service);

}  // namespace ombrix::oauth
