#pragma once
// Input records of the OAuth client and grant, client token, tunnel, AI
// connection, onboarding and update-install commands. Read with
// from_json_value<T>() (core/record_reader.h); the readers check JSON types
// only, every check of content belongs to the command.

#include <optional>
#include <string>
#include <vector>

#include "wire_records/record_reader.h"
#include "tunnel/tunnel_state.h"

namespace ombrix {

// oauth_client_preview: the address of a client's metadata document.
struct OAuthClientPreviewInput {
  std::string client_id;

  static const RecordSpec<OAuthClientPreviewInput>& record_spec();
  bool operator==(const OAuthClientPreviewInput&) const = default;
};

// oauth_client_add: the client to add and the redirect addresses chosen.
struct OAuthClientAddInput {
  std::string client_id;
  std::string client_name;
  std::vector<std::string> redirect_uris;

  static const RecordSpec<OAuthClientAddInput>& record_spec();
  bool operator==(const OAuthClientAddInput&) const = default;
};

// oauth_client_remove.
struct OAuthClientRemoveInput {
  std::string client_id;

  static const RecordSpec<OAuthClientRemoveInput>& record_spec();
  bool operator==(const OAuthClientRemoveInput&) const = default;
};

// oauth_client_credential_generate: the client named by its local source
// client or by its OAuth client id; both may be absent (array form: null).
struct OAuthClientCredentialGenerateInput {
  std::optional<std::string> source_client_id;
  std::optional<std::string> client_id;

  static const RecordSpec<OAuthClientCredentialGenerateInput>& record_spec();
  bool operator==(const OAuthClientCredentialGenerateInput&) const = default;
};

// oauth_client_callback_resolve: a pending authorisation and the decision.
struct OAuthClientCallbackResolveInput {
  std::string request_id;
  bool approve = false;

  static const RecordSpec<OAuthClientCallbackResolveInput>& record_spec();
  bool operator==(const OAuthClientCallbackResolveInput&) const = default;
};

// oauth_client_preregistration_disable.
struct OAuthClientPreregistrationDisableInput {
  std::string client_id;
  bool disabled = false;

  static const RecordSpec<OAuthClientPreregistrationDisableInput>& record_spec();
  bool operator==(const OAuthClientPreregistrationDisableInput&) const = default;
};

// oauth_grant_list: an optional source-client filter (array form: 0 or 1
// elements).
struct OAuthGrantListInput {
  std::optional<std::string> source_client_id;

  static const RecordSpec<OAuthGrantListInput>& record_spec();
  bool operator==(const OAuthGrantListInput&) const = default;
};

// oauth_grant_revoke.
struct OAuthGrantRevokeInput {
  std::string grant_id;

  static const RecordSpec<OAuthGrantRevokeInput>& record_spec();
  bool operator==(const OAuthGrantRevokeInput&) const = default;
};

// oauth_grant_revoke_source.
struct OAuthGrantRevokeSourceInput {
  std::string source_client_id;

  static const RecordSpec<OAuthGrantRevokeSourceInput>& record_spec();
  bool operator==(const OAuthGrantRevokeSourceInput&) const = default;
};

// client_token_create: `generate_oauth_credential` is false when left out,
// but null is refused.
struct CreateClientTokenInput {
  std::string display_name;
  bool generate_oauth_credential = false;

  static const RecordSpec<CreateClientTokenInput>& record_spec();
  bool operator==(const CreateClientTokenInput&) const = default;
};

// client_token_rotate.
struct RotateClientTokenInput {
  std::string client_id;

  static const RecordSpec<RotateClientTokenInput>& record_spec();
  bool operator==(const RotateClientTokenInput&) const = default;
};

// client_token_revoke.
struct RevokeClientTokenInput {
  std::string client_id;

  static const RecordSpec<RevokeClientTokenInput>& record_spec();
  bool operator==(const RevokeClientTokenInput&) const = default;
};

// tunnel_enable: the mode to start, when given ("quick" or "named").
struct TunnelEnableInput {
  std::optional<TunnelMode> mode;

  static const RecordSpec<TunnelEnableInput>& record_spec();
  bool operator==(const TunnelEnableInput&) const = default;
};

// tunnel_named_configure. `credential` is a secret: never log this record.
struct TunnelNamedConfigureInput {
  std::string hostname;
  std::string credential;

  static const RecordSpec<TunnelNamedConfigureInput>& record_spec();
  bool operator==(const TunnelNamedConfigureInput&) const = default;
};

// ai_connection_enable and ai_connection_disable; each command refuses the
// value that does not match it.
struct AiConnectionUpdateInput {
  bool enabled = false;

  static const RecordSpec<AiConnectionUpdateInput>& record_spec();
  bool operator==(const AiConnectionUpdateInput&) const = default;
};

// onboarding_set_state: the word is checked by the command.
struct SetOnboardingStateInput {
  std::string state;

  static const RecordSpec<SetOnboardingStateInput>& record_spec();
  bool operator==(const SetOnboardingStateInput&) const = default;
};

// app_update_install: "install" or "dismiss", checked by the command.
struct AppUpdateInstallEnvelope {
  std::string intent;

  static const RecordSpec<AppUpdateInstallEnvelope>& record_spec();
  bool operator==(const AppUpdateInstallEnvelope&) const = default;
};

}  // namespace ombrix
