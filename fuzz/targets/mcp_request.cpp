// The local "/mcp" endpoint without a socket: the input is read as one HTTP
// request with the listener's header and body limits (input the listener
// would refuse as framing goes no further), then handed to the local MCP
// router as the listener does: the client-token check, Host, Origin and
// header admission, the body, and JSON-RPC handling against a small tool
// group. The bearer token "fuzz-client-token" is valid. Every answer the
// router gives a JSON body must be one JSON object.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/http/parser.hpp>

#include "core/json_parse.h"
#include "core/random.h"
#include "http_server/router.h"
#include "http_server/server.h"
#include "mcp/client_token_store.h"
#include "mcp/credential_set.h"
#include "logging/diagnostics_sink.h"
#include "mcp/integration_registry.h"
#include "mcp/mcp_service.h"

namespace {

using namespace ombrix;
namespace beast = boost::beast;

constexpr std::string_view kToken = "fuzz-client-token";

// Tools that answer with their arguments, with a failure text, and as a
// result flagged as an error.
class FuzzIntegration final : public mcp::McpIntegration {
 public:
  std::string name() const override { return "fuzz"; }

  boost::asio::awaitable<Result<std::vector<mcp::ToolDescriptor>, mcp::HubError>> list_tools() override {
    const nlohmann::json schema = {{"type", "object"},
                                   {"properties", {{"text", {{"type", "string"}, {"maxLength", 64}}}}},
                                   {"required", {"text"}}};
    co_return std::vector<mcp::ToolDescriptor>{
        {"echo", "Answers its arguments", schema, nlohmann::json{{"type", "object"}}, nlohmann::json::object()},
        {"fail", "Fails", schema, nlohmann::json{{"type", "object"}}, nlohmann::json{{"readOnlyHint", true}}},
        {"flagged", "Answers an error", schema, nlohmann::json{{"type", "object"}}, nlohmann::json::object()}};
  }

  boost::asio::awaitable<Result<mcp::ToolCallOutput, mcp::HubError>> call_tool(mcp::ToolCallRequest request) override {
    mcp::ToolCallOutput output;
    if (request.tool == "echo") {
      output.structured = nlohmann::json{{"echo", request.arguments}};
    } else if (request.tool == "fail") {
      output.failure = request.arguments.dump();
    } else if (request.tool == "flagged") {
      output.is_error = true;
      output.content = {nlohmann::json{{"type", "text"}, {"text", request.arguments.dump()}}};
    } else {
      co_return make_err(mcp::HubError::make(mcp::HubErrorCode::ToolNotFound));
    }
    co_return output;
  }

  boost::asio::awaitable<mcp::IntegrationHealth> health() override { co_return mcp::IntegrationHealth{}; }
  boost::asio::awaitable<Status<mcp::HubError>> shutdown() override { co_return Unit{}; }
};

struct Endpoint {
  boost::asio::ip::tcp::endpoint listener{boost::asio::ip::make_address_v4("127.0.0.1"), 17688};
  http::Handler handler;

  Endpoint() {
    auto config = mcp::McpServiceConfig::make(listener);
    DeterministicRandomSource random(46);
    mcp::ClientTokenRecord record;
    record.client_id = "fuzz-client";
    record.display_name = "fuzz";
    record.digest = mcp::new_client_token_digest(kToken, random);
    record.created_at = "0";
    config.credentials.rebuild({record});
    auto hub = std::make_shared<mcp::McpHub>();
    hub->registry = std::make_shared<mcp::McpRegistry>();
    hub->diagnostics = std::make_shared<DroppingDiagnosticsSink>();
    if (!hub->registry->register_integrations(std::make_shared<FuzzIntegration>())) std::abort();
    handler = mcp::build_mcp_router(config, hub).into_handler();
  }
};

const Endpoint& endpoint() {
  static const Endpoint* const instance = new Endpoint();
  return *instance;
}

// The request as the listener would receive it, or nothing when its framing
// is refused before any handler runs.
std::optional<http::Request> read_request(std::string_view bytes) {
  const http::ServerLimits limits;
  beast::http::request_parser<beast::http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  parser.eager(true);
  beast::error_code ec;
  while (!bytes.empty() && !parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (ec == beast::http::error::need_more) break;
    if (ec) return std::nullopt;
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  if (!parser.is_done()) {
    parser.put_eof(ec);
    if (ec || !parser.is_done()) return std::nullopt;
  }
  return parser.release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto request = read_request(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!request) return 0;
  const Endpoint& target = endpoint();
  http::RequestContext context(std::move(*request), {boost::asio::ip::make_address_v4("127.0.0.1"), 50000},
                               target.listener);
  boost::asio::io_context io;
  std::optional<http::Response> response;
  boost::asio::co_spawn(io, target.handler(context), [&](std::exception_ptr error, http::Response answer) {
    if (error) std::rethrow_exception(error);
    response = std::move(answer);
  });
  io.run();
  if (!response) __builtin_trap();
  const auto type = (*response)[beast::http::field::content_type];
  if (type.starts_with("application/json")) {
    auto body = parse_json(response->body());
    if (!body || !body->is_object()) __builtin_trap();
  }
  return 0;
}
