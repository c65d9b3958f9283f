#pragma once
// The parameters of one authorisation request, as the GET's query and the
// consent form's body carry them, and their validation against the resource
// of the current public origin. Pure: no state, no I/O.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "oauth/store_types.h"

namespace ombrix::oauth {

using ParamMap = std::map<std::string, std::string, std::less<>>;

enum class ParamParseError : std::uint8_t { DuplicateParameter };

// application/x-www-form-urlencoded into a map; a name given twice, even
// with the same value, refuses the whole text.
Result<ParamMap, ParamParseError> parse_form_params_unique(std::string_view text);
std::optional<std::string> authorize_param(const ParamMap& params, std::string_view name);

struct AuthorizeRequest {
  std::string client_id;     // exactly as received
  std::string redirect_uri;  // exactly as received, never normalised
  std::string code_challenge;
  std::optional<std::string> state;
  std::string resource;
  OAuthScope scope = OAuthScope::Mcp;
};

// The request, or the Chinese message naming the first check that failed.
Result<AuthorizeRequest, std::string> validate_authorize_request(const ParamMap& params,
                                                                 std::string_view expected_resource);
std::string validation_failure_text(std::string_view message);

// "ocl_" and 1 to 64 of A-Z a-z 0-9 "_" "-".
bool is_registered_client_id(std::string_view text);
// An absolute https URL with a non-empty host and no credentials.
bool is_client_id_metadata_url(std::string_view text);
// Equal texts; or two loopback http URLs (same host) that differ only in
// port, the requested one without fragment and credentials.
bool redirect_uri_matches(std::string_view registered, std::string_view requested);
// An http callback on this machine's loopback ("localhost" or 127.0.0.1),
// where native clients wait for their answer, with no credentials in it.
bool is_loopback_redirect(std::string_view redirect_uri);
// A callback a client may be approved with: https with a host, or http on
// this machine's loopback, without fragment or credentials. Any other
// scheme (javascript:, data:, a custom one) or a plain-http site would hand
// the code to whatever runs or listens there.
bool is_approvable_redirect(std::string_view redirect_uri);
// The host of an absolute URL, or empty.
std::string url_host_or_empty(std::string_view text);

}  // namespace ombrix::oauth
