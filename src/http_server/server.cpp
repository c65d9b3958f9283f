#include "http_server/server.h"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <list>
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

using ConnectionList = std::list<std::shared_ptr<Connection>>;

// Where a newcomer over the cap waits for room, on its own strand.
enum class Queue : std::uint8_t {
  None,       // not waiting
  Request,    // the first bytes of its request have arrived
  Returning,  // likewise, on a connection with a credential that had made way between requests
  Silent,   // nothing has arrived yet
  Cut,      // told to give up waiting, its strand not yet acting on it
};

// The connections of one serve call, so shutdown can reach them all.
struct ConnectionSet : std::enable_shared_from_this<ConnectionSet> {
  std::mutex mutex;
  // Those that count against the cap: admitted ones, and ones told to make
  // way whose strands have not yet acted on it.
  std::set<std::shared_ptr<Connection>> open;
  // Those that have had their last answer and only read and drop what their
  // client still sends before the close, oldest first; they hold no place
  // of an admitted connection.
  ConnectionList lingering;
  std::size_t lingering_not_cut = 0;  // of `lingering`, those not yet told to close at once
  // Newcomers over the cap waiting for room, each list oldest first: room
  // goes to those whose request has begun, in the order their requests came,
  // except that those which had shown a valid credential and made way
  // between two requests go first: their client sent on a connection it
  // had been served on.
  ConnectionList returning;
  ConnectionList with_request;
  ConnectionList silent;
  ConnectionList cut;
  bool shutting_down = false;
  std::shared_ptr<asio::steady_timer> all_closed;  // cancelled when all are empty
  // Looks for room again for those waiting with a request, when an admitted
  // connection's grace ends; `retry_at` is when it is set for, max() when
  // not set.
  std::shared_ptr<asio::steady_timer> retry;
  std::chrono::steady_clock::time_point retry_at = std::chrono::steady_clock::time_point::max();
  // When room was last given to a waiting newcomer: those waiting behind it
  // are making progress.
  std::chrono::steady_clock::time_point room_given{};

  bool requests_waiting() const { return !returning.empty() || !with_request.empty(); }
  ConnectionList& next_with_request() { return returning.empty() ? with_request : returning; }
  std::size_t waiting_for_room() const { return returning.size() + with_request.size() + silent.size(); }
  std::size_t waiting() const { return waiting_for_room() + cut.size(); }
  bool empty() const { return open.empty() && lingering.empty() && waiting() == 0; }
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

// Where a connection is in its request cycle, as the set sees it
// when it must make way for a new connection.
enum class Phase : std::uint8_t {
  Starting,   // accepted, not yet looked at by its own strand
  Silent,     // fresh, and nothing of its first request has arrived
  KeptAlive,  // answered, and nothing of a next request has arrived
  Header,     // a request's header is arriving
  Serving,    // a request is being handled, its body read or its answer written
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, const ServerLimits& limits)
      : stream_(std::move(socket)), limits_(limits), accepted_at_(std::chrono::steady_clock::now()) {
    enter(Phase::Starting);
  }

  beast::tcp_stream& stream() { return stream_; }

  // Read from any thread; written only on the connection's strand.
  Phase phase() const { return phase_.load(std::memory_order_acquire); }
  std::chrono::steady_clock::time_point phase_since() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(phase_since_.load(std::memory_order_acquire)));
  }
  // Set under the connection set's lock once it was chosen to make way for
  // a newcomer; cleared again if the connection turned out to be serving by
  // then.
  std::atomic<bool> shedding{false};
  // Set on the connection's strand once a request on it showed a valid
  // credential; read by the set when it picks who makes way.
  std::atomic<bool> credentialed{false};
  // All under the connection set's lock: listed among the lingering ones,
  // and told to close at once because too many linger; which list of
  // newcomers waiting for room it is on, and where; given a place under the
  // cap while it waited.
  bool listed_lingering = false;
  bool linger_cut = false;
  Queue queue = Queue::None;
  ConnectionList::iterator queued_at;
  bool granted = false;
  // Also under the set's lock: it had been admitted and answered before it
  // made way, and since when it waits (for its next request, or for room).
  bool returning = false;
  std::chrono::steady_clock::time_point waiting_since{};
  // Asked to make way once its current answer is written, its place not
  // yet given to another.
  bool draining = false;

  std::chrono::steady_clock::time_point accepted_at() const { return accepted_at_; }

  // Called on the connection's strand when it starts to linger, so it stops
  // counting against the cap. Set before the connection runs.
  void on_linger(std::function<void(const std::shared_ptr<Connection>&)> callback) {
    on_linger_ = std::move(callback);
  }

  // Makes way unless it has a request: one being served, one that has
  // begun a request since it was chosen, or one whose bytes wait unread in
  // the socket (a fresh connection its strand has not looked at yet, a
  // header the strand has not caught up with) is never dropped. One that
  // has sent nothing since it was accepted or last answered gives up its
  // place without being closed and waits for its request among the
  // newcomers (run() ends telling so): its client may be sending on it at
  // this very moment, and a close would lose that request unanswered. One
  // in a header is answered 503, as a client expects an answer, not a
  // reset.
  void shed() {
    const Phase chosen_in = phase();
    const auto chosen_since = phase_since();
    asio::post(stream_.get_executor(), [self = shared_from_this(), chosen_in, chosen_since] {
      const Phase phase = self->phase();
      // Since it was chosen the strand may have read its request, or the
      // start of one: it has spoken after all.
      const bool moved_on = (phase != chosen_in || self->phase_since() != chosen_since) &&
                            !(chosen_in == Phase::Starting && (phase == Phase::Silent || phase == Phase::KeptAlive));
      boost::system::error_code ec;
      const bool request_waiting = self->stream_.socket().available(ec) > 0;
      if (moved_on || request_waiting) {
        self->shedding.store(false);
        return;
      }
      // One waiting for a request's first bytes (or about to, its strand
      // not having looked yet) decides once that wait ends: its read may
      // have the bytes already, not yet handed over.
      if (phase != Phase::Header) {
        self->made_way_ = true;
        if (self->waiting_for_request_) self->stream_.cancel();
        return;
      }
      // In a header: answered 503, unless the header turns out to have been
      // read whole meanwhile.
      self->made_way_ = true;
      self->turned_away_ = true;
      self->stream_.cancel();
    });
  }

  // Makes way after the answer it is working on, which says
  // "Connection: close": for one that is being served when a newcomer
  // needs its place. Should it be between requests by then, it makes way as
  // shed() has one do.
  void drain() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (self->waiting_for_request_) {
        self->made_way_ = true;
        self->stream_.cancel();
        return;
      }
      self->close_after_answer_ = true;
    });
  }

  // Whether an answer was written on it. On the connection's strand.
  bool has_answered() const { return answered_; }

  // Called before it runs: it waited for room over the cap and found none
  // in time, so it is answered 503 without being read.
  void turn_away() { turned_away_ = true; }

  // Called when it is given room after waiting for it: its grace runs from
  // then.
  void restart_phase_clock() { enter(Phase::Starting); }

  // Waits, before the connection runs, until `deadline`, until the first
  // bytes of its request arrive (when `watch_request`), or until
  // stop_waiting(). On the connection's strand.
  asio::awaitable<void> pause_until(std::chrono::steady_clock::time_point deadline, bool watch_request) {
    auto timer = std::make_shared<asio::steady_timer>(stream_.get_executor(), deadline);
    pause_timer_ = timer;
    boost::system::error_code ec;
    if (watch_request) {
      timer->async_wait([self = shared_from_this()](boost::system::error_code expired) {
        boost::system::error_code ignored;
        if (!expired) self->stream_.socket().cancel(ignored);
      });
      co_await stream_.socket().async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      timer->cancel();
    } else {
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    pause_timer_.reset();
  }

  // It has room now, or is to give up waiting: it looks at once.
  void stop_waiting() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->pause_timer_) return;
      self->pause_timer_->cancel();
      boost::system::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  // Too many linger: this one closes now, or right after the answer it is
  // about to write.
  void cut_linger_short() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->linger_cut_ = true;
      if (self->lingering_) self->close_now();
    });
  }

  // Graceful: an idle connection closes now, a busy one after its response.
  // One waiting for the rest of a request from its client counts as idle:
  // a request not yet received is not in flight; so does one waiting for
  // room.
  void request_close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      if (self->pause_timer_) self->pause_timer_->cancel();
      if (!self->busy_ || self->awaiting_client_) self->close_now();
    });
  }

  // Also cancels whatever the request's handler is waiting for.
  void force_close() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      self->aborted_ = true;
      if (self->pause_timer_) self->pause_timer_->cancel();
      self->close_now();
      self->abort_signal_.emit(asio::cancellation_type::terminal);
    });
  }

  asio::cancellation_slot abort_slot() { return abort_signal_.slot(); }

  // Its client closed while it waited for room: there is nothing to answer.
  // On the connection's strand.
  void close_for_good() {
    closing_ = true;
    close_now();
  }

  // True when it gave up its place before its first request began (see
  // shed()); it has answered nothing and is still open.
  asio::awaitable<bool> run(const Handler& handler) {
    buffer_.reserve(kReadBufferBytes);
    boost::system::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    const tcp::endpoint local = stream_.socket().local_endpoint(ec);
    while (!closing_ && !turned_away_) {
      RequestParser parser;
      parser.header_limit(static_cast<std::uint32_t>(limits_.max_header_bytes));
      parser.body_limit(limits_.max_body_bytes);
      const Start start = co_await await_request_start();
      if (start == Start::GaveWay) {
        buffer_ = beast::flat_buffer();  // it holds no read buffer while it waits
        co_return true;
      }
      if (start == Start::None) break;
      first_request_ = false;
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
      if (turned_away_ && made_way_) {
        // Told to make way while its strand had the whole header already:
        // a request, not a slow client.
        turned_away_ = false;
        spoke();
      }
      if (turned_away_) break;
      busy_ = true;
      enter(Phase::Serving);
      const bool kept = co_await answer(handler, parser, peer, local);
      busy_ = false;
      if (!kept) break;
    }
    if (turned_away_ && !refused_ && !aborted_ && !closing_) {
      co_await refuse(beast::http::status::service_unavailable);
    }
    close_now();
    co_return false;
  }

 private:
  void enter(Phase phase) {
    phase_since_.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_release);
    phase_.store(phase, std::memory_order_release);
  }

  enum class Start : std::uint8_t {
    Request,  // its first bytes are here
    None,     // none came, or the connection is to close
    GaveWay,  // told to make way before its first request began
  };

  // Waits for the first bytes of the next request: a fresh connection has
  // `request_start_timeout` to send them, a kept-alive one `idle_timeout`.
  // Bytes already here (read ahead, or waiting in the socket) skip the wait,
  // so a connection that has sent its request never counts as idle.
  asio::awaitable<Start> await_request_start() {
    const bool first_request = first_request_;
    boost::system::error_code ec;
    if (turned_away_) co_return Start::None;
    if (buffer_.size() > 0 || stream_.socket().available(ec) > 0) co_return spoke();
    if (ec) co_return Start::None;
    // Chosen before its strand looked, or told to make way after the answer
    // it has just written.
    if (made_way_ || close_after_answer_) {
      made_way_ = true;
      close_after_answer_ = false;
      co_return Start::GaveWay;
    }
    enter(first_request ? Phase::Silent : Phase::KeptAlive);
    // A fresh connection's time runs from its accept, however long it
    // waited for room.
    if (first_request) {
      stream_.expires_at(accepted_at_ + limits_.request_start_timeout);
    } else {
      stream_.expires_after(limits_.idle_timeout);
    }
    waiting_for_request_ = true;
    const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                                           asio::redirect_error(asio::use_awaitable, ec));
    waiting_for_request_ = false;
    buffer_.commit(n);
    // The read may have taken the first bytes off the socket before the
    // connection was told to make way: it has spoken after all.
    if (n > 0 && (made_way_ || !ec)) co_return spoke();
    if (made_way_ && !closing_) co_return Start::GaveWay;
    co_return Start::None;
  }

  // Its request has begun: if it was told to make way, it counts again.
  Start spoke() {
    if (made_way_) {
      made_way_ = false;
      shedding.store(false);
    }
    return Start::Request;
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
      if (context.valid_credential_noted()) credentialed.store(true, std::memory_order_release);
    }
    if (aborted_) co_return false;
    if (takeover && response.result() == beast::http::status::switching_protocols) {
      co_return co_await hand_over(std::move(takeover));
    }
    const bool body_unread = !parser.is_done() && !body.failed();
    if (closing_ || close_after_answer_ || body_unread || body.failed()) response.keep_alive(false);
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
    answered_ = true;
    refused_ = true;  // while it lingers, making way closes it without a second answer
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
  // a short while and a bounded amount. Nothing more is served here, so the
  // connection gives up its place under the cap first.
  asio::awaitable<void> linger() {
    boost::system::error_code ec;
    if (closing_) co_return;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    if (on_linger_) on_linger_(shared_from_this());
    if (linger_cut_) co_return;
    std::size_t dropped = 0;
    stream_.expires_after(kLingerTime);
    awaiting_client_ = true;
    lingering_ = true;
    while (dropped <= limits_.max_body_bytes + limits_.max_header_bytes) {
      buffer_.consume(buffer_.size());
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      dropped += n;
    }
    lingering_ = false;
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
  std::function<void(const std::shared_ptr<Connection>&)> on_linger_;
  std::shared_ptr<asio::steady_timer> pause_timer_;  // while it waits for room
  ServerLimits limits_;
  const std::chrono::steady_clock::time_point accepted_at_;
  std::atomic<Phase> phase_{Phase::Starting};
  std::atomic<std::chrono::steady_clock::rep> phase_since_{0};
  bool busy_ = false;
  bool waiting_for_request_ = false;  // for the first bytes of a request
  bool made_way_ = false;             // told to make way while it waited for them
  bool awaiting_client_ = false;  // reading the rest of a request, or lingering
  bool lingering_ = false;
  bool linger_cut_ = false;  // lingering is cut short: close after the answer
  bool closing_ = false;
  bool aborted_ = false;
  bool answered_ = false;     // an answer has been written here
  bool refused_ = false;      // a refusal has been written here
  bool first_request_ = true;  // nothing of a request has arrived on it yet
  bool close_after_answer_ = false;  // to make way once its current answer is written
  bool turned_away_ = false;  // to be answered 503 and closed in place of being read
};

// How readily an admitted connection makes way for a newcomer whose
// request has begun to arrive, when the cap is reached: lower first. Only
// such a newcomer ever takes another's place; one that has sent nothing
// waits for its request, or for room. One that has sent nothing goes first,
// once past `make_way_grace` (its strand still keeps it if its request
// turns out to be waiting); while one is within its grace the newcomer waits
// for it rather than take a later rank, so a kept-alive client is not cut
// off while a silent one could go. Then a kept-alive one between requests
// past `make_way_grace`, then one whose header has been arriving past
// `header_grace`, then past `make_way_grace`. Neither is closed: the first
// two wait for their next request like newcomers, and a header is answered
// 503. Last, one being served makes way after its answer, which closes it,
// so connections that are never idle cannot keep a newcomer out. One that
// has shown a valid credential never goes while any that has not holds a
// place, and is never asked to close after its answer.
struct MakeWay {
  std::optional<int> rank;      // none: does not make way now
  bool after_grace = false;     // would, once past `make_way_grace`
  bool holds_back = false;      // the newcomer waits for this one rather than take a later rank
};

constexpr int kAfterItsAnswer = 4;

MakeWay make_way(Phase phase, std::chrono::steady_clock::duration age, bool credentialed,
                 const ServerLimits& limits) {
  const bool past_grace = age >= limits.make_way_grace;
  switch (phase) {
    case Phase::Starting:
    case Phase::Silent:
      if (past_grace) return {0};
      return {std::nullopt, true, true};
    case Phase::KeptAlive:
      if (past_grace) return {1};
      return {std::nullopt, true};
    case Phase::Header:
      if (past_grace) return {age >= limits.header_grace ? 2 : 3};
      return {std::nullopt, true};
    case Phase::Serving:
      if (!credentialed) return {kAfterItsAnswer};
      break;
  }
  return {};
}

// What the cap leaves for a newcomer with a request.
struct Room {
  std::shared_ptr<Connection> shed;  // to make way so the newcomer is served
  bool after_its_answer = false;     // `shed` is being served and goes once answered
  std::chrono::steady_clock::time_point grace_ends = std::chrono::steady_clock::time_point::max();  // the first
};

// The connection of one class that makes way first: of the lowest rank,
// the one longest in its phase (a fresh one its strand has not looked at
// yet counts from its admission), except that of those being served the
// latest to start goes, being the likeliest to be answered soon.
struct Candidate {
  std::shared_ptr<Connection> connection;
  int rank = 0;
  std::chrono::steady_clock::time_point since{};

  void consider(const std::shared_ptr<Connection>& other, int other_rank,
                std::chrono::steady_clock::time_point other_since) {
    const bool better = !connection || other_rank < rank ||
                        (other_rank == rank && (rank == kAfterItsAnswer ? other_since > since : other_since < since));
    if (!better) return;
    connection = other;
    rank = other_rank;
    since = other_since;
  }
};

// Called with the set's lock held.
Room find_room(const ConnectionSet& connections, const ServerLimits& limits) {
  const auto now = std::chrono::steady_clock::now();
  Room room;
  Candidate without_credential;
  Candidate with_credential;
  bool held_back = false;
  bool any_without_credential = false;
  for (const auto& connection : connections.open) {
    if (connection->shedding.load()) continue;
    const bool credentialed = connection->credentialed.load(std::memory_order_acquire);
    any_without_credential = any_without_credential || !credentialed;
    if (connection->draining) continue;
    const auto since = connection->phase_since();
    const MakeWay way = make_way(connection->phase(), now - since, credentialed, limits);
    if (way.after_grace) room.grace_ends = std::min(room.grace_ends, since + limits.make_way_grace);
    if (!credentialed) held_back = held_back || way.holds_back;
    if (!way.rank) continue;
    (credentialed ? with_credential : without_credential).consider(connection, *way.rank, since);
  }
  if (without_credential.connection) {
    if (held_back && without_credential.rank > 0) return room;
    room.shed = without_credential.connection;
    room.after_its_answer = without_credential.rank == kAfterItsAnswer;
  } else if (!any_without_credential) {
    room.shed = with_credential.connection;
  }
  return room;
}

// Connections that count against the cap: those not already on their way out.
std::size_t counted(const ConnectionSet& connections) {
  return static_cast<std::size_t>(std::count_if(connections.open.begin(), connections.open.end(),
                                                [](const auto& c) { return !c->shedding.load(); }));
}

ConnectionList& queue_list(ConnectionSet& connections, Queue queue) {
  switch (queue) {
    case Queue::Request: return connections.with_request;
    case Queue::Returning: return connections.returning;
    case Queue::Silent: return connections.silent;
    case Queue::Cut:
    case Queue::None: break;
  }
  return connections.cut;
}

// Moves a newcomer to the end of another list of waiting ones (or off them,
// for Queue::None). Called with the set's lock held.
void requeue(ConnectionSet& connections, const std::shared_ptr<Connection>& connection, Queue to) {
  if (connection->queue == to) return;
  if (connection->queue != Queue::None) queue_list(connections, connection->queue).erase(connection->queued_at);
  connection->queue = to;
  if (to == Queue::None) return;
  ConnectionList& list = queue_list(connections, to);
  connection->queued_at = list.insert(list.end(), connection);
}

// While newcomers with a request wait and none can be given room now,
// the set looks again when the first admitted connection's grace ends or,
// at the latest, after this: a connection in its header or serving changes
// phase without telling the set.
constexpr std::chrono::milliseconds kRoomRetry{20};

void give_room(ConnectionSet& connections, const ServerLimits& limits);

// Sets the set's retry for `when`, unless it is set for earlier already.
// Called with the set's lock held.
void retry_at(ConnectionSet& connections, std::chrono::steady_clock::time_point when, const ServerLimits& limits) {
  if (!connections.retry || connections.shutting_down || connections.retry_at <= when) return;
  connections.retry_at = when;
  connections.retry->expires_at(when);
  connections.retry->async_wait([weak = connections.weak_from_this(), limits](boost::system::error_code ec) {
    auto set = weak.lock();
    if (ec || !set) return;  // a cancelled wait was replaced, or the serve is over
    std::lock_guard lock(set->mutex);
    set->retry_at = std::chrono::steady_clock::time_point::max();
    give_room(*set, limits);
  });
}

// Those asked to close after their answer that are still open. Called with
// the set's lock held.
std::size_t count_draining(const ConnectionSet& connections) {
  return static_cast<std::size_t>(
      std::count_if(connections.open.begin(), connections.open.end(), [](const auto& c) { return c->draining; }));
}

// Gives room under the cap to the newcomers waiting with a request, in the
// order their requests came: a free place, or one another connection makes
// way from. Those told to make way that turned out to have a request count
// again, above the cap, and the next ones make up for them; never more than
// twice the cap are open. One asked to close after its answer still counts
// until it has. Called with the set's lock held.
void give_room(ConnectionSet& connections, const ServerLimits& limits) {
  while (connections.requests_waiting() && !connections.shutting_down) {
    if (counted(connections) >= limits.max_connections) {
      if (connections.open.size() >= 2 * limits.max_connections) return;  // until those making way have gone
      const Room room = find_room(connections, limits);
      if (!room.shed) {
        retry_at(connections, std::min(room.grace_ends, std::chrono::steady_clock::now() + kRoomRetry), limits);
        return;
      }
      if (room.after_its_answer) {
        // Its place is free only once it has answered and closed, which
        // gives room again; meanwhile the next one waiting may need another,
        // and one may become idle sooner.
        const std::size_t wanted = connections.returning.size() + connections.with_request.size();
        if (count_draining(connections) < wanted) {
          room.shed->draining = true;
          room.shed->drain();
          continue;
        }
        retry_at(connections, std::chrono::steady_clock::now() + kRoomRetry, limits);
        return;
      }
      room.shed->shedding.store(true);
      room.shed->shed();
    }
    const std::shared_ptr<Connection> newcomer = connections.next_with_request().front();
    requeue(connections, newcomer, Queue::None);
    newcomer->granted = true;
    connections.room_given = std::chrono::steady_clock::now();
    newcomer->restart_phase_clock();  // its grace runs from now, not from its wait
    connections.open.insert(newcomer);
    newcomer->stop_waiting();
  }
}

// Moves a connection from those counted against the cap to the lingering
// ones, and gives its place to one waiting. Past `limit` lingering ones,
// the oldest is told to close at once: it has had its answer and the close
// of the sending side, so its client only risks a reset for bytes it sends
// after that. Called with the set's lock held.
void add_lingering(ConnectionSet& connections, const std::shared_ptr<Connection>& connection,
                   const ServerLimits& limits) {
  const std::size_t limit = std::max<std::size_t>(limits.max_connections, 1);
  if (connections.open.erase(connection) > 0) give_room(connections, limits);
  if (connection->listed_lingering) return;
  connection->listed_lingering = true;
  connections.lingering.push_back(connection);
  ++connections.lingering_not_cut;
  if (connections.lingering_not_cut <= limit) return;
  for (const auto& oldest : connections.lingering) {
    if (oldest->linger_cut) continue;
    oldest->linger_cut = true;
    --connections.lingering_not_cut;
    oldest->cut_linger_short();
    return;
  }
}

enum class Admission { Admitted, Waiting };

// The silent newcomer to give up its place for one more, if any: the one
// waiting longest, so a silent flood holds up no request behind it. Called
// with the set's lock held.
std::shared_ptr<Connection> silent_to_cut(const ConnectionSet& connections, const ServerLimits& limits) {
  if (connections.waiting_for_room() < limits.max_waiting) return nullptr;
  if (connections.silent.empty() || connections.cut.size() >= std::max<std::size_t>(limits.max_connections, 1)) {
    return nullptr;
  }
  return connections.silent.front();
}

// Whether the accept loop may take one more connection: while as many wait
// as the listener lets wait, a silent one must be able to give up its
// place; else the next ones wait in the listen backlog, which costs
// nothing here, until those waiting are served or have their time up.
// Called with the set's lock held.
bool may_accept(const ConnectionSet& connections, const ServerLimits& limits) {
  if (connections.waiting_for_room() < limits.max_waiting) return true;
  return silent_to_cut(connections, limits) != nullptr;
}

// Admits a newcomer under the cap, or lists it among those waiting for room
// (those with a request are given room at once when some connection can
// make way). Past `max_waiting` the oldest silent one gives up its place.
// Called with the set's lock held, before the newcomer runs, once
// may_accept() allowed it.
Admission admit(ConnectionSet& connections, const std::shared_ptr<Connection>& newcomer, const ServerLimits& limits) {
  if (counted(connections) < limits.max_connections && !connections.requests_waiting()) {
    connections.open.insert(newcomer);
    return Admission::Admitted;
  }
  if (const std::shared_ptr<Connection> oldest = silent_to_cut(connections, limits)) {
    requeue(connections, oldest, Queue::Cut);
    oldest->stop_waiting();
  }
  boost::system::error_code ec;
  const bool request_waiting = newcomer->stream().socket().available(ec) > 0;
  requeue(connections, newcomer, request_waiting ? Queue::Request : Queue::Silent);
  if (request_waiting) give_room(connections, limits);
  return Admission::Waiting;
}

// What a waiting newcomer's socket shows once it stops waiting.
enum class Arrival { Nothing, Request, Closed };

Arrival arrival(beast::tcp_stream& stream) {
  boost::system::error_code ec;
  if (stream.socket().available(ec) > 0) return Arrival::Request;
  if (ec) return Arrival::Closed;
  // Readable with nothing to read: the client closed, or the socket failed.
  pollfd watched{stream.socket().native_handle(), POLLIN, 0};
  return ::poll(&watched, 1, 0) > 0 ? Arrival::Closed : Arrival::Nothing;
}

// When a waiting newcomer gives up. One with a request waits while others
// are given room, until none has been for `max_queue_wait` (those served
// are stuck), and at most until its `request_start_timeout` from its
// accept: by then its request is read or refused. One that has sent
// nothing waits for that no longer than `max_queue_wait`. One that made way
// between requests counts from then: it waits for its next request as long
// as a kept-alive connection may be idle, and for room with it like one
// that came with it. Called with the set's lock held.
std::chrono::steady_clock::time_point waited_until(const ConnectionSet& connections, const Connection& newcomer,
                                                   const ServerLimits& limits) {
  const auto since = newcomer.returning ? newcomer.waiting_since : newcomer.accepted_at();
  if (newcomer.queue == Queue::Silent && newcomer.returning) return since + limits.idle_timeout;
  const auto latest = since + limits.request_start_timeout;
  if (newcomer.queue == Queue::Silent) return std::min(latest, since + limits.max_queue_wait);
  return std::min(latest, std::max(since, connections.room_given) + limits.max_queue_wait);
}

// A newcomer over the cap waits on its own strand, the accept loop going
// on meanwhile: one that has sent nothing until its request begins to
// arrive, then, like one that came with its request, until it is given
// room. One whose wait is up (waited_until) or that is told to give up its
// place is answered 503; one whose client closes is closed.
asio::awaitable<void> wait_for_room(std::shared_ptr<ConnectionSet> connections, std::shared_ptr<Connection> newcomer,
                                    ServerLimits limits) {
  while (true) {
    bool silent = false;
    std::chrono::steady_clock::time_point until;
    {
      std::lock_guard lock(connections->mutex);
      if (connections->shutting_down || newcomer->granted) co_return;
      silent = newcomer->queue == Queue::Silent;
      until = waited_until(*connections, *newcomer, limits);
      if (newcomer->queue == Queue::Cut || std::chrono::steady_clock::now() >= until) {
        requeue(*connections, newcomer, Queue::None);
        newcomer->turn_away();
        add_lingering(*connections, newcomer, limits);
        co_return;
      }
    }
    co_await newcomer->pause_until(until, silent);
    if (!silent) continue;
    const Arrival arrived = arrival(newcomer->stream());
    if (arrived == Arrival::Nothing) continue;
    std::lock_guard lock(connections->mutex);
    if (connections->shutting_down || newcomer->granted) co_return;
    if (arrived == Arrival::Closed) {
      requeue(*connections, newcomer, Queue::None);
      newcomer->close_for_good();
      co_return;
    }
    // One told to give up its place whose request came meanwhile has spoken
    // after all: it waits with the rest.
    if (newcomer->queue == Queue::Request || newcomer->queue == Queue::Returning) continue;
    if (newcomer->returning) newcomer->waiting_since = std::chrono::steady_clock::now();
    const bool first = newcomer->returning && newcomer->credentialed.load(std::memory_order_acquire);
    requeue(*connections, newcomer, first ? Queue::Returning : Queue::Request);
    give_room(*connections, limits);
  }
}

// One admitted that made way before it had sent anything, at first or
// since its last answer: its place goes to another, and it waits for its
// request like a newcomer. Called with the set's lock held, on its strand.
void take_place_back(ConnectionSet& connections, const std::shared_ptr<Connection>& connection,
                     const ServerLimits& limits) {
  connection->granted = false;
  connection->shedding.store(false);
  connection->draining = false;
  connection->returning = connection->has_answered();
  connection->waiting_since = std::chrono::steady_clock::now();
  requeue(connections, connection, Queue::Silent);
  if (connections.open.erase(connection) > 0) give_room(connections, limits);
}

asio::awaitable<void> serve_connection(std::shared_ptr<ConnectionSet> connections,
                                       std::shared_ptr<Connection> connection, std::shared_ptr<Handler> handler,
                                       ServerLimits limits, Admission admission) {
  while (true) {
    if (admission == Admission::Waiting) co_await wait_for_room(connections, connection, limits);
    if (!co_await connection->run(*handler)) co_return;
    {
      std::lock_guard lock(connections->mutex);
      if (connections->shutting_down) {
        connection->close_for_good();
        co_return;
      }
      take_place_back(*connections, connection, limits);
    }
    admission = Admission::Waiting;
  }
}

void forget(const std::shared_ptr<ConnectionSet>& connections, const std::shared_ptr<Connection>& connection,
            const ServerLimits& limits) {
  std::lock_guard lock(connections->mutex);
  requeue(*connections, connection, Queue::None);
  if (connections->open.erase(connection) > 0) give_room(*connections, limits);
  if (connection->listed_lingering) {
    connections->lingering.remove(connection);
    if (!connection->linger_cut) --connections->lingering_not_cut;
  }
  if (connections->empty() && connections->all_closed) {
    auto timer = connections->all_closed;
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
}

void close_all(const std::shared_ptr<ConnectionSet>& connections, bool graceful) {
  std::lock_guard lock(connections->mutex);
  connections->shutting_down = true;
  if (connections->retry) connections->retry->cancel();
  auto close = [graceful](const std::shared_ptr<Connection>& connection) {
    if (graceful) {
      connection->request_close();
    } else {
      connection->force_close();
    }
  };
  std::for_each(connections->open.begin(), connections->open.end(), close);
  for (const ConnectionList* list :
       {&connections->returning, &connections->with_request, &connections->silent, &connections->cut}) {
    std::for_each(list->begin(), list->end(), close);
  }
  std::for_each(connections->lingering.begin(), connections->lingering.end(), close);
}

asio::awaitable<void> wait_until_all_closed(const std::shared_ptr<ConnectionSet>& connections) {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor);
  timer->expires_at(asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(connections->mutex);
    if (connections->empty()) co_return;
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
  connections->retry = std::make_shared<asio::steady_timer>(executor);
  auto room_for_more = [&] {
    std::lock_guard lock(connections->mutex);
    return may_accept(*connections, limits);
  };
  while (!shutdown.is_cancelled()) {
    boost::system::error_code ec;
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
    if (shutdown.is_cancelled() || aborted()) continue;
    auto connection = std::make_shared<Connection>(std::move(socket), limits);
    connection->on_linger([weak = std::weak_ptr(connections), limits](const std::shared_ptr<Connection>& lingering) {
      auto set = weak.lock();
      if (!set) return;
      std::lock_guard lock(set->mutex);
      add_lingering(*set, lingering, limits);
    });
    // Under the cap the newcomer is admitted; over it, it waits on its own
    // strand for room, its request or its time to be up. Decided here at
    // once, so the next one in the backlog is never held up.
    Admission admission = Admission::Admitted;
    {
      std::lock_guard lock(connections->mutex);
      admission = admit(*connections, connection, limits);
    }
    // Spawned from the connection's strand so its abort slot is bound there.
    asio::post(connection->stream().get_executor(), [connection, connections, shared_handler, limits, admission] {
      asio::co_spawn(connection->stream().get_executor(),
                     serve_connection(connections, connection, shared_handler, limits, admission),
                     asio::bind_cancellation_slot(connection->abort_slot(),
                                                  [connections, connection, limits](std::exception_ptr) {
                                                    forget(connections, connection, limits);
                                                  }));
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
