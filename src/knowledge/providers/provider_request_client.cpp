/*
 * Runs blocking HTTP transfers on lent threads and offers them to coroutines as one awaitable
 * call. post wraps the caller's handler in a transfer, Impl::start runs or queues it, and
 * Impl::perform blocks until the reply is collected or has failed. The outcome then goes back to
 * the caller's executor, and the finished transfer passes its slot to the next in line. The count
 * of running transfers and the queue share one mutex, and the destructor waits for that count to
 * reach zero.
 */
#include "knowledge/providers/provider_request_client.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client/http_client.h"

namespace ombrix::knowledge {
namespace {

using Outcome = Result<CollectedReply, http_client::Error>;

// The collecting state of one request, living on the stack of perform. The two flags record why
// the sink refused a chunk, so that perform can tell the cases apart afterwards.
struct Transfer {
  std::size_t max_body_bytes = 0;
  bool read_any_body = false;
  bool dropped_body = false;
  bool body_too_large = false;
  std::string body;
};

// Returning false stops the transfer. The status is checked first, so an unwanted body is dropped
// at its first chunk, whatever its size.
bool take_chunk(Transfer& transfer, const http_client::ResponseHead& head, std::string_view chunk) {
  if (!transfer.read_any_body && (head.status < 200 || head.status > 299)) {
    transfer.dropped_body = true;
    return false;
  }
  // Checked before appending, so the buffer never grows past the bound; a body of exactly
  // max_body_bytes is accepted.
  if (transfer.body.size() + chunk.size() > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return false;
  }
  transfer.body.append(chunk);
  return true;
}

CollectedReply reply_with_head(http_client::ResponseHead head) {
  CollectedReply reply;
  reply.response.head = std::move(head);
  return reply;
}

}  // namespace

// Holds the options, the executor and the queue. The scheduling members are mutable because post
// is const and may be called from several threads.
struct HttpClient::Impl {
  // A limit of 0 becomes 1; otherwise start would find the count already at its limit and queue
  // every transfer with nothing left to release it.
  Impl(HttpClientOptions options_in, boost::asio::any_io_executor transfers_in)
      : options(options_in),
        transfers(std::move(transfers_in)),
        max_in_flight(options_in.max_parallel_requests == 0 ? 1 : options_in.max_parallel_requests) {}
  ~Impl() {
    // Set before waiting, so running transfers see it in their stop test and queued ones end as
    // cancelled when their turn comes. The wait ends only if the executor still runs what is
    // posted to it.
    closing.store(true);
    std::unique_lock lock(mutex);
    ended.wait(lock, [&] { return in_flight == 0; });
  }

  // Takes the request (an upload's body may be large: it is not copied).
  Outcome perform(http_client::Request& request, ReplyBodies bodies, const std::atomic<bool>& abort) const;

  // Runs `transfer` on the transfer threads once fewer than max_in_flight of
  // this client's transfers run; until then it waits its turn, in order.
  void start(std::function<void()> transfer) const {
    {
      std::lock_guard lock(mutex);
      if (in_flight == max_in_flight) {
        waiting.push_back(std::move(transfer));
        return;
      }
      // The slot is taken under the lock, before posting, so two callers cannot both claim the
      // last one.
      ++in_flight;
    }
    run(std::move(transfer));
  }

  // in_flight stays unchanged when a slot passes on: with a limit of 8 and one transfer waiting,
  // the count is 8 before and after. It drops only when the queue is empty.
  void run(std::function<void()> transfer) const {
    boost::asio::post(transfers, [this, transfer = std::move(transfer)]() mutable {
      transfer();
      // Frees whatever the transfer captured while its slot is still held, so none of it outlives
      // the destructor's wait.
      transfer = nullptr;
      std::function<void()> next;
      {
        std::lock_guard lock(mutex);
        if (waiting.empty()) {
          --in_flight;
          // Notified under the lock: the waiter may destroy this object as
          // soon as it sees the count reach zero.
          ended.notify_all();
          return;
        }
        next = std::move(waiting.front());
        waiting.pop_front();
      }
      // Posts the next transfer instead of calling it, so a long queue does not deepen the stack
      // and other work on the shared threads gets a turn.
      run(std::move(next));
    });
  }

  HttpClientOptions options;
  const boost::asio::any_io_executor transfers;
  const std::size_t max_in_flight;
  // Atomic because transfer threads read it in their stop test without taking the mutex.
  std::atomic<bool> closing{false};
  mutable std::mutex mutex;  // guards in_flight and waiting
  mutable std::condition_variable ended;
  mutable std::size_t in_flight = 0;  // transfers posted or running
  mutable std::deque<std::function<void()>> waiting;
};

Outcome HttpClient::Impl::perform(http_client::Request& request, ReplyBodies bodies,
                                  const std::atomic<bool>& abort) const {
  const bool read_any_body = bodies == ReplyBodies::Every;
  // No "Expect: 100-continue" round trip before larger bodies.
  request.header_lines.emplace_back("Expect:");
  request.protocols = "http,https";
  // This bounds the length a reply declares; take_chunk counts the bytes that arrive, which also
  // covers replies that declare none.
  request.max_declared_body_bytes = options.max_body_bytes;
  Transfer transfer;
  transfer.max_body_bytes = options.max_body_bytes;
  transfer.read_any_body = read_any_body;
  // The sink refers to a local, which holds because the call below blocks until the transfer has
  // ended. The request must not be sent again after this function returns.
  request.on_body = [&transfer](const http_client::ResponseHead& head, std::string_view chunk) {
    return take_chunk(transfer, head, chunk);
  };
  request.stop_requested = [&abort, this] { return abort.load() || closing.load(); };

  auto sent = http_client::perform(request);
  if (sent) {
    const int status = sent->head.status;
    // With ReplyBodies::Every, any status from 200 up counts, so a 404 keeps its explanation; with
    // SuccessOnly the range ends at 299. An empty 2xx body is present as an empty string, not
    // absent.
    const bool success_head = status >= 200 && (status <= 299 || read_any_body);
    const bool complete = sent->head.complete;
    CollectedReply reply;
    reply.response = std::move(sent).value();
    if (complete && success_head) reply.body = Result<std::string, http_client::Error>(std::move(transfer.body));
    return reply;
  }
  http_client::Error error = std::move(sent).error();
  // Comes before any look at the head, so a cancellation is the request's error even if part of
  // the body had already arrived.
  if (error.kind == http_client::ErrorKind::Aborted) {
    error.message = "request cancelled";
    return make_err(std::move(error));
  }
  const int status = error.head.status;
  // libcurl refuses an oversized Content-Length while still reading the head.
  const bool head_complete = error.head.complete || error.kind == http_client::ErrorKind::BodyTooLarge;
  const bool success_head = head_complete && status >= 200 && (status <= 299 || read_any_body);
  // Stopping the transfer to drop a body is no failure: a 503 whose body was refused comes back as
  // a plain reply with its head, which lets chat_completion retry by status.
  if (transfer.dropped_body && !success_head) return reply_with_head(std::move(error.head));
  if (!head_complete) return make_err(std::move(error));
  // The head is copied, not moved, because error may still be moved into the body below.
  CollectedReply reply = reply_with_head(error.head);
  if (success_head) {
    // A bound exceeded by declared length and one exceeded by arriving bytes end in the same kind
    // and message, so callers see a single case.
    if (transfer.body_too_large || error.kind == http_client::ErrorKind::BodyTooLarge) {
      error.kind = http_client::ErrorKind::BodyTooLarge;
      error.message = "response body exceeds " + std::to_string(options.max_body_bytes) + " bytes";
    }
    reply.body = Result<std::string, http_client::Error>(make_err(std::move(error)));
  }
  return reply;
}

std::string_view request_failure_kind(const http_client::Error& error) {
  switch (error.kind) {
    case http_client::ErrorKind::Timeout: return "timeout";
    case http_client::ErrorKind::Connect:
    case http_client::ErrorKind::Tls: return "connect";
    case http_client::ErrorKind::Decode: return "decode";
    case http_client::ErrorKind::Setup:
    case http_client::ErrorKind::BadUrl:
    case http_client::ErrorKind::Aborted: return "transport";
    case http_client::ErrorKind::SinkStopped:
    case http_client::ErrorKind::BodyTooLarge:
    case http_client::ErrorKind::Transfer: return "request";
  }
  // Reached only by a value outside the listed enumerators.
  return "request";
}

std::string_view body_failure_kind(const http_client::Error& error) {
  const std::string_view kind = request_failure_kind(error);
  // Only the general word changes; a timeout while the body is read is still "timeout".
  return kind == "request" ? "body" : kind;
}

std::string status_text(int status) {
  static const std::pair<int, std::string_view> kReasons[] = {
      {100, "Continue"}, {101, "Switching Protocols"}, {102, "Processing"}, {103, "Early Hints"},
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {203, "Non Authoritative Information"},
      {204, "No Content"}, {205, "Reset Content"}, {206, "Partial Content"}, {207, "Multi-Status"},
      {208, "Already Reported"}, {226, "IM Used"}, {300, "Multiple Choices"}, {301, "Moved Permanently"},
      {302, "Found"}, {303, "See Other"}, {304, "Not Modified"}, {305, "Use Proxy"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"}, {401, "Unauthorized"},
      {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {406, "Not Acceptable"}, {407, "Proxy Authentication Required"}, {408, "Request Timeout"},
      {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"}, {412, "Precondition Failed"},
      {413, "Payload Too Large"}, {414, "URI Too Long"}, {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"}, {417, "Expectation Failed"}, {418, "I'm a teapot"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {423, "Locked"}, {424, "Failed Dependency"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"}, {507, "Insufficient Storage"}, {508, "Loop Detected"},
      {510, "Not Extended"}, {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons) {
    if (code == status) return std::to_string(status) + " " + std::string(reason);
  }
  return std::to_string(status) + " <unknown status code>";
}

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options,
                                                                   boost::asio::any_io_executor transfers) {
  // Posting to an empty executor would throw later, in the middle of a request, so it is refused
  // here.
  if (!transfers) return make_err(std::string("no threads are lent for provider requests"));
  if (!http_client::ready()) return make_err(std::string("libcurl could not be initialised"));
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_unique<Impl>(options, std::move(transfers))));
}

http_client::Request HttpClient::request(std::string url) const {
  // No connect limit of its own: the request's whole limit bounds it.
  http_client::Request request(std::move(url), http_client::Timeouts(impl_->options.timeout, impl_->options.timeout));
  request.method = "POST";
  return request;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because Impl is incomplete in the header and unique_ptr needs the full type to
// delete it. Destruction blocks in the destructor of Impl.
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

boost::asio::awaitable<Result<CollectedReply, http_client::Error>> HttpClient::post(http_client::Request request,
                                                                                   ReplyBodies bodies) const {
  namespace asio = boost::asio;
  // A plain pointer is enough for the transfer thread, since the destructor of Impl waits until no
  // transfer is left.
  const Impl* impl = impl_.get();
  auto initiation = [impl, bodies, request = std::move(request)](auto handler) mutable {
    // Shared because the cancellation slot and the transfer both use the flag on different
    // threads, and neither is sure to outlast the other.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Cancelling only raises the flag. The coroutine resumes once the transfer has noticed it and
    // returned, not at once.
    if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort->store(true); });
    auto executor = asio::get_associated_executor(handler);
    // Keeps the caller's executor from running out of work while the transfer is busy on another
    // thread.
    auto work = asio::make_work_guard(executor);
    auto transfer = [impl, bodies, request = std::move(request), abort, handler = std::move(handler),
                     work = std::move(work)]() mutable {
      Outcome outcome = impl->perform(request, bodies, *abort);
      auto target = work.get_executor();
      // The outcome is handed to the caller's executor, so the coroutine does not continue on the
      // transfer thread unless that executor runs there.
      asio::dispatch(target, [handler = std::move(handler), outcome = std::move(outcome),
                              work = std::move(work)]() mutable {
        // The slot is emptied before the handler is invoked, so a later cancellation does not
        // reach this finished request. This happens on the caller's executor because slots are not
        // thread-safe.
        auto done_slot = asio::get_associated_cancellation_slot(handler);
        if (done_slot.is_connected()) done_slot.clear();
        std::move(handler)(std::move(outcome));
      });
    };
    // The handler moves only; a request waiting its turn is held shared.
    impl->start([held = std::make_shared<decltype(transfer)>(std::move(transfer))] { (*held)(); });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

}  // namespace ombrix::knowledge
