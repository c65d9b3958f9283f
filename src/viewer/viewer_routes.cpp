/*
 * Serves the viewer over HTTP, from one-time link to running session. A request first passes the
 * runtime gate, then its path is matched, its method checked and its parts decoded before the
 * matching handler runs. Opening a link consumes its nonce, creates a session in the shared
 * registry and redirects with a cookie; page and asset requests must then present that cookie and
 * name the app the session was made for. Socket requests are handed on with the cookie as read.
 * HEAD requests for pages and files take the same path as GET and lose their body at the end.
 */
#include "viewer/viewer_routes.h"

#include <vector>

#include "viewer/viewer_messages.h"
#include "viewer/viewer_pages.h"
#include "wire_records/wire_records_messages.h"

namespace ombrix::viewer {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr const char* kRelink = user_message(ViewerMessageKey::get_new_viewer_link);

// One fixed 403 page answers unknown paths, unknown apps and opens that are not real navigations,
// so the reply does not tell these cases apart.
http::Response refusal_page() { return html_page_response(bhttp::status::forbidden, viewer_refusal_page()); }

http::Response error_page(bhttp::status status, StableErrorCode code, const char* message, const char* next_step) {
  return viewer_error_page(status, ErrorEnvelope::make(code, message, next_step));
}

// Tab and the range 0x20 to 0x7e pass. Reading bytes as unsigned char matters: where char is
// signed, a byte such as 0xe4 would otherwise be negative. An empty text passes.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Folds only A to Z, independent of locale. The length check comes first, so the loop can index
// both texts safely.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The view points into the request and must not outlive it. An absent header gives nothing, while
// a present but empty one gives an empty view.
std::optional<std::string_view> header(const http::Request& request, std::string_view name) {
  auto found = request.find(name);
  if (found == request.end()) return std::nullopt;
  return std::string_view(found->value().data(), found->value().size());
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding of one path segment or query part; nothing when an
// escape is malformed or the result is not UTF-8-safe text.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // Both digits must lie inside the text. In "%41" the last index is 2 and the size 3, so it
      // passes and yields 4 * 16 + 1 = 65, the letter A; "%4" has size 2 and is refused.
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      // Skips the two digits; the loop's own step moves past the percent sign.
      i += 2;
    } else if (plus_is_space && text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Drops one leading slash and keeps empty segments, so "/a/session/x/" gives "a", "session", "x"
// and "". That last empty segment is how match_route recognizes the session page. The result has
// at least one element, even for an empty path.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

enum class RouteKind { Open, Page, Socket, Asset };

// The views point into the path given to match_route and are still percent-encoded; route_request
// decodes them before use. Parts that a kind does not have stay empty.
struct MatchedRoute {
  RouteKind kind;
  std::string_view app;
  std::string_view session_id;
  std::string_view asset;
};

// Fixed words are compared before decoding, so an escaped "open" or "session" does not match.
// "/a/session/x" without the final slash has three segments and is no route.
std::optional<MatchedRoute> match_route(std::string_view path) {
  const auto segments = split_path(path);
  if (segments.size() == 2 && segments[1] == "open" && !segments[0].empty()) {
    return MatchedRoute{RouteKind::Open, segments[0], {}, {}};
  }
  if (segments.size() < 4 || segments[1] != "session" || segments[0].empty() || segments[2].empty()) {
    return std::nullopt;
  }
  if (segments.size() == 4 && segments[3].empty()) return MatchedRoute{RouteKind::Page, segments[0], segments[2], {}};
  // Only an exact fourth segment "ws" is the socket; "/a/session/x/ws/y" has five segments and
  // falls through to an asset named "ws/y".
  if (segments.size() == 4 && segments[3] == "ws") return MatchedRoute{RouteKind::Socket, segments[0], segments[2], {}};
  // The 4 stands for the slashes before and after the first three segments. For
  // "/a/session/x/f.js" the sum is 1 + 7 + 1 + 4 = 13, and the rest from there is "f.js". This
  // relies on the path beginning with a slash. Taking the rest as a whole keeps the slashes of
  // nested asset names.
  const std::size_t prefix = segments[0].size() + segments[1].size() + segments[2].size() + 4;
  std::string_view rest = path.substr(prefix);
  if (rest.empty()) return std::nullopt;
  return MatchedRoute{RouteKind::Asset, segments[0], segments[2], rest};
}

// The query value of `key`; nothing when absent, an error when the query
// cannot be decoded.
Result<std::optional<std::string>, Unit> query_value(std::string_view target, std::string_view key) {
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return std::optional<std::string>();
  std::string_view query = target.substr(mark + 1);
  std::optional<std::string> found;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const auto eq = pair.find('=');
    auto name = percent_decode(pair.substr(0, eq), true);
    // A pair without an equals sign counts as a name with an empty value, so "?nonce" is present
    // but empty, unlike a query that lacks it.
    auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!name || !value) return make_err(Unit{});
    // The first occurrence wins. The loop still goes on, so a malformed escape in a later pair
    // makes the whole query an error even when the key was already found.
    if (*name == key && !found) found = std::move(value);
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return found;
}

// Handlers build their responses without looking at the connection, so its keep-alive choice is
// copied here. For HEAD the length is read before the body is cleared and then set again: a
// 120-byte page is answered with a content length of 120 and no body.
http::Response head_as_get(const http::Request& request, http::Response response) {
  response.keep_alive(request.keep_alive());
  if (request.method() == bhttp::verb::head) {
    const auto length = response.body().size();
    response.body().clear();
    response.content_length(length);
  }
  return response;
}

http::Response bad_request(const http::Request& request) {
  return http::make_response(request, bhttp::status::bad_request, "text/plain; charset=utf-8",
                             "Invalid URL: Cannot parse the path or query");
}

// The order of checks protects the link: nothing before consume_browser_open_link touches the
// store, so a HEAD, a prefetch or a request with a bad query leaves the link usable.
http::Response open_link(const ViewerRoutes& routes, const http::Request& request, ViewerApp app) {
  // A HEAD asks about the page without showing it (link checkers and
  // previews send one with navigation headers): it never spends the link.
  if (request.method() == bhttp::verb::head || !is_document_navigation(request)) return refusal_page();
  auto nonce = query_value(std::string_view(request.target().data(), request.target().size()), "nonce");
  if (!nonce.ok()) return bad_request(request);
  if (!*nonce) {
    return error_page(bhttp::status::forbidden, StableErrorCode::InvalidArgument, user_message(ViewerMessageKey::missing_nonce),
                      user_message(WireRecordsMessageKey::use_viewer_protocol));
  }
  auto consumed = consume_browser_open_link(routes.registry->link_store(), **nonce, app);
  if (!consumed.ok()) {
    const auto code = consumed.error().error_code;
    // These codes mean the link or its target is refused and answer 403; any other failure answers
    // 500. Both pages show the envelope's own message and next step.
    const bool refused = code == StableErrorCode::Unauthorized || code == StableErrorCode::WorkbookNotFound ||
                         code == StableErrorCode::DocumentNotFound;
    return viewer_error_page(refused ? bhttp::status::forbidden : bhttp::status::internal_server_error,
                             consumed.error());
  }
  // The session is bound to the resource and app of the link just consumed; later requests are
  // checked against this binding.
  const auto session = routes.registry->create_session({consumed->resource_id, app});
  http::Response response(bhttp::status::found, 11);
  // The redirect takes the browser to the session's own address, built from the app and public id.
  // The secret travels in the cookie alone.
  response.set(bhttp::field::location, session_path(app, session.public_session_id));
  response.set(bhttp::field::set_cookie, session_cookie(app, session.public_session_id, session.secret));
  apply_viewer_security_headers(response);
  response.prepare_payload();
  return response;
}

// The session's binding when the request proves it, else the refusal page.
Result<SessionBinding, http::Response> authenticate(const ViewerRoutes& routes, const http::Request& request,
                                                    const std::string& session_id) {
  // The cookie's name contains the session id, so several sessions in one browser keep separate
  // cookies and a request is proved for the session in its path.
  const auto cookie = read_session_cookie(request, session_id);
  if (!cookie) {
    return make_err(error_page(bhttp::status::forbidden, StableErrorCode::Unauthorized, user_message(ViewerMessageKey::viewer_session_not_authenticated), kRelink));
  }
  auto binding = routes.registry->authenticate_session(session_id, *cookie);
  if (!binding.ok()) return make_err(viewer_error_page(bhttp::status::forbidden, binding.error()));
  return std::move(binding).value();
}

http::Response mismatch_page() {
  return error_page(bhttp::status::forbidden, StableErrorCode::Unauthorized, user_message(ViewerMessageKey::viewer_session_ingress_mismatch),
                    user_message(ViewerMessageKey::reopen_with_original_link));
}

// The session is touched only after the cookie and the app have both been accepted, so a refused
// request does not count as use. Sheets gets the embedded viewer page; the other case gets a shell
// whose empty element is left for the script to fill.
http::Response serve_page(const ViewerRoutes& routes, const http::Request& request, ViewerApp app,
                          const std::string& session_id) {
  auto binding = authenticate(routes, request, session_id);
  if (!binding.ok()) return std::move(binding).error();
  if (binding->app != app) return mismatch_page();
  routes.registry->touch_session(session_id);
  if (app == ViewerApp::Sheets) return viewer_asset_response(kViewerPageName);
  return html_page_response(bhttp::status::ok, document_shell_page());
}

http::Response serve_asset(const ViewerRoutes& routes, const http::Request& request, ViewerApp app,
                           const std::string& session_id, const std::string& asset) {
  auto binding = authenticate(routes, request, session_id);
  if (!binding.ok()) return std::move(binding).error();
  // Assets belong to the Sheets viewer alone, so another app is refused even with a valid session
  // of its own.
  if (app != ViewerApp::Sheets || binding->app != app) return mismatch_page();
  routes.registry->touch_session(session_id);
  return viewer_asset_response(asset);
}

// The routes are taken by value so that the coroutine frame holds its own copy across suspensions.
// The context is a reference and must live until the coroutine ends.
asio::awaitable<http::Response> route_request(ViewerRoutes routes, http::RequestContext& context) {
  const http::Request& request = context.request();
  const auto matched = match_route(context.path());
  if (!matched) co_return head_as_get(request, refusal_page());
  if (request.method() != bhttp::verb::get && request.method() != bhttp::verb::head) {
    http::Response response = http::make_response(request, bhttp::status::method_not_allowed, "", "");
    response.set(bhttp::field::allow, "GET, HEAD");
    co_return response;
  }
  // In a path a plus sign is an ordinary character, so it is not turned into a space as it is in a
  // query. Decoding happens before the asset name is checked, so "%2e%2e" reaches
  // resolve_viewer_asset as ".." and is refused.
  const auto app_text = percent_decode(matched->app, false);
  const auto session_id = percent_decode(matched->session_id, false);
  const auto asset = percent_decode(matched->asset, false);
  if (!app_text || !session_id || !asset) co_return bad_request(request);
  // Sockets leave here before the app text is resolved: the upgrade receives the raw text and an
  // optional cookie, and its response is returned unchanged.
  if (matched->kind == RouteKind::Socket) {
    SocketServices services{routes.registry, routes.backend, routes.blocking};
    co_return co_await upgrade_viewer_socket(services, context, *app_text, *session_id,
                                             read_session_cookie(request, *session_id));
  }
  const auto app = viewer_app_from_text(*app_text);
  if (!app) co_return head_as_get(request, refusal_page());
  switch (matched->kind) {
    case RouteKind::Open:
      co_return head_as_get(request, open_link(routes, request, *app));
    case RouteKind::Page:
      co_return head_as_get(request, serve_page(routes, request, *app, *session_id));
    // The socket kind has already returned above, so only assets arrive here.
    default:
      co_return head_as_get(request, serve_asset(routes, request, *app, *session_id, *asset));
  }
}

}  // namespace

// Both fetch headers must be present and match, so a client that sends neither is not taken for a
// navigation. The plain "purpose" header is consulted only when "sec-purpose" is absent or holds
// bytes outside visible ASCII.
bool is_document_navigation(const http::Request& request) {
  const auto mode = header(request, "sec-fetch-mode");
  const auto dest = header(request, "sec-fetch-dest");
  if (!mode || !visible_ascii(*mode) || !iequals(*mode, "navigate")) return false;
  if (!dest || !visible_ascii(*dest) || !iequals(*dest, "document")) return false;
  std::optional<std::string_view> purpose;
  if (auto sec = header(request, "sec-purpose"); sec && visible_ascii(*sec)) {
    purpose = sec;
  } else if (auto plain = header(request, "purpose"); plain && visible_ascii(*plain)) {
    purpose = plain;
  }
  if (!purpose) return true;
  std::string lowered(*purpose);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A substring search, because the value can carry more than one word: "prefetch;prerender" is
  // also turned away.
  return lowered.find("prefetch") == std::string::npos;
}

std::optional<std::string> read_session_cookie(const http::Request& request, std::string_view public_session_id) {
  const auto value = header(request, "cookie");
  if (!value || !visible_ascii(*value)) return std::nullopt;
  // The equals sign belongs to the prefix, so looking for id "ab" does not match the cookie of id
  // "abc".
  const std::string prefix = "browser_session_" + std::string(public_session_id) + "=";
  std::string_view rest = *value;
  while (true) {
    const auto semicolon = rest.find(';');
    std::string_view piece = rest.substr(0, semicolon);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    // The first matching piece wins and its value is copied, so the result may outlive the
    // request. An empty value is returned as an empty string, not as nothing.
    if (piece.starts_with(prefix)) return std::string(piece.substr(prefix.size()));
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
  }
}

// The gate is asked again on every request, so a runtime that pauses is noticed at once; an unset
// runtime_serving counts as serving. The routes live in the lambda, not in the coroutine frame, so
// the handler object must outlive the requests it is answering.
http::Handler viewer_handler(ViewerRoutes routes) {
  return [routes = std::move(routes)](http::RequestContext& context) -> asio::awaitable<http::Response> {
    if (routes.runtime_serving && !routes.runtime_serving()) {
      co_return head_as_get(context.request(),
                            error_page(bhttp::status::service_unavailable, StableErrorCode::RuntimeNotReady,
                                       user_message(ViewerMessageKey::runtime_not_ready_viewer_unavailable), user_message(ViewerMessageKey::wait_for_runtime_then_new_link)));
    }
    co_return co_await route_request(routes, context);
  };
}

// The viewer is the end of the line for paths the listener does not serve: next is not called for
// them, even when the viewer refuses. The predicate is called without a check, so it must not be
// empty.
http::Middleware viewer_layer(ViewerRoutes routes, std::function<bool(std::string_view path)> listener_serves) {
  auto handler = viewer_handler(std::move(routes));
  return [handler, listener_serves = std::move(listener_serves)](
             http::RequestContext& context, const http::Handler& next) -> asio::awaitable<http::Response> {
    if (listener_serves(context.path())) co_return co_await next(context);
    co_return co_await handler(context);
  };
}

}  // namespace ombrix::viewer
