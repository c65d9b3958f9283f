#include "http_client/http_client.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>

#include <curl/curl.h>

namespace ombrix::http_client {
namespace {

struct EasyCloser {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListCloser {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlCloser {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextCloser {
  void operator()(char* text) const { curl_free(text); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCloser>;
using HeaderList = std::unique_ptr<curl_slist, ListCloser>;

// Appends one line; the list stays whole when libcurl cannot grow it.
bool append_line(HeaderList& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

struct Exchange {
  const Request* request = nullptr;
  ResponseHead head;
  bool sink_stopped = false;
  // Bytes moved either way at the last progress report, and when that count
  // last changed.
  curl_off_t moved = 0;
  std::chrono::steady_clock::time_point moved_at = std::chrono::steady_clock::now();
  bool stalled = false;
};

void read_status_line(std::string_view line, ResponseHead& head) {
  head = ResponseHead{};
  const std::size_t space = line.find(' ');
  const std::string_view rest = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
  std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), head.status);
  head.reason = std::string(trimmed(rest.size() > 3 ? rest.substr(3) : std::string_view()));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    read_status_line(line, exchange->head);
  } else if (line == "\r\n" || line == "\n") {
    if (exchange->head.status >= 200) exchange->head.complete = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    exchange->head.fields.emplace_back(std::string(line.substr(0, colon)), std::string(trimmed(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  const BodySink& sink = exchange->request->on_body;
  if (sink && !sink(exchange->head, std::string_view(data, bytes))) {
    exchange->sink_stopped = true;
    return 0;
  }
  return bytes;
}

// libcurl's own low-speed limit averages over several seconds, so a burst
// followed by silence would pass unnoticed for that long: the stall limit
// is watched here instead.
bool stalled(Exchange& exchange, curl_off_t moved) {
  const auto& limit = exchange.request->timeouts.stall;
  if (!limit) return false;
  const auto now = std::chrono::steady_clock::now();
  if (moved != exchange.moved) {
    exchange.moved = moved;
    exchange.moved_at = now;
    return false;
  }
  return now - exchange.moved_at >= *limit;
}

int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* exchange = static_cast<Exchange*>(user);
  const auto& stop = exchange->request->stop_requested;
  if (stop && stop()) return 1;
  exchange->stalled = stalled(*exchange, downloaded + uploaded);
  return exchange->stalled ? 1 : 0;
}

curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
  const auto& allow = static_cast<Exchange*>(user)->request->pinning->allow_connect;
  if (!allow || !allow(&address->addr)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

ErrorKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT: return ErrorKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return ErrorKind::Connect;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CACERT_BADFILE: return ErrorKind::Tls;
    case CURLE_BAD_CONTENT_ENCODING: return ErrorKind::Decode;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT: return ErrorKind::BadUrl;
    case CURLE_ABORTED_BY_CALLBACK: return ErrorKind::Aborted;
    case CURLE_FILESIZE_EXCEEDED: return ErrorKind::BodyTooLarge;
    default: return ErrorKind::Transfer;
  }
}

long limit_ms(std::chrono::milliseconds limit) { return static_cast<long>(std::max<std::int64_t>(1, limit.count())); }

// "host:port:addr,[v6addr]" for the URL's host, or absent when the URL has
// no host libcurl can read.
std::optional<std::string> pinned_entry(const std::string& url, const AddressPinning& pinning) {
  if (pinning.addresses.empty()) return std::nullopt;
  std::unique_ptr<CURLU, UrlCloser> parts(curl_url());
  char* host_text = nullptr;
  if (!parts || curl_url_set(parts.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parts.get(), CURLUPART_HOST, &host_text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::unique_ptr<char, TextCloser> host(host_text);
  std::string entry = std::string(host.get()) + ":" + std::to_string(pinning.port) + ":";
  for (std::size_t i = 0; i < pinning.addresses.size(); ++i) {
    const std::string& address = pinning.addresses[i];
    if (i > 0) entry += ",";
    entry += address.find(':') == std::string::npos ? address : "[" + address + "]";
  }
  return entry;
}

void set_method(CURL* h, const Request& request) {
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  if (request.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
}

void set_timeouts(CURL* h, const Timeouts& timeouts) {
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, limit_ms(timeouts.connect));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, limit_ms(timeouts.total));
}

void set_callbacks(CURL* h, Exchange& exchange) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
}

Error failure(ErrorKind kind, std::string message, ResponseHead head = {}) {
  return Error{kind, std::move(message), std::move(head)};
}

}  // namespace

const std::string* ResponseHead::first(std::string_view name) const {
  for (const auto& [field, value] : fields) {
    if (same_name(field, name)) return &value;
  }
  return nullptr;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
    if (same_name(it->first, "content-length")) return read_content_length(it->second);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Setup: return "setup";
    case ErrorKind::BadUrl: return "bad_url";
    case ErrorKind::Connect: return "connect";
    case ErrorKind::Tls: return "tls";
    case ErrorKind::Timeout: return "timeout";
    case ErrorKind::Aborted: return "aborted";
    case ErrorKind::SinkStopped: return "sink_stopped";
    case ErrorKind::BodyTooLarge: return "body_too_large";
    case ErrorKind::Decode: return "decode";
    case ErrorKind::Transfer: return "transfer";
  }
  return "transfer";
}

bool ready() {
  // libcurl's process-wide set-up must run once before any handle is made.
  static const bool set_up = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return set_up;
}

Result<Response, Error> perform(const Request& request) {
  if (!ready()) return make_err(failure(ErrorKind::Setup, "libcurl could not be initialised"));
  EasyHandle easy(curl_easy_init());
  if (!easy) return make_err(failure(ErrorKind::Setup, "libcurl could not create a transfer"));
  CURL* h = easy.get();
  if (curl_easy_setopt(h, CURLOPT_URL, request.url.c_str()) != CURLE_OK) {
    return make_err(failure(ErrorKind::BadUrl, "bad URL"));
  }
  HeaderList pinned;
  if (request.pinning) {
    auto entry = pinned_entry(request.url, *request.pinning);
    if (!entry || !append_line(pinned, *entry)) {
      return make_err(failure(ErrorKind::BadUrl, "URL host could not be pinned"));
    }
    curl_easy_setopt(h, CURLOPT_RESOLVE, pinned.get());
  }
  HeaderList headers;
  for (const auto& line : request.header_lines) {
    if (!append_line(headers, line)) return make_err(failure(ErrorKind::Setup, "libcurl could not add a header"));
  }

  Exchange exchange;
  exchange.request = &request;
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  if (request.bypass_proxy) {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  }
  // Time limits by alarm signal would hit other threads of the program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  set_timeouts(h, request.timeouts);
  if (!request.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, request.user_agent.c_str());
  set_method(h, request);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  set_callbacks(h, exchange);
  if (request.max_declared_body_bytes) {
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*request.max_declared_body_bytes));
  }
  if (request.pinning) {
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &exchange);
  }

  const CURLcode code = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status != 0) exchange.head.status = static_cast<int>(status);
  if (code != CURLE_OK && exchange.stalled) {
    return make_err(failure(ErrorKind::Timeout,
                            "no data moved for " + std::to_string(request.timeouts.stall->count()) + " ms",
                            std::move(exchange.head)));
  }
  if (code != CURLE_OK) {
    const ErrorKind kind = exchange.sink_stopped ? ErrorKind::SinkStopped : kind_of(code);
    return make_err(failure(kind, curl_easy_strerror(code), std::move(exchange.head)));
  }
  Response response{std::move(exchange.head), std::nullopt};
  char* location = nullptr;
  if (response.head.status >= 300 && response.head.status <= 399 &&
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    response.redirect_url = std::string(location);
  }
  return response;
}

}  // namespace ombrix::http_client
