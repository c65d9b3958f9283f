#include "updates/update_http.h"

#include <charconv>
#include <memory>

#include <curl/curl.h>

#include "updates/update_source.h"

namespace ombrix::updates {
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

struct Exchange {
  const FetchRequest* request = nullptr;
  const std::atomic<bool>* abort = nullptr;
  int status = 0;
  std::string reason;
  std::optional<std::uint64_t> content_length;
  std::string body;
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_failed = false;

  bool success() const { return status >= 200 && status <= 299; }
};

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

bool header_name_is(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // Each response of the exchange starts afresh (an interim 1xx included).
    const std::string_view rest = line.substr(std::min(line.size(), line.find(' ') + 1));
    exchange->status = 0;
    std::from_chars(rest.data(), rest.data() + std::min<std::size_t>(rest.size(), 3), exchange->status);
    exchange->reason = std::string(trimmed(rest.size() > 3 ? rest.substr(3) : std::string_view()));
    exchange->content_length.reset();
  } else if (header_name_is(line, "content-length")) {
    exchange->content_length = read_content_length(trimmed(line.substr(15)));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t bytes = size * count;
  // Bodies of redirects and refusals are not wanted.
  if (!exchange->success() || exchange->status == 204) return bytes;
  const std::uint64_t limit = exchange->request->max_body_bytes;
  if (exchange->received + bytes > limit || (exchange->content_length && *exchange->content_length > limit)) {
    exchange->too_large = true;
    return 0;
  }
  exchange->received += bytes;
  if (exchange->request->body_sink) {
    if (!exchange->request->body_sink(std::string_view(data, bytes))) {
      exchange->sink_failed = true;
      return 0;
    }
  } else {
    exchange->body.append(data, bytes);
  }
  if (exchange->request->on_chunk) exchange->request->on_chunk(bytes, exchange->content_length);
  return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(user)->abort->load() ? 1 : 0;
}

// One request without following redirects; the redirect target, when the
// reply is one, comes back through `redirect`.
Result<Exchange, std::string> perform_once(const UpdateHttpSettings& settings, const FetchRequest& request,
                                           const std::string& url, const std::atomic<bool>& abort,
                                           std::optional<std::string>& redirect) {
  std::unique_ptr<CURL, EasyCloser> easy(curl_easy_init());
  if (!easy) return make_err(std::string("libcurl could not create a transfer"));
  std::unique_ptr<curl_slist, ListCloser> headers(curl_slist_append(nullptr, ("Accept: " + request.accept).c_str()));
  Exchange exchange;
  exchange.request = &request;
  exchange.abort = &abort;
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (settings.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, settings.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, settings.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &exchange);
  if (request.timeout) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  const CURLcode code = curl_easy_perform(h);
  if (code == CURLE_ABORTED_BY_CALLBACK) return make_err(std::string("request aborted"));
  if (exchange.too_large) {
    return make_err("response body exceeds " + std::to_string(request.max_body_bytes) + " bytes");
  }
  if (exchange.sink_failed) return make_err(std::string("body sink failed"));
  if (code != CURLE_OK) return make_err(std::string(curl_easy_strerror(code)));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  exchange.status = static_cast<int>(status);
  char* location = nullptr;
  if (status >= 300 && status <= 399 && curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    redirect = std::string(location);
  }
  return exchange;
}

}  // namespace

std::optional<std::uint64_t> read_content_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return length;
}

Result<FetchResponse, std::string> fetch(const UpdateHttpSettings& settings, const FetchRequest& request,
                                         const std::atomic<bool>& abort) {
  if (!curl_ready()) return make_err(std::string("libcurl could not be initialised"));
  std::string url = request.url;
  for (int hops = 0;; ++hops) {
    std::optional<std::string> redirect;
    auto exchange = perform_once(settings, request, url, abort, redirect);
    if (!exchange) return make_err(std::move(exchange).error());
    if (!redirect) return FetchResponse{exchange->status, exchange->reason, std::move(exchange->body)};
    if (hops == kMaxRedirectHops) return make_err("too many redirects: " + *redirect);
    const bool allowed = settings.redirect_allowed ? settings.redirect_allowed(*redirect)
                                                   : static_cast<bool>(check_update_source(*redirect, settings.trusted_host));
    if (!allowed) {
      return make_err("cross-host redirect blocked: " + *redirect);
    }
    url = std::move(*redirect);
  }
}

}  // namespace ombrix::updates
