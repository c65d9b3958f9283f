/*
 * Decides which URLs the update path may use. frozen_updater_endpoint takes the single endpoint
 * out of the configuration and derives the trusted host from it; check_update_source then holds
 * later URLs to that host. Both take the host from the same URL parser, which is what makes a
 * plain string comparison between them meaningful.
 */
#include "updates/update_source.h"

#include <algorithm>
#include <cctype>

namespace ombrix::updates {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts keep std::tolower defined for negative char values.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

// Release assets on a code-hosting service, the loopback name and the
// documentation domain are never a product's update server: such an
// endpoint is a template left unfilled or a developer's setting shipped.
bool forbidden_endpoint_host(std::string_view host) {
  if (equals_ignoring_ascii_case(host, "github.com") ||
      equals_ignoring_ascii_case(host, "objects.githubusercontent.com")) {
    return true;
  }
  const std::string lower = ascii_lower(host);
  // "github" matches anywhere in the host, so subdomains are covered too; the other two names must
  // match whole.
  return lower.find("github") != std::string::npos || lower == "localhost" || lower == "example.com";
}

}  // namespace

Result<FrozenUpdaterEndpoint, SourceRefusal> frozen_updater_endpoint(const nlohmann::json& configuration) {
  const nlohmann::json* endpoints_member = &configuration;
  for (const char* key : {"plugins", "updater", "endpoints"}) {
    // The key is confirmed before the lookup because operator[] on a const JSON object requires it
    // to exist.
    if (!endpoints_member->is_object() || !endpoints_member->contains(key)) {
      return make_err(SourceRefusal::Unreadable);
    }
    endpoints_member = &(*endpoints_member)[key];
  }
  const nlohmann::json& endpoints = *endpoints_member;
  if (!endpoints.is_array() || endpoints.size() != 1 || !endpoints[0].is_string()) {
    return make_err(SourceRefusal::Unreadable);
  }
  const std::string configured = endpoints[0].get<std::string>();
  auto parsed = url::parse_url(configured);
  if (!parsed) return make_err(SourceRefusal::Unreadable);
  if (!parsed->host) return make_err(SourceRefusal::NoHost);
  if (parsed->scheme != "https") return make_err(SourceRefusal::NotHttps);
  // The "<" is sought in the configured text, since the parser may have encoded it in the URL.
  if (forbidden_endpoint_host(*parsed->host) || configured.find('<') != std::string::npos) {
    return make_err(SourceRefusal::HostNotAllowed);
  }
  return FrozenUpdaterEndpoint{configured, *parsed->host};
}

Result<url::Url, SourceRefusal> check_update_source(std::string_view url, std::string_view trusted_host) {
  auto parsed = url::parse_url(url);
  if (!parsed) return make_err(SourceRefusal::Unreadable);
  if (parsed->scheme != "https") return make_err(SourceRefusal::NotHttps);
  if (!parsed->host) return make_err(SourceRefusal::NoHost);
  // Subdomains do not match: with "updates.acme.test" trusted, "cdn.updates.acme.test" is refused.
  if (*parsed->host != trusted_host) return make_err(SourceRefusal::HostNotAllowed);
  return std::move(parsed).value();
}

}  // namespace ombrix::updates
