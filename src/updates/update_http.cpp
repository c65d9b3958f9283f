/*
 * Performs one bounded GET and follows its redirects by hand, so that each target passes the host
 * rule before it is requested. fetch loops over perform_once, which hands take_chunk to the HTTP
 * client as its body callback. When that callback stops a transfer, it leaves the reason in
 * Exchange, and fetch_error reads it back afterwards. A reply with a status such as 404 counts as
 * a success here, so the caller must look at the status.
 */
#include "updates/update_http.h"

#include "updates/update_source.h"

namespace ombrix::updates {
namespace {

// Starts afresh for every hop, so bytes received from one URL never count against the limit of the
// next.
struct Exchange {
  std::uint64_t received = 0;
  bool too_large = false;
  bool sink_failed = false;
};

bool success(const http_client::ResponseHead& head) { return head.status >= 200 && head.status <= 299; }

// Bounds, stores or streams one chunk of the reply; false stops the transfer.
bool take_chunk(const FetchRequest& request, Exchange& exchange, std::string& body,
                const http_client::ResponseHead& head, std::string_view chunk) {
  // Bodies of redirects and refusals are not wanted.
  if (!success(head) || head.status == 204) return true;
  const std::uint64_t limit = request.max_body_bytes;
  const auto content_length = head.content_length();
  // A declared length over the limit stops the transfer at its first chunk; the running count
  // covers replies that declare none. With a limit of 100 and 90 received, a chunk of 10 passes
  // and one of 11 is refused before it is stored. A limit of 0 refuses any non-empty chunk.
  if (exchange.received + chunk.size() > limit || (content_length && *content_length > limit)) {
    exchange.too_large = true;
    return false;
  }
  exchange.received += chunk.size();
  if (request.body_sink) {
    if (!request.body_sink(chunk)) {
      exchange.sink_failed = true;
      return false;
    }
  } else {
    body.append(chunk);
  }
  // Comes after the sink or the append, so progress counts only chunks that were accepted.
  if (request.on_chunk) request.on_chunk(chunk.size(), content_length);
  return true;
}

FetchError fetch_error(const FetchRequest& request, const Exchange& exchange, const http_client::Error& error) {
  // The flags are tested first: a stop from the body callback also surfaces as a client error,
  // whose kind would hide the real cause.
  if (exchange.too_large) {
    return {FetchErrorKind::BodyTooLarge, "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes"};
  }
  if (exchange.sink_failed) return {FetchErrorKind::SinkFailed, "body sink failed"};
  switch (error.kind) {
    case http_client::ErrorKind::Aborted: return {FetchErrorKind::Aborted, "request aborted"};
    case http_client::ErrorKind::Timeout: return {FetchErrorKind::Timeout, error.message};
    default: return {FetchErrorKind::Network, error.message};
  }
}

struct Hop {
  FetchResponse response;
  std::optional<std::string> redirect;
};

// One request without following redirects; a redirect's target comes back
// with its reply.
Result<Hop, FetchError> perform_once(const UpdateHttpSettings& settings, const FetchRequest& request,
                                     const std::string& url, const std::atomic<bool>& abort) {
  Exchange exchange;
  std::string body;
  // The time limits apply to each hop, not to the whole fetch: with the default total of 30
  // seconds, six requests may take up to 180.
  http_client::Request get(url, request.timeouts);
  get.header_lines = {"Accept: " + request.accept};
  get.user_agent = settings.user_agent;
  get.ca_file = settings.ca_file;
  get.on_body = [&](const http_client::ResponseHead& head, std::string_view chunk) {
    return take_chunk(request, exchange, body, head, chunk);
  };
  get.stop_requested = [&abort] { return abort.load(); };
  auto reply = http_client::perform(get);
  if (!reply) return make_err(fetch_error(request, exchange, reply.error()));
  return Hop{FetchResponse{reply->head.status, reply->head.reason, std::move(body)}, std::move(reply->redirect_url)};
}

}  // namespace

Result<FetchResponse, FetchError> fetch(const UpdateHttpSettings& settings, const FetchRequest& request,
                                        const std::atomic<bool>& abort) {
  std::string url = request.url;
  for (int hops = 0;; ++hops) {
    auto hop = perform_once(settings, request, url, abort);
    if (!hop) return make_err(std::move(hop).error());
    if (!hop->redirect) return std::move(hop->response);
    // hops counts the redirects already followed, so five are followed and a redirect in the sixth
    // reply fails, whatever its target.
    if (hops == kMaxRedirectHops) return make_err(FetchError{FetchErrorKind::Redirect, "too many redirects: " + *hop->redirect});
    // A rule supplied by the caller replaces the trusted-host check altogether; the two are not
    // combined.
    const bool allowed = settings.redirect_allowed ? settings.redirect_allowed(*hop->redirect)
                                                   : static_cast<bool>(check_update_source(*hop->redirect, settings.trusted_host));
    if (!allowed) {
      return make_err(FetchError{FetchErrorKind::Redirect, "cross-host redirect blocked: " + *hop->redirect});
    }
    url = std::move(*hop->redirect);
  }
}

}  // namespace ombrix::updates
