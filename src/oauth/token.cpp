/*
 * Answers OAuth token requests for the authorization_code and refresh_token grants. The endpoint
 * coroutine checks the content type, reads the body and moves the rest to a blocking worker, where
 * the form and the Basic header are parsed, a rate budget is chosen and the grant type is
 * dispatched. Helpers that can refuse return a finished error response, or nothing to let the
 * request go on. Both grants identify and authenticate the client before they call the store, and
 * pass it a check that judges the stored record and charges the budget before tokens are issued.
 * The budget has the last word and can replace the finished response with a rate-limit answer.
 */
#include "oauth/token.h"

#include <boost/beast/http/field.hpp>

#include "core/base64.h"
#include "core/json_writer.h"
#include "core/utf8.h"
#include "oauth/authorize_request.h"
#include "oauth/grant_checks.h"
#include "oauth/oauth_responses.h"

namespace ombrix::oauth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using status = beast::http::status;

// Handed to read_body as its limit, so form parsing never has to deal with more than 16 KiB.
constexpr std::size_t kMaxBodyBytes = 16384;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

http::Response error(const http::Request& request, status code, std::string_view name) {
  return oauth_json_error(request, code, name);
}

// One token request on its way: the form, the Basic credentials, the
// client it resolves to.
struct TokenRequest {
  const http::Request& http;
  ParamMap form;
  BasicCredentials basic;
  // A reference, because the charge made deep inside the store's check must reach the same budget
  // that handle_form settles at the end.
  RequestBudget& budget;
  // Empty until resolve_client_id fills it. Client authentication and the request binding read it,
  // so that step has to come first.
  std::string client_id;

  // The parameter's value when present and not empty.
  std::optional<std::string> param(std::string_view name) const {
    // An empty value counts as missing, so "code=" is refused in the same way as a request without
    // any code.
    auto value = authorize_param(form, name);
    if (!value || value->empty()) return std::nullopt;
    return value;
  }
};

// A client may send its secret in the form or in the Basic header, not both. The order decides the
// answer for a malformed header: together with a posted secret it gives 400, alone it gives 401.
std::optional<http::Response> check_secret_placement(const TokenRequest& request) {
  if (request.param("client_secret") && request.basic.kind != BasicCredentials::Kind::None) {
    return error(request.http, status::bad_request, "invalid_request");
  }
  if (request.basic.kind == BasicCredentials::Kind::Invalid) {
    return error(request.http, status::unauthorized, "invalid_client");
  }
  return std::nullopt;
}

// Without Basic credentials the form has to name the client. With them the header's id is used,
// and a form id is tolerated only if it is equal: header "a" with form "b" is refused with 400.
std::optional<http::Response> resolve_client_id(TokenRequest& request) {
  const auto form_id = request.param("client_id");
  if (request.basic.kind == BasicCredentials::Kind::Invalid) {
    return error(request.http, status::unauthorized, "invalid_client");
  }
  if (request.basic.kind == BasicCredentials::Kind::None) {
    if (!form_id) return error(request.http, status::bad_request, "invalid_request");
    request.client_id = *form_id;
    return std::nullopt;
  }
  if (form_id && *form_id != request.basic.client_id) return error(request.http, status::bad_request, "invalid_request");
  request.client_id = request.basic.client_id;
  return std::nullopt;
}

std::optional<http::Response> authenticate_client(const TokenRequest& request, OAuthService& service) {
  std::optional<std::string> secret;
  if (auto posted = authorize_param(request.form, "client_secret")) {
    secret = std::move(posted);
  } else if (request.basic.kind == BasicCredentials::Kind::Present) {
    secret = request.basic.secret;
  }
  if (secret && secret->empty()) secret.reset();
  auto clients = service.store().list_clients();
  if (!clients) return error(request.http, status::service_unavailable, "temporarily_unavailable");
  bool has_secret = false;
  // An id that is not in the list leaves has_secret false and is handled like a client without a
  // secret. It gets no further than the store's check on the code or refresh token, which is bound
  // to the client id.
  for (const auto& client : *clients) {
    if (client.client_id == request.client_id) has_secret = client.has_secret;
  }
  if (!has_secret) {
    // A secret sent for a client that has none is refused instead of being ignored.
    if (secret) return error(request.http, status::unauthorized, "invalid_client");
    return std::nullopt;
  }
  if (!secret) return error(request.http, status::unauthorized, "invalid_client");
  auto matches = service.store().verify_client_secret(request.client_id, *secret);
  // The outer result is a store failure and gives 503; only a completed comparison that does not
  // match gives 401.
  if (!matches) return error(request.http, status::service_unavailable, "temporarily_unavailable");
  if (!*matches) return error(request.http, status::unauthorized, "invalid_client");
  return std::nullopt;
}

Result<std::string, http::Response> expected_token_resource(const TokenRequest& request, OAuthService& service) {
  auto origin = service.ready_public_origin();
  if (!origin) return make_err(error(request.http, status::service_unavailable, "temporarily_unavailable"));
  service.reconcile_origin();
  return *origin + "/mcp";
}

http::Response issued_response(const http::Request& request, const IssuedTokens& tokens) {
  JsonWriter writer;
  writer.begin_object();
  writer.member("access_token", tokens.access_token);
  writer.member("expires_in", tokens.expires_in);
  writer.optional_member("refresh_token", tokens.refresh_token);
  // The scope reported is the one granted, taken from the tokens, which can be narrower than the
  // one asked for.
  writer.member("scope", scope_text(tokens.offline_access ? OAuthScope::McpOfflineAccess : OAuthScope::Mcp));
  writer.member("token_type", "Bearer");
  writer.end_object();
  http::Response response = http::make_response(request, status::ok, "application/json", writer.take());
  // The body carries live credentials, so caches must not keep it.
  apply_no_store_headers(response);
  return response;
}

http::Response grant_outcome(const http::Request& request, const Result<IssuedTokens, TokenGrantError>& outcome) {
  if (outcome) return issued_response(request, *outcome);
  // There is no default label, so compilers that check switches over enums can point out a new
  // error value. Unavailable leaves the switch and shares the final 503.
  switch (outcome.error()) {
    case TokenGrantError::InvalidGrant: return error(request, status::bad_request, "invalid_grant");
    case TokenGrantError::InvalidScope: return error(request, status::bad_request, "invalid_scope");
    case TokenGrantError::AccessDenied: return error(request, status::forbidden, "access_denied");
    case TokenGrantError::Unavailable: break;
  }
  return error(request, status::service_unavailable, "temporarily_unavailable");
}

// A grant whose checks all passed is the client's own verified request:
// its budget is charged before anything is issued, and over the budget the
// store issues nothing (an unavailable answer leaves the code or refresh
// token usable; the handler answers 429).
std::optional<TokenGrantError> charged_if_verified(RequestBudget& budget, std::optional<TokenGrantError> refused) {
  // A refusal by the grant's checks is passed on before the budget is touched, so failed attempts
  // do not use up the client's verified allowance.
  if (refused) return refused;
  if (!budget.charge(RateClass::Verified)) return TokenGrantError::Unavailable;
  return std::nullopt;
}

http::Response authorization_code_grant(TokenRequest& request, OAuthService& service) {
  if (auto refused = check_secret_placement(request)) return std::move(*refused);
  if (auto refused = resolve_client_id(request)) return std::move(*refused);
  const auto code = request.param("code");
  const auto verifier = request.param("code_verifier");
  const auto redirect_uri = request.param("redirect_uri");
  // Missing parameters are refused before the client is authenticated, so such a request costs no
  // store lookup.
  if (!code || !verifier || !redirect_uri) return error(request.http, status::bad_request, "invalid_request");
  if (auto refused = authenticate_client(request, service)) return std::move(*refused);
  auto resource = expected_token_resource(request, service);
  if (!resource) return std::move(resource).error();
  const TokenRequestBinding binding{request.client_id, *redirect_uri, *verifier, *resource, request.param("resource")};
  auto outcome = service.store().exchange_code(
      *code,
      [&](const CodeRecord& record) {
        // The match is evaluated as an argument, so its verdict is known before
        // charged_if_verified can charge anything.
        return charged_if_verified(request.budget, authorization_code_matches_request(binding, service.client_tokens(), record));
      },
      service.now_ms());
  return grant_outcome(request.http, outcome);
}

http::Response refresh_token_grant(TokenRequest& request, OAuthService& service) {
  if (auto refused = check_secret_placement(request)) return std::move(*refused);
  if (auto refused = resolve_client_id(request)) return std::move(*refused);
  const auto refresh_token = request.param("refresh_token");
  if (!refresh_token) return error(request.http, status::bad_request, "invalid_request");
  if (auto refused = authenticate_client(request, service)) return std::move(*refused);
  // The scope is parsed before the store is called, so a malformed one is refused while the
  // refresh token is still unused.
  const auto scope = parse_scope(request.param("scope"));
  if (!scope) return error(request.http, status::bad_request, "invalid_scope");
  auto resource = expected_token_resource(request, service);
  if (!resource) return std::move(resource).error();
  // A refresh carries no redirect URI and no code verifier, so both places in the binding stay
  // empty.
  const TokenRequestBinding binding{request.client_id, "", "", *resource, request.param("resource")};
  auto outcome = service.store().refresh(
      *refresh_token, *scope,
      [&](const Grant& grant) {
        // This runs while the store holds its lock, so it must stay short and must not call back
        // into store methods that take the same lock.
        return charged_if_verified(request.budget, refresh_grant_matches_request(binding, service.client_tokens(), grant));
      },
      service.now_ms());
  return grant_outcome(request.http, outcome);
}

// The client a token request names (Basic credentials first, as the grant
// resolves it), for its rate budget.
std::optional<std::string> named_client(const Result<ParamMap, ParamParseError>& form, const BasicCredentials& basic) {
  // Usable Basic credentials name the client even when the form could not be parsed. A malformed
  // header falls through to the form's client_id.
  if (basic.kind == BasicCredentials::Kind::Present) return basic.client_id;
  if (!form) return std::nullopt;
  return authorize_param(*form, "client_id");
}

http::Response answer_form(const http::Request& request, OAuthService& service,
                           Result<ParamMap, ParamParseError> form, BasicCredentials basic, RequestBudget& budget) {
  // The parse error is answered here and not by the caller, so a malformed form passes through the
  // same charging and settling as other requests.
  if (!form) return error(request, status::bad_request, "invalid_request");
  TokenRequest token_request{request, std::move(form).value(), std::move(basic), budget, {}};
  const auto grant_type = token_request.param("grant_type");
  if (!grant_type) return error(request, status::bad_request, "invalid_request");
  if (*grant_type == "authorization_code") return authorization_code_grant(token_request, service);
  if (*grant_type == "refresh_token") return refresh_token_grant(token_request, service);
  return error(request, status::bad_request, "unsupported_grant_type");
}

http::Response handle_form(const http::Request& request, OAuthService& service) {
  // Both are parsed up front because the choice of budget reads them; they are moved into
  // answer_form only after that.
  auto form = parse_form_params_unique(request.body());
  BasicCredentials basic = parse_basic_credentials(request);
  // Requests naming no registered client are charged before any work.
  // Those naming one are checked first: only their verdict says whose
  // budget they spend, and a stranger's failures must not spend the one of
  // the client's own verified requests.
  RequestBudget budget = service.budget_for(named_client(form, basic));
  // A request without a registered client pays before the work and is turned away with 429 without
  // reaching the grant code.
  if (budget.anonymous() && !budget.charge(RateClass::Unverified)) return rate_limited_response(request);
  http::Response response = answer_form(request, service, std::move(form), std::move(basic), budget);
  // Settling comes after the answer is known and can override it. A verified request over its
  // budget arrives here as a 503, because the check reported Unavailable, and leaves as a 429.
  if (!budget.settle()) return rate_limited_response(request);
  return response;
}

}  // namespace

// A missing header or another scheme, such as Bearer, gives default credentials, meaning that
// Basic was not used. Once the value starts with "basic" in any letter case, every defect gives
// Invalid, so a broken attempt is not mistaken for a client that sent nothing.
BasicCredentials parse_basic_credentials(const http::Request& request) {
  auto found = request.find(beast::http::field::authorization);
  if (found == request.end()) return {};
  const std::string_view value(found->value().data(), found->value().size());
  if (value.size() <= 4) return {};
  for (std::size_t i = 0; i < 5 && i < value.size(); ++i) {
    // The cast to unsigned char is required: std::tolower has undefined behaviour for negative
    // values, which a plain char can hold for bytes above 0x7f.
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(value[i])));
    if (c != "basic"[i]) return {};
  }
  const BasicCredentials invalid{BasicCredentials::Kind::Invalid, {}, {}};
  // Control characters other than tab and all bytes outside printable ASCII make the header
  // invalid before any decoding.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return invalid;
  }
  const std::size_t gap = value.find_first_of(" \t");
  // The word "Basic" on its own has no blank after it and ends here.
  if (gap == std::string_view::npos) return invalid;
  // Extra blanks on either side of the encoded part are tolerated, but nothing except blanks is
  // not.
  std::string_view encoded = value.substr(gap + 1);
  while (!encoded.empty() && is_space_or_tab(encoded.front())) encoded.remove_prefix(1);
  while (!encoded.empty() && is_space_or_tab(encoded.back())) encoded.remove_suffix(1);
  if (encoded.empty()) return invalid;
  auto decoded = base64_decode(encoded);
  if (!decoded || !is_valid_utf8(*decoded)) return invalid;
  // The split is at the first colon, so a secret may contain colons and a client id may not:
  // "clt:a:b" gives id "clt" and secret "a:b".
  const std::size_t colon = decoded->find(':');
  // Both halves are needed: ":x" has no id, and "clt:" has its colon at 3 with size 4, so no
  // secret.
  if (colon == std::string::npos || colon == 0 || colon + 1 == decoded->size()) return invalid;
  return BasicCredentials{BasicCredentials::Kind::Present, decoded->substr(0, colon), decoded->substr(colon + 1)};
}

http::Handler token_endpoint(std::shared_ptr<OAuthService> service) {
  // The coroutine reads service through the lambda object, so the handler must stay alive until
  // the awaitable has finished. The shared pointer in it keeps the service alive just as long.
  return [service](http::RequestContext& context) -> asio::awaitable<http::Response> {
    // Refusals that cannot name a client spend the shared budget.
    if (!is_form_urlencoded(context.request())) {
      // The content type is judged before the body is read, so a request of another type is
      // refused without reading it.
      if (!service->take_anonymous_rate_slot()) co_return rate_limited_response(context.request());
      co_return error(context.request(), status::bad_request, "invalid_request");
    }
    const Status<http::BodyReadError> received = co_await context.read_body(kMaxBodyBytes);
    if (!received) {
      if (!service->take_anonymous_rate_slot()) co_return rate_limited_response(context.request());
      co_return error(context.request(), status::payload_too_large, "invalid_request");
    }
    // Named, not a temporary in the co_await expression (g++ 12 destroys
    // those twice).
    auto handle = [&context, &service] { return handle_form(context.request(), *service); };
    // The worker uses context and service by reference. Both stay valid because this coroutine is
    // suspended here until the work is done.
    co_return co_await service->on_blocking(std::move(handle));
  };
}

}  // namespace ombrix::oauth
