#pragma once
// The HTML pages of the authorisation endpoint: one frame, one escaping
// rule, the consent page and the error pages. Server-rendered, no scripts;
// every dynamic value is escaped where it is inserted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>

#include "http_server/router.h"
#include "oauth/authorize_request.h"
#include "oauth/origin_source.h"

namespace ombrix::oauth {

// Replaces " & ' < > by their character references; every other byte is
// copied, so multi-byte characters pass intact.
std::string escape_html(std::string_view text);
// The whole document; `body` goes in unescaped, the title escaped.
std::string render_page(std::string_view title, std::string_view body);
// The content type and the five security headers of every OAuth page.
void apply_html_page_headers(http::Response& response);

http::Response authorization_error_page(const http::Request& request, boost::beast::http::status status,
                                        std::string_view what_happened, std::string_view next_step);

// One hidden input per pair; names are fixed texts, values are escaped.
std::string render_hidden_fields(const std::vector<std::pair<std::string, std::string>>& fields);
// How the consent page speaks of a preregistered client's callback that
// was never approved, which becomes approved by the very click that sends
// the code there: not at all (a native client's loopback callback, which
// waits on whatever port was free), as a new address on a host the client
// was approved for, or as a different site never approved for the client,
// a prominent warning naming the host with 拒绝 the form's default button.
enum class CallbackNotice : std::uint8_t { None, NewForThisClient, ForeignHost };
http::Response render_authorize_page(const http::Request& request, const AuthorizeRequest& authorize,
                                     CallbackNotice notice);

// The sentence that names the tunnel's state on a not-ready page; no
// snapshot reads as off.
std::string_view tunnel_state_text(const std::optional<OriginSnapshot>& snapshot);
http::Response render_tunnel_not_ready_page(const http::Request& request, boost::beast::http::status status,
                                            std::string_view state_text);

}  // namespace ombrix::oauth
