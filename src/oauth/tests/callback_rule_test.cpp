// The one callback rule at every place a callback enters: the authorisation
// page of both kinds of client, the consent submission that approves a
// preregistered client's callback, and the Settings command that approves a
// metadata-document client; then a native client on [::1] from the consent
// page to "/mcp".

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "oauth/authorize_request.h"
#include "oauth/client_commands.h"
#include "oauth/tests/endpoint_test_support.h"
#include "url/url.h"

namespace ombrix::oauth {
namespace {

using testing::curl;
using testing::form;
using testing::kChallenge;
using testing::kForm;
using testing::kVerifier;
using testing::curl_url;
using testing::kCimdClient;
using testing::kClientToken;
using testing::kOrigin;
using testing::Reply;
using testing::ServedOAuth;

using Params = url::FormPairs;

constexpr const char* kNewCallbackNotice = "注意：这是该客户端的新回调地址，此前从未获批准。";
constexpr const char* kForeignWarning = "<div class=\"warning\" role=\"alert\"><p><strong>警告：回调主机 ";
constexpr const char* kAddRefusal = "回调地址只能是 HTTPS 地址或本机回环 http 地址";

Params authorize_params(const std::string& client_id, const std::string& redirect_uri) {
  return Params{{"response_type", "code"},        {"client_id", client_id},
                {"redirect_uri", redirect_uri},   {"code_challenge_method", "S256"},
                {"code_challenge", kChallenge},   {"scope", "mcp offline_access"},
                {"resource", std::string(kOrigin) + "/mcp"}};
}

Params approval(Params params, const std::string& token = kClientToken) {
  params.emplace_back("action", "approve");
  params.emplace_back("client_token", token);
  return params;
}

Reply post_consent(const ServedOAuth& served, const Params& params) {
  return curl(served.port, "POST", "/authorize", {"Origin: " + std::string(kOrigin)}, form(params));
}

std::map<std::string, std::string> location_query(const Reply& reply) {
  auto parsed = url::parse_url(reply.header("location"));
  std::map<std::string, std::string> query;
  if (!parsed || !parsed->query) return query;
  for (auto& [name, value] : url::parse_form_urlencoded(*parsed->query)) query[name] = value;
  return query;
}

// A public preregistered client of the user's client token, with `approved`
// as its callbacks.
void add_preregistered(ServedOAuth& served, const std::string& client_id, std::vector<std::string> approved) {
  RegisteredClient client;
  client.client_id = client_id;
  client.display_name = "Native";
  client.kind = ClientKind::Preregistered;
  client.source_client_id = "clt_user";
  client.preregistered_state = approved.empty() ? PreregisteredState::PendingCallback : PreregisteredState::Active;
  client.redirect_uris = std::move(approved);
  ASSERT_TRUE(served.db.store->add_client(client));
}

struct CallbackCase {
  const char* what;
  std::string uri;
  bool allowed;
  const char* add_refusal = kAddRefusal;  // the Settings command's message
};

constexpr const char* kReplyParameterRefusal = "回调地址的查询参数不能使用 code、state、iss 或 error";

std::vector<CallbackCase> callback_cases() {
  return {
      {"https site", "https://client.example/cb", true},
      {"https with port and query", "https://client.example:8443/cb?x=1", true},
      {"https host in capitals", "https://CLIENT.example/cb", true},
      {"https to an IPv4 address", "https://192.0.2.10/cb", true},
      {"https to an IPv6 address", "https://[2001:db8::1]/cb", true},
      {"loopback 127.0.0.1", "http://127.0.0.1:33418/callback", true},
      {"loopback elsewhere in 127/8", "http://127.5.6.7:33418/callback", true},
      {"loopback localhost without port", "http://localhost/callback", true},
      {"loopback [::1]", "http://[::1]:33418/callback", true},
      {"plain-http site", "http://attacker.example/cb", false},
      {"plain http under a loopback-looking name", "http://127.0.0.1.attacker.example:33418/callback", false},
      {"plain http to a public address", "http://192.0.2.10/cb", false},
      {"localhost subdomain over http", "http://evil.localhost:9/cb", false},
      {"empty host", "https:///cb", false},
      {"no slashes", "https:client.example/cb", false},
      {"wildcard host", "https://*.example/cb", false},
      {"empty label", "https://client..example/cb", false},
      {"trailing dot", "https://client.example./cb", false},
      {"host ending in a number", "https://client.123/cb", false},
      {"non-ASCII host", "https://例子.example/cb", false},
      {"percent-encoded host", "https://%63lient.example/cb", false},
      {"leading space", " https://client.example/cb", false},
      {"trailing newline", "https://client.example/cb\n", false},
      {"tab inside", "https://client.ex\tample/cb", false},
      {"NUL at the end", std::string("https://client.example/cb") + '\0', false},
      {"backslash before an at sign", "https://client.example\\@attacker.example/cb", false},
      {"fragment", "https://client.example/cb#x", false},
      {"empty fragment", "http://127.0.0.1:9/cb#", false},
      {"user name", "https://user@client.example/cb", false},
      {"user and password", "http://u:p@127.0.0.1:9/cb", false},
      {"127.1", "http://127.1:9/cb", false},
      {"2130706433", "http://2130706433:9/cb", false},
      {"0x7f000001", "http://0x7f000001:9/cb", false},
      {"octal part", "http://0177.0.0.1:9/cb", false},
      {"leading zero", "http://127.0.0.01:9/cb", false},
      {"unspecified IPv4", "https://0.0.0.0/cb", false},
      {"IPv6 loopback spelled out", "http://[0:0:0:0:0:0:0:1]:9/cb", false},
      {"IPv4-mapped loopback", "http://[::ffff:127.0.0.1]:9/cb", false},
      {"unspecified IPv6", "https://[::]/cb", false},
      {"empty port", "http://127.0.0.1:/cb", false},
      {"port zero", "http://127.0.0.1:0/cb", false},
      {"port with a leading zero", "http://localhost:080/cb", false},
      {"port out of range", "http://localhost:65536/cb", false},
      {"javascript", "javascript:alert(1)", false},
      {"custom scheme", "com.client.app:/cb", false},
      // The answer appends these; a callback naming one already would
      // carry it twice.
      {"query naming code", "https://client.example/cb?code=fixed&state=x", false, kReplyParameterRefusal},
      {"query naming state", "http://127.0.0.1:9/cb?state=x", false, kReplyParameterRefusal},
      {"query naming iss", "https://client.example/cb?a=1&iss=https://evil.example", false, kReplyParameterRefusal},
      {"query naming error", "https://client.example/cb?error=", false, kReplyParameterRefusal},
      {"query naming code percent-encoded", "https://client.example/cb?%63ode=x", false, kReplyParameterRefusal},
      {"query with names that only contain them", "https://client.example/cb?codes=1&x=state", true},
  };
}

// Each case once at each place: allowed texts are taken and kept exactly as
// written, refused ones get the error page with no redirect and leave
// nothing behind (no pending entry, no approved callback, no code).
TEST(CallbackRule, EveryPlaceTakesOrRefusesTheSameTexts) {
  ServedOAuth served;
  served.db.db.exec(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
  const auto now = served.clock.now_epoch_ms();
  const std::vector<CallbackCase> cases = callback_cases();
  int index = 0;
  for (const CallbackCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string page_client = "ocl_page" + std::to_string(index);
    const std::string consent_client = "ocl_consent" + std::to_string(index);
    const std::string document_client = "https://client" + std::to_string(index) + ".example/meta.json";
    ++index;
    add_preregistered(served, page_client, {"http://127.0.0.1:9/cb"});
    add_preregistered(served, consent_client, {"http://127.0.0.1:9/cb"});

    // The page of a metadata-document client and of a preregistered one.
    Reply cimd_page = curl(served.port, "GET", "/authorize?" + form(authorize_params(kCimdClient, c.uri)));
    Reply page = curl(served.port, "GET", "/authorize?" + form(authorize_params(page_client, c.uri)));
    auto pending = served.db.store->list_pending_callbacks(now).value();
    std::erase_if(pending, [&](const PendingCallback& entry) { return entry.client_id != page_client; });
    // The submission that approves a preregistered client's new callback.
    Reply consent = post_consent(served, approval(authorize_params(consent_client, c.uri)));
    const auto stored = served.db.store->find_client(consent_client).value();
    // The Settings command adding a client whose document declares it.
    served.fetcher->documents[document_client] =
        ClientMetadataDocument{document_client, {c.uri, "https://client.example/cb"}, std::nullopt, {}};
    auto added = oauth_client_add(served.service.get(), {document_client, "Doc", {c.uri}});

    if (c.allowed) {
      EXPECT_EQ(cimd_page.status, 200);
      EXPECT_EQ(page.status, 200);
      // The client's one callback is on loopback: a loopback one needs no
      // notice, any other host is a different site.
      EXPECT_EQ(page.body.find(kNewCallbackNotice), std::string::npos);
      EXPECT_EQ(page.body.find(kForeignWarning) != std::string::npos, !is_loopback_redirect(c.uri));
      ASSERT_EQ(pending.size(), 1u);
      EXPECT_EQ(pending[0].redirect_uri, c.uri);
      ASSERT_EQ(consent.status, 303) << consent.body.substr(0, 400);
      const auto parsed = url::parse_url(c.uri).value();
      auto sent_to = url::parse_url(consent.header("location"));
      ASSERT_TRUE(sent_to);
      EXPECT_EQ(sent_to->host, parsed.host);
      EXPECT_EQ(sent_to->port, parsed.port);
      EXPECT_EQ(sent_to->path, parsed.path);
      EXPECT_FALSE(location_query(consent)["code"].empty());
      EXPECT_EQ(stored->redirect_uris, (std::vector<std::string>{"http://127.0.0.1:9/cb", c.uri}));
      ASSERT_TRUE(added) << added.error().message;
      EXPECT_EQ(added->client.redirect_uris, std::vector<std::string>{c.uri});
    } else {
      for (const Reply* reply : {&cimd_page, &page, &consent}) {
        EXPECT_EQ(reply->status, 400);
        EXPECT_NE(reply->body.find("授权请求的参数未通过校验：redirect_uri 无效。"), std::string::npos);
        EXPECT_FALSE(reply->has("location"));
      }
      EXPECT_TRUE(pending.empty());
      EXPECT_EQ(stored->redirect_uris, std::vector<std::string>{"http://127.0.0.1:9/cb"});
      ASSERT_FALSE(added);
      EXPECT_EQ(added.error().message, c.add_refusal);
      EXPECT_FALSE(served.db.store->find_client(document_client).value());
    }
  }
  // Only the allowed cases' approvals issued codes.
  const auto allowed = std::count_if(cases.begin(), cases.end(), [](const CallbackCase& c) { return c.allowed; });
  EXPECT_EQ(served.db.store->stats().pending_codes, static_cast<std::uint64_t>(allowed));
}

// What the page says of a callback the client was never approved for.
// Native clients wait on whatever loopback port was free, so a loopback
// callback of a client whose callbacks are loopback is no news; a host the
// client was never approved for is another site, which the page says before
// anything else, naming it, with 拒绝 the button Enter presses. Approving
// it still works as before, and then it is news no more.
TEST(CallbackRule, OnlyAHostTheClientWasNeverApprovedForIsWarnedOf) {
  ServedOAuth served;
  served.db.db.exec(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
  add_preregistered(served, "ocl_fresh", {});
  add_preregistered(served, "ocl_native", {"http://127.0.0.1:33418/callback"});
  add_preregistered(served, "ocl_site", {"https://client.example/cb"});
  struct Case {
    const char* what;
    std::string client_id;
    std::string uri;
    const char* warned_host;  // none: no warning
    bool new_address_notice;
  };
  const std::vector<Case> cases{
      {"first loopback callback", "ocl_fresh", "http://127.0.0.1:33418/callback", nullptr, false},
      {"first localhost callback", "ocl_fresh", "http://localhost:5000/cb", nullptr, false},
      {"a new port", "ocl_native", "http://127.0.0.1:40001/callback", nullptr, false},
      {"a new path on loopback", "ocl_native", "http://127.0.0.1:40001/other", nullptr, false},
      {"[::1]", "ocl_native", "http://[::1]:33418/callback", nullptr, false},
      {"elsewhere in 127/8", "ocl_native", "http://127.0.0.2:33418/callback", nullptr, false},
      {"a foreign https host", "ocl_native", "https://attacker.example/cb", "attacker.example", false},
      {"a first https callback", "ocl_fresh", "https://client.example/cb", "client.example", false},
      {"a foreign host differing only in a subdomain", "ocl_site", "https://cb.client.example/cb",
       "cb.client.example", false},
      {"a host the approved one is a subdomain of", "ocl_site", "https://example/cb", "example", false},
      {"loopback for a client of a site", "ocl_site", "http://127.0.0.1:9/cb", "127.0.0.1", false},
      {"a new path on the approved host", "ocl_site", "https://client.example/other", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply page = curl(served.port, "GET", "/authorize?" + form(authorize_params(c.client_id, c.uri)));
    ASSERT_EQ(page.status, 200);
    const std::size_t warning = page.body.find(kForeignWarning);
    const std::size_t deny = page.body.find(R"(value="deny")");
    const std::size_t approve = page.body.find(R"(value="approve")");
    ASSERT_NE(deny, std::string::npos);
    ASSERT_NE(approve, std::string::npos);
    if (c.warned_host != nullptr) {
      ASSERT_NE(warning, std::string::npos);
      EXPECT_NE(page.body.find(std::string(kForeignWarning) + c.warned_host + " 是另一个网站"), std::string::npos);
      EXPECT_NE(page.body.find(std::string("点「授权」后，") + c.warned_host + " 将获得访问你的数据的权限"),
                std::string::npos);
      EXPECT_LT(warning, page.body.find("以下客户端请求访问"));
      EXPECT_LT(deny, approve);  // the form's default button
      EXPECT_NE(page.body.find(R"(formnovalidate autofocus>拒绝)"), std::string::npos);
    } else {
      EXPECT_EQ(page.body.find("警告"), std::string::npos);
      EXPECT_LT(approve, deny);
    }
    EXPECT_EQ(page.body.find(kNewCallbackNotice) != std::string::npos, c.new_address_notice);
  }

  // The approval flow is the one it was: the token approves the foreign
  // callback, and its next page is an ordinary one.
  const Params foreign = authorize_params("ocl_native", "https://attacker.example/cb");
  Reply consent = post_consent(served, approval(foreign));
  ASSERT_EQ(consent.status, 303) << consent.body.substr(0, 400);
  EXPECT_TRUE(consent.header("location").starts_with("https://attacker.example/cb?code="));
  Reply again = curl(served.port, "GET", "/authorize?" + form(foreign));
  EXPECT_EQ(again.body.find("警告"), std::string::npos);
  EXPECT_EQ(again.body.find(kNewCallbackNotice), std::string::npos);
}

// The attack on a preregistered public client: the stranger's own PKCE and
// a plain-http callback of theirs, the user pasting the right token. No
// page offers it, no code is issued, nothing is stored, and the client's
// own loopback callback keeps working.
TEST(CallbackRule, AForeignHttpCallbackOfAPreregisteredClientGetsNothing) {
  ServedOAuth served;
  served.db.db.exec(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
  add_preregistered(served, "ocl_native", {"http://127.0.0.1:33418/callback"});
  const auto now = served.clock.now_epoch_ms();
  for (const char* foreign : {"http://attacker.example/cb", "http://127.0.0.1.attacker.example:33418/callback"}) {
    SCOPED_TRACE(foreign);
    const Params request = authorize_params("ocl_native", foreign);
    Reply page = curl(served.port, "GET", "/authorize?" + form(request));
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.body.find("client_token"), std::string::npos);  // no consent form
    for (const Params& submitted : {approval(request), approval(request, "wrong")}) {
      Reply consent = post_consent(served, submitted);
      EXPECT_EQ(consent.status, 400);
      EXPECT_FALSE(consent.has("location"));
    }
  }
  EXPECT_EQ(served.db.store->stats().pending_codes, 0u);
  EXPECT_TRUE(served.db.store->list_pending_callbacks(now)->empty());
  EXPECT_EQ(served.db.store->find_client("ocl_native").value()->redirect_uris,
            std::vector<std::string>{"http://127.0.0.1:33418/callback"});

  // The same client on its own callback: the page has no warning, the
  // approval redirects there.
  const Params own = authorize_params("ocl_native", "http://127.0.0.1:41000/callback");
  Reply page = curl(served.port, "GET", "/authorize?" + form(own));
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(kNewCallbackNotice), std::string::npos);
  Reply consent = post_consent(served, approval(own));
  ASSERT_EQ(consent.status, 303);
  EXPECT_TRUE(consent.header("location").starts_with("http://127.0.0.1:41000/callback?code=")) << consent.header("location");
}

// A native client listening on [::1]: the page takes its first callback
// without a warning, the approval sends the browser there, the code buys
// tokens that reach "/mcp", and the client's next run on another port needs
// no new approval.
TEST(CallbackRule, ANativeClientOnIpv6LoopbackAuthorisesEndToEnd) {
  ServedOAuth served;
  served.db.db.exec(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
  add_preregistered(served, "ocl_v6", {});

  // The client's callback listener.
  std::mutex seen_lock;
  std::vector<std::string> seen;
  http::Router callback;
  callback.route(http::Verb::get, "/callback", [&](http::RequestContext& context) -> boost::asio::awaitable<http::Response> {
    {
      std::lock_guard guard(seen_lock);
      seen.emplace_back(context.request().target().data(), context.request().target().size());
    }
    co_return http::make_response(context.request(), boost::beast::http::status::ok, "text/plain", "done");
  });
  boost::asio::ip::tcp::acceptor acceptor(served.runner.context(), {boost::asio::ip::make_address("::1"), 0});
  const unsigned short callback_port = acceptor.local_endpoint().port();
  CancellationToken callback_shutdown;
  TaskHandle callback_serving =
      spawn_task(served.runner.executor(), http::serve(std::move(acceptor), callback.into_handler(), callback_shutdown));

  const std::string redirect = "http://[::1]:" + std::to_string(callback_port) + "/callback";
  Params request = authorize_params("ocl_v6", redirect);
  request.emplace_back("state", "v6");
  Reply page = curl(served.port, "GET", "/authorize?" + form(request));
  ASSERT_EQ(page.status, 200);
  // The client's first callback, on loopback: nothing to warn of.
  EXPECT_NE(page.body.find("<dt>回调主机</dt><dd>[::1]</dd>"), std::string::npos);
  EXPECT_EQ(page.body.find(kForeignWarning), std::string::npos);
  Reply consent = post_consent(served, approval(request));
  ASSERT_EQ(consent.status, 303) << consent.body.substr(0, 400);
  const std::string location = consent.header("location");
  EXPECT_TRUE(location.starts_with(redirect + "?code=")) << location;

  // The browser follows the redirect to the client.
  Reply delivered = curl_url("GET", location);
  EXPECT_EQ(delivered.status, 200);
  callback_shutdown.cancel();
  callback_serving.wait_blocking(std::chrono::seconds(10));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("/callback?code=" + location_query(consent)["code"] + "&state=v6&iss="));

  const Params exchange{{"grant_type", "authorization_code"}, {"client_id", "ocl_v6"},
                        {"code", location_query(consent)["code"]}, {"code_verifier", kVerifier},
                        {"redirect_uri", redirect}};
  Reply issued = curl(served.port, "POST", "/token", {kForm}, form(exchange));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const std::string access = nlohmann::json::parse(issued.body).at("access_token");
  Reply mcp = curl(served.port, "POST", "/mcp", {"Authorization: Bearer " + access}, "{}");
  EXPECT_EQ(mcp.status, 200);
  EXPECT_EQ(mcp.body, "clt_user " + std::string(kOrigin) + " remote");

  // The next run listens on another port of the same address.
  const std::string next = "http://[::1]:" + std::to_string(callback_port == 65535 ? 1024 : callback_port + 1) + "/callback";
  Reply again = curl(served.port, "GET", "/authorize?" + form(authorize_params("ocl_v6", next)));
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.body.find(kNewCallbackNotice), std::string::npos);
  EXPECT_EQ(served.db.store->find_client("ocl_v6").value()->redirect_uris, std::vector<std::string>{redirect});
}

}  // namespace
}  // namespace ombrix::oauth
