// What an OAuth client sends the tunnel's authorisation server: the first
// byte picks the part. Even: the rest is an authorisation request's query
// (or consent form body), parsed and validated against the tunnel's
// resource. Odd: the rest is an "authorization" header value, read as HTTP
// Basic client credentials.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "http_server/router.h"
#include "oauth/authorize_request.h"
#include "oauth/token.h"

namespace {

void authorize(std::string_view query) {
  auto params = ombrix::oauth::parse_form_params_unique(query);
  if (!params) return;
  auto request = ombrix::oauth::validate_authorize_request(*params, "https://tunnel.example/mcp");
  // A request that passes names the resource it was checked against.
  if (request && request->resource != "https://tunnel.example/mcp") __builtin_trap();
}

void basic_credentials(std::string_view value) {
  ombrix::http::Request request;
  request.set(boost::beast::http::field::authorization, value);
  const auto credentials = ombrix::oauth::parse_basic_credentials(request);
  if (credentials.kind == ombrix::oauth::BasicCredentials::Kind::Present &&
      (credentials.client_id.empty() || credentials.secret.empty())) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    authorize(rest);
  } else {
    basic_credentials(rest);
  }
  return 0;
}
