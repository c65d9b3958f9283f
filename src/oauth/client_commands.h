#pragma once
// The Settings commands over the authorisation server: the client registry
// (list, remove, preview and add metadata-document clients, preregistered
// clients with their secrets, states and pending callbacks) and the
// persistent grants (list and revoke). Each body answers its result record
// or one ErrorEnvelope; a null service means the runtime has not started it.
// Preview and add may fetch a document over the network (up to 5 s).

#include <optional>

#include "core/error_envelope.h"
#include "core/result.h"
#include "oauth/oauth_service.h"
#include "wire_records/access_inputs.h"
#include "wire_records/token_oauth_tunnel_update_records.h"

namespace ombrix::oauth {

template <typename T>
using CommandAnswer = Result<T, ErrorEnvelope>;

// Registry failures of remove and add.
ErrorEnvelope approved_client_error_to_user_error(const RegistryError& error);
// Registry failures of callback resolution, secrets and preregistration.
ErrorEnvelope oauth_registry_error_to_user_error(const RegistryError& error);
OAuthClientSummary client_summary_from_record(const RegisteredClient& client);

CommandAnswer<OAuthClientListResult> oauth_client_list(OAuthService* service);
CommandAnswer<OAuthClientRemoveResult> oauth_client_remove(OAuthService* service, const OAuthClientRemoveInput& input);
CommandAnswer<OAuthCallbackResolveResult> oauth_client_callback_resolve(OAuthService* service,
                                                                       const OAuthClientCallbackResolveInput& input);
// The plain secret is in the answer only.
CommandAnswer<OAuthClientCredentialResult> oauth_client_credential_generate(
    OAuthService* service, const OAuthClientCredentialGenerateInput& input);
CommandAnswer<PreregisteredClientListResult> oauth_client_preregistration_list(OAuthService* service);
CommandAnswer<PreregistrationStateResult> oauth_client_preregistration_disable(
    OAuthService* service, const OAuthClientPreregistrationDisableInput& input);
CommandAnswer<OAuthClientPreviewResult> oauth_client_preview(OAuthService* service,
                                                            const OAuthClientPreviewInput& input);
CommandAnswer<OAuthClientResult> oauth_client_add(OAuthService* service, const OAuthClientAddInput& input);

CommandAnswer<OAuthGrantListResult> oauth_grant_list(OAuthService* service,
                                                    const std::optional<OAuthGrantListInput>& input);
CommandAnswer<OAuthGrantRevokeResult> oauth_grant_revoke(OAuthService* service, const OAuthGrantRevokeInput& input);
CommandAnswer<OAuthGrantRevokeSourceResult> oauth_grant_revoke_source(OAuthService* service,
                                                                     const OAuthGrantRevokeSourceInput& input);
CommandAnswer<OAuthGrantRevokeAllResult> oauth_grant_revoke_all(OAuthService* service);

}  // namespace ombrix::oauth
