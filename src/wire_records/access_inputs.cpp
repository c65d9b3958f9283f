/*
 * Describes the input records for client, grant, token, tunnel and settings requests, pairing each
 * struct member with the name it has outside the program. Every record_spec() builds its
 * description on the first call and returns the same object afterwards, so callers may keep the
 * reference. The entries also declare whether a field is required, optional or defaulted; what the
 * values may contain is not stated here.
 */
#include "wire_records/access_inputs.h"

namespace ombrix {

// The spec is a function-local static, so it is built when first needed rather than at program
// start, and concurrent first calls still build it once. The member pointer is checked by the
// compiler, but the quoted name is not: renaming the member is harmless, while changing the string
// changes what senders must write.
const RecordSpec<OAuthClientPreviewInput>& OAuthClientPreviewInput::record_spec() {
  using R = OAuthClientPreviewInput;
  static const RecordSpec<R> spec{"OAuthClientPreviewInput",
                                  {required_field<&R::client_id>("clientId")}};
  return spec;
}

// All three fields are required, whereas the preview above asks for the client id alone.
const RecordSpec<OAuthClientAddInput>& OAuthClientAddInput::record_spec() {
  using R = OAuthClientAddInput;
  static const RecordSpec<R> spec{"OAuthClientAddInput",
                                  {required_field<&R::client_id>("clientId"),
                                   required_field<&R::client_name>("clientName"),
                                   required_field<&R::redirect_uris>("redirectUris")}};
  return spec;
}

const RecordSpec<OAuthClientRemoveInput>& OAuthClientRemoveInput::record_spec() {
  using R = OAuthClientRemoveInput;
  static const RecordSpec<R> spec{"OAuthClientRemoveInput",
                                  {required_field<&R::client_id>("clientId")}};
  return spec;
}

// Both ids are optional, so the spec accepts an input that has neither; any rule about which
// combination makes sense has to be kept by the code that uses the record.
const RecordSpec<OAuthClientCredentialGenerateInput>&
OAuthClientCredentialGenerateInput::record_spec() {
  using R = OAuthClientCredentialGenerateInput;
  static const RecordSpec<R> spec{"OAuthClientCredentialGenerateInput",
                                  {optional_field<&R::source_client_id>("sourceClientId"),
                                   optional_field<&R::client_id>("clientId")}};
  return spec;
}

// The decision is declared required, not defaulted, so leaving it out stands for neither approval
// nor refusal.
const RecordSpec<OAuthClientCallbackResolveInput>& OAuthClientCallbackResolveInput::record_spec() {
  using R = OAuthClientCallbackResolveInput;
  static const RecordSpec<R> spec{"OAuthClientCallbackResolveInput",
                                  {required_field<&R::request_id>("requestId"),
                                   required_field<&R::approve>("approve")}};
  return spec;
}

// The wanted state is passed explicitly, so one record serves for turning the setting on and off,
// and repeating it asks for the same state again.
const RecordSpec<OAuthClientPreregistrationDisableInput>&
OAuthClientPreregistrationDisableInput::record_spec() {
  using R = OAuthClientPreregistrationDisableInput;
  static const RecordSpec<R> spec{"OAuthClientPreregistrationDisableInput",
                                  {required_field<&R::client_id>("clientId"),
                                   required_field<&R::disabled>("disabled")}};
  return spec;
}

// The name "sourceClientId" is declared three ways in this code: optional for credential
// generation, defaulted here and required for revoking by source. Copying an entry from one spec
// to another can therefore change what senders may leave out.
const RecordSpec<OAuthGrantListInput>& OAuthGrantListInput::record_spec() {
  using R = OAuthGrantListInput;
  static const RecordSpec<R> spec{"OAuthGrantListInput",
                                  {defaulted_field<&R::source_client_id>("sourceClientId")}};
  return spec;
}

// Selects by the id of one grant; the next record selects by source client instead, so the two ids
// are not interchangeable.
const RecordSpec<OAuthGrantRevokeInput>& OAuthGrantRevokeInput::record_spec() {
  using R = OAuthGrantRevokeInput;
  static const RecordSpec<R> spec{"OAuthGrantRevokeInput",
                                  {required_field<&R::grant_id>("grantId")}};
  return spec;
}

const RecordSpec<OAuthGrantRevokeSourceInput>& OAuthGrantRevokeSourceInput::record_spec() {
  using R = OAuthGrantRevokeSourceInput;
  static const RecordSpec<R> spec{"OAuthGrantRevokeSourceInput",
                                  {required_field<&R::source_client_id>("sourceClientId")}};
  return spec;
}

// The outside name keeps the capitals of "OAuth", so it is not the plain camel-case form of the
// member, which would read "generateOauthCredential". Names are written out by hand for such cases
// and must be copied exactly.
const RecordSpec<CreateClientTokenInput>& CreateClientTokenInput::record_spec() {
  using R = CreateClientTokenInput;
  static const RecordSpec<R> spec{
      "CreateClientTokenInput",
      {required_field<&R::display_name>("displayName"),
       defaulted_field<&R::generate_oauth_credential>("generateOAuthCredential")}};
  return spec;
}

const RecordSpec<RotateClientTokenInput>& RotateClientTokenInput::record_spec() {
  using R = RotateClientTokenInput;
  static const RecordSpec<R> spec{"RotateClientTokenInput",
                                  {required_field<&R::client_id>("clientId")}};
  return spec;
}

const RecordSpec<RevokeClientTokenInput>& RevokeClientTokenInput::record_spec() {
  using R = RevokeClientTokenInput;
  static const RecordSpec<R> spec{"RevokeClientTokenInput",
                                  {required_field<&R::client_id>("clientId")}};
  return spec;
}

// Mode may be left out, so code reading this record has to handle its absence.
const RecordSpec<TunnelEnableInput>& TunnelEnableInput::record_spec() {
  using R = TunnelEnableInput;
  static const RecordSpec<R> spec{"TunnelEnableInput", {optional_field<&R::mode>("mode")}};
  return spec;
}

// Hostname and credential are required together; there is no form of this record that changes just
// one of them.
const RecordSpec<TunnelNamedConfigureInput>& TunnelNamedConfigureInput::record_spec() {
  using R = TunnelNamedConfigureInput;
  static const RecordSpec<R> spec{"TunnelNamedConfigureInput",
                                  {required_field<&R::hostname>("hostname"),
                                   required_field<&R::credential>("credential")}};
  return spec;
}

// Carries the wanted state, not a toggle, so sending the same value twice has the same meaning
// both times.
const RecordSpec<AiConnectionUpdateInput>& AiConnectionUpdateInput::record_spec() {
  using R = AiConnectionUpdateInput;
  static const RecordSpec<R> spec{"AiConnectionUpdateInput",
                                  {required_field<&R::enabled>("enabled")}};
  return spec;
}

const RecordSpec<SetOnboardingStateInput>& SetOnboardingStateInput::record_spec() {
  using R = SetOnboardingStateInput;
  static const RecordSpec<R> spec{"SetOnboardingStateInput", {required_field<&R::state>("state")}};
  return spec;
}

// A wrapper with a single field: the outer object holds "intent", and the shape of what lies
// inside is set by that member's own type.
const RecordSpec<AppUpdateInstallEnvelope>& AppUpdateInstallEnvelope::record_spec() {
  using R = AppUpdateInstallEnvelope;
  static const RecordSpec<R> spec{"AppUpdateInstallEnvelope",
                                  {required_field<&R::intent>("intent")}};
  return spec;
}

}  // namespace ombrix
