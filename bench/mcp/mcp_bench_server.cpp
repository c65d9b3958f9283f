// The local "/mcp" endpoint as the application serves it (runtime gate,
// client-token check, transport, registry, audit) on the application's own
// runtime threads, with one tool, for the SDK client benchmark
// (mcp_sdk_bench.mjs). Prints {"port":..,"token":..} on one line and serves
// until standard input ends.
//
//   ombrix_bench_mcp_server [threads]   (default: the application's count)

#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "app/ingress.h"
#include "app/runtime_owner.h"
#include "app/runtime_threads.h"
#include "core/random.h"
#include "mcp/mcp_service.h"
#include "platform/task.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;

constexpr const char* kToken = "bench-token-0123456789abcdefghijklmnopqrstuvw";

// One tool, "bench.echo": {"echo": arguments}, as the reference server's.
class BenchIntegration final : public mcp::McpIntegration {
 public:
  // The group name is the prefix of the public tool name: "bench" here and "echo" in the
  // descriptor give "bench.echo".
  std::string name() const override { return "bench"; }
  asio::awaitable<Result<std::vector<mcp::ToolDescriptor>, mcp::HubError>> list_tools() override {
    co_return std::vector<mcp::ToolDescriptor>{mcp::ToolDescriptor{
        "echo", "Echoes its arguments",
        nlohmann::json{{"type", "object"}, {"properties", {{"n", {{"type", "number"}}}}}},
        nlohmann::json{{"type", "object"}, {"properties", {{"echo", {{"type", "object"}}}}}, {"required", {"echo"}}},
        nlohmann::json::object()}};
  }
  asio::awaitable<Result<mcp::ToolCallOutput, mcp::HubError>> call_tool(mcp::ToolCallRequest request) override {
    mcp::ToolCallOutput output;
    // Keeps to the output schema declared in list_tools, where "echo" is a required object:
    // arguments {"n":3} come back as {"echo":{"n":3}}.
    output.structured = nlohmann::json{{"echo", std::move(request.arguments)}};
    co_return output;
  }
  asio::awaitable<mcp::IntegrationHealth> health() override { co_return mcp::IntegrationHealth{}; }
  asio::awaitable<Status<mcp::HubError>> shutdown() override { co_return Unit{}; }
};

// Takes everything by value because the coroutine frame must own the listener, handler, config and
// hub while it is suspended.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, http::Handler handler, mcp::McpServiceConfig config,
                            std::shared_ptr<mcp::McpHub> hub) {
  (void)co_await mcp::serve_local_service(std::move(listener), std::move(handler), std::move(config), std::move(hub));
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, so "abc", "0" and "-4" all end up as one thread.
  const unsigned threads = argc > 1 ? static_cast<unsigned>(std::max(1, std::atoi(argv[1])))
                                    : app::default_runtime_thread_count();
  // Port 0 lets the system choose a free port; the real one is known only once the listener is
  // bound.
  const auto bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto owner = app::RuntimeOwner::create(bind);
  auto hub = std::make_shared<mcp::McpHub>(
      mcp::McpHub{std::make_shared<mcp::McpRegistry>(), std::make_shared<DroppingDiagnosticsSink>()});
  (void)hub->registry->register_integrations(std::make_shared<BenchIntegration>());
  mcp::McpServiceConfig config = mcp::McpServiceConfig::make(bind);
  config.credentials.rebuild({mcp::ClientTokenRecord{"clt_bench", "bench",
                                                     mcp::new_client_token_digest(kToken, os_random_source()), "0",
                                                     std::nullopt, mcp::ClientTokenState::Active}});
  // Must be set, like the executors below, before config is handed to the router and to serve,
  // since serve gets its own copy.
  config.shutdown = owner->with_fields([](const app::RuntimeOwner::Fields& f) { return f.shutdown; });

  // Declared after owner, hub and config, so on return from main it is destroyed before them.
  app::RuntimeThreads runtime(threads);
  config.connection_executors = runtime.connection_executors();
  // This constructor opens, binds and listens, and throws if any of these fails.
  asio::ip::tcp::acceptor listener(runtime.context(), bind);
  const unsigned short port = listener.local_endpoint().port();
  http::Handler handler = app::build_local_ingress_router(owner, config, hub).into_handler();
  TaskHandle serving =
      spawn_task(runtime.context().get_executor(), serve(std::move(listener), std::move(handler), config, hub));
  // Both switches are set before the port is printed, so a client that waits for that line does
  // not send too early.
  owner->ai_connection_flag()->store(true);
  owner->publish_ready(true);

  // endl also flushes; without that, a parent reading through a pipe could wait forever for the
  // line.
  std::cout << nlohmann::json{{"port", port}, {"token", kToken}, {"threads", threads}}.dump() << std::endl;
  // Input lines are discarded; the loop ends when the parent closes the pipe or exits.
  for (std::string line; std::getline(std::cin, line);) {
  }
  // Cancelling comes before the wait, which is limited to 10 seconds.
  config.shutdown.cancel();
  serving.wait_blocking(std::chrono::seconds(10));
  return 0;
}
