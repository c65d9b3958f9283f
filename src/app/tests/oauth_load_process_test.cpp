// The real program with remote access on (a stand-in tunnel client) while
// 64 clients hammer the tunnel ingress: half refresh their grants' tokens at
// "/token" (every refresh a synced write of the OAuth store), half send MCP
// pings with OAuth access tokens to "/mcp". A health check on the local
// listener, whose connections share the connection threads with the
// ingress, keeps answering about as fast as on the quiet program, or as
// with the same 64 clients all sending pings: the OAuth store's SQLite work
// waits on the blocking pool, never on those threads.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "test_support/linked_program.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"
#include "url/url.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace fs = std::filesystem;
namespace url = ombrix::url;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;
using Clock = std::chrono::steady_clock;

const std::string kOrigin = "https://oauth-load.trycloudflare.com";
const std::string kHost = "oauth-load.trycloudflare.com";
const std::string kCallback = "http://127.0.0.1:9/cb";
const std::string kVerifier = "dBjftJeZ4CVP-mJ0DyG6gG6B8P1k4YqBZ5cUG4Vk5jI";
const std::string kChallenge = "_tjFfd5ycw160QC9JMMBHta8JvuvOiFxiJ2JrM404kk";
constexpr unsigned short kLocalPort = 17688;
constexpr unsigned short kIngressPort = 17689;
constexpr int kTokenClients = 32;
constexpr int kMcpClients = 32;

using ombrix::test_support::invoke_input;

using ombrix::test_support::LinkedProgram;

using Response = beast::http::response<beast::http::string_body>;

// One keep-alive connection to a listener, used from one thread; an answer
// that does not come within 10 s fails the request.
class Connection {
 public:
  explicit Connection(unsigned short port) : port_(port), socket_(io_) {}

  std::optional<Response> send(beast::http::verb verb, const std::string& target, const std::string& host,
                               std::vector<std::pair<std::string, std::string>> headers, std::string body) {
    try {
      if (!socket_.is_open()) open();
      beast::http::request<beast::http::string_body> request(verb, target, 11);
      request.set(beast::http::field::host, host);
      for (auto& [name, value] : headers) request.set(name, value);
      request.keep_alive(true);
      request.body() = std::move(body);
      request.prepare_payload();
      beast::http::write(socket_, request);
      Response response;
      beast::http::read(socket_, buffer_, response);
      if (!response.keep_alive()) close();
      return response;
    } catch (const std::exception&) {
      close();
      return std::nullopt;
    }
  }

 private:
  void open() {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port_});
    socket_.set_option(asio::ip::tcp::no_delay(true));
    const timeval limit{10, 0};
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    buffer_.clear();
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  unsigned short port_;
  asio::io_context io_;
  asio::ip::tcp::socket socket_;
  beast::flat_buffer buffer_;
};

const std::string kForm = "application/x-www-form-urlencoded";

// The program linked to a stand-in tunnel at kOrigin, remote access on,
// and one client token issued with an OAuth credential.
struct RemoteProgram {
  std::optional<LinkedProgram> linked;
  std::optional<OmbrixProcess> ombrix;
  json issued;
  std::string client_token;
};

// Starts `remote` under `link_name` with a token for `display_name`. Fails
// or skips the calling test, which returns when HasFatalFailure() or
// IsSkipped() says so.
void start_remote_program(RemoteProgram& remote, const std::string& link_name, const std::string& display_name) {
  remote.linked.emplace(link_name, kOrigin);
  ASSERT_TRUE(remote.linked->linked()) << "could not link the program";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // a quick tunnel needs no credential store
  remote.ombrix.emplace(std::nullopt, nullptr, remote.linked->program());
  if (!remote.ombrix->ready()) GTEST_SKIP() << remote.ombrix->skip_reason();
  ASSERT_EQ(invoke_input("ai_connection_enable", {{"enabled", true}})["enabled"], true);
  ASSERT_EQ(invoke_input("tunnel_enable", {{"mode", "quick"}}), json({{"state", "ready"}}));
  remote.issued =
      invoke_input("client_token_create", {{"displayName", display_name}, {"generateOAuthCredential", true}});
  remote.client_token = remote.issued.value("plaintextToken", "");
}

struct ClientCredential {
  std::string client_id;
  std::string secret;
};

// A confidential client made from the token's public one.
void generate_credential(const RemoteProgram& remote, ClientCredential& out) {
  const json credential = invoke_input("oauth_client_credential_generate",
                                       {{"sourceClientId", remote.issued["metadata"].value("clientId", "")}});
  ASSERT_TRUE(credential.contains("clientSecret")) << credential;
  out.client_id = credential["clientId"];
  out.secret = credential["clientSecret"];
}

// A POST of the OAuth endpoints, retried while the client's rate budget
// answers 429.
std::optional<Response> post_form(Connection& connection, const std::string& path, const url::FormPairs& form,
                                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("content-type", kForm);
  for (int attempt = 0; attempt < 200; ++attempt) {
    auto response = connection.send(beast::http::verb::post, path, kHost, headers, url::serialize_form_urlencoded(form));
    if (!response || response->result_int() != 429) return response;
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The preregistered OAuth clients the running program lists.
json preregistered_clients() {
  const json listed = json::parse(
      run_command_line(kOmbrixProgram.string() + " invoke oauth_client_preregistration_list").out, nullptr, false);
  return listed.is_object() ? listed.value("clients", json::array()) : json::array();
}

struct Tokens {
  std::string access;
  std::string refresh;
};

// The consent form's submission approving with `client_token`.
url::FormPairs consent_form(const std::string& client_id, const std::string& client_token) {
  return url::FormPairs{{"response_type", "code"},         {"client_id", client_id},
                        {"redirect_uri", kCallback},       {"code_challenge", kChallenge},
                        {"code_challenge_method", "S256"}, {"scope", "mcp offline_access"},
                        {"state", "s1"},                   {"resource", kOrigin + "/mcp"},
                        {"action", "approve"},             {"client_token", client_token}};
}

// The code of a consent answer's redirect, or empty.
std::string code_of(const Response& redirect) {
  auto location = url::parse_url(std::string(redirect[beast::http::field::location]));
  if (location && location->query) {
    for (auto& [name, value] : url::parse_form_urlencoded(*location->query)) {
      if (name == "code") return value;
    }
  }
  return "";
}

// Consent with the client token, then the code exchanged for a token pair
// with offline access.
std::optional<Tokens> authorise(Connection& connection, const std::string& client_id, const std::string& secret,
                                const std::string& client_token) {
  auto redirect = post_form(connection, "/authorize", consent_form(client_id, client_token), {{"origin", kOrigin}});
  if (!redirect || redirect->result_int() != 303) return std::nullopt;
  const std::string code = code_of(*redirect);
  const url::FormPairs exchange{{"grant_type", "authorization_code"}, {"code", code},
                                {"redirect_uri", kCallback},          {"code_verifier", kVerifier},
                                {"client_id", client_id},             {"client_secret", secret}};
  auto issued = post_form(connection, "/token", exchange);
  if (!issued || issued->result_int() != 200) return std::nullopt;
  const json body = json::parse(issued->body(), nullptr, false);
  if (!body.is_object() || !body.contains("refresh_token")) return std::nullopt;
  return Tokens{body["access_token"], body["refresh_token"]};
}

// Milliseconds for a fresh connection's GET /health to be answered 200; a
// failure counts as 10 s.
double probe_health() {
  const auto began = Clock::now();
  Connection connection(kLocalPort);
  auto response = connection.send(beast::http::verb::get, "/health", "127.0.0.1:17688", {{"connection", "close"}}, "");
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  if (!response || response->result_int() != 200 || response->body().find(R"("status":"ok")") == std::string::npos) {
    return 10'000.0;
  }
  return ms;
}

struct Latencies {
  std::vector<double> samples;
  double at(double share) const {
    std::vector<double> sorted = samples;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(share * static_cast<double>(sorted.size())))];
  }
};

// One probe every 20 ms until `until`.
Latencies probe_until(Clock::time_point until) {
  Latencies latencies;
  while (Clock::now() < until) {
    latencies.samples.push_back(probe_health());
    std::this_thread::sleep_for(20ms);
  }
  return latencies;
}

struct LoadFigures {
  Latencies health;
  double pings_per_second = 0;
  double refreshes_per_second = 0;
  long pings = 0;
  long refreshes = 0;
  long limited = 0;
  long refused = 0;
  long failed = 0;
};

enum class TokenClients { Refresh, PingInstead };

// 64 clients on the ingress for 7 s, /health probed over the last 6: the
// token clients refresh their grants' tokens (or, for the control, send
// pings like the others).
LoadFigures hammer_ingress(TokenClients token_clients, std::vector<Tokens>& grants, const std::string& client_id,
                           const std::string& secret) {
  std::atomic<bool> stop{false};
  std::atomic<long> refreshed{0}, limited{0}, refused{0}, pinged{0}, failed{0};
  const std::string ping = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  auto ping_forever = [&](std::size_t grant) {
    Connection connection(kIngressPort);
    const std::string bearer = "Bearer " + grants[grant % grants.size()].access;
    auto send_ping = [&] {
      return connection.send(
          beast::http::verb::post, "/mcp", kHost,
          {{"authorization", bearer}, {"content-type", "application/json"}, {"accept", "application/json, text/event-stream"}},
          ping);
    };
    while (!stop) {
      // Sent once: a listener at its cap never closes a connection that a
      // request may be arriving on, so none is lost to a stale connection.
      auto response = send_ping();
      if (response && response->result_int() == 200 && response->body().find(R"("result":{})") != std::string::npos) {
        ++pinged;
      } else {
        ++failed;
      }
    }
  };
  auto refresh_forever = [&](std::size_t grant) {
    Connection connection(kIngressPort);
    std::string& refresh = grants[grant].refresh;
    while (!stop) {
      const url::FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", refresh},
                                {"client_id", client_id},        {"client_secret", secret}};
      auto response = connection.send(beast::http::verb::post, "/token", kHost, {{"content-type", kForm}},
                                      url::serialize_form_urlencoded(form));
      if (response && response->result_int() == 200) {
        refresh = json::parse(response->body())["refresh_token"];
        ++refreshed;
      } else if (response && response->result_int() == 429) {
        // The refusal closes the connection; the client comes back at once.
        ++limited;
      } else {
        // A listener at its connection cap may refuse a newcomer.
        ++refused;
      }
    }
  };
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < static_cast<std::size_t>(kTokenClients); ++i) {
    if (token_clients == TokenClients::Refresh) {
      clients.emplace_back(refresh_forever, i);
    } else {
      clients.emplace_back(ping_forever, i);
    }
  }
  for (std::size_t i = 0; i < static_cast<std::size_t>(kMcpClients); ++i) clients.emplace_back(ping_forever, i);

  std::this_thread::sleep_for(1s);  // every client connected and busy
  const long pinged_before = pinged.load();
  const long refreshed_before = refreshed.load();
  const auto began = Clock::now();
  LoadFigures figures;
  figures.health = probe_until(began + 6s);
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  figures.pings = pinged.load() - pinged_before;
  figures.refreshes = refreshed.load() - refreshed_before;
  stop = true;
  for (auto& client : clients) client.join();
  figures.pings_per_second = static_cast<double>(figures.pings) / seconds;
  figures.refreshes_per_second = static_cast<double>(figures.refreshes) / seconds;
  figures.limited = limited.load();
  figures.refused = refused.load();
  figures.failed = failed.load();
  return figures;
}

void print_figures(const char* what, const LoadFigures& figures) {
  std::printf("%s: /health over %zu probes p50 %.1f p90 %.1f p99 %.1f ms; %.0f MCP pings/s, %.0f refreshes/s, %ld "
              "refused by the rate limit, %ld token requests refused otherwise, %ld pings failed\n",
              what, figures.health.samples.size(), figures.health.at(0.5), figures.health.at(0.9),
              figures.health.at(0.99), figures.pings_per_second, figures.refreshes_per_second, figures.limited,
              figures.refused, figures.failed);
}

TEST(OAuthLoadProcess, HealthAnswersPromptlyWhileClientsHammerTokenAndMcp) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-load", "Load");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string& client_token = remote.client_token;
  ClientCredential credential;
  generate_credential(remote, credential);
  if (HasFatalFailure()) return;
  const std::string& client_id = credential.client_id;
  const std::string& secret = credential.secret;

  // One grant per token client; the MCP clients use their access tokens.
  std::vector<Tokens> grants;
  {
    Connection setup(kIngressPort);
    for (int i = 0; i < kTokenClients; ++i) {
      auto tokens = authorise(setup, client_id, secret, client_token);
      ASSERT_TRUE(tokens) << "grant " << i << " was not made";
      grants.push_back(*tokens);
    }
  }

  // The quiet program first, over as many probes as under the load.
  const Latencies quiet = probe_until(Clock::now() + 6s);
  // Then the same 64 clients all sending pings, as the control: what this
  // machine, at this moment, makes of 64 busy connections without any OAuth
  // store work. A host short of CPU for minutes at a time slows /health
  // here as much as under the real load.
  const LoadFigures control = hammer_ingress(TokenClients::PingInstead, grants, client_id, secret);
  const LoadFigures loaded = hammer_ingress(TokenClients::Refresh, grants, client_id, secret);

  std::printf("/health quiet: over %zu probes p50 %.1f p90 %.1f p99 %.1f ms\n", quiet.samples.size(), quiet.at(0.5),
              quiet.at(0.9), quiet.at(0.99));
  print_figures("control (64 ping clients)", control);
  print_figures("load (32 refresh, 32 ping clients)", loaded);
  // The load was real: the pings kept being answered and the refreshes
  // (written and synced one by one) ran near the rate limit's pace.
  EXPECT_EQ(control.failed, 0);
  EXPECT_EQ(loaded.failed, 0);
  EXPECT_GT(loaded.pings, 1000);
  EXPECT_GT(loaded.refreshes, 60);
  // Nine probes in ten within 50 ms; the bound moves only with the quiet
  // program's own latency or the control's when those are already above
  // it. Refreshes whose store work waited on the connection threads would
  // hold /health behind synced writes under the load alone.
  EXPECT_LE(loaded.health.at(0.9), std::max({50.0, 2.0 * quiet.at(0.9), 2.0 * control.health.at(0.9)}));
  EXPECT_LE(loaded.health.at(0.5), std::max({50.0, 2.0 * quiet.at(0.5), 2.0 * control.health.at(0.5)}));
}

// Anyone on the tunnel can fetch the discovery documents, and every remote
// request arrives from loopback. Four loops fetching the authorisation
// server's metadata as fast as they can once made nine in ten of the user's
// refreshes and every consent page answer 429; now they spend nobody's
// budget and the user's requests are all answered.
TEST(OAuthLoadProcess, AnonymousMetadataLoopsLeaveTheUsersRequestsAnswered) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-anonymous", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string& client_token = remote.client_token;
  ClientCredential credential;
  generate_credential(remote, credential);
  if (HasFatalFailure()) return;
  const std::string& client_id = credential.client_id;
  const std::string& secret = credential.secret;
  Connection user(kIngressPort);
  auto tokens = authorise(user, client_id, secret, client_token);
  ASSERT_TRUE(tokens);

  std::atomic<bool> stop{false};
  std::atomic<long> fetched{0}, fetch_failed{0};
  std::vector<std::thread> loops;
  for (int i = 0; i < 4; ++i) {
    loops.emplace_back([&] {
      Connection connection(kIngressPort);
      while (!stop) {
        auto response =
            connection.send(beast::http::verb::get, "/.well-known/oauth-authorization-server", kHost, {}, "");
        if (response && response->result_int() == 200) {
          ++fetched;
        } else {
          ++fetch_failed;
        }
      }
    });
  }
  std::this_thread::sleep_for(500ms);  // the loops at full speed
  const auto began = Clock::now();
  const long fetched_before = fetched.load();
  std::vector<int> refreshes;
  std::vector<int> consent_pages;
  const std::string consent_query = "/authorize?" + url::serialize_form_urlencoded(url::FormPairs{
      {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", kCallback},
      {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "mcp offline_access"},
      {"state", "s1"}, {"resource", kOrigin + "/mcp"}});
  for (int i = 0; i < 10; ++i) {
    const url::FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", tokens->refresh},
                              {"client_id", client_id}, {"client_secret", secret}};
    auto response = user.send(beast::http::verb::post, "/token", kHost, {{"content-type", kForm}},
                              url::serialize_form_urlencoded(form));
    refreshes.push_back(response ? response->result_int() : 0);
    if (response && response->result_int() == 200) tokens->refresh = json::parse(response->body())["refresh_token"];
    if (i < 3) {
      auto page = user.send(beast::http::verb::get, consent_query, kHost, {}, "");
      consent_pages.push_back(page ? page->result_int() : 0);
    }
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long anonymous = fetched.load() - fetched_before;
  stop = true;
  for (auto& loop : loops) loop.join();
  std::printf("4 anonymous metadata loops: %.0f documents/s; the user's refreshes answered", anonymous / seconds);
  for (int status : refreshes) std::printf(" %d", status);
  std::printf("; consent pages");
  for (int status : consent_pages) std::printf(" %d", status);
  std::printf("\n");
  EXPECT_EQ(refreshes, std::vector<int>(10, 200));
  EXPECT_EQ(consent_pages, std::vector<int>(3, 200));
  EXPECT_GT(anonymous, 300) << "the loops were not running at full speed";
  EXPECT_EQ(fetch_failed.load(), 0);
}

// A public client's id stands in every authorisation URL it opens, so
// anyone can send requests naming it. A stranger's flood of about 1,000
// requests a second with credentials of their own (refresh tokens at
// "/token", client tokens at the consent form) once got most of the user's
// refreshes and consent submissions 429; now those failures spend only the
// budget of failures, and the user's checked requests are all answered.
TEST(OAuthLoadProcess, AStrangersFloodNamingTheClientLeavesTheUsersRequestsAnswered) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-flood", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string& client_token = remote.client_token;
  const json preregistered = preregistered_clients();
  ASSERT_EQ(preregistered.size(), 1u) << preregistered;
  ASSERT_EQ(preregistered[0]["hasCredential"], false);  // a public client
  const std::string client_id = preregistered[0]["clientId"];
  Connection user(kIngressPort);
  auto tokens = authorise(user, client_id, "", client_token);
  ASSERT_TRUE(tokens);

  // Forty strangers on connections of their own (the listener holds 64),
  // each pacing 25 requests a second and catching up after slow answers:
  // 1,000 a second in all, half refreshes with a token of their own, half
  // consent submissions with a wrong client token, all naming the user's
  // client.
  constexpr int kStrangers = 40;
  constexpr auto kStrangerGap = std::chrono::milliseconds(40);
  std::atomic<bool> stop{false};
  std::atomic<long> flood_limited{0}, flood_refused{0}, flood_lost{0}, flood_other{0};
  std::atomic<std::int64_t> first_second{0}, last_second{0};
  const auto wall_second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  const std::string stranger_refresh = url::serialize_form_urlencoded(
      {{"grant_type", "refresh_token"}, {"refresh_token", "a-token-of-my-own"}, {"client_id", client_id}});
  const std::string stranger_consent = url::serialize_form_urlencoded(consent_form(client_id, "not-the-users-token"));
  first_second = wall_second();
  std::vector<std::thread> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.emplace_back([&, i] {
      Connection connection(kIngressPort);
      auto next = Clock::now();
      for (long sent = 0; !stop; ++sent) {
        const bool refresh = (sent + i) % 2 == 0;
        std::vector<std::pair<std::string, std::string>> headers{{"content-type", kForm}};
        if (!refresh) headers.emplace_back("origin", kOrigin);
        auto response = connection.send(beast::http::verb::post, refresh ? "/token" : "/authorize", kHost, headers,
                                        refresh ? stranger_refresh : stranger_consent);
        if (!response) {
          ++flood_lost;
        } else if (response->result_int() == 429) {
          ++flood_limited;
        } else if (response->result_int() == (refresh ? 400 : 401)) {
          ++flood_refused;
        } else {
          ++flood_other;
        }
        next += kStrangerGap;
        std::this_thread::sleep_until(next);
      }
      last_second = wall_second();
    });
  }
  std::this_thread::sleep_for(500ms);  // the flood at full rate
  const auto began = Clock::now();
  const long sent_before = flood_limited + flood_refused + flood_lost + flood_other;

  std::vector<int> refreshes;
  std::vector<int> consents;  // page, submission, exchange for each
  const std::string consent_query = "/authorize?" + url::serialize_form_urlencoded(url::FormPairs{
      {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", kCallback},
      {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "mcp offline_access"},
      {"state", "s1"}, {"resource", kOrigin + "/mcp"}});
  for (int i = 0; i < 10; ++i) {
    const url::FormPairs form{{"grant_type", "refresh_token"}, {"refresh_token", tokens->refresh},
                              {"client_id", client_id}};
    auto response = user.send(beast::http::verb::post, "/token", kHost, {{"content-type", kForm}},
                              url::serialize_form_urlencoded(form));
    refreshes.push_back(response ? response->result_int() : 0);
    if (response && response->result_int() == 200) tokens->refresh = json::parse(response->body())["refresh_token"];
    if (i % 3 == 0) {
      auto page = user.send(beast::http::verb::get, consent_query, kHost, {}, "");
      consents.push_back(page ? page->result_int() : 0);
      auto redirect = user.send(beast::http::verb::post, "/authorize", kHost, {{"content-type", kForm}, {"origin", kOrigin}},
                                url::serialize_form_urlencoded(consent_form(client_id, client_token)));
      consents.push_back(redirect ? redirect->result_int() : 0);
      const url::FormPairs exchange{{"grant_type", "authorization_code"}, {"code", redirect ? code_of(*redirect) : ""},
                                    {"redirect_uri", kCallback},          {"code_verifier", kVerifier},
                                    {"client_id", client_id}};
      auto exchanged = user.send(beast::http::verb::post, "/token", kHost, {{"content-type", kForm}},
                                 url::serialize_form_urlencoded(exchange));
      consents.push_back(exchanged ? exchanged->result_int() : 0);
    }
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long sent_during = flood_limited + flood_refused + flood_lost + flood_other - sent_before;
  stop = true;
  for (auto& stranger : strangers) stranger.join();

  const double flood_rate = static_cast<double>(sent_during) / seconds;
  std::printf("flood naming the user's client: %.0f requests/s, %ld answered 429, %ld refused as failures, %ld lost, "
              "%ld other; the user's refreshes",
              flood_rate, flood_limited.load(), flood_refused.load(), flood_lost.load(), flood_other.load());
  for (int status : refreshes) std::printf(" %d", status);
  std::printf("; consent page, submission, exchange");
  for (int status : consents) std::printf(" %d", status);
  std::printf("\n");
  EXPECT_EQ(refreshes, std::vector<int>(10, 200));
  std::vector<int> expected_consents;
  for (int i = 0; i < 4; ++i) expected_consents.insert(expected_consents.end(), {200, 303, 200});
  EXPECT_EQ(consents, expected_consents);
  // A busy machine (the sanitised build beside other work) answers fewer
  // than the 1,000 offered; 300 still make the flood five times the budget
  // of failures, which alone once refused most of the user's requests.
  EXPECT_GT(flood_rate, 300.0) << "the flood did not reach its pace";
  // Beyond the 60 failures each second may answer, the flood is refused.
  const std::int64_t windows = last_second - first_second + 1;
  EXPECT_LE(flood_refused.load(), 60 * (windows + 1));
  EXPECT_GT(flood_limited.load(), flood_refused.load());
  EXPECT_EQ(flood_lost.load(), 0);
  EXPECT_EQ(flood_other.load(), 0);
}

// The user's consent page carries no credential, and anyone who has seen
// one of the client's authorisation URLs can ask for it. Forty strangers
// asking for it naming the user's client, about 150 a second, once got
// every page of the user's 429 and the user's connection failed at the
// browser step; now a page that shows the request costs no budget, and
// only what fails its checks or writes a pending callback is limited.
TEST(OAuthLoadProcess, AStrangersFloodOfConsentPagesLeavesTheUsersPageAndApprovalAnswered) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-page-flood", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string& client_token = remote.client_token;
  ASSERT_EQ(preregistered_clients().size(), 1u);
  const std::string client_id = preregistered_clients()[0]["clientId"];
  Connection user(kIngressPort);
  ASSERT_TRUE(authorise(user, client_id, "", client_token));  // the user's callback approved

  const auto page_query = [&](const std::string& redirect_uri) {
    return "/authorize?" + url::serialize_form_urlencoded(url::FormPairs{
        {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", redirect_uri},
        {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "mcp offline_access"},
        {"state", "s1"}, {"resource", kOrigin + "/mcp"}});
  };
  // Forty strangers on connections of their own, each pacing 25 requests a
  // second: the user's own page, a site of their own as the callback (new
  // each time), and a callback that breaks the rule, in turn.
  constexpr int kStrangers = 40;
  constexpr auto kStrangerGap = std::chrono::milliseconds(40);
  std::atomic<bool> stop{false};
  std::atomic<long> pages{0}, refused{0}, limited{0}, lost{0}, other{0};
  std::atomic<std::int64_t> first_second{0}, last_second{0};
  const auto wall_second = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
  first_second = wall_second();
  std::vector<std::thread> strangers;
  for (int i = 0; i < kStrangers; ++i) {
    strangers.emplace_back([&, i] {
      Connection connection(kIngressPort);
      auto next = Clock::now();
      for (long sent = 0; !stop; ++sent) {
        const long kind = (sent + i) % 3;
        const std::string site = "https://s" + std::to_string(i) + "-" + std::to_string(sent) + ".attacker.example/cb";
        const std::string target = kind == 0   ? page_query(kCallback)
                                   : kind == 1 ? page_query(site)
                                               : page_query("javascript:alert(" + std::to_string(sent) + ")");
        auto response = connection.send(beast::http::verb::get, target, kHost, {}, "");
        if (!response) {
          ++lost;
        } else if (response->result_int() == 200 && kind != 2) {
          ++pages;
        } else if (response->result_int() == 400 && kind == 2) {
          ++refused;
        } else if (response->result_int() == 429 && kind == 2) {
          ++limited;
        } else {
          ++other;
        }
        next += kStrangerGap;
        std::this_thread::sleep_until(next);
      }
      last_second = wall_second();
    });
  }
  std::this_thread::sleep_for(500ms);  // the flood at full rate
  const auto began = Clock::now();
  const long sent_before = pages + refused + limited + lost + other;

  std::vector<int> user_pages;
  std::vector<int> approvals;  // submission, exchange for each
  for (int i = 0; i < 10; ++i) {
    auto page = user.send(beast::http::verb::get, page_query(kCallback), kHost, {}, "");
    user_pages.push_back(page ? page->result_int() : 0);
    if (i % 3 == 0) {
      auto redirect = user.send(beast::http::verb::post, "/authorize", kHost,
                                {{"content-type", kForm}, {"origin", kOrigin}},
                                url::serialize_form_urlencoded(consent_form(client_id, client_token)));
      approvals.push_back(redirect ? redirect->result_int() : 0);
      const url::FormPairs exchange{{"grant_type", "authorization_code"}, {"code", redirect ? code_of(*redirect) : ""},
                                    {"redirect_uri", kCallback},          {"code_verifier", kVerifier},
                                    {"client_id", client_id}};
      auto exchanged = user.send(beast::http::verb::post, "/token", kHost, {{"content-type", kForm}},
                                 url::serialize_form_urlencoded(exchange));
      approvals.push_back(exchanged ? exchanged->result_int() : 0);
    }
    std::this_thread::sleep_for(100ms);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const long sent_during = pages + refused + limited + lost + other - sent_before;
  stop = true;
  for (auto& stranger : strangers) stranger.join();
  const json client = preregistered_clients().at(0);
  const std::size_t pending = client.value("pendingCallbacks", json::array()).size();

  const double flood_rate = static_cast<double>(sent_during) / seconds;
  std::printf("consent pages asked for by strangers: %.0f requests/s, %ld pages, %ld refused as failures, %ld "
              "answered 429, %ld lost, %ld other, %zu pending callbacks left; the user's pages",
              flood_rate, pages.load(), refused.load(), limited.load(), lost.load(), other.load(), pending);
  for (int status : user_pages) std::printf(" %d", status);
  std::printf("; submission, exchange");
  for (int status : approvals) std::printf(" %d", status);
  std::printf("\n");
  EXPECT_EQ(user_pages, std::vector<int>(10, 200));
  std::vector<int> expected_approvals;
  for (int i = 0; i < 4; ++i) expected_approvals.insert(expected_approvals.end(), {303, 200});
  EXPECT_EQ(approvals, expected_approvals);
  EXPECT_GT(flood_rate, 300.0) << "the flood did not reach its pace";
  // Still limited: failures and pending notes share sixty a second, the
  // failures beyond are answered 429, and the client keeps at most eight
  // pending callbacks, however many sites the strangers named.
  const std::int64_t windows = last_second - first_second + 1;
  EXPECT_LE(refused.load(), 60 * (windows + 1));
  EXPECT_GT(limited.load(), refused.load());
  EXPECT_LE(pending, 8u);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(other.load(), 0);
}

// The user's ping to "/mcp" with `access`, on the user's own connection.
std::optional<Response> user_ping(Connection& connection, const std::string& access) {
  return connection.send(beast::http::verb::post, "/mcp", kHost,
                         {{"authorization", "Bearer " + access},
                          {"content-type", "application/json"},
                          {"accept", "application/json, text/event-stream"}},
                         R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
}

bool is_pong(const std::optional<Response>& response) {
  return response && response->result_int() == 200 && response->body().find(R"("result":{})") != std::string::npos;
}

// What strangers that are never idle did while the user pinged once a
// second for 15 s: each of `count` asks for a discovery document every
// 20 ms on a kept-alive connection to `port`, with no credential.
struct NeverIdleStrangers {
  long documents = 0, lost = 0, other = 0;
  std::vector<int> pings;  // the user's: 200 for a pong, else the status (0: no answer)
};

NeverIdleStrangers ping_among_never_idle_strangers(int count, std::uint16_t port, Connection& user,
                                                   const std::string& access) {
  std::atomic<bool> stop{false};
  std::atomic<long> documents{0}, lost{0}, other{0};
  std::vector<std::thread> strangers;
  for (int i = 0; i < count; ++i) {
    strangers.emplace_back([&] {
      Connection connection(port);
      while (!stop) {
        auto response = connection.send(beast::http::verb::get, "/.well-known/oauth-protected-resource", kHost, {}, "");
        if (!response) {
          ++lost;
        } else if (response->result_int() == 200) {
          ++documents;
        } else {
          ++other;
        }
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  std::this_thread::sleep_for(1s);  // every stranger connected and asking
  NeverIdleStrangers seen;
  auto next = Clock::now();
  for (int i = 0; i < 15; ++i) {
    next += 1s;
    std::this_thread::sleep_until(next);
    auto response = user_ping(user, access);
    seen.pings.push_back(is_pong(response) ? 200 : response ? static_cast<int>(response->result_int()) : 0);
  }
  stop = true;
  for (auto& stranger : strangers) stranger.join();
  seen.documents = documents.load();
  seen.lost = lost.load();
  seen.other = other.load();
  return seen;
}

// 64 strangers fill the ingress's places with connections that are never
// idle past a few milliseconds: each asks for a discovery document every
// 20 ms, with no credential. The user's authorised client pings "/mcp"
// once a second on its kept-alive connection for 15 s. Its connection used
// to be the idle one that made way, so its next ping waited 2 s and was
// refused 503; now a connection that has shown a valid credential keeps
// its place while strangers hold theirs, and every ping is answered.
TEST(OAuthLoadProcess, StrangersNeverIdleLeaveTheUsersConnectionServed) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-never-idle", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const json preregistered = preregistered_clients();
  ASSERT_EQ(preregistered.size(), 1u) << preregistered;
  const std::string client_id = preregistered[0]["clientId"];
  Connection user(kIngressPort);
  auto tokens = authorise(user, client_id, "", remote.client_token);
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(is_pong(user_ping(user, tokens->access)));

  const NeverIdleStrangers seen = ping_among_never_idle_strangers(64, kIngressPort, user, tokens->access);
  std::printf("64 strangers never idle: %ld documents, %ld lost, %ld other answers; the user's pings", seen.documents,
              seen.lost, seen.other);
  for (int status : seen.pings) std::printf(" %d", status);
  std::printf("\n");
  EXPECT_EQ(seen.pings, std::vector<int>(15, 200));
  // The strangers kept asking throughout: the listener was full.
  EXPECT_GT(seen.documents, 64 * 15 * 10);
  EXPECT_EQ(seen.lost, 0);
}

// A stand-in for the tunnel's edge in front of the ingress: every client
// connection to it is carried, byte for byte both ways, on an origin
// connection of its own; when either side closes, so does the other. All
// of it runs on one thread of its own.
class StandInEdge {
 public:
  StandInEdge() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~StandInEdge() {
    asio::post(io_, [this] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      for (auto& carried : carried_) {
        if (auto pair = carried.lock()) pair->close();
      }
    });
    thread_.join();
  }
  StandInEdge(const StandInEdge&) = delete;
  StandInEdge& operator=(const StandInEdge&) = delete;

  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  long origin_connections() const { return opened_.load(); }

 private:
  using Buffer = std::array<char, 16 * 1024>;
  struct Pair {
    explicit Pair(asio::io_context& io) : client(io), origin(io) {}
    void close() {
      boost::system::error_code ignored;
      client.close(ignored);
      origin.close(ignored);
    }
    asio::ip::tcp::socket client;
    asio::ip::tcp::socket origin;
    Buffer up{};
    Buffer down{};
  };

  void accept() {
    auto pair = std::make_shared<Pair>(io_);
    acceptor_.async_accept(pair->client, [this, pair](boost::system::error_code error) {
      if (error) return;
      accept();
      std::erase_if(carried_, [](const std::weak_ptr<Pair>& carried) { return carried.expired(); });
      carried_.push_back(pair);
      pair->origin.async_connect({asio::ip::make_address("127.0.0.1"), kIngressPort},
                                 [this, pair](boost::system::error_code refused) {
                                   if (refused) return pair->close();
                                   ++opened_;
                                   pump(pair, pair->client, pair->origin, pair->up);
                                   pump(pair, pair->origin, pair->client, pair->down);
                                 });
    });
  }

  static void pump(const std::shared_ptr<Pair>& pair, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to,
                   Buffer& buffer) {
    from.async_read_some(asio::buffer(buffer), [pair, &from, &to, &buffer](boost::system::error_code error,
                                                                          std::size_t got) {
      if (error) return pair->close();
      asio::async_write(to, asio::buffer(buffer.data(), got),
                        [pair, &from, &to, &buffer](boost::system::error_code failed, std::size_t) {
                          if (failed) return pair->close();
                          pump(pair, from, to, buffer);
                        });
    });
  }

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<std::weak_ptr<Pair>> carried_;  // touched on the edge's thread only
  std::atomic<long> opened_{0};
  std::thread thread_;
};

// The same strangers, 200 of them, through an edge that opens an origin
// connection for each, so that they hold far more connections than the
// ingress serves at once and those refused come back on new ones. The
// user's client, behind the same edge on its own origin connection, pings
// once a second for 15 s: every ping is answered.
TEST(OAuthLoadProcess, StrangersThroughAnEdgeLeaveTheUsersConnectionServed) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-edge", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const json preregistered = preregistered_clients();
  ASSERT_EQ(preregistered.size(), 1u) << preregistered;
  const std::string client_id = preregistered[0]["clientId"];
  StandInEdge edge;
  Connection user(edge.port());
  auto tokens = authorise(user, client_id, "", remote.client_token);
  ASSERT_TRUE(tokens);
  ASSERT_TRUE(is_pong(user_ping(user, tokens->access)));

  const NeverIdleStrangers seen = ping_among_never_idle_strangers(200, edge.port(), user, tokens->access);
  std::printf("200 strangers through an edge: %ld origin connections, %ld documents, %ld lost, %ld other answers; "
              "the user's pings",
              edge.origin_connections(), seen.documents, seen.lost, seen.other);
  for (int status : seen.pings) std::printf(" %d", status);
  std::printf("\n");
  EXPECT_EQ(seen.pings, std::vector<int>(15, 200));
  // More strangers than places asked throughout.
  EXPECT_GT(seen.documents, 64 * 15 * 10);
}

// The user opens the consent page for a callback not yet approved, which
// notes it for the desktop; then strangers ask for the same client's page
// with callbacks of their own: sites, loopback paths of their own, and the
// user's loopback path on other ports. Eight of them used to push the
// user's entry out, and resolving it then failed "待确认回调不存在或已失效";
// now the user's entry is listed and approved, after 8 and after 64, and
// none of the strangers' sites is approved with it.
TEST(OAuthLoadProcess, StrangersCallbacksLeaveTheUsersPendingCallbackToResolve) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-pending", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const json site_issued =
      invoke_input("client_token_create", {{"displayName", "Site"}, {"generateOAuthCredential", true}});
  ASSERT_TRUE(site_issued.contains("metadata")) << site_issued;
  ASSERT_EQ(preregistered_clients().size(), 2u);
  const auto page_query = [&](const std::string& client_id, const std::string& redirect_uri) {
    return "/authorize?" + url::serialize_form_urlencoded(url::FormPairs{
        {"response_type", "code"}, {"client_id", client_id}, {"redirect_uri", redirect_uri},
        {"code_challenge", kChallenge}, {"code_challenge_method", "S256"}, {"scope", "mcp offline_access"},
        {"state", "s1"}, {"resource", kOrigin + "/mcp"}});
  };
  // The preregistered client of a client token.
  const auto client_of = [&](const json& issued) {
    for (const json& client : preregistered_clients()) {
      if (client["sourceClientId"] == issued["metadata"]["clientId"]) return client;
    }
    return json();
  };
  // The request id of the client's entry of exactly this callback, or empty.
  const auto pending_of = [&](const json& issued, const std::string& redirect_uri) {
    const json entries = client_of(issued).value("pendingCallbacks", json::array());
    for (const json& entry : entries) {
      if (entry["redirectUri"] == redirect_uri) return entry.value("requestId", "");
    }
    return std::string();
  };
  const struct {
    const char* label;
    const json& issued;
    std::string callback;
  } cases[] = {
      {"a loopback callback", remote.issued, "http://127.0.0.1:43117/callback"},
      {"a site's callback", site_issued, "https://app.example.org/oauth/callback"},
  };
  Connection user(kIngressPort);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string client_id = client_of(c.issued).value("clientId", "");
    ASSERT_FALSE(client_id.empty()) << preregistered_clients();
    auto page = user.send(beast::http::verb::get, page_query(client_id, c.callback), kHost, {}, "");
    ASSERT_TRUE(page);
    ASSERT_EQ(page->result_int(), 200);
    const std::string users = pending_of(c.issued, c.callback);
    ASSERT_FALSE(users.empty()) << preregistered_clients();
    long strangers_sent = 0;
    for (int strangers : {8, 64}) {
      Connection stranger(kIngressPort);
      for (; strangers_sent < strangers; ++strangers_sent) {
        // Twenty a second, within the budget for notes, so they are noted.
        if (strangers_sent % 20 == 19) std::this_thread::sleep_for(1s);
        const std::string n = std::to_string(strangers_sent);
        for (const std::string& callback : {"https://attacker" + n + ".example/cb",
                                            "http://127.0.0.1:" + std::to_string(20000 + strangers_sent) + "/cb" + n,
                                            "http://127.0.0.1:" + std::to_string(30000 + strangers_sent) + "/callback"}) {
          auto answer = stranger.send(beast::http::verb::get, page_query(client_id, callback), kHost, {}, "");
          ASSERT_TRUE(answer);
          ASSERT_EQ(answer->result_int(), 200);
        }
      }
      EXPECT_EQ(pending_of(c.issued, c.callback), users) << strangers << " strangers";
    }
    // The list warns of the strangers' sites as their consent pages do.
    std::size_t sites = 0;
    const json listed_now = client_of(c.issued).value("pendingCallbacks", json::array());
    for (const json& entry : listed_now) {
      const std::string uri = entry["redirectUri"];
      if (uri.starts_with("https://attacker")) {
        ++sites;
        EXPECT_EQ(entry["foreignHost"], true) << entry;
      } else if (uri.starts_with("http://127.0.0.1")) {
        EXPECT_EQ(entry["foreignHost"], false) << entry;
      }
    }
    EXPECT_GT(sites, 0u);
    const json resolved = invoke_input("oauth_client_callback_resolve", {{"requestId", users}, {"approve", true}});
    EXPECT_EQ(resolved.value("redirectUri", ""), c.callback) << resolved;
    EXPECT_EQ(resolved.value("approved", false), true) << resolved;
    EXPECT_EQ(client_of(c.issued)["redirectUris"], json::array({c.callback}));
    // A second of the rate budget per round, so each round starts afresh.
    std::this_thread::sleep_for(1100ms);
  }
}

// A refresh whose answer is lost because the program stops right after the
// rotation: the client presents the same refresh token again once the
// program is back. Within the few seconds of grace, with the successor
// unused, the grant lives on as it would have without the restart (it
// used to be revoked); once the successor has been used, the replay ends
// the grant as before.
TEST(OAuthLoadProcess, ARefreshReplayedAfterARestartKeepsTheGrantUntilItsSuccessorIsUsed) {
  RemoteProgram remote;
  start_remote_program(remote, "oauth-restart", "User");
  if (HasFatalFailure() || IsSkipped()) return;
  const std::string& client_token = remote.client_token;
  ClientCredential credential;
  generate_credential(remote, credential);
  if (HasFatalFailure()) return;
  const std::string& client_id = credential.client_id;
  const std::string& secret = credential.secret;
  const auto refresh = [&](const std::string& token) {
    Connection connection(kIngressPort);
    return post_form(connection, "/token",
                     {{"grant_type", "refresh_token"}, {"refresh_token", token}, {"client_id", client_id},
                      {"client_secret", secret}});
  };
  const auto invoke_bare = [](const std::string& command) {
    return json::parse(run_command_line(kOmbrixProgram.string() + " invoke " + command + " 2>/dev/null").out, nullptr,
                       false);
  };
  const auto grant_count = [&] {
    const json listed = invoke_bare("oauth_grant_list");
    return listed.is_object() ? listed.value("grants", json::array()).size() : std::size_t{99};
  };
  const auto restart = [&] {
    if (!remote.ombrix->kill_and_restart()) return false;
    // The tunnel comes back on its own when it was on; the ingress answers
    // once it has.
    for (int i = 0; i < 100; ++i) {
      Connection probe(kIngressPort);
      auto metadata = probe.send(beast::http::verb::get, "/.well-known/oauth-authorization-server", kHost, {}, "");
      if (metadata && metadata->result_int() == 200) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  struct Case {
    const char* what;
    bool successor_used;
    int replay_status;
    std::size_t grants_after;
  };
  for (const Case& c : {Case{"successor unused", false, 200, 1}, Case{"successor used", true, 400, 0}}) {
    SCOPED_TRACE(c.what);
    Connection setup(kIngressPort);
    auto tokens = authorise(setup, client_id, secret, client_token);
    ASSERT_TRUE(tokens);
    ASSERT_EQ(grant_count(), 1u);
    auto rotated = refresh(tokens->refresh);
    ASSERT_TRUE(rotated && rotated->result_int() == 200);
    const auto rotated_at = Clock::now();
    std::string newest = json::parse(rotated->body())["refresh_token"];
    if (c.successor_used) {
      auto onward = refresh(newest);
      ASSERT_TRUE(onward && onward->result_int() == 200);
      newest = json::parse(onward->body())["refresh_token"];
    }
    ASSERT_TRUE(restart()) << remote.ombrix->skip_reason();
    auto replay = refresh(tokens->refresh);
    const double after_s = std::chrono::duration<double>(Clock::now() - rotated_at).count();
    std::printf("%s: replayed %.1f s after the rotation, across a restart: %d\n", c.what, after_s,
                replay ? replay->result_int() : 0);
    if (after_s >= 4.5) GTEST_SKIP() << "the restart took longer than the refresh grace";
    ASSERT_TRUE(replay);
    EXPECT_EQ(replay->result_int(), c.replay_status) << replay->body();
    EXPECT_EQ(grant_count(), c.grants_after);
    if (c.replay_status == 200) {
      // The answer's pair works.
      auto next = refresh(json::parse(replay->body())["refresh_token"]);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->result_int(), 200) << next->body();
      ASSERT_EQ(invoke_bare("oauth_grant_revoke_all"), json({{"revokedCount", 1}}));
    } else {
      EXPECT_EQ(replay->body(), R"({"error":"invalid_grant"})");
      auto next = refresh(newest);
      ASSERT_TRUE(next);
      EXPECT_EQ(next->result_int(), 400);
    }
  }
}

}  // namespace
