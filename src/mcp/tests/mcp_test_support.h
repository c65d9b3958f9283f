/*
 * Serves a real McpHub over a loopback socket, so that a test covers the whole way from request
 * bytes to response. ServedMcp wires registry, sink, credentials and shutdown token together and
 * is accepting connections when its constructor returns; post_mcp and send_http then connect to
 * its port with the same client token. Tests look behind the answers through the shared
 * integration, which counts its calls, and through the sink, which keeps the audit entries.
 * EventCapture does the same for internal events by replacing the event sink while it lives.
 */
#pragma once
// The MCP endpoint served on an ephemeral loopback port for tests, and a
// blocking HTTP client that sets any header.

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/event_log.h"
#include "http_server/server.h"
#include "mcp/mcp_service.h"
#include "mcp/tests/test_integration.h"
#include "platform/task.h"
#include "test_support/io_runner.h"

namespace ombrix::mcp::testing {

// Keeps audit entries in the order in which they were recorded. The mutex is needed because the
// server's threads record while the test thread reads.
class CapturingSink final : public DiagnosticsSink {
 public:
  DiagnosticRecordOutcome record(DiagnosticLogEntry entry) override {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
    return DiagnosticRecordOutcome::Queued;
  }
  // Returns a copy made under the lock, so a test can walk through it while further calls are
  // being recorded.
  std::vector<DiagnosticLogEntry> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DiagnosticLogEntry> entries_;
};

// Captures every internal event while it lives.
class EventCapture {
 public:
  // The installed sink holds `this`, so the object has to stay where it is until the destructor
  // puts the previous sink back; its mutex already rules out copies and moves. Events are not
  // passed on to the previous sink. Nested captures must end in reverse order, or a sink pointing
  // to a dead object would be put back.
  EventCapture() {
    previous_ = set_event_sink([this](const InternalEvent& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
    });
  }
  ~EventCapture() { set_event_sink(previous_); }
  std::vector<InternalEvent> named(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::vector<InternalEvent> found;
    for (const auto& event : events_) {
      if (event.message == message) found.push_back(event);
    }
    return found;
  }
  // The first field of that name wins. An empty optional means that there is no such field, which
  // differs from an empty value.
  static std::optional<std::string> field(const InternalEvent& event, std::string_view name) {
    for (const auto& f : event.fields) {
      if (f.name == name) return f.value;
    }
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<InternalEvent> events_;
  EventSink previous_;
};

inline constexpr const char* kTestToken = "test-token-abcdefghijklmnopqrstuvwxyz0123456";
inline constexpr const char* kTestClientId = "clt_test";

// A credential record whose token is `token`.
inline ClientTokenRecord token_record(std::string client_id, std::string_view token,
                                      ClientTokenState state = ClientTokenState::Active) {
  // The record holds a digest made from the token, not the token itself.
  return ClientTokenRecord{std::move(client_id), "test", new_client_token_digest(token, os_random_source()), "0",
                           std::nullopt, state};
}

// build_mcp_router served on 127.0.0.1:<ephemeral>, with one TestIntegration
// named "test" and one client token kTestToken.
struct ServedMcp {
  // Declared first and so destroyed last: the members below go away while the runner still exists.
  test_support::IoRunner runner{3};
  std::shared_ptr<McpRegistry> registry = std::make_shared<McpRegistry>();
  std::shared_ptr<TestIntegration> integration = std::make_shared<TestIntegration>("test");
  std::shared_ptr<CapturingSink> sink = std::make_shared<CapturingSink>();
  ClientCredentialSet credentials = ClientCredentialSet::new_locked();
  CancellationToken shutdown;
  unsigned short port = 0;
  TaskHandle serving;

  explicit ServedMcp(std::chrono::steady_clock::duration tool_call_timeout = std::chrono::seconds(30)) {
    (void)registry->register_integrations(integration);
    credentials.rebuild({token_record(kTestClientId, kTestToken)});
    McpServiceConfig config = McpServiceConfig::make({boost::asio::ip::make_address("127.0.0.1"), 0});
    config.credentials = credentials;
    config.shutdown = shutdown;
    config.tool_call_timeout = tool_call_timeout;
    auto hub = std::make_shared<McpHub>(McpHub{registry, sink});
    // Port 0 lets the system choose a free one. The acceptor listens from its construction on, so
    // a client may connect before the serving task has run. The port has to be read before the
    // acceptor is moved away.
    boost::asio::ip::tcp::acceptor acceptor(runner.context(), {boost::asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    serving = spawn_task(runner.executor(),
                         http::serve(std::move(acceptor), build_mcp_router(config, hub).into_handler(), shutdown));
  }
  // The cancel has to come first: without it the serving task has no reason to end and the wait
  // would last its full ten seconds.
  ~ServedMcp() {
    shutdown.cancel();
    serving.wait_blocking(std::chrono::seconds(10));
  }
};

struct Reply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names

  // Throws when the body is not JSON, an empty body included, so check for empty answers through
  // `body`.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // The header's value, "" when absent.
  std::string header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// Headers of a well-formed MCP POST are sent unless `changes` names them: the
// first change of a name replaces its default (std::nullopt: removes it),
// further changes of the same name add more headers.
using HeaderChanges = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline Reply send_http(unsigned short port, boost::beast::http::verb method, const std::string& target,
                       std::string body, const HeaderChanges& changes) {
  namespace beast = boost::beast;
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  beast::http::request<beast::http::string_body> request(method, target, 11);
  request.set(beast::http::field::host, "127.0.0.1:" + std::to_string(port));
  request.set(beast::http::field::accept, "application/json, text/event-stream");
  request.set(beast::http::field::content_type, "application/json");
  request.set(beast::http::field::authorization, std::string("Bearer ") + kTestToken);
  // Names are compared here exactly as spelled, while erase matches them in any case. Spell a
  // repeated header the same way each time, or the later spelling removes the earlier value.
  std::vector<std::string> replaced;
  for (const auto& [name, value] : changes) {
    // The first change of a name replaces the default; later ones add.
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
      request.erase(name);
      replaced.push_back(name);
    }
    // insert adds a field beside those of the same name, where set would replace them; that is how
    // a request gets a header twice.
    if (value) request.insert(name, *value);
  }
  request.body() = std::move(body);
  // Sets Content-Length from the body, so it must follow the assignment above.
  request.prepare_payload();
  beast::http::write(socket, request);
  beast::flat_buffer buffer;
  beast::http::response_parser<beast::http::string_body> parser;
  // Raises the parser's default limit for response bodies, so a large answer is read in full.
  parser.body_limit(64 * 1024 * 1024);
  // The answer to a HEAD request may announce a length but carries no body; without this the read
  // would wait for bytes that never come.
  if (method == beast::http::verb::head) parser.skip(true);
  beast::http::read(socket, buffer, parser);
  const auto& response = parser.get();
  Reply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.body = response.body();
  for (const auto& header : response) {
    std::string name(header.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A header that comes more than once keeps its last value.
    reply.headers[name] = std::string(header.value());
  }
  return reply;
}

inline Reply post_mcp(unsigned short port, std::string body, const HeaderChanges& changes = {}) {
  return send_http(port, boost::beast::http::verb::post, "/mcp", std::move(body), changes);
}

// A JSON-RPC request text.
inline std::string rpc(std::string_view method, const nlohmann::json& params = nullptr, int id = 1) {
  nlohmann::json message{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // Null leaves "params" out altogether, while an empty object is sent as one; the server's checks
  // tell the two apart.
  if (!params.is_null()) message["params"] = params;
  return message.dump();
}

}  // namespace ombrix::mcp::testing
