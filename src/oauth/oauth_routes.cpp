#include "oauth/oauth_routes.h"

#include <algorithm>

#include <boost/beast/http/field.hpp>

#include "core/event_log.h"
#include "core/json_writer.h"
#include "oauth/authorize_request.h"
#include "oauth/oauth_messages.h"
#include "oauth/oauth_pages.h"
#include "oauth/oauth_responses.h"
#include "oauth/token.h"
#include "url/url.h"

namespace ombrix::oauth {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using status = beast::http::status;

constexpr std::size_t kMaxQueryBytes = 8192;
constexpr std::size_t kMaxFormBodyBytes = 16384;

constexpr std::string_view kValidationHint =
    user_message(OAuthMessageKey::reconnect_or_update_client);
constexpr std::string_view kDuplicateMessage = user_message(OAuthMessageKey::authorize_parameters_repeated);

http::Response not_approved_page(const http::Request& request) {
  return authorization_error_page(request, status::bad_request, user_message(OAuthMessageKey::client_not_approved_or_parameters_invalid),
                                  user_message(OAuthMessageKey::check_client_in_approved_list));
}

http::Response store_unavailable_page(const http::Request& request) {
  return authorization_error_page(request, status::service_unavailable,
                                  user_message(OAuthMessageKey::cannot_confirm_client_approved),
                                  user_message(OAuthMessageKey::retry_later_or_check_desktop_storage));
}

http::Response invalid_client_token_page(const http::Request& request) {
  return authorization_error_page(
      request, status::unauthorized, user_message(OAuthMessageKey::client_token_invalid_not_approved),
      user_message(OAuthMessageKey::paste_credential_again_or_rotate));
}

http::Response tunnel_not_ready(const http::Request& request, OAuthService& service, status code) {
  return render_tunnel_not_ready_page(request, code, tunnel_state_text(service.current_origin()));
}

http::Response json_document(const http::Request& request, std::string body) {
  http::Response response = http::make_response(request, status::ok, "application/json", std::move(body));
  apply_no_store_headers(response);
  return response;
}

std::string_view query_of(const http::Request& request) {
  const std::string_view target(request.target().data(), request.target().size());
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
}

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c == 0x7f)) return true;
  }
  return false;
}

bool matches_any(const std::vector<std::string>& registered, std::string_view requested) {
  for (const auto& uri : registered) {
    if (redirect_uri_matches(uri, requested)) return true;
  }
  return false;
}

// The client a request names, for its rate budget.
std::optional<std::string> named_client(const Result<ParamMap, ParamParseError>& params) {
  if (!params) return std::nullopt;
  return authorize_param(*params, "client_id");
}

http::Handler metadata_handler(std::shared_ptr<OAuthService> service, std::string (*build)(std::string_view)) {
  return [service, build](http::RequestContext& context) -> asio::awaitable<http::Response> {
    // Outside every budget: the documents come from memory, and whoever
    // could spend a budget here would lock the user's clients out.
    const http::Request& request = context.request();
    auto origin = service->ready_public_origin();
    if (!origin) co_return oauth_json_error(request, status::service_unavailable, "temporarily_unavailable");
    co_return json_document(request, build(*origin));
  };
}

http::Handler not_served_handler() {
  return [](http::RequestContext& context) -> asio::awaitable<http::Response> {
    co_return oauth_json_error(context.request(), status::not_found, "not_found");
  };
}

// What the page says of a callback the client was never approved for.
// Native clients wait on whatever loopback port was free, so a loopback
// callback of a client whose callbacks are all loopback (or that has none
// yet) is no news; a host none of the client's approved callbacks names is
// another site, whatever it shares with them.
CallbackNotice notice_for_new_callback(const std::vector<std::string>& approved, std::string_view requested) {
  if (is_loopback_redirect(requested) && std::all_of(approved.begin(), approved.end(), [](const std::string& uri) {
        return is_loopback_redirect(uri);
      })) {
    return CallbackNotice::None;
  }
  return callback_host_is_foreign(approved, requested) ? CallbackNotice::ForeignHost
                                                       : CallbackNotice::NewForThisClient;
}

http::Response authorize_preregistered_client(const http::Request& request, OAuthService& service,
                                              const AuthorizeRequest& authorize, RequestBudget& budget) {
  auto client = service.store().find_client(authorize.client_id);
  if (!client) return store_unavailable_page(request);
  if (!*client || (*client)->kind != ClientKind::Preregistered ||
      (*client)->preregistered_state == PreregisteredState::Disabled) {
    return not_approved_page(request);
  }
  const std::vector<std::string>& approved = (*client)->redirect_uris;
  if (matches_any(approved, authorize.redirect_uri)) {
    return render_authorize_page(request, authorize, CallbackNotice::None);
  }
  // Noting the callback for the desktop is the one thing this page writes,
  // so it alone is charged: over the budget the page is shown all the same
  // and its form can still approve the callback with the client token.
  if (budget.charge(RateClass::ConsentPage)) {
    auto noted = service.store().note_pending_callback(authorize.client_id, authorize.redirect_uri, service.now_ms());
    if (!noted) {
      log_event(EventLevel::Warn, "preregistered GET could not record the callback for local confirmation",
                {{"kind", "oauth_pending_note_failed"}, {"error", std::string(registry_error_name(noted.error()))}});
    }
  }
  return render_authorize_page(request, authorize, notice_for_new_callback(approved, authorize.redirect_uri));
}

// The steps of the GET once its budget is known; only a page answered 200
// is free of it.
http::Response answer_authorize_get(const http::Request& request, OAuthService& service,
                                    const Result<ParamMap, ParamParseError>& params, RequestBudget& budget) {
  const auto origin = service.ready_public_origin();
  if (!origin) return tunnel_not_ready(request, service, status::ok);
  if (!params) {
    return authorization_error_page(request, status::bad_request, kDuplicateMessage,
                                    user_message(OAuthMessageKey::reconnect_without_repeated_url_parameter));
  }
  auto authorize = validate_authorize_request(*params, *origin + "/mcp");
  if (!authorize) {
    return authorization_error_page(request, status::bad_request, validation_failure_text(authorize.error()),
                                    kValidationHint);
  }
  if (is_registered_client_id(authorize->client_id)) {
    return authorize_preregistered_client(request, service, *authorize, budget);
  }
  // A metadata-document client's callback is checked against its approved
  // entry and its document at submission, and never approved there.
  return render_authorize_page(request, *authorize, CallbackNotice::None);
}

http::Response authorize_get(const http::Request& request, OAuthService& service) {
  const std::string_view query = query_of(request);
  if (query.size() > kMaxQueryBytes) {
    if (!service.take_anonymous_rate_slot()) return rate_limited_response(request);
    return authorization_error_page(
        request, status::bad_request, user_message(OAuthMessageKey::authorize_parameters_too_long),
        user_message(OAuthMessageKey::reconnect_or_send_url_to_maintainer));
  }
  auto params = parse_form_params_unique(query);
  // The page carries no credential by design, and anyone who has seen one
  // of the client's authorisation URLs can ask for it: a page that shows
  // the request and writes nothing costs a registered client no budget, so
  // no flood can keep the user's own page from them. What fails its checks
  // or writes is charged to the client's page budget; requests naming no
  // registered client share one budget, charged first.
  RequestBudget budget = service.budget_for(named_client(params));
  if (budget.anonymous() && !budget.charge(RateClass::ConsentPage)) return rate_limited_response(request);
  http::Response response = answer_authorize_get(request, service, params, budget);
  if (response.result() != status::ok && !budget.charge(RateClass::ConsentPage)) return rate_limited_response(request);
  return response;
}

// What the consent submission has established about its client before the
// user's choice is looked at.
struct ConsentClient {
  bool preregistered = false;
  std::optional<std::string> source_client_id;
  bool redirect_approved = false;  // the redirect URI is one the client may be sent to now
};

// The client of a checked request, or the page that refuses it.
Result<ConsentClient, http::Response> check_consent_client(const http::Request& request, OAuthService& service,
                                                           const AuthorizeRequest& authorize) {
  auto client = service.store().find_client(authorize.client_id);
  if (!client) return make_err(store_unavailable_page(request));
  if (!*client) return make_err(not_approved_page(request));
  if ((*client)->kind == ClientKind::Preregistered) {
    if ((*client)->preregistered_state == PreregisteredState::Disabled) return make_err(not_approved_page(request));
    return ConsentClient{true, (*client)->source_client_id, matches_any((*client)->redirect_uris, authorize.redirect_uri)};
  }
  const MetadataOutcome outcome = service.metadata_resolver().resolve(authorize.client_id);
  if (std::holds_alternative<MetadataBusy>(outcome)) {
    return make_err(authorization_error_page(request, status::service_unavailable, user_message(OAuthMessageKey::busy_cannot_check_authorization),
                                             user_message(OAuthMessageKey::retry_later_nothing_issued)));
  }
  const auto* document = std::get_if<ClientMetadataDocument>(&outcome);
  if (document == nullptr || !matches_any((*client)->redirect_uris, authorize.redirect_uri) ||
      !matches_any(document->redirect_uris, authorize.redirect_uri)) {
    return make_err(not_approved_page(request));
  }
  return ConsentClient{false, std::nullopt, true};
}

http::Response deny_consent(const http::Request& request, OAuthService& service, const AuthorizeRequest& authorize,
                            const ConsentClient& client, const std::string& origin) {
  const bool was_pending =
      client.preregistered &&
      reject_pending_callback(service.store(), authorize.client_id, authorize.redirect_uri, service.now_ms());
  // The client waits at its callback for the answer, so a denial goes back
  // there when the callback is approved, or is the loopback callback the
  // page just showed as pending for this client (a native client on this
  // machine). Any other address is never a destination, not even for a
  // denial: the request may name any site at all.
  const bool pending_loopback = was_pending && is_loopback_redirect(authorize.redirect_uri);
  if (!client.redirect_approved && !pending_loopback) return not_approved_page(request);
  auto redirect = build_authorize_redirect(request, authorize.redirect_uri, {{"error", "access_denied"}},
                                           authorize.state, origin);
  if (!redirect) return not_approved_page(request);
  return std::move(*redirect);
}

http::Response approve_consent(const http::Request& request, OAuthService& service, const AuthorizeRequest& authorize,
                               const ConsentClient& client, const std::string& origin, const ParamMap& params,
                               RequestBudget& budget) {
  const ClientTokenStatus verified =
      service.client_tokens().verify_client_token(authorize_param(params, "client_token").value_or(""));
  if (verified.kind == ClientTokenStatus::Kind::Unavailable) {
    return authorization_error_page(request, status::service_unavailable,
                                    user_message(OAuthMessageKey::credentials_updating_cannot_check), user_message(OAuthMessageKey::retry_later_nothing_issued));
  }
  if (verified.kind != ClientTokenStatus::Kind::Active) return invalid_client_token_page(request);
  if (client.preregistered && client.source_client_id && *client.source_client_id != verified.client_id) {
    return invalid_client_token_page(request);
  }
  if (!budget.charge(RateClass::Verified)) return rate_limited_response(request);
  const auto origin_now = service.ready_public_origin();
  if (!origin_now || *origin_now != origin) return tunnel_not_ready(request, service, status::service_unavailable);
  service.reconcile_origin();
  const std::int64_t now = service.now_ms();
  if (client.preregistered && !client.redirect_approved) {
    auto approved = approve_exact_callback(service.store(), authorize.client_id, authorize.redirect_uri, now);
    if (!approved) {
      if (approved.error().kind == RegistryErrorKind::Capacity) {
        return authorization_error_page(request, status::bad_request, user_message(OAuthMessageKey::approved_callbacks_at_limit_nothing_issued),
                                        user_message(OAuthMessageKey::remove_unused_callbacks_then_reconnect));
      }
      if (approved.error().kind == RegistryErrorKind::Store) return store_unavailable_page(request);
      return not_approved_page(request);
    }
  }
  CodeRecord record{verified.client_id,    verified.credential_revision, authorize.client_id,
                    authorize.redirect_uri, authorize.code_challenge,    authorize.resource,
                    now + kCodeLifetimeMs,  authorize.scope == OAuthScope::McpOfflineAccess};
  auto code = service.store().issue_code(record, now);
  if (!code) {
    return authorization_error_page(request, status::service_unavailable, user_message(OAuthMessageKey::busy_cannot_issue_code),
                                    user_message(OAuthMessageKey::retry_later_nothing_issued));
  }
  auto redirect = build_authorize_redirect(request, authorize.redirect_uri, {{"code", *code}}, authorize.state, origin);
  if (!redirect) return not_approved_page(request);
  return std::move(*redirect);
}

// The steps after the body has arrived and the budget is known.
http::Response answer_consent(const http::Request& request, OAuthService& service,
                              const Result<ParamMap, ParamParseError>& params, RequestBudget& budget) {
  const auto origin = service.ready_public_origin();
  if (!origin) return tunnel_not_ready(request, service, status::service_unavailable);
  auto found_origin = request.find(beast::http::field::origin);
  const std::string_view sent_origin =
      found_origin == request.end() ? std::string_view() : std::string_view(found_origin->value().data(),
                                                                              found_origin->value().size());
  if (found_origin == request.end() || !visible_or_tab(sent_origin) || sent_origin != *origin) {
    return authorization_error_page(request, status::forbidden, user_message(OAuthMessageKey::request_origin_check_failed),
                                    user_message(OAuthMessageKey::resubmit_from_authorize_page));
  }
  if (!params) {
    return authorization_error_page(request, status::bad_request, kDuplicateMessage,
                                    user_message(OAuthMessageKey::reconnect_without_repeated_form_field));
  }
  auto authorize = validate_authorize_request(*params, *origin + "/mcp");
  if (!authorize) {
    return authorization_error_page(request, status::bad_request, validation_failure_text(authorize.error()),
                                    kValidationHint);
  }
  auto client = check_consent_client(request, service, *authorize);
  if (!client) return std::move(client).error();
  if (authorize_param(*params, "action") == "deny") {
    // A denial proves nothing and changes a pending entry: charged before
    // it acts.
    if (!budget.charge(RateClass::Unverified)) return rate_limited_response(request);
    return deny_consent(request, service, *authorize, *client, *origin);
  }
  return approve_consent(request, service, *authorize, *client, *origin, *params, budget);
}

http::Response authorize_post_body(const http::Request& request, OAuthService& service) {
  auto params = parse_form_params_unique(request.body());
  // As at the token endpoint: a submission naming a registered client is
  // checked before it is charged, so a stranger's wrong tokens spend only
  // the budget of unverified submissions, never the user's own.
  RequestBudget budget = service.budget_for(named_client(params));
  if (budget.anonymous() && !budget.charge(RateClass::Unverified)) return rate_limited_response(request);
  http::Response response = answer_consent(request, service, params, budget);
  if (!budget.settle()) return rate_limited_response(request);
  return response;
}

http::Handler authorize_post(std::shared_ptr<OAuthService> service) {
  return [service](http::RequestContext& context) -> asio::awaitable<http::Response> {
    if (!is_form_urlencoded(context.request())) {
      if (!service->take_anonymous_rate_slot()) co_return rate_limited_response(context.request());
      co_return authorization_error_page(context.request(), status::bad_request,
                                         user_message(OAuthMessageKey::request_encoding_not_form),
                                         user_message(OAuthMessageKey::reconnect_without_rewriting_encoding));
    }
    const Status<http::BodyReadError> received = co_await context.read_body(kMaxFormBodyBytes);
    if (!received) {
      if (!service->take_anonymous_rate_slot()) co_return rate_limited_response(context.request());
      co_return authorization_error_page(context.request(), status::payload_too_large,
                                         user_message(OAuthMessageKey::request_body_too_large),
                                         user_message(OAuthMessageKey::reconnect_or_ask_maintainer_check_body));
    }
    // Named, not a temporary in the co_await expression (g++ 12 destroys
    // those twice).
    auto handle = [&context, &service] { return authorize_post_body(context.request(), *service); };
    co_return co_await service->on_blocking(std::move(handle));
  };
}

}  // namespace

http::Router oauth_router(std::shared_ptr<OAuthService> service) {
  http::Router router;
  // The resource is "/mcp": RFC 9728 derives its metadata address with the
  // path appended, which MCP clients try first, and the bare one is kept for
  // those that ask there.
  for (const char* path : {"/.well-known/oauth-protected-resource", "/.well-known/oauth-protected-resource/mcp"}) {
    router.route(http::Verb::get, path, metadata_handler(service, &protected_resource_metadata));
  }
  router.route(http::Verb::get, "/.well-known/oauth-authorization-server",
               metadata_handler(service, &authorization_server_metadata));
  // Other discovery addresses clients probe (OpenID configuration, the
  // authorisation-server metadata of an issuer with a path, dynamic
  // registration) are not served: a JSON 404 lets a client move on to the
  // next address, where the viewer's HTML refusal would mislead it.
  for (const char* path : {"/.well-known/openid-configuration", "/.well-known/openid-configuration/mcp",
                           "/.well-known/oauth-authorization-server/mcp", "/mcp/.well-known/openid-configuration"}) {
    router.route(http::Verb::get, path, not_served_handler());
  }
  router.route(http::Verb::post, "/register", not_served_handler());
  router.route(http::Verb::get, "/authorize", [service](http::RequestContext& context) -> asio::awaitable<http::Response> {
    auto handle = [&context, &service] { return authorize_get(context.request(), *service); };
    co_return co_await service->on_blocking(std::move(handle));
  });
  router.route(http::Verb::post, "/authorize", authorize_post(service), http::BodyReading::ByHandler);
  router.route(http::Verb::post, "/token", token_endpoint(service), http::BodyReading::ByHandler);
  return router;
}

std::string protected_resource_metadata(std::string_view origin) {
  JsonWriter writer;
  writer.begin_object();
  writer.key("authorization_servers").begin_array().string(origin).end_array();
  writer.key("bearer_methods_supported").begin_array().string("header").end_array();
  writer.member("resource", std::string(origin) + "/mcp");
  writer.key("scopes_supported").begin_array().string("mcp").string("offline_access").end_array();
  writer.end_object();
  return writer.take();
}

std::string authorization_server_metadata(std::string_view origin) {
  const std::string base(origin);
  JsonWriter writer;
  writer.begin_object();
  writer.member("authorization_endpoint", base + "/authorize");
  writer.member("authorization_response_iss_parameter_supported", true);
  writer.member("client_id_metadata_document_supported", true);
  writer.key("code_challenge_methods_supported").begin_array().string("S256").end_array();
  writer.key("grant_types_supported").begin_array().string("authorization_code").string("refresh_token").end_array();
  writer.member("issuer", base);
  writer.key("response_types_supported").begin_array().string("code").end_array();
  writer.key("scopes_supported").begin_array().string("mcp").string("offline_access").end_array();
  writer.member("token_endpoint", base + "/token");
  writer.key("token_endpoint_auth_methods_supported")
      .begin_array()
      .string("none")
      .string("client_secret_basic")
      .string("client_secret_post")
      .end_array();
  writer.end_object();
  return writer.take();
}

std::optional<http::Response> build_authorize_redirect(const http::Request& request, std::string_view redirect_uri,
                                                       const std::vector<std::pair<std::string, std::string>>& pairs,
                                                       const std::optional<std::string>& state,
                                                       std::string_view issuer) {
  auto parsed = url::parse_url(redirect_uri);
  if (!parsed) return std::nullopt;
  url::FormPairs appended(pairs.begin(), pairs.end());
  if (state) appended.emplace_back("state", *state);
  appended.emplace_back("iss", std::string(issuer));
  const std::string added = url::serialize_form_urlencoded(appended);
  parsed->query = parsed->query && !parsed->query->empty() ? *parsed->query + "&" + added : added;
  const std::string location = parsed->href();
  if (has_control_character(location)) return std::nullopt;
  http::Response response = http::make_response(request, status::see_other, "", "");
  response.erase(beast::http::field::content_type);
  response.set(beast::http::field::location, location);
  response.set(beast::http::field::cache_control, "no-store");
  response.set("referrer-policy", "no-referrer");
  return response;
}

Status<RegistryError> approve_exact_callback(OAuthStore& store, std::string_view client_id,
                                             std::string_view redirect_uri, std::int64_t now) {
  auto pending = store.list_pending_callbacks(now);
  if (!pending) return make_err(RegistryError::store_failure(pending.error()));
  std::optional<std::string> request_id;
  for (const auto& entry : *pending) {
    if (entry.client_id == client_id && entry.redirect_uri == redirect_uri) {
      request_id = entry.request_id;
      break;
    }
  }
  if (!request_id) {
    auto noted = store.note_pending_callback(client_id, redirect_uri, now, PendingNote::Approving);
    if (!noted) return make_err(noted.error());
    request_id = noted->request_id;
  }
  auto resolved = store.resolve_pending_callback(*request_id, true, now);
  if (!resolved) return make_err(resolved.error());
  return Unit{};
}

bool reject_pending_callback(OAuthStore& store, std::string_view client_id, std::string_view redirect_uri,
                             std::int64_t now) {
  auto pending = store.list_pending_callbacks(now);
  if (!pending) return false;
  for (const auto& entry : *pending) {
    if (entry.client_id == client_id && entry.redirect_uri == redirect_uri) {
      return store.resolve_pending_callback(entry.request_id, false, now).ok();
    }
  }
  return false;
}

}  // namespace ombrix::oauth
