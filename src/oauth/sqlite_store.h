#pragma once
// The OAuth store over the domain database, with its own connection.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "core/blake3.h"
#include "core/random.h"
#include "domain/database_handle.h"
#include "oauth/last_active.h"
#include "oauth/pending.h"
#include "oauth/store.h"
#include "storage/sqlite.h"

namespace ombrix::oauth {

// The resource without one trailing "/mcp" (when longer than 3 bytes): the
// issuer written into a new grant.
std::string issuer_from_resource(std::string_view resource);

class SqliteOAuthStore final : public OAuthStore {
 public:
  // Takes two connections from the handle of the existing, migrated
  // database (a missing file is never created), foreign keys on: one for
  // the store, one kept by the writer thread that writes the grants' last
  // activity every `activity_interval`. Both are held until the store is
  // destroyed. Fails with Unavailable when the file is absent or cannot be
  // opened, or foreign keys cannot be enabled.
  static Result<std::shared_ptr<SqliteOAuthStore>, StoreError> open(
      const std::shared_ptr<domain::DatabaseHandle>& database, StoreLimits limits = {},
      RandomSource& random = os_random_source(),
      std::chrono::milliseconds activity_interval = kLastActiveWriteInterval);

  Result<std::string, StoreError> issue_code(const CodeRecord& record, std::int64_t now) override;
  Result<IssuedTokens, TokenGrantError> exchange_code(std::string_view code, const CodeCheck& check,
                                                      std::int64_t now) override;
  Result<IssuedTokens, TokenGrantError> refresh(std::string_view refresh_token, OAuthScope requested_scope,
                                                const GrantCheck& check, std::int64_t now) override;
  Result<std::optional<AuthenticatedGrant>, StoreError> authenticate_access(std::string_view token,
                                                                            std::int64_t now) override;
  bool access_is_live(std::string_view token, std::int64_t now) override;
  // Writes the noted last activity of every grant now.
  void flush_activity() override;

  Result<bool, StoreError> revoke_grant(std::string_view grant_id) override;
  Result<std::uint64_t, StoreError> revoke_all_grants() override;
  Result<std::uint64_t, StoreError> revoke_grants_of_source(std::string_view source_client_id) override;
  Result<std::uint64_t, StoreError> revoke_grants_off_resource(std::string_view resource) override;
  bool recover() override { return true; }
  Result<std::optional<GrantState>, StoreError> grant_state(std::string_view grant_id) override;
  Result<std::vector<GrantSummary>, StoreError> list_grants(
      std::string_view resource, const std::optional<std::string>& source_client_id) override;
  StoreStats stats() override;

  Result<std::vector<RegisteredClient>, StoreError> list_clients() override;
  Result<std::optional<RegisteredClient>, StoreError> find_client(std::string_view client_id) override;
  Result<RegisteredClient, RegistryError> add_client(const RegisteredClient& client) override;
  Result<bool, RegistryError> remove_client(std::string_view client_id) override;
  Result<PendingCallback, RegistryError> note_pending_callback(std::string_view client_id,
                                                               std::string_view redirect_uri, std::int64_t now,
                                                               PendingNote note = PendingNote::Asked) override;
  Result<std::vector<PendingCallback>, StoreError> list_pending_callbacks(std::int64_t now) override;
  Result<PendingCallback, RegistryError> resolve_pending_callback(std::string_view request_id, bool approve,
                                                                  std::int64_t now) override;
  Status<RegistryError> set_preregistered_state(std::string_view client_id, PreregisteredState state) override;

  Result<std::string, RegistryError> rotate_client_secret(std::string_view client_id, std::int64_t now) override;
  Result<bool, StoreError> verify_client_secret(std::string_view client_id, std::string_view secret) override;

  SqliteOAuthStore(domain::DatabaseHandle::Lease connection, StoreLimits limits, RandomSource& random,
                   std::unique_ptr<LastActiveWriter> last_active);

 private:
  struct DigestHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const Blake3Digest& digest) const;
  };
  // A live access token and what authenticating it answers, kept from
  // when it was minted: authentication reads memory only.
  struct AccessEntry {
    AuthenticatedGrant grant;
    std::int64_t expires_at_ms = 0;
  };
  // A code already exchanged, remembered until it would have expired so a
  // replay can end the grant it gave.
  struct ExchangedCode {
    std::string grant_id;
    std::int64_t expires_at_ms = 0;
  };
  // What one refresh rotation answered, kept for the grace period so the
  // client's own concurrent refreshes with the same token get the same pair.
  struct Rotation {
    std::string grant_id;
    std::optional<Blake3Digest> successor;  // none when the grant has no offline access
    IssuedTokens issued;
    std::int64_t rotated_at_ms = 0;
  };
  // A lineage row written after another of the same grant.
  struct Successor {
    Blake3Digest digest{};
    bool used = false;
    std::int64_t expires_at_ms = 0;
  };
  using CodeTable = std::unordered_map<Blake3Digest, CodeRecord, DigestHash>;
  using ExchangedTable = std::unordered_map<Blake3Digest, ExchangedCode, DigestHash>;
  using AccessTable = std::unordered_map<Blake3Digest, AccessEntry, DigestHash>;
  using RotationTable = std::unordered_map<Blake3Digest, Rotation, DigestHash>;

  // Internal operations; the lock is held by the caller.
  Status<StoreError> sweep_expired(std::int64_t now);
  Result<std::uint64_t, StoreError> count_credentials();
  Result<std::uint64_t, StoreError> count_rows(const char* sql);
  Result<bool, StoreError> revoke_grant_in_transaction(std::string_view grant_id);
  Result<std::uint64_t, StoreError> revoke_grant_set(const std::vector<std::string>& grant_ids);
  Result<std::vector<std::string>, StoreError> read_texts(const char* sql, std::optional<std::string_view> argument);
  Result<std::optional<Grant>, StoreError> load_active_grant(std::string_view grant_id);
  Result<std::optional<LineageEntry>, StoreError> lineage_entry(const Blake3Digest& digest);
  Result<IssuedTokens, TokenGrantError> insert_grant(const CodeRecord& record, std::int64_t now);
  Result<IssuedTokens, TokenGrantError> rotate_refresh(const Blake3Digest& digest, const AuthenticatedGrant& grant,
                                                       bool offline_access, std::int64_t now);
  Result<IssuedTokens, TokenGrantError> revoke_replayed(const std::string& grant_id);
  Result<IssuedTokens, TokenGrantError> answer_reuse(const Blake3Digest& digest, const std::string& grant_id,
                                                     const GrantCheck& check, std::int64_t now);
  // The reuse answer when no rotation is remembered (the process restarted
  // since), from what the lineage rows still tell.
  Result<IssuedTokens, TokenGrantError> answer_reuse_from_lineage(const Blake3Digest& digest,
                                                                  const std::string& grant_id,
                                                                  const GrantCheck& check, std::int64_t now);
  Result<std::optional<Successor>, StoreError> successor_of(const Blake3Digest& digest, const std::string& grant_id);
  Result<std::vector<RegisteredClient>, StoreError> read_clients();
  Result<std::optional<std::string>, StoreError> client_kind(std::string_view client_id);
  Result<bool, StoreError> redirect_room(std::string_view client_id, std::string_view redirect_uri);
  Status<StoreError> approve_redirect(const PendingCallback& entry);
  void drop_access_tokens_of(const std::vector<std::string>& grant_ids);
  static AuthenticatedGrant authenticated(const std::string& grant_id, const Grant& grant);
  std::string mint_token_with_digest(AuthenticatedGrant grant, std::int64_t now);

  std::mutex lock_;
  domain::DatabaseHandle::Lease lease_;
  sqlite::Connection& db_;  // the lease's
  StoreLimits limits_;
  RandomSource& random_;
  PendingAuthorizations pending_;
  CodeTable codes_;
  ExchangedTable exchanged_;
  // Taken after lock_ where both are held, and alone by authentication;
  // never held across SQLite.
  std::mutex access_lock_;
  AccessTable access_;
  RotationTable rotations_;
  // Its own lock and connection: authentication notes activity here and
  // never writes under lock_.
  std::unique_ptr<LastActiveWriter> last_active_;
};

}  // namespace ombrix::oauth
