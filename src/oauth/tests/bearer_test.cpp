// The bearer checks of "/mcp" on both listeners and the reconciliation of
// grants with the tunnel's public origin.

#include <gtest/gtest.h>

#include "mcp/auth.h"
#include "oauth/credentials.h"
#include "oauth/tests/endpoint_test_support.h"

namespace ombrix::oauth {
namespace {

using testing::curl;
using testing::kOrigin;
using testing::Reply;
using testing::ServedOAuth;

// Drives a served OAuth endpoint over HTTP with curl and checks what a caller gets for a bearer
// token: the status, the WWW-Authenticate challenge, the body and the diagnostics rows left
// behind. Tokens are not obtained through the consent page; they are minted straight in the store,
// so a test can bind one to whatever resource it likes. The tests then change the shared origin,
// client-token state or database under a running service and send the same token again. A second
// listener with its own router covers the local ingress, and the last tests call the
// reconciliation directly, without a request. Since all parts share one store, the state of a
// grant is read back with plain SQL.
constexpr const char* kChallengeBody =
    R"({"error":{"dataAffected":false,"errorCode":"UNAUTHORIZED","message":"未通过 MCP 客户端认证",)"
    R"("nextStep":"请在 AI 客户端重新完成远程授权后重试"},"id":null,"jsonrpc":"2.0"})";
// Common tail of the challenges under the first origin; a test puts either the bare scheme or the
// scheme with error="invalid_token" in front of it.
constexpr const char* kMetadata = R"(resource_metadata="https://alpha.example/.well-known/oauth-protected-resource")";

// A live access token of a new grant under the current origin.
IssuedTokens grant_tokens(ServedOAuth& served, const std::string& resource, bool offline = false) {
  // One reading of the clock serves both issue and exchange, so the code has no age when it is
  // redeemed.
  const std::int64_t now = served.clock.now_epoch_ms();
  CodeRecord record = testing::code_record(now, offline, resource);
  // Ties the grant to the client token whose revision and readability other tests change through
  // served.tokens.
  record.source_client_id = "clt_user";
  auto code = served.db.store->issue_code(record, now);
  return served.db.store->exchange_code(*code, testing::accept_code(), now).value();
}

Reply post_mcp(const ServedOAuth& served, const std::vector<std::string>& headers) {
  return curl(served.port, "POST", "/mcp", headers, "{}");
}

// Two kinds of refusal are told apart. If no token can be taken from the header, the challenge
// carries no error attribute; a token that was read but is not known adds error="invalid_token".
// Status, body and content type are the same for both.
TEST(TunnelBearer, MissingOrMalformedTokensGetTheBareChallenge) {
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  struct Case {
    const char* what;
    std::vector<std::string> headers;
    std::string challenge;
  };
  const std::string invalid = std::string(R"(Bearer error="invalid_token", )") + kMetadata;
  const std::vector<Case> cases{
      {"no header", {}, std::string("Bearer ") + kMetadata},
      {"nothing after the scheme", {"Authorization: Bearer "}, std::string("Bearer ") + kMetadata},
      {"scheme in capitals", {"Authorization: BEARER " + live.access_token}, std::string("Bearer ") + kMetadata},
      {"unknown token", {"Authorization: Bearer unknown"}, invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = post_mcp(served, c.headers);
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.header("www-authenticate"), c.challenge);
    EXPECT_EQ(reply.body, kChallengeBody);
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_FALSE(reply.has("cache-control"));
  }
  for (const auto& entry : served.diagnostics->entries()) {
    EXPECT_EQ(entry.message, "kind=tunnel_auth_failed");
    EXPECT_EQ(entry.error_code, "UNAUTHORIZED");
    EXPECT_FALSE(entry.request_id);
  }
  // Ties the rows to the requests, one for each of the four cases; the loop above would also pass
  // on an empty list.
  EXPECT_EQ(served.diagnostics->entries().size(), cases.size());
}

// Header texts that HTTP framing would already trim or refuse.
TEST(TunnelBearer, TokenExtractionTakesTheTextAfterTheSchemeUnchanged) {
  // An absent token means the header counts as carrying none. "Bearer" and "bearer" are taken but
  // "BEARER" is not, and exactly one space belongs to the scheme: "bearer  x" with two spaces
  // yields " x". A tab inside the token is kept, while the control characters 0x01 and 0x7f void
  // the whole header.
  struct Case {
    std::optional<std::string> header;
    std::optional<std::string> token;
  };
  for (const Case& c : {Case{std::nullopt, std::nullopt}, Case{"", std::nullopt}, Case{"Bearer ", std::nullopt},
                        Case{"Bearer", std::nullopt}, Case{"BEARER abc", std::nullopt}, Case{"Basic abc", std::nullopt},
                        Case{"Bearer abc\x7f", std::nullopt}, Case{"Bearer a\x01", std::nullopt},
                        Case{"Bearer a\tb", "a\tb"}, Case{"bearer  x", " x"}}) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    http::Request request(http::Verb::post, "/mcp", 11);
    // Leaves the field out altogether for nullopt, which keeps the absent header distinct from the
    // empty one in the next case.
    if (c.header) request.set(boost::beast::http::field::authorization, *c.header);
    EXPECT_EQ(bearer_token_of(request), c.token);
  }
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  // Shows why extraction must not trim: one trailing space makes a live token a different, invalid
  // one.
  EXPECT_EQ(served.service->verify_access_token(live.access_token + " ").kind, VerifyOutcome::Kind::Invalid);
  EXPECT_EQ(served.service->verify_access_token(live.access_token).kind, VerifyOutcome::Kind::Valid);
}

TEST(TunnelBearer, ALiveTokenReachesTheEndpointAsItsSourceClientToken) {
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  for (const char* scheme : {"Bearer ", "bearer "}) {
    Reply reply = post_mcp(served, {std::string("Authorization: ") + scheme + live.access_token});
    // The endpoint's reply spells out the identity it was handed: the source client's id rather
    // than the OAuth client, then the origin, then the remote ingress.
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "clt_user https://alpha.example remote");
  }
  auto rows = served.diagnostics->entries();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].status, "ok");
  EXPECT_EQ(rows[0].message, "kind=tunnel_auth_succeeded");
  // The row identifies the token by a 16-character fingerprint, not by its text.
  EXPECT_EQ(rows[0].request_id, token_fingerprint(live.access_token));
  EXPECT_EQ(rows[0].request_id->size(), 16u);
  // Other paths pass untouched.
  EXPECT_EQ(curl(served.port, "GET", "/.well-known/oauth-protected-resource").status, 200);
}

TEST(TunnelBearer, AGrantDiesWithItsOriginAndItsSourceToken) {
  ServedOAuth served;
  IssuedTokens under_a = grant_tokens(served, served.expected_resource(), true);
  served.origin->ready("https://beta.example");
  // No reconciliation is called here; the request alone has to notice that the origin moved. The
  // challenge already names the new origin, so the client can discover where to authorise again.
  Reply moved = post_mcp(served, {"Authorization: Bearer " + under_a.access_token});
  EXPECT_EQ(moved.status, 401);
  EXPECT_EQ(moved.header("www-authenticate"),
            R"(Bearer error="invalid_token", resource_metadata="https://beta.example/.well-known/oauth-protected-resource")");

  IssuedTokens under_b = grant_tokens(served, "https://beta.example/mcp", true);
  // Proves the second grant was good before the revision changes, so the 401 below is due to the
  // rotation alone.
  ASSERT_EQ(post_mcp(served, {"Authorization: Bearer " + under_b.access_token}).status, 200);
  served.tokens->revisions["clt_user"] = 2;  // the source client token was rotated
  EXPECT_EQ(post_mcp(served, {"Authorization: Bearer " + under_b.access_token}).status, 401);
  // Filtered by resource because the grant of the first origin is in the same table. The refused
  // request also changed the store: the grant is revoked, and its refresh token fails with it.
  EXPECT_EQ(served.db.db.scalar("SELECT state FROM oauth_grants WHERE resource = 'https://beta.example/mcp'"),
            "revoked");
  auto refreshed = served.db.store->refresh(*under_b.refresh_token, OAuthScope::Mcp, testing::accept_grant(),
                                            served.clock.now_epoch_ms());
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), TokenGrantError::InvalidGrant);
}

TEST(TunnelBearer, UnreadableClientTokensGive503AndRevokeNothing) {
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  served.tokens->updating = true;
  // While the client tokens cannot be read, the service cannot tell a rotated token from a good
  // one. It answers 503 rather than 401, and the grant must stay active so that the same token
  // works once the update is over.
  Reply reply = post_mcp(served, {"Authorization: Bearer " + live.access_token});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(reply.body,
            R"({"error":{"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"客户端凭据状态正在更新",)"
            R"("nextStep":"请稍后重试"},"id":null,"jsonrpc":"2.0"})");
  EXPECT_TRUE(served.diagnostics->entries().empty());
  EXPECT_EQ(served.db.db.scalar("SELECT state FROM oauth_grants"), "active");
  served.tokens->updating = false;
  EXPECT_EQ(post_mcp(served, {"Authorization: Bearer " + live.access_token}).status, 200);
}

TEST(TunnelBearer, TunnelOffRefusesEveryTokenAndRecordsNothing) {
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  // A default snapshot stands for a tunnel that is off. No origin has been reconciled yet, so the
  // challenges below have no metadata address to offer.
  served.origin->set(OriginSnapshot{});
  Reply before = post_mcp(served, {"Authorization: Bearer " + live.access_token});
  EXPECT_EQ(before.status, 401);
  EXPECT_EQ(before.header("www-authenticate"), R"(Bearer error="invalid_token")");
  EXPECT_EQ(post_mcp(served, {}).header("www-authenticate"), "Bearer");
  EXPECT_TRUE(served.diagnostics->entries().empty());

  // Once an origin was reconciled, the challenge keeps pointing at it.
  served.origin->ready(kOrigin);
  served.service->reconcile_origin();
  served.origin->set(OriginSnapshot{});
  EXPECT_EQ(post_mcp(served, {}).header("www-authenticate"), std::string("Bearer ") + kMetadata);
  // The service still reports the last reconciled resource although the current snapshot is empty.
  EXPECT_EQ(served.service->expected_resource(), served.expected_resource());
}

// The local listener's "/mcp": the client-token check inside the guard.
struct LocalListener {
  // Declared first and therefore destroyed last, after the task handle and the token of the work
  // that runs on it.
  test_support::IoRunner runner{2};
  CancellationToken shutdown;
  unsigned short port = 0;
  TaskHandle serving;

  LocalListener(std::shared_ptr<OAuthService> service, mcp::ClientCredentialSet credentials) {
    http::Router router;
    router.route(http::Verb::post, "/mcp", [](http::RequestContext& context) -> boost::asio::awaitable<http::Response> {
      co_return http::make_response(context.request(), boost::beast::http::status::ok, "text/plain", "served");
    });
    // Added between the two routes: "/mcp" asks for a client token, while "/health" answers
    // without one.
    mcp::client_auth_layer(router, std::move(credentials));
    router.route(http::Verb::get, "/health", [](http::RequestContext& context) -> boost::asio::awaitable<http::Response> {
      co_return http::make_response(context.request(), boost::beast::http::status::ok, "text/plain", "ok");
    });
    // Layered last, so the guard is outside the client-token check and sees a request before that
    // check refuses it.
    router.layer(local_client_token_guard(std::move(service)));
    boost::asio::ip::tcp::acceptor acceptor(runner.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Port 0 let the system pick a free port; it has to be read before the acceptor is moved into
    // the server.
    port = acceptor.local_endpoint().port();
    serving = spawn_task(runner.executor(), http::serve(std::move(acceptor), router.into_handler(), shutdown));
  }
  ~LocalListener() {
    // Cancel comes before the wait, since the server runs until it is told to stop.
    shutdown.cancel();
    serving.wait_blocking(std::chrono::seconds(10));
  }
};

TEST(LocalGuard, NamesAnOAuthAccessTokenRefusedOnTheLocalListener) {
  ServedOAuth served;
  IssuedTokens live = grant_tokens(served, served.expected_resource());
  mcp::ClientCredentialSet credentials = mcp::ClientCredentialSet::new_locked();
  credentials.rebuild({mcp::testing::token_record("clt_user", mcp::testing::kTestToken)});
  LocalListener local(served.service, credentials);
  mcp::testing::EventCapture events;

  Reply refused = curl(local.port, "POST", "/mcp", {"Authorization: Bearer " + live.access_token}, "{}");
  EXPECT_EQ(refused.status, 401);
  // The caller gets the ordinary rejection and is not told that the token was recognised; only the
  // event and the diagnostics row name the reason.
  EXPECT_EQ(refused.body, mcp::mcp_authentication_rejection_body());
  ASSERT_EQ(events.named("OAuth access token presented on the local client_token ingress").size(), 1u);

  Reply stranger = curl(local.port, "POST", "/mcp", {"Authorization: Bearer stranger"}, "{}");
  EXPECT_EQ(stranger.status, 401);
  Reply accepted = curl(local.port, "POST", "/mcp", {std::string("Authorization: Bearer ") + mcp::testing::kTestToken}, "{}");
  EXPECT_EQ(accepted.body, "served");
  EXPECT_EQ(curl(local.port, "GET", "/health").body, "ok");

  auto rows = served.diagnostics->entries();
  // Three "/mcp" requests give three rows in the order sent; the "/health" request adds none.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].message, "kind=tunnel_auth_failed reason=local_ingress_oauth_rejected");
  EXPECT_EQ(rows[1].message, "kind=tunnel_auth_failed");
  EXPECT_EQ(rows[2].message, "kind=tunnel_auth_succeeded");
  EXPECT_EQ(rows[2].request_id, token_fingerprint(mcp::testing::kTestToken));
  EXPECT_EQ(events.named("OAuth access token presented on the local client_token ingress").size(), 1u);

  // With the tunnel off nothing is recorded.
  served.origin->set(OriginSnapshot{});
  EXPECT_EQ(curl(local.port, "POST", "/mcp", {"Authorization: Bearer " + live.access_token}, "{}").status, 401);
  EXPECT_EQ(served.diagnostics->entries().size(), 3u);
}

TEST(OriginReconciliation, RevokesGrantsOfOtherOriginsOncePerOrigin) {
  ServedOAuth served;
  // Starting with the tunnel off lets grants of two origins be active side by side.
  served.origin->set(OriginSnapshot{});
  IssuedTokens a = grant_tokens(served, "https://alpha.example/mcp", true);
  IssuedTokens b = grant_tokens(served, "https://beta.example/mcp", true);
  served.service->reconcile_origin();  // the tunnel is off: nothing happens
  EXPECT_EQ(served.db.db.scalar("SELECT COUNT(*) FROM oauth_grants WHERE state = 'active'"), "2");
  EXPECT_FALSE(served.service->expected_resource());

  served.origin->ready(kOrigin);
  served.service->reconcile_origin();
  EXPECT_EQ(served.db.db.scalar("SELECT resource FROM oauth_grants WHERE state = 'active'"), "https://alpha.example/mcp");
  EXPECT_FALSE(served.db.store->refresh(*b.refresh_token, OAuthScope::Mcp, testing::accept_grant(),
                                        served.clock.now_epoch_ms()));
  // The same origin again does not touch the store.
  IssuedTokens later = grant_tokens(served, "https://beta.example/mcp", true);
  served.service->reconcile_origin();
  // The first alpha grant and the later beta grant. The earlier beta grant stays revoked, and the
  // new one survives because this origin was already dealt with.
  EXPECT_EQ(served.db.db.scalar("SELECT COUNT(*) FROM oauth_grants WHERE state = 'active'"), "2");
  (void)a;
  (void)later;
}

TEST(OriginReconciliation, AFailedRevocationIsRepeatedAtTheNextCall) {
  ServedOAuth served;
  served.origin->set(OriginSnapshot{});
  grant_tokens(served, "https://alpha.example/mcp", true);
  // Taking the table away makes the revocation fail inside the store while the service keeps
  // running.
  served.db.db.exec("ALTER TABLE oauth_grants RENAME TO oauth_grants_away");
  mcp::testing::EventCapture events;
  served.origin->ready("https://beta.example");
  served.service->reconcile_origin();
  auto warnings = events.named("OAuth origin reconciliation did not commit; will retry on the next request");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(mcp::testing::EventCapture::field(warnings[0], "kind"), "oauth_reconcile_failed");
  EXPECT_EQ(mcp::testing::EventCapture::field(warnings[0], "unavailable"), "true");

  served.db.db.exec("ALTER TABLE oauth_grants_away RENAME TO oauth_grants");
  // The origin has not changed since the failed call. The grant is revoked only because a failure
  // does not mark the origin as reconciled; otherwise this call would be skipped as a repeat.
  served.service->reconcile_origin();
  EXPECT_EQ(served.db.db.scalar("SELECT state FROM oauth_grants"), "revoked");
}

TEST(OriginReconciliation, TheHookReachesOnlyALiveService) {
  ServedOAuth served;
  served.origin->set(OriginSnapshot{});
  grant_tokens(served, "https://alpha.example/mcp", true);
  OriginChangeHook hook;
  hook.notify_origin_changed();  // nothing installed
  hook.install(served.service);
  served.origin->ready("https://beta.example");
  // The notification does the revoking by itself, with no request and no direct call to the
  // service.
  hook.notify_origin_changed();
  EXPECT_EQ(served.db.db.scalar("SELECT state FROM oauth_grants"), "revoked");

  auto dropped = std::make_shared<OAuthService>(
      OAuthServiceParts{served.db.store, served.tokens, served.origin, nullptr, nullptr, &served.clock});
  hook.install(dropped);
  // Gives up the test's own reference before the hook fires. No expectation follows the last call;
  // it has only to return normally.
  dropped.reset();
  hook.notify_origin_changed();
}

}  // namespace
}  // namespace ombrix::oauth
