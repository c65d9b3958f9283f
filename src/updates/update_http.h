#pragma once
// The one HTTP client of the update path, over libcurl: GET over https only,
// certificate and host-name checks always on, redirects followed only to
// https URLs on the trusted host, bodies bounded while they arrive. Blocking;
// the caller's abort flag ends a transfer within about a second. Model
// downloads use the same client with a streamed body and a redirect rule of
// their own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace ombrix::updates {

// Redirect hops one fetch follows at most; the next one fails the fetch. A
// redirect loop on a trusted host must not spin until the time limit.
inline constexpr int kMaxRedirectHops = 5;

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
  // Time limit of each request of the exchange, body included.
  std::optional<std::chrono::milliseconds> timeout;
};

struct FetchResponse {
  int status = 0;
  std::string reason;
  // The whole body of a 2xx reply other than 204; empty otherwise.
  std::string body;
};

// A failure before a status was received, a refused redirect ("cross-host
// redirect blocked: <target>"), more than kMaxRedirectHops redirects ("too
// many redirects"), an oversize or broken body, a refusing body
// sink ("body sink failed"), or an abort.
// The text is for the trace only.
Result<FetchResponse, std::string> fetch(const UpdateHttpSettings& settings, const FetchRequest& request,
                                         const std::atomic<bool>& abort);

// The Content-Length rule: decimal digits, optionally after a single "+",
// that fit 64 bits; anything else is unknown.
std::optional<std::uint64_t> read_content_length(std::string_view value);

}  // namespace ombrix::updates
