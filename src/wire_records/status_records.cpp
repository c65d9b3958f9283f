#include "wire_records/status_records.h"

#include "core/time_text.h"

namespace ombrix {

OAuthGrantSummary OAuthGrantSummary::from_stored(
    std::string grant_id, std::string source_client_id, std::string client_id, std::string scope,
    std::string resource, std::int64_t created_at_ms, std::int64_t last_active_at_ms,
    std::optional<std::string> registered_client_name) {
  OAuthGrantSummary summary;
  summary.client_name = registered_client_name ? std::move(*registered_client_name) : client_id;
  summary.grant_id = std::move(grant_id);
  summary.source_client_id = std::move(source_client_id);
  summary.client_id = std::move(client_id);
  summary.scope = std::move(scope);
  summary.resource = std::move(resource);
  summary.state = OAuthGrantState::Active;
  summary.created_at = rfc3339_utc_millis(created_at_ms);
  summary.last_active_at = rfc3339_utc_millis(last_active_at_ms);
  return summary;
}

void write_json(JsonWriter& writer, const OAuthClientSummary& summary) {
  writer.begin_object();
  write_member(writer, "clientId", summary.client_id);
  write_member(writer, "clientName", summary.client_name);
  write_member(writer, "source", summary.source);
  write_member(writer, "kind", summary.kind);
  write_optional_member(writer, "preregisteredState", summary.preregistered_state);
  write_member(writer, "hasCredential", summary.has_credential);
  write_member(writer, "removable", summary.removable);
  write_member(writer, "redirectUris", summary.redirect_uris);
  write_member(writer, "approvedAt", summary.approved_at);
  writer.end_object();
}

void write_json(JsonWriter& writer, const PendingCallback& callback) {
  writer.begin_object();
  write_member(writer, "requestId", callback.request_id);
  write_member(writer, "clientId", callback.client_id);
  write_member(writer, "redirectUri", callback.redirect_uri);
  write_member(writer, "expiresAt", callback.expires_at);
  write_member(writer, "foreignHost", callback.foreign_host);
  writer.end_object();
}

void write_json(JsonWriter& writer, const PreregisteredClient& client) {
  writer.begin_object();
  write_member(writer, "clientId", client.client_id);
  write_member(writer, "sourceClientId", client.source_client_id);
  write_member(writer, "clientName", client.client_name);
  write_member(writer, "state", client.state);
  write_member(writer, "hasCredential", client.has_credential);
  write_member(writer, "redirectUris", client.redirect_uris);
  write_member(writer, "pendingCallbacks", client.pending_callbacks);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OAuthGrantSummary& summary) {
  writer.begin_object();
  write_member(writer, "grantId", summary.grant_id);
  write_member(writer, "sourceClientId", summary.source_client_id);
  write_member(writer, "clientId", summary.client_id);
  write_member(writer, "clientName", summary.client_name);
  write_member(writer, "scope", summary.scope);
  write_member(writer, "resource", summary.resource);
  write_member(writer, "state", summary.state);
  write_member(writer, "createdAt", summary.created_at);
  write_member(writer, "lastActiveAt", summary.last_active_at);
  writer.end_object();
}

void write_json(JsonWriter& writer, const ClientTokenSummary& summary) {
  writer.begin_object();
  write_member(writer, "clientId", summary.client_id);
  write_member(writer, "displayName", summary.display_name);
  write_member(writer, "state", summary.state);
  write_member(writer, "createdAt", summary.created_at);
  write_optional_member(writer, "rotatedAt", summary.rotated_at);
  write_optional_member(writer, "revokedAt", summary.revoked_at);
  writer.end_object();
}

void write_json(JsonWriter& writer, const OnboardingResult& result) {
  writer.begin_object();
  write_member(writer, "state", result.state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const AiConnectionResult& result) {
  writer.begin_object();
  write_member(writer, "enabled", result.enabled);
  write_member(writer, "persisted", result.persisted);
  writer.end_object();
}

}  // namespace ombrix
