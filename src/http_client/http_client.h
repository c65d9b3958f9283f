#pragma once
// The program's one outgoing HTTP client, over libcurl. One call is one
// blocking request: no redirect is ever followed (a 3xx reaches the caller,
// whose rules decide the next hop), certificate and host-name checks are
// always on, and every request carries a connect and a total time limit.
// Bodies stream to the caller's sink chunk by chunk, so a caller bounds and
// stores them as it goes. Where a connection must only reach certain
// addresses, the host name is pinned to them and each socket is checked
// before it connects.
//
// Threads: perform() may run on any number of threads at once; each call
// owns its own libcurl handle. It blocks for the whole exchange, so callers
// run it on a blocking pool or a thread of their own, never on a network or
// runtime thread. The callbacks of a request run on the calling thread,
// inside perform().

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

struct sockaddr;

namespace ombrix::http_client {

// Both limits are required: a request without them could wait for ever on
// a peer that accepts and never answers.
struct Timeouts {
  // Connecting, the TLS handshake included. A caller without a budget of
  // its own for this passes its total.
  std::chrono::milliseconds connect;
  // The whole exchange: connecting, sending and the entire reply.
  std::chrono::milliseconds total;
  // A request that moves no byte for this long (counted from its start, so
  // a reply that never begins is caught too) fails as timed out: for long
  // downloads, whose total must stay generous. Seen to about a second;
  // none when absent.
  std::optional<std::chrono::milliseconds> stall;

  constexpr Timeouts(std::chrono::milliseconds connect_in, std::chrono::milliseconds total_in,
                     std::optional<std::chrono::milliseconds> stall_in = std::nullopt)
      : connect(connect_in), total(total_in), stall(stall_in) {}
};

// The head of the reply being received. An interim 1xx head is replaced by
// the one that follows it.
struct ResponseHead {
  int status = 0;
  // The status line's text after the code, trimmed.
  std::string reason;
  // In arrival order, names as sent, values without surrounding blanks and
  // line ends. Bounded by libcurl's own header-size limit.
  std::vector<std::pair<std::string, std::string>> fields;
  // The blank line after a final (>= 200) status arrived.
  bool complete = false;

  // The first field of this name (ASCII case-insensitive).
  const std::string* first(std::string_view name) const;
  // The last Content-Length field read by read_content_length; absent when
  // there is none or it is not a number.
  std::optional<std::uint64_t> content_length() const;
};

// The Content-Length rule: decimal digits, optionally after a single "+",
// that fit 64 bits; anything else is unknown.
std::optional<std::uint64_t> read_content_length(std::string_view value);

// Pins the URL's host name to `addresses` for this request and lets a
// socket connect only when `allow_connect` accepts its address.
struct AddressPinning {
  std::uint16_t port = 0;
  // Numeric IPv4 or IPv6 texts (no brackets); at least one.
  std::vector<std::string> addresses;
  // Called for every connection the request opens; false refuses it (the
  // request then fails to connect). Required.
  std::function<bool(const sockaddr* address)> allow_connect;
};

// Each chunk of every reply body, with the head it belongs to (for a
// declared length and for progress). False stops the transfer: the request
// then fails with ErrorKind::SinkStopped.
using BodySink = std::function<bool(const ResponseHead& head, std::string_view chunk)>;

struct Request {
  Request(std::string url_in, Timeouts timeouts_in) : url(std::move(url_in)), timeouts(timeouts_in) {}

  std::string url;
  Timeouts timeouts;
  // "GET" sends no body; "POST" and every other method send `body`.
  std::string method = "GET";
  std::string body;
  // Whole lines ("Accept: application/json"); "Name:" removes a header
  // libcurl would send by itself.
  std::vector<std::string> header_lines;
  // None sent when empty.
  std::string user_agent;
  // libcurl's protocol list: "https", or "http,https".
  std::string protocols = "https";
  // A PEM file of trust anchors in place of the system's.
  std::optional<std::string> ca_file;
  // Ignore proxies named by the environment.
  bool bypass_proxy = false;
  // A reply that declares a larger Content-Length fails with
  // ErrorKind::BodyTooLarge before its body is read.
  std::optional<std::uint64_t> max_declared_body_bytes;
  std::optional<AddressPinning> pinning;
  // Bodies are read and dropped when unset.
  BodySink on_body;
  // Polled while the request runs (at least about once a second); true
  // ends it with ErrorKind::Aborted.
  std::function<bool()> stop_requested;
};

enum class ErrorKind {
  Setup,         // libcurl could not be set up or make a handle
  BadUrl,        // malformed URL, protocol not allowed, host not pinnable
  Connect,       // name not resolved or connection refused
  Tls,           // handshake or certificate check failed
  Timeout,       // a connect, total or stall limit passed
  Aborted,       // stop_requested said so
  SinkStopped,   // the body sink refused a chunk
  BodyTooLarge,  // declared length over max_declared_body_bytes
  Decode,        // a content encoding could not be decoded
  Transfer,      // anything else while sending or receiving
};

// "setup", "bad_url", "connect", "tls", "timeout", "aborted",
// "sink_stopped", "body_too_large", "decode", "transfer".
std::string_view error_kind_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Transfer;
  // libcurl's description or ours; never the URL's credentials or headers.
  std::string message;
  // What had arrived of the reply's head when the request failed.
  ResponseHead head;
};

struct Response {
  ResponseHead head;
  // A 3xx reply's Location resolved against the request URL (libcurl's
  // reading), for callers that follow redirects by their own rules.
  std::optional<std::string> redirect_url;
};

// Sets libcurl up for the process on first use (any later call only
// answers); false when it cannot be, and every perform() then fails.
bool ready();

// Sends `request` and receives the reply, blocking until it ends. Any
// status is a response; the body went to the sink.
Result<Response, Error> perform(const Request& request);

}  // namespace ombrix::http_client
