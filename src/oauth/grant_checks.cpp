/*
 * Decides whether a stored code or refresh grant fits a token request. Both entry checks first
 * compare the stored fields with the request, then ask source_credential_is_current about the
 * client token behind the record. An empty result means the request may go on; otherwise the error
 * says why not.
 */
#include "oauth/grant_checks.h"

#include <openssl/crypto.h>

#include "core/base64url.h"
#include "core/sha256.h"

namespace ombrix::oauth {

bool is_pkce_value(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

bool verify_pkce_s256(std::string_view verifier, std::string_view challenge) {
  if (!is_pkce_value(verifier)) return false;
  Sha256Hasher hasher;
  hasher.update(verifier);
  // A SHA-256 hash is 32 bytes, so this text has 43 characters; a challenge of another length,
  // such as a padded one of 44, fails the size test that keeps the comparison within bounds.
  const std::string computed = base64url_encode(hasher.finalize());
  if (computed.size() != challenge.size()) return false;
  return CRYPTO_memcmp(computed.data(), challenge.data(), computed.size()) == 0;
}

std::optional<TokenGrantError> source_credential_is_current(ClientTokenAuthority& tokens,
                                                            std::string_view source_client_id,
                                                            std::int64_t revision) {
  const ClientTokenStatus status = tokens.source_credential(source_client_id);
  // Unavailable stays apart from Invalid, so that a failed lookup is not reported as a bad grant.
  switch (status.kind) {
    case ClientTokenStatus::Kind::Unavailable: return TokenGrantError::Unavailable;
    case ClientTokenStatus::Kind::Invalid: return TokenGrantError::InvalidGrant;
    case ClientTokenStatus::Kind::Active: break;
  }
  // An active token with another revision is refused too: a code made under revision 3 fails once
  // the status reports 4.
  if (status.credential_revision != revision) return TokenGrantError::InvalidGrant;
  return std::nullopt;
}

std::optional<TokenGrantError> authorization_code_matches_request(const TokenRequestBinding& request,
                                                                  ClientTokenAuthority& tokens,
                                                                  const CodeRecord& record) {
  // The stored resource has to equal the expected one even when the request names none; a named
  // one must match as well.
  if (record.oauth_client_id != request.client_id || record.redirect_uri != request.redirect_uri ||
      !verify_pkce_s256(request.code_verifier, record.code_challenge) ||
      record.resource != request.expected_resource || (request.resource && *request.resource != record.resource)) {
    return TokenGrantError::InvalidGrant;
  }
  return source_credential_is_current(tokens, record.source_client_id, record.source_credential_revision);
}

std::optional<TokenGrantError> refresh_grant_matches_request(const TokenRequestBinding& request,
                                                             ClientTokenAuthority& tokens, const Grant& grant) {
  // A refresh compares neither redirect URI nor verifier; those fields of the binding are not read
  // here.
  if (grant.oauth_client_id != request.client_id || grant.resource != request.expected_resource ||
      (request.resource && *request.resource != grant.resource)) {
    return TokenGrantError::InvalidGrant;
  }
  return source_credential_is_current(tokens, grant.source_client_id, grant.source_credential_revision);
}

}  // namespace ombrix::oauth
