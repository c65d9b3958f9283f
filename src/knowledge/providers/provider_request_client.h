#pragma once
// Outgoing HTTP for the model providers, on worker threads of their own
// over the program's HTTP client: http and https only,
// redirects never followed (a 3xx reaches the caller as it is), one total
// time limit per request, and reply bodies bounded while they arrive. A
// failure is classified by where it happened, which is all callers pass on;
// libcurl's own description stays in the failure's detail and never holds
// the address or the headers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/result.h"

namespace ombrix::knowledge {

enum class HttpFailureKind { Timeout, Connect, Request, Body, Decode, Transport, Cancelled };

struct HttpFailure {
  HttpFailureKind kind = HttpFailureKind::Transport;
  std::string detail;
};

// "timeout", "connect", "request", "body", "decode" or "transport" (a
// cancelled request counts as a transport failure).
std::string_view http_error_kind(const HttpFailure& failure);

struct HttpClientOptions {
  // Total time of one request: connecting, sending and the whole reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Requests of this client that may be in flight at once; more wait.
  std::size_t max_parallel_requests = 8;
};

struct HttpRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // In place of the client's time limit for this request.
  std::optional<std::chrono::milliseconds> timeout;
  // "POST" unless set; a "GET" sends no body, any other method sends it.
  std::string method = "POST";
  // Read the body of every reply, not only of 2xx ones, for services that
  // explain a refusal there.
  bool read_any_body = false;
};

struct HttpResponse {
  int status = 0;
  // Read for 2xx replies only (every reply with read_any_body); other
  // replies are dropped unread.
  std::optional<Result<std::string, HttpFailure>> body;
};

// "503 Service Unavailable"; "599 <unknown status code>" for a code without
// a standard reason phrase.
std::string status_text(int status);

class HttpClient {
 public:
  // Fails only when libcurl cannot be set up; the text is libcurl's.
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request (request.method, POST by default) on a worker thread
  // of this client; the caller's coroutine resumes
  // on its own executor. Cancelling the coroutine aborts the transfer. A
  // failure before the reply's head is the error; a failure while reading a
  // 2xx body is the response's body. Coroutine callers pass a named request
  // (std::move), never a temporary: g++ 12 mishandles class temporaries
  // passed by value from one coroutine to another.
  boost::asio::awaitable<Result<HttpResponse, HttpFailure>> post(HttpRequest request) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::knowledge
