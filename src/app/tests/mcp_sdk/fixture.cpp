// The local MCP endpoint as the application assembles it (runtime gate,
// client-token check, transport) with two test tool groups, for the SDK
// client test: "test" answers in every way an integration can, "notes" is
// shaped like the product's tool groups (closed schemas, results and error
// records as their tools give them). Prints {"port":..,"token":..,
// "clientId":..} on one line, then obeys "pause" and "resume" lines on
// standard input (answering "ok") until "quit" or the end of input.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "app/ingress.h"
#include "app/runtime_owner.h"
#include "core/error_envelope.h"
#include "core/event_log.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "mcp/mcp_service.h"
#include "mcp/tests/test_integration.h"
#include "app/tests/mcp_sdk/fixture_support.h"
#include "client_tokens/token_manager.h"
#include "platform/task.h"
#include "test_support/io_runner.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;

// One tool, "read", that finds a note by id. Its schemas are closed at the
// root like every product tool's, so an error record is never valid output.
class NotesIntegration : public mcp::McpIntegration {
 public:
  std::string name() const override { return "notes"; }

  asio::awaitable<Result<std::vector<mcp::ToolDescriptor>, mcp::HubError>> list_tools() override {
    const nlohmann::json input = nlohmann::json::parse(R"({"type":"object","additionalProperties":false,
        "properties":{"id":{"type":"string","minLength":1}},"required":["id"]})");
    const nlohmann::json output = nlohmann::json::parse(R"({"type":"object","additionalProperties":false,
        "properties":{"id":{"type":"string"},"text":{"type":"string"}},"required":["id","text"]})");
    co_return std::vector<mcp::ToolDescriptor>{
        {"read", "Read one note by its id.", input, output, nlohmann::json{{"readOnlyHint", true}}}};
  }

  asio::awaitable<Result<mcp::ToolCallOutput, mcp::HubError>> call_tool(mcp::ToolCallRequest request) override {
    if (request.tool != "read") co_return make_err(mcp::HubError::make(mcp::HubErrorCode::ToolNotFound));
    const nlohmann::json& arguments = request.arguments;
    const auto id = arguments.find("id");
    if (arguments.size() != 1 || id == arguments.end() || !id->is_string() || id->get<std::string>().empty()) {
      co_return failed(ErrorEnvelope::make(StableErrorCode::InvalidArgument, "id must be the only argument",
                                           "Call notes.read with {\"id\": ...} alone"));
    }
    if (*id != "n1") {
      co_return failed(ErrorEnvelope::make(StableErrorCode::DocumentNotFound, "No note has this id",
                                           "Check the id and try again"));
    }
    mcp::ToolCallOutput output;
    output.structured = nlohmann::json{{"id", "n1"}, {"text", "第一条笔记"}};
    co_return output;
  }

  asio::awaitable<mcp::IntegrationHealth> health() override { co_return mcp::IntegrationHealth{}; }
  asio::awaitable<Status<mcp::HubError>> shutdown() override { co_return Unit{}; }

 private:
  static mcp::ToolCallOutput failed(const ErrorEnvelope& error) {
    mcp::ToolCallOutput output;
    output.is_error = true;
    output.structured = error.to_json_value();
    return output;
  }
};

int fail(const std::string& what) { return test_support::fixture_failure("fixture", what); }

int run(const std::filesystem::path& root) {
  auto started = test_support::start_fixture_tokens("fixture", root, "SDK client test");
  if (!started) return 2;
  const auto& tokens = started->tokens;
  const auto* issued = &started->issued;

  const auto bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto owner = app::RuntimeOwner::create(bind);
  auto hub = std::make_shared<mcp::McpHub>(
      mcp::McpHub{std::make_shared<mcp::McpRegistry>(), std::make_shared<DroppingDiagnosticsSink>()});
  (void)hub->registry->register_integrations(std::make_shared<mcp::testing::TestIntegration>("test"));
  (void)hub->registry->register_integrations(std::make_shared<NotesIntegration>());
  mcp::McpServiceConfig config = mcp::McpServiceConfig::make(bind);
  config.credentials = tokens->credentials();
  config.shutdown = owner->with_fields([](const app::RuntimeOwner::Fields& f) { return f.shutdown; });

  test_support::IoRunner runner{2};
  asio::ip::tcp::acceptor listener(runner.context(), bind);
  const unsigned short port = listener.local_endpoint().port();
  http::Handler handler = app::build_local_ingress_router(owner, config, hub).into_handler();
  TaskHandle serving = spawn_task(runner.executor(),
                                  test_support::serve_fixture(std::move(listener), std::move(handler), config, hub));
  owner->ai_connection_flag()->store(true);
  owner->publish_ready(true);

  std::cout << nlohmann::json{{"port", port}, {"token", issued->plaintext_token}, {"clientId", issued->metadata.client_id}}
                   .dump()
            << std::endl;
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
    const bool done = line == "pause" ? owner->pause().ok() : line == "resume" ? owner->resume().ok() : false;
    std::cout << (done ? "ok" : "refused") << std::endl;
  }
  config.shutdown.cancel();
  serving.wait_blocking(std::chrono::seconds(10));
  return 0;
}

}  // namespace

int main() {
  set_event_sink([](const InternalEvent&) {});
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-sdk-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  const int status = run(pattern);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
