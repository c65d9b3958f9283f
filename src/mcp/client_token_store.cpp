/*
 * Issues, rotates, revokes and reads client tokens in SQLite, storing a salt and digest in place
 * of each token. A change that needs a token makes it first, then opens a transaction, works on
 * the rows and commits; the plain token leaves the store only after the commit has succeeded.
 * Reads check the type of the columns they use before converting them, and one bad row fails the
 * whole read. The digest exists in two forms, raw bytes in the table and text in
 * ClientTokenDigest, and loading, making and verifying must agree on how one maps to the other.
 */
#include "mcp/client_token_store.h"

#include <openssl/crypto.h>

#include <limits>

#include "core/base64url.h"
#include "core/blake3.h"

namespace ombrix::mcp {

namespace {

using Kind = ClientTokenStoreError::Kind;

// Marks the hashed input as a client-token digest of format 1. Changing it
// would make every stored token fail to match.
constexpr std::string_view kDigestLabel = "ombrix-clienttoken-v1";
// Catches an edit that changes the label's length; one that keeps 21 bytes still compiles, and
// breaks the stored digests just the same.
static_assert(kDigestLabel.size() == 21);

// In unpadded Base64url, 32 bytes (256 bits) become a token text of 43 characters.
constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kDigestBytes = 32;

ClientTokenStoreError error(Kind kind, std::string detail = {}) { return ClientTokenStoreError{kind, std::move(detail)}; }

ClientTokenStoreError unavailable(const sqlite::Error& failure) { return error(Kind::Unavailable, failure.message); }

// AlreadyExists carries no detail, so after create_with_oauth_client the caller can't tell from
// the error which of the two inserts collided.
ClientTokenStoreError insert_failure(const sqlite::Error& failure) {
  if (is_unique_violation(failure.message)) return error(Kind::AlreadyExists);
  return unavailable(failure);
}

// SQLite types belong to values, not columns, so a column declared as text may hold something
// else. Test the type before reading the value, because a converting read would hide the mismatch.
bool is_text(const sqlite::Statement& row, int column) { return row.column_type(column) == sqlite::ColumnType::Text; }
bool is_integer(const sqlite::Statement& row, int column) {
  return row.column_type(column) == sqlite::ColumnType::Integer;
}
bool is_optional_integer(const sqlite::Statement& row, int column) {
  return is_integer(row, column) || row.column_type(column) == sqlite::ColumnType::Null;
}
// Call it only after is_optional_integer has passed for the column; a text value would otherwise
// go to column_int64 and come back as a number.
std::optional<std::int64_t> optional_integer(const sqlite::Statement& row, int column) {
  if (row.column_type(column) == sqlite::ColumnType::Null) return std::nullopt;
  return row.column_int64(column);
}

// A failed COMMIT gets its own kind because the caller can't treat it as "nothing changed". After
// a rotate, for instance, state_and_revision tells the two cases apart: a row that was at revision
// 4 now shows 5 if the change was stored.
Status<ClientTokenStoreError> commit(sqlite::Transaction& transaction) {
  auto committed = transaction.commit();
  if (!committed) return make_err(error(Kind::CommitUnknown, committed.error().message));
  return Unit{};
}

}  // namespace

// The token text goes to the caller, while the salt (16 bytes) and digest (32 bytes) are raw,
// ready to be bound as blobs.
struct ClientTokenStore::NewToken {
  SecretText token;
  std::vector<std::uint8_t> salt;
  std::vector<std::uint8_t> digest;
};

// These two words are also written out in the SQL of this store, so a change here must be made
// there too.
std::string_view client_token_state_text(ClientTokenState state) {
  return state == ClientTokenState::Active ? "active" : "revoked";
}

// An unknown word gives nothing, which the readers turn into an error, so a damaged state is never
// taken for active.
std::optional<ClientTokenState> parse_client_token_state(std::string_view text) {
  if (text == "active") return ClientTokenState::Active;
  if (text == "revoked") return ClientTokenState::Revoked;
  return std::nullopt;
}

// The parts are hashed back to back with no separators. That stays unambiguous because the label
// has 21 bytes and both callers here pass a 16-byte salt, so the token always starts at offset 37.
ClientTokenDigestBytes client_token_digest_bytes(std::span<const std::uint8_t> salt, std::string_view token) {
  Blake3Hasher hasher;
  hasher.update(kDigestLabel);
  hasher.update(salt.data(), salt.size());
  hasher.update(token);
  return hasher.finalize();
}

ClientTokenDigest new_client_token_digest(std::string_view token, RandomSource& random) {
  std::array<std::uint8_t, kSaltBytes> salt{};
  random.fill(salt);
  const ClientTokenDigestBytes digest = client_token_digest_bytes(salt, token);
  // "v1" is the text form of the digest_version 1 that the INSERT and UPDATE statements write; the
  // three must change together.
  return ClientTokenDigest{"v1", base64url_encode(salt), base64url_encode(digest)};
}

bool digests_equal_constant_time(const ClientTokenDigestBytes& computed, std::span<const std::uint8_t> stored) {
  // This also keeps CRYPTO_memcmp from reading past the end of a short `stored`. The early return
  // depends on the length alone, not on any digest byte.
  if (stored.size() != computed.size()) return false;
  // CRYPTO_memcmp compares every byte pair without an early exit and is kept
  // opaque to the optimiser.
  return CRYPTO_memcmp(computed.data(), stored.data(), computed.size()) == 0;
}

// A wrong token is a successful result of false; an error means that the stored proof itself can't
// be used. A row with digest_version 2, loaded as "v2", therefore gives CorruptCredential and not
// false.
Result<bool, ClientTokenStoreError> verify_client_token(const ClientTokenDigest& digest, std::string_view presented) {
  if (digest.version != "v1") return make_err(error(Kind::CorruptCredential));
  auto salt = base64url_decode(digest.salt);
  auto stored = base64url_decode(digest.digest);
  if (!salt || !stored) return make_err(error(Kind::CorruptCredential));
  // Without this check a truncated digest would come back as a plain mismatch and hide the damage.
  if (salt->size() != kSaltBytes || stored->size() != kDigestBytes) return make_err(error(Kind::CorruptCredential));
  return digests_equal_constant_time(client_token_digest_bytes(*salt, presented), *stored);
}

// SQLite appends the table and column to this phrase, so the text is searched for it and not
// compared whole.
bool is_unique_violation(std::string_view message) {
  return message.find("UNIQUE constraint failed") != std::string_view::npos;
}

// Draws 32 bytes for the token and then, inside new_client_token_digest, 16 for the salt. With a
// repeatable source, changing that order changes the tokens and salts produced.
Result<ClientTokenStore::NewToken, ClientTokenStoreError> ClientTokenStore::make_token() const {
  std::array<std::uint8_t, kTokenBytes> raw{};
  random_.fill(raw);
  // The digest is taken over this text, not over the raw bytes, so verification can hash what the
  // client presents without decoding it.
  SecretText token(base64url_encode(raw));
  // The raw bytes are equivalent to the token, so they are wiped once encoded. OPENSSL_cleanse is
  // used because a plain memset on a buffer that is not read again may be optimised away.
  OPENSSL_cleanse(raw.data(), raw.size());
  const ClientTokenDigest digest = new_client_token_digest(token.view(), random_);
  // The digest arrives in text form; the table stores blobs, so both parts are decoded back to
  // bytes.
  auto salt = base64url_decode(digest.salt);
  auto digest_bytes = base64url_decode(digest.digest);
  if (!salt || !digest_bytes) return make_err(error(Kind::CorruptCredential));
  return NewToken{std::move(token), std::move(*salt), std::move(*digest_bytes)};
}

namespace {

// Writes the fixed starting values of a row: digest version 1, state 'active', revision 1. The
// rotation and revocation times are not named, so they take their column defaults. new_summary
// repeats these values for the caller and must stay in step.
Status<ClientTokenStoreError> insert_token_row(sqlite::Connection& connection, std::string_view client_id,
                                               std::string_view display_name, const std::vector<std::uint8_t>& salt,
                                               const std::vector<std::uint8_t>& digest, std::int64_t created_at_ms) {
  auto statement = connection.prepare(
      "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
      "created_at_ms, credential_revision) VALUES (?1, ?2, 1, ?3, ?4, 'active', ?5, 1)");
  if (!statement) return make_err(unavailable(statement.error()));
  (void)statement->bind_text(1, client_id);
  (void)statement->bind_text(2, display_name);
  (void)statement->bind_blob(3, salt);
  (void)statement->bind_blob(4, digest);
  (void)statement->bind_int64(5, created_at_ms);
  auto ran = statement->run();
  if (!ran) return make_err(insert_failure(ran.error()));
  return Unit{};
}

// Takes two ids of the same type that are easy to swap: `oauth_client_id` becomes the new row's
// own client_id, while `client_id`, the last argument, names the token row and goes to
// source_client_id.
Status<ClientTokenStoreError> insert_oauth_client_row(sqlite::Connection& connection, std::string_view oauth_client_id,
                                                      std::string_view display_name, std::int64_t created_at_ms,
                                                      std::string_view client_id) {
  auto statement = connection.prepare(
      "INSERT INTO oauth_clients ( client_id, kind, display_name, approved_at_ms, built_in, source_client_id, "
      "preregistered_state ) VALUES (?1, 'preregistered', ?2, ?3, 0, ?4, 'pending_callback')");
  if (!statement) return make_err(unavailable(statement.error()));
  (void)statement->bind_text(1, oauth_client_id);
  (void)statement->bind_text(2, display_name);
  (void)statement->bind_int64(3, created_at_ms);
  (void)statement->bind_text(4, client_id);
  auto ran = statement->run();
  if (!ran) return make_err(insert_failure(ran.error()));
  return Unit{};
}

// Describes a row as insert_token_row has just written it, without reading it back. rotate starts
// from it as well and then overwrites the rotation time and the revision.
ClientTokenSummary new_summary(std::string_view client_id, std::string_view display_name, std::int64_t created_at_ms) {
  return ClientTokenSummary{std::string(client_id), std::string(display_name), ClientTokenState::Active, created_at_ms,
                            std::nullopt, std::nullopt, 1};
}

}  // namespace

Result<IssuedClientToken, ClientTokenStoreError> ClientTokenStore::create(sqlite::Connection& connection,
                                                                          std::string_view client_id,
                                                                          std::string_view display_name,
                                                                          std::int64_t created_at_ms) const {
  // Made before the transaction begins, so a failure here touches no database and the hashing does
  // not lengthen the transaction.
  auto made = make_token();
  if (!made) return make_err(std::move(made).error());
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return make_err(unavailable(transaction.error()));
  auto inserted = insert_token_row(connection, client_id, display_name, made->salt, made->digest, created_at_ms);
  if (!inserted) return make_err(std::move(inserted).error());
  auto committed = commit(*transaction);
  if (!committed) return make_err(std::move(committed).error());
  // The only point where the plain token leaves this method; every earlier return drops it. The
  // row can't give it back, so a caller that loses it needs a rotate.
  return IssuedClientToken{new_summary(client_id, display_name, created_at_ms), std::move(made->token)};
}

Result<IssuedClientToken, ClientTokenStoreError> ClientTokenStore::create_with_oauth_client(
    sqlite::Connection& connection, std::string_view client_id, std::string_view display_name,
    std::string_view oauth_client_id, std::int64_t created_at_ms) const {
  auto made = make_token();
  if (!made) return make_err(std::move(made).error());
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return make_err(unavailable(transaction.error()));
  // The token row first, so the OAuth client's reference to it holds.
  auto inserted = insert_token_row(connection, client_id, display_name, made->salt, made->digest, created_at_ms);
  if (!inserted) return make_err(std::move(inserted).error());
  auto client = insert_oauth_client_row(connection, oauth_client_id, display_name, created_at_ms, client_id);
  if (!client) return make_err(std::move(client).error());
  // One commit covers both inserts. A failure of the second returns before this line, so the token
  // row is not committed either.
  auto committed = commit(*transaction);
  if (!committed) return make_err(std::move(committed).error());
  return IssuedClientToken{new_summary(client_id, display_name, created_at_ms), std::move(made->token)};
}

Result<IssuedClientToken, ClientTokenStoreError> ClientTokenStore::rotate(sqlite::Connection& connection,
                                                                          std::string_view client_id,
                                                                          std::int64_t rotated_at_ms) const {
  auto made = make_token();
  if (!made) return make_err(std::move(made).error());
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return make_err(unavailable(transaction.error()));

  // Read inside the same transaction as the UPDATE, so the state and revision tested here are
  // those of the row being changed.
  auto select = connection.prepare(
      "SELECT display_name, created_at_ms, state, credential_revision FROM client_tokens WHERE client_id = ?1");
  if (!select) return make_err(unavailable(select.error()));
  (void)select->bind_text(1, client_id);
  auto row = select->step();
  if (!row) return make_err(unavailable(row.error()));
  if (!*row) return make_err(error(Kind::NotFound));
  if (!is_text(*select, 0) || !is_integer(*select, 1) || !is_text(*select, 2) || !is_integer(*select, 3)) {
    return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
  }
  ClientTokenSummary summary = new_summary(client_id, select->column_text(0), select->column_int64(1));
  // Any state other than "active" ends here, so rotating can't bring a revoked token back into
  // use.
  if (select->column_text(2) != "active") return make_err(error(Kind::NotFound));
  const std::int64_t revision = select->column_int64(3);
  // Adding one to the largest value would be signed overflow, which is undefined, so the row is
  // refused before anything is written.
  if (revision == std::numeric_limits<std::int64_t>::max()) return make_err(error(Kind::CorruptCredential));

  // Salt and digest are replaced together, since a digest can be tested only with the salt it was
  // made from. From then on the former token no longer matches the row. The creation time and
  // display name stay as they were.
  auto update = connection.prepare(
      "UPDATE client_tokens SET digest_version = 1, digest_salt = ?1, token_digest = ?2, rotated_at_ms = ?3, "
      "credential_revision = ?4 WHERE client_id = ?5");
  if (!update) return make_err(unavailable(update.error()));
  (void)update->bind_blob(1, made->salt);
  (void)update->bind_blob(2, made->digest);
  (void)update->bind_int64(3, rotated_at_ms);
  (void)update->bind_int64(4, revision + 1);
  (void)update->bind_text(5, client_id);
  auto ran = update->run();
  if (!ran) return make_err(unavailable(ran.error()));
  auto committed = commit(*transaction);
  if (!committed) return make_err(std::move(committed).error());

  // The summary still holds revision 1 and no rotation time from new_summary; both are set to what
  // the UPDATE stored.
  summary.rotated_at_ms = rotated_at_ms;
  summary.credential_revision = revision + 1;
  return IssuedClientToken{std::move(summary), std::move(made->token)};
}

// Changes only the state and the revocation time. The salt, digest and revision stay, so
// verify_client_token would still match the token against this row: whoever authenticates must
// check the state as well.
Result<ClientTokenSummary, ClientTokenStoreError> ClientTokenStore::revoke(sqlite::Connection& connection,
                                                                           std::string_view client_id,
                                                                           std::int64_t revoked_at_ms) const {
  auto transaction = sqlite::Transaction::begin(connection);
  if (!transaction) return make_err(unavailable(transaction.error()));
  auto select = connection.prepare(
      "SELECT display_name, created_at_ms, rotated_at_ms, state, credential_revision FROM client_tokens WHERE "
      "client_id = ?1");
  if (!select) return make_err(unavailable(select.error()));
  (void)select->bind_text(1, client_id);
  auto row = select->step();
  if (!row) return make_err(unavailable(row.error()));
  if (!*row) return make_err(error(Kind::NotFound));
  if (!is_text(*select, 0) || !is_integer(*select, 1) || !is_optional_integer(*select, 2) || !is_text(*select, 3) ||
      !is_integer(*select, 4)) {
    return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
  }
  // Built as the row will look after the UPDATE, with the new state and time already in place, and
  // returned only if the checks and the commit below succeed.
  ClientTokenSummary summary{std::string(client_id),   select->column_text(0),   ClientTokenState::Revoked,
                             select->column_int64(1),  optional_integer(*select, 2), revoked_at_ms,
                             select->column_int64(4)};
  // A second revoke gets NotFound, which also preserves the time of the first one.
  if (select->column_text(3) != "active") return make_err(error(Kind::NotFound));

  auto update = connection.prepare("UPDATE client_tokens SET state = 'revoked', revoked_at_ms = ?1 WHERE client_id = ?2");
  if (!update) return make_err(unavailable(update.error()));
  (void)update->bind_int64(1, revoked_at_ms);
  (void)update->bind_text(2, client_id);
  auto ran = update->run();
  if (!ran) return make_err(unavailable(ran.error()));
  auto committed = commit(*transaction);
  if (!committed) return make_err(std::move(committed).error());
  return summary;
}

Result<std::vector<ClientTokenSummary>, ClientTokenStoreError> ClientTokenStore::list(sqlite::Connection& connection) {
  // Ordering by client_id as well gives tokens created in the same millisecond a fixed order.
  auto select = connection.prepare(
      "SELECT client_id, display_name, state, created_at_ms, rotated_at_ms, revoked_at_ms, credential_revision FROM "
      "client_tokens ORDER BY created_at_ms, client_id");
  if (!select) return make_err(unavailable(select.error()));
  std::vector<ClientTokenSummary> summaries;
  for (;;) {
    auto row = select->step();
    if (!row) return make_err(unavailable(row.error()));
    // step() yields false when the rows are used up, which is distinct from the error handled
    // above.
    if (!*row) break;
    const sqlite::Statement& r = *select;
    if (!is_text(r, 0) || !is_text(r, 1) || !is_text(r, 2) || !is_integer(r, 3) || !is_optional_integer(r, 4) ||
        !is_optional_integer(r, 5) || !is_integer(r, 6)) {
      return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
    }
    auto state = parse_client_token_state(r.column_text(2));
    // One row with an unknown state fails the whole listing, so the caller never gets a list with
    // rows silently missing.
    if (!state) return make_err(error(Kind::Unavailable, "invalid column type for column state"));
    summaries.push_back(ClientTokenSummary{r.column_text(0), r.column_text(1), *state, r.column_int64(3),
                                           optional_integer(r, 4), optional_integer(r, 5), r.column_int64(6)});
  }
  return summaries;
}

Result<std::optional<ClientTokenStore::StateAndRevision>, ClientTokenStoreError> ClientTokenStore::state_and_revision(
    sqlite::Connection& connection, std::string_view client_id) {
  auto select = connection.prepare("SELECT state, credential_revision FROM client_tokens WHERE client_id = ?1");
  if (!select) return make_err(unavailable(select.error()));
  (void)select->bind_text(1, client_id);
  auto row = select->step();
  if (!row) return make_err(unavailable(row.error()));
  // A missing row is a success with an empty optional here, unlike in rotate and revoke, where it
  // is NotFound.
  if (!*row) return std::optional<StateAndRevision>();
  if (!is_text(*select, 0) || !is_integer(*select, 1)) {
    return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
  }
  auto state = parse_client_token_state(select->column_text(0));
  if (!state) return make_err(error(Kind::Unavailable, "invalid column type for column state"));
  return std::optional<StateAndRevision>(StateAndRevision{*state, select->column_int64(1)});
}

// The filter is in the SQL, so a revoked client is simply absent from the map, as is one that
// never existed.
Result<std::map<std::string, std::int64_t, std::less<>>, ClientTokenStoreError> ClientTokenStore::active_revisions(
    sqlite::Connection& connection) {
  auto select = connection.prepare("SELECT client_id, credential_revision FROM client_tokens WHERE state = 'active'");
  if (!select) return make_err(unavailable(select.error()));
  // std::less<> lets callers look up a std::string_view without building a std::string.
  std::map<std::string, std::int64_t, std::less<>> revisions;
  for (;;) {
    auto row = select->step();
    if (!row) return make_err(unavailable(row.error()));
    if (!*row) return revisions;
    if (!is_text(*select, 0) || !is_integer(*select, 1)) {
      return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
    }
    revisions.emplace(select->column_text(0), select->column_int64(1));
  }
}

// Returns revoked rows too, with their digests intact, so users of the records must look at the
// state and not only at the digest.
Result<std::vector<ClientTokenRecord>, ClientTokenStoreError> ClientTokenStore::load_all(sqlite::Connection& connection) {
  auto select = connection.prepare(
      "SELECT client_id, display_name, digest_version, digest_salt, token_digest, state, created_at_ms, "
      "rotated_at_ms, revoked_at_ms FROM client_tokens");
  if (!select) return make_err(unavailable(select.error()));
  std::vector<ClientTokenRecord> records;
  for (;;) {
    auto row = select->step();
    if (!row) return make_err(unavailable(row.error()));
    if (!*row) break;
    const sqlite::Statement& r = *select;
    // Only the blob type is checked here, not the length. A salt of 15 bytes loads normally and is
    // reported as CorruptCredential once verify_client_token tests it, so one damaged digest does
    // not stop the other rows from loading.
    const bool blobs = r.column_type(3) == sqlite::ColumnType::Blob && r.column_type(4) == sqlite::ColumnType::Blob;
    if (!is_text(r, 0) || !is_text(r, 1) || !is_integer(r, 2) || !blobs || !is_text(r, 5) || !is_integer(r, 6) ||
        !is_optional_integer(r, 8)) {
      return make_err(error(Kind::Unavailable, "client_tokens row has unexpected column types"));
    }
    auto state = parse_client_token_state(r.column_text(5));
    if (!state) return make_err(error(Kind::Unavailable, "invalid column type for column state"));
    std::optional<std::string> revoked_at;
    if (auto revoked = optional_integer(r, 8)) revoked_at = std::to_string(*revoked);
    // Turns the stored columns into the text form that verify_client_token decodes: digest_version
    // 1 becomes "v1", and the blobs become Base64url. Times become decimal text, so 1500 is
    // "1500".
    records.push_back(ClientTokenRecord{
        r.column_text(0), r.column_text(1),
        ClientTokenDigest{"v" + std::to_string(r.column_int64(2)), base64url_encode(r.column_blob(3)),
                          base64url_encode(r.column_blob(4))},
        std::to_string(r.column_int64(6)), std::move(revoked_at), *state});
  }
  return records;
}

}  // namespace ombrix::mcp
