// The local MCP endpoint as the application assembles it (runtime gate,
// client-token check, transport) with the knowledge tool group over an
// in-memory library whose ingest turns a document ready at once, and a
// delete dialog that always confirms. Its calls run on a blocking pool of
// their own, as in the application. Prints {"port":..,"token":..} on one
// line and serves until "quit" or the end of standard input.

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "app/ingress.h"
#include "app/runtime_owner.h"
#include "core/event_log.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "mcp/knowledge_tools.h"
#include "mcp/mcp_service.h"
#include "mcp/tests/knowledge_fakes.h"
#include "app/tests/mcp_sdk/fixture_support.h"
#include "client_tokens/token_manager.h"
#include "platform/task.h"
#include "test_support/io_runner.h"

namespace {

namespace asio = boost::asio;
using namespace ombrix;

int fail(const std::string& what) { return test_support::fixture_failure("knowledge fixture", what); }

int run(const std::filesystem::path& root) {
  auto started = test_support::start_fixture_tokens("knowledge fixture", root, "SDK knowledge test");
  if (!started) return 2;
  const auto& tokens = started->tokens;
  const auto* issued = &started->issued;

  const auto bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto owner = app::RuntimeOwner::create(bind);
  asio::thread_pool blocking(2);
  auto hub = std::make_shared<mcp::McpHub>(
      mcp::McpHub{std::make_shared<mcp::McpRegistry>(), std::make_shared<DroppingDiagnosticsSink>()});
  (void)hub->registry->register_integrations(std::make_shared<mcp::KnowledgeTools>(
      std::make_shared<mcp::testing::FakeBackend>(), owner->ai_connection_flag(),
      std::make_shared<mcp::testing::ScriptedPrompter>(), blocking.get_executor()));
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

  std::cout << nlohmann::json{{"port", port}, {"token", issued->plaintext_token}}.dump() << std::endl;
  for (std::string line; std::getline(std::cin, line) && line != "quit";) {
  }
  config.shutdown.cancel();
  serving.wait_blocking(std::chrono::seconds(10));
  blocking.join();
  return 0;
}

}  // namespace

int main() {
  set_event_sink([](const InternalEvent&) {});
  std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-knowledge-fixture-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail("mkdtemp failed");
  const int status = run(pattern);
  std::error_code ignored;
  std::filesystem::remove_all(pattern, ignored);
  return status;
}
