/*
 * Checks routing without a socket: each test builds a router, turns it into one handler and passes
 * requests straight to it. A private event loop runs each request to completion, so a test can
 * compare status, body or layer order as soon as the call returns.
 */
#include "http_server/router.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ombrix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// The coroutine borrows this frame's locals by reference, which holds because run() returns only
// once it has finished. The future is therefore ready at get(), which also rethrows anything the
// handler threw.
Response dispatch(const Handler& handler, Verb method, const std::string& target) {
  asio::io_context io;
  // 11 is Beast's encoding of HTTP/1.1.
  Request request(method, target, 11);
  auto future = asio::co_spawn(
      io,
      [&]() -> asio::awaitable<Response> {
        RequestContext context(std::move(request), {});
        co_return co_await handler(context);
      },
      asio::use_future);
  io.run();
  return future.get();
}

// The coroutine reads the body from the closure rather than from its own frame, so the returned
// handler must outlive each call it serves.
Handler text(std::string body) {
  return [body](RequestContext& context) -> asio::awaitable<Response> {
    co_return make_response(context.request(), beast::http::status::ok, "text/plain", body);
  };
}

TEST(Router, OnlyTheExactPathReachesARoute) {
  Router router;
  router.route(Verb::post, "/mcp", text("mcp")).route(Verb::get, "/health", text("health"));
  const Handler handler = router.into_handler();
  struct Case {
    Verb method;
    const char* target;
    int status;
  } cases[] = {
      {Verb::post, "/mcp", 200},        {Verb::post, "/mcp?session=1", 200},
      {Verb::post, "/mcp/", 404},       {Verb::post, "//mcp", 404},
      {Verb::post, "/MCP", 404},        {Verb::post, "/%6Dcp", 404},
      {Verb::post, "/%2Fmcp", 404},     {Verb::post, "/mcp%2F", 404},
      {Verb::post, "/mcpx", 404},       {Verb::post, "/./mcp", 404},
      {Verb::post, "http://h/mcp", 404}, {Verb::get, "/mcp", 405},
      {Verb::get, "/health", 200},      {Verb::get, "/health?", 200},
      {Verb::get, "", 404},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dispatch(handler, c.method, c.target).result_int(), c.status) << c.target;
  }
  EXPECT_EQ(dispatch(handler, Verb::get, "/mcp")[beast::http::field::allow], "POST");
}

TEST(Router, LaterLayersRunFirstAndMergedRoutesStayOutsideEarlierLayers) {
  std::vector<std::string> trace;
  auto tag = [&trace](std::string name) {
    return [&trace, name](RequestContext& context, const Handler& next) -> asio::awaitable<Response> {
      trace.push_back(name);
      co_return co_await next(context);
    };
  };
  Router inner;
  inner.route(Verb::get, "/a", text("a")).layer(tag("first")).layer(tag("second"));
  Router outer;
  outer.merge(std::move(inner));
  outer.route(Verb::get, "/b", text("b"));
  outer.layer(tag("outer"));
  const Handler handler = outer.into_handler();

  EXPECT_EQ(dispatch(handler, Verb::get, "/a").body(), "a");
  // "second" was added after "first", so it wraps it; "outer" was added after the merge and wraps
  // both.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer", "second", "first"}));
  trace.clear();
  EXPECT_EQ(dispatch(handler, Verb::get, "/b").body(), "b");
  // The inner router's layers cover only the routes it had before merging, so "/b" passes through
  // "outer" alone.
  EXPECT_EQ(trace, (std::vector<std::string>{"outer"}));
}

TEST(Router, ExtensionsReachHandlers) {
  Router router;
  router.route(Verb::get, "/x", [](RequestContext& context) -> asio::awaitable<Response> {
    auto value = context.extension<std::string>();
    co_return make_response(context.request(), beast::http::status::ok, "", value ? *value : "none");
  });
  // This handler is built before anything is attached, so the lookup by type yields null and the
  // route answers "none".
  EXPECT_EQ(dispatch(router.into_handler(), Verb::get, "/x").body(), "none");
  router.extension(std::make_shared<std::string>("attached"));
  EXPECT_EQ(dispatch(router.into_handler(), Verb::get, "/x").body(), "attached");
}

}  // namespace
}  // namespace ombrix::http
