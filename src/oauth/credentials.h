#pragma once
// OAuth credential texts and the digests that stand for them. A credential
// (code, access token, refresh token, client secret) is 32 random bytes in
// unpadded base64url; only its BLAKE3 digest is ever kept.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/blake3.h"
#include "core/random.h"

namespace ombrix::oauth {

// 43 characters from 32 random bytes; the raw bytes are zeroed afterwards.
std::string random_opaque_token(RandomSource& random);
// `prefix` followed by `byte_count` random bytes in unpadded base64url.
std::string random_prefixed_token(RandomSource& random, std::string_view prefix, std::size_t byte_count);

// The unsalted digest under which codes, access tokens and refresh tokens
// are looked up.
Blake3Digest credential_digest(std::string_view credential);

// First 16 lower-case hexadecimal characters of the token's digest: what
// diagnostics show in place of a token.
std::string token_fingerprint(std::string_view token);

using SecretSalt = std::array<std::uint8_t, 16>;
// The salted digest of a client secret (digest version 1).
Blake3Digest client_secret_digest(std::span<const std::uint8_t> salt, std::string_view secret);
// Whether `presented` hashes to `stored`; false unless `stored` is exactly 32
// bytes. All 32 bytes are compared whatever the first difference.
bool client_secret_digest_matches(std::span<const std::uint8_t> salt, std::string_view presented,
                                  std::span<const std::uint8_t> stored);

}  // namespace ombrix::oauth
