#pragma once
// Verifying a package against a minisign signature: Ed25519 over the
// package itself (legacy "Ed") or over its BLAKE2b-512 digest (pre-hashed
// "ED"), the key identifier named by the signature, and the global
// signature that binds the trusted comment to it.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::updates {

// `public_key_b64` and `signature_b64` are the base64 texts of a minisign
// public-key file and of a signature file, as update manifests and the
// updater settings carry them. The error is a short English reason for the
// trace; it never holds the inputs.
Status<std::string> verify_minisign(std::string_view public_key_b64, std::string_view signature_b64,
                                    std::string_view package);

}  // namespace ombrix::updates
