#pragma once
// Persistence and proof of the local MCP client tokens, in the table
// `client_tokens` of the domain database. A row keeps a salted BLAKE3 digest
// of its token, never the token. The store keeps no state: every operation
// uses the caller's connection (the caller serialises the calls) and the
// times the caller passes in.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/random.h"
#include "core/result.h"
#include "core/secret_text.h"
#include "storage/sqlite.h"

namespace ombrix::mcp {

enum class ClientTokenState : std::uint8_t { Active, Revoked };

// "active" or "revoked".
std::string_view client_token_state_text(ClientTokenState state);
// Exactly "active" or "revoked", byte for byte.
std::optional<ClientTokenState> parse_client_token_state(std::string_view text);

// A token as the store lists it and returns it from its changes; no digest.
struct ClientTokenSummary {
  std::string client_id;
  std::string display_name;
  ClientTokenState state = ClientTokenState::Active;
  std::int64_t created_at_ms = 0;
  std::optional<std::int64_t> rotated_at_ms;
  std::optional<std::int64_t> revoked_at_ms;
  std::int64_t credential_revision = 1;

  bool operator==(const ClientTokenSummary&) const = default;
};

// A summary with the plain token text that the create or rotate made.
struct IssuedClientToken {
  ClientTokenSummary summary;
  SecretText token;
};

// The stored proof in text form: "v" + the digest version, and the salt and
// digest bytes in unpadded Base64url.
struct ClientTokenDigest {
  std::string version;
  std::string salt;
  std::string digest;

  bool operator==(const ClientTokenDigest&) const = default;
};

// One row as loaded for authentication.
struct ClientTokenRecord {
  std::string client_id;
  std::string display_name;
  ClientTokenDigest digest;
  std::string created_at;                 // decimal milliseconds
  std::optional<std::string> revoked_at;  // decimal milliseconds
  ClientTokenState state = ClientTokenState::Active;

  bool operator==(const ClientTokenRecord&) const = default;
};

struct ClientTokenStoreError {
  enum class Kind : std::uint8_t {
    CorruptCredential,  // a digest that cannot be tested; a revision at its maximum
    AlreadyExists,      // an INSERT met "UNIQUE constraint failed"
    NotFound,           // no row, or the row is not active
    Unavailable,        // any other database failure or unreadable row
    CommitUnknown,      // COMMIT failed: whether the change is stored is unknown
  };
  Kind kind = Kind::Unavailable;
  std::string detail;  // the database's error text, where there is one

  bool operator==(const ClientTokenStoreError&) const = default;
};

class ClientTokenStore {
 public:
  // Tokens and salts are drawn from `random`; tests pass a repeatable one.
  explicit ClientTokenStore(RandomSource& random = os_random_source()) : random_(random) {}

  // A new active token with revision 1.
  Result<IssuedClientToken, ClientTokenStoreError> create(sqlite::Connection& connection,
                                                          std::string_view client_id,
                                                          std::string_view display_name,
                                                          std::int64_t created_at_ms) const;
  // As create, and in the same transaction a preregistered OAuth client row
  // (state "pending_callback") whose source is the new token: both rows or
  // neither.
  Result<IssuedClientToken, ClientTokenStoreError> create_with_oauth_client(
      sqlite::Connection& connection, std::string_view client_id, std::string_view display_name,
      std::string_view oauth_client_id, std::int64_t created_at_ms) const;
  // A new token for an active row: new salt and digest, the rotation time,
  // the revision raised by one. NotFound for a missing or revoked row.
  Result<IssuedClientToken, ClientTokenStoreError> rotate(sqlite::Connection& connection,
                                                          std::string_view client_id,
                                                          std::int64_t rotated_at_ms) const;
  // Marks an active row revoked at the given time. NotFound otherwise.
  Result<ClientTokenSummary, ClientTokenStoreError> revoke(sqlite::Connection& connection,
                                                           std::string_view client_id,
                                                           std::int64_t revoked_at_ms) const;
  // Every row, ordered by creation time, then client id; Unavailable on any
  // unreadable row.
  static Result<std::vector<ClientTokenSummary>, ClientTokenStoreError> list(
      sqlite::Connection& connection);
  // The state and revision of one row; nothing when there is no row.
  struct StateAndRevision {
    ClientTokenState state;
    std::int64_t credential_revision;
  };
  static Result<std::optional<StateAndRevision>, ClientTokenStoreError> state_and_revision(
      sqlite::Connection& connection, std::string_view client_id);
  // The credential revision of every active row, by client id.
  static Result<std::map<std::string, std::int64_t, std::less<>>, ClientTokenStoreError> active_revisions(
      sqlite::Connection& connection);
  // Every row, active and revoked, in the table's own order.
  static Result<std::vector<ClientTokenRecord>, ClientTokenStoreError> load_all(
      sqlite::Connection& connection);

 private:
  struct NewToken;
  Result<NewToken, ClientTokenStoreError> make_token() const;

  RandomSource& random_;
};

using ClientTokenDigestBytes = std::array<std::uint8_t, 32>;

// BLAKE3 over the fixed 21-byte label, the salt and the bytes of the token
// text.
ClientTokenDigestBytes client_token_digest_bytes(std::span<const std::uint8_t> salt,
                                                 std::string_view token);

// A digest of `token` with 16 fresh salt bytes from `random`.
ClientTokenDigest new_client_token_digest(std::string_view token, RandomSource& random);

// Whether `stored` equals `computed`; false unless `stored` is 32 bytes. Takes
// the same time wherever the first difference lies.
bool digests_equal_constant_time(const ClientTokenDigestBytes& computed,
                                 std::span<const std::uint8_t> stored);

// Whether `presented` is the token of `digest`. CorruptCredential for a
// version other than "v1", undecodable texts, or a salt or digest of the
// wrong length. Touches no database; safe from any thread.
Result<bool, ClientTokenStoreError> verify_client_token(const ClientTokenDigest& digest,
                                                        std::string_view presented);

// Whether a database error text reports a violated primary key or UNIQUE
// constraint.
bool is_unique_violation(std::string_view message);

}  // namespace ombrix::mcp
