// Round trip of one "tools/call" to a trivial tool group over one keep-alive
// connection to the local "/mcp", through the whole local path: runtime gate,
// client-token check, transport, registry, audit.
//
//   ombrix_bench_mcp [calls] [threads] [ping]
//     calls: measured calls (default 5000, after 500 warm-up calls)
//     threads: the server's runtime threads, as the application sets them
//              up (default: the application's count on this machine)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "app/ingress.h"
#include "app/runtime_owner.h"
#include "app/runtime_threads.h"
#include "mcp/mcp_service.h"
#include "mcp/tests/test_integration.h"
#include "platform/task.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace ombrix;
using Clock = std::chrono::steady_clock;

// The same string goes into the digest stored in the credentials and into the Authorization header
// of each request, so the two uses must stay in step. If they differ, the first response fails the
// check in the loop and the run stops.
constexpr const char* kToken = "bench-token-0123456789abcdefghijklmnopqrstuvw";

// Takes its arguments by value so they live in the coroutine frame. main moves the listener in and
// hands over copies of config and hub, which leaves it free to use its own config afterwards.
asio::awaitable<void> serve(asio::ip::tcp::acceptor listener, http::Handler handler, mcp::McpServiceConfig config,
                            std::shared_ptr<mcp::McpHub> hub) {
  (void)co_await mcp::serve_local_service(std::move(listener), std::move(handler), std::move(config), std::move(hub));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and max lifts that to 1, so samples holds at least
  // one value when the percentiles are read.
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5000;
  const int warm_up = 500;
  const int threads =
      argc > 2 ? std::max(1, std::atoi(argv[2])) : static_cast<int>(app::default_runtime_thread_count());
  // The mode is the third argument, so calls and threads must be given before it. Any other word
  // there leaves the tools/call request in place.
  const bool ping_only = argc > 3 && std::string(argv[3]) == "ping";

  // Port 0 lets the system choose a free port. The real number is read back from the listener
  // further down.
  const auto bind = asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0);
  auto owner = app::RuntimeOwner::create(bind);
  auto hub = std::make_shared<mcp::McpHub>(
      mcp::McpHub{std::make_shared<mcp::McpRegistry>(), std::make_shared<DroppingDiagnosticsSink>()});
  (void)hub->registry->register_integrations(std::make_shared<mcp::testing::TestIntegration>("test"));
  mcp::McpServiceConfig config = mcp::McpServiceConfig::make(bind);
  config.credentials.rebuild({mcp::ClientTokenRecord{"clt_bench", "bench",
                                                     mcp::new_client_token_digest(kToken, os_random_source()), "0",
                                                     std::nullopt, mcp::ClientTokenState::Active}});
  config.shutdown = owner->with_fields([](const app::RuntimeOwner::Fields& f) { return f.shutdown; });

  app::RuntimeThreads runtime(static_cast<unsigned>(threads));
  config.connection_executors = runtime.connection_executors();
  // This constructor opens, binds and listens at once, so the client's connect below can succeed
  // even if the serving coroutine has not reached its first accept yet.
  asio::ip::tcp::acceptor listener(runtime.context(), bind);
  // Has to be read before the listener is moved into serve.
  const unsigned short port = listener.local_endpoint().port();
  TaskHandle serving = spawn_task(runtime.context().get_executor(), serve(std::move(listener),
                                                           app::build_local_ingress_router(owner, config, hub).into_handler(),
                                                           config, hub));
  owner->ai_connection_flag()->store(true);
  owner->publish_ready(true);

  // The client makes blocking calls on the main thread only, so this context is never run.
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  // Turns off Nagle's algorithm, so a small request is not held back while earlier data waits for
  // its acknowledgement.
  socket.set_option(asio::ip::tcp::no_delay(true));
  // Lives across the loop because a Beast read may take in bytes beyond the end of one message,
  // and the next read on the connection needs them.
  beast::flat_buffer buffer;
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(calls));
  for (int i = 0; i < warm_up + calls; ++i) {
    beast::http::request<beast::http::string_body> request(beast::http::verb::post, "/mcp", 11);
    request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
    request.set(beast::http::field::accept, "application/json, text/event-stream");
    request.set(beast::http::field::content_type, "application/json");
    request.set(beast::http::field::authorization, std::string("Bearer ") + kToken);
    request.keep_alive(true);
    // For i = 7 the tool call carries id 7 and the arguments {"n":7}, so successive bodies differ.
    // The ping body is the same each time.
    request.body() = ping_only ? R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                               : R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                                     R"(,"method":"tools/call","params":{"name":"test.echo","arguments":{"n":)" +
                                     std::to_string(i) + "}}}";
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    // The clock starts once the request is built and stops when the whole response has been
    // parsed, so building the JSON and checking the answer are not in the sample.
    const auto started = Clock::now();
    beast::http::write(socket, request);
    beast::http::response<beast::http::string_body> response;
    beast::http::read(socket, buffer, response);
    const auto took = Clock::now() - started;
    // A plain text search, so it relies on the server writing its JSON without spaces after the
    // colons.
    const bool answered = ping_only ? response.body().find("\"result\":{}") != std::string::npos
                                    : response.body().find("\"isError\":false") != std::string::npos;
    if (response.result_int() != 200 || !answered) {
      std::fprintf(stderr, "unexpected answer %u: %s\n", response.result_int(), response.body().c_str());
      return 1;
    }
    // With the default 5000 calls the loop runs 5500 times, and the first 500 round trips are
    // checked but not recorded.
    if (i >= warm_up) samples.push_back(micros(took));
  }
  // Cancel first, then close the client's end of the connection, and only then wait, for at most
  // ten seconds, on the serving task.
  config.shutdown.cancel();
  boost::system::error_code ignored;
  socket.close(ignored);
  serving.wait_blocking(std::chrono::seconds(10));

  std::sort(samples.begin(), samples.end());
  // Needs sorted, non-empty samples and rounds the position down: with 5000 samples, q = 0.99
  // gives 4949.01 and so index 4949.
  auto at = [&](double q) { return samples[static_cast<std::size_t>(q * static_cast<double>(samples.size() - 1))]; };
  std::printf("%s round trip over one keep-alive connection, %d calls, %d server threads\n",
              ping_only ? "ping" : "tools/call", calls, threads);
  std::printf("median %.1f us  p90 %.1f us  p99 %.1f us  min %.1f us  max %.1f us\n", at(0.5), at(0.9), at(0.99),
              samples.front(), samples.back());
  return 0;
}
