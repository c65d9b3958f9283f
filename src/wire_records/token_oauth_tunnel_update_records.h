#pragma once
// Results of the client-token, OAuth client and grant, tunnel and update
// commands, and the payloads of "tunnel-state-changed" and
// "tunnel-url-changed". Write them with result_json_text(); keys come in
// member order and an absent optional member is left out. A plain-text token
// or client secret appears only in the two results made to carry it, once.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "wire_records/oauth_states.h"
#include "wire_records/result_writing.h"
#include "wire_records/status_records.h"
#include "tunnel/tunnel_state.h"
#include "wire_records/update_phase.h"

namespace ombrix {

// client_token_list.
struct ClientTokenListResult {
  std::vector<ClientTokenSummary> items;
};

// client_token_create and client_token_rotate. `tunnel_url` when a tunnel
// address is known.
struct ClientTokenIssueResult {
  ClientTokenSummary metadata;
  std::string plaintext_token;
  std::optional<std::string> tunnel_url;
};

// client_token_revoke.
struct ClientTokenRevokeResult {
  ClientTokenSummary metadata;
};

// oauth_client_list.
struct OAuthClientListResult {
  std::vector<OAuthClientSummary> clients;
};

// oauth_client_add.
struct OAuthClientResult {
  OAuthClientSummary client;
};

// oauth_client_preview: what a client's metadata document declares.
struct OAuthClientPreviewResult {
  std::string client_id;
  std::vector<std::string> redirect_uris;
  std::string token_endpoint_auth_method;
  std::vector<std::string> grant_types;
};

// oauth_client_remove.
struct OAuthClientRemoveResult {
  std::string client_id;
  bool removed = false;
};

// oauth_client_credential_generate.
struct OAuthClientCredentialResult {
  std::string client_id;
  std::string client_secret;
};

// oauth_client_callback_resolve.
struct OAuthCallbackResolveResult {
  std::string client_id;
  std::string redirect_uri;
  bool approved = false;
};

// oauth_client_preregistration_list.
struct PreregisteredClientListResult {
  std::vector<PreregisteredClient> clients;
};

// oauth_client_preregistration_disable.
struct PreregistrationStateResult {
  std::string client_id;
  OAuthClientState state = OAuthClientState::Active;
};

// oauth_grant_list.
struct OAuthGrantListResult {
  std::vector<OAuthGrantSummary> grants;
};

// oauth_grant_revoke.
struct OAuthGrantRevokeResult {
  std::string grant_id;
  OAuthGrantState state = OAuthGrantState::Revoked;
};

// oauth_grant_revoke_all.
struct OAuthGrantRevokeAllResult {
  std::int32_t revoked_count = 0;
};

// oauth_grant_revoke_source.
struct OAuthGrantRevokeSourceResult {
  std::string source_client_id;
  std::int32_t revoked_count = 0;
};

// tunnel_enable and tunnel_disable.
struct TunnelStateResult {
  TunnelState state = TunnelState::Off;
};

// tunnel_status (never carries a failure reason).
struct TunnelStatusResult {
  TunnelState state = TunnelState::Off;
  TunnelMode mode = TunnelMode::Quick;
  std::optional<std::string> url;
};

// tunnel_named_configure.
struct TunnelNamedConfigureResult {
  std::string hostname;
};

// tunnel_named_clear.
struct TunnelNamedClearResult {
  TunnelMode mode = TunnelMode::Quick;
};

// Payload of "tunnel-state-changed".
struct TunnelStatus {
  TunnelState state = TunnelState::Off;
  TunnelMode mode = TunnelMode::Quick;
  std::optional<std::string> url;
  std::optional<TunnelFailureReason> reason;
};

// Payload of "tunnel-url-changed".
struct TunnelUrlChanged {
  std::string url;
};

// app_update_status, app_update_check and app_update_install.
struct UpdateStatus {
  bool platform_supported = false;
  UpdatePhase phase = UpdatePhase::Idle;
  std::string current_version;
  std::optional<std::string> available_version;
  std::optional<std::string> last_checked_at;
  std::optional<std::int32_t> download_percent;
  std::optional<std::string> dismissed_version;
  std::optional<ErrorEnvelope> last_error;
};

void write_json(JsonWriter& writer, const ClientTokenListResult& result);
void write_json(JsonWriter& writer, const ClientTokenIssueResult& result);
void write_json(JsonWriter& writer, const ClientTokenRevokeResult& result);
void write_json(JsonWriter& writer, const OAuthClientListResult& result);
void write_json(JsonWriter& writer, const OAuthClientResult& result);
void write_json(JsonWriter& writer, const OAuthClientPreviewResult& result);
void write_json(JsonWriter& writer, const OAuthClientRemoveResult& result);
void write_json(JsonWriter& writer, const OAuthClientCredentialResult& result);
void write_json(JsonWriter& writer, const OAuthCallbackResolveResult& result);
void write_json(JsonWriter& writer, const PreregisteredClientListResult& result);
void write_json(JsonWriter& writer, const PreregistrationStateResult& result);
void write_json(JsonWriter& writer, const OAuthGrantListResult& result);
void write_json(JsonWriter& writer, const OAuthGrantRevokeResult& result);
void write_json(JsonWriter& writer, const OAuthGrantRevokeAllResult& result);
void write_json(JsonWriter& writer, const OAuthGrantRevokeSourceResult& result);
void write_json(JsonWriter& writer, const TunnelStateResult& result);
void write_json(JsonWriter& writer, const TunnelStatusResult& result);
void write_json(JsonWriter& writer, const TunnelNamedConfigureResult& result);
void write_json(JsonWriter& writer, const TunnelNamedClearResult& result);
void write_json(JsonWriter& writer, const TunnelStatus& payload);
void write_json(JsonWriter& writer, const TunnelUrlChanged& payload);
void write_json(JsonWriter& writer, const UpdateStatus& status);

}  // namespace ombrix
