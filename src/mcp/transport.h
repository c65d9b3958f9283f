#pragma once
// The streamable HTTP transport of "/mcp", stateless: every POST carries one
// JSON-RPC message and is answered on its own with one JSON body by a fresh
// request handler. No session is issued and no event stream is opened.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/cancellation.h"
#include "http_server/router.h"
#include "mcp/handler.h"

namespace ombrix::mcp {

inline constexpr std::size_t kMaxRequestBodyBytes = 4194304;
inline constexpr std::size_t kMaxRequestJsonDepth = 128;

// The protocol revisions the endpoint speaks, oldest first; discovery lists
// them and a request declaring any other is refused. 2026-07-28 is left out:
// its clients refuse results without its own members (resultType, cache
// hints) and its HTTP binding cross-checks request headers against the body,
// neither of which this endpoint does, so a client of that revision falls
// back to 2025-11-25 instead of failing on every answer.
inline constexpr std::array<std::string_view, 4> kKnownProtocolVersions{"2024-11-05", "2025-03-26", "2025-06-18",
                                                                       "2025-11-25"};
bool is_known_protocol_version(std::string_view version);

using http::AdmittedPublicOrigin;

// The transport's HTTP-level checks, in this order: Host (present, visible
// ASCII, `host[:port]` without user-info, one of "localhost", "127.0.0.1",
// "::1"), Origin when present ("http://" and "localhost" or the listener's
// address, with the listener's port, or exactly `public_origin`), method POST, Accept (both
// application/json and text/event-stream), Content-Type application/json,
// body size (declared or held), and a known MCP-Protocol-Version header
// when present. Only the header is needed. The refusal, or nothing when the
// request passes.
std::optional<http::Response> admit_mcp_request(const http::Request& request,
                                                const boost::asio::ip::tcp::endpoint& listener,
                                                std::optional<std::string_view> public_origin = std::nullopt);

// The answer to one JSON-RPC request: its id and either the result or the
// error object. A result already written as JSON text (the tool listing,
// made once and shared) travels as that text and `value` stays null.
struct JsonRpcAnswer {
  nlohmann::json id;
  bool failed = false;
  nlohmann::json value;
  std::shared_ptr<const std::string> written_result;
};

// The JSON-RPC answer to one request message (one that has "method" and an
// "id"), computed by a handler built from `seed`; `current_client` is the
// caller's bound client id.
boost::asio::awaitable<JsonRpcAnswer> answer_jsonrpc_request(std::shared_ptr<const McpHandlerSeed> seed,
                                                            std::optional<std::string> current_client,
                                                            nlohmann::json message, CancellationToken cancellation,
                                                            CallerReach reach = CallerReach::Local);

// The transport as a route handler. Requests in flight are cancelled when
// `shutdown` is.
http::Handler streamable_http_transport(McpHandlerSeed seed, CancellationToken shutdown);

}  // namespace ombrix::mcp
