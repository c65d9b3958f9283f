// The tunnel ingress as the runtime assembles it: the tunnel gate, the
// authorisation and token endpoints, the OAuth bearer check in front of the
// MCP endpoint, and the public origin admitted there and nowhere else.

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/ingress.h"
#include "app/runtime_start.h"
#include "mcp/tests/mcp_test_support.h"
#include "client_tokens/token_manager.h"
#include "oauth/oauth_service.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"
#include "url/url.h"

namespace ombrix::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using mcp::testing::HeaderChanges;
using mcp::testing::Reply;
using client_tokens::TokenManager;

// Both tests use this as the public origin. The host part, alpha.example, is what requests carry
// in Host, and the full string is what they carry in Origin.
constexpr const char* kOrigin = "https://alpha.example";
// The verifier and the challenge below are a pair: the challenge is the unpadded base64url form of
// the verifier's SHA-256, as PKCE method S256 defines it. The challenge goes to /authorize and the
// verifier to /token, so changing one without the other makes the exchange fail.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Reports a ready tunnel at kOrigin on each call, so the ingress has a public origin although no
// tunnel client runs.
class FixedOrigin final : public oauth::TunnelOriginSource {
 public:
  std::optional<oauth::OriginSnapshot> current_origin() const override {
    return oauth::OriginSnapshot{std::string(kOrigin), TunnelState::Ready};
  }
};

// Runs the gate alone, without sockets, and checks which Host value the next handler receives.
TEST(TunnelGate, RewritesOnlyTheReadyPublicHostOfMcp) {
  test_support::IoRunner runner{1};
  auto source = std::make_shared<oauth::SwappableOriginSource>();
  http::Middleware gate = tunnel_gate(source);
  auto host_seen = [&](std::string path, std::optional<std::string> host) {
    http::Request request(http::Verb::post, path, 11);
    if (host) request.set(beast::http::field::host, *host);
    auto seen = std::make_shared<std::string>();
    // The handler records the Host it is given. A missing header reads as an empty string, which
    // is what the last row of the table expects.
    http::Handler next = [seen](http::RequestContext& context) -> asio::awaitable<http::Response> {
      *seen = std::string(context.request()[beast::http::field::host]);
      co_return http::make_response(context.request(), beast::http::status::ok, "text/plain", "");
    };
    auto context = std::make_shared<http::RequestContext>(std::move(request), asio::ip::tcp::endpoint{});
    // Waiting here keeps the context and the handler, both locals, alive until the coroutine that
    // refers to them has finished.
    asio::co_spawn(runner.executor(), gate(*context, next), asio::use_future).get();
    return *seen;
  };
  EXPECT_EQ(host_seen("/mcp", "alpha.example"), "alpha.example");  // no tunnel yet
  // The gate was built before this swap and still sees the new origin, so it has to consult the
  // source per request instead of keeping an answer from its creation.
  source->replace(std::make_shared<FixedOrigin>());
  struct Case {
    const char* path;
    std::optional<std::string> host;
    std::string seen;
  };
  // The host is replaced only when the path without its query is exactly /mcp and the host matches
  // the origin, where :443 counts as the https default. So /mcp?x=1 with alpha.example:443 is
  // rewritten, while a capital letter, port 8443, a bare colon or a trailing slash in the path
  // leaves the value as it came.
  for (const Case& c : {Case{"/mcp", "alpha.example", "127.0.0.1:17688"},
                        Case{"/mcp?x=1", "alpha.example:443", "127.0.0.1:17688"},
                        Case{"/mcp", "Alpha.example", "Alpha.example"},
                        Case{"/mcp", "alpha.example:8443", "alpha.example:8443"},
                        Case{"/mcp", "alpha.example:", "alpha.example:"},
                        Case{"/mcp/", "alpha.example", "alpha.example"},
                        Case{"/health", "alpha.example", "alpha.example"},
                        Case{"/mcp", std::nullopt, ""}}) {
    SCOPED_TRACE(std::string(c.path) + " " + c.host.value_or("(none)"));
    EXPECT_EQ(host_seen(c.path, c.host), c.seen);
  }
}

// A complete runtime on loopback with both listeners up. Members are destroyed in reverse order,
// so the owner goes before the runner it works on, and the data folder goes last.
struct Runtime {
  test_support::TempDir data_root;
  test_support::IoRunner runner{3};
  // Port 0 lets the system choose a free port, so parallel runs do not collide. The port really
  // bound is read back through local_port().
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));

  Runtime() {
    owner->register_ingress_addr(*parse_socket_address("127.0.0.1:0"));
    // Blocks until the start has finished and rethrows its exception, so a failed start ends the
    // test here and the endpoints are filled in before they are read.
    asio::co_spawn(runner.executor(), start_runtime(data_root.path(), owner, RuntimeExecutors{runner.executor(), {}}),
                   asio::use_future)
        .get();
    owner->with_fields([](RuntimeOwner::Fields& f) { f.tunnel_origin->replace(std::make_shared<FixedOrigin>()); });
    // With AI connections off, /mcp is stopped at the runtime gate before the bearer check is
    // reached. The flag is stored first so that the pause and resume below run with it already on.
    owner->ai_connection_flag()->store(true);
    (void)owner->pause();
    (void)owner->resume();
  }
  ~Runtime() {
    // The stop is awaited on the runner, which works because members are destroyed only after this
    // body ends.
    owner->begin_drain();
    owner->release_engine_sessions();
    asio::co_spawn(runner.executor(), owner->stop(), asio::use_future).get();
  }
  // Valid only after the constructor's start, since the endpoint is dereferenced without a check.
  unsigned short local_port() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.local_listen_endpoint->port(); });
  }
  unsigned short tunnel_port() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.tunnel_listen_endpoint->port(); });
  }
  std::shared_ptr<oauth::OAuthService> oauth() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.oauth_service; });
  }
  std::shared_ptr<TokenManager> tokens() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.token_manager; });
  }
};

// Serves both the /authorize query and the POST bodies, so the same pairs are encoded alike in
// each.
std::string form(const url::FormPairs& pairs) { return url::serialize_form_urlencoded(pairs); }

TEST(TunnelIngress, ARemoteClientAuthorisesAndReachesMcpThroughThePublicOrigin) {
  Runtime runtime;
  // The plaintext token is used three ways below: to approve the consent, as a valid bearer on the
  // local listener, and as a wrong one on the tunnel.
  auto created = runtime.tokens()->create_token(CreateClientTokenInput{"remote", true});
  ASSERT_TRUE(created);
  auto clients = runtime.oauth()->store().list_clients().value();
  // The store already holds a preregistered client once the runtime has started, so the flow needs
  // no registration step.
  const auto preregistered = std::find_if(clients.begin(), clients.end(), [](const oauth::RegisteredClient& c) {
    return c.kind == oauth::ClientKind::Preregistered;
  });
  ASSERT_NE(preregistered, clients.end());
  const std::string client_id = preregistered->client_id;
  const url::FormPairs request{{"response_type", "code"},
                               {"client_id", client_id},
                               {"redirect_uri", "http://localhost:4711/cb"},
                               {"code_challenge_method", "S256"},
                               {"code_challenge", kChallenge},
                               {"resource", std::string(kOrigin) + "/mcp"}};

  // The authorisation pages answer on the tunnel ingress without any token.
  Reply page = mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::get, "/authorize?" + form(request), "",
                                       {{"authorization", std::nullopt}});
  ASSERT_EQ(page.status, 200);
  // The approval repeats every pair of the page request and adds the decision and the client token
  // that backs it.
  url::FormPairs approve = request;
  approve.emplace_back("action", "approve");
  approve.emplace_back("client_token", created->plaintext_token);
  Reply consent = mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::post, "/authorize", form(approve),
                                          {{"authorization", std::nullopt},
                                           {"content-type", "application/x-www-form-urlencoded"},
                                           {"origin", std::string(kOrigin)}});
  ASSERT_EQ(consent.status, 303) << consent.body;
  // Nothing listens on localhost:4711. The test takes the redirect address from the Location
  // header and reads the code from its query instead of following it.
  auto location = url::parse_url(consent.header("location"));
  ASSERT_TRUE(location && location->query);
  std::string code;
  for (auto& [name, value] : url::parse_form_urlencoded(*location->query)) {
    if (name == "code") code = value;
  }

  // The client_id and redirect_uri repeat the values the code was issued for, and the verifier has
  // to hash to the challenge sent earlier.
  const url::FormPairs exchange{{"grant_type", "authorization_code"}, {"client_id", client_id}, {"code", code},
                                 {"code_verifier", kVerifier}, {"redirect_uri", "http://localhost:4711/cb"}};
  Reply tokens = mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::post, "/token", form(exchange),
                                         {{"authorization", std::nullopt},
                                          {"content-type", "application/x-www-form-urlencoded"}});
  ASSERT_EQ(tokens.status, 200) << tokens.body;
  const std::string access_token = tokens.json()["access_token"].get<std::string>();

  const std::string initialize = mcp::testing::rpc(
      "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", nlohmann::json::object()},
                     {"clientInfo", {{"name", "t"}, {"version", "1"}}}});
  const HeaderChanges remote{{"host", "alpha.example"},
                             {"origin", std::string(kOrigin)},
                             {"authorization", "Bearer " + access_token}};
  // The public Host is accepted here because the gate rewrites it before the MCP endpoint sees the
  // request.
  Reply served = mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::post, "/mcp", initialize, remote);
  EXPECT_EQ(served.status, 200) << served.body;
  EXPECT_TRUE(served.json().contains("result"));

  // Another origin is still refused there, and the public origin is refused
  // on the local listener even with a valid client token.
  HeaderChanges other = remote;
  // Index 1 is the origin entry of remote, so the order of that list matters. Host and access
  // token stay valid, which leaves the origin as the only reason for the 403.
  other[1].second = "https://evil.example";
  EXPECT_EQ(mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::post, "/mcp", initialize, other).status, 403);
  const HeaderChanges local{{"host", "alpha.example"},
                            {"origin", std::string(kOrigin)},
                            {"authorization", "Bearer " + created->plaintext_token}};
  Reply local_reply = mcp::testing::send_http(runtime.local_port(), beast::http::verb::post, "/mcp", initialize, local);
  EXPECT_EQ(local_reply.status, 403);
  // The body is compared as well, to show that the refusal came from the Origin check and not from
  // another 403.
  EXPECT_EQ(local_reply.body, "Forbidden: Origin header is not allowed");

  // The access token is no client token: the local listener refuses it.
  Reply oauth_on_local = mcp::testing::send_http(runtime.local_port(), beast::http::verb::post, "/mcp", initialize,
                                                 {{"authorization", "Bearer " + access_token}});
  // Neither host nor origin is overridden in this request, so the 401 concerns the token alone.
  EXPECT_EQ(oauth_on_local.status, 401);
  // And a client token is no access token on the tunnel ingress.
  Reply client_on_tunnel = mcp::testing::send_http(runtime.tunnel_port(), beast::http::verb::post, "/mcp", initialize,
                                                   {{"host", "alpha.example"},
                                                    {"authorization", "Bearer " + created->plaintext_token}});
  EXPECT_EQ(client_on_tunnel.status, 401);
  // The invalid_token error shows that the token was read and rejected, as opposed to a request
  // that carried none.
  EXPECT_NE(client_on_tunnel.header("www-authenticate").find("error=\"invalid_token\""), std::string::npos);
}

}  // namespace
}  // namespace ombrix::app
