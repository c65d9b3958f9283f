#pragma once
// Bearer authentication of "/mcp" on the local listener: only client tokens
// are accepted. A refused request gets one fixed 401 answer whatever the
// reason; an accepted one reaches the MCP service with the client's id bound
// to it for its whole handling.

#include <string>
#include <string_view>

#include "http_server/router.h"
#include "mcp/credential_set.h"
#include "mcp/remote_callers.h"

namespace ombrix::mcp {

using http::CurrentClient;
using http::run_as_client;

// The exact body of every 401 answer of the local "/mcp".
std::string_view mcp_authentication_rejection_body();

// 401, Content-Type "application/json", the fixed body, no other header.
// Emits the WARN event "MCP authentication rejected" carrying `request_id`.
http::Response reject_mcp_authentication(const http::Request& request, std::string_view request_id);

// The middleware of the local "/mcp": the first Authorization value must be
// "Bearer " followed by a token that the set knows, with only visible ASCII,
// space and tab in it; otherwise 401 without calling `next`. An accepted
// request runs `next` with CurrentClient bound and its response is returned
// unchanged, after the INFO event "authenticated MCP request".
http::Middleware authenticate_mcp_request(ClientCredentialSet credentials);

// Applies authenticate_mcp_request to every route `router` holds now.
http::Router& client_auth_layer(http::Router& router, ClientCredentialSet credentials);

}  // namespace ombrix::mcp
