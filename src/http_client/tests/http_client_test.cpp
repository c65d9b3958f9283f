// The client's time limits against peers that stop answering, each at the
// step where a real server can hang: the TLS handshake, the reply's head and
// the middle of a body.

#include "http_client/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support/https_update_server.h"

namespace ombrix::http_client {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsUpdateServer;
using test_support::ScriptedHttpsReply;
using test_support::SilentListener;
using test_support::TestPki;

// Each case sets the limit it tests to 1s or less and the other limits it names to 10s or more, so
// only the tested one can end the request in time. In the first, 300ms to connect stands against
// 30s in total.
TEST(HttpClientTimeouts, EachLimitEndsAPeerThatStopsAnswering) {
  HttpsUpdateServer server;
  SilentListener silent;
  ScriptedHttpsReply no_reply = ScriptedHttpsReply::ok("never sent");
  // Zero holds back even the reply's head, so the client has no status to report, unlike the
  // second reply, which stops after its head and part of its body.
  no_reply.stall_after = 0;
  server.route("/no-reply", no_reply);
  ScriptedHttpsReply half_body = ScriptedHttpsReply::ok(std::string(100'000, 'b'));
  half_body.stall_after = 50'000;
  server.route("/half-body", half_body);

  struct Case {
    const char* name;
    std::string url;
    Timeouts timeouts;
    // Zero means no head arrived. The checks on head.complete and on received bytes derive from it
    // too, so a new case must fit that pairing.
    int status_seen;
  };
  const Case cases[] = {
      {"handshake never answered: the connect limit", silent.origin() + "/", Timeouts(300ms, 30s), 0},
      {"request never answered: the total limit", server.origin() + "/no-reply", Timeouts(10s, 500ms), 0},
      {"body stops midway: the stall limit", server.origin() + "/half-body", Timeouts(10s, 30s, 1s), 200},
  };
  for (const Case& c : cases) {
    std::size_t received = 0;
    Request request(c.url, c.timeouts);
    request.ca_file = TestPki::shared().ca_file().string();
    request.on_body = [&received](const ResponseHead&, std::string_view chunk) {
      received += chunk.size();
      return true;
    };
    const auto started = std::chrono::steady_clock::now();
    auto reply = perform(request);
    const auto took = std::chrono::steady_clock::now() - started;
    // Has to be fatal, since the lines below read reply.error(), which a successful reply does not
    // hold.
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(error_kind_name(reply.error().kind), "timeout") << c.name << ": " << reply.error().message;
    // Tells the limits apart: one of the 10s or 30s limits would also report "timeout", but too
    // late for this bound.
    EXPECT_LT(took, 5s) << c.name;
    // What had arrived stays with the failure.
    EXPECT_EQ(reply.error().head.status, c.status_seen) << c.name;
    EXPECT_EQ(reply.error().head.complete, c.status_seen != 0) << c.name;
    EXPECT_EQ(received > 0, c.status_seen != 0) << c.name;
    EXPECT_LT(received, 100'000u) << c.name;
  }
}

}  // namespace
}  // namespace ombrix::http_client
