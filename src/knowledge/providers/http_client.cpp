/*
 * Runs blocking libcurl transfers on a private thread pool and hands each outcome back to the
 * awaiting coroutine's executor. A request goes from post() to Impl::perform(), whose callbacks
 * gather head and body in a Transfer on the worker's stack; perform() then turns curl's result
 * code and those notes into a response or a failure. Two flags end a transfer early: one per
 * request, set by cancellation, and one per client, set on destruction. A failure after the
 * response head travels inside the response, beside the status, unless it is a cancellation.
 */
#include "knowledge/providers/http_client.h"

#include <atomic>
#include <mutex>

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix::knowledge {
namespace {

using Outcome = Result<HttpResponse, HttpFailure>;

// libcurl's process-wide set-up must run before any other thread uses it.
bool curl_ready() {
  // A function-local static is initialised once even under concurrent calls, and its result,
  // failure included, holds for the life of the process.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// What the callbacks and perform() share for one request. The callbacks can only tell curl to
// stop, so the flags here keep the reason for perform() to read afterwards.
struct Transfer {
  const std::atomic<bool>* abort = nullptr;
  const std::atomic<bool>* closing = nullptr;
  std::size_t max_body_bytes = 0;
  int head_status = 0;
  bool head_complete = false;
  bool dropped_body = false;
  bool body_too_large = false;
  bool read_any_body = false;
  std::string body;
};

// Called by curl once per header line. Each status line replaces the last, so after "HTTP/1.1 100
// Continue" the final "HTTP/1.1 404 Not Found" leaves 404: the three characters after the first
// space.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const auto space = line.find(' ');
    // The blank line closing an interim 1xx head does not count; only a final status of 200 or
    // more completes the head.
    transfer->head_status = space == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if ((line == "\r\n" || line == "\n") && transfer->head_status >= 200) {
    transfer->head_complete = true;
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  // Returning 0 makes curl stop with a write error, so the body of an unsuccessful answer is not
  // downloaded unless the request asked for it.
  if (!transfer->read_any_body && (transfer->head_status < 200 || transfer->head_status > 299)) {
    transfer->dropped_body = true;
    return 0;
  }
  // Checked before appending, so the buffer never passes the limit: with a limit of 10 and 8 bytes
  // held, a chunk of 2 fits and a chunk of 3 ends the transfer.
  if (transfer->body.size() + bytes > transfer->max_body_bytes) {
    transfer->body_too_large = true;
    return 0;
  }
  transfer->body.append(data, bytes);
  return bytes;
}

// A non-zero return makes curl_easy_perform() end with CURLE_ABORTED_BY_CALLBACK, so cancellation
// takes effect at curl's next progress call, not instantly.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  return transfer->abort->load() || transfer->closing->load() ? 1 : 0;
}

// Codes not listed become Request, which perform() renames to Body when a successful head had
// already arrived.
HttpFailureKind classify(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return HttpFailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return HttpFailureKind::Connect;
    case CURLE_BAD_CONTENT_ENCODING: return HttpFailureKind::Decode;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_TOO_MANY_REDIRECTS: return HttpFailureKind::Transport;
    default: return HttpFailureKind::Request;
  }
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions options_in)
      : options(options_in), pool(options_in.max_parallel_requests == 0 ? 1 : options_in.max_parallel_requests) {}
  ~Impl() {
    // The flag must be set before the join: join() waits for running and queued transfers, which
    // would otherwise go on until they finish or time out. Joining here also keeps the raw Impl
    // pointer held by pool tasks valid.
    closing.store(true);
    pool.join();
  }

  Outcome perform(const HttpRequest& request, const std::atomic<bool>& abort) const;

  HttpClientOptions options;
  std::atomic<bool> closing{false};
  mutable boost::asio::thread_pool pool;
};

// Blocks the calling pool thread for the whole transfer. Each call has its own curl handle and
// Transfer, so parallel calls share just the options and the closing flag.
Outcome HttpClient::Impl::perform(const HttpRequest& request, const std::atomic<bool>& abort) const {
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return make_err(HttpFailure{HttpFailureKind::Transport, "libcurl could not create a transfer"});
  std::unique_ptr<curl_slist, ListCloser> headers;
  auto add_header = [&headers](const std::string& line) {
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    // On success the returned list contains the old nodes, so ownership is released first; a plain
    // reset() would free nodes still in use. On null the old list stays owned.
    if (grown != nullptr) {
      (void)headers.release();
      headers.reset(grown);
    }
  };
  for (const auto& [name, value] : request.headers) add_header(name + ": " + value);
  // No "Expect: 100-continue" round trip before larger bodies.
  add_header("Expect:");

  Transfer transfer;
  transfer.abort = &abort;
  transfer.closing = &closing;
  transfer.max_body_bytes = options.max_body_bytes;
  transfer.read_any_body = request.read_any_body;
  const auto timeout = request.timeout.value_or(options.timeout);
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is returned as its status, so a 302 is reported to the caller instead of being
  // followed.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Curl reads 0 as "no timeout", so zero or negative values become 1 ms.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() > 0 ? timeout.count() : 1));
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Curl keeps this pointer without copying, so the request must stay unchanged until the
    // transfer ends. The explicit size lets the body contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    // Replaces just the method word; the body is still sent as for a POST.
    if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Curl skips the progress callback unless this is 0, and cancellation depends on that callback.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
  // Refuses a declared length over the limit before the body is read; on_body() covers bodies
  // whose length is not announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_body_bytes));

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Tested before anything else, so a cancelled request yields Cancelled even if its head had
  // arrived.
  if (code == CURLE_ABORTED_BY_CALLBACK) return make_err(HttpFailure{HttpFailureKind::Cancelled, "request cancelled"});

  // libcurl refuses an oversized Content-Length while still reading the head.
  if (code == CURLE_FILESIZE_EXCEEDED) transfer.head_complete = true;
  const bool success_head =
      transfer.head_complete && ((status >= 200 && status <= 299) || (request.read_any_body && status >= 200));
  // A write error caused by dropping an unwanted body is still a full answer: a 404 with a page of
  // text returns as status 404, without the text.
  if (code == CURLE_OK || (transfer.dropped_body && !success_head)) {
    HttpResponse response;
    response.status = static_cast<int>(status);
    if (success_head) response.body = Result<std::string, HttpFailure>(std::move(transfer.body));
    return response;
  }
  const std::string detail = curl_easy_strerror(code);
  // The head arrived but the transfer broke later. A 200 that times out midway gives status 200
  // with a Timeout failure as its body; a 500 gives its status alone.
  if (transfer.head_complete) {
    HttpResponse response;
    response.status = static_cast<int>(status);
    if (success_head) {
      HttpFailure failure{classify(code), detail};
      // An oversized body stopped by on_body() shows up as a general write error, so the flag
      // supplies the real cause.
      if (transfer.body_too_large || code == CURLE_FILESIZE_EXCEEDED) {
        failure = HttpFailure{HttpFailureKind::Body,
                              "response body exceeds " + std::to_string(options.max_body_bytes) + " bytes"};
      } else if (failure.kind == HttpFailureKind::Request) {
        failure.kind = HttpFailureKind::Body;
      }
      response.body = Result<std::string, HttpFailure>(make_err(std::move(failure)));
    }
    return response;
  }
  // No complete head, so there is no status to report and the whole call fails.
  return make_err(HttpFailure{classify(code), detail});
}

// A cancelled request shares the label "transport" and cannot be told apart by this text.
std::string_view http_error_kind(const HttpFailure& failure) {
  switch (failure.kind) {
    case HttpFailureKind::Timeout: return "timeout";
    case HttpFailureKind::Connect: return "connect";
    case HttpFailureKind::Request: return "request";
    case HttpFailureKind::Body: return "body";
    case HttpFailureKind::Decode: return "decode";
    case HttpFailureKind::Transport:
    case HttpFailureKind::Cancelled: return "transport";
  }
  return "transport";
}

// Gives 404 as "404 Not Found" and an unlisted 299 as "299 <unknown status code>".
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

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  // Runs before Impl starts its pool, so no worker can touch curl before its global set-up.
  if (!curl_ready()) return make_err(std::string("libcurl could not be initialised"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_unique<Impl>(options)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the unique_ptr needs the complete Impl type.
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

// Suspends the coroutine while a pool thread runs perform(). When all threads are busy, the
// request waits in the pool's queue, and its timeout starts only with the transfer.
boost::asio::awaitable<Result<HttpResponse, HttpFailure>> HttpClient::post(HttpRequest request) const {
  namespace asio = boost::asio;
  const Impl* impl = impl_.get();
  auto initiation = [impl, request = std::move(request)](auto handler) mutable {
    // Shared, because the cancellation slot and the pool task each hold the flag and neither is
    // sure to outlive the other.
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort->store(true); });
    auto executor = asio::get_associated_executor(handler);
    // Keeps the caller's executor from running out of work while the transfer is on the pool;
    // otherwise its run loop could return before the handler comes back.
    auto work = asio::make_work_guard(executor);
    asio::post(impl->pool, [impl, request = std::move(request), abort, handler = std::move(handler),
                            work = std::move(work)]() mutable {
      Outcome outcome = impl->perform(request, *abort);
      auto target = work.get_executor();
      // The handler must complete on its own executor, not on the pool thread.
      asio::dispatch(target, [handler = std::move(handler), outcome = std::move(outcome),
                              work = std::move(work)]() mutable {
        auto done_slot = asio::get_associated_cancellation_slot(handler);
        // Removes the cancellation callback before completing, leaving the slot free for the
        // coroutine's next operation.
        if (done_slot.is_connected()) done_slot.clear();
        std::move(handler)(std::move(outcome));
      });
    });
  };
  // Outcome is the sole completion argument, so co_await yields failures as values instead of
  // throwing them.
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

}  // namespace ombrix::knowledge
