/*
 * Checks a minisign signature in two stages: the parsers turn base64 files into raw fields of
 * fixed size, and the later steps rely on those sizes without measuring again. Parsing therefore
 * has to succeed before the key identifiers are compared. A package is accepted after two Ed25519
 * checks with the same key, one for the package or its digest and one for the trusted comment. No
 * state is kept between calls.
 */
#include "updates/minisign.h"

#include <array>
#include <memory>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/base64.h"

namespace ombrix::updates {
namespace {

constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSignatureBytes = 64;

struct PublicKey {
  std::string key_id;
  std::string key;
};

struct Signature {
  bool prehashed = false;
  std::string key_id;
  std::string signature;
  // Held without its "trusted comment: " prefix, because that is the form the global signature
  // covers.
  std::string trusted_comment;
  std::string global_signature;
};

// The views point into `text`, so the decoded file must outlive them. A final newline adds no
// empty line: "a\nb\n" gives two lines, and empty text gives none.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

Result<PublicKey, std::string> parse_public_key(std::string_view file_b64) {
  auto file = base64_decode(file_b64);
  if (!file) return make_err(std::string("public key is not base64"));
  const auto lines = lines_of(*file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return make_err(std::string("public key file is malformed"));
  }
  auto raw = base64_decode(lines[1]);
  // The decoded line must be 2 + 8 + 32 = 42 bytes: algorithm, key identifier, key. With the size
  // fixed here, the substr calls below cannot run past the end.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kPublicKeyBytes || raw->substr(0, 2) != "Ed") {
    return make_err(std::string("public key is malformed"));
  }
  return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
}

Result<Signature, std::string> parse_signature(std::string_view file_b64) {
  auto file = base64_decode(file_b64);
  if (!file) return make_err(std::string("signature is not base64"));
  const auto lines = lines_of(*file);
  constexpr std::string_view kTrustedPrefix = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrustedPrefix)) {
    return make_err(std::string("signature file is malformed"));
  }
  auto raw = base64_decode(lines[1]);
  auto global = base64_decode(lines[3]);
  // The same layout with a signature in place of the key, 2 + 8 + 64 = 74 bytes; the global
  // signature stands alone with 64.
  if (!raw || raw->size() != 2 + kKeyIdBytes + kSignatureBytes || !global || global->size() != kSignatureBytes) {
    return make_err(std::string("signature is malformed"));
  }
  const std::string algorithm = raw->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED") return make_err(std::string("unknown signature algorithm"));
  return Signature{algorithm == "ED", raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes),
                   std::string(lines[2].substr(kTrustedPrefix.size())), std::move(*global)};
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Ed25519 hashes internally, so no digest is named and the message goes through the one-shot call.
// A return value other than 1, whether mismatch or error, counts as not verified.
bool ed25519_verifies(const std::string& public_key, const std::string& signature, std::string_view message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1) {
    return std::nullopt;
  }
  return std::string(reinterpret_cast<const char*>(digest.data()), length);
}

}  // namespace

Status<std::string> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                                    std::string_view package) {
  auto key = parse_public_key(public_key_b64);
  if (!key) return make_err(key.error());
  auto signature = parse_signature(signature_b64);
  if (!signature) return make_err(signature.error());
  // Reads eight bytes from both strings, which the parsers' size checks guarantee.
  if (CRYPTO_memcmp(key->key_id.data(), signature->key_id.data(), kKeyIdBytes) != 0) {
    return make_err(std::string("signature names another key"));
  }
  // Stays empty for a legacy signature, and the package bytes themselves are then the message.
  std::optional<std::string> digest;
  if (signature->prehashed) {
    digest = blake2b512(package);
    if (!digest) return make_err(std::string("BLAKE2b-512 unavailable"));
  }
  if (!ed25519_verifies(key->key, signature->signature, digest ? std::string_view(*digest) : package)) {
    return make_err(std::string("signature does not verify"));
  }
  // The message is the 64 raw signature bytes followed by the comment text, so a comment cannot be
  // moved to another signature. The joined temporary lives until the call returns.
  if (!ed25519_verifies(key->key, signature->global_signature, signature->signature + signature->trusted_comment)) {
    return make_err(std::string("trusted comment does not verify"));
  }
  return Unit{};
}

}  // namespace ombrix::updates
