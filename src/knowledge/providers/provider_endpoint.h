#pragma once
// Provider endpoints as the user types them, turned into the forms the rest
// of the engine relies on: the base address a client sends to, the origin
// under which consent is recorded, and the label that names a provider in
// logs and error texts without revealing its address.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kRedactedInvalidEndpoint = "[redacted-invalid-endpoint]";

// How a remote provider is known to consent: its origin and vendor.
struct ProviderIdentity {
  std::string origin;
  std::string vendor;
  // The key under which a decision is recorded: origin "|" vendor.
  std::string identity_key() const { return origin + "|" + vendor; }
  bool operator==(const ProviderIdentity&) const = default;
};

// The canonical base address (scheme "://" host [":" port] path without
// trailing "/"), or one fixed reason text that never echoes the input.
Result<std::string, std::string> validate_provider_endpoint(std::string_view endpoint);

// scheme "://" host [":" port], or kRedactedInvalidEndpoint. Never fails,
// and keeps nothing of an unusable text (credentials included).
std::string normalize_provider_endpoint(std::string_view endpoint);

// The identity of the provider behind `endpoint`: the vendor name trimmed and
// ASCII lower-cased when one is given and not blank, else the origin's
// host and port.
ProviderIdentity provider_origin_from_endpoint(std::string_view endpoint,
                                               const std::optional<std::string>& vendor);

// "provider-" and the first 12 hex digits of SHA-256 over the normalised
// origin: the only way a provider is named in logs and error texts.
std::string provider_log_label(std::string_view endpoint);

// `base` with every trailing "/" removed, then `path` ("/chat/completions").
std::string join_endpoint_path(std::string_view base, std::string_view path);
inline std::string chat_completions_url(std::string_view base) { return join_endpoint_path(base, "/chat/completions"); }
inline std::string embeddings_url(std::string_view base) { return join_endpoint_path(base, "/embeddings"); }

}  // namespace ombrix::knowledge
