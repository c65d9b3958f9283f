// The server against clients that misbehave: malformed framing, bodies it
// should never read, too many connections, idle and trickling ones,
// descriptors running out, readers that never read, and handlers that throw.

#include "http_server/server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/event_log.h"
#include "platform/task.h"
#include "test_support/http_client.h"
#include "test_support/io_runner.h"

namespace ombrix::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

struct Served {
  test_support::IoRunner runner;
  CancellationToken shutdown;
  unsigned short port = 0;
  int listener_fd = -1;
  TaskHandle task;

  Served(Handler handler, ServerLimits limits, int threads = 2) : runner(threads) {
    tcp::acceptor acceptor(runner.context(), {asio::ip::make_address("127.0.0.1"), 0});
    port = acceptor.local_endpoint().port();
    listener_fd = acceptor.native_handle();
    task = spawn_task(runner.executor(), serve(std::move(acceptor), std::move(handler), shutdown, limits));
  }
  ~Served() {
    shutdown.cancel();
    if (!task.wait_blocking(5s)) {
      task.abort();
      task.wait_blocking(5s);
    }
  }
};

// "/guarded" refuses in a layer, before its route would read the body;
// every other path echoes the body.
Handler guarded_echo() {
  Router router;
  router.route(Verb::post, "/echo", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return make_response(context.request(), beast::http::status::ok, "text/plain", context.request().body());
  });
  router.route(Verb::post, "/guarded", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return make_response(context.request(), beast::http::status::ok, "", "");
  });
  router.layer([](RequestContext& context, const Handler& next) -> asio::awaitable<Response> {
    if (context.path() == "/guarded") {
      co_return make_response(context.request(), beast::http::status::unauthorized, "", "");
    }
    co_return co_await next(context);
  });
  return router.into_handler();
}

// A raw connection that sends bytes and reads with a deadline.
class RawClient {
 public:
  explicit RawClient(unsigned short port) : socket_(io_) {
    socket_.connect({asio::ip::make_address("127.0.0.1"), port});
  }
  void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes.data(), bytes.size())); }
  // Everything that arrives until the server closes or `limit` passes.
  std::string read_until_closed(std::chrono::milliseconds limit = 2000ms) { return read(limit, std::string::npos); }
  // At least `wanted` bytes, or whatever came before close or `limit`.
  std::string read_some(std::size_t wanted, std::chrono::milliseconds limit = 2000ms) { return read(limit, wanted); }
  bool closed_by_server(std::chrono::milliseconds limit = 2000ms) {
    last_read_ = read(limit, std::string::npos);
    return closed_;
  }
  // What closed_by_server read before the close.
  const std::string& last_read() const { return last_read_; }
  // Sends without raising anything: the server may have closed already.
  void try_send(std::string_view bytes) {
    (void)::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  tcp::socket& socket() { return socket_; }

 private:
  std::string read(std::chrono::milliseconds limit, std::size_t wanted) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char chunk[65536];
    while (got.size() < wanted) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd watched{socket_.native_handle(), POLLIN, 0};
      if (::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      got.append(chunk, static_cast<std::size_t>(n));
    }
    return got;
  }

  asio::io_context io_;
  tcp::socket socket_;
  bool closed_ = false;
  std::string last_read_;
};

TEST(HttpServerLimits, MalformedFramingIsAnsweredAndTheConnectionClosed) {
  ServerLimits limits;
  limits.max_header_bytes = 1024;
  limits.max_body_bytes = 1000;
  Served server(guarded_echo(), limits);
  const struct {
    const char* label;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"not HTTP", "GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"two different Content-Length values",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", "HTTP/1.1 400 "},
      {"Content-Length beside chunked",
       "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
      {"a coding that does not end in chunked", "POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nxyz",
       "HTTP/1.1 400 "},
      {"an expectation the server cannot meet",
       "POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 417 "},
      {"a header over the limit", "GET /echo HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(2000, 'x') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"a declared body over the limit", "POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 1001\r\n\r\n",
       "HTTP/1.1 413 "},
      {"HTTP/1.1 without Host", "POST /echo HTTP/1.1\r\nContent-Length: 2\r\n\r\nok", "HTTP/1.1 400 "},
      {"HTTP/1.1 with two Host lines", "POST /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\nContent-Length: 2\r\n\r\nok",
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    RawClient client(server.port);
    client.send(c.request);
    const std::string answer = client.read_until_closed();
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
}

// HTTP/1.0 has no Host requirement: such a request is still served.
TEST(HttpServerLimits, HostIsRequiredOfHttp11Only) {
  Served server(guarded_echo(), {});
  RawClient client(server.port);
  client.send("POST /echo HTTP/1.0\r\nContent-Length: 2\r\n\r\nok");
  const std::string answer = client.read_until_closed();
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 ", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 2), "ok");
}

TEST(HttpServerLimits, ExpectContinueIsAnsweredOnlyWhenTheBodyIsWanted) {
  Served server(guarded_echo(), {});
  RawClient client(server.port);
  client.send("POST /echo HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(client.read_some(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hello");
  const std::string answer = client.read_some(1, 2000ms);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK", 0), 0u) << answer;
  EXPECT_EQ(answer.substr(answer.size() - 5), "hello");

  // Refused before its body: the final answer comes at once, no 100.
  RawClient refused(server.port);
  refused.send("POST /guarded HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  const std::string final_answer = refused.read_until_closed();
  EXPECT_EQ(final_answer.rfind("HTTP/1.1 401 ", 0), 0u) << final_answer;
}

TEST(HttpServerLimits, ALayerAnswersBeforeTheBodyIsSent) {
  Served server(guarded_echo(), {});
  RawClient client(server.port);
  const auto started = std::chrono::steady_clock::now();
  client.send("POST /guarded HTTP/1.1\r\nHost: a\r\nContent-Length: 8000000\r\n\r\n");
  const std::string answer = client.read_some(12, 2000ms);
  EXPECT_EQ(answer.rfind("HTTP/1.1 401 ", 0), 0u) << answer;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
  // A client that sends the body anyway still reads the whole answer.
  client.send(std::string(1'000'000, 'x'));
  EXPECT_TRUE(client.closed_by_server());
}

// "/hold" answers after a while, so its connection stays busy serving.
Handler holding_echo(std::chrono::milliseconds hold) {
  Router router;
  router.route(Verb::get, "/hold", [hold](RequestContext& context) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
    co_return make_response(context.request(), beast::http::status::ok, "", "");
  });
  router.route(Verb::post, "/echo", [](RequestContext& context) -> asio::awaitable<Response> {
    co_return make_response(context.request(), beast::http::status::ok, "text/plain", context.request().body());
  });
  return router.into_handler();
}

std::string echo_through(RawClient& client) {
  client.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
  return client.read_some(1);
}

// Beyond the cap of busy connections a newcomer waits for room: one whose
// request is on its way is served once a busy one is done, if that comes
// within its wait; else it, like one that never sends, reads a whole 503,
// not a reset, once its wait is up.
TEST(HttpServerLimits, ConnectionsBeyondTheCapOfBusyOnesWaitTheirTurnOrAreRefused) {
  const struct {
    const char* label;
    std::chrono::milliseconds wait;
    std::chrono::milliseconds request_start;  // the longest anyone waits
    const char* eager_status;
  } cases[] = {
      {"a wait shorter than the busy requests", 200ms, 5000ms, "HTTP/1.1 503 "},
      {"a wait longer than the busy requests", 3000ms, 2500ms, "HTTP/1.1 200 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerLimits limits;
    limits.max_connections = 3;
    limits.max_queue_wait = c.wait;
    limits.request_start_timeout = c.request_start;
    Served server(holding_echo(1500ms), limits);
    std::vector<std::unique_ptr<RawClient>> busy;
    for (int i = 0; i < 3; ++i) {
      busy.push_back(std::make_unique<RawClient>(server.port));
      busy.back()->send("GET /hold HTTP/1.1\r\nHost: a\r\n\r\n");
    }
    std::this_thread::sleep_for(200ms);  // all three are being served

    RawClient excess(server.port);
    RawClient eager(server.port);
    eager.send("POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nok");
    const auto started = std::chrono::steady_clock::now();
    const std::string answer = eager.read_some(1, 3000ms);
    EXPECT_EQ(answer.rfind(c.eager_status, 0), 0u) << answer;
    const std::string refused = excess.read_until_closed(3000ms);
    EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
    EXPECT_NE(refused.find("\r\n\r\n"), std::string::npos) << refused;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::min(c.wait, c.request_start) + 800ms);

    for (auto& client : busy) {
      EXPECT_EQ(client->read_some(1, 3000ms).rfind("HTTP/1.1 200 ", 0), 0u);
    }
    RawClient next(server.port);
    const std::string served = echo_through(next);
    EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  }
}

// A client kept alive between its requests keeps its connection while
// newcomers that send nothing wait at the cap: they take nobody's place.
TEST(HttpServerLimits, SilentNewcomersNeverCutOffAKeptAliveClient) {
  ServerLimits limits;
  limits.max_connections = 2;
  limits.request_start_timeout = 1s;
  Served server(holding_echo(0ms), limits);
  RawClient kept(server.port);
  RawClient other(server.port);
  ASSERT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u);
  ASSERT_EQ(echo_through(other).rfind("HTTP/1.1 200 ", 0), 0u);
  std::vector<std::unique_ptr<RawClient>> silent;
  for (int i = 0; i < 20; ++i) {
    silent.push_back(std::make_unique<RawClient>(server.port));
    std::this_thread::sleep_for(20ms);  // each past the others' grace
  }
  EXPECT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(echo_through(other).rfind("HTTP/1.1 200 ", 0), 0u);
}

// At the cap, a new request is served in place of a connection that is not
// being served: one that has sent nothing first (it waits for its request
// again, and is refused once its wait is up), then the one kept alive and
// idle longest, which stays open and has its next request answered when
// room comes, then the one whose header has been arriving longest, even
// within its header grace.
TEST(HttpServerLimits, IdleAndSlowConnectionsMakeWayForANewRequest) {
  enum class Occupant { Fresh, KeptAlive, SlowHeader };
  const struct {
    const char* label;
    std::vector<Occupant> occupants;  // in the order they connect
    std::chrono::milliseconds grace;
    int closed;  // which occupant makes way
  } cases[] = {
      {"fresh connections that never send", {Occupant::Fresh, Occupant::Fresh, Occupant::Fresh}, 200ms, 0},
      {"kept-alive connections between requests",
       {Occupant::KeptAlive, Occupant::KeptAlive, Occupant::KeptAlive}, 200ms, 0},
      {"idle ones go before slow ones", {Occupant::SlowHeader, Occupant::SlowHeader, Occupant::KeptAlive}, 200ms, 2},
      {"one that sent nothing goes before older kept-alive ones",
       {Occupant::KeptAlive, Occupant::KeptAlive, Occupant::Fresh}, 200ms, 2},
      {"one that sent nothing goes before older slow ones",
       {Occupant::SlowHeader, Occupant::KeptAlive, Occupant::Fresh}, 200ms, 2},
      {"slow headers past their grace", {Occupant::SlowHeader, Occupant::SlowHeader, Occupant::SlowHeader}, 200ms, 0},
      {"slow headers within their grace", {Occupant::SlowHeader, Occupant::SlowHeader, Occupant::SlowHeader}, 10s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerLimits limits;
    limits.max_connections = c.occupants.size();
    limits.header_grace = c.grace;
    // A fresh one that makes way waits for its request among the newcomers
    // for no longer than this; these have been silent longer.
    limits.max_queue_wait = 300ms;
    Served server(holding_echo(0ms), limits);
    std::vector<std::unique_ptr<RawClient>> occupants;
    for (Occupant occupant : c.occupants) {
      occupants.push_back(std::make_unique<RawClient>(server.port));
      if (occupant == Occupant::KeptAlive) {
        EXPECT_EQ(echo_through(*occupants.back()).rfind("HTTP/1.1 200 ", 0), 0u);
      }
      if (occupant == Occupant::SlowHeader) occupants.back()->send("GET /hold HTTP/1.1\r\nHo");
      std::this_thread::sleep_for(50ms);
    }
    std::this_thread::sleep_for(300ms);  // past the short grace

    RawClient newcomer(server.port);
    const std::string answer = echo_through(newcomer);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    const bool kept_alive_made_way = c.occupants[c.closed] == Occupant::KeptAlive;
    for (std::size_t i = 0; i < occupants.size(); ++i) {
      const bool made_way = static_cast<int>(i) == c.closed;
      EXPECT_EQ(occupants[i]->closed_by_server(100ms), made_way && !kept_alive_made_way) << "occupant " << i;
      // One that never had an answer is told why.
      if (!made_way || kept_alive_made_way) continue;
      const std::string& told = occupants[i]->last_read();
      EXPECT_EQ(told.rfind("HTTP/1.1 503 ", 0), 0u) << told;
      EXPECT_NE(told.find("Retry-After: 1\r\n"), std::string::npos) << told;
    }
    if (kept_alive_made_way) {
      // Sent on the connection that made way, once the newcomer is idle in
      // its turn: read and answered, not lost to a close.
      std::this_thread::sleep_for(100ms);
      const std::string next = echo_through(*occupants[c.closed]);
      EXPECT_EQ(next.rfind("HTTP/1.1 200 ", 0), 0u) << next;
    }
  }
}

// "/user" is answered as a route behind a valid credential; "/stranger"
// and "/hold" are not.
Handler credential_echo(std::chrono::milliseconds hold) {
  Router router;
  router.route(Verb::post, "/user", [](RequestContext& context) -> asio::awaitable<Response> {
    context.note_valid_credential();
    co_return make_response(context.request(), beast::http::status::ok, "", "");
  });
  router.route(Verb::post, "/stranger", [hold](RequestContext& context) -> asio::awaitable<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, hold);
    co_await timer.async_wait(asio::use_awaitable);
    co_return make_response(context.request(), beast::http::status::ok, "", "");
  });
  return router.into_handler();
}

std::string post_through(RawClient& client, std::string_view path) {
  client.send("POST " + std::string(path) + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  return client.read_some(1);
}

// At the cap, a connection that showed a valid credential is not the one
// that makes way, however long it has been idle, while any that showed
// none holds a place: one kept alive idle makes way first, then one being
// served, which is answered and closed (its answer says so) before the
// newcomer takes its place. Strangers that are never idle thus cannot keep
// a newcomer out, and the user's connection stays open throughout.
TEST(HttpServerLimits, AConnectionThatShowedACredentialIsNotTheOneThatMakesWay) {
  enum class Stranger { KeptAlive, Busy };
  const struct {
    const char* label;
    Stranger stranger;
  } cases[] = {
      {"a stranger kept alive, idle for less time than the user", Stranger::KeptAlive},
      {"a stranger being served", Stranger::Busy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ServerLimits limits;
    limits.max_connections = 2;
    Served server(credential_echo(400ms), limits);
    RawClient user(server.port);
    ASSERT_EQ(post_through(user, "/user").rfind("HTTP/1.1 200 ", 0), 0u);
    std::this_thread::sleep_for(200ms);  // the user idle longest
    RawClient stranger(server.port);
    if (c.stranger == Stranger::KeptAlive) {
      stranger.send("POST /stranger HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
      ASSERT_EQ(stranger.read_some(1, 2000ms).rfind("HTTP/1.1 200 ", 0), 0u);
      std::this_thread::sleep_for(100ms);  // past its grace, still idle less long than the user
    } else {
      stranger.send("POST /stranger HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
      std::this_thread::sleep_for(100ms);  // being served
    }
    RawClient newcomer(server.port);
    newcomer.send("POST /stranger HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
    const std::string answer = newcomer.read_some(1, 3000ms);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
    if (c.stranger == Stranger::Busy) {
      const std::string told = stranger.read_until_closed(2000ms);
      EXPECT_EQ(told.rfind("HTTP/1.1 200 ", 0), 0u) << told;
      EXPECT_NE(told.find("Connection: close\r\n"), std::string::npos) << told;
    }
    // The user's connection was never closed, and is answered at once.
    const auto asked = std::chrono::steady_clock::now();
    const std::string again = post_through(user, "/user");
    EXPECT_EQ(again.rfind("HTTP/1.1 200 ", 0), 0u) << again;
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1000ms);
  }
}

// Far more clients than the cap connect at once and only then send their
// requests: each is served in its turn, and none reads a 503, a bare close
// or a reset.
TEST(HttpServerLimits, AFloodOfConnectionsIsAnsweredEveryOne) {
  ServerLimits limits;
  limits.max_connections = 8;
  Served server(holding_echo(20ms), limits, 4);
  constexpr int kClients = 400;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<RawClient>(server.port));
  std::this_thread::sleep_for(100ms);  // past the grace of fresh connections
  for (auto& client : clients) client->try_send("GET /hold HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  int served = 0;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    ASSERT_TRUE(clients[i]->closed_by_server(5000ms)) << "client " << i;
    const std::string& answer = clients[i]->last_read();
    const bool complete = answer.find("\r\n\r\n") != std::string::npos;
    if (answer.rfind("HTTP/1.1 200 ", 0) == 0 && complete) {
      ++served;
    } else if (answer.rfind("HTTP/1.1 503 ", 0) == 0 && complete &&
               answer.find("Retry-After: 1\r\n") != std::string::npos) {
      ++refused;
    } else {
      ADD_FAILURE() << "client " << i << " read: " << answer;
    }
    clients[i].reset();
  }
  EXPECT_EQ(served + refused, kClients);
  // They take 1 s in all, within the time each may wait for room.
  EXPECT_EQ(served, kClients);
}

// A plain blocking socket connected to the server, for clients by the
// hundred (a RawClient costs descriptors of its own).
struct HeldSocket {
  int fd = -1;
  explicit HeldSocket(unsigned short port) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~HeldSocket() {
    if (fd >= 0) ::close(fd);
  }
  HeldSocket(const HeldSocket&) = delete;
  HeldSocket& operator=(const HeldSocket&) = delete;
  // What has arrived, and whether the server has closed.
  std::pair<std::string, bool> read_what_came() const {
    std::string got;
    char chunk[4096];
    while (true) {
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
      if (n > 0) {
        got.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      return {got, n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)};
    }
  }
};

// The server's own sockets of connections on `port`: those the kernel lists
// with that local port and a descriptor (an inode), the listener aside.
std::size_t server_sockets(unsigned short port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    const auto colon = local.find(':');
    if (colon == std::string::npos || std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
    if (state != "0A" && inode != "0") ++count;  // 0A: listening
  }
  return count;
}

// Hundreds of clients beyond the cap that read their 503 and keep their
// sockets open hold up nobody: a request right behind them is served at
// once, a keep-alive client admitted before keeps its connection, those
// admitted among them still close at their own timeout, and the server
// keeps a bounded number of sockets for them.
TEST(HttpServerLimits, RefusedClientsThatHoldTheirSocketsHoldUpNobody) {
  constexpr std::size_t kHolders = 300;
  ServerLimits limits;
  limits.max_connections = 4;
  limits.max_waiting = 8;
  limits.request_start_timeout = 1s;
  Served server(holding_echo(0ms), limits);
  RawClient kept(server.port);
  ASSERT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u);

  const auto flood_started = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<HeldSocket>> holders;
  for (std::size_t i = 0; i < kHolders; ++i) {
    holders.push_back(std::make_unique<HeldSocket>(server.port));
    ASSERT_GE(holders.back()->fd, 0);
  }
  std::this_thread::sleep_for(50ms);
  RawClient next(server.port);
  const auto asked = std::chrono::steady_clock::now();
  const std::string served = echo_through(next);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 300ms);
  // At most twice the admitted ones (with those told to make way), as many
  // lingering, as many told to give up waiting and those let wait for room.
  EXPECT_LE(server_sockets(server.port), 4 * limits.max_connections + limits.max_waiting);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u) << "the kept-alive client, exchange " << i;
    std::this_thread::sleep_for(100ms);
  }

  // By its timeout every holder has had its 503 or, admitted, its close.
  std::this_thread::sleep_until(flood_started + limits.request_start_timeout + 300ms);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kHolders; ++i) {
    const auto [told, closed] = holders[i]->read_what_came();
    if (told.empty()) {
      EXPECT_TRUE(closed) << "holder " << i << " neither answered nor closed";
      continue;
    }
    EXPECT_EQ(told.rfind("HTTP/1.1 503 ", 0), 0u) << "holder " << i << ": " << told;
    EXPECT_NE(told.find("Retry-After: 1\r\n"), std::string::npos) << "holder " << i << ": " << told;
    ++refused;
  }
  EXPECT_GE(refused, kHolders - limits.max_connections);
  EXPECT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u) << "the kept-alive client after the flood";
}

// Each phase of a request has its own deadline: the first bytes of a fresh
// connection, the rest of the header once it began (however steadily it
// trickles), and the next request on a kept-alive connection.
TEST(HttpServerLimits, IdleAndTricklingConnectionsAreClosedAtTheirDeadlines) {
  ServerLimits limits;
  limits.request_start_timeout = 300ms;
  limits.header_timeout = 400ms;
  limits.idle_timeout = 500ms;
  Served server(holding_echo(0ms), limits);

  RawClient silent(server.port);
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.closed_by_server(2000ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1000ms);

  RawClient trickling(server.port);
  started = std::chrono::steady_clock::now();
  const std::string header = "GET /hold HTTP/1.1\r\nHost: a\r\nX-Slow: " + std::string(100, 'x');
  bool closed = false;
  for (char byte : header) {
    boost::system::error_code ec;
    asio::write(trickling.socket(), asio::buffer(&byte, 1), ec);
    if (ec || trickling.closed_by_server(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);

  RawClient kept(server.port);
  EXPECT_EQ(echo_through(kept).rfind("HTTP/1.1 200 ", 0), 0u);
  started = std::chrono::steady_clock::now();
  EXPECT_TRUE(kept.closed_by_server(2000ms));
  const auto idle_for = std::chrono::steady_clock::now() - started;
  EXPECT_GT(idle_for, 350ms);
  EXPECT_LT(idle_for, 1500ms);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A listener whose every accept fails at once, as it does while the process
// has no descriptor left: the accept loop must pause between attempts, with
// one warning for the whole run, instead of spinning. (Running descriptors
// out for real is no test here: the sanitizers need descriptors of their own
// to inspect objects.)
TEST(HttpServerLimits, AcceptFailuresBackOffInsteadOfSpinning) {
  Served server(guarded_echo(), {}, 1);
  EXPECT_EQ(test_support::http_request(server.port, beast::http::verb::post, "/echo", "warm").body, "warm");
  std::mutex mutex;
  int accept_warnings = 0;
  EventSink previous = set_event_sink([&](const InternalEvent& event) {
    std::lock_guard lock(mutex);
    if (event.message == "accepting a connection failed") ++accept_warnings;
  });
  ASSERT_EQ(::shutdown(server.listener_fd, SHUT_RDWR), 0);  // accept() now fails with EINVAL
  std::this_thread::sleep_for(100ms);
  const double before = cpu_seconds();
  std::this_thread::sleep_for(1000ms);
  const double spent = cpu_seconds() - before;
  EXPECT_LT(spent, 0.3) << "CPU seconds spent in one second of failing accepts";
  server.shutdown.cancel();
  EXPECT_TRUE(server.task.wait_blocking(2s)) << "a pause between attempts still ends with the shutdown";
  set_event_sink(previous);
  std::lock_guard lock(mutex);
  EXPECT_EQ(accept_warnings, 1);
}

TEST(HttpServerLimits, AClientThatNeverReadsIsClosedAfterTheWriteTimeout) {
  constexpr std::size_t kBodyBytes = 48 * 1024 * 1024;
  ServerLimits limits;
  limits.write_timeout = 300ms;
  Served server(
      [](RequestContext& context) -> asio::awaitable<Response> {
        co_return make_response(context.request(), beast::http::status::ok, "text/plain", std::string(kBodyBytes, 'z'));
      },
      limits);
  RawClient client(server.port);
  client.send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  std::this_thread::sleep_for(1500ms);
  const std::string received = client.read_until_closed(5000ms);
  EXPECT_LT(received.size(), kBodyBytes);
}

TEST(HttpServerLimits, AHandlerThatThrowsIsAnswered500AndLogged) {
  std::mutex mutex;
  std::vector<std::string> logged;
  EventSink previous = set_event_sink([&](const InternalEvent& event) {
    std::lock_guard lock(mutex);
    logged.push_back(event.message);
  });
  {
    Served server(
        [](RequestContext& context) -> asio::awaitable<Response> {
          if (context.path() == "/x") throw std::runtime_error("broken handler");
          co_return make_response(context.request(), beast::http::status::ok, "", "");
        },
        {});
    RawClient client(server.port);
    client.send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    const std::string answer = client.read_until_closed();
    EXPECT_EQ(answer.rfind("HTTP/1.1 500 ", 0), 0u) << answer;
  }
  set_event_sink(previous);
  std::lock_guard lock(mutex);
  EXPECT_NE(std::find(logged.begin(), logged.end(), "HTTP request handler failed"), logged.end());
}

}  // namespace
}  // namespace ombrix::http
