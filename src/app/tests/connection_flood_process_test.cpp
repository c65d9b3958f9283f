// The real program's two listeners (the local one and the tunnel ingress)
// flooded at once by slow-loris clients, sending their header a byte a
// second, and by clients that open connections, send nothing and reopen as
// soon as they are closed: the health endpoint and an authorised MCP ping
// keep answering, and the program's memory stays bounded.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <string>
#include <thread>
#include <vector>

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

}  // namespace
