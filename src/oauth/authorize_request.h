#pragma once
// The parameters of one authorisation request, as the GET's query and the
// consent form's body carry them, and their validation against the resource
// of the current public origin. Pure: no state, no I/O.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Equal texts; or two loopback callbacks (both passing the callback rule,
// on the same host) that differ only in port: native clients wait on
// whatever port was free.
bool redirect_uri_matches(std::string_view registered, std::string_view requested);
// The one rule for every callback a request may name, a client may be
// approved with or a pending entry may hold: an https URL of a real host
// name or address, or an http URL of this machine's loopback (127.0.0.0/8
// as a dotted quad, "localhost", "[::1]"); with no user name or password,
// no fragment, no white space, control or non-ASCII byte, no backslash, an
// explicit port only as 1 to 65535 without leading zeros. The host is judged
// as written and must be what the URL parser reads it as, so a spelling the
// parser would rewrite ("127.1", "2130706433", "0x7f000001", "https:///cb"
// with its empty host) is refused rather than normalised: the address the
// user approves is the address the browser is sent to. Its query may not
// name "code", "state", "iss" or "error" (as decoded): the answer appends
// those itself. Any other scheme
// (javascript:, data:, a custom one) or a plain-http site would hand the
// code to whatever runs or listens there.
bool is_allowed_redirect_uri(std::string_view redirect_uri);
// Whether the query of an absolute URL names one of the answer's own
// parameters ("code", "state", "iss", "error"), which the callback rule
// refuses.
bool callback_names_reply_parameter(std::string_view redirect_uri);
// An allowed callback on http, so on this machine's loopback, where native
// clients wait for their answer.
bool is_loopback_redirect(std::string_view redirect_uri);
// Whether a callback not yet approved for a client sends the code to
// another site than the client's approved callbacks: a host none of them
// names, or, for a loopback callback, this machine while the client's
// approved callbacks are all elsewhere. A loopback callback of a client
// whose callbacks are all loopback (or that has none yet) is not: native
// clients wait on whatever port was free.
bool callback_host_is_foreign(const std::vector<std::string>& approved, std::string_view requested);
// The host of an absolute URL, or empty.
std::string url_host_or_empty(std::string_view text);

}  // namespace ombrix::oauth
