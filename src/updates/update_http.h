#pragma once
// The update path's GETs over the program's HTTP client: https only,
// certificate and host-name checks always on, redirects followed only to
// https URLs on the trusted host, bodies bounded while they arrive, every
// request under a connect and a total time limit. Blocking; the caller's
// abort flag ends a transfer within about a second. Model downloads use the
// same fetch with a streamed body and a redirect rule of their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "http_client/http_client.h"

namespace ombrix::updates {

// Redirect hops one fetch follows at most; the next one fails the fetch. A
// redirect loop on a trusted host must not spin until the time limit.
inline constexpr int kMaxRedirectHops = 5;

// The limits of a request whose caller has none of its own.
inline constexpr http_client::Timeouts kDefaultFetchTimeouts{std::chrono::seconds(10), std::chrono::seconds(30)};

struct UpdateHttpSettings {
  std::string user_agent;
  std::string trusted_host;
  // Trust anchors in place of the system's (PEM file); tests use their own CA.
  std::optional<std::string> ca_file;
  // In place of the trusted-host rule: whether the redirect to this URL may
  // be followed (it is https already, or the hop fails on its own).
  std::function<bool(const std::string& target)> redirect_allowed;
};

struct FetchRequest {
  std::string url;
  std::string accept;
  std::uint64_t max_body_bytes = 0;
  // After each chunk of a 2xx body: the chunk's length and the declared
  // Content-Length, when one was declared in digits.
  std::function<void(std::uint64_t chunk, std::optional<std::uint64_t> content_length)> on_chunk;
  // When set, each chunk of a 2xx body goes here instead of into the
  // response (still bounded by max_body_bytes); false stops the transfer.
  std::function<bool(std::string_view chunk)> body_sink;
  // The limits of each request of the exchange, body included.
  http_client::Timeouts timeouts = kDefaultFetchTimeouts;
};

struct FetchResponse {
  int status = 0;
  std::string reason;
  // The whole body of a 2xx reply other than 204; empty otherwise.
  std::string body;
};

enum class FetchErrorKind {
  Network,       // no usable reply: connection, TLS, a broken body
  Timeout,       // a time limit of the request passed
  Aborted,       // the caller's abort flag
  Redirect,      // a refused redirect or too many of them
  BodyTooLarge,  // over max_body_bytes
  SinkFailed,    // the body sink refused a chunk
};

struct FetchError {
  FetchErrorKind kind = FetchErrorKind::Network;
  // For the trace only: "cross-host redirect blocked: <target>", "too many
  // redirects: <target>", "response body exceeds <n> bytes", "body sink
  // failed", "request aborted", or libcurl's description.
  std::string message;
};

// A failure before a status was received, a refused redirect, more than
// kMaxRedirectHops redirects, an oversize or broken body, a refusing body
// sink, a time limit, or an abort.
Result<FetchResponse, FetchError> fetch(const UpdateHttpSettings& settings, const FetchRequest& request,
                                        const std::atomic<bool>& abort);

using http_client::read_content_length;

}  // namespace ombrix::updates
