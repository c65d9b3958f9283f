// The product's network side of metadata-document fetches: the system
// resolver and the program's HTTP client.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "core/thread_group.h"
#include "http_client/http_client.h"
#include "oauth/metadata_fetch.h"

namespace ombrix::oauth {

namespace {

std::optional<SocketAddress> socket_address_of(const sockaddr* address) {
  SocketAddress out;
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    out.ip.v4 = true;
    std::memcpy(out.ip.bytes.data(), &v4->sin_addr, 4);
    out.port = ntohs(v4->sin_port);
    return out;
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    std::memcpy(out.ip.bytes.data(), &v6->sin6_addr, 16);
    out.port = ntohs(v6->sin6_port);
    return out;
  }
  return std::nullopt;
}

// getaddrinfo cannot be interrupted, so it runs on a thread of its own and
// the caller stops waiting for it when the deadline passes first. The
// transport owns those threads and joins them when it goes away, which
// waits at most for the system resolver's own time-outs.
struct PendingLookup {
  std::mutex lock;
  std::condition_variable done_signal;
  bool done = false;
  Result<std::vector<SocketAddress>, std::string> answer = make_err(std::string("name resolution did not finish"));
};

Result<std::vector<SocketAddress>, std::string> system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  const int code = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (code != 0) return make_err(std::string(::gai_strerror(code)));
  std::vector<SocketAddress> addresses;
  for (addrinfo* at = found; at != nullptr; at = at->ai_next) {
    auto address = socket_address_of(at->ai_addr);
    if (address && std::find(addresses.begin(), addresses.end(), *address) == addresses.end()) {
      addresses.push_back(*address);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

// Caps the body one byte past the limit; that byte is enough to refuse, and
// the rest is never read.
struct CappedBody {
  std::string bytes;
  bool over_limit = false;

  bool take(std::string_view chunk) {
    const std::size_t room = kMaxMetadataBodyBytes + 1 - bytes.size();
    bytes.append(chunk.substr(0, std::min(chunk.size(), room)));
    over_limit = bytes.size() > kMaxMetadataBodyBytes;
    return !over_limit;
  }
};

// Every connection the client opens passes through here: it must go to one
// of the addresses the fetch checked, and that address must still be allowed.
bool connection_allowed(const HttpsTransportOptions& options, const std::vector<SocketAddress>& pinned,
                        const sockaddr* address) {
  auto target = socket_address_of(address);
  if (!target || !options.allowed(target->ip)) return false;
  return std::find(pinned.begin(), pinned.end(), *target) != pinned.end();
}

MetadataResponse metadata_response(const http_client::ResponseHead& head, std::string body) {
  MetadataResponse response;
  response.status = static_cast<std::uint16_t>(std::clamp(head.status, 0, 65535));
  response.content_encoding = head.first("content-encoding") != nullptr;
  if (const std::string* location = head.first("location"); location != nullptr && printable_ascii(*location)) {
    response.location = *location;
  }
  response.body = std::move(body);
  return response;
}

long remaining_ms(Deadline deadline, std::chrono::milliseconds limit) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(std::min(left, limit).count()));
}

class HttpsMetadataTransport final : public MetadataTransport {
 public:
  explicit HttpsMetadataTransport(HttpsTransportOptions options) : options_(std::move(options)) {}

  Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                          Deadline deadline) override {
    auto pending = std::make_shared<PendingLookup>();
    const bool started = lookups_.start([pending, host, port] {
      auto answer = system_lookup(host, port);
      std::lock_guard guard(pending->lock);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->done_signal.notify_all();
    });
    if (!started) return make_err(std::string("name resolution could not start"));
    std::unique_lock guard(pending->lock);
    if (!pending->done_signal.wait_until(guard, deadline, [&] { return pending->done; })) {
      return make_err(std::string("name resolution timed out"));
    }
    return pending->answer;
  }

  Result<MetadataResponse, std::string> fetch(const std::string& url, const std::vector<SocketAddress>& addresses,
                                              Deadline deadline) override {
    const long limit = remaining_ms(deadline, options_.request_limit);
    // No connect limit of its own: the request's whole limit bounds it.
    http_client::Request get(url, http_client::Timeouts(std::chrono::milliseconds(limit),
                                                        std::chrono::milliseconds(limit)));
    get.header_lines = {"Accept: application/json", "Accept-Encoding: identity"};
    get.bypass_proxy = true;
    if (options_.ca_file) get.ca_file = options_.ca_file->string();
    http_client::AddressPinning pinning;
    pinning.port = addresses.empty() ? 0 : addresses.front().port;
    for (const auto& address : addresses) pinning.addresses.push_back(address.ip.text());
    pinning.allow_connect = [this, &addresses](const sockaddr* address) {
      return connection_allowed(options_, addresses, address);
    };
    get.pinning = std::move(pinning);
    CappedBody body;
    get.on_body = [&body](const http_client::ResponseHead&, std::string_view chunk) { return body.take(chunk); };
    auto reply = http_client::perform(get);
    if (reply) return metadata_response(reply->head, std::move(body.bytes));
    if (body.over_limit) return metadata_response(reply.error().head, std::move(body.bytes));
    return make_err(std::move(reply).error().message);
  }

 private:
  HttpsTransportOptions options_;
  // A lookup holds only what it shares with its asker, so one still inside
  // the system resolver when the transport goes is let go after a while.
  ThreadGroup lookups_{std::chrono::seconds(10)};
};

}  // namespace

std::shared_ptr<MetadataTransport> https_metadata_transport(HttpsTransportOptions options) {
  return std::make_shared<HttpsMetadataTransport>(std::move(options));
}

}  // namespace ombrix::oauth
