// The authorisation server's HTTP surface on a real listener, driven by curl.

#include <gtest/gtest.h>

#include "oauth/credentials.h"
#include "oauth/oauth_pages.h"
#include "oauth/tests/endpoint_test_support.h"
#include "url/url.h"

namespace ombrix::oauth {
namespace {

using testing::curl;
using testing::kCimdClient;
using testing::kCimdRedirect;
using testing::kClientToken;
using testing::kOrigin;
using testing::Reply;
using testing::ServedOAuth;

using Params = std::vector<std::pair<std::string, std::string>>;

// Sends HTTP requests to a ServedOAuth built per test and checks the reply, then often the store,
// fetcher or token fake behind it. Requests start from one valid parameter set, which with changes
// a field at a time and consent extends with the action and the client token. get_authorize asks
// for the page, and post_consent submits it with a matching Origin unless told otherwise. Where
// both are used the order counts: showing the page may note a pending callback, which the
// submission then resolves. The manual clock moves only when a test moves it.
Params authorize_params() {
  // The challenge has 43 characters, the length of a SHA-256 digest in base64url without padding.
  // State and scope are left out, so tests that care about them add them.
  return Params{{"response_type", "code"},
                {"client_id", kCimdClient},
                {"redirect_uri", kCimdRedirect},
                {"code_challenge_method", "S256"},
                {"code_challenge", std::string(43, 'c')},
                {"resource", std::string(kOrigin) + "/mcp"}};
}

// Takes its list by value, so the caller's set is unchanged. It replaces the first field of that
// name or appends a new one, and so never creates a duplicate; tests of repeated names append raw
// text to the encoded form instead.
Params with(Params params, const std::string& name, const std::string& value) {
  for (auto& [key, old] : params) {
    if (key == name) {
      old = value;
      return params;
    }
  }
  params.emplace_back(name, value);
  return params;
}

// One encoding serves both the query of the page and the body of the submission.
std::string form(const Params& params) { return url::serialize_form_urlencoded(url::FormPairs(params.begin(), params.end())); }

Reply get_authorize(const ServedOAuth& served, const Params& params) {
  return curl(served.port, "GET", "/authorize?" + form(params));
}

Reply post_consent(const ServedOAuth& served, const Params& params, std::vector<std::string> headers = {}) {
  // An empty list means the default Origin header, not no headers. To send none, a test must pass
  // some unrelated header, as the missing-origin case does with X-Nothing.
  if (headers.empty()) headers = {"Origin: " + std::string(kOrigin)};
  return curl(served.port, "POST", "/authorize", headers, form(params));
}

// Appends without looking for existing fields, so calling it on its own result would repeat both
// names. An empty token is still sent, as an empty client_token field.
Params consent(Params params, const std::string& action, const std::string& token = kClientToken) {
  params.emplace_back("action", action);
  params.emplace_back("client_token", token);
  return params;
}

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t count = 0;
  // The search resumes one character after the last hit, so overlapping hits count too: "aa"
  // occurs twice in "aaa".
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
  return count;
}

// Used for the consent page and for refusals alike, so an error page must carry the same headers
// as the form itself.
void expect_page_headers(const Reply& reply) {
  EXPECT_EQ(reply.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(reply.header("content-security-policy"),
            "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'");
  EXPECT_EQ(reply.header("x-frame-options"), "DENY");
  // Must not become no-referrer: browsers would then send "Origin: null" with the form, and the
  // submission would fail its comparison with the current origin.
  EXPECT_EQ(reply.header("referrer-policy"), "same-origin");
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  EXPECT_EQ(reply.header("x-content-type-options"), "nosniff");
}

// The query parameters of a Location, decoded.
std::map<std::string, std::string> location_query(const Reply& reply) {
  auto parsed = url::parse_url(reply.header("location"));
  std::map<std::string, std::string> query;
  // A Location that is absent, unparsable or without a query gives an empty map, so a test sees an
  // empty value and not a crash. Of a repeated name the last value wins.
  if (!parsed || !parsed->query) return query;
  for (auto& [name, value] : url::parse_form_urlencoded(*parsed->query)) query[name] = value;
  return query;
}

TEST(Discovery, DocumentsNameTheReadyOriginExactly) {
  ServedOAuth served;
  Reply resource = curl(served.port, "GET", "/.well-known/oauth-protected-resource");
  EXPECT_EQ(resource.status, 200);
  // The text is compared whole, so key order counts as well as content.
  EXPECT_EQ(resource.body,
            R"({"authorization_servers":["https://alpha.example"],"bearer_methods_supported":["header"],)"
            R"("resource":"https://alpha.example/mcp","scopes_supported":["mcp","offline_access"]})");
  Reply server = curl(served.port, "GET", "/.well-known/oauth-authorization-server");
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.body,
            R"({"authorization_endpoint":"https://alpha.example/authorize",)"
            R"("authorization_response_iss_parameter_supported":true,"client_id_metadata_document_supported":true,)"
            R"("code_challenge_methods_supported":["S256"],"grant_types_supported":["authorization_code",)"
            R"("refresh_token"],"issuer":"https://alpha.example","response_types_supported":["code"],)"
            R"("scopes_supported":["mcp","offline_access"],"token_endpoint":"https://alpha.example/token",)"
            R"("token_endpoint_auth_methods_supported":["none","client_secret_basic","client_secret_post"]})");
  for (const Reply& reply : {resource, server}) {
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("pragma"), "no-cache");
  }
  // A served path with the wrong method answers 405, while the unserved addresses in the next test
  // answer 404.
  EXPECT_EQ(curl(served.port, "POST", "/.well-known/oauth-protected-resource").status, 405);
  // The address RFC 9728 derives for the resource "/mcp" serves the same document.
  Reply suffixed = curl(served.port, "GET", "/.well-known/oauth-protected-resource/mcp");
  EXPECT_EQ(suffixed.status, 200);
  EXPECT_EQ(suffixed.body, resource.body);
}

TEST(Discovery, AddressesThatAreNotServedAnswerAJsonNotFound) {
  ServedOAuth served;
  // Clients probe such addresses during discovery. They need a JSON 404 to tell that the feature
  // is absent, not a page or an error of another shape.
  const std::vector<std::pair<std::string, std::string>> probes{
      {"GET", "/.well-known/openid-configuration"},
      {"GET", "/.well-known/openid-configuration/mcp"},
      {"GET", "/.well-known/oauth-authorization-server/mcp"},
      {"GET", "/mcp/.well-known/openid-configuration"},
      {"POST", "/register"}};
  for (const auto& [method, path] : probes) {
    // The GET probes carry no body at all, which differs from an empty one.
    const std::optional<std::string> body = method == "POST" ? std::optional<std::string>("{}") : std::nullopt;
    Reply reply = curl(served.port, method, path, {"Content-Type: application/json"}, body);
    EXPECT_EQ(reply.status, 404) << path;
    EXPECT_EQ(reply.header("content-type"), "application/json") << path;
    EXPECT_EQ(reply.body, R"({"error":"not_found"})") << path;
  }
}

TEST(Discovery, WithoutAReadyOriginNoDocumentIsServed) {
  ServedOAuth served;
  // A document needs both an origin and the Ready state: the second row has the state without the
  // origin, and the last three have the origin in other states.
  const std::vector<std::optional<OriginSnapshot>> snapshots{
      std::nullopt,
      OriginSnapshot{std::nullopt, TunnelState::Ready},
      OriginSnapshot{std::string(kOrigin), TunnelState::Reconnecting},
      OriginSnapshot{std::string(kOrigin), TunnelState::Starting},
      OriginSnapshot{std::string(kOrigin), TunnelState::Off}};
  for (const auto& snapshot : snapshots) {
    // The snapshot changes while the server keeps running, so the state is read per request and an
    // earlier answer is not reused.
    served.origin->set(snapshot);
    for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp",
                             "/.well-known/oauth-authorization-server"}) {
      Reply reply = curl(served.port, "GET", path);
      EXPECT_EQ(reply.status, 503) << path;
      EXPECT_EQ(reply.body, R"({"error":"temporarily_unavailable"})");
      EXPECT_EQ(reply.header("cache-control"), "no-store");
      EXPECT_EQ(reply.header("pragma"), "no-cache");
    }
  }
}

// Four anonymous loops fetching the metadata used to spend the one budget
// all OAuth endpoints shared, and the user's refreshes got 429. Now the
// discovery documents spend none, requests that name no registered client
// share a budget of their own, and each registered client has its own.
TEST(RateLimit, AnonymousTrafficCannotSpendARegisteredClientsBudget) {
  ServedOAuth served;
  RegisteredClient second_client;
  second_client.client_id = "https://second.example/meta.json";
  second_client.display_name = "Second";
  second_client.redirect_uris = {"https://second.example/cb"};
  // Registered here because a client's own budget is given only to identifiers the registry knows;
  // others fall into the shared anonymous one.
  ASSERT_TRUE(served.db.store->add_client(second_client));
  // The last millisecond of a second. The clock stands still while hundreds of requests run, so
  // they share one window, and a single millisecond later opens the next.
  served.clock.set(1'800'000'000'999);
  const std::vector<std::string> form_type{"Content-Type: application/x-www-form-urlencoded"};
  // The refresh token was never issued, so a request that gets past the limiter ends in
  // invalid_grant. That body tells admission from a 429 and makes the request count as a failed
  // one.
  const auto refresh_of = [&](const std::string& client) {
    return curl(served.port, "POST", "/token", form_type,
                form({{"grant_type", "refresh_token"}, {"client_id", client}, {"refresh_token", "not-issued"}}));
  };

  // More than three times the sixty anonymous slots; had these fetches been charged, the sixty
  // takes that follow would fail.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(curl(served.port, "GET", "/.well-known/oauth-authorization-server").status, 200) << i;
  }
  // Empties the anonymous budget directly, so that the very next request without a registered
  // client is over the limit.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(served.service->take_anonymous_rate_slot());
  struct Anonymous {
    const char* what;
    std::string method;
    std::string target;
    std::vector<std::string> headers;
    std::optional<std::string> body;
  };
  // Different ways of naming no registered client, at both endpoints: no query, an unknown
  // identifier or no form. They must share the emptied budget, or leaving out the client would be
  // a way round the limit.
  const std::vector<Anonymous> anonymous{
      {"authorize without a client", "GET", "/authorize", {}, std::nullopt},
      {"authorize of an unknown client", "GET",
       "/authorize?" + form(with(authorize_params(), "client_id", "https://unknown.example/meta.json")), {},
       std::nullopt},
      {"consent of no form", "POST", "/authorize", {}, ""},
      {"token of no form", "POST", "/token", {}, ""},
      {"token of an unknown client", "POST", "/token", form_type,
       form({{"grant_type", "refresh_token"}, {"client_id", "https://unknown.example/meta.json"},
             {"refresh_token", "x"}})},
  };
  for (const Anonymous& request : anonymous) {
    SCOPED_TRACE(request.what);
    Reply reply = curl(served.port, request.method, request.target, request.headers, request.body);
    EXPECT_EQ(reply.status, 429);
    EXPECT_EQ(reply.body, R"({"error":"temporarily_unavailable"})");
    EXPECT_EQ(reply.header("retry-after"), "1");
    EXPECT_EQ(reply.header("cache-control"), "no-store");
  }
  // Still served with the anonymous budget empty, so discovery is not limited by it either.
  EXPECT_EQ(curl(served.port, "GET", "/.well-known/oauth-protected-resource").status, 200);
  EXPECT_EQ(refresh_of(kCimdClient).body, R"({"error":"invalid_grant"})");
  // This successful page takes none of the sixty failure slots. With it charged, the loop below
  // would be refused at its last take: one refresh, one page and 59 takes make 61.
  EXPECT_EQ(get_authorize(served, authorize_params()).status, 200);

  // A registered client's sixtieth failed request of the second is its last.
  for (int i = 1; i < 60; ++i) ASSERT_TRUE(served.service->take_client_rate_slot(kCimdClient, RateClass::Unverified));
  // The refresh further up used the first slot and the loop the other 59, so this is the
  // sixty-first attempt in the same second.
  EXPECT_EQ(refresh_of(kCimdClient).status, 429);
  // The second client is admitted in the same second, which shows that budgets are held per
  // client.
  EXPECT_EQ(refresh_of(second_client.client_id).body, R"({"error":"invalid_grant"})");
  served.clock.advance(1);  // the next whole second
  EXPECT_EQ(refresh_of(kCimdClient).body, R"({"error":"invalid_grant"})");
  // The anonymous budget is renewed as well: the request reaches validation and gets 400, no
  // longer 429.
  EXPECT_EQ(curl(served.port, "GET", "/authorize").status, 400);
}

TEST(AuthorizePage, RefusalsAndTunnelStates) {
  ServedOAuth served;
  struct Case {
    const char* what;
    std::optional<OriginSnapshot> snapshot;
    std::string query;
    int status;
    std::string text;
  };
  const OriginSnapshot ready{std::string(kOrigin), TunnelState::Ready};
  // The rows fix the order of the checks. An overlong query, 8193 characters here, is refused even
  // with the tunnel off, while an invalid one is not looked at until the tunnel is ready. A tunnel
  // that is not ready is explained with status 200, since the request itself is not at fault.
  const std::vector<Case> cases{
      {"off, even for an invalid query", OriginSnapshot{}, "x=1", 200, "当前状态：隧道已关闭（未开启远程访问）。"},
      {"no snapshot", std::nullopt, form(authorize_params()), 200, "当前状态：隧道已关闭（未开启远程访问）。"},
      {"ready without origin", OriginSnapshot{std::nullopt, TunnelState::Ready}, "", 200,
       "当前状态：隧道已就绪，但还没有发布可用的远程地址。"},
      {"reconnecting", OriginSnapshot{std::string(kOrigin), TunnelState::Reconnecting}, "", 200,
       "当前状态：隧道正在重连，还没有发布可用的远程地址。"},
      {"long query before the tunnel", OriginSnapshot{}, "x=" + std::string(8191, 'a'), 400,
       "请求参数过长，授权页没有处理这次请求。"},
      {"repeated name", ready, form(authorize_params()) + "&response_type=code", 400,
       "请求参数重复，无法安全解析这次授权请求。"},
      {"empty query", ready, "", 400, "授权请求的参数未通过校验：response_type 必须为 code。"},
      {"another resource", ready, form(with(authorize_params(), "resource", "https://beta.example/mcp")), 400,
       "授权请求的参数未通过校验：resource 与当前远程入口不一致。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    served.origin->set(c.snapshot);
    Reply reply = curl(served.port, "GET", "/authorize?" + c.query);
    EXPECT_EQ(reply.status, c.status);
    // The expected text goes through the same escaping as the page, so punctuation that HTML
    // escapes cannot cause a false mismatch.
    EXPECT_NE(reply.body.find(escape_html(c.text)), std::string::npos) << reply.body.substr(0, 400);
    EXPECT_NE(reply.body.find("<title>无法完成授权</title>"), std::string::npos);
    expect_page_headers(reply);
    // A refusal here is shown on the page and never sent to the callback, which has not been
    // checked at this point.
    EXPECT_FALSE(reply.has("location"));
  }
  // With the tunnel off, the step names the commands that open it on the
  // host, not a settings page this build does not have.
  served.origin->set(OriginSnapshot{});
  const Reply off = curl(served.port, "GET", "/authorize?" + form(authorize_params()));
  for (const char* command : {"ombrix invoke tunnel_enable", "ombrix invoke tunnel_named_configure"}) {
    EXPECT_NE(off.body.find(command), std::string::npos) << command;
  }
  EXPECT_EQ(off.body.find("「设置」"), std::string::npos);
}

TEST(AuthorizePage, ShowsTheRequestEscapedAndCarriesItInHiddenFields) {
  ServedOAuth served;
  // Scope is sent in the reverse order; the page must show and carry it in the fixed order "mcp
  // offline_access".
  Reply plain = get_authorize(served, with(authorize_params(), "scope", "offline_access mcp"));
  EXPECT_EQ(plain.status, 200);
  expect_page_headers(plain);
  EXPECT_NE(plain.body.find("<title>远程访问授权</title>"), std::string::npos);
  EXPECT_EQ(count_of(plain.body, "type=\"hidden\""), 7u);
  EXPECT_NE(plain.body.find("<dt>客户端主机</dt><dd>client.example</dd>"), std::string::npos);
  EXPECT_NE(plain.body.find("<dd>mcp offline_access</dd>"), std::string::npos);
  EXPECT_NE(plain.body.find(R"(name="scope" value="mcp offline_access")"), std::string::npos);
  // The page has no script of its own, in line with a content policy that allows none.
  EXPECT_EQ(plain.body.find("<script"), std::string::npos);
  // The help names the tunnel mode by the word used everywhere else.
  EXPECT_NE(plain.body.find("使用命名隧道（固定域名）模式时"), std::string::npos);
  EXPECT_EQ(plain.body.find("Named"), std::string::npos);

  const std::string hostile_state = "<script>alert(\"x\")</script>&'";
  // State and callback both carry markup. State lands in an attribute, where the quotes matter,
  // and the callback in element text.
  Reply hostile = get_authorize(served, with(with(authorize_params(), "state", hostile_state), "redirect_uri",
                                             "https://client.example/cb?q=<b>"));
  ASSERT_EQ(hostile.status, 200);
  // One more hidden field than before, although this request adds only state and sends no scope.
  EXPECT_EQ(count_of(hostile.body, "type=\"hidden\""), 8u);
  EXPECT_EQ(hostile.body.find("<script>"), std::string::npos);
  EXPECT_EQ(hostile.body.find("q=<b>"), std::string::npos);
  // Covers the five characters that need escaping. The closing tag and the paragraph after it also
  // pin state as the last hidden field.
  EXPECT_NE(hostile.body.find(R"(name="state" value="&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;&amp;&#x27;"><p>)"),
            std::string::npos);
  EXPECT_NE(hostile.body.find("<dd>https://client.example/cb?q=&lt;b&gt;</dd>"), std::string::npos);
}

TEST(AuthorizePage, PreregisteredClientsNoteUnapprovedCallbacksOnce) {
  ServedOAuth served;
  RegisteredClient client;
  client.client_id = "ocl_pre";
  client.display_name = "Pre";
  client.kind = ClientKind::Preregistered;
  client.preregistered_state = PreregisteredState::PendingCallback;
  // Approved without a port. The request below names port 4711 and still counts as approved, so it
  // shows the page without noting a pending callback.
  client.redirect_uris = {"http://localhost/callback"};
  ASSERT_TRUE(served.db.store->add_client(client));
  // The same object is stored a second time under another identifier; only the identifier and the
  // state differ.
  client.client_id = "ocl_off";
  client.preregistered_state = PreregisteredState::Disabled;
  ASSERT_TRUE(served.db.store->add_client(client));
  const Params pre = with(authorize_params(), "client_id", "ocl_pre");
  const auto now = served.clock.now_epoch_ms();

  Reply approved = get_authorize(served, with(pre, "redirect_uri", "http://localhost:4711/callback"));
  EXPECT_EQ(approved.status, 200);
  // This identifier is no address with a host to extract, so the page shows it whole.
  EXPECT_NE(approved.body.find("<dt>客户端主机</dt><dd>ocl_pre</dd>"), std::string::npos);
  EXPECT_TRUE(served.db.store->list_pending_callbacks(now)->empty());

  // Reloading the page must not pile up entries: two identical requests leave one pending
  // callback.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(get_authorize(served, pre).status, 200);
  auto pending = served.db.store->list_pending_callbacks(now).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].redirect_uri, kCimdRedirect);

  // A disabled client and an unknown one get the same answer, and neither leaves a pending entry
  // behind.
  for (const char* refused : {"ocl_off", "ocl_unknown"}) {
    Reply reply = get_authorize(served, with(pre, "client_id", refused));
    EXPECT_EQ(reply.status, 400) << refused;
    EXPECT_NE(reply.body.find("客户端未获批准或请求参数无效。"), std::string::npos);
  }
  EXPECT_EQ(served.db.store->list_pending_callbacks(now)->size(), 1u);
}

TEST(ConsentSubmission, RefusalsBeforeAnythingIsIssued) {
  ServedOAuth served;
  const Params approve = consent(authorize_params(), "approve");
  const std::string origin_header = "Origin: " + std::string(kOrigin);
  struct Case {
    const char* what;
    // A function and not a Reply, so the request is sent inside the loop under its own trace. The
    // lambdas hold references to locals of this test and must not outlive it.
    std::function<Reply()> send;
    int status;
    const char* text;
  };
  // A row that reaches a later refusal proves the earlier checks passed. The charset row gets as
  // far as the origin check, so its content type was accepted. For size, "x=" plus 16382 letters
  // is exactly 16384 bytes and is read, while one letter more gives 413. A submission without an
  // action still has its token checked, as an approval does.
  const std::vector<Case> cases{
      {"json body", [&] { return curl(served.port, "POST", "/authorize", {"Content-Type: application/json", origin_header}, "{}"); },
       400, "请求编码不是授权页要求的表单格式，本次请求未被处理。"},
      {"charset parameter still a form",
       [&] { return curl(served.port, "POST", "/authorize",
                         {"Content-Type: Application/X-WWW-Form-Urlencoded; charset=utf-8", "Origin: https://x.example"},
                         form(approve)); },
       403, "请求来源校验失败"},
      {"body one byte over", [&] { return post_consent(served, {{"x", std::string(16384 - 2 + 1, 'a')}}); }, 413,
       "请求体过大，超出授权页允许的上限，本次请求未被处理。"},
      {"body at the limit is read", [&] { return post_consent(served, {{"x", std::string(16384 - 2, 'a')}}, {"Origin: https://x.example"}); },
       403, "请求来源校验失败"},
      {"origin missing", [&] { return post_consent(served, approve, {"X-Nothing: 1"}); }, 403,
       "请求来源校验失败：本次提交没有来自当前授权页的同一来源。"},
      {"origin in other letter case", [&] { return post_consent(served, approve, {"Origin: https://Alpha.example"}); },
       403, "请求来源校验失败"},
      {"repeated name", [&] { return post_consent(served, with(approve, "x", "1"), {origin_header}); }, 0, ""},
      {"validation", [&] { return post_consent(served, with(approve, "code_challenge_method", "plain")); }, 400,
       "授权请求的参数未通过校验：仅支持 PKCE S256。"},
      {"unregistered client",
       [&] { return post_consent(served, with(approve, "client_id", "https://stranger.example/m")); }, 400,
       "客户端未获批准或请求参数无效。"},
      {"redirect approved but not in the document",
       [&] { return post_consent(served, with(approve, "redirect_uri", "https://client.example/other")); }, 400,
       "客户端未获批准或请求参数无效。"},
      {"invalid client token", [&] { return post_consent(served, consent(authorize_params(), "approve", "wrong")); },
       401, "客户端 Token 无效、已轮换或已撤销，因此本次授权未被批准。"},
      {"no action counts as approval",
       [&] { Params p = authorize_params(); p.emplace_back("client_token", "wrong"); return post_consent(served, p); },
       401, "客户端 Token 无效"},
  };
  for (const Case& c : cases) {
    // Zero marks a row that is not sent; the repeated name is posted after the loop, where the raw
    // text can hold action twice.
    if (c.status == 0) continue;
    SCOPED_TRACE(c.what);
    Reply reply = c.send();
    EXPECT_EQ(reply.status, c.status);
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << reply.body.substr(0, 300);
    EXPECT_FALSE(reply.has("location"));
    expect_page_headers(reply);
  }
  Reply repeated = curl(served.port, "POST", "/authorize", {origin_header}, form(approve) + "&action=deny");
  EXPECT_EQ(repeated.status, 400);
  EXPECT_NE(repeated.body.find("请求参数重复，无法安全解析这次授权请求。"), std::string::npos);

  // While credentials are being updated the token can be neither accepted nor refused, so the
  // answer is a temporary 503 and not the 401 of a wrong token.
  served.tokens->updating = true;
  Reply updating = post_consent(served, approve);
  EXPECT_EQ(updating.status, 503);
  EXPECT_NE(updating.body.find("凭据状态正在更新，暂时无法核对这次提交的凭据。"), std::string::npos);

  // The token source is still updating at this point, yet the page speaks of the tunnel, so the
  // origin state is checked before the token.
  served.origin->set(OriginSnapshot{std::string(kOrigin), TunnelState::Starting});
  Reply not_ready = post_consent(served, approve);
  EXPECT_EQ(not_ready.status, 503);
  EXPECT_NE(not_ready.body.find("当前状态：隧道正在启动，还没有发布可用的远程地址。"), std::string::npos);
  // Counts over the whole test: none of the submissions above left a code in the store.
  EXPECT_EQ(served.db.store->stats().pending_codes, 0u);
}

TEST(ConsentSubmission, ApprovalRedirectsWithCodeStateAndIssuer) {
  ServedOAuth served;
  const std::string redirect = "https://client.example/cb?keep=1";
  // The callback is added to the fetched document and to the registry, so neither can be the
  // reason for a refusal. It has a query of its own to show how the answer is appended.
  served.fetcher->documents[kCimdClient].redirect_uris.push_back(redirect);
  served.db.db.exec("INSERT INTO oauth_client_redirects VALUES ('" + std::string(kCimdClient) + "', 1, '" + redirect + "')");
  Params params = with(with(authorize_params(), "redirect_uri", redirect), "state", "st ate");
  params = with(params, "scope", "mcp offline_access");
  Reply reply = post_consent(served, consent(params, "approve"));
  ASSERT_EQ(reply.status, 303) << reply.body;
  const std::string location = reply.header("location");
  // The existing query is kept and the code joins it with "&"; a callback without a query gets "?"
  // instead, as in the denial test.
  EXPECT_TRUE(location.starts_with("https://client.example/cb?keep=1&code=")) << location;
  // State comes back form-encoded, its space as "+", and the issuer follows it. The code itself is
  // random, so only the text around it is compared.
  EXPECT_TRUE(location.ends_with("&state=st+ate&iss=https%3A%2F%2Falpha.example")) << location;
  EXPECT_EQ(reply.header("cache-control"), "no-store");
  // Stricter than on the pages: the callback's site receives no referrer from this redirect.
  EXPECT_EQ(reply.header("referrer-policy"), "no-referrer");
  EXPECT_TRUE(reply.body.empty());

  // The code is bound to the pasted client token and the request.
  const std::string code = location_query(reply)["code"];
  // The check passed to exchange_code is the way to see the record. It copies the record and
  // returns no error, so the exchange goes through.
  std::optional<CodeRecord> seen;
  auto issued = served.db.store->exchange_code(
      code, [&](const CodeRecord& record) { seen = record; return std::optional<TokenGrantError>(); },
      served.clock.now_epoch_ms());
  ASSERT_TRUE(issued);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->source_client_id, "clt_user");
  EXPECT_EQ(seen->source_credential_revision, 1);
  EXPECT_EQ(seen->redirect_uri, redirect);
  EXPECT_EQ(seen->resource, served.expected_resource());
  EXPECT_TRUE(seen->offline_access);
  // An exact comparison works because the manual clock has not moved since the code was issued.
  EXPECT_EQ(seen->expires_at_ms, served.clock.now_epoch_ms() + kCodeLifetimeMs);
}

TEST(ConsentSubmission, ADenialIsOnlyEverSentToACheckedCallback) {
  ServedOAuth served;
  // A metadata-document client: the callback was checked, the token is not.
  Reply denied = post_consent(served, consent(with(authorize_params(), "state", "s1"), "deny", ""));
  ASSERT_EQ(denied.status, 303);
  // The empty token did not matter: a denial grants nothing, so it needs the callback to be valid
  // but no credential.
  EXPECT_EQ(denied.header("location"), std::string(kCimdRedirect) + "?error=access_denied&state=s1&iss=https%3A%2F%2Falpha.example");

  // A preregistered client names a callback nobody approved: no redirect
  // at all, and the pending entry goes.
  RegisteredClient client;
  client.client_id = "ocl_pre";
  client.display_name = "Pre";
  client.kind = ClientKind::Preregistered;
  client.preregistered_state = PreregisteredState::Active;
  client.redirect_uris = {"https://pre.example/cb"};
  ASSERT_TRUE(served.db.store->add_client(client));
  const Params evil = with(with(authorize_params(), "client_id", "ocl_pre"), "redirect_uri", "https://evil.example/");
  // Showing the page does not approve the callback. It only notes it as pending, which the next
  // line confirms.
  ASSERT_EQ(get_authorize(served, evil).status, 200);
  ASSERT_EQ(served.db.store->list_pending_callbacks(served.clock.now_epoch_ms())->size(), 1u);
  Reply refused = post_consent(served, consent(evil, "deny", ""));
  EXPECT_EQ(refused.status, 400);
  EXPECT_FALSE(refused.has("location"));
  EXPECT_NE(refused.body.find("客户端未获批准或请求参数无效。"), std::string::npos);
  // The denial still had an effect although the request was refused: the noted callback is gone
  // and can no longer be approved.
  EXPECT_TRUE(served.db.store->list_pending_callbacks(served.clock.now_epoch_ms())->empty());

  // Its approved callback may carry the denial.
  Reply approved = post_consent(served, consent(with(evil, "redirect_uri", "https://pre.example/cb"), "deny", ""));
  ASSERT_EQ(approved.status, 303);
  // No state was sent, so the issuer directly follows the error and no empty state field appears.
  EXPECT_TRUE(approved.header("location").starts_with("https://pre.example/cb?error=access_denied&iss="));

  // A native client on this machine waits at a loopback callback the page
  // has just shown as pending: the denial reaches it, and the entry goes.
  const Params native = with(with(evil, "redirect_uri", "http://localhost:47011/callback"), "state", "n1");
  // Needed before the denial: it notes the entry that lets an unapproved loopback callback receive
  // the answer.
  ASSERT_EQ(get_authorize(served, native).status, 200);
  Reply native_denied = post_consent(served, consent(native, "deny", ""));
  ASSERT_EQ(native_denied.status, 303);
  EXPECT_EQ(native_denied.header("location"),
            "http://localhost:47011/callback?error=access_denied&state=n1&iss=https%3A%2F%2Falpha.example");
  EXPECT_TRUE(served.db.store->list_pending_callbacks(served.clock.now_epoch_ms())->empty());
  // A loopback callback no page noted (or one already rejected) is not.
  Reply unnoted = post_consent(served, consent(native, "deny", ""));
  // The same submission as before, but the first denial used up the entry, so nothing ties this
  // callback to a page that was shown.
  EXPECT_EQ(unnoted.status, 400);
  EXPECT_FALSE(unnoted.has("location"));
}

TEST(ConsentSubmission, PreregisteredCallbackApprovedWithTheClientsOwnToken) {
  ServedOAuth served;
  // The source row is inserted first so that the client's source_client_id names an existing one.
  served.db.db.exec(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
  RegisteredClient client;
  client.client_id = "ocl_pre";
  client.display_name = "Pre";
  client.kind = ClientKind::Preregistered;
  client.preregistered_state = PreregisteredState::PendingCallback;
  client.source_client_id = "clt_user";
  ASSERT_TRUE(served.db.store->add_client(client));
  const Params pre = with(with(authorize_params(), "client_id", "ocl_pre"), "redirect_uri", "http://localhost:9/cb");

  // A token that verifies, but for another source. It must not approve a callback for this client,
  // and the answer is the same 401 as for an invalid token.
  served.tokens->tokens["other-token"] = "clt_other";
  served.tokens->revisions["clt_other"] = 3;
  Reply foreign = post_consent(served, consent(pre, "approve", "other-token"));
  EXPECT_EQ(foreign.status, 401);

  // No pending entry exists (no GET happened): one is noted and approved.
  Reply reply = post_consent(served, consent(pre, "approve"));
  ASSERT_EQ(reply.status, 303) << reply.body;
  // One submission does all of it: the callback is stored with its port, the client turns Active
  // and no pending entry remains.
  auto stored = served.db.store->find_client("ocl_pre").value();
  EXPECT_EQ(stored->redirect_uris, (std::vector<std::string>{"http://localhost:9/cb"}));
  EXPECT_EQ(stored->preregistered_state, PreregisteredState::Active);
  EXPECT_TRUE(served.db.store->list_pending_callbacks(served.clock.now_epoch_ms())->empty());
}

TEST(ConsentSubmission, AnOriginChangeDuringTheSubmissionIssuesNoCode) {
  ServedOAuth served;
  // The hook runs while the token is being verified, after the submission was accepted under the
  // old origin and before a code is issued. The new origin is ready too, so only a comparison with
  // the old one can notice the change.
  served.tokens->on_verify = [&] { served.origin->ready("https://beta.example"); };
  Reply reply = post_consent(served, consent(authorize_params(), "approve"));
  EXPECT_EQ(reply.status, 503);
  EXPECT_NE(reply.body.find("当前无法授权"), std::string::npos);
  EXPECT_FALSE(reply.has("location"));
  // A code issued here would be bound to a resource that is no longer the current one.
  EXPECT_EQ(served.db.store->stats().pending_codes, 0u);
}

TEST(ConsentSubmission, DocumentFailuresAreCachedForFiveMinutes) {
  ServedOAuth served;
  served.fetcher->documents.clear();
  const Params approve = consent(authorize_params(), "approve");
  // The two submissions cause a single fetch; the second is answered from the remembered failure.
  EXPECT_EQ(post_consent(served, approve).status, 400);
  EXPECT_EQ(post_consent(served, approve).status, 400);
  EXPECT_EQ(served.fetcher->fetches, 1);
  // Moves the clock by exactly the lifetime, so the failure must already have expired at that age.
  // One millisecond less is not covered here.
  served.clock.advance(ClientMetadataResolver::kFailureLifetimeMs);
  // Declares neither an authentication method nor grant types; approval works without them.
  served.fetcher->documents[kCimdClient] = ClientMetadataDocument{kCimdClient, {kCimdRedirect}, std::nullopt, {}};
  EXPECT_EQ(post_consent(served, approve).status, 303);
  // The total includes the first failure: one fetch before the expiry and one after it.
  EXPECT_EQ(served.fetcher->fetches, 2);
}

}  // namespace
}  // namespace ombrix::oauth
