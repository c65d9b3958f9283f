#pragma once
// The records and errors that cross the OAuth store's interface.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::oauth {

// The two scopes a remote client may hold.
enum class OAuthScope : std::uint8_t { Mcp, McpOfflineAccess };
std::string_view scope_text(OAuthScope scope);
// Absent gives Mcp. Otherwise the pieces between spaces (U+0020; empty
// pieces skipped) must each be "mcp" or "offline_access", with "mcp" at
// least once; "offline_access" makes it McpOfflineAccess. Else nothing.
std::optional<OAuthScope> parse_scope(const std::optional<std::string>& text);

enum class StoreError : std::uint8_t {
  Unavailable,    // the database could not be read or written
  CommitUnknown,  // the outcome of a commit is not known
};
std::string_view store_error_name(StoreError error);

enum class RegistryErrorKind : std::uint8_t { AlreadyExists, Capacity, BuiltInProtected, Store, NotPending };
struct RegistryError {
  RegistryErrorKind kind = RegistryErrorKind::Store;
  StoreError store = StoreError::Unavailable;  // meaningful for kind Store

  static RegistryError of(RegistryErrorKind kind) { return RegistryError{kind, StoreError::Unavailable}; }
  static RegistryError store_failure(StoreError error = StoreError::Unavailable) {
    return RegistryError{RegistryErrorKind::Store, error};
  }
  bool operator==(const RegistryError&) const = default;
};
std::string_view registry_error_name(const RegistryError& error);

// Refusals of a code exchange or a refresh, and of the checks the token
// endpoint hands to them.
enum class TokenGrantError : std::uint8_t { InvalidGrant, InvalidScope, Unavailable, AccessDenied };

enum class ClientKind : std::uint8_t { Cimd, Preregistered };
enum class PreregisteredState : std::uint8_t { PendingCallback, Active, Disabled };
std::string_view preregistered_state_text(PreregisteredState state);
// The exact stored texts only; anything else reads as none.
std::optional<PreregisteredState> parse_preregistered_state(std::string_view text);

enum class GrantState : std::uint8_t { Active, Revoked };

struct RegisteredClient {
  std::string client_id;
  std::string display_name;
  std::vector<std::string> redirect_uris;  // in position order
  std::optional<std::string> source_client_id;
  std::int64_t approved_at_ms = 0;
  bool built_in = false;
  bool removable = true;  // as read; ignored when adding
  ClientKind kind = ClientKind::Cimd;
  bool has_secret = false;  // as read; ignored when adding
  std::optional<PreregisteredState> preregistered_state;

  bool operator==(const RegisteredClient&) const = default;
};

struct GrantSummary {
  std::string grant_id;
  std::string source_client_id;
  std::string oauth_client_id;
  std::string scope;
  std::string resource;
  std::int64_t created_at_ms = 0;
  std::int64_t last_active_ms = 0;

  bool operator==(const GrantSummary&) const = default;
};

struct Grant {
  std::string source_client_id;
  std::int64_t source_credential_revision = 0;
  std::string oauth_client_id;
  std::string scope;  // as stored
  std::string resource;
  std::int64_t created_at_ms = 0;
  std::int64_t last_active_ms = 0;
};

struct LineageEntry {
  std::int64_t used = 0;
  std::int64_t expires_at_ms = 0;
};

struct StoreStats {
  std::uint64_t pending_codes = 0;
  std::uint64_t grant_rows = 0;
  std::uint64_t live_access_tokens = 0;
  std::uint64_t refresh_lineage_rows = 0;

  bool operator==(const StoreStats&) const = default;
};

// Who notes a pending callback: an authorisation page anyone may open,
// naming any callback; or an approval by the holder of the client's token,
// which resolves the entry at once.
enum class PendingNote : std::uint8_t { Asked, Approving };

struct PendingCallback {
  std::string request_id;
  std::string client_id;
  std::string redirect_uri;
  std::int64_t expires_at_ms = 0;

  bool operator==(const PendingCallback&) const = default;
};

// What the consent submission binds an authorisation code to.
struct CodeRecord {
  std::string source_client_id;
  std::int64_t source_credential_revision = 0;
  std::string oauth_client_id;
  std::string redirect_uri;
  std::string code_challenge;
  std::string resource;
  std::int64_t expires_at_ms = 0;
  bool offline_access = false;
};

struct IssuedTokens {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
  bool offline_access = false;
};

struct AuthenticatedGrant {
  std::string grant_id;
  std::string source_client_id;
  std::int64_t source_credential_revision = 0;
  std::string resource;
  std::string oauth_client_id;
};

struct StoreLimits {
  std::size_t max_codes = 256;
  std::size_t max_grants = 1024;
  std::size_t max_credentials = 8192;
};

inline constexpr std::int64_t kCodeLifetimeMs = 300'000;
inline constexpr std::int64_t kAccessTokenLifetimeMs = 14'400'000;
inline constexpr std::uint64_t kAccessTokenExpiresIn = 14'400;
// How long after a rotation the same client may present the rotated refresh
// token again and get the rotation's answer instead of losing the grant. A
// client with several calls in flight when its access token goes stale
// refreshes once per call, all with the token it holds; those requests reach
// the token endpoint within one token round trip through the tunnel (well
// under a second, a few seconds on a slow link). Five seconds covers that
// while a stolen token replayed later, or by another client, still ends the
// grant.
inline constexpr std::int64_t kRefreshReuseGraceMs = 5'000;
inline constexpr std::int64_t kRefreshTokenLifetimeMs = 2'592'000'000;
inline constexpr std::int64_t kPendingCallbackLifetimeMs = 600'000;

}  // namespace ombrix::oauth
