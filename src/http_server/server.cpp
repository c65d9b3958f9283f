#include "http_server/server.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/asio/write.hpp>

#include "core/event_log.h"

namespace ombrix::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

class Connection;

// The connections of one serve call, so shutdown can reach them all.
struct ConnectionSet {
  std::mutex mutex;
  std::set<std::shared_ptr<Connection>> open;
  bool shutting_down = false;
  std::shared_ptr<asio::steady_timer> all_closed;  // cancelled when `open` empties
};

// Reads of one system call: a body arrives in a few large reads, not in
// thousands of small ones.
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// After a refusal the rest of the request is read and dropped for this long
// (up to the body limit), so the client sees the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);

using RequestParser = beast::http::request_parser<beast::http::string_body>;

bool is_http_parse_error(const boost::system::error_code& ec) {
  return ec.category() == beast::http::make_error_code(beast::http::error::bad_target).category() &&
         ec != beast::http::error::end_of_stream && ec != beast::http::error::partial_message;
}

beast::http::status refusal_status(const boost::system::error_code& ec) {
  if (ec == beast::http::error::header_limit) return beast::http::status::request_header_fields_too_large;
  if (ec == beast::http::error::body_limit) return beast::http::status::payload_too_large;
  return beast::http::status::bad_request;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An HTTP/1.1 request names exactly one host (RFC 9112, 3.2); without it
// there is no telling which site the client meant. The refusal's text, if
// it must be refused.
std::optional<std::string_view> host_fault(const Request& request) {
  if (request.version() < 11) return std::nullopt;
  const std::size_t hosts = request.count(beast::http::field::host);
  if (hosts == 0) return "Bad Request: missing Host header";
  if (hosts > 1) return "Bad Request: more than one Host header";
  return std::nullopt;
}

// Framing the parser lets through but HTTP forbids a server to guess at.
std::optional<beast::http::status> framing_fault(const RequestParser& parser) {
  const Request& request = parser.get();
  // A coding other than a final chunked leaves the body's length unknown.
  if (request.find(beast::http::field::transfer_encoding) != request.end() && !parser.chunked()) {
    return beast::http::status::bad_request;
  }
  auto expect = request.find(beast::http::field::expect);
  if (expect != request.end() && request.version() >= 11) {
    const std::string_view value(expect->value().data(), expect->value().size());
    if (!iequals_ascii(value, "100-continue")) return beast::http::status::expectation_failed;
  }
  return std::nullopt;
}

bool expects_continue(const Request& request) {
  auto expect = request.find(beast::http::field::expect);
  return expect != request.end() && request.version() >= 11;
}

// Where a connection is in its request cycle, as the accept loop sees it
// when it must make way for a new connection.
enum class Phase : std::uint8_t {
  Starting,  // accepted, not yet looked at by its own strand
  Idle,      // nothing of a next request has arrived (fresh or keep-alive)
  Header,    // a request's header is arriving
  Serving,   // a request is being handled, its body read or its answer written
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerLimits& limits)
      : stream_(std::move(socket)), limits_(limits) {
    enter(Phase::Starting);
  }

  beast::tcp_stream& stream() { return stream_; }

  // Read from any thread; written only on the connection's strand.
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point phase_since() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(phase_since_.load(std::memory_order_acquire)));
  }
  // Set by the accept loop, under the connection set's lock, once it chose
  // this connection to make way; cleared again if the connection turned out
  // to be serving by then.
  std::atomic<bool> shedding{false};

  // Closes the connection unless it has a request: one being served, or
  // one whose bytes wait unread in the socket (a fresh connection its
  // strand has not looked at yet, a header the strand has not caught up
  // with) is never dropped to make way. A kept-alive connection has had its
  // answers and just closes; one that has had none is answered 503, as a
  // client that may have sent its request meanwhile expects an answer, not
  // a reset.
  void shed() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      const Phase phase = self->phase();
      boost::system::error_code ec;
      const bool request_waiting = self->stream_.socket().available(ec) > 0;
      if (phase == Phase::Serving || request_waiting) {
        self->shedding.store(false);
        return;
      }
      if (self->answered_) {
        self->close_now();
        return;
      }
      self->turned_away_ = true;
      self->stream_.cancel();
    });
  }

  // Called before it runs: the connection is over the cap with nothing to
  // make way for it, so it is answered 503 without being read.
  void turn_away() { turned_away_ = true; }

  // Graceful: an idle connection closes now, a busy one after its response.
  // One waiting for the rest of a request from its client counts as idle:
  // a request not yet received is not in flight.
  void request_close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (!self->busy_ || self->awaiting_client_) self->close_now();
    });
  }

  // Also cancels whatever the request's handler is waiting for.
  void force_close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->aborted_ = true;
      self->close_now();
      self->abort_signal_.emit(asio::cancellation_type::terminal);
    });
  }

  asio::cancellation_slot abort_slot() { return abort_signal_.slot(); }

  asio::awaitable<void> run(const Handler& handler) {
    buffer_.reserve(kReadBufferBytes);
    boost::system::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    bool first_request = true;
    while (!closing_ && !turned_away_) {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
      parser.body_limit(limits_.max_body_bytes);
      if (!co_await await_request_start(first_request)) break;
      first_request = false;
      enter(Phase::Header);
      stream_.expires_after(limits_.header_timeout);
      co_await beast::http::async_read_header(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (is_http_parse_error(ec)) co_await refuse(refusal_status(ec));
        break;
      }
      if (auto fault = framing_fault(parser)) {
        co_await refuse(*fault);
        break;
      }
      if (auto fault = host_fault(parser.get())) {
        co_await refuse(beast::http::status::bad_request, *fault);
        break;
      }
      if (turned_away_) break;
      busy_ = true;
      enter(Phase::Serving);
      const bool kept = co_await answer(handler, parser, peer, local);
      busy_ = false;
      if (!kept) break;
    }
    if (turned_away_ && !answered_ && !aborted_ && !closing_) {
      co_await refuse(beast::http::status::service_unavailable);
    }
    close_now();
  }

 private:
  void enter(Phase phase) {
    phase_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    phase_.store(phase, std::memory_order_release);
  }

  // Waits for the first bytes of the next request: a fresh connection has
  // `request_start_timeout` to send them, a kept-alive one `idle_timeout`.
  // Bytes already here (read ahead, or waiting in the socket) skip the wait,
  // so a connection that has sent its request never counts as idle. False
  // when none came.
  asio::awaitable<bool> await_request_start(bool first_request) {
    boost::system::error_code ec;
    if (turned_away_) co_return false;
    if (buffer_.size() > 0 || stream_.socket().available(ec) > 0) co_return true;
    if (ec) co_return false;
    enter(Phase::Idle);
    stream_.expires_after(first_request ? limits_.request_start_timeout : limits_.idle_timeout);
    const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    buffer_.commit(n);
    co_return !ec && n > 0;
  }

  class Body final : public BodySource {
   public:
    Body(Connection& connection, RequestParser& parser) : connection_(connection), parser_(parser) {}
    asio::awaitable<Status<BodyReadError>> read_body(std::size_t max_bytes) override {
      return connection_.read_body(parser_, max_bytes, failed_);
    }
    std::size_t default_max_bytes() const override { return connection_.limits_.max_body_bytes; }
    bool failed() const { return failed_; }

   private:
    Connection& connection_;
    RequestParser& parser_;
    bool failed_ = false;
  };

  // Runs the handler and writes its response; true when the connection
  // stays open for another request.
  asio::awaitable<bool> answer(const Handler& handler, RequestParser& parser, const tcp::endpoint& peer,
                               const tcp::endpoint& local) {
    Body body(*this, parser);
    Response response;
    RequestContext::UpgradeTakeover takeover;
    {
      RequestContext context(parser.get(), peer, local, body);
      response = co_await call_handler(handler, context);
      takeover = context.take_upgrade_takeover();
    }
    if (aborted_) co_return false;
    if (takeover && response.result() == beast::http::status::switching_protocols) {
      co_return co_await hand_over(std::move(takeover));
    }
    const bool body_unread = !parser.is_done() && !body.failed();
    if (closing_ || body_unread || body.failed()) response.keep_alive(false);
    boost::system::error_code ec;
    stream_.expires_after(limits_.write_timeout);
    co_await beast::http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    answered_ = true;
    if (body_unread) co_await linger();
    co_return response.keep_alive();
  }

  // Gives the connection to its new owner, which writes the 101 answer
  // itself; the server keeps nothing of it afterwards.
  asio::awaitable<bool> hand_over(RequestContext::UpgradeTakeover takeover) {
    if (closing_) co_return false;
    stream_.expires_never();
    takeover(stream_.release_socket(), std::move(buffer_));
    buffer_ = beast::flat_buffer();
    co_return false;
  }

  asio::awaitable<Response> call_handler(const Handler& handler, RequestContext& context) {
    try {
      co_return co_await handler(context);
    } catch (...) {
      if (!aborted_) {
        log_event(EventLevel::Error, "HTTP request handler failed",
                  {{"method", std::string(beast::http::to_string(context.request().method()))},
                   {"path", std::string(context.path())}});
      }
    }
    Response failure = make_response(context.request(), beast::http::status::internal_server_error, "", "");
    failure.keep_alive(false);
    co_return failure;
  }

  asio::awaitable<Status<BodyReadError>> read_body(RequestParser& parser, std::size_t max_bytes, bool& failed) {
    if (parser.is_done()) co_return Unit{};
    if (closing_) {
      failed = true;
      co_return make_err(BodyReadError::Failed);
    }
    if (auto declared = parser.content_length(); declared && *declared > max_bytes) {
      co_return make_err(BodyReadError::TooLarge);
    }
    parser.body_limit(max_bytes);
    boost::system::error_code ec;
    if (expects_continue(parser.get())) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.write_timeout);
      co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!ec) {
      stream_.expires_after(limits_.read_timeout);
      awaiting_client_ = true;
      co_await beast::http::async_read(stream_, buffer_, parser, asio::redirect_error(asio::use_awaitable, ec));
      awaiting_client_ = false;
    }
    if (!ec) co_return Unit{};
    failed = true;
    if (ec == beast::http::error::body_limit) co_return make_err(BodyReadError::TooLarge);
    co_return make_err(BodyReadError::Failed);
  }

  // Answers a request that cannot be served and closes.
  asio::awaitable<void> refuse(beast::http::status status, std::string_view text = {}) {
    answered_ = true;  // while it lingers, making way closes it without a second answer
    Response response(status, 11);
    if (status == beast::http::status::service_unavailable) response.set(beast::http::field::retry_after, "1");
    if (!text.empty()) {
      response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
      response.body() = std::string(text);
    }
    response.keep_alive(false);
    response.prepare_payload();
    boost::system::error_code ec;
    stream_.expires_after(limits_.write_timeout);
    co_await beast::http::async_write(stream_, response, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await linger();
  }

  // Closing with unread input makes the kernel reset the connection, which
  // can throw the answer away before the client reads it; so the sending
  // side closes first and the rest of the request is read and dropped, for
  // a short while and a bounded amount.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    if (closing_) co_return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    std::size_t dropped = 0;
    enter(Phase::Idle);  // nothing more is served here: it may make way at once
    stream_.expires_after(kLingerTime);
    awaiting_client_ = true;
    while (dropped <= limits_.max_body_bytes + limits_.max_header_bytes) {
      buffer_.consume(buffer_.size());
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
    awaiting_client_ = false;
  }

  void close_now() {
    boost::system::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  asio::cancellation_signal abort_signal_;  // touched only on the connection's strand
  ServerLimits limits_;
  std::atomic<Phase> phase_{Phase::Starting};
  std::atomic<std::chrono::steady_clock::rep> phase_since_{0};
  bool busy_ = false;
  bool awaiting_client_ = false;  // reading the rest of a request, or lingering
  bool closing_ = false;
  bool aborted_ = false;
  bool answered_ = false;     // an answer has been written here
  bool turned_away_ = false;  // to be answered 503 and closed in place of being read
};

// What the accept loop does with a connection beyond the cap.
struct Room {
  std::shared_ptr<Connection> shed;  // closed to make way
  bool all_serving = false;          // nothing will make way: the newcomer is refused
};

// The connection to close so a new one can be served, among those not
// serving a request that have been in their state for `make_way_grace`. In
// order: the one idle longest (a fresh connection its strand has not looked
// at yet counts as idle since its accept; the shed itself keeps it if its
// request is waiting); the one whose header has been arriving longest
// beyond `header_grace`; the one whose header has been arriving longest.
// Slow clients can come faster than any header grace runs out, so that
// grace orders them but never lets them keep a request out. None while the
// only candidates are still within `make_way_grace`: the newcomer waits for
// one. Called with the set's lock held.
Room find_room(const ConnectionSet& connections, const ServerLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<Connection> idle;
  std::shared_ptr<Connection> slow;
  std::shared_ptr<Connection> young;
  bool waiting = false;
  auto keep_oldest = [](std::shared_ptr<Connection>& oldest, const std::shared_ptr<Connection>& candidate) {
    if (!oldest || candidate->phase_since() < oldest->phase_since()) oldest = candidate;
  };
  for (const auto& connection : connections.open) {
    if (connection->shedding.load()) continue;
    const auto age = now - connection->phase_since();
    const Phase phase = connection->phase();
    if (phase != Phase::Serving && age < limits.make_way_grace) {
      waiting = true;
      continue;
    }
    switch (phase) {
      case Phase::Starting:
      case Phase::Idle:
        keep_oldest(idle, connection);
        break;
      case Phase::Header:
        keep_oldest(age >= limits.header_grace ? slow : young, connection);
        break;
      case Phase::Serving:
        break;
    }
  }
  for (auto* chosen : {&idle, &slow, &young}) {
    if (*chosen) return Room{*chosen, false};
  }
  return Room{nullptr, !waiting};
}

// Connections that count against the cap: those not already on their way out.
std::size_t counted(const ConnectionSet& connections) {
  return static_cast<std::size_t>(std::count_if(connections.open.begin(), connections.open.end(),
                                                [](const auto& c) { return !c->shedding.load(); }));
}

void forget(const std::shared_ptr<ConnectionSet>& connections,
            const std::shared_ptr<Connection>& connection) {
  std::lock_guard lock(connections->mutex);
  connections->open.erase(connection);
  if (connections->open.empty() && connections->all_closed) {
    auto timer = connections->all_closed;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void close_all(const std::shared_ptr<ConnectionSet>& connections, bool graceful) {
  std::lock_guard lock(connections->mutex);
  connections->shutting_down = true;
  for (const auto& connection : connections->open) {
    if (graceful) {
      connection->request_close();
    } else {
      connection->force_close();
    }
  }
}

asio::awaitable<void> wait_until_all_closed(const std::shared_ptr<ConnectionSet>& connections) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(connections->mutex);
    if (connections->open.empty()) co_return;
    connections->all_closed = timer;
  }
  boost::system::error_code ignored;
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

constexpr std::chrono::milliseconds kFirstAcceptPause{10};
constexpr std::chrono::milliseconds kLongestAcceptPause{1000};
constexpr std::chrono::milliseconds kRoomPause{2};

}  // namespace

asio::awaitable<void> serve(tcp::acceptor acceptor_in, Handler handler, CancellationToken shutdown,
                            ServerLimits limits, std::vector<asio::any_io_executor> connection_executors) {
  auto connections = std::make_shared<ConnectionSet>();
  auto shared_handler = std::make_shared<Handler>(std::move(handler));
  // Shared, because the shutdown callback may run after this frame is gone.
  auto acceptor = std::make_shared<tcp::acceptor>(std::move(acceptor_in));
  const auto executor = co_await asio::this_coro::executor;

  CancellationRegistration stop_accepting(shutdown, [acceptor, executor] {
    asio::post(executor, [acceptor] {
      boost::system::error_code ignored;
      acceptor->close(ignored);
    });
  });

  // After an abort this coroutine still has to close its connections.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto state = co_await asio::this_coro::cancellation_state;
  auto aborted = [state] { return state.cancelled() != asio::cancellation_type::none; };

  // Accept failures (descriptors run out, memory is short) are retried
  // after a pause that grows while they last, never in a busy loop.
  auto pause = std::make_shared<asio::steady_timer>(executor);
  CancellationRegistration stop_pausing(shutdown, [pause] {
    asio::post(pause->get_executor(), [pause] { pause->cancel(); });
  });
  std::chrono::milliseconds backoff{0};
  std::size_t next_executor = 0;
  auto executor_for_next_connection = [&]() -> asio::any_io_executor {
    if (connection_executors.empty()) return asio::make_strand(acceptor->get_executor());
    return connection_executors[next_executor++ % connection_executors.size()];
  };
  auto room_for_more = [&] {
    std::lock_guard lock(connections->mutex);
    return connections->open.size() < 2 * limits.max_connections;
  };
  while (!shutdown.is_cancelled()) {
    boost::system::error_code ec;
    // Connections told to make way hold memory until their strands close
    // them; while twice the cap are open, new ones wait in the listen
    // backlog, which costs nothing here and keeps their order, rather than
    // being refused.
    while (!room_for_more() && !shutdown.is_cancelled() && !aborted()) {
      pause->expires_after(kRoomPause);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (aborted()) break;
    tcp::socket socket = co_await acceptor->async_accept(executor_for_next_connection(),
                                                         asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open() || aborted()) break;
      if (backoff.count() == 0) log_event(EventLevel::Warn, "accepting a connection failed", {{"detail", ec.message()}});
      backoff = std::clamp(backoff * 2, kFirstAcceptPause, kLongestAcceptPause);
      pause->expires_after(backoff);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    backoff = std::chrono::milliseconds{0};
    auto connection = std::make_shared<Connection>(std::move(socket), limits);
    // At the cap the newcomer, oldest of those waiting to be accepted, is
    // held until a connection makes way for it (idle ones get a short grace
    // first), or refused when every connection is serving a request.
    bool admitted = false;
    while (!shutdown.is_cancelled() && !aborted()) {
      {
        std::lock_guard lock(connections->mutex);
        if (counted(*connections) < limits.max_connections) {
          admitted = true;
        } else if (Room room = find_room(*connections, limits); room.shed) {
          room.shed->shedding.store(true);
          room.shed->shed();
          admitted = true;
        } else if (room.all_serving) {
          break;
        }
        if (admitted) {
          connections->open.insert(connection);
          break;
        }
      }
      pause->expires_after(kRoomPause);
      co_await pause->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    // Refused ones are answered on their own strands like the rest: the
    // answer is written and the request read and dropped before the close,
    // so the client reads a 503 rather than a reset. They count towards
    // twice the cap, beyond which newcomers wait in the backlog.
    if (!admitted) {
      if (shutdown.is_cancelled() || aborted()) continue;
      connection->turn_away();
      connection->shedding.store(true);
      std::lock_guard lock(connections->mutex);
      connections->open.insert(connection);
    }
    // Spawned from the connection's strand so its abort slot is bound there.
    asio::post(connection->stream().get_executor(), [connection, connections, shared_handler] {
      asio::co_spawn(connection->stream().get_executor(),
                     [connection, shared_handler]() { return connection->run(*shared_handler); },
                     asio::bind_cancellation_slot(
                         connection->abort_slot(),
                         [connections, connection](std::exception_ptr) { forget(connections, connection); }));
    });
  }
  boost::system::error_code ignored;
  acceptor->close(ignored);

  if (aborted()) {
    close_all(connections, false);
    co_return;
  }
  close_all(connections, true);
  co_await wait_until_all_closed(connections);
  // An abort while waiting: the remaining connections close now.
  if (aborted()) close_all(connections, false);
}

}  // namespace ombrix::http
