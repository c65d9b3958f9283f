/*
 * Makes random credential texts and computes the BLAKE3 digests that replace them. Tokens get a
 * plain digest, which can serve as a lookup key; client secrets get a salted one, which has to be
 * recomputed with the stored salt to be checked.
 */
#include "oauth/credentials.h"

#include <vector>

#include <openssl/crypto.h>

#include "core/base64url.h"

namespace ombrix::oauth {

namespace {

// Names the purpose and version of a client-secret digest; hashed ahead of
// the salt so the digest cannot be mistaken for any other BLAKE3 value here.
constexpr std::string_view kClientSecretContext = "ombrix-oauth-client-secret-v1";
// Stops a change of length only; any other edit of the text also changes every digest, and stored
// ones no longer match.
static_assert(kClientSecretContext.size() == 29);

}  // namespace

std::string random_prefixed_token(RandomSource& random, std::string_view prefix, std::size_t byte_count) {
  std::vector<std::uint8_t> raw(byte_count);
  random.fill(raw);
  std::string text(prefix);
  text += base64url_encode(raw);
  OPENSSL_cleanse(raw.data(), raw.size());
  return text;
}

std::string random_opaque_token(RandomSource& random) { return random_prefixed_token(random, "", 32); }

Blake3Digest credential_digest(std::string_view credential) { return blake3(credential); }

std::string token_fingerprint(std::string_view token) { return blake3_hex(token).substr(0, 16); }

Blake3Digest client_secret_digest(std::span<const std::uint8_t> salt, std::string_view secret) {
  Blake3Hasher hasher;
  // The parts are joined without separators: after 29 context bytes and a 16-byte salt, the secret
  // starts at offset 45.
  hasher.update(kClientSecretContext);
  hasher.update(salt.data(), salt.size());
  hasher.update(secret);
  return hasher.finalize();
}

bool client_secret_digest_matches(std::span<const std::uint8_t> salt, std::string_view presented,
                                  std::span<const std::uint8_t> stored) {
  // Must come first, as the comparison below reads 32 bytes from both sides.
  if (stored.size() != 32) return false;
  const Blake3Digest computed = client_secret_digest(salt, presented);
  return CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

}  // namespace ombrix::oauth
