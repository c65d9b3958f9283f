#pragma once
// The small response builders and request checks every OAuth handler uses,
// below the routes and the token endpoint alike.

#include <string_view>

#include <boost/beast/http/status.hpp>

#include "http_server/router.h"

namespace ombrix::oauth {

// {"error": code} with the no-store headers.
http::Response oauth_json_error(const http::Request& request, boost::beast::http::status status,
                                std::string_view code);
// 429 "temporarily_unavailable" with "retry-after: 1".
http::Response rate_limited_response(const http::Request& request);
void apply_no_store_headers(http::Response& response);
// The media type, before any ";", is application/x-www-form-urlencoded in
// any letter case; the header holds only tab and visible ASCII.
bool is_form_urlencoded(const http::Request& request);

// Only tab and visible ASCII.
bool visible_or_tab(std::string_view value);

}  // namespace ombrix::oauth
