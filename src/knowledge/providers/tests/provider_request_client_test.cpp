// The HTTP layer's limits: schemes, body bounds, cancellation and the bound
// on each client's requests in flight.

#include <chrono>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "fake_provider_server.h"
#include "knowledge/providers/provider_request_client.h"
#include "provider_test_support.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using testing::FakeProviderServer;
using testing::ScriptedReply;

std::shared_ptr<HttpClient> make_client(std::size_t max_body_bytes = 1024,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  HttpClientOptions options;
  options.max_body_bytes = max_body_bytes;
  options.timeout = timeout;
  return HttpClient::create(options, test_support::provider_transfers()).value();
}

http_client::Request json_post(const HttpClient& client, std::string url) {
  auto request = client.request(std::move(url));
  request.body = "{}";
  return request;
}

Result<CollectedReply, http_client::Error> post_json(const HttpClient& client, std::string url) {
  return testing::run_to_end(client.post(json_post(client, std::move(url))));
}

TEST(HttpClient, OnlyHttpAndHttpsAreSpoken) {
  auto client = make_client();
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://127.0.0.1/"}) {
    auto sent = post_json(*client, url);
    ASSERT_FALSE(sent) << url;
    EXPECT_EQ(request_failure_kind(sent.error()), "transport") << url;
  }
}

TEST(HttpClient, BodiesAreBoundedWhileTheyArrive) {
  FakeProviderServer server;
  server.script({ScriptedReply::json(200, "OK", std::string(2048, 'x')),
                 ScriptedReply::json(200, "OK", std::string(1024, 'y')),
                 ScriptedReply::json(500, "Internal Server Error", std::string(4096, 'z'))});
  auto client = make_client();
  auto large = post_json(*client, server.base_url());
  ASSERT_TRUE(large);
  EXPECT_EQ(large->response.head.status, 200);
  ASSERT_TRUE(large->body);
  ASSERT_FALSE(*large->body);
  EXPECT_EQ(body_failure_kind(large->body->error()), "body");
  EXPECT_EQ(large->body->error().message, "response body exceeds 1024 bytes");

  auto fits = post_json(*client, server.base_url());
  ASSERT_TRUE(fits && fits->body && *fits->body);
  EXPECT_EQ(fits->body->value(), std::string(1024, 'y'));

  // A reply that is not 2xx is dropped unread, however large.
  auto failed = post_json(*client, server.base_url());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->response.head.status, 500);
  EXPECT_FALSE(failed->body);
}

TEST(HttpClient, CancellingTheCallerAbortsTheTransfer) {
  FakeProviderServer server;
  server.script({ScriptedReply::of(ScriptedReply::Kind::Stall)});
  auto client = make_client();
  boost::asio::io_context context;
  boost::asio::cancellation_signal cancel;
  std::optional<Result<CollectedReply, http_client::Error>> outcome;
  // The request is a named local: g++ 12 mishandles a temporary passed by
  // value from one coroutine to another.
  auto call = [&]() -> boost::asio::awaitable<void> {
    auto request = json_post(*client, server.base_url());
    auto sent = co_await client->post(std::move(request));
    outcome.emplace(std::move(sent));
  };
  boost::asio::co_spawn(context, call(), boost::asio::bind_cancellation_slot(cancel.slot(), [](std::exception_ptr) {}));
  boost::asio::steady_timer timer(context, std::chrono::milliseconds(100));
  timer.async_wait([&](boost::system::error_code) { cancel.emit(boost::asio::cancellation_type::terminal); });
  const auto started = std::chrono::steady_clock::now();
  context.run();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  ASSERT_TRUE(outcome);
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind, http_client::ErrorKind::Aborted);
  EXPECT_EQ(request_failure_kind(outcome->error()), "transport");
}

// The transfer threads are shared by every client: a client's requests
// beyond its bound wait for one of its own to end, not for a thread.
TEST(HttpClient, RequestsBeyondTheClientsBoundWaitTheirTurn) {
  FakeProviderServer server;
  server.script({ScriptedReply::of(ScriptedReply::Kind::Stall), ScriptedReply::of(ScriptedReply::Kind::Stall)});
  HttpClientOptions options;
  options.max_parallel_requests = 1;
  auto client = HttpClient::create(options, test_support::provider_transfers()).value();
  boost::asio::io_context context;
  boost::asio::cancellation_signal cancels[2];
  std::optional<Result<CollectedReply, http_client::Error>> outcomes[2];
  auto call = [&](int i) -> boost::asio::awaitable<void> {
    auto request = json_post(*client, server.base_url());
    auto sent = co_await client->post(std::move(request));
    outcomes[i].emplace(std::move(sent));
  };
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(context, call(i),
                          boost::asio::bind_cancellation_slot(cancels[i].slot(), [](std::exception_ptr) {}));
  }
  std::size_t seen_while_the_first_stalled = 0;
  boost::asio::steady_timer timer(context, std::chrono::milliseconds(300));
  timer.async_wait([&](boost::system::error_code) {
    seen_while_the_first_stalled = server.requests().size();
    for (auto& cancel : cancels) cancel.emit(boost::asio::cancellation_type::terminal);
  });
  context.run();
  EXPECT_EQ(seen_while_the_first_stalled, 1u);
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error().kind, http_client::ErrorKind::Aborted);
  }
}

TEST(HttpClient, StatusTextsUseTheStandardPhrases) {
  EXPECT_EQ(status_text(503), "503 Service Unavailable");
  EXPECT_EQ(status_text(301), "301 Moved Permanently");
  EXPECT_EQ(status_text(429), "429 Too Many Requests");
  EXPECT_EQ(status_text(299), "299 <unknown status code>");
}

}  // namespace
}  // namespace ombrix::knowledge
