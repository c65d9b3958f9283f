#include "knowledge/providers/provider_request_client.h"

#include <atomic>
#include <mutex>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client/http_client.h"

namespace ombrix::knowledge {
namespace {

using Outcome = Result<HttpResponse, HttpFailure>;

struct Transfer {
  std::size_t max_body_bytes = 0;
  bool read_any_body = false;
  bool dropped_body = false;
  bool body_too_large = false;
  std::string body;
};

bool take_chunk(Transfer& transfer, const http_client::ResponseHead& head, std::string_view chunk) {
  if (!transfer.read_any_body && (head.status < 200 || head.status > 299)) {
    transfer.dropped_body = true;
    return false;
  }
  if (transfer.body.size() + chunk.size() > transfer.max_body_bytes) {
    transfer.body_too_large = true;
    return false;
  }
  transfer.body.append(chunk);
  return true;
}

HttpFailureKind classify(http_client::ErrorKind kind) {
  switch (kind) {
    case http_client::ErrorKind::Timeout: return HttpFailureKind::Timeout;
    case http_client::ErrorKind::Connect:
    case http_client::ErrorKind::Tls: return HttpFailureKind::Connect;
    case http_client::ErrorKind::Decode: return HttpFailureKind::Decode;
    case http_client::ErrorKind::Setup:
    case http_client::ErrorKind::BadUrl: return HttpFailureKind::Transport;
    case http_client::ErrorKind::Aborted: return HttpFailureKind::Cancelled;
    case http_client::ErrorKind::SinkStopped:
    case http_client::ErrorKind::BodyTooLarge:
    case http_client::ErrorKind::Transfer: return HttpFailureKind::Request;
  }
  return HttpFailureKind::Request;
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(HttpClientOptions options_in)
      : options(options_in), pool(options_in.max_parallel_requests == 0 ? 1 : options_in.max_parallel_requests) {}
  ~Impl() {
    closing.store(true);
    pool.join();
  }

  // Takes the request's body (an upload may be large: it is not copied).
  Outcome perform(HttpRequest& request, const std::atomic<bool>& abort) const;

  HttpClientOptions options;
  std::atomic<bool> closing{false};
  mutable boost::asio::thread_pool pool;
};

Outcome HttpClient::Impl::perform(HttpRequest& request, const std::atomic<bool>& abort) const {
  // No connect limit of its own: the request's whole limit bounds it.
  const auto timeout = request.timeout.value_or(options.timeout);
  http_client::Request sent(request.url, http_client::Timeouts(timeout, timeout));
  sent.method = request.method;
  sent.body = std::move(request.body);
  for (const auto& [name, value] : request.headers) sent.header_lines.push_back(name + ": " + value);
  // No "Expect: 100-continue" round trip before larger bodies.
  sent.header_lines.emplace_back("Expect:");
  sent.protocols = "http,https";
  sent.max_declared_body_bytes = options.max_body_bytes;
  Transfer transfer;
  transfer.max_body_bytes = options.max_body_bytes;
  transfer.read_any_body = request.read_any_body;
  sent.on_body = [&transfer](const http_client::ResponseHead& head, std::string_view chunk) {
    return take_chunk(transfer, head, chunk);
  };
  sent.stop_requested = [&abort, this] { return abort.load() || closing.load(); };

  auto reply = http_client::perform(sent);
  if (reply) {
    HttpResponse response;
    response.status = reply->head.status;
    const bool success_head = response.status >= 200 && (response.status <= 299 || request.read_any_body);
    if (reply->head.complete && success_head) response.body = Result<std::string, HttpFailure>(std::move(transfer.body));
    return response;
  }
  const http_client::Error& error = reply.error();
  if (error.kind == http_client::ErrorKind::Aborted) {
    return make_err(HttpFailure{HttpFailureKind::Cancelled, "request cancelled"});
  }
  const int status = error.head.status;
  // libcurl refuses an oversized Content-Length while still reading the head.
  const bool head_complete = error.head.complete || error.kind == http_client::ErrorKind::BodyTooLarge;
  const bool success_head = head_complete && status >= 200 && (status <= 299 || request.read_any_body);
  if (transfer.dropped_body && !success_head) {
    HttpResponse response;
    response.status = status;
    return response;
  }
  if (!head_complete) return make_err(HttpFailure{classify(error.kind), error.message});
  HttpResponse response;
  response.status = status;
  if (success_head) {
    HttpFailure failure{classify(error.kind), error.message};
    if (transfer.body_too_large || error.kind == http_client::ErrorKind::BodyTooLarge) {
      failure = HttpFailure{HttpFailureKind::Body,
                            "response body exceeds " + std::to_string(options.max_body_bytes) + " bytes"};
    } else if (failure.kind == HttpFailureKind::Request) {
      failure.kind = HttpFailureKind::Body;
    }
    response.body = Result<std::string, HttpFailure>(make_err(std::move(failure)));
  }
  return response;
}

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
  if (!http_client::ready()) return make_err(std::string("libcurl could not be initialised"));
  return std::shared_ptr<HttpClient>(new HttpClient(std::make_unique<Impl>(options)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

boost::asio::awaitable<Result<HttpResponse, HttpFailure>> HttpClient::post(HttpRequest request) const {
  namespace asio = boost::asio;
  const Impl* impl = impl_.get();
  auto initiation = [impl, request = std::move(request)](auto handler) mutable {
    auto abort = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([abort](asio::cancellation_type) { abort->store(true); });
    auto executor = asio::get_associated_executor(handler);
    auto work = asio::make_work_guard(executor);
    asio::post(impl->pool, [impl, request = std::move(request), abort, handler = std::move(handler),
                            work = std::move(work)]() mutable {
      Outcome outcome = impl->perform(request, *abort);
      auto target = work.get_executor();
      asio::dispatch(target, [handler = std::move(handler), outcome = std::move(outcome),
                              work = std::move(work)]() mutable {
        auto done_slot = asio::get_associated_cancellation_slot(handler);
        if (done_slot.is_connected()) done_slot.clear();
        std::move(handler)(std::move(outcome));
      });
    });
  };
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(std::move(initiation),
                                                                                          asio::use_awaitable);
}

}  // namespace ombrix::knowledge
