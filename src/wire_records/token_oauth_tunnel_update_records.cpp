#include "wire_records/token_oauth_tunnel_update_records.h"

namespace ombrix {

void write_json(JsonWriter& writer, const ClientTokenListResult& result) {
  writer.begin_object();
  write_member(writer, "items", result.items);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ClientTokenIssueResult& result) {
  writer.begin_object();
  write_member(writer, "metadata", result.metadata);
  write_member(writer, "plaintextToken", result.plaintext_token);
  write_optional_member(writer, "tunnelUrl", result.tunnel_url);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ClientTokenRevokeResult& result) {
  writer.begin_object();
  write_member(writer, "metadata", result.metadata);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthClientListResult& result) {
  writer.begin_object();
  write_member(writer, "clients", result.clients);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthClientResult& result) {
  writer.begin_object();
  write_member(writer, "client", result.client);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthClientPreviewResult& result) {
  writer.begin_object();
  write_member(writer, "clientId", result.client_id);
  write_member(writer, "redirectUris", result.redirect_uris);
  write_member(writer, "tokenEndpointAuthMethod", result.token_endpoint_auth_method);
  write_member(writer, "grantTypes", result.grant_types);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthClientRemoveResult& result) {
  writer.begin_object();
  write_member(writer, "clientId", result.client_id);
  write_member(writer, "removed", result.removed);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthClientCredentialResult& result) {
  writer.begin_object();
  write_member(writer, "clientId", result.client_id);
  write_member(writer, "clientSecret", result.client_secret);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthCallbackResolveResult& result) {
  writer.begin_object();
  write_member(writer, "clientId", result.client_id);
  write_member(writer, "redirectUri", result.redirect_uri);
  write_member(writer, "approved", result.approved);
  writer.end_object();
}

void write_json(JsonWriter& writer, const PreregisteredClientListResult& result) {
  writer.begin_object();
  write_member(writer, "clients", result.clients);
  writer.end_object();
}

void write_json(JsonWriter& writer, const PreregistrationStateResult& result) {
  writer.begin_object();
  write_member(writer, "clientId", result.client_id);
  write_member(writer, "state", result.state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthGrantListResult& result) {
  writer.begin_object();
  write_member(writer, "grants", result.grants);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthGrantRevokeResult& result) {
  writer.begin_object();
  write_member(writer, "grantId", result.grant_id);
  write_member(writer, "state", result.state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthGrantRevokeAllResult& result) {
  writer.begin_object();
  write_member(writer, "revokedCount", result.revoked_count);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthGrantRevokeSourceResult& result) {
  writer.begin_object();
  write_member(writer, "sourceClientId", result.source_client_id);
  write_member(writer, "revokedCount", result.revoked_count);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelStateResult& result) {
  writer.begin_object();
  write_member(writer, "state", result.state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelStatusResult& result) {
  writer.begin_object();
  write_member(writer, "state", result.state);
  write_member(writer, "mode", result.mode);
  write_optional_member(writer, "url", result.url);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelNamedConfigureResult& result) {
  writer.begin_object();
  write_member(writer, "hostname", result.hostname);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelNamedClearResult& result) {
  writer.begin_object();
  write_member(writer, "mode", result.mode);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelStatus& payload) {
  writer.begin_object();
  write_member(writer, "state", payload.state);
  write_member(writer, "mode", payload.mode);
  write_optional_member(writer, "url", payload.url);
  write_optional_member(writer, "reason", payload.reason);
  writer.end_object();
}

void write_json(JsonWriter& writer, const TunnelUrlChanged& payload) {
  writer.begin_object();
  write_member(writer, "url", payload.url);
  writer.end_object();
}

void write_json(JsonWriter& writer, const UpdateStatus& status) {
  writer.begin_object();
  write_member(writer, "platformSupported", status.platform_supported);
  write_member(writer, "phase", status.phase);
  write_member(writer, "currentVersion", status.current_version);
  write_optional_member(writer, "availableVersion", status.available_version);
  write_optional_member(writer, "lastCheckedAt", status.last_checked_at);
  write_optional_member(writer, "downloadPercent", status.download_percent);
  write_optional_member(writer, "dismissedVersion", status.dismissed_version);
  write_optional_member(writer, "lastError", status.last_error);
  writer.end_object();
}

}  // namespace ombrix
