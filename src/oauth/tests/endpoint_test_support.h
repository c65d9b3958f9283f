/*
 * ServedOAuth registers one client, wires the OAuth service to fake collaborators and starts
 * serving before its constructor returns. A test then calls curl() or curl_url(), which run the
 * curl program as a separate process, block until it exits and turn its output into a Reply. Test
 * and service hold the same fakes through shared pointers, so changing an origin, a token revision
 * or a metadata document changes what later requests meet. Destroying the fixture cancels the
 * server and waits for it to end. The fakes need no server and can be passed straight to a
 * function under test.
 */
#pragma once
// The authorisation server served on an ephemeral loopback port, with a
// public origin, client tokens and metadata documents the test controls,
// and curl as the client.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/clock.h"
#include "http_server/server.h"
#include "mcp/auth.h"
#include "mcp/tests/mcp_test_support.h"
#include "mcp/transport.h"
#include "oauth/bearer.h"
#include "oauth/oauth_routes.h"
#include "oauth/oauth_service.h"
#include "oauth/tests/store_test_support.h"
#include "platform/task.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"
#include "url/url.h"

namespace ombrix::oauth::testing {

inline constexpr const char* kOrigin = "https://alpha.example";
inline constexpr const char* kClientToken = "client-token-of-the-user";
// This id and the callback below appear both in the client that ServedOAuth stores and in the
// document FakeFetcher serves, so the stored and the fetched view of the client agree by default.
inline constexpr const char* kCimdClient = "https://client.example/meta.json";
inline constexpr const char* kCimdRedirect = "https://client.example/cb";

// A PKCE verifier and its S256 challenge (RFC 7636, appendix B).
inline constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
inline constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
inline constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";

inline std::string form(const url::FormPairs& params) { return url::serialize_form_urlencoded(params); }

class FakeOrigin final : public TunnelOriginSource {
 public:
  std::optional<OriginSnapshot> current_origin() const override {
    // The test thread may replace the snapshot while a server thread reads it. Returning a copy
    // keeps origin and state from the same moment together.
    std::lock_guard guard(lock_);
    return snapshot_;
  }
  void set(std::optional<OriginSnapshot> snapshot) {
    std::lock_guard guard(lock_);
    snapshot_ = std::move(snapshot);
  }
  void ready(std::string origin) { set(OriginSnapshot{std::move(origin), TunnelState::Ready}); }

 private:
  mutable std::mutex lock_;
  std::optional<OriginSnapshot> snapshot_ = OriginSnapshot{kOrigin, TunnelState::Ready};
};

class FakeClientTokens final : public ClientTokenAuthority {
 public:
  ClientTokenStatus verify_client_token(std::string_view token) override {
    // The hook runs before the lock is taken, because std::mutex is not recursive and a hook that
    // calls back into this object would otherwise deadlock. A revision the hook changes is already
    // seen by the lookup below.
    if (on_verify) on_verify();
    std::lock_guard guard(lock_);
    // A default status stands for "cannot tell now", as opposed to Invalid: the grant checks turn
    // it into Unavailable rather than InvalidGrant.
    if (updating) return {};
    auto found = tokens.find(std::string(token));
    if (found == tokens.end()) return {ClientTokenStatus::Kind::Invalid, {}, 0};
    return status_of(found->second);
  }
  ClientTokenStatus source_credential(std::string_view client_id) override {
    std::lock_guard guard(lock_);
    if (updating) return {};
    return status_of(std::string(client_id));
  }
  // Client id → its active revision (absent: revoked or unknown).
  std::map<std::string, std::int64_t> revisions{{"clt_user", 1}};
  // Lookup takes two steps: kClientToken gives "clt_user", whose revision is 1, so the status is
  // Active with revision 1. Erasing the revision makes the token Invalid even though it is still
  // listed here.
  std::map<std::string, std::string> tokens{{kClientToken, "clt_user"}};
  bool updating = false;
  // Runs as a pasted token is checked, in the middle of a consent submission.
  std::function<void()> on_verify;

 private:
  // Call with lock_ held; it reads revisions without locking, and both callers already own the
  // mutex.
  ClientTokenStatus status_of(const std::string& client_id) const {
    auto found = revisions.find(client_id);
    if (found == revisions.end()) return {ClientTokenStatus::Kind::Invalid, {}, 0};
    return {ClientTokenStatus::Kind::Active, client_id, found->second};
  }
  std::mutex lock_;
};

class FakeFetcher final : public ClientMetadataFetcher {
 public:
  std::optional<ClientMetadataDocument> fetch(const std::string& url, std::chrono::milliseconds) override {
    std::lock_guard guard(lock_);
    // Counted before the lookup, so a fetch that finds no document counts too.
    ++fetches;
    auto found = documents.find(url);
    if (found == documents.end()) return std::nullopt;
    return found->second;
  }
  std::map<std::string, ClientMetadataDocument> documents{
      {kCimdClient, ClientMetadataDocument{kCimdClient, {kCimdRedirect}, std::nullopt, {}}}};
  int fetches = 0;

 private:
  std::mutex lock_;
};

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  // The lookup is case-sensitive, so pass the name in lower case. A missing header and an empty
  // one both give ""; has() tells them apart.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
  bool has(const std::string& name) const { return headers.contains(name); }
};

// One request through curl to a whole URL: `headers` as "Name: value"
// lines.
inline Reply curl_url(const std::string& method, const std::string& address, const std::vector<std::string>& headers = {},
                      const std::optional<std::string>& body = std::nullopt) {
  // Must outlive the curl process, which reads the header and body files from this directory.
  test_support::TempDir scratch;
  // -i puts the status line and headers in front of the body for the parsing below. Redirects are
  // not followed, so a test sees the 3xx reply and its Location itself.
  std::string command = "curl -sS -i --max-time 30 -X " + method;
  // Header texts go through files, so any byte reaches the server as given.
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const auto file = scratch.path() / ("header" + std::to_string(i));
    // The temporary stream closes at the end of this statement, so the file is complete before
    // curl starts.
    std::ofstream(file, std::ios::binary) << headers[i];
    command += " -H @" + file.string();
  }
  if (body) {
    std::ofstream(scratch.path() / "body", std::ios::binary) << *body;
    command += " --data-binary @" + (scratch.path() / "body").string();
  }
  // The quotes keep the shell from acting on "&" and "?" in a query, and --globoff keeps curl from
  // expanding brackets and braces.
  command += " --globoff '" + address + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string raw;
  char buffer[4096];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) raw.append(buffer, got);
  ::pclose(pipe);
  Reply reply;
  const std::size_t end = raw.find("\r\n\r\n");
  // With no complete header block, as when the connection is refused, the reply keeps status 0.
  if (end == std::string::npos) return reply;
  std::string head = raw.substr(0, end);
  reply.body = raw.substr(end + 4);
  std::size_t line_end = head.find("\r\n");
  // In "HTTP/1.1 200 OK" the first space is at 8, so the three characters from 9 give 200.
  reply.status = std::stoi(head.substr(head.find(' ') + 1, 3));
  while (line_end != std::string::npos) {
    const std::size_t next = head.find("\r\n", line_end + 2);
    // Skips the CRLF at line_end. With "HTTP/1.1 200 OK", then "A: b", line_end is 15 and next is
    // 21, so 21 - 15 - 2 = 4 characters are taken. The last line has no CRLF after it and runs to
    // the end of head.
    const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      // A repeated header overwrites the earlier one, so the last value is kept.
      reply.headers[name] = value;
    }
    line_end = next;
  }
  return reply;
}

// One request through curl to the listener on 127.0.0.1 at `port`.
inline Reply curl(unsigned short port, const std::string& method, const std::string& target,
                  const std::vector<std::string>& headers = {}, const std::optional<std::string>& body = std::nullopt) {
  return curl_url(method, "http://127.0.0.1:" + std::to_string(port) + target, headers, body);
}

// Members are destroyed in reverse order, so the task handle and the runner go before the service,
// the clock it points to and the store.
struct ServedOAuth {
  StoreFixture db;
  ManualClock clock{1'800'000'000'000};
  std::shared_ptr<FakeOrigin> origin = std::make_shared<FakeOrigin>();
  std::shared_ptr<FakeClientTokens> tokens = std::make_shared<FakeClientTokens>();
  std::shared_ptr<FakeFetcher> fetcher = std::make_shared<FakeFetcher>();
  std::shared_ptr<mcp::testing::CapturingSink> diagnostics = std::make_shared<mcp::testing::CapturingSink>();
  std::shared_ptr<OAuthService> service;
  test_support::IoRunner runner{2};
  CancellationToken shutdown;
  unsigned short port = 0;
  TaskHandle serving;

  ServedOAuth() {
    RegisteredClient client;
    client.client_id = kCimdClient;
    client.display_name = "Client";
    client.redirect_uris = {kCimdRedirect};
    if (!db.store->add_client(client)) throw std::runtime_error("client not added");
    service = std::make_shared<OAuthService>(OAuthServiceParts{db.store, tokens, origin, fetcher, diagnostics, &clock});
    // Port 0 lets the system pick a free port. The acceptor is listening once constructed, so a
    // request sent before the serving task first runs waits instead of being refused.
    boost::asio::ip::tcp::acceptor acceptor(runner.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    // Read before the acceptor is moved into the server.
    port = acceptor.local_endpoint().port();
    serving = spawn_task(runner.executor(), http::serve(std::move(acceptor), router().into_handler(), shutdown));
  }
  ~ServedOAuth() {
    // Cancel first: the wait is for the serving task to end, and it gives up after ten seconds.
    shutdown.cancel();
    serving.wait_blocking(std::chrono::seconds(10));
  }

  // The OAuth routes beside a "/mcp" behind the tunnel's bearer check that
  // answers with the identity it was handed.
  http::Router router() {
    http::Router gated;
    gated.route(http::Verb::post, "/mcp", [](http::RequestContext& context) -> boost::asio::awaitable<http::Response> {
      auto client = context.extension<mcp::CurrentClient>();
      auto admitted = context.extension<mcp::AdmittedPublicOrigin>();
      const bool remote = client && client->reach == mcp::CallerReach::Remote;
      co_return http::make_response(context.request(), boost::beast::http::status::ok, "text/plain",
                                    (client ? client->client_id : "-") + " " + (admitted ? admitted->origin : "-") +
                                        (remote ? " remote" : " local"));
    });
    // Applied before the merge, so the bearer check wraps "/mcp" and leaves the OAuth routes
    // reachable for a client that has no token yet.
    gated.layer(tunnel_bearer_auth(service));
    http::Router all;
    all.merge(std::move(gated));
    all.merge(oauth_router(service));
    return all;
  }

  std::string expected_resource() const { return std::string(kOrigin) + "/mcp"; }
};

}  // namespace ombrix::oauth::testing
