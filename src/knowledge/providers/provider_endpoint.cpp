/*
 * Checks and reshapes provider addresses. validate_provider_endpoint is strict and yields the base
 * address to send to, while normalize_provider_endpoint always returns a text and keeps only the
 * origin. Consent identities and log labels are both derived from that origin, so a change to
 * origin_of alters recorded consent keys and labels as well as request addresses.
 */
#include "knowledge/providers/provider_endpoint.h"

#include "core/sha256.h"
#include "core/utf8.h"
#include "url/url.h"

namespace ombrix::knowledge {
namespace {

// The loop variable must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative
// and count as control bytes.
bool has_control_bytes(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_http_scheme(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The parser already drops a port equal to the scheme's default.
std::string origin_of(const url::Url& parsed) {
  std::string out = parsed.scheme + "://" + ascii_lowercase(parsed.host.value_or(""));
  if (parsed.port) out += ":" + std::to_string(*parsed.port);
  return out;
}

}  // namespace

Result<std::string, std::string> validate_provider_endpoint(std::string_view endpoint) {
  // Tested before trimming, so a trailing line break is refused rather than silently removed.
  if (has_control_bytes(endpoint)) return make_err(std::string("endpoint contains control characters"));
  std::string_view trimmed = trim_unicode_white_space(endpoint);
  if (trimmed.empty()) return make_err(std::string("endpoint is empty"));
  auto parsed = url::parse_url(trimmed);
  if (!parsed) return make_err(std::string("invalid URL syntax"));
  if (!is_http_scheme(parsed->scheme)) return make_err(std::string("scheme must be http or https"));
  if (!parsed->username.empty() || !parsed->password.empty()) {
    return make_err(std::string("endpoint must not contain credentials (userinfo)"));
  }
  if (parsed->query) return make_err(std::string("endpoint must not contain query parameters"));
  if (parsed->fragment) return make_err(std::string("endpoint must not contain URL fragments"));
  if (!parsed->host || parsed->host->empty()) return make_err(std::string("endpoint must have a host"));
  std::string path = parsed->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // A path of "/v1//" becomes "/v1" and "/" becomes empty; the case of the path is kept.
  return origin_of(*parsed) + path;
}

std::string normalize_provider_endpoint(std::string_view endpoint) {
  if (has_control_bytes(endpoint)) return std::string(kRedactedInvalidEndpoint);
  auto parsed = url::parse_url(trim_unicode_white_space(endpoint));
  if (!parsed || !is_http_scheme(parsed->scheme) || !parsed->host || parsed->host->empty()) {
    return std::string(kRedactedInvalidEndpoint);
  }
  // Credentials, path, query and fragment are not refused here, merely left out.
  return origin_of(*parsed);
}

ProviderIdentity provider_origin_from_endpoint(std::string_view endpoint, const std::optional<std::string>& vendor) {
  ProviderIdentity identity;
  identity.origin = normalize_provider_endpoint(endpoint);
  const auto separator = identity.origin.find("://");
  // The redacted text has no "://" and so serves as the vendor too. Otherwise the vendor keeps the
  // port, as in "host:8080".
  identity.vendor = separator == std::string::npos ? identity.origin : identity.origin.substr(separator + 3);
  if (vendor) {
    std::string_view trimmed = trim_unicode_white_space(*vendor);
    if (!trimmed.empty()) identity.vendor = ascii_lowercase(trimmed);
  }
  return identity;
}

std::string provider_log_label(std::string_view endpoint) {
  // Addresses that differ only in their path share a label, and all unusable ones share another.
  return "provider-" + sha256_hex(normalize_provider_endpoint(endpoint)).substr(0, 12);
}

std::string join_endpoint_path(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + std::string(path);
}

}  // namespace ombrix::knowledge
