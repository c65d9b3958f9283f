#pragma once
// The OAuth store: the single authority over registered clients, grants,
// refresh lineage (in the domain database) and the codes, access tokens and
// pending callbacks kept in memory. Every operation runs whole under the
// store's one lock, except the two access-token checks, which read memory
// only and never wait for that lock (it is held across synced writes);
// `now` is epoch milliseconds supplied by the caller. Any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "oauth/store_types.h"

namespace ombrix::oauth {

// A check run once, under the store lock, on the record a code or refresh
// token leads to; nothing means acceptance. It must not call the store.
using CodeCheck = std::function<std::optional<TokenGrantError>(const CodeRecord&)>;
using GrantCheck = std::function<std::optional<TokenGrantError>(const Grant&)>;

class OAuthStore {
 public:
  virtual ~OAuthStore() = default;

  // Codes, access tokens and refresh rotation.
  virtual Result<std::string, StoreError> issue_code(const CodeRecord& record, std::int64_t now) = 0;
  // Exchanges a code once; a refused check leaves the code usable until it
  // expires.
  virtual Result<IssuedTokens, TokenGrantError> exchange_code(std::string_view code, const CodeCheck& check,
                                                              std::int64_t now) = 0;
  // Rotates a refresh token; presenting a used one revokes its whole grant.
  virtual Result<IssuedTokens, TokenGrantError> refresh(std::string_view refresh_token, OAuthScope requested_scope,
                                                        const GrantCheck& check, std::int64_t now) = 0;
  // The grant of a live access token of an active grant (whose last activity
  // becomes now, possibly written to disk later), or nothing. Reads memory
  // only: never waits for the store's lock or the disk.
  virtual Result<std::optional<AuthenticatedGrant>, StoreError> authenticate_access(std::string_view token,
                                                                                    std::int64_t now) = 0;
  // Whether `token` is a live access token; reads memory only.
  virtual bool access_is_live(std::string_view token, std::int64_t now) = 0;
  // Writes out last-activity times kept in memory (at shutdown); a store
  // that writes them at once has nothing to do.
  virtual void flush_activity() {}

  // Grants.
  virtual Result<bool, StoreError> revoke_grant(std::string_view grant_id) = 0;
  virtual Result<std::uint64_t, StoreError> revoke_all_grants() = 0;
  virtual Result<std::uint64_t, StoreError> revoke_grants_of_source(std::string_view source_client_id) = 0;
  virtual Result<std::uint64_t, StoreError> revoke_grants_off_resource(std::string_view resource) = 0;
  // Called after a failed store call, before the caller's single retry.
  virtual bool recover() = 0;
  virtual Result<std::optional<GrantState>, StoreError> grant_state(std::string_view grant_id) = 0;
  // Active grants of exactly `resource`, oldest first.
  virtual Result<std::vector<GrantSummary>, StoreError> list_grants(
      std::string_view resource, const std::optional<std::string>& source_client_id) = 0;
  virtual StoreStats stats() = 0;

  // Client registry and pending callbacks.
  virtual Result<std::vector<RegisteredClient>, StoreError> list_clients() = 0;
  virtual Result<std::optional<RegisteredClient>, StoreError> find_client(std::string_view client_id) = 0;
  virtual Result<RegisteredClient, RegistryError> add_client(const RegisteredClient& client) = 0;
  virtual Result<bool, RegistryError> remove_client(std::string_view client_id) = 0;
  // Capacity when an asked-for callback finds no room (see
  // PendingAuthorizations).
  virtual Result<PendingCallback, RegistryError> note_pending_callback(
      std::string_view client_id, std::string_view redirect_uri, std::int64_t now,
      PendingNote note = PendingNote::Asked) = 0;
  virtual Result<std::vector<PendingCallback>, StoreError> list_pending_callbacks(std::int64_t now) = 0;
  virtual Result<PendingCallback, RegistryError> resolve_pending_callback(std::string_view request_id, bool approve,
                                                                          std::int64_t now) = 0;
  virtual Status<RegistryError> set_preregistered_state(std::string_view client_id, PreregisteredState state) = 0;

  // Client secrets: the new secret is returned once and stored as a salted
  // digest only.
  virtual Result<std::string, RegistryError> rotate_client_secret(std::string_view client_id, std::int64_t now) = 0;
  virtual Result<bool, StoreError> verify_client_secret(std::string_view client_id, std::string_view secret) = 0;
};

}  // namespace ombrix::oauth
