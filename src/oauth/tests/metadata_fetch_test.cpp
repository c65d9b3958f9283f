// Fetching client-ID metadata documents: which addresses may be reached, the
// URL rule, the document check, the redirect and size rules over a scripted
// network, and the real HTTPS client against a local TLS server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "oauth/metadata_fetch.h"
#include "test_support/https_update_server.h"

namespace ombrix::oauth {
namespace {

using namespace std::chrono_literals;
using test_support::HttpsUpdateServer;
using test_support::ScriptedHttpsReply;

IpAddress ip(std::string_view text) {
  auto parsed = IpAddress::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(IpAddress{});
}

Deadline in_five_seconds() { return std::chrono::steady_clock::now() + 5s; }

std::string document_for(std::string_view id, std::string_view extra = "") {
  return std::string(R"({"client_id":")") + std::string(id) +
         R"(","redirect_uris":["http://127.0.0.1/callback"],"grant_types":["authorization_code","refresh_token"],)"
         R"("response_types":["code"],"token_endpoint_auth_method":"none")" +
         std::string(extra) + "}";
}

TEST(MetadataFetch, PublicAddressTable) {
  const std::vector<std::pair<const char*, bool>> cases = {
      {"8.8.8.8", true},          {"1.2.3.4", true},           {"100.63.0.1", true},
      {"100.64.0.1", false},      {"100.127.255.255", false},  {"100.128.0.0", true},
      {"0.1.2.3", false},         {"10.0.0.1", false},         {"127.0.0.1", false},
      {"127.255.255.254", false}, {"169.254.169.254", false},  {"172.15.255.255", true},
      {"172.16.0.1", false},      {"172.31.255.255", false},   {"172.32.0.0", true},
      {"192.0.0.9", false},       {"192.0.1.1", true},         {"192.0.2.1", false},
      {"192.168.1.1", false},     {"198.17.255.255", true},    {"198.18.0.1", false},
      {"198.19.255.255", false},  {"198.51.100.7", false},     {"203.0.113.9", false},
      {"224.0.0.1", false},       {"239.255.255.255", false},  {"240.0.0.1", false},
      {"255.255.255.255", false}, {"::", false},               {"::1", false},
      {"::ffff:10.0.0.1", false}, {"::ffff:1.2.3.4", true},    {"::ffff:127.0.0.1", false},
      {"::10.0.0.1", false},      {"::8.8.8.8", true},         {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true}, {"fe80::1", false},          {"febf::1", false},
      {"fec0::1", true},          {"fc00::1", false},          {"fdff::1", false},
      {"ff02::1", false},         {"2001:db8::1", false},      {"2001:1::1", false},
      {"2001:1ff::1", false},     {"2001:200::1", true},       {"100::1", false},
      {"100:0:0:1::1", true},     {"2a00:1::1", true},         {"2606:4700::1111", true},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(is_public_address(ip(text)), expected) << text;
}

TEST(MetadataFetch, UrlRule) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"https://client.example/meta.json", "https://client.example/meta.json"},
      {"https://client.example/meta.json#frag", "https://client.example/meta.json"},
      {"https://client.example:8443/m?x=1", "https://client.example:8443/m?x=1"},
      {"https://[2001:db8::1]/m", "https://[2001:db8::1]/m"},
      {"http://client.example/meta.json", std::nullopt},
      {"https://user@client.example/m", std::nullopt},
      {"https://user:pass@client.example/m", std::nullopt},
      {"https://:pass@client.example/m", std::nullopt},
      {"ftp://client.example/m", std::nullopt},
      {"client.example/m", std::nullopt},
      {"https:///m", "https://m/"},  // extra slashes are skipped before the host
      {"https://", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(validate_metadata_url(text), expected) << text;
}

TEST(MetadataFetch, DocumentValidation) {
  const std::string id = "https://c.example/m";
  struct Case {
    std::string body;
    std::optional<std::string> auth_method;  // none: refused
  };
  const std::vector<Case> cases = {
      {document_for(id), "none"},
      {document_for(id) + " \n\t", "none"},
      {document_for(id, R"(,"token_endpoint_auth_methods_supported":["none","client_secret_basic"])"),
       R"(["none","client_secret_basic"])"},
      {document_for(id, R"(,"token_endpoint_auth_methods_supported":["none"],"client_name":{"a":1})"),
       R"(["none"])"},
      // The supported list decides alone when present.
      {document_for(id, R"(,"token_endpoint_auth_methods_supported":["client_secret_basic"])"), std::nullopt},
      {R"({"client_id":"https://c.example/m","redirect_uris":["https://x/cb"],"grant_types":["authorization_code"],)"
       R"("response_types":["code"]})",
       std::nullopt},
      {R"({"client_id":"https://c.example/m","redirect_uris":[],"grant_types":["authorization_code"],)"
       R"("response_types":["code"],"token_endpoint_auth_method":"none"})",
       std::nullopt},
      {R"({"client_id":"https://c.example/m","redirect_uris":["https://x/cb"],"grant_types":["refresh_token"],)"
       R"("response_types":["code"],"token_endpoint_auth_method":"none"})",
       std::nullopt},
      {R"({"client_id":"https://c.example/m","redirect_uris":["https://x/cb"],"grant_types":["authorization_code"],)"
       R"("response_types":["token"],"token_endpoint_auth_method":"none"})",
       std::nullopt},
      {document_for("https://c.example/m#f"), std::nullopt},
      {document_for("https://c.example/M"), std::nullopt},
      {document_for(id, R"(,"client_id":"https://c.example/m")"), std::nullopt},
      {document_for(id, R"(,"redirect_uris":"https://x/cb")"), std::nullopt},
      {document_for(id, R"(,"grant_types":[1])"), std::nullopt},
      {document_for(id) + "{}", std::nullopt},
      {"[" + document_for(id) + "]", std::nullopt},
      {"{\"client_id\":\"\xff\"}", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& item : cases) {
    auto metadata = validate_client_metadata(item.body, id);
    ASSERT_EQ(metadata.has_value(), item.auth_method.has_value()) << item.body;
    if (metadata) {
      EXPECT_EQ(metadata->token_endpoint_auth_method, item.auth_method) << item.body;
    }
  }
  // Null counts as absent; twenty redirect URIs are fine at this stage.
  std::string many = R"({"client_id":"https://c.example/m","response_types":["code"],"client_name":null,)"
                     R"("token_endpoint_auth_methods_supported":null,"token_endpoint_auth_method":"none",)"
                     R"("grant_types":["authorization_code"],"redirect_uris":[)";
  for (int i = 0; i < 20; ++i) many += (i ? "," : "") + std::string("\"https://x/cb") + std::to_string(i) + "\"";
  auto twenty = validate_client_metadata(many + "]}", id);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->redirect_uris.size(), 20u);
  EXPECT_EQ(twenty->grant_types, std::vector<std::string>{"authorization_code"});
}

// A network made of tables: addresses per host, answers per URL.
class ScriptedTransport final : public MetadataTransport {
 public:
  std::map<std::string, std::vector<std::string>> hosts;
  std::map<std::string, MetadataResponse> pages;
  std::vector<std::string> resolved;
  std::vector<std::string> fetched;

  Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                          Deadline) override {
    resolved.push_back(host + ":" + std::to_string(port));
    auto found = hosts.find(host);
    if (found == hosts.end()) return make_err(std::string("unknown host"));
    std::vector<SocketAddress> addresses;
    for (const auto& text : found->second) addresses.push_back(SocketAddress{ip(text), port});
    return addresses;
  }
  Result<MetadataResponse, std::string> fetch(const std::string& url, const std::vector<SocketAddress>&,
                                              Deadline) override {
    fetched.push_back(url);
    auto found = pages.find(url);
    if (found == pages.end()) return make_err(std::string("no page"));
    return found->second;
  }
};

MetadataResponse ok(std::string body) { return MetadataResponse{200, false, std::nullopt, std::move(body)}; }
MetadataResponse moved(std::string location) { return MetadataResponse{302, false, std::move(location), ""}; }

TEST(MetadataFetch, RedirectsAddressesAndBodiesOverAScriptedNetwork) {
  const std::string id = "https://c.example/m";
  struct Case {
    const char* name;
    std::map<std::string, MetadataResponse> pages;
    bool succeeds;
    std::size_t requests;
  };
  const std::string padded = [&] {
    std::string body = document_for(id);
    body.resize(kMaxMetadataBodyBytes, ' ');
    return body;
  }();
  const std::vector<Case> cases = {
      {"plain document", {{id, ok(document_for(id))}}, true, 1},
      {"three same-origin hops",
       {{id, moved("/a")}, {"https://c.example/a", moved("b?x=1")},
        {"https://c.example/b?x=1", moved("https://c.example:443/final")},
        {"https://c.example/final", ok(document_for(id))}},
       true, 4},
      {"a fourth hop",
       {{id, moved("/a")}, {"https://c.example/a", moved("/b")}, {"https://c.example/b", moved("/c")},
        {"https://c.example/c", moved("/d")}, {"https://c.example/d", ok(document_for(id))}},
       false, 4},
      {"hop to another host", {{id, moved("https://d.example/m")}, {"https://d.example/m", ok(document_for(id))}},
       false, 1},
      {"hop to another port",
       {{id, moved("https://c.example:8443/m")}, {"https://c.example:8443/m", ok(document_for(id))}}, false, 1},
      {"hop to http", {{id, moved("http://c.example/m")}}, false, 1},
      {"hop with credentials", {{id, moved("https://u@c.example/m")}}, false, 1},
      {"redirect without Location", {{id, MetadataResponse{301, false, std::nullopt, ""}}}, false, 1},
      {"other status", {{id, MetadataResponse{203, false, std::nullopt, document_for(id)}}}, false, 1},
      {"not found", {{id, MetadataResponse{404, false, std::nullopt, ""}}}, false, 1},
      {"encoded body", {{id, MetadataResponse{200, true, std::nullopt, document_for(id)}}}, false, 1},
      {"body of exactly the cap", {{id, ok(padded)}}, true, 1},
      {"body one past the cap", {{id, ok(padded + " ")}}, false, 1},
  };
  for (const Case& item : cases) {
    ScriptedTransport transport;
    transport.hosts = {{"c.example", {"8.8.8.8"}}, {"d.example", {"8.8.4.4"}}};
    transport.pages = item.pages;
    EXPECT_EQ(fetch_client_metadata(transport, is_public_address, id, in_five_seconds()).has_value(), item.succeeds)
        << item.name;
    EXPECT_EQ(transport.fetched.size(), item.requests) << item.name;
  }
}

TEST(MetadataFetch, EveryResolvedAddressMustBePublicBeforeAnyRequest) {
  const std::string id = "https://c.example/m";
  const std::vector<std::vector<std::string>> refused = {
      {"8.8.8.8", "10.0.0.1"}, {"::ffff:192.168.0.1"}, {"2606:4700::1", "fe80::1"}, {}};
  for (const auto& addresses : refused) {
    ScriptedTransport transport;
    transport.hosts = {{"c.example", addresses}};
    transport.pages = {{id, ok(document_for(id))}};
    EXPECT_FALSE(fetch_client_metadata(transport, is_public_address, id, in_five_seconds()));
    EXPECT_TRUE(transport.fetched.empty());
  }
  // A redirect's host is resolved and checked again.
  ScriptedTransport transport;
  transport.hosts = {{"c.example", {"8.8.8.8"}}};
  transport.pages = {{id, moved("/next")}, {"https://c.example/next", ok(document_for(id))}};
  int calls = 0;
  const AddressPolicy first_only = [&](const IpAddress&) { return ++calls == 1; };
  EXPECT_FALSE(fetch_client_metadata(transport, first_only, id, in_five_seconds()));
  EXPECT_EQ(transport.fetched, std::vector<std::string>{id});
  EXPECT_EQ(transport.resolved, (std::vector<std::string>{"c.example:443", "c.example:443"}));
}

TEST(MetadataFetch, AFragmentIsNotFetchedButMustMatchTheDocument) {
  const std::string id = "https://c.example/m#one";
  ScriptedTransport transport;
  transport.hosts = {{"c.example", {"8.8.8.8"}}};
  transport.pages = {{"https://c.example/m", ok(document_for(id))}};
  EXPECT_TRUE(fetch_client_metadata(transport, is_public_address, id, in_five_seconds()));
  transport.pages = {{"https://c.example/m", ok(document_for("https://c.example/m"))}};
  EXPECT_FALSE(fetch_client_metadata(transport, is_public_address, id, in_five_seconds()));
}

// The real client, allowed to reach the loopback test server.
class HttpsFetch : public ::testing::Test {
 protected:
  static bool loopback_only(const IpAddress& address) { return address == ip("127.0.0.1"); }

  std::shared_ptr<MetadataTransport> transport(AddressPolicy allowed = loopback_only,
                                               std::chrono::milliseconds limit = 5000ms) {
    HttpsTransportOptions options;
    options.allowed = std::move(allowed);
    options.ca_file = test_support::TestPki::shared().ca_file();
    options.request_limit = limit;
    return https_metadata_transport(std::move(options));
  }
  std::optional<ClientMetadataDocument> fetch(const std::string& id, AddressPolicy allowed = loopback_only) {
    return metadata_document_fetcher(transport(allowed), allowed)->fetch(id, 5000ms);
  }

  HttpsUpdateServer server;
};

TEST_F(HttpsFetch, FetchesWithTheNamedHeadersAndFollowsRedirectsByHand) {
  const std::string id = server.origin() + "/start";
  server.route("/start", ScriptedHttpsReply::redirect("/doc"));
  server.route("/doc", ScriptedHttpsReply::ok(document_for(id)));
  // A proxy in the environment must not be used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  auto metadata = fetch(id);
  ::unsetenv("https_proxy");
  ASSERT_TRUE(metadata);
  EXPECT_EQ(metadata->client_id, id);
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/start", "/doc"}));
  const std::string head = server.heads().back();
  EXPECT_NE(head.find("\r\nAccept: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nAccept-Encoding: identity\r\n"), std::string::npos) << head;
}

TEST_F(HttpsFetch, RefusesEncodedOversizedAndBadLocationReplies) {
  const std::string base = server.origin();
  ScriptedHttpsReply encoded = ScriptedHttpsReply::ok(document_for(base + "/encoded"));
  encoded.headers.push_back("Content-Encoding: identity");
  server.route("/encoded", encoded);
  std::string big = document_for(base + "/big");
  big.resize(kMaxMetadataBodyBytes + 1, ' ');
  ScriptedHttpsReply chunked = ScriptedHttpsReply::ok(big);
  chunked.chunked = true;
  server.route("/big", chunked);
  std::string exact = document_for(base + "/exact");
  exact.resize(kMaxMetadataBodyBytes, ' ');
  server.route("/exact", ScriptedHttpsReply::ok(exact));
  server.route("/bad-location", ScriptedHttpsReply::redirect("/exact\x01"));
  EXPECT_FALSE(fetch(base + "/encoded"));
  EXPECT_FALSE(fetch(base + "/big"));
  EXPECT_TRUE(fetch(base + "/exact"));
  EXPECT_FALSE(fetch(base + "/bad-location"));
  EXPECT_EQ(server.targets(), (std::vector<std::string>{"/encoded", "/big", "/exact", "/bad-location"}));
}

TEST_F(HttpsFetch, TheProductPolicyNeverConnectsToTheLoopbackServer) {
  server.route("/doc", ScriptedHttpsReply::ok(document_for(server.origin() + "/doc")));
  EXPECT_FALSE(fetch(server.origin() + "/doc", is_public_address));
  EXPECT_FALSE(fetch("https://localhost:" + std::to_string(server.port()) + "/doc", is_public_address));
  EXPECT_TRUE(server.targets().empty());
}

TEST_F(HttpsFetch, EachConnectionIsCheckedAgainAndGoesOnlyToThePinnedAddresses) {
  server.route("/doc", ScriptedHttpsReply::ok("{}"));
  const SocketAddress loopback{ip("127.0.0.1"), server.port()};
  // Handed an address the policy refuses: no socket is opened.
  auto refused = transport([](const IpAddress&) { return false; })
                     ->fetch(server.origin() + "/doc", {loopback}, in_five_seconds());
  EXPECT_FALSE(refused);
  // A name is pinned to the addresses handed in, whatever the system says.
  auto pinned = transport()->fetch("https://localhost:" + std::to_string(server.port()) + "/doc", {loopback},
                                   in_five_seconds());
  ASSERT_TRUE(pinned) << pinned.error();
  EXPECT_EQ(pinned->status, 200);
  // An address that was not handed in is refused at connect time.
  auto elsewhere = transport([](const IpAddress&) { return true; })
                       ->fetch(server.origin() + "/doc", {SocketAddress{ip("127.0.0.2"), server.port()}},
                               in_five_seconds());
  EXPECT_FALSE(elsewhere);
  EXPECT_EQ(server.targets(), std::vector<std::string>{"/doc"});
}

TEST_F(HttpsFetch, ASilentServerRunsOutOfTime) {
  // Accepts connections (the backlog) but never speaks TLS.
  const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  ASSERT_EQ(::getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string id = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/doc";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(fetch_client_metadata(*transport(), loopback_only, id, std::chrono::steady_clock::now() + 300ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(silent);
}

}  // namespace
}  // namespace ombrix::oauth
