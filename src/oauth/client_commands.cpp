/*
 * Carries out the settings commands by calling the store, the metadata resolver or the service,
 * and turns each failure into an envelope with a message and a next step. Length checks on input
 * come before the test for a null service, so malformed input is reported as such even when the
 * runtime is not up. Two mappers word registry errors: one for removing and adding clients, one
 * for callbacks, secrets and preregistered states. Adding a client resolves its metadata document
 * again instead of relying on an earlier preview. No state is kept here between calls.
 */
#include "oauth/client_commands.h"

#include <algorithm>
#include <limits>
#include <map>

#include "core/core_messages.h"
#include "core/secret_text.h"
#include "core/time_text.h"
#include "core/utf8.h"
#include "oauth/authorize_request.h"
#include "oauth/client_listing.h"
#include "oauth/metadata_fetch.h"
#include "oauth/oauth_messages.h"

namespace ombrix::oauth {

namespace {

// The byte limits are compared with size(), the display name limit with code points: a name of 200
// Chinese characters takes 600 bytes and still passes.
constexpr std::size_t kMaxClientIdBytes = 2048;
constexpr std::size_t kMaxRequestIdBytes = 128;
constexpr std::size_t kMaxDisplayNameChars = 200;
constexpr std::size_t kMaxRedirectUris = 16;
constexpr std::size_t kMaxRedirectUriBytes = 2048;

constexpr const char* kRefreshHint = user_message(OAuthMessageKey::refresh_list_and_retry);
constexpr const char* kRegistryUnreadable = user_message(OAuthMessageKey::client_registry_unreadable);
constexpr const char* kRegistryUnreadableHint = user_message(OAuthMessageKey::retry_later_or_check_storage);
constexpr const char* kNotPending = user_message(OAuthMessageKey::pending_callback_missing);
constexpr const char* kNotPendingHint = user_message(OAuthMessageKey::refresh_and_confirm_valid_callbacks);
constexpr const char* kPasteAddressHint = user_message(OAuthMessageKey::paste_client_metadata_url);

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

ErrorEnvelope internal(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InternalError, std::move(message), std::move(next_step));
}

ErrorEnvelope registry_not_ready() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(OAuthMessageKey::client_registry_service_not_ready),
                             user_message(CoreMessageKey::wait_for_runtime_latin));
}

ErrorEnvelope grants_not_ready() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(OAuthMessageKey::grant_service_not_ready), user_message(CoreMessageKey::wait_for_runtime_latin));
}

ErrorEnvelope registry_unreadable() { return internal(kRegistryUnreadable, kRegistryUnreadableHint); }

// CommitUnknown is kept apart because the write may have taken effect: data_affected is set and
// the hint differs, so the user does not simply submit again. For other store errors the flag
// stays as ErrorEnvelope::make left it.
ErrorEnvelope store_failure(StoreError error) {
  if (error == StoreError::CommitUnknown) {
    ErrorEnvelope envelope = internal(user_message(OAuthMessageKey::commit_unconfirmed), user_message(OAuthMessageKey::retry_later_do_not_resubmit));
    envelope.data_affected = true;
    return envelope;
  }
  return internal(user_message(OAuthMessageKey::grant_database_unavailable), user_message(OAuthMessageKey::retry_later_or_restart));
}

ErrorEnvelope bad_client_id_length() { return invalid(user_message(OAuthMessageKey::client_id_length_invalid), kPasteAddressHint); }

// An internal error rather than an invalid argument, since a busy resolver says nothing about the
// client id that was entered.
ErrorEnvelope resolver_busy() {
  return internal(user_message(OAuthMessageKey::too_many_metadata_fetches), user_message(OAuthMessageKey::retry_later_no_registry_entry_written));
}

ErrorEnvelope no_preregistered_client() { return invalid(user_message(OAuthMessageKey::preregistered_client_not_found), kRefreshHint); }

// Counts bytes, with both ends included: for a limit of 2048, sizes 1 and 2048 pass, 0 and 2049 do
// not.
bool length_within(std::string_view text, std::size_t most) { return !text.empty() && text.size() <= most; }

// The comparison is made in 64 bits before narrowing, so 3000000000 becomes 2147483647 instead of
// wrapping to a negative count.
std::int32_t clamped_count(std::uint64_t count) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(count, std::numeric_limits<std::int32_t>::max()));
}

// There is no default case, so compilers that check switches over enums can point out a newly
// added state. The return after the switch serves only values outside the enum.
OAuthClientState client_state(PreregisteredState state) {
  switch (state) {
    case PreregisteredState::PendingCallback:
      return OAuthClientState::PendingCallback;
    case PreregisteredState::Active:
      return OAuthClientState::Active;
    case PreregisteredState::Disabled:
      return OAuthClientState::Disabled;
  }
  return OAuthClientState::PendingCallback;
}

// The fields are filled by position, so their order here must follow the declaration of the
// record. The view is taken by value and emptied by the moves.
ombrix::PendingCallback callback_record(PendingCallbackView view) {
  return ombrix::PendingCallback{std::move(view.request_id), std::move(view.client_id), std::move(view.redirect_uri),
                                 std::move(view.expires_at), view.foreign_host};
}

ombrix::PreregisteredClient preregistered_record(PreregisteredClientView view) {
  ombrix::PreregisteredClient record;
  record.client_id = std::move(view.client_id);
  record.source_client_id = std::move(view.source_client_id);
  record.client_name = std::move(view.client_name);
  // The view carries the state as text. Text that does not parse is shown as waiting for a
  // callback, so an unknown state is not displayed as active.
  record.state = client_state(parse_preregistered_state(view.state).value_or(PreregisteredState::PendingCallback));
  record.has_credential = view.has_credential;
  record.redirect_uris = std::move(view.redirect_uris);
  for (auto& callback : view.pending_callbacks) record.pending_callbacks.push_back(callback_record(std::move(callback)));
  return record;
}

// The result points into the given vector, which must therefore outlive it and stay unchanged. The
// first match in list order wins, and null means that no preregistered client fits.
const RegisteredClient* find_preregistered(const std::vector<RegisteredClient>& clients,
                                           const OAuthClientCredentialGenerateInput& input) {
  for (const RegisteredClient& client : clients) {
    if (client.kind != ClientKind::Preregistered) continue;
    // The test that a source id was given must come first: two empty optionals compare equal, so
    // without it a search by client id could stop at a client that has no source.
    if (input.source_client_id && client.source_client_id == input.source_client_id) return &client;
    if (input.client_id && client.client_id == *input.client_id) return &client;
  }
  return nullptr;
}

// Uses the callback matching rule rather than plain equality, so a document that declares a
// loopback callback on port 8000 also covers the same callback submitted on port 53122. The
// declared entry has to be the first argument, as the registered side.
bool matches_declared(const std::vector<std::string>& declared, const std::string& submitted) {
  return std::any_of(declared.begin(), declared.end(),
                     [&](const std::string& entry) { return redirect_uri_matches(entry, submitted); });
}

}  // namespace

// Used where the failed store call concerned a whole client entry, so Capacity is worded here as
// too many approved clients. Store errors keep their detail through store_failure.
ErrorEnvelope approved_client_error_to_user_error(const RegistryError& error) {
  switch (error.kind) {
    case RegistryErrorKind::Store:
      return store_failure(error.store);
    case RegistryErrorKind::AlreadyExists:
      return invalid(user_message(OAuthMessageKey::client_already_approved), user_message(OAuthMessageKey::refresh_or_remove_to_reapprove));
    case RegistryErrorKind::Capacity:
      return invalid(user_message(OAuthMessageKey::approved_clients_at_limit), user_message(OAuthMessageKey::remove_unneeded_entries));
    case RegistryErrorKind::BuiltInProtected:
      return invalid(user_message(OAuthMessageKey::built_in_client_protected),
                     user_message(OAuthMessageKey::built_in_client_disconnect_hint));
    case RegistryErrorKind::NotPending:
      return invalid(kNotPending, kNotPendingHint);
  }
  return store_failure(StoreError::Unavailable);
}

// Capacity means too many callbacks here, not too many clients, so the mapper has to be chosen by
// the store call that failed. AlreadyExists and BuiltInProtected share one message that the
// operation is not allowed.
ErrorEnvelope oauth_registry_error_to_user_error(const RegistryError& error) {
  switch (error.kind) {
    case RegistryErrorKind::Store:
      return registry_unreadable();
    case RegistryErrorKind::AlreadyExists:
    case RegistryErrorKind::BuiltInProtected:
      return invalid(user_message(OAuthMessageKey::client_operation_not_allowed), kRefreshHint);
    case RegistryErrorKind::Capacity:
      return invalid(user_message(OAuthMessageKey::callbacks_at_limit), user_message(OAuthMessageKey::handle_pending_or_remove_callbacks));
    case RegistryErrorKind::NotPending:
      return invalid(kNotPending, kNotPendingHint);
  }
  return registry_unreadable();
}

OAuthClientSummary client_summary_from_record(const RegisteredClient& client) {
  OAuthClientSummary summary;
  summary.client_id = client.client_id;
  summary.client_name = client.display_name;
  summary.source = client.built_in ? OAuthClientSource::BuiltIn : OAuthClientSource::User;
  summary.kind = client.kind == ClientKind::Cimd ? OAuthClientKind::Cimd : OAuthClientKind::Preregistered;
  // Only a preregistered client gets a state; for the other kind the field stays unset, so readers
  // of the summary must handle its absence.
  if (client.kind == ClientKind::Preregistered && client.preregistered_state) {
    summary.preregistered_state = client_state(*client.preregistered_state);
  }
  // Only whether a secret exists is passed on, so the summary can be listed without exposing the
  // secret.
  summary.has_credential = client.has_secret;
  summary.removable = !client.built_in;
  summary.redirect_uris = client.redirect_uris;
  summary.approved_at = rfc3339_utc_millis(client.approved_at_ms);
  return summary;
}

CommandAnswer<OAuthClientListResult> oauth_client_list(OAuthService* service) {
  if (service == nullptr) return make_err(registry_not_ready());
  auto clients = service->store().list_clients();
  if (!clients) return make_err(store_failure(clients.error()));
  OAuthClientListResult result;
  for (const RegisteredClient& client : *clients) result.clients.push_back(client_summary_from_record(client));
  return result;
}

CommandAnswer<OAuthClientRemoveResult> oauth_client_remove(OAuthService* service, const OAuthClientRemoveInput& input) {
  if (!length_within(input.client_id, kMaxClientIdBytes)) return make_err(bad_client_id_length());
  if (service == nullptr) return make_err(registry_not_ready());
  auto removed = service->store().remove_client(input.client_id);
  if (!removed) return make_err(approved_client_error_to_user_error(removed.error()));
  return OAuthClientRemoveResult{input.client_id, *removed};
}

// Approval and refusal take the same path, with the flag handed to the store. The caller sends
// only a request id; the client id and callback in the answer come from the entry the store
// resolved, so they show what was really decided on.
CommandAnswer<OAuthCallbackResolveResult> oauth_client_callback_resolve(OAuthService* service,
                                                                       const OAuthClientCallbackResolveInput& input) {
  if (!length_within(input.request_id, kMaxRequestIdBytes)) {
    return make_err(invalid(user_message(OAuthMessageKey::pending_callback_id_invalid), kRefreshHint));
  }
  if (service == nullptr) return make_err(registry_not_ready());
  auto resolved = service->store().resolve_pending_callback(input.request_id, input.approve, service->now_ms());
  if (!resolved) return make_err(oauth_registry_error_to_user_error(resolved.error()));
  return OAuthCallbackResolveResult{resolved->client_id, resolved->redirect_uri, input.approve};
}

CommandAnswer<OAuthClientCredentialResult> oauth_client_credential_generate(
    OAuthService* service, const OAuthClientCredentialGenerateInput& input) {
  if (service == nullptr) return make_err(registry_not_ready());
  auto clients = service->store().list_clients();
  if (!clients) return make_err(registry_unreadable());
  // Equal flags mean that both ids were given or neither was. Both cases are refused, so the
  // search below has exactly one id to go by.
  if (input.source_client_id.has_value() == input.client_id.has_value()) {
    return make_err(invalid(user_message(OAuthMessageKey::give_source_or_preregistered_client_id), user_message(OAuthMessageKey::fill_exactly_one_of_two)));
  }
  const RegisteredClient* client = find_preregistered(*clients, input);
  if (client == nullptr) return make_err(no_preregistered_client());
  // The id is taken from the entry found in the list, because the caller may have named only the
  // source client.
  auto secret = service->store().rotate_client_secret(client->client_id, service->now_ms());
  if (!secret) return make_err(oauth_registry_error_to_user_error(secret.error()));
  OAuthClientCredentialResult result{client->client_id, *secret};
  // The answer already holds its own copy, so the local one is wiped here instead of being left in
  // freed memory. Wiping before the copy would return a blank secret.
  wipe_string(*secret);
  return result;
}

// Joins two store reads, the clients and the callbacks pending at one point in time, into one
// record for each preregistered client. If either read fails the whole command fails, so a list
// without its pending callbacks is not shown as complete.
CommandAnswer<PreregisteredClientListResult> oauth_client_preregistration_list(OAuthService* service) {
  if (service == nullptr) return make_err(registry_not_ready());
  const std::int64_t now = service->now_ms();
  auto clients = service->store().list_clients();
  if (!clients) return make_err(registry_unreadable());
  auto pending = service->store().list_pending_callbacks(now);
  if (!pending) return make_err(registry_unreadable());
  PreregisteredClientListResult result;
  ClientCursor cursor{*clients, 0};
  // The loop has no step of its own: it relies on next_preregistered_client to move the cursor on
  // from index 0 and to answer nothing at the end.
  while (auto view = next_preregistered_client(cursor, *pending)) {
    result.clients.push_back(preregistered_record(std::move(*view)));
  }
  return result;
}

// Works in both directions: input.disabled set to false enables the client again. The client list
// is read first because the new state depends on whether the entry already has callbacks.
CommandAnswer<PreregistrationStateResult> oauth_client_preregistration_disable(
    OAuthService* service, const OAuthClientPreregistrationDisableInput& input) {
  if (service == nullptr) return make_err(registry_not_ready());
  auto clients = service->store().list_clients();
  if (!clients) return make_err(registry_unreadable());
  // The kind is tested along with the id, so naming a client of the other kind ends in "not found"
  // rather than in a state written to it.
  auto found = std::find_if(clients->begin(), clients->end(), [&](const RegisteredClient& client) {
    return client.kind == ClientKind::Preregistered && client.client_id == input.client_id;
  });
  if (found == clients->end()) return make_err(no_preregistered_client());
  // A client re-enabled before any callback was approved waits for its
  // first confirmation again.
  const PreregisteredState state = input.disabled                  ? PreregisteredState::Disabled
                                   : found->redirect_uris.empty() ? PreregisteredState::PendingCallback
                                                                  : PreregisteredState::Active;
  auto written = service->store().set_preregistered_state(input.client_id, state);
  if (!written) return make_err(oauth_registry_error_to_user_error(written.error()));
  return PreregistrationStateResult{input.client_id, client_state(state)};
}

// Fetches the client's document and shows what it declares; nothing is registered. The call to the
// resolver runs on the calling thread, so the caller waits for it.
CommandAnswer<OAuthClientPreviewResult> oauth_client_preview(OAuthService* service,
                                                            const OAuthClientPreviewInput& input) {
  if (!length_within(input.client_id, kMaxClientIdBytes)) return make_err(bad_client_id_length());
  if (service == nullptr) return make_err(registry_not_ready());
  // Checked before the resolver is asked, so an id that is not an acceptable metadata URL causes
  // no fetch and gets its own message.
  if (!validate_metadata_url(input.client_id)) {
    return make_err(invalid(user_message(OAuthMessageKey::client_id_must_be_metadata_url),
                            user_message(OAuthMessageKey::paste_client_metadata_url_rules)));
  }
  MetadataOutcome outcome = service->metadata_resolver().resolve(input.client_id);
  // Must come before the document is looked for: std::get_if gives null for the busy case too, and
  // the user would be told that the fetch failed.
  if (std::holds_alternative<MetadataBusy>(outcome)) return make_err(resolver_busy());
  auto* document = std::get_if<ClientMetadataDocument>(&outcome);
  if (document == nullptr) {
    return make_err(invalid(user_message(OAuthMessageKey::cannot_fetch_client_metadata),
                            user_message(OAuthMessageKey::check_metadata_url_and_client_id)));
  }
  // A document with 17 callbacks is refused as a whole instead of being cut to 16, so the user
  // does not choose from a list that is silently incomplete.
  if (document->redirect_uris.size() > kMaxRedirectUris) {
    return make_err(invalid(user_message(OAuthMessageKey::metadata_callbacks_over_limit),
                            user_message(OAuthMessageKey::ask_client_to_narrow_callbacks)));
  }
  // A document that names no token endpoint authentication method is shown with an empty text.
  return OAuthClientPreviewResult{document->client_id, document->redirect_uris,
                                  document->token_endpoint_auth_method.value_or(""), document->grant_types};
}

// Checks run from cheap to costly: the submitted values first, then the document over the
// resolver, then the comparison of the two. Only the last call, register_client, writes, so a
// refusal at any earlier step leaves the registry as it was.
CommandAnswer<OAuthClientResult> oauth_client_add(OAuthService* service, const OAuthClientAddInput& input) {
  if (!length_within(input.client_id, kMaxClientIdBytes)) return make_err(bad_client_id_length());
  // A name whose code points cannot be counted becomes 0 and is refused with the same message as
  // an empty one.
  const std::size_t name_chars = utf8_code_points(input.client_name).value_or(0);
  if (name_chars == 0 || name_chars > kMaxDisplayNameChars) {
    return make_err(invalid(user_message(OAuthMessageKey::client_display_name_length_invalid), user_message(OAuthMessageKey::fill_display_name_1_to_200)));
  }
  if (input.redirect_uris.empty() || input.redirect_uris.size() > kMaxRedirectUris) {
    return make_err(invalid(user_message(OAuthMessageKey::callback_count_out_of_range), user_message(OAuthMessageKey::choose_declared_callbacks_up_to_16)));
  }
  for (const std::string& uri : input.redirect_uris) {
    if (!length_within(uri, kMaxRedirectUriBytes)) {
      return make_err(invalid(user_message(OAuthMessageKey::callback_format_invalid), user_message(OAuthMessageKey::choose_declared_callbacks_from_preview)));
    }
  }
  // Checked on what is submitted, whatever the document declares: a
  // document may list any address, and approving one sends codes there.
  for (const std::string& uri : input.redirect_uris) {
    // Asked before the general callback rule, which refuses these names as well: the other way
    // round, the user would get the message about https and loopback for a callback whose query is
    // the problem.
    if (callback_names_reply_parameter(uri)) {
      return make_err(invalid(user_message(OAuthMessageKey::callback_query_uses_reserved_names),
                              user_message(OAuthMessageKey::ask_client_to_fix_callback_query)));
    }
    if (!is_allowed_redirect_uri(uri)) {
      return make_err(invalid(user_message(OAuthMessageKey::callback_must_be_https_or_loopback),
                              user_message(OAuthMessageKey::choose_https_or_loopback_callback)));
    }
  }
  if (service == nullptr) return make_err(registry_not_ready());
  MetadataOutcome outcome = service->metadata_resolver().resolve(input.client_id);
  if (std::holds_alternative<MetadataBusy>(outcome)) return make_err(resolver_busy());
  auto* document = std::get_if<ClientMetadataDocument>(&outcome);
  if (document == nullptr) {
    return make_err(invalid(user_message(OAuthMessageKey::cannot_recheck_client_metadata), user_message(OAuthMessageKey::preview_client_again)));
  }
  // The document must claim exactly the id that was entered. Otherwise a document served at one
  // address could be used to register a client under an id it does not declare.
  if (document->client_id != input.client_id) {
    return make_err(invalid(user_message(OAuthMessageKey::metadata_client_id_differs), user_message(OAuthMessageKey::preview_with_declared_client_id)));
  }
  // The submitted callbacks may be a subset, such as one of three declared, but a single
  // undeclared one refuses the whole request.
  for (const std::string& uri : input.redirect_uris) {
    if (!matches_declared(document->redirect_uris, uri)) {
      return make_err(invalid(user_message(OAuthMessageKey::callback_not_declared_by_metadata),
                              user_message(OAuthMessageKey::choose_declared_callbacks_not_handmade)));
    }
  }
  // Registers the callbacks as submitted, not as the document spells them, so a loopback callback
  // keeps the port the user sent.
  auto added = service->register_client(input.client_id, input.client_name, input.redirect_uris);
  if (!added) return make_err(approved_client_error_to_user_error(added.error()));
  return OAuthClientResult{client_summary_from_record(*added)};
}

// Lists the grants of the current resource, for one source client or for all, and adds the display
// name of each client from the registry.
CommandAnswer<OAuthGrantListResult> oauth_grant_list(OAuthService* service,
                                                    const std::optional<OAuthGrantListInput>& input) {
  const std::optional<std::string> source = input ? input->source_client_id : std::nullopt;
  // An absent source means no filter, but an empty one is refused, so a blank field does not turn
  // into a request for the full list.
  if (source && source->empty()) return make_err(invalid(user_message(OAuthMessageKey::client_id_invalid), kRefreshHint));
  if (service == nullptr) return make_err(grants_not_ready());
  const std::optional<std::string> resource = service->expected_resource();
  // Grants are looked up by resource. While none is known there is nothing to look up, and the
  // answer is an empty list rather than an error.
  if (!resource) return OAuthGrantListResult{};
  auto grants = service->store().list_grants(*resource, source);
  if (!grants) return make_err(store_failure(grants.error()));
  auto clients = service->store().list_clients();
  if (!clients) return make_err(store_failure(clients.error()));
  // Built once, so each grant finds its name by lookup instead of a walk through all clients. If
  // an id came twice, emplace would keep the first name.
  std::map<std::string, std::string, std::less<>> names;
  for (const RegisteredClient& client : *clients) names.emplace(client.client_id, client.display_name);
  OAuthGrantListResult result;
  for (const GrantSummary& grant : *grants) {
    auto name = names.find(grant.oauth_client_id);
    result.grants.push_back(OAuthGrantSummary::from_stored(
        grant.grant_id, grant.source_client_id, grant.oauth_client_id, grant.scope, grant.resource,
        grant.created_at_ms, grant.last_active_ms,
        name == names.end() ? std::nullopt : std::optional<std::string>(name->second)));
  }
  return result;
}

CommandAnswer<OAuthGrantRevokeResult> oauth_grant_revoke(OAuthService* service, const OAuthGrantRevokeInput& input) {
  if (service == nullptr) return make_err(grants_not_ready());
  // Looked up only to tell an unknown grant id from a known one. The state itself is not examined,
  // so a grant that is already revoked goes through the revocation again and is answered as
  // Revoked.
  auto state = service->store().grant_state(input.grant_id);
  if (!state) return make_err(store_failure(state.error()));
  if (!*state) return make_err(invalid(user_message(OAuthMessageKey::grant_record_not_found), kRefreshHint));
  auto revoked = service->store().revoke_grant(input.grant_id);
  if (!revoked) return make_err(store_failure(revoked.error()));
  return OAuthGrantRevokeResult{input.grant_id, OAuthGrantState::Revoked};
}

// Success carries the number the store reports, so a source without grants is answered with 0
// where the store reports none, not with a "not found" error.
CommandAnswer<OAuthGrantRevokeSourceResult> oauth_grant_revoke_source(OAuthService* service,
                                                                     const OAuthGrantRevokeSourceInput& input) {
  if (service == nullptr) return make_err(grants_not_ready());
  auto revoked = service->store().revoke_grants_of_source(input.source_client_id);
  if (!revoked) return make_err(store_failure(revoked.error()));
  return OAuthGrantRevokeSourceResult{input.source_client_id, clamped_count(*revoked)};
}

// Unlike the listing, this passes no resource to the store, so it is not narrowed to the grants
// that oauth_grant_list currently shows.
CommandAnswer<OAuthGrantRevokeAllResult> oauth_grant_revoke_all(OAuthService* service) {
  if (service == nullptr) return make_err(grants_not_ready());
  auto revoked = service->store().revoke_all_grants();
  if (!revoked) return make_err(store_failure(revoked.error()));
  return OAuthGrantRevokeAllResult{clamped_count(*revoked)};
}

}  // namespace ombrix::oauth
