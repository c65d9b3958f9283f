/*
 * Builds the JSON error replies shared by the OAuth handlers and checks request headers before a
 * body is parsed as a form. Error replies all go through oauth_json_error, which adds the no-store
 * headers, so the 429 reply has them too.
 */
#include "oauth/oauth_responses.h"

#include <boost/beast/http/field.hpp>

#include "core/json_writer.h"

namespace ombrix::oauth {

namespace beast = boost::beast;
using status = beast::http::status;

// An empty value passes. Space (0x20) to tilde (0x7e) is accepted, so CR, LF, DEL and bytes from
// 0x80 up are refused.
bool visible_or_tab(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

void apply_no_store_headers(http::Response& response) {
  response.set(beast::http::field::cache_control, "no-store");
  response.set(beast::http::field::pragma, "no-cache");
}

http::Response oauth_json_error(const http::Request& request, status code, std::string_view error) {
  JsonWriter writer;
  writer.begin_object().member("error", error).end_object();
  http::Response response = http::make_response(request, code, "application/json", writer.take());
  apply_no_store_headers(response);
  return response;
}

http::Response rate_limited_response(const http::Request& request) {
  http::Response response = oauth_json_error(request, status::too_many_requests, "temporarily_unavailable");
  response.set(beast::http::field::retry_after, "1");
  return response;
}

bool is_form_urlencoded(const http::Request& request) {
  auto found = request.find(beast::http::field::content_type);
  if (found == request.end()) return false;
  const std::string_view value(found->value().data(), found->value().size());
  if (!visible_or_tab(value)) return false;
  // Without a ";" find gives npos and substr keeps the whole value.
  // "Application/X-WWW-Form-Urlencoded ; charset=utf-8" is cut at the ";", loses its trailing
  // space and then matches.
  std::string_view media = value.substr(0, value.find(';'));
  while (!media.empty() && (media.front() == ' ' || media.front() == '\t')) media.remove_prefix(1);
  while (!media.empty() && (media.back() == ' ' || media.back() == '\t')) media.remove_suffix(1);
  constexpr std::string_view kForm = "application/x-www-form-urlencoded";
  // Equal lengths keep kForm[i] in range below.
  if (media.size() != kForm.size()) return false;
  for (std::size_t i = 0; i < media.size(); ++i) {
    const char c = media[i] >= 'A' && media[i] <= 'Z' ? static_cast<char>(media[i] - 'A' + 'a') : media[i];
    if (c != kForm[i]) return false;
  }
  return true;
}

}  // namespace ombrix::oauth
