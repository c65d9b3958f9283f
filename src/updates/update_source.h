#pragma once
// Where updates may come from: the one configured endpoint, frozen at
// set-up, and from then on only https URLs on exactly its host.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "url/url.h"

namespace ombrix::updates {

// Why a URL was refused. Callers only tell accepted from refused.
enum class SourceRefusal : std::uint8_t {
  NotHttps = 0,
  HostNotAllowed = 1,
  NoHost = 2,
  Unreadable = 3,
};

struct FrozenUpdaterEndpoint {
  std::string endpoint;      // the configured text, unchanged
  std::string trusted_host;  // the parsed URL's host
};

// Reads "/plugins/updater/endpoints" of the shell configuration: exactly one
// https URL whose host is not a code-hosting service, the loopback name or
// the reserved example domain, and which holds no unfilled "<" placeholder.
Result<FrozenUpdaterEndpoint, SourceRefusal> frozen_updater_endpoint(const nlohmann::json& configuration);

// Accepts `url` only when it parses, its scheme is "https" and its host
// equals `trusted_host` byte for byte (port and path are not examined).
Result<url::Url, SourceRefusal> check_update_source(std::string_view url, std::string_view trusted_host);

}  // namespace ombrix::updates
