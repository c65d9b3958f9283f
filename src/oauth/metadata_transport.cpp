// The product's network side of metadata-document fetches: the system
// resolver and libcurl.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include <curl/curl.h>

#include "oauth/metadata_fetch.h"

namespace ombrix::oauth {

namespace {

bool curl_ready() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using SlistPtr = std::unique_ptr<curl_slist, ListCloser>;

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

struct Exchange {
  const HttpsTransportOptions* options = nullptr;
  const std::vector<SocketAddress>* pinned = nullptr;
  MetadataResponse response;
  bool location_seen = false;
  bool over_limit = false;
};

bool header_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::string_view header_value(std::string_view line, std::size_t name_size) {
  std::string_view value = line.substr(name_size + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ' ||
                            value.back() == '\t')) {
    value.remove_suffix(1);
  }
  return value;
}

bool printable_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // An interim 1xx response is followed by the real one: start afresh.
    exchange->response = MetadataResponse{};
    exchange->location_seen = false;
  } else if (header_is(line, "content-encoding")) {
    exchange->response.content_encoding = true;
  } else if (header_is(line, "location") && !exchange->location_seen) {
    exchange->location_seen = true;
    const std::string_view value = header_value(line, 8);
    if (printable_ascii(value)) exchange->response.location = std::string(value);
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  const std::size_t room = kMaxMetadataBodyBytes + 1 - exchange->response.body.size();
  exchange->response.body.append(data, std::min(bytes, room));
  if (exchange->response.body.size() > kMaxMetadataBodyBytes) {
    // One byte past the cap is enough to refuse; the rest is never read.
    exchange->over_limit = true;
    return 0;
  }
  return bytes;
}

// Every connection libcurl opens passes through here: it must go to one of
// the addresses the fetch checked, and that address must still be allowed.
curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* exchange = static_cast<Exchange*>(user);
  auto target = socket_address_of(&address->addr);
  if (!target || !exchange->options->allowed(target->ip)) return CURL_SOCKET_BAD;
  if (std::find(exchange->pinned->begin(), exchange->pinned->end(), *target) == exchange->pinned->end()) {
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// "host:port:addr,addr" pinning the name to the checked addresses.
std::string resolve_entry(const std::string& host, std::uint16_t port, const std::vector<SocketAddress>& addresses) {
  std::string entry = host + ":" + std::to_string(port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ",";
    entry += addresses[i].ip.v4 ? addresses[i].ip.text() : "[" + addresses[i].ip.text() + "]";
  }
  return entry;
}

long remaining_ms(Deadline deadline, std::chrono::milliseconds limit) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max<long>(1, static_cast<long>(std::min(left, limit).count()));
}

// The lookup threads of one transport: finished ones are joined when the
// next starts, the rest when the transport goes away.
class LookupThreads {
 public:
  LookupThreads() = default;
  LookupThreads(const LookupThreads&) = delete;
  LookupThreads& operator=(const LookupThreads&) = delete;
  ~LookupThreads() {
    std::vector<Running> running;
    {
      std::lock_guard guard(lock_);
      running.swap(running_);
    }
    for (Running& lookup : running) lookup.thread.join();
  }

  void start(const std::shared_ptr<PendingLookup>& pending, std::function<void()> body) {
    std::lock_guard guard(lock_);
    std::erase_if(running_, [](Running& lookup) {
      {
        std::lock_guard done(lookup.pending->lock);
        if (!lookup.pending->done) return false;
      }
      lookup.thread.join();
      return true;
    });
    running_.push_back(Running{pending, std::thread(std::move(body))});
  }

 private:
  struct Running {
    std::shared_ptr<PendingLookup> pending;
    std::thread thread;
  };
  std::mutex lock_;
  std::vector<Running> running_;
};

class HttpsMetadataTransport final : public MetadataTransport {
 public:
  explicit HttpsMetadataTransport(HttpsTransportOptions options) : options_(std::move(options)) {}

  Result<std::vector<SocketAddress>, std::string> resolve(const std::string& host, std::uint16_t port,
                                                          Deadline deadline) override {
    auto pending = std::make_shared<PendingLookup>();
    lookups_.start(pending, [pending, host, port] {
      auto answer = system_lookup(host, port);
      std::lock_guard guard(pending->lock);
      pending->answer = std::move(answer);
      pending->done = true;
      pending->done_signal.notify_all();
    });
    std::unique_lock guard(pending->lock);
    if (!pending->done_signal.wait_until(guard, deadline, [&] { return pending->done; })) {
      return make_err(std::string("name resolution timed out"));
    }
    return pending->answer;
  }

  Result<MetadataResponse, std::string> fetch(const std::string& url, const std::vector<SocketAddress>& addresses,
                                              Deadline deadline) override {
    if (!curl_ready()) return make_err(std::string("libcurl could not be initialised"));
    std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
    if (!easy) return make_err(std::string("libcurl could not create a transfer"));
    CURL* h = easy.get();
    Exchange exchange;
    exchange.options = &options_;
    exchange.pinned = &addresses;
    SlistPtr headers(curl_slist_append(nullptr, "Accept: application/json"));
    headers.reset(curl_slist_append(headers.release(), "Accept-Encoding: identity"));
    SlistPtr pinning;
    if (curl_easy_setopt(h, CURLOPT_URL, url.c_str()) != CURLE_OK) return make_err(std::string("bad URL"));
    char* host = nullptr;
    CURLU* parts = curl_url();
    if (parts != nullptr && curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
        curl_url_get(parts, CURLUPART_HOST, &host, 0) == CURLUE_OK && !addresses.empty()) {
      pinning.reset(curl_slist_append(nullptr, resolve_entry(host, addresses.front().port, addresses).c_str()));
    }
    curl_free(host);
    curl_url_cleanup(parts);
    if (!pinning) return make_err(std::string("URL host could not be pinned"));
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinning.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file->c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, remaining_ms(deadline, options_.request_limit));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK && !exchange.over_limit) return make_err(std::string(curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    exchange.response.status = static_cast<std::uint16_t>(std::clamp<long>(status, 0, 65535));
    return std::move(exchange.response);
  }

 private:
  HttpsTransportOptions options_;
  LookupThreads lookups_;
};

}  // namespace

std::shared_ptr<MetadataTransport> https_metadata_transport(HttpsTransportOptions options) {
  return std::make_shared<HttpsMetadataTransport>(std::move(options));
}

}  // namespace ombrix::oauth
