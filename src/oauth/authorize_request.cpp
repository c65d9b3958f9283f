#include "oauth/authorize_request.h"

#include "url/url.h"

namespace ombrix::oauth {

namespace {

constexpr std::size_t kMaxValueBytes = 2048;

bool is_client_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_pkce_char(char c) { return is_client_id_char(c) || c == '.' || c == '~'; }

bool has_credentials(const url::Url& parsed) { return !parsed.username.empty() || !parsed.password.empty(); }

// A browser is only ever sent on to an http or https address: javascript:,
// data:, file: and other schemes would run or read something in the
// browser's own context instead of reaching the client.
bool is_web_scheme(std::string_view scheme) { return scheme == "https" || scheme == "http"; }

bool valid_redirect_uri(std::string_view text) {
  auto parsed = url::parse_url(text);
  return parsed && !parsed->fragment && !has_credentials(*parsed) && is_web_scheme(parsed->scheme);
}

bool valid_code_challenge(std::string_view text) {
  if (text.size() < 43 || text.size() > 128) return false;
  for (char c : text) {
    if (!is_pkce_char(c)) return false;
  }
  return true;
}

bool valid_state(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_loopback_http(const url::Url& parsed) {
  return parsed.scheme == "http" && (parsed.host == "localhost" || parsed.host == "127.0.0.1");
}

}  // namespace

Result<ParamMap, ParamParseError> parse_form_params_unique(std::string_view text) {
  ParamMap params;
  for (auto& [name, value] : url::parse_form_urlencoded(text)) {
    if (!params.emplace(std::move(name), std::move(value)).second) {
      return make_err(ParamParseError::DuplicateParameter);
    }
  }
  return params;
}

std::optional<std::string> authorize_param(const ParamMap& params, std::string_view name) {
  auto found = params.find(name);
  if (found == params.end()) return std::nullopt;
  return found->second;
}

bool is_registered_client_id(std::string_view text) {
  if (!text.starts_with("ocl_") || text.size() < 5 || text.size() > 68) return false;
  for (char c : text.substr(4)) {
    if (!is_client_id_char(c)) return false;
  }
  return true;
}

bool is_client_id_metadata_url(std::string_view text) {
  auto parsed = url::parse_url(text);
  return parsed && parsed->scheme == "https" && parsed->host && !parsed->host->empty() && !has_credentials(*parsed);
}

Result<AuthorizeRequest, std::string> validate_authorize_request(const ParamMap& params,
                                                                 std::string_view expected_resource) {
  for (const auto& entry : params) {
    if (entry.second.size() > kMaxValueBytes) return make_err(std::string("参数过长"));
  }
  if (authorize_param(params, "response_type") != "code") return make_err(std::string("response_type 必须为 code"));
  auto client_id = authorize_param(params, "client_id");
  if (!client_id) return make_err(std::string("缺少 client_id"));
  if (!is_client_id_metadata_url(*client_id) && !is_registered_client_id(*client_id)) {
    return make_err(std::string("client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"));
  }
  auto redirect_uri = authorize_param(params, "redirect_uri");
  if (!redirect_uri) return make_err(std::string("缺少 redirect_uri"));
  if (!valid_redirect_uri(*redirect_uri)) return make_err(std::string("redirect_uri 无效"));
  if (authorize_param(params, "code_challenge_method") != "S256") return make_err(std::string("仅支持 PKCE S256"));
  auto code_challenge = authorize_param(params, "code_challenge");
  if (!code_challenge || !valid_code_challenge(*code_challenge)) return make_err(std::string("code_challenge 无效"));
  auto scope = parse_scope(authorize_param(params, "scope"));
  if (!scope) return make_err(std::string("scope 无效"));
  auto state = authorize_param(params, "state");
  if (state && !valid_state(*state)) return make_err(std::string("state 无效"));
  auto resource = authorize_param(params, "resource");
  if (resource != expected_resource) return make_err(std::string("resource 与当前远程入口不一致"));
  return AuthorizeRequest{std::move(*client_id), std::move(*redirect_uri), std::move(*code_challenge),
                          std::move(state),      std::move(*resource),     *scope};
}

std::string validation_failure_text(std::string_view message) {
  return "授权请求的参数未通过校验：" + std::string(message) + "。";
}

bool redirect_uri_matches(std::string_view registered, std::string_view requested) {
  if (registered == requested) return true;
  auto stored = url::parse_url(registered);
  auto asked = url::parse_url(requested);
  if (!stored || !asked) return false;
  if (!is_loopback_http(*stored) || !is_loopback_http(*asked)) return false;
  return stored->host == asked->host && stored->path == asked->path && stored->query == asked->query &&
         !asked->fragment && !has_credentials(*asked);
}

bool is_loopback_redirect(std::string_view redirect_uri) {
  auto parsed = url::parse_url(redirect_uri);
  return parsed && is_loopback_http(*parsed) && !has_credentials(*parsed);
}

bool is_approvable_redirect(std::string_view redirect_uri) {
  auto parsed = url::parse_url(redirect_uri);
  if (!parsed || parsed->fragment || has_credentials(*parsed)) return false;
  if (is_loopback_http(*parsed)) return true;
  return parsed->scheme == "https" && parsed->host && !parsed->host->empty();
}

std::string url_host_or_empty(std::string_view text) {
  auto parsed = url::parse_url(text);
  if (!parsed || !parsed->host) return "";
  return *parsed->host;
}

}  // namespace ombrix::oauth
