#pragma once
// Small records embedded in several results (the summaries of OAuth clients,
// pending callbacks, preregistered clients, OAuth grants and local client
// tokens) and the results of the onboarding and AI-connection commands.
// Write them with result_json_text() or, nested, write_json(); keys come in
// member order and an absent optional member is left out. Date-time texts
// other than those built here are set by the records' producers.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_writer.h"
#include "core/wire_text.h"
#include "wire_records/oauth_states.h"
#include "wire_records/result_writing.h"

namespace ombrix {

struct OAuthClientSummary {
  std::string client_id;
  std::string client_name;
  OAuthClientSource source = OAuthClientSource::User;
  OAuthClientKind kind = OAuthClientKind::Cimd;
  std::optional<OAuthClientState> preregistered_state;  // preregistered clients only
  bool has_credential = false;
  bool removable = false;
  std::vector<std::string> redirect_uris;
  std::string approved_at;
};

// A callback address of a preregistered client awaiting the user's local
// confirmation; `request_id` is the handle the user answers with.
struct PendingCallback {
  std::string request_id;
  std::string client_id;
  std::string redirect_uri;
  std::string expires_at;
  bool foreign_host = false;  // another site than the client's approved callbacks
};

struct PreregisteredClient {
  std::string client_id;
  std::string source_client_id;  // the local client token it belongs to
  std::string client_name;
  OAuthClientState state = OAuthClientState::PendingCallback;
  bool has_credential = false;
  std::vector<std::string> redirect_uris;
  std::vector<PendingCallback> pending_callbacks;  // always written, [] when none
};

struct OAuthGrantSummary {
  std::string grant_id;
  std::string source_client_id;
  std::string client_id;
  std::string client_name;
  std::string scope;
  std::string resource;
  OAuthGrantState state = OAuthGrantState::Active;
  std::string created_at;
  std::string last_active_at;

  // The summary of a stored grant as the grant list shows it: times as
  // RFC 3339 UTC texts with milliseconds, the state "active", and the name
  // the client registry knows the client by, or the client id itself when
  // the registry has no such client.
  static OAuthGrantSummary from_stored(std::string grant_id, std::string source_client_id,
                                       std::string client_id, std::string scope,
                                       std::string resource, std::int64_t created_at_ms,
                                       std::int64_t last_active_at_ms,
                                       std::optional<std::string> registered_client_name);
};

// A local MCP client token, never the token itself.
struct ClientTokenSummary {
  std::string client_id;
  std::string display_name;
  std::string state;
  std::string created_at;
  std::optional<std::string> rotated_at;
  std::optional<std::string> revoked_at;
};

// Where the user stands in the first-run guide; the settings row stores the
// wire text.
enum class OnboardingState : std::uint8_t { NotStarted, Skipped, Completed };
OMBRIX_WIRE_TEXTS(OnboardingState, "not_started", "skipped", "completed");

// onboarding_get_state and onboarding_set_state.
struct OnboardingResult {
  OnboardingState state = OnboardingState::NotStarted;
};

// ai_connection_enable and ai_connection_disable.
struct AiConnectionResult {
  bool enabled = false;
  bool persisted = false;
};

void write_json(JsonWriter& writer, const OAuthClientSummary& summary);
void write_json(JsonWriter& writer, const PendingCallback& callback);
void write_json(JsonWriter& writer, const PreregisteredClient& client);
void write_json(JsonWriter& writer, const OAuthGrantSummary& summary);
void write_json(JsonWriter& writer, const ClientTokenSummary& summary);
void write_json(JsonWriter& writer, const OnboardingResult& result);
void write_json(JsonWriter& writer, const AiConnectionResult& result);

}  // namespace ombrix
