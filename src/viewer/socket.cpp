/*
 * Admits browser viewers to a WebSocket and serves each one until it closes. upgrade_viewer_socket
 * checks the handshake and hands the TCP socket to a ViewerConnection, whose loop in serve does
 * the writing while a second coroutine reads one message at a time. Both run on the connection's
 * strand, so the members they share need no lock. Requests run on a blocking pool and their
 * answers return through the outbox, which wakes the loop. When the loop ends, finish stops the
 * reader, discards late answers and gives the slots back.
 */
#include "viewer/socket.h"

#include <atomic>
#include <deque>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "grid/a1_reference.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "viewer/viewer_messages.h"

namespace ombrix::viewer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Ws = websocket::stream<beast::tcp_stream>;
using SteadyClock = std::chrono::steady_clock;

http::Response bare(const http::Request& request, bhttp::status status) {
  return http::make_response(request, status, "", "");
}

ErrorEnvelope too_large_read() {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::read_range_too_large), user_message(SpreadsheetHostMessageKey::narrow_range_or_read_in_parts));
}

ErrorEnvelope timed_out() {
  return ErrorEnvelope::make(StableErrorCode::InternalError, user_message(ViewerMessageKey::request_timed_out), user_message(ViewerMessageKey::narrow_range));
}

// Move-only because of the grant. Dropping an Admission that was never used frees the session's
// socket slot.
struct Admission {
  SessionBinding binding;
  std::unique_ptr<ViewerConnectionGrant> grant;
};

// The status that refuses a handshake, or the admitted session.
Result<Admission, bhttp::status> admit_viewer_socket(BrowserSessionRegistry& registry,
                                                     const std::optional<std::string>& ingress_origin,
                                                     const http::Request& request,
                                                     const std::string& public_session_id, ViewerApp app,
                                                     const std::optional<std::string>& secret) {
  // An absent Origin header stays nullopt, which origin_allowed can tell from an empty one.
  std::optional<std::string_view> origin;
  if (auto found = request.find(bhttp::field::origin); found != request.end()) origin = found->value();
  if (!registry.origin_allowed(ingress_origin, origin)) return make_err(bhttp::status::forbidden);
  if (!secret) return make_err(bhttp::status::forbidden);
  auto binding = registry.authenticate_session(public_session_id, *secret);
  // A session is good only for the app it was created for: a valid Docs session asked for under
  // the Sheets path is refused.
  if (!binding.ok() || binding->app != app) return make_err(bhttp::status::forbidden);
  // Comes last, so a handshake refused by the checks above never takes one of the session's slots.
  // Full slots are reported as PayloadTooLarge and answered with 429; other failures give 403.
  auto grant = registry.open_connection(public_session_id);
  if (!grant.ok()) {
    return make_err(grant.error().error_code == StableErrorCode::PayloadTooLarge ? bhttp::status::too_many_requests
                                                                                 : bhttp::status::forbidden);
  }
  return Admission{std::move(binding).value(), std::move(grant).value()};
}

struct CloseCode {
  std::uint16_t code;
  const char* reason;
};

// One admitted viewer socket and everything that only its loop touches.
class ViewerConnection : public std::enable_shared_from_this<ViewerConnection> {
 public:
  ViewerConnection(tcp::socket socket, SocketServices services, std::string public_session_id, Admission admission,
                   std::unique_ptr<PoolPermit> permit)
      : strand_(asio::make_strand(socket.get_executor())),
        ws_(beast::tcp_stream(strand_)),
        services_(std::move(services)),
        public_session_id_(std::move(public_session_id)),
        binding_(std::move(admission.binding)),
        grant_(std::move(admission.grant)),
        permit_(std::move(permit)),
        wake_(strand_),
        reader_gate_(strand_),
        request_permits_(8) {
    // Every operation on the socket, the reads and the writes alike, runs on
    // the connection's strand.
    boost::system::error_code ec;
    // The protocol must be read before release, which leaves the old socket without a handle. The
    // native handle is then assigned to a socket bound to the strand, since the one passed in runs
    // on another executor.
    const auto protocol = socket.local_endpoint(ec).protocol();
    beast::get_lowest_layer(ws_).socket().assign(protocol, socket.release(ec), ec);
  }

  void start(http::Request request) {
    asio::co_spawn(strand_, run(std::move(request)), asio::detached);
  }

 private:
  struct Incoming {
    bool ended = false;
    bool binary = false;
    std::string payload;
  };

  asio::awaitable<void> run(http::Request request) {
    auto self = shared_from_this();
    // Beast's idle timeout and its own pings are turned off because serve sends the pings and
    // judges the pongs itself. Only the handshake limit is left to the library.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = services_.registry->upgrade_timeout();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // The protocol's own limit, so a frame header announcing more is
    // refused (1009) as it arrives, before any of its payload is buffered:
    // what one socket holds of a request stays within 1 MiB, of a session's
    // 8 sockets within 8 MiB, and of the program's 32 within 32 MiB (each
    // message copied once more while the loop takes it), beside the 4 MiB
    // outbox of each.
    ws_.read_message_max(kMaxViewerMessageBytes);
    // Keeps each outgoing message in a single WebSocket frame.
    ws_.auto_fragment(false);
    beast::get_lowest_layer(ws_).expires_never();
    boost::system::error_code ec;
    co_await ws_.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_await serve();
    // Reached after a failed handshake as well as after serve returns, so finish must cope with an
    // outbox that was never set.
    finish();
  }

  void wake() {
    // Callers may be on any thread, while the flag and the timer belong to the strand, so the work
    // is posted and the caller never waits. The flag is needed besides cancel, which does nothing
    // when no wait is pending: a wake that arrives during a write would otherwise be lost.
    asio::post(strand_, [self = shared_from_this()] {
      self->pending_wake_ = true;
      self->wake_.cancel();
    });
  }

  asio::awaitable<void> serve() {
    // Empty when the session can no longer take this socket, for instance because it ended between
    // admission and here.
    auto listener = services_.registry->attach_listener(public_session_id_, binding_, grant_->connection_id());
    if (!listener) {
      co_await close({1001, "Going Away"});
      co_return;
    }
    outbox_ = listener->outbox;
    // Weak, because the connection owns the outbox and the outbox owns the waker; a strong pointer
    // would close a cycle and keep both alive.
    outbox_->set_waker([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake();
    });
    // Signals may fire on other threads just as the loop ends.
    const auto wake_weak = [weak = weak_from_this()] {
      if (auto self = weak.lock()) self->wake();
    };
    CancellationRegistration slow(outbox_->slow_consumer(), wake_weak);
    CancellationRegistration closed_grant(grant_->closed(), wake_weak);
    CancellationRegistration closed_listener(listener->closed, wake_weak);
    // Runs inside the library's read, so a pong is noticed only while read_messages has a read
    // pending.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) awaiting_pong_ = false;
    });
    asio::co_spawn(strand_, read_messages(shared_from_this()), asio::detached);

    const auto ping_interval = services_.registry->ping_interval();
    const auto pong_timeout = services_.registry->pong_timeout();
    auto last_ping_at = SteadyClock::now();
    auto next_ping = last_ping_at + ping_interval;
    while (true) {
      // Each outer pass handles at most one frame, message or ping, so the session is checked
      // again before the next. An idle socket gets here at least once per pong timeout.
      if (!services_.registry->session_binding(public_session_id_)) {
        co_await close({1001, "Going Away"});
        co_return;
      }
      // Renewed only by an outer pass. A wake that finds nothing to do stays in the inner loop and
      // does not extend the deadline.
      const auto receive_deadline = SteadyClock::now() + pong_timeout;
      while (true) {
        // The order of these checks is their priority: reasons to close come first, then queued
        // frames, then the viewer's messages, then the timers. A slow consumer is thus closed
        // without its backlog being written first.
        if (outbox_->slow_consumer().is_cancelled()) {
          co_await close({1013, "slow consumer"});
          co_return;
        }
        if (grant_->closed().is_cancelled() || listener->closed.is_cancelled()) {
          co_await close({1001, "Going Away"});
          co_return;
        }
        if (auto frame = outbox_->take()) {
          boost::system::error_code ec;
          ws_.text(true);
          co_await ws_.async_write(asio::buffer(*frame), asio::redirect_error(asio::use_awaitable, ec));
          // The bytes count against the outbox until the write is over, not just until the frame
          // is taken. They are given back on a failed write too.
          outbox_->frame_written(frame->size());
          if (ec) co_return;
          break;
        }
        if (incoming_) {
          Incoming message = std::move(*incoming_);
          incoming_.reset();
          // incoming_ is emptied before the gate is cancelled, since the reader goes on only when
          // it finds it empty.
          reader_gate_.cancel();
          if (message.ended) co_return;
          auto verdict = co_await on_message(message);
          if (verdict) {
            co_await close(*verdict);
            co_return;
          }
          break;
        }
        const auto now = SteadyClock::now();
        // With the default timing, a ping sent at 0 s sets this deadline to 10 s; if the pong is
        // still out by then, the socket is closed. If it has come, the pass merely ends, the
        // session is checked again, and the next ping follows at 15 s.
        if (now >= receive_deadline) {
          if (awaiting_pong_) {
            co_await close({1001, "pong timeout"});
            co_return;
          }
          break;
        }
        if (now >= next_ping) {
          // Uses the ping rhythm to clear expired sessions of all viewers. If this connection's
          // own session is among them, the next outer pass closes it.
          services_.registry->sweep_expired_sessions();
          // Catches what the receive deadline misses: traffic keeps renewing that deadline,
          // whereas last_ping_at moves only with a ping. With the defaults, a pong still missing
          // at the next ping is 15 s old, over the 10 s allowed.
          if (awaiting_pong_ && now - last_ping_at >= pong_timeout) {
            co_await close({1001, "pong timeout"});
            co_return;
          }
          boost::system::error_code ec;
          co_await ws_.async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          last_ping_at = SteadyClock::now();
          next_ping = last_ping_at + ping_interval;
          awaiting_pong_ = true;
          break;
        }
        // A wake that came since the last wait skips the sleep, so the checks run again at once.
        if (!pending_wake_) {
          wake_.expires_at(std::min(receive_deadline, next_ping));
          boost::system::error_code ignored;
          co_await wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        pending_wake_ = false;
      }
    }
  }

  // Reads one message at a time and waits until the loop took it.
  static asio::awaitable<void> read_messages(std::shared_ptr<ViewerConnection> self) {
    while (true) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      co_await self->ws_.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      Incoming message;
      if (ec) {
        // A failed read and a closed peer look the same to the loop: it ends without sending a
        // close frame.
        message.ended = true;
      } else {
        message.binary = self->ws_.got_binary();
        message.payload = beast::buffers_to_string(buffer.data());
      }
      self->incoming_ = std::move(message);
      self->pending_wake_ = true;
      self->wake_.cancel();
      if (ec) co_return;
      // Holding back the next read until the loop has taken this message limits the connection to
      // one unhandled message. The one-hour expiry has no meaning of its own, as the loop simply
      // waits again.
      while (self->incoming_ && !self->ended_) {
        self->reader_gate_.expires_after(std::chrono::hours(1));
        boost::system::error_code ignored;
        co_await self->reader_gate_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (self->ended_) co_return;
    }
  }

  // The close code that ends the connection, if the message calls for one.
  asio::awaitable<std::optional<CloseCode>> on_message(const Incoming& message) {
    if (message.binary) co_return CloseCode{1008, "binary not allowed"};
    // A second check of the limit set on the stream, which normally fails the read before an
    // oversized message gets here.
    if (message.payload.size() > kMaxViewerMessageBytes) co_return CloseCode{1009, "frame too large"};
    auto request = parse_request_frame(message.payload, binding_.app);
    if (!request.ok()) {
      // No request id could be read, so the error frame carries none. It is written directly
      // instead of through the outbox, so that it goes out before a close that may follow; this is
      // sound because the loop is the one writer.
      const std::string frame = write_error_frame(std::nullopt, request.error());
      boost::system::error_code ec;
      ws_.text(true);
      co_await ws_.async_write(asio::buffer(frame), asio::redirect_error(asio::use_awaitable, ec));
      const auto code = request.error().error_code;
      // Malformed or oversized requests end the connection; after other parse errors it stays
      // open.
      if (code == StableErrorCode::InvalidArgument || code == StableErrorCode::PayloadTooLarge) {
        co_return CloseCode{1008, "policy"};
      }
      co_return std::nullopt;
    }
    admit_request(std::move(request).value());
    co_return std::nullopt;
  }

  void admit_request(ViewerRequest request) {
    auto connection_permit = request_permits_.try_acquire();
    std::unique_ptr<PoolPermit> process_permit;
    // Two limits apply: 8 running requests per connection and 32 across the registry. The shared
    // slot is tried only once the connection's own is held, and that one is returned if the shared
    // pool is full. A ninth request at once gets an error frame, and the socket stays open.
    if (connection_permit) process_permit = services_.registry->try_acquire_request_permit();
    if (!connection_permit || !process_permit) {
      outbox_->try_send(write_error_frame(
          request.request_id, ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(ViewerMessageKey::read_requests_at_limit),
                                                  user_message(ViewerMessageKey::wait_for_current_request))));
      return;
    }
    // Set on admission, not on success, so finish releases the holder even if the attach fails or
    // times out. A detach does not clear it.
    if (request.method == "attach") holder_attached_ = true;
    start_request_task(std::move(request), std::shared_ptr<PoolPermit>(std::move(connection_permit)),
                       std::shared_ptr<PoolPermit>(std::move(process_permit)));
  }

  // Runs the request on the blocking pool; whichever comes first, its
  // outcome or its deadline, queues the one answer.
  void start_request_task(ViewerRequest request, std::shared_ptr<PoolPermit> connection_permit,
                          std::shared_ptr<PoolPermit> process_permit) {
    struct Task {
      std::atomic<bool> answered{false};
    };
    auto task = std::make_shared<Task>();
    auto outbox = outbox_;
    auto registry = services_.registry;
    const CancellationToken token = request_token_;
    const std::string session_id = public_session_id_;
    auto deliver = [task, outbox, registry, token, session_id](const std::string& request_id,
                                                               Result<HandlerOutcome, ErrorEnvelope> outcome) {
      // The job and the timer race on different threads; exchange lets exactly one of them answer.
      // After finish has cancelled the token, neither does.
      if (task->answered.exchange(true) || token.is_cancelled()) return;
      if (!outcome.ok()) {
        outbox->try_send(write_error_frame(request_id, outcome.error()));
        return;
      }
      // Only a successful answer counts as use of the session here; errors and timeouts do not.
      registry->touch_session(session_id);
      nlohmann::json result = std::move(outcome->result);
      if (outcome->content_version && result.is_object()) result["contentVersion"] = *outcome->content_version;
      outbox->try_send(write_response_frame(request_id, result));
    };
    // The deadline starts on admission, so time spent waiting for a pool thread counts too.
    auto timer = std::make_shared<asio::steady_timer>(strand_, registry->config().request_timeout);
    // The handler ignores the error code and so also runs when the timer is cancelled. That is
    // harmless, because the job calls deliver before it cancels, and answered is then already set.
    timer->async_wait([deliver, id = request.request_id, connection_permit](const boost::system::error_code&) {
      deliver(id, make_err(timed_out()));
    });
    // The job holds copies of what it needs rather than the connection, so it may finish after the
    // socket is gone. It also keeps both permits: a request that timed out goes on using its slots
    // until the backend returns.
    asio::post(services_.blocking, [deliver, timer, request = std::move(request), binding = binding_,
                                    backend = services_.backend, holder = holder_id(), connection_permit,
                                    process_permit, strand = strand_]() mutable {
      // Also the answer to a Sheets request when no backend is configured.
      Result<HandlerOutcome, ErrorEnvelope> outcome = make_err(timed_out());
      if (binding.app == ViewerApp::Docs) {
        outcome = dispatch_docs_request(binding, request);
      } else if (auto checked = check_read_range(request); !checked.ok()) {
        outcome = make_err(checked.error());
      } else if (backend) {
        outcome = backend->answer(binding.resource_id, request, holder);
      }
      deliver(request.request_id, std::move(outcome));
      // The timer is not thread-safe, so it is cancelled on its strand and not from the pool
      // thread.
      asio::post(strand, [timer] { timer->cancel(); });
    });
  }

  std::string holder_id() const { return "browser-" + std::to_string(grant_->connection_id()); }

  asio::awaitable<void> close(CloseCode code) {
    boost::system::error_code ec;
    // Replaces the expires_never of run with a limit of 2 seconds for the stream operations that
    // begin from here on.
    beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(2));
    co_await ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code.code), code.reason),
                             asio::redirect_error(asio::use_awaitable, ec));
  }

  void finish() {
    // Must be set before the gate is cancelled: the reader wakes, sees ended_ and returns instead
    // of waiting again.
    ended_ = true;
    request_token_.cancel();
    reader_gate_.cancel();
    if (outbox_) outbox_->close_receiver();
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close();
    if (holder_attached_ && binding_.app == ViewerApp::Sheets && services_.backend) {
      // Releasing may block, so it goes to the blocking pool. holder_id reads the connection id
      // from the grant, so this has to come before grant_ is reset.
      auto backend = services_.backend;
      asio::post(services_.blocking, [backend, workbook = binding_.resource_id, holder = holder_id()] {
        backend->release_holder(workbook, holder);
      });
    }
    // Given back here and not left to the destructor, because the reader may still hold the
    // connection for a while.
    grant_.reset();
    permit_.reset();
  }

  asio::strand<asio::any_io_executor> strand_;
  Ws ws_;
  SocketServices services_;
  std::string public_session_id_;
  SessionBinding binding_;
  std::unique_ptr<ViewerConnectionGrant> grant_;
  std::unique_ptr<PoolPermit> permit_;
  std::shared_ptr<ViewerOutbox> outbox_;
  asio::steady_timer wake_;
  asio::steady_timer reader_gate_;
  bool pending_wake_ = false;
  bool awaiting_pong_ = false;
  bool ended_ = false;
  bool holder_attached_ = false;
  std::optional<Incoming> incoming_;
  PermitPool request_permits_;
  CancellationToken request_token_;
};

}  // namespace

// Lets other methods through unchanged. For read_range it relies on parse_request_frame having
// checked the params, since the array element is read without a bounds check. It refuses bad
// ranges before the backend is called.
Status<ErrorEnvelope> check_read_range(const ViewerRequest& request) {
  if (request.method != "read_range") return Unit{};
  const auto& params = request.params;
  const std::string text = params.is_array() ? params[1].get<std::string>() : params.at("range").get<std::string>();
  auto range = grid::parse_a1_range(text);
  if (!range.ok()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_sheet_request), user_message(SpreadsheetHostMessageKey::check_range_or_formula)));
  }
  // Inclusive ends: B2:D5 is 4 rows by 3 columns, 12 cells.
  const std::uint64_t rows = std::uint64_t{range->end_row} - range->start_row + 1;
  const std::uint64_t columns = std::uint64_t{range->end_column} - range->start_column + 1;
  if (rows > kMaxReadRows || rows * columns > kMaxReadCells) return make_err(too_large_read());
  return Unit{};
}

// Needs no backend and keeps no state. The flags only mirror the method: attach gives ready false
// and attached true, and detach gives both false.
Result<HandlerOutcome, ErrorEnvelope> dispatch_docs_request(const SessionBinding& binding,
                                                            const ViewerRequest& request) {
  if (request.method != "ready" && request.method != "attach" && request.method != "detach") {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::method_unavailable), user_message(SpreadsheetHostMessageKey::use_viewer_methods_only)));
  }
  nlohmann::json result = {{"app", "docs"},
                           {"resourceId", binding.resource_id},
                           {"ready", request.method == "ready"},
                           {"attached", request.method == "attach"}};
  return HandlerOutcome{std::move(result), std::nullopt};
}

asio::awaitable<http::Response> upgrade_viewer_socket(SocketServices services, http::RequestContext& context,
                                                      std::string app_text, std::string public_session_id,
                                                      std::optional<std::string> session_secret) {
  const http::Request& request = context.request();
  const auto version = request[bhttp::field::sec_websocket_version];
  if (!websocket::is_upgrade(request) || request[bhttp::field::sec_websocket_key].empty()) {
    co_return bare(request, bhttp::status::bad_request);
  }
  // A missing version header reads as empty and is refused here as well. The reply names the
  // version that is supported.
  if (version != "13") {
    http::Response response = bare(request, bhttp::status::upgrade_required);
    response.set(bhttp::field::sec_websocket_version, "13");
    co_return response;
  }
  const auto app = viewer_app_from_text(app_text);
  if (!app) co_return bare(request, bhttp::status::forbidden);
  // Taken before the session is authenticated, so handshakes in progress count towards the limit
  // too. Each early return below drops the permit and frees its place.
  auto permit = services.registry->connection_permits().try_acquire();
  if (!permit) co_return bare(request, bhttp::status::too_many_requests);

  const auto started = services.registry->now();
  const auto deadline = services.registry->upgrade_timeout();
  const std::optional<std::string> ingress_origin = "http://" + context.local().address().to_string() + ":" +
                                                    std::to_string(context.local().port());
  auto admitted = admit_viewer_socket(*services.registry, ingress_origin, request, public_session_id, *app,
                                      session_secret);
  // Tested before the admission result, so a late handshake gets 408 even if it was admitted; the
  // grant is then dropped and its slot freed.
  if (services.registry->now() - started >= deadline) co_return bare(request, bhttp::status::request_timeout);
  if (!admitted.ok()) co_return bare(request, admitted.error());

  // The grant and the permit are move-only; keeping them behind shared pointers makes the lambda
  // copyable. They are moved out when it runs, so it can serve only one socket.
  auto shared_admission = std::make_shared<Admission>(std::move(admitted).value());
  auto shared_permit = std::make_shared<std::unique_ptr<PoolPermit>>(std::move(permit));
  context.set_upgrade_takeover([services, public_session_id, shared_admission, shared_permit,
                                request_copy = request](tcp::socket socket, beast::flat_buffer) mutable {
    auto connection = std::make_shared<ViewerConnection>(std::move(socket), services, public_session_id,
                                                         std::move(*shared_admission), std::move(*shared_permit));
    connection->start(std::move(request_copy));
  });
  co_return bare(request, bhttp::status::switching_protocols);
}

}  // namespace ombrix::viewer
