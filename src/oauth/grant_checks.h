#pragma once
// The checks the token endpoint hands to the store's code exchange and
// refresh: does the stored code or grant belong to this request, and is the
// client token it was made from still the same. They change nothing and
// take no lock of their own; the client-token lookup comes last, so a
// mismatching request is refused even while client tokens cannot be read.

#include <optional>
#include <string>
#include <string_view>

#include "oauth/oauth_service.h"
#include "oauth/store.h"

namespace ombrix::oauth {

// A verifier of 43 to 128 of A-Z a-z 0-9 "-" "." "_" "~".
bool is_pkce_value(std::string_view text);
// RFC 7636 S256: base64url(SHA-256(verifier)) equals the challenge,
// compared in constant time.
bool verify_pkce_s256(std::string_view verifier, std::string_view challenge);

// What the token endpoint established about one request.
struct TokenRequestBinding {
  std::string client_id;  // already authenticated
  std::string redirect_uri;
  std::string code_verifier;
  std::string expected_resource;
  std::optional<std::string> resource;  // the "resource" parameter, when given and not empty
};

// Nothing when the source client token is active with `revision`.
std::optional<TokenGrantError> source_credential_is_current(ClientTokenAuthority& tokens,
                                                            std::string_view source_client_id,
                                                            std::int64_t revision);
std::optional<TokenGrantError> authorization_code_matches_request(const TokenRequestBinding& request,
                                                                  ClientTokenAuthority& tokens,
                                                                  const CodeRecord& record);
std::optional<TokenGrantError> refresh_grant_matches_request(const TokenRequestBinding& request,
                                                             ClientTokenAuthority& tokens, const Grant& grant);

}  // namespace ombrix::oauth
