// The real program's two listeners (the local one and the tunnel ingress)
// flooded at once by slow-loris clients, sending their header a byte a
// second, and by clients that open connections, send nothing and reopen as
// soon as they are closed: the health endpoint and an authorised MCP ping
// keep answering, and the program's memory stays bounded. Likewise under
// hundreds of clients that read their 503 and keep the socket open, and
// under a thousand that connect and never send or read anything. And
// thousands of honest clients at once are served, not refused.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <nlohmann/json.hpp>

#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;
using Clock = std::chrono::steady_clock;

constexpr unsigned short kLocalPort = 17688;
constexpr unsigned short kIngressPort = 17689;
constexpr int kSlowClientsPerListener = 200;
constexpr int kReopeningClientsPerListener = 200;
// A connection that has not begun a request by then is closed.
constexpr auto kRequestStartTimeout = 5s;
// How soon a request counts as answered at once beside a flood: over ten
// times the slowest answer measured here under the sanitizers (0.2 s), so
// it holds at several times that load, and half of what a request kept
// waiting behind the flood would wait (its connections go only at their
// timeout).
constexpr auto kAnsweredAtOnce = kRequestStartTimeout / 2;

using ombrix::test_support::invoke_input;

int open_socket(unsigned short port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// The hostile clients, all on one thread until destroyed. Every closed
// connection is opened again at once, so the pressure never lets up.
class Flood {
 public:
  Flood() {
    for (unsigned short port : {kLocalPort, kIngressPort}) {
      for (int i = 0; i < kSlowClientsPerListener; ++i) clients_.push_back({port, true});
      for (int i = 0; i < kReopeningClientsPerListener; ++i) clients_.push_back({port, false});
    }
    for (std::size_t i = 0; i < clients_.size(); ++i) {
      // Spread over the second, so the slow bytes do not arrive in bursts.
      clients_[i].next_byte = Clock::now() + std::chrono::milliseconds(i * 1000 / clients_.size());
      reopen(clients_[i]);
    }
    thread_ = std::thread([this] { run(); });
  }
  ~Flood() {
    stop_ = true;
    thread_.join();
    for (Client& client : clients_) {
      if (client.fd >= 0) ::close(client.fd);
    }
  }
  long reopened() const { return reopened_.load(); }

 private:
  struct Client {
    unsigned short port;
    bool slow;
    int fd = -1;
    std::size_t sent = 0;
    Clock::time_point next_byte{};
  };

  // A header that never ends: after the request line it trickles one long
  // header field.
  static char byte_at(std::size_t offset) {
    static const std::string kStart = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: ";
    return offset < kStart.size() ? kStart[offset] : 'a';
  }

  void reopen(Client& client) {
    if (client.fd >= 0) {
      ::close(client.fd);
      ++reopened_;
    }
    client.fd = open_socket(client.port, false);
    client.sent = 0;
  }

  void run() {
    std::vector<pollfd> watched(clients_.size());
    char sink[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        if (clients_[i].fd < 0) reopen(clients_[i]);
        watched[i] = {clients_[i].fd, POLLIN, 0};
      }
      ::poll(watched.data(), watched.size(), 20);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < clients_.size(); ++i) {
        Client& client = clients_[i];
        if (watched[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          const ssize_t n = ::recv(client.fd, sink, sizeof sink, MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            reopen(client);
            continue;
          }
        }
        if (client.slow && now >= client.next_byte) {
          client.next_byte += 1s;
          const char byte = byte_at(client.sent);
          if (::send(client.fd, &byte, 1, MSG_DONTWAIT | MSG_NOSIGNAL) == 1) {
            ++client.sent;
          } else if (errno == EPIPE || errno == ECONNRESET) {
            reopen(client);
          }
        }
      }
    }
  }

  std::vector<Client> clients_;
  std::atomic<bool> stop_{false};
  std::atomic<long> reopened_{0};
  std::thread thread_;
};

// One request on a connection of its own: what came back until `expected`
// arrived, the connection closed, or a user would stop waiting.
std::string exchange(unsigned short port, const std::string& request, const std::string& expected) {
  const int fd = open_socket(port, true);
  if (fd < 0) return "";
  const timeval patience{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  std::string reply;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    // The answers asked for are small and end the connection.
    while (reply.find(expected) == std::string::npos) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      reply.append(chunk, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Answered 200 with `expected` in the answer.
bool answered(unsigned short port, const std::string& request, const std::string& expected) {
  const std::string reply = exchange(port, request, expected);
  return reply.rfind("HTTP/1.1 200 ", 0) == 0 && reply.find(expected) != std::string::npos;
}

constexpr const char* kHealthy = R"("status":"ok")";
constexpr const char* kPong = R"("result":{})";

struct Tally {
  int sent = 0;
  int answered = 0;
  void add(bool ok) {
    ++sent;
    answered += ok ? 1 : 0;
  }
  double share() const { return sent == 0 ? 0.0 : static_cast<double>(answered) / sent; }
};

std::string health_request(unsigned short port) {
  return "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
}

std::string ping_request(const std::string& token) {
  const std::string body = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:17688\r\nConnection: close\r\n"
         "Authorization: Bearer " + token + "\r\n"
         "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(ConnectionFloodProcess, HealthAndPingKeepAnsweringUnderSlowAndReopeningClients) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(invoke_input("ai_connection_enable", {{"enabled", true}}).is_object());
  const json created = invoke_input("client_token_create", {{"displayName", "Flood probe"}});
  ASSERT_TRUE(created.contains("plaintextToken")) << created;
  const std::string token = created["plaintextToken"].get<std::string>();
  const std::string ping = ping_request(token);
  // The probes work on a quiet program, so whatever fails later is the flood.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(answered(kLocalPort, health_request(kLocalPort), kHealthy));
    ASSERT_TRUE(answered(kIngressPort, health_request(kIngressPort), kHealthy));
    ASSERT_TRUE(answered(kLocalPort, ping, kPong)) << exchange(kLocalPort, ping, kPong);
  }
  const long resident_before = resident_kib(app.pid());

  Tally local_health, ingress_health, local_ping;
  long resident_peak = resident_before;
  long reopened = 0;
  {
    Flood flood;
    // Long enough for every slow client to be past any grace it gets.
    std::this_thread::sleep_for(3s);
    const auto until = Clock::now() + 12s;
    // Each kind of probe on a thread of its own, as independent users.
    auto probe = [until](Tally& tally, unsigned short port, const std::string& request, const char* expected) {
      while (Clock::now() < until) {
        tally.add(answered(port, request, expected));
        std::this_thread::sleep_for(100ms);
      }
    };
    std::thread local_probe(probe, std::ref(local_health), kLocalPort, health_request(kLocalPort), kHealthy);
    std::thread ingress_probe(probe, std::ref(ingress_health), kIngressPort, health_request(kIngressPort), kHealthy);
    std::thread ping_probe(probe, std::ref(local_ping), kLocalPort, ping, kPong);
    while (Clock::now() < until) {
      resident_peak = std::max(resident_peak, resident_kib(app.pid()));
      std::this_thread::sleep_for(100ms);
    }
    for (std::thread* thread : {&local_probe, &ingress_probe, &ping_probe}) thread->join();
    reopened = flood.reopened();
  }
  std::printf("probes answered under the flood: health %d/%d on %u, %d/%d on %u; ping %d/%d; "
              "%ld connections reopened; resident %ld KiB before, %ld KiB at most\n",
              local_health.answered, local_health.sent, kLocalPort, ingress_health.answered, ingress_health.sent,
              kIngressPort, local_ping.answered, local_ping.sent, reopened, resident_before, resident_peak);
  EXPECT_GE(local_health.sent, 10);
  EXPECT_GE(local_health.share(), 0.95);
  EXPECT_GE(ingress_health.share(), 0.95);
  EXPECT_GE(local_ping.share(), 0.95);
  // Connections cost the program a bounded amount, however many come and go
  // (tens of thousands here: a few KiB kept by each would show). The bound
  // leaves room for the address sanitizer's quarantine of freed memory.
  EXPECT_LT(resident_peak - resident_before, 320 * 1024) << "KiB grown under the flood";
  // And once the flood is gone the listeners are quiet and answer at once.
  EXPECT_TRUE(answered(kIngressPort, health_request(kIngressPort), kHealthy));
  EXPECT_TRUE(answered(kLocalPort, ping, kPong));
}

// 2,000 clients connect at once and then each sends one request: every one
// reads a complete HTTP answer, its health or a 503 with Retry-After. Those
// beyond the cap used to be closed with nothing sent, or reset.
TEST(ConnectionFloodProcess, TwoThousandSimultaneousConnectionsAreEachAnswered) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  constexpr std::size_t kClients = 2000;
  if (files.rlim_cur < kClients + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, kClients + 256);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  ASSERT_GE(files.rlim_cur, kClients + 64) << "too few descriptors for the clients";
  struct Client {
    int fd = -1;
    bool sent = false;
    bool closed = false;
    std::string reply;
  };
  std::vector<Client> clients(kClients);
  for (Client& client : clients) {
    client.fd = open_socket(kLocalPort, false);
    ASSERT_GE(client.fd, 0);
  }
  const std::string request = health_request(kLocalPort);
  std::vector<pollfd> watched(kClients);
  std::size_t open_clients = kClients;
  const auto deadline = Clock::now() + 60s;
  char chunk[4096];
  while (open_clients > 0 && Clock::now() < deadline) {
    for (std::size_t i = 0; i < kClients; ++i) {
      const short events = clients[i].closed ? 0 : (clients[i].sent ? POLLIN : POLLOUT);
      watched[i] = {clients[i].closed ? -1 : clients[i].fd, events, 0};
    }
    ::poll(watched.data(), watched.size(), 100);
    for (std::size_t i = 0; i < kClients; ++i) {
      Client& client = clients[i];
      if (client.closed || watched[i].revents == 0) continue;
      if (!client.sent && (watched[i].revents & POLLOUT)) {
        // A connection still in the backlog is writable: the kernel takes
        // the request, and the program reads it once it accepts.
        client.sent = ::send(client.fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                      static_cast<ssize_t>(request.size());
        if (!client.sent) {
          client.closed = true;
          --open_clients;
        }
        continue;
      }
      const ssize_t n = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        client.reply.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        client.closed = true;
        --open_clients;
      }
    }
  }
  int served = 0, busy = 0, other = 0;
  std::string example;
  for (Client& client : clients) {
    const bool complete = client.reply.find("\r\n\r\n") != std::string::npos;
    if (complete && client.reply.rfind("HTTP/1.1 200 ", 0) == 0 && client.reply.find(kHealthy) != std::string::npos) {
      ++served;
    } else if (complete && client.reply.rfind("HTTP/1.1 503 ", 0) == 0 &&
               client.reply.find("Retry-After: 1\r\n") != std::string::npos) {
      ++busy;
    } else {
      ++other;
      if (example.empty()) example = client.reply.empty() ? "(nothing)" : client.reply.substr(0, 200);
    }
    ::close(client.fd);
  }
  std::printf("%zu simultaneous connections: %d answered 200, %d answered 503 with Retry-After, %d without a "
              "complete answer\n",
              kClients, served, busy, other);
  EXPECT_EQ(other, 0) << "for example: " << example;
  EXPECT_GT(served, 0);
}

// The program runs with the soft descriptor limit of a desktop session,
// whatever this test runs with, so a listener that keeps a descriptor per
// hostile client would run out as a user's would. The test itself needs more.
constexpr rlim_t kDesktopDescriptorLimit = 1024;

// Sets the soft limit on open descriptors, at most to the hard one; the
// limit then in force.
rlim_t set_descriptor_limit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  files.rlim_cur = std::min(wanted, files.rlim_max);
  if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return 0;
  return files.rlim_cur;
}

namespace asio = boost::asio;
namespace http = boost::beast::http;

// One connection kept open across requests, as an MCP client keeps it.
class KeepAliveClient {
 public:
  struct Reply {
    int status = 0;  // 0: the connection failed, closed or stayed silent for a second
    std::string body;
    Clock::duration took{};
  };

  explicit KeepAliveClient(unsigned short port) : port_(port), stream_(io_) {
    stream_.socket().connect({asio::ip::make_address("127.0.0.1"), port});
  }

  Reply get(const std::string& target) { return exchange(http::verb::get, target, "", ""); }
  Reply post_mcp(const std::string& body, const std::string& token) {
    return exchange(http::verb::post, "/mcp", body, token);
  }

 private:
  Reply exchange(http::verb method, const std::string& target, const std::string& body, const std::string& token) {
    const auto started = Clock::now();
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
    if (!body.empty()) {
      request.set(http::field::content_type, "application/json");
      request.set(http::field::accept, "application/json, text/event-stream");
    }
    request.body() = body;
    request.prepare_payload();
    // Asynchronous on the test's own thread, for the stream's deadline.
    boost::system::error_code ec;
    http::response<http::string_body> response;
    stream_.expires_after(kAnsweredAtOnce);
    http::async_write(stream_, request, [&](boost::system::error_code written, std::size_t) {
      ec = written;
      if (ec) return;
      http::async_read(stream_, buffer_, response, [&](boost::system::error_code read, std::size_t) { ec = read; });
    });
    io_.restart();
    io_.run();
    Reply reply;
    reply.took = Clock::now() - started;
    if (ec || !response.keep_alive()) return reply;
    reply.status = static_cast<int>(response.result_int());
    reply.body = response.body();
    return reply;
  }

  unsigned short port_;
  asio::io_context io_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
};

// Clients that connect all at once, read whatever the listener sends them
// and keep their socket open until told to stop, as a client does that
// reads its 503 and never lets go. Each notes what it read and when.
class HoldingReaders {
 public:
  struct Outcome {
    unsigned short port = 0;
    std::string received;
    Clock::duration first_byte_after{};  // since its connect, when anything came
    Clock::duration closed_after{};      // since its connect, when the server closed
    bool closed = false;
  };

  HoldingReaders(const std::vector<unsigned short>& ports, int per_port) {
    for (unsigned short port : ports) {
      for (int i = 0; i < per_port; ++i) {
        Reader reader;
        reader.outcome.port = port;
        reader.connected = Clock::now();
        reader.fd = open_socket(port, false);
        readers_.push_back(std::move(reader));
      }
    }
    thread_ = std::thread([this] { run(); });
  }
  ~HoldingReaders() {
    stop();
    for (Reader& reader : readers_) {
      if (reader.fd >= 0) ::close(reader.fd);
    }
  }
  bool all_open() const {
    return std::all_of(readers_.begin(), readers_.end(), [](const Reader& r) { return r.fd >= 0; });
  }
  // Stops reading (the sockets stay open until destruction) and tells what
  // each reader saw.
  std::vector<Outcome> stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::vector<Outcome> outcomes;
    for (const Reader& reader : readers_) outcomes.push_back(reader.outcome);
    return outcomes;
  }

 private:
  struct Reader {
    int fd = -1;
    Clock::time_point connected;
    Outcome outcome;
  };

  void run() {
    std::vector<pollfd> watched(readers_.size());
    char chunk[4096];
    while (!stop_) {
      for (std::size_t i = 0; i < readers_.size(); ++i) {
        const bool done = readers_[i].fd < 0 || readers_[i].outcome.closed;
        watched[i] = {done ? -1 : readers_[i].fd, POLLIN, 0};
      }
      ::poll(watched.data(), watched.size(), 10);
      const auto now = Clock::now();
      for (std::size_t i = 0; i < readers_.size(); ++i) {
        if (watched[i].revents == 0) continue;
        Reader& reader = readers_[i];
        const ssize_t n = ::recv(reader.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n > 0) {
          if (reader.outcome.received.empty()) reader.outcome.first_byte_after = now - reader.connected;
          reader.outcome.received.append(chunk, static_cast<std::size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          reader.outcome.closed = true;
          reader.outcome.closed_after = now - reader.connected;
        }
      }
    }
  }

  std::vector<Reader> readers_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

bool is_complete_503(const std::string& reply) {
  return reply.rfind("HTTP/1.1 503 ", 0) == 0 && reply.find("\r\n\r\n") != std::string::npos &&
         reply.find("Retry-After: 1\r\n") != std::string::npos;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const std::string kPingBody = R"({"jsonrpc":"2.0","id":7,"method":"ping"})";

// 500 clients on each listener connect at once, read the 503 they are
// answered and keep their sockets open. A user's request 0.2 s later is
// answered at once on both listeners; a keep-alive MCP client and a
// keep-alive client of the ingress, admitted before, keep being served on
// their own connections throughout; and the connections admitted among the
// flood still close at their 5 s timeout, not later. The readers hold on
// until the last of those has closed.
TEST(ConnectionFloodProcess, ClientsHoldingTheir503DelayNobodyElse) {
  constexpr int kReadersPerListener = 500;
  set_descriptor_limit(kDesktopDescriptorLimit);
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const rlim_t wanted = 2 * kReadersPerListener + 256;
  ASSERT_GE(set_descriptor_limit(wanted), wanted) << "too few descriptors for the clients";
  ASSERT_TRUE(invoke_input("ai_connection_enable", {{"enabled", true}}).is_object());
  const json created = invoke_input("client_token_create", {{"displayName", "Keep-alive probe"}});
  ASSERT_TRUE(created.contains("plaintextToken")) << created;
  const std::string token = created["plaintextToken"].get<std::string>();

  KeepAliveClient mcp(kLocalPort);
  KeepAliveClient ingress(kIngressPort);
  ASSERT_EQ(mcp.post_mcp(kPingBody, token).status, 200);
  ASSERT_EQ(ingress.get("/health").status, 200);

  const auto flood_started = Clock::now();
  HoldingReaders readers({kLocalPort, kIngressPort}, kReadersPerListener);
  ASSERT_TRUE(readers.all_open());
  std::this_thread::sleep_until(flood_started + 200ms);
  for (unsigned short port : {kLocalPort, kIngressPort}) {
    const auto asked = Clock::now();
    EXPECT_TRUE(answered(port, health_request(port), kHealthy)) << "port " << port;
    const auto took = Clock::now() - asked;
    std::printf("GET /health on %u, 0.2 s into the flood: answered in %.3f s\n", port, seconds(took));
    EXPECT_LT(took, kAnsweredAtOnce) << "port " << port;
  }

  // The keep-alive clients ask every 100 ms on their own connections until
  // every connection admitted during the flood has met its timeout.
  const auto measured_until = flood_started + kRequestStartTimeout + 1500ms;
  int exchanges = 0, failed = 0;
  Clock::duration slowest{};
  while (Clock::now() < measured_until) {
    const KeepAliveClient::Reply pong = mcp.post_mcp(kPingBody, token);
    const KeepAliveClient::Reply health = ingress.get("/health");
    exchanges += 2;
    if (pong.status != 200 || pong.body.find(kPong) == std::string::npos) ++failed;
    if (health.status != 200 || health.body.find(kHealthy) == std::string::npos) ++failed;
    slowest = std::max({slowest, pong.took, health.took});
    std::this_thread::sleep_for(100ms);
  }
  std::printf("keep-alive clients during the flood: %d of %d exchanges failed, slowest %.3f s\n", failed, exchanges,
              seconds(slowest));
  EXPECT_EQ(failed, 0);
  EXPECT_LT(slowest, kAnsweredAtOnce);

  // Every reader had its 503, or was admitted and closed at its timeout;
  // either way by the time the timeout allows, never later.
  int refused = 0, timed_out = 0;
  Clock::duration last_released{};
  for (const HoldingReaders::Outcome& outcome : readers.stop()) {
    SCOPED_TRACE("a reader on port " + std::to_string(outcome.port));
    if (outcome.received.empty()) {
      ASSERT_TRUE(outcome.closed) << "neither answered nor closed";
      EXPECT_GT(outcome.closed_after, kRequestStartTimeout - 500ms) << "closed before its timeout";
      last_released = std::max(last_released, outcome.closed_after);
      ++timed_out;
    } else {
      ASSERT_TRUE(is_complete_503(outcome.received)) << outcome.received;
      last_released = std::max(last_released, outcome.first_byte_after);
      ++refused;
    }
  }
  std::printf("%d readers on each listener: %d answered 503, %d admitted and closed at their timeout; "
              "the last released %.3f s after connecting\n",
              kReadersPerListener, refused, timed_out, seconds(last_released));
  EXPECT_GT(refused, 0);
  EXPECT_GT(timed_out, 0);
  EXPECT_LT(last_released, kRequestStartTimeout + kAnsweredAtOnce);
}

// 1,000 sockets on each listener that connect and never send or read a
// byte. A user's MCP request that arrives complete behind them is answered
// at once on both listeners, and so is the health check; once they
// are gone both listeners answer as before.
TEST(ConnectionFloodProcess, AThousandSilentSocketsOnEachListenerDelayNoRequest) {
  constexpr int kSilentPerListener = 1000;
  set_descriptor_limit(kDesktopDescriptorLimit);
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const rlim_t wanted = 2 * kSilentPerListener + 256;
  ASSERT_GE(set_descriptor_limit(wanted), wanted) << "too few descriptors for the clients";
  ASSERT_TRUE(invoke_input("ai_connection_enable", {{"enabled", true}}).is_object());
  const json created = invoke_input("client_token_create", {{"displayName", "Silent flood probe"}});
  ASSERT_TRUE(created.contains("plaintextToken")) << created;
  const std::string ping = ping_request(created["plaintextToken"].get<std::string>());
  // Without an access token the ingress answers MCP with its bearer
  // challenge: an answer from the whole chain behind the listener.
  const std::string ingress_mcp = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:17689\r\nConnection: close\r\n"
                                  "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n"
                                  "Content-Length: " + std::to_string(kPingBody.size()) + "\r\n\r\n" + kPingBody;
  struct Probe {
    const char* label;
    unsigned short port;
    std::string request;
    const char* expected_status;
    const char* expected;
  };
  const std::vector<Probe> probes = {
      {"POST /mcp on 17688", kLocalPort, ping, "HTTP/1.1 200 ", kPong},
      {"POST /mcp on 17689", kIngressPort, ingress_mcp, "HTTP/1.1 401 ", "\r\n\r\n"},
      {"GET /health on 17688", kLocalPort, health_request(kLocalPort), "HTTP/1.1 200 ", kHealthy},
      {"GET /health on 17689", kIngressPort, health_request(kIngressPort), "HTTP/1.1 200 ", kHealthy},
  };
  auto check = [](const Probe& probe, const char* when) {
    const auto asked = Clock::now();
    const std::string reply = exchange(probe.port, probe.request, probe.expected);
    const auto took = Clock::now() - asked;
    std::printf("%s %s: answered in %.3f s\n", probe.label, when, seconds(took));
    EXPECT_EQ(reply.rfind(probe.expected_status, 0), 0u) << probe.label << " " << when << ": " << reply;
    EXPECT_NE(reply.find(probe.expected), std::string::npos) << probe.label << " " << when << ": " << reply;
    EXPECT_LT(took, kAnsweredAtOnce) << probe.label << " " << when;
  };
  for (const Probe& probe : probes) check(probe, "before the flood");

  std::vector<int> silent;
  for (unsigned short port : {kLocalPort, kIngressPort}) {
    for (int i = 0; i < kSilentPerListener; ++i) silent.push_back(open_socket(port, false));
  }
  ASSERT_TRUE(std::all_of(silent.begin(), silent.end(), [](int fd) { return fd >= 0; }));
  for (const Probe& probe : probes) check(probe, "behind the silent sockets");
  for (int fd : silent) ::close(fd);
  for (const Probe& probe : probes) check(probe, "after them");
}

// Clients that connect all at the same moment and each send one complete
// request as soon as its connection is writable, as an agent framework does
// that fans out parallel calls: what each read, and how it ended.
class Burst {
 public:
  struct Kind {
    unsigned short port;
    std::string request;
    const char* expected;  // in the body of a 200
  };
  struct Tally {
    int clients = 0;
    int served_in_time = 0;  // 200 with the expected body, complete, within `in_time`
    int served_late = 0;
    int refused = 0;  // a complete 503
    int reset = 0;    // a reset or broken pipe, at any point
    int unanswered = 0;
    Clock::duration slowest_served{};
  };

  // `kinds` in turn, `clients` in all, each sending its request once
  // `send_after` has passed since they all connected; waits at most
  // `patience` for the answers.
  static std::map<unsigned short, Tally> run(const std::vector<Kind>& kinds, std::size_t clients,
                                             Clock::duration send_after, Clock::duration in_time,
                                             Clock::duration patience) {
    std::vector<Client> all(clients);
    const int poller = ::epoll_create1(EPOLL_CLOEXEC);
    const auto started = Clock::now();
    for (std::size_t i = 0; i < clients; ++i) {
      all[i].kind = &kinds[i % kinds.size()];
      all[i].fd = open_socket(all[i].kind->port, false);
      if (all[i].fd < 0) {
        all[i].ended = true;
        continue;
      }
      epoll_event watch{};
      watch.events = EPOLLOUT | EPOLLIN;
      watch.data.u64 = i;
      ::epoll_ctl(poller, EPOLL_CTL_ADD, all[i].fd, &watch);
    }
    std::size_t left = static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const Client& c) { return !c.ended; }));
    std::this_thread::sleep_for(send_after);
    std::vector<epoll_event> ready(1024);
    char chunk[4096];
    while (left > 0 && Clock::now() < started + patience) {
      const int n = ::epoll_wait(poller, ready.data(), static_cast<int>(ready.size()), 50);
      for (int e = 0; e < n; ++e) {
        const std::size_t i = ready[e].data.u64;
        Client& client = all[i];
        if (client.ended) continue;
        const std::string& request = client.kind->request;
        if (client.sent < request.size() && (ready[e].events & EPOLLOUT)) {
          const ssize_t sent = ::send(client.fd, request.data() + client.sent, request.size() - client.sent,
                                      MSG_NOSIGNAL | MSG_DONTWAIT);
          if (sent > 0) client.sent += static_cast<std::size_t>(sent);
          if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.end(errno, started);
          if (client.sent == request.size()) {
            epoll_event watch{};
            watch.events = EPOLLIN;
            watch.data.u64 = i;
            ::epoll_ctl(poller, EPOLL_CTL_MOD, client.fd, &watch);
          }
        }
        if (!client.ended && (ready[e].events & (EPOLLIN | EPOLLHUP | EPOLLERR))) {
          const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, MSG_DONTWAIT);
          if (got > 0) {
            client.reply.append(chunk, static_cast<std::size_t>(got));
          } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            client.end(got == 0 ? 0 : errno, started);
          }
        }
        if (client.ended) --left;
      }
    }
    ::close(poller);
    std::map<unsigned short, Tally> tallies;
    for (Client& client : all) {
      Tally& tally = tallies[client.kind->port];
      ++tally.clients;
      const bool complete = client.reply.find("\r\n\r\n") != std::string::npos;
      if (client.error == ECONNRESET || client.error == EPIPE) {
        ++tally.reset;
      } else if (complete && client.reply.rfind("HTTP/1.1 200 ", 0) == 0 &&
                 client.reply.find(client.kind->expected) != std::string::npos) {
        ++(client.answered_after <= in_time ? tally.served_in_time : tally.served_late);
        tally.slowest_served = std::max(tally.slowest_served, client.answered_after);
      } else if (complete && client.reply.rfind("HTTP/1.1 503 ", 0) == 0) {
        ++tally.refused;
      } else {
        ++tally.unanswered;
      }
      if (client.fd >= 0) ::close(client.fd);
    }
    return tallies;
  }

 private:
  struct Client {
    const Kind* kind = nullptr;
    int fd = -1;
    std::size_t sent = 0;
    std::string reply;
    bool ended = false;
    int error = 0;
    Clock::duration answered_after{};
    void end(int why, Clock::time_point started) {
      ended = true;
      error = why;
      answered_after = Clock::now() - started;
    }
  };
};

// Thousands of clients on each listener connect at the same moment, each
// with a complete request (the health check, and on the local listener
// authorised MCP pings too): nearly every one is answered 200 within 5 s and
// none is reset. They used to be answered 503 beyond the few the listener
// serves at once. The program starts with a desktop session's descriptor
// limit, which it has to raise for such a burst.
TEST(ConnectionFloodProcess, BurstsOfCompleteRequestsOnBothListenersAreServed) {
  constexpr std::size_t kLargestBurst = 5000;  // on each listener
  set_descriptor_limit(kDesktopDescriptorLimit);
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  const rlim_t wanted = 2 * kLargestBurst + 256;
  ASSERT_GE(set_descriptor_limit(wanted), wanted) << "too few descriptors for the clients";
  ASSERT_TRUE(invoke_input("ai_connection_enable", {{"enabled", true}}).is_object());
  const json created = invoke_input("client_token_create", {{"displayName", "Burst probe"}});
  ASSERT_TRUE(created.contains("plaintextToken")) << created;
  // In turn, so each listener has as many of each.
  const std::vector<Burst::Kind> kinds = {
      {kLocalPort, health_request(kLocalPort), kHealthy},
      {kIngressPort, health_request(kIngressPort), kHealthy},
      {kLocalPort, ping_request(created["plaintextToken"].get<std::string>()), kPong},
      {kIngressPort, health_request(kIngressPort), kHealthy},
  };
  // Requests sent as each connection is ready, and once all are connected,
  // as a client does that first opens its pool of connections.
  const struct {
    std::size_t per_listener;
    std::chrono::milliseconds send_after;
  } bursts[] = {{2000, 0ms}, {2000, 200ms}, {kLargestBurst, 0ms}, {kLargestBurst, 200ms}};
  const long resident_before = resident_kib(app.pid());
  std::atomic<long> resident_peak{resident_before};
  std::atomic<bool> bursting{true};
  std::thread sampler([&] {
    while (bursting) {
      resident_peak = std::max(resident_peak.load(), resident_kib(app.pid()));
      std::this_thread::sleep_for(20ms);
    }
  });
  for (const auto& burst : bursts) {
    const std::size_t per_listener = burst.per_listener;
    SCOPED_TRACE(std::to_string(per_listener) + " clients on each listener at once, sending after " +
                 std::to_string(burst.send_after.count()) + " ms");
    const auto tallies = Burst::run(kinds, 2 * per_listener, burst.send_after, 5s, 8s);
    for (const auto& [port, tally] : tallies) {
      std::printf("%d clients at once on %u (as many on the other), sending after %lld ms: %d answered 200 within "
                  "5 s (slowest %.3f s), %d later, %d answered 503, %d reset, %d without an answer\n",
                  tally.clients, port, static_cast<long long>(burst.send_after.count()), tally.served_in_time, seconds(tally.slowest_served), tally.served_late,
                  tally.refused, tally.reset, tally.unanswered);
      EXPECT_GE(tally.served_in_time, tally.clients * 99 / 100) << "port " << port;
      EXPECT_EQ(tally.reset, 0) << "port " << port;
    }
  }
  bursting = false;
  sampler.join();
  std::printf("resident %ld KiB before the bursts, %ld KiB at most\n", resident_before, resident_peak.load());
  // Thousands waiting at once cost a bounded amount; the bound leaves room
  // for the address sanitizer's quarantine of freed memory.
  EXPECT_LT(resident_peak.load() - resident_before, 320 * 1024) << "KiB grown in the bursts";
}

}  // namespace
