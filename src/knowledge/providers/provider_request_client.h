#pragma once
// Outgoing HTTP for the model providers, on threads lent for provider
// transfers, over the program's HTTP client, whose request, response and
// error types callers use: this adds only the bound on each client's
// requests in flight, the awaitable call and the collected body. http and https only,
// redirects never followed (a 3xx reaches the caller as it is), one total
// time limit per request, and reply bodies bounded while they arrive. A
// failure is classified by where it happened, which is all callers pass on;
// libcurl's own description stays in the error's message and never holds
// the address or the headers.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/result.h"
#include "http_client/http_client.h"

namespace ombrix::knowledge {

struct HttpClientOptions {
  // Total time of one request: connecting, sending and the whole reply.
  std::chrono::milliseconds timeout{std::chrono::seconds(60)};
  std::size_t max_body_bytes = 64 * 1024 * 1024;
  // Requests of this client that may be in flight at once; more wait.
  std::size_t max_parallel_requests = 8;
};

// Which replies' bodies are read: 2xx ones only, or every one, for services
// that explain a refusal there.
enum class ReplyBodies { SuccessOnly, Every };

// The program client's response with the body this client collected: read
// for the replies `ReplyBodies` names, whole, or the failure that stopped it
// (a body over max_body_bytes fails as ErrorKind::BodyTooLarge); absent for
// replies whose body is dropped unread.
struct CollectedReply {
  http_client::Response response;
  std::optional<Result<std::string, http_client::Error>> body;
};

// The word callers log for a failure: "timeout", "connect", "request",
// "decode" or "transport" (a cancelled request counts as a transport
// failure) for a request that failed before its reply's head; while a body
// was read, what the request would call "request" is "body".
std::string_view request_failure_kind(const http_client::Error& error);
std::string_view body_failure_kind(const http_client::Error& error);

// "503 Service Unavailable"; "599 <unknown status code>" for a code without
// a standard reason phrase.
std::string status_text(int status);

// Any thread may call; the client is shared by the requests of one provider.
class HttpClient {
 public:
  // Its transfers block on `transfers`, threads shared by every provider
  // client (REQUIRES: they run what is posted until the client has gone).
  // Fails when libcurl cannot be set up (the text is libcurl's) or when no
  // threads are given.
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options,
                                                                 boost::asio::any_io_executor transfers);
  // Stops the transfers in flight and waits for them and for every request
  // still waiting for its turn, which then fails as cancelled.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A POST of `url` under this client's time limit, for the caller to fill.
  http_client::Request request(std::string url) const;

  // Sends the request on a transfer thread, http or https
  // only, with this client's body bound, its own body sink and stop test
  // (the request's are replaced); the caller's coroutine resumes
  // on its own executor. Cancelling the coroutine aborts the transfer. A
  // failure before the reply's head is the error; a failure while reading a
  // body is the reply's body. Coroutine callers pass a named request
  // (std::move), never a temporary: g++ 12 mishandles class temporaries
  // passed by value from one coroutine to another.
  boost::asio::awaitable<Result<CollectedReply, http_client::Error>> post(
      http_client::Request request, ReplyBodies bodies = ReplyBodies::SuccessOnly) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::knowledge
