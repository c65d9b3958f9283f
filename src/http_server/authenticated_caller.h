#pragma once
// Who an authenticated request comes from, bound in its context by the
// bearer check that admitted it (client tokens on the local listener, OAuth
// access tokens through the tunnel ingress) and read by the MCP endpoint
// behind it. Any thread that handles the request.

#include <cstdint>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http_server/router.h"

namespace ombrix::http {

// Where the authenticated caller acts from.
enum class CallerReach : std::uint8_t {
  Local,   // a client token on the local listener
  Remote,  // an OAuth access token through the tunnel ingress
};

// Request extension: the client id of the authenticated caller. Absent
// outside the handling of an authenticated request.
struct CurrentClient {
  std::string client_id;
  CallerReach reach = CallerReach::Local;
};

// Request extension: the tunnel's public origin, attached only by the tunnel
// ingress's bearer check once the caller is authenticated there. Pages of
// that origin may reach the endpoint through the tunnel and nowhere else.
struct AdmittedPublicOrigin {
  std::string origin;
};

// Runs `next` with `client_id` bound as CurrentClient, and notes in the
// context that the caller showed a valid credential; for authentications
// that verified the caller another way (`reach` says from where).
boost::asio::awaitable<Response> run_as_client(std::string client_id, RequestContext& context, const Handler& next,
                                               CallerReach reach = CallerReach::Local);

}  // namespace ombrix::http
