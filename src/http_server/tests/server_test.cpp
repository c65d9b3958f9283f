/*
 * Exercises a real server over loopback: the first three tests get one from a fixture that spawns
 * `serve` as a task, and the fourth assembles the same pieces by hand because its token has to be
 * cancelled first. Test bodies block on their own thread while requests are handled on the runner,
 * and the shutdown tests end serving through the token, the task handle or both.
 */
#include "http_server/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/task.h"
#include "test_support/http_client.h"
#include "test_support/io_runner.h"

namespace ombrix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Members are destroyed in reverse order, so `task` goes first and `runner`, whose executor it was
// spawned on, goes last.
struct Fixture {
  test_support::IoRunner runner{3};
  CancellationToken shutdown;
  unsigned short port = 0;
  TaskHandle task;

  explicit Fixture(Handler handler, ServerLimits limits = {}) {
    // Port 0 lets the system choose a free port. The acceptor is already listening when the
    // constructor returns, so a client may connect before the `serve` coroutine has run.
    tcp::acceptor acceptor(runner.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    task = spawn_task(runner.executor(), serve(std::move(acceptor), std::move(handler), shutdown, limits));
  }
};

Handler slow_handler(std::chrono::milliseconds delay) {
  // The coroutine reads `delay` through the closure, so the stored handler has to outlive each
  // call.
  return [delay](RequestContext& context) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    co_return make_response(context.request(), beast::http::status::ok, "text/plain",
                            std::string(context.path()));
  };
}

TEST(HttpServer, ServesKeepAliveRequestsAndRefusesOversizeBodies) {
  ServerLimits limits;
  limits.max_body_bytes = 16;
  Fixture server(slow_handler(0ms), limits);
  auto reply = test_support::http_get(server.port, "/hello?x=1");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "/hello");
  EXPECT_TRUE(reply.keep_alive);
  // 17 bytes is one more than the limit of 16.
  auto too_big = test_support::http_request(server.port, beast::http::verb::post, "/x",
                                            std::string(17, 'a'));
  EXPECT_EQ(too_big.status, 413);
}

TEST(HttpServer, GracefulShutdownFinishesRequestsInFlightThenEnds) {
  Fixture server(slow_handler(300ms));
  auto in_flight = std::async(std::launch::async, [&] { return test_support::http_get(server.port, "/slow"); });
  // An idle keep-alive connection must not hold the shutdown up.
  asio::io_context io;
  tcp::socket idle(io);
  idle.connect({asio::ip::make_address("127.0.0.1"), server.port});
  // Gives the request time to reach the handler: the cancel comes after about 100 ms of its 300 ms
  // delay.
  std::this_thread::sleep_for(100ms);

  server.shutdown.cancel();
  auto reply = in_flight.get();
  EXPECT_EQ(reply.status, 200);
  EXPECT_FALSE(reply.keep_alive);
  EXPECT_TRUE(server.task.wait_blocking(2s));
  // New connections are refused once the listener is released.
  tcp::socket late(io);
  boost::system::error_code ec;
  // The overload with an error code reports the refusal as a value instead of throwing.
  late.connect({asio::ip::make_address("127.0.0.1"), server.port}, ec);
  EXPECT_TRUE(ec);
}

TEST(HttpServer, AbortEndsServingWithARequestStillOpen) {
  // 20 s outlasts all the waits below, so the request cannot finish by itself.
  Fixture server(slow_handler(20s));
  auto in_flight = std::async(std::launch::async, [&] {
    try {
      return test_support::http_get(server.port, "/stuck").status;
    } catch (const std::exception&) {
      return -1;
    }
  });
  std::this_thread::sleep_for(100ms);
  server.shutdown.cancel();
  EXPECT_FALSE(server.task.wait_blocking(300ms));  // graceful shutdown waits for the request
  server.task.abort();
  EXPECT_TRUE(server.task.wait_blocking(2s));
  EXPECT_EQ(in_flight.get(), -1);  // the connection was closed under the client
}

TEST(HttpServer, AShutdownCancelledBeforeServingEndsAtOnce) {
  test_support::IoRunner runner;
  CancellationToken shutdown;
  shutdown.cancel();
  tcp::acceptor acceptor(runner.context(), {asio::ip::make_address("127.0.0.1"), 0});
  TaskHandle task = spawn_task(runner.executor(), serve(std::move(acceptor), slow_handler(0ms), shutdown));
  EXPECT_TRUE(task.wait_blocking(1s));
}

}  // namespace
}  // namespace ombrix::http
