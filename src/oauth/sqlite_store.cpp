/*
 * Issues, rotates, checks and revokes OAuth credentials and keeps the client registry. Grants,
 * refresh-token digests and clients live in SQLite; codes, access tokens and the records that
 * recognise a replay live in memory, keyed by digest, and end with the process. Calls that use the
 * store's connection take lock_, and the helpers they share expect it held; access_lock_ guards
 * the access table alone and is taken after lock_. Grant and refresh-token changes are committed
 * before the matching memory tables change, so a failed commit leaves memory as it was.
 */
#include "oauth/sqlite_store.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <set>
#include <variant>

#include "core/secret_text.h"
#include "oauth/credentials.h"

namespace ombrix::oauth {

namespace {

using Param = std::variant<std::int64_t, std::string_view, std::vector<std::uint8_t>>;

std::vector<std::uint8_t> digest_bytes(const Blake3Digest& digest) { return {digest.begin(), digest.end()}; }

// Binds the values to the question marks from left to right, starting at 1 as SQLite does, so the
// order of the list must follow the order of the marks in the SQL. The first failure ends the
// loop.
Status<sqlite::Error> bind_all(sqlite::Statement& statement, std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    Status<sqlite::Error> bound = std::visit(
        [&](const auto& value) -> Status<sqlite::Error> {
          using T = std::decay_t<decltype(value)>;
          // One of the three branches is compiled for each alternative of Param, so a type added
          // to the variant needs a branch of its own here; without one the lambda would end
          // without returning a status.
          if constexpr (std::is_same_v<T, std::int64_t>) return statement.bind_int64(index, value);
          if constexpr (std::is_same_v<T, std::string_view>) return statement.bind_text(index, value);
          if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) return statement.bind_blob(index, value);
        },
        param);
    if (!bound) return bound;
    ++index;
  }
  return Unit{};
}

// Returns a statement that is bound but not yet stepped. Failure to prepare and failure to bind
// both become Unavailable. Fewer values than marks is no error here: add_client passes five for
// seven marks and binds the last two itself.
Result<sqlite::Statement, StoreError> prepared(sqlite::Connection& db, std::string_view sql,
                                               std::initializer_list<Param> params) {
  auto statement = db.prepare(sql);
  if (!statement) return make_err(StoreError::Unavailable);
  if (!bind_all(*statement, params)) return make_err(StoreError::Unavailable);
  return std::move(statement).value();
}

// Runs one statement; the number of changed rows.
Result<std::int64_t, StoreError> execute_or_unavailable(sqlite::Connection& db, std::string_view sql,
                                                        std::initializer_list<Param> params) {
  auto statement = prepared(db, sql, params);
  if (!statement) return make_err(statement.error());
  if (!statement->run()) return make_err(StoreError::Unavailable);
  // The count is that of the statement just run, so it must be read before another write on this
  // connection. Zero is still a success, and callers give it a meaning: rotate_refresh takes it as
  // a token already used, set_preregistered_state as no such client.
  return db.changes();
}

// Immediate mode takes SQLite's write lock at the start, so what is read inside the transaction
// cannot be changed by another connection before the commit. Checks followed by a write, such as
// those in add_client, depend on that.
Result<sqlite::Transaction, StoreError> begin(sqlite::Connection& db) {
  auto transaction = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!transaction) return make_err(StoreError::Unavailable);
  return std::move(transaction).value();
}

Status<StoreError> commit(sqlite::Transaction& transaction) {
  if (!transaction.commit()) return make_err(StoreError::Unavailable);
  return Unit{};
}

// Carries a store failure into the registry's error type, so that callers can tell it from a
// refusal such as Capacity or NotPending.
RegistryError wrap(StoreError error) { return RegistryError::store_failure(error); }

}  // namespace

// Cuts one trailing "/mcp", which is four characters: "host/mcp" has eight and gives its first
// four, "host". A resource without that exact ending, such as "host/mcp/", comes back whole.
std::string issuer_from_resource(std::string_view resource) {
  if (resource.size() > 3 && resource.ends_with("/mcp")) return std::string(resource.substr(0, resource.size() - 4));
  return std::string(resource);
}

// Hashes the first eight bytes of the digest, mixed with the seed. Digests that agree in those
// bytes merely share a bucket, as the map still compares whole keys. The seed must not change
// while a map holds entries, or they could no longer be found.
std::size_t SqliteOAuthStore::DigestHash::operator()(const Blake3Digest& digest) const {
  std::uint64_t word = 0;
  std::memcpy(&word, digest.data(), sizeof word);
  word ^= seed;
  // splitmix64 finaliser: the seed changes every bit of the bucket choice.
  word = (word ^ (word >> 30)) * 0xbf58476d1ce4e5b9ULL;
  word = (word ^ (word >> 27)) * 0x94d049bb133111ebULL;
  return static_cast<std::size_t>(word ^ (word >> 31));
}

// Takes two connections: one for the store's own work and one for the writer of last-active times,
// so that writing activity does not go through the store's connection. If either cannot be had, no
// store is made and the caller gets Unavailable.
Result<std::shared_ptr<SqliteOAuthStore>, StoreError> SqliteOAuthStore::open(
    const std::shared_ptr<domain::DatabaseHandle>& database, StoreLimits limits, RandomSource& random,
    std::chrono::milliseconds activity_interval) {
  auto connection = database->acquire();
  if (!connection) return make_err(StoreError::Unavailable);
  auto activity_connection = database->acquire();
  if (!activity_connection) return make_err(StoreError::Unavailable);
  auto last_active =
      std::make_unique<LastActiveWriter>(std::move(activity_connection).value(), activity_interval);
  return std::make_shared<SqliteOAuthStore>(std::move(connection).value(), limits, random, std::move(last_active));
}

namespace {

// Turns eight random bytes into the seed of one map. The constructor calls it once per map, so the
// four maps order their buckets independently of each other.
std::uint64_t draw_seed(RandomSource& random) {
  std::array<std::uint8_t, 8> bytes{};
  random.fill(bytes);
  std::uint64_t seed = 0;
  std::memcpy(&seed, bytes.data(), sizeof seed);
  return seed;
}

}  // namespace

// Members are initialised in the order of their declaration, whatever the order written here. db_
// comes from lease_, so lease_ has to be declared before it, and it must be kept for as long as
// db_ is used.
SqliteOAuthStore::SqliteOAuthStore(domain::DatabaseHandle::Lease connection, StoreLimits limits,
                                   RandomSource& random, std::unique_ptr<LastActiveWriter> last_active)
    : lease_(std::move(connection)),
      db_(lease_.connection()),
      limits_(limits),
      random_(random),
      pending_(random),
      codes_(16, DigestHash{draw_seed(random)}),
      exchanged_(16, DigestHash{draw_seed(random)}),
      access_(16, DigestHash{draw_seed(random)}),
      rotations_(16, DigestHash{draw_seed(random)}),
      last_active_(std::move(last_active)) {}

// ---- codes, access tokens and refresh rotation ----

AuthenticatedGrant SqliteOAuthStore::authenticated(const std::string& grant_id, const Grant& grant) {
  // Gathers what a token check needs to know about a grant. The result is stored beside the access
  // token, so authenticate_access can answer without reading the grant's row.
  return AuthenticatedGrant{grant_id, grant.source_client_id, grant.source_credential_revision, grant.resource,
                            grant.oauth_client_id};
}

// Makes an access token, files it under its digest and returns the clear text. It takes
// access_lock_ itself, so callers must not hold it. For a new or rotated grant it runs after the
// commit, so no token becomes valid for a row that was never written.
std::string SqliteOAuthStore::mint_token_with_digest(AuthenticatedGrant grant, std::int64_t now) {
  std::string access = random_opaque_token(random_);
  const Blake3Digest digest = credential_digest(access);
  std::lock_guard access_guard(access_lock_);
  access_[digest] = AccessEntry{std::move(grant), now + kAccessTokenLifetimeMs};
  return access;
}

Result<std::string, StoreError> SqliteOAuthStore::issue_code(const CodeRecord& record, std::int64_t now) {
  std::lock_guard guard(lock_);
  // The sweep goes first so that expired codes do not count against the limit. With a limit of 100
  // and 100 codes still live, the next one is refused as Unavailable; no live code is dropped to
  // make room.
  if (auto swept = sweep_expired(now); !swept) return make_err(swept.error());
  if (codes_.size() >= limits_.max_codes) return make_err(StoreError::Unavailable);
  std::string code = random_opaque_token(random_);
  // The map keeps the digest, so the clear code exists only in the value returned. Its expiry is
  // the one the caller put in the record.
  codes_[credential_digest(code)] = record;
  return code;
}

Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::exchange_code(std::string_view code, const CodeCheck& check,
                                                                      std::int64_t now) {
  std::lock_guard guard(lock_);
  const Blake3Digest digest = credential_digest(code);
  // A code never issued is refused before the sweep: anyone can send one
  // naming a client, and it then costs a lookup in memory and no write.
  if (!codes_.contains(digest) && !exchanged_.contains(digest)) return make_err(TokenGrantError::InvalidGrant);
  if (!sweep_expired(now)) return make_err(TokenGrantError::Unavailable);
  // Looked up again because the sweep may have removed the code that was present a moment ago. An
  // expired code is then in neither map and ends as InvalidGrant, without revoking anything.
  auto found = codes_.find(digest);
  if (found == codes_.end()) {
    // A code presented again after its exchange was intercepted or replayed:
    // the tokens it gave are no safer than the code, so the grant ends.
    auto exchanged = exchanged_.find(digest);
    if (exchanged == exchanged_.end()) return make_err(TokenGrantError::InvalidGrant);
    // Copied before the erase, which destroys the entry that holds it.
    const std::string grant_id = exchanged->second.grant_id;
    exchanged_.erase(exchanged);
    return revoke_replayed(grant_id);
  }
  // A copy, not a reference: the record's expiry is still read after the code has been erased from
  // the map.
  const CodeRecord record = found->second;
  // A refused check leaves the code in place, so a request that fails the client, callback or
  // other conditions in `check` does not use it up. It stays exchangeable until it expires.
  if (auto refused = check(record)) return make_err(*refused);
  auto grant_rows = count_rows("SELECT COUNT(*) FROM oauth_grants");
  auto credentials = count_credentials();
  if (!grant_rows || !credentials) return make_err(TokenGrantError::Unavailable);
  if (*grant_rows >= limits_.max_grants) return make_err(TokenGrantError::Unavailable);
  // An exchange adds one access token, plus one refresh token when offline access was granted.
  // With a limit of 100 and 98 in use, an offline exchange gives 98 + 1 + 1 = 100 and passes; with
  // 99 in use it gives 101 and is refused, while one without offline access still fits.
  if (*credentials + (record.offline_access ? 1 : 0) + 1 > limits_.max_credentials) {
    return make_err(TokenGrantError::Unavailable);
  }
  auto issued = insert_grant(record, now);
  // A code is exchanged at most once; a failed insert leaves it usable.
  if (issued) {
    // insert_grant returns the tokens but not the grant's id, so the id is read back through the
    // new access token's entry. The exchanged record keeps the code's own expiry: a replay is
    // recognised for as long as the code itself would have lasted.
    codes_.erase(digest);
    std::lock_guard access_guard(access_lock_);
    exchanged_[digest] = ExchangedCode{access_.at(credential_digest(issued->access_token)).grant.grant_id,
                                       record.expires_at_ms};
  }
  return issued;
}

// Writes the grant and, with offline access, its first refresh token in one transaction, so
// neither is stored without the other. The caller holds lock_ and has already checked the limits.
// The lock also keeps a sweep from meeting the grant between the commit and the minting of its
// access token, when it would look unusable.
Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::insert_grant(const CodeRecord& record, std::int64_t now) {
  const std::string grant_id = uuid_v4(random_);
  auto transaction = begin(db_);
  if (!transaction) return make_err(TokenGrantError::Unavailable);
  const std::string issuer = issuer_from_resource(record.resource);
  auto inserted = execute_or_unavailable(
      db_,
      "INSERT INTO oauth_grants (grant_id, source_client_id, source_credential_revision, oauth_client_id, issuer, "
      "scope, resource, state, created_at_ms, last_active_ms) VALUES (?, ?, ?, ?, ?, ?, ?, 'active', ?, ?)",
      {grant_id, record.source_client_id, record.source_credential_revision, record.oauth_client_id, issuer,
       scope_text(record.offline_access ? OAuthScope::McpOfflineAccess : OAuthScope::Mcp), record.resource, now,
       now});
  if (!inserted) return make_err(TokenGrantError::Unavailable);
  std::optional<std::string> refresh_token;
  // Without offline access no lineage row is written, so the grant rests on its access token alone
  // and a later sweep deletes it once that token is gone.
  if (record.offline_access) {
    refresh_token = random_opaque_token(random_);
    auto lineage = execute_or_unavailable(
        db_, "INSERT INTO oauth_refresh_lineage (digest, grant_id, used, expires_at) VALUES (?, ?, 0, ?)",
        {digest_bytes(credential_digest(*refresh_token)), grant_id, now + kRefreshTokenLifetimeMs});
    if (!lineage) return make_err(TokenGrantError::Unavailable);
  }
  if (!commit(*transaction)) return make_err(TokenGrantError::Unavailable);
  const AuthenticatedGrant grant{grant_id, record.source_client_id, record.source_credential_revision,
                                 record.resource, record.oauth_client_id};
  return IssuedTokens{mint_token_with_digest(grant, now), std::move(refresh_token), kAccessTokenExpiresIn,
                      record.offline_access};
}

// Checks the token from the cheapest test to the dearest, then hands over: an unused token goes to
// rotate_refresh, a used one to answer_reuse. Refusals on scope, client or limits come before the
// token is marked, so it can be presented again.
Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::refresh(std::string_view refresh_token,
                                                                OAuthScope requested_scope, const GrantCheck& check,
                                                                std::int64_t now) {
  std::lock_guard guard(lock_);
  const Blake3Digest digest = credential_digest(refresh_token);
  {
    // A token never issued (or long deleted) is refused before the sweep:
    // anyone can send one naming a client, and it then costs one indexed
    // read and no write.
    auto known = lineage_entry(digest);
    if (!known) return make_err(TokenGrantError::Unavailable);
    if (!*known) return make_err(TokenGrantError::InvalidGrant);
  }
  if (!sweep_expired(now)) return make_err(TokenGrantError::Unavailable);
  // Read a second time because the sweep deletes rows that have expired; a token known before it
  // can be gone now and then ends as InvalidGrant. The values are copied out so that the statement
  // ends with the block below, before the next write.
  std::string grant_id;
  std::int64_t used = 0;
  std::int64_t expires_at = 0;
  {
    // The statement goes before anything is written: a statement left
    // stepped holds its read snapshot, and a write transaction begun on top
    // of a snapshot another connection has since overtaken fails at once
    // instead of waiting for the lock.
    auto row = prepared(db_, "SELECT grant_id, used, expires_at FROM oauth_refresh_lineage WHERE digest = ?",
                        {digest_bytes(digest)});
    if (!row) return make_err(TokenGrantError::Unavailable);
    auto stepped = row->step();
    if (!stepped) return make_err(TokenGrantError::Unavailable);
    if (!*stepped) return make_err(TokenGrantError::InvalidGrant);
    grant_id = row->column_text(0);
    used = row->column_int64(1);
    expires_at = row->column_int64(2);
  }
  // The same bound as in the sweep: a token that expires at 1000 is already dead when `now` is
  // 1000.
  if (now >= expires_at) {
    auto deleted = execute_or_unavailable(db_, "DELETE FROM oauth_refresh_lineage WHERE digest = ?",
                                          {digest_bytes(digest)});
    return make_err(deleted ? TokenGrantError::InvalidGrant : TokenGrantError::Unavailable);
  }
  // Reuse is decided before the scope and the limits are looked at, so a replay is answered as one
  // even when the request would also have failed those tests.
  if (used == 1) return answer_reuse(digest, grant_id, check, now);
  auto grant = load_active_grant(grant_id);
  if (!grant) return make_err(TokenGrantError::Unavailable);
  if (!*grant) return make_err(TokenGrantError::InvalidGrant);
  const auto grant_scope = parse_scope((*grant)->scope);
  if (!grant_scope) return make_err(TokenGrantError::InvalidGrant);
  // What is issued follows the grant, not the request. A request for the plain scope on an offline
  // grant still gets a new refresh token; a request for offline access on a plain grant is
  // refused.
  const bool offline = *grant_scope == OAuthScope::McpOfflineAccess;
  if (requested_scope == OAuthScope::McpOfflineAccess && !offline) return make_err(TokenGrantError::InvalidScope);
  if (auto refused = check(**grant)) return make_err(*refused);
  auto credentials = count_credentials();
  // Rotation keeps the old row, marked used, so it adds to the count instead of replacing: one new
  // lineage row for an offline grant and one access token.
  if (!credentials || *credentials + (offline ? 1 : 0) + 1 > limits_.max_credentials) {
    return make_err(TokenGrantError::Unavailable);
  }
  return rotate_refresh(digest, authenticated(grant_id, **grant), offline, now);
}

Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::revoke_replayed(const std::string& grant_id) {
  // The holder of the newer tokens loses them too: a replay means the family
  // leaked, and nobody can tell which holder is the legitimate one.
  auto revoked = revoke_grant_in_transaction(grant_id);
  // This tests whether the revocation went through, not whether it changed a row, so a grant that
  // was already revoked also gives InvalidGrant. Unavailable tells the caller that the grant may
  // still stand.
  return make_err(revoked ? TokenGrantError::InvalidGrant : TokenGrantError::Unavailable);
}

// Decides between a client repeating its own refresh and a leaked token. Within the grace, from
// the right client and with the successor unused, the earlier answer is given again; a replay that
// fails one of these tests ends the whole grant. The caller holds lock_ and has found the token
// marked used.
Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::answer_reuse(const Blake3Digest& digest,
                                                                     const std::string& grant_id,
                                                                     const GrantCheck& check, std::int64_t now) {
  auto rotation = rotations_.find(digest);
  // The sweep in refresh drops rotations whose grace is over, and a restart drops them all. Either
  // way the rows in SQLite decide.
  if (rotation == rotations_.end()) return answer_reuse_from_lineage(digest, grant_id, check, now);
  if (rotation->second.grant_id != grant_id || now - rotation->second.rotated_at_ms >= kRefreshReuseGraceMs) {
    return revoke_replayed(grant_id);
  }
  auto grant = load_active_grant(grant_id);
  if (!grant) return make_err(TokenGrantError::Unavailable);
  if (!*grant) return make_err(TokenGrantError::InvalidGrant);
  // The checks bind the grant to the authenticated client: another client
  // presenting the token is a theft, not a concurrent refresh.
  if (auto refused = check(**grant)) {
    // A check that could not be made proves nothing against the caller, so it must not cost the
    // client its grant. The other refusals do.
    if (*refused == TokenGrantError::Unavailable) return make_err(*refused);
    return revoke_replayed(grant_id);
  }
  // Concurrent calls of one client all present the token before any of
  // them has used its successor; once the successor has been rotated in
  // turn, whoever still holds the old token holds a leaked one, and handing
  // it the newest pair would pass the theft on unnoticed.
  const Rotation* answered = &rotation->second;
  // There is no successor when the rotation issued no refresh token; the test is then skipped. A
  // successor whose row is gone counts the same as a used one.
  if (answered->successor) {
    auto entry = lineage_entry(*answered->successor);
    if (!entry) return make_err(TokenGrantError::Unavailable);
    if (!*entry || (*entry)->used != 0) return revoke_replayed(grant_id);
  }
  // A copy, so the stored answer keeps its first lifetime. Each replay then subtracts the time
  // since the rotation from the full value, not from one already reduced.
  IssuedTokens again = answered->issued;
  bool still_live = false;
  {
    std::lock_guard access_guard(access_lock_);
    still_live = access_.contains(credential_digest(again.access_token));
  }
  if (still_live) {
    // Whole seconds since the rotation: with 600 in the stored answer and 2,500 ms gone by, 2 is
    // taken off and 598 reported. The subtraction is made only when it leaves more than zero, as
    // the type is unsigned; otherwise 1 is reported.
    const auto elapsed_s = static_cast<std::uint64_t>((now - answered->rotated_at_ms) / 1000);
    again.expires_in = again.expires_in > elapsed_s ? again.expires_in - elapsed_s : 1;
  } else {
    // The refresh token in the answer stays the same successor; only the expired access token is
    // replaced, with its full lifetime.
    again.access_token = mint_token_with_digest(authenticated(grant_id, **grant), now);
    again.expires_in = kAccessTokenExpiresIn;
  }
  return again;
}

Result<std::optional<SqliteOAuthStore::Successor>, StoreError> SqliteOAuthStore::successor_of(
    const Blake3Digest& digest, const std::string& grant_id) {
  // Every lineage row expires a fixed lifetime after it was written, and a
  // grant's rows are written one rotation after another: the rows of the
  // grant written at or after this one are its successor and whatever came
  // of it. One row only, else the chain went on (or two rows share a
  // millisecond and the order cannot be told): no successor to answer with.
  auto rows = prepared(db_,
                       "SELECT digest, used, expires_at FROM oauth_refresh_lineage WHERE grant_id = ? AND digest <> ? "
                       "AND expires_at >= (SELECT expires_at FROM oauth_refresh_lineage WHERE digest = ?)",
                       {grant_id, digest_bytes(digest), digest_bytes(digest)});
  if (!rows) return make_err(rows.error());
  std::optional<Successor> found;
  // Say the presented token expires at 5000. One other row at 6000 is its successor and is
  // returned; rows at 6000 and 7000 mean the successor was rotated too, and the second row makes
  // the result empty. With no other row the loop ends at once, empty as well.
  for (int count = 0;; ++count) {
    auto stepped = rows->step();
    if (!stepped) return make_err(StoreError::Unavailable);
    if (!*stepped) return found;
    if (count > 0) return std::optional<Successor>();
    const std::vector<std::uint8_t> bytes = rows->column_blob(0);
    // A blob of another length cannot be copied into a digest. It is treated as no successor,
    // which makes the caller revoke the grant.
    if (bytes.size() != Blake3Digest{}.size()) return std::optional<Successor>();
    Successor successor;
    std::copy(bytes.begin(), bytes.end(), successor.digest.begin());
    successor.used = rows->column_int64(1) != 0;
    successor.expires_at_ms = rows->column_int64(2);
    found = successor;
  }
}

Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::answer_reuse_from_lineage(const Blake3Digest& digest,
                                                                                   const std::string& grant_id,
                                                                                   const GrantCheck& check,
                                                                                   std::int64_t now) {
  // The rotation's answer is gone with the process that gave it (its
  // successor is kept only as a digest), but the lineage still tells when
  // it was given and whether its successor has been used. A client whose
  // answer was lost to the restart gets the same grant back, the unused
  // successor replaced by a new one of the same expiry; a successor already
  // used, or the grace over, ends the grant as before.
  auto successor = successor_of(digest, grant_id);
  if (!successor) return make_err(TokenGrantError::Unavailable);
  if (!*successor || (*successor)->used) return revoke_replayed(grant_id);
  // A row expires one lifetime after it was written, so the time of the rotation can be worked
  // back: with a lifetime of 1000 and an expiry of 1700 it was at 700. The replacement below takes
  // over the same expiry, so answering a replay does not start a new grace.
  const std::int64_t rotated_at = (*successor)->expires_at_ms - kRefreshTokenLifetimeMs;
  if (now - rotated_at >= kRefreshReuseGraceMs) return revoke_replayed(grant_id);
  auto grant = load_active_grant(grant_id);
  if (!grant) return make_err(TokenGrantError::Unavailable);
  if (!*grant) return make_err(TokenGrantError::InvalidGrant);
  if (auto refused = check(**grant)) {
    if (*refused == TokenGrantError::Unavailable) return make_err(*refused);
    return revoke_replayed(grant_id);
  }
  std::string replacement = random_opaque_token(random_);
  {
    auto transaction = begin(db_);
    if (!transaction) return make_err(TokenGrantError::Unavailable);
    // The condition on `used` guards against another connection rotating the successor since it
    // was read. No row is deleted then, and the request ends as InvalidGrant with no replacement
    // written.
    auto dropped = execute_or_unavailable(db_, "DELETE FROM oauth_refresh_lineage WHERE digest = ? AND used = 0",
                                          {digest_bytes((*successor)->digest)});
    if (!dropped) return make_err(TokenGrantError::Unavailable);
    if (*dropped != 1) return make_err(TokenGrantError::InvalidGrant);
    auto inserted = execute_or_unavailable(
        db_, "INSERT INTO oauth_refresh_lineage (digest, grant_id, used, expires_at) VALUES (?, ?, 0, ?)",
        {digest_bytes(credential_digest(replacement)), grant_id, (*successor)->expires_at_ms});
    if (!inserted || !commit(*transaction)) return make_err(TokenGrantError::Unavailable);
  }
  // Taken before the next statement moves the replacement's text into the answer, which would
  // leave nothing to hash.
  const Blake3Digest replacement_digest = credential_digest(replacement);
  IssuedTokens issued{mint_token_with_digest(authenticated(grant_id, **grant), now), std::move(replacement),
                      kAccessTokenExpiresIn, true};
  // Later replays within the grace get this answer, as they would have the
  // lost one.
  rotations_[digest] = Rotation{grant_id, replacement_digest, issued, rotated_at};
  return issued;
}

// Marks the old token used, writes its successor and updates the grant's activity in one
// transaction, so a failure cannot leave a used token without its successor. The access token and
// the record for replays follow the commit.
Result<IssuedTokens, TokenGrantError> SqliteOAuthStore::rotate_refresh(const Blake3Digest& digest,
                                                                       const AuthenticatedGrant& grant,
                                                                       bool offline_access, std::int64_t now) {
  const std::string& grant_id = grant.grant_id;
  std::optional<std::string> new_refresh;
  {
    auto transaction = begin(db_);
    if (!transaction) return make_err(TokenGrantError::Unavailable);
    // The update is the claim on the token: it matches while `used` is 0, so of two connections
    // presenting the same token one sees a changed row and the other sees none.
    auto marked = execute_or_unavailable(
        db_, "UPDATE oauth_refresh_lineage SET used = 1 WHERE digest = ? AND used = 0", {digest_bytes(digest)});
    if (!marked) return make_err(TokenGrantError::Unavailable);
    if (*marked == 1) {
      if (offline_access) {
        new_refresh = random_opaque_token(random_);
        auto inserted = execute_or_unavailable(
            db_, "INSERT INTO oauth_refresh_lineage (digest, grant_id, used, expires_at) VALUES (?, ?, 0, ?)",
            {digest_bytes(credential_digest(*new_refresh)), grant_id, now + kRefreshTokenLifetimeMs});
        if (!inserted) return make_err(TokenGrantError::Unavailable);
      }
      auto touched = execute_or_unavailable(db_, "UPDATE oauth_grants SET last_active_ms = ? WHERE grant_id = ?",
                                            {now, grant_id});
      if (!touched || !commit(*transaction)) return make_err(TokenGrantError::Unavailable);
      std::optional<Blake3Digest> successor;
      // Hashed here because the next statement moves the token out of new_refresh. The digest is
      // what answer_reuse later uses to see whether the successor has been spent.
      if (new_refresh) successor = credential_digest(*new_refresh);
      IssuedTokens issued{mint_token_with_digest(grant, now), std::move(new_refresh), kAccessTokenExpiresIn,
                          offline_access};
      rotations_[digest] = Rotation{grant_id, successor, issued, now};
      return issued;
    }
    // The transaction must end here: revoke_replayed below begins its own on this connection, and
    // SQLite does not nest them.
    transaction->rollback();
  }
  // Another connection marked the token used in the meantime.
  auto entry = lineage_entry(digest);
  if (!entry) return make_err(TokenGrantError::Unavailable);
  // A row that is still there, marked used and not expired means someone else rotated the token,
  // so this is handled as a replay. A row that is gone or expired gives InvalidGrant and leaves
  // the grant alone.
  if (*entry && (*entry)->used == 1 && now < (*entry)->expires_at_ms) return revoke_replayed(grant_id);
  return make_err(TokenGrantError::InvalidGrant);
}

// Finds the grant of a live access token, or nothing when the token is unknown or expired. The
// table is not stored, so access tokens issued before a restart are unknown here and their clients
// have to refresh.
Result<std::optional<AuthenticatedGrant>, StoreError> SqliteOAuthStore::authenticate_access(std::string_view token,
                                                                                            std::int64_t now) {
  const Blake3Digest digest = credential_digest(token);
  std::optional<AuthenticatedGrant> grant;
  {
    // Only the access table's lock, never the store's, which is held
    // across synced writes: a live token in the table belongs to an active
    // grant, as every revocation drops its grants' tokens once it commits
    // and grant rows are only ever deleted when no token is left.
    std::lock_guard access_guard(access_lock_);
    auto found = access_.find(digest);
    if (found == access_.end()) return grant;
    // An expired entry is removed on sight instead of waiting for the next sweep, with the same
    // bound: expiry equal to `now` is already too late.
    if (now >= found->second.expires_at_ms) {
      access_.erase(found);
      return grant;
    }
    // Copied while the lock is held, as a revocation on another thread may erase the entry as soon
    // as it is released.
    grant = found->second.grant;
  }
  // Written later with every other grant's: a request never waits for it.
  last_active_->note(grant->grant_id, now);
  return grant;
}

// A failed write is not reported to the caller.
void SqliteOAuthStore::flush_activity() { (void)last_active_->write_now(); }

// Looks without leaving a trace: unlike authenticate_access it neither removes an expired entry
// nor notes activity on the grant.
bool SqliteOAuthStore::access_is_live(std::string_view token, std::int64_t now) {
  const Blake3Digest digest = credential_digest(token);
  std::lock_guard access_guard(access_lock_);
  auto found = access_.find(digest);
  return found != access_.end() && now < found->second.expires_at_ms;
}

// ---- grants ----

Result<bool, StoreError> SqliteOAuthStore::revoke_grant(std::string_view grant_id) {
  // This is the entry for callers that do not hold lock_. Code already under the lock, such as
  // revoke_replayed, calls the helper below directly.
  std::lock_guard guard(lock_);
  return revoke_grant_in_transaction(grant_id);
}

// Runs under the caller's lock_. False means that no active grant had this id; refresh rows and
// tokens still held under the id are dropped all the same.
Result<bool, StoreError> SqliteOAuthStore::revoke_grant_in_transaction(std::string_view grant_id) {
  auto revoked = revoke_grant_set({std::string(grant_id)});
  if (!revoked) return make_err(revoked.error());
  return *revoked > 0;
}

// Revokes the whole set in one transaction, or nothing: a failure on the third grant returns
// before the commit and before memory is touched. The count covers grants that were active until
// now, so an id listed twice counts once and an empty list gives 0.
Result<std::uint64_t, StoreError> SqliteOAuthStore::revoke_grant_set(const std::vector<std::string>& grant_ids) {
  std::uint64_t count = 0;
  {
    auto transaction = begin(db_);
    if (!transaction) return make_err(transaction.error());
    for (const std::string& grant_id : grant_ids) {
      auto changed = execute_or_unavailable(
          db_, "UPDATE oauth_grants SET state = 'revoked' WHERE grant_id = ? AND state = 'active'", {grant_id});
      if (!changed) return make_err(changed.error());
      count += static_cast<std::uint64_t>(*changed);
      // With the lineage gone, the grant's refresh tokens are unknown from here on: refresh
      // refuses them at its first lookup.
      auto deleted = execute_or_unavailable(db_, "DELETE FROM oauth_refresh_lineage WHERE grant_id = ?", {grant_id});
      if (!deleted) return make_err(deleted.error());
    }
    if (auto committed = commit(*transaction); !committed) return make_err(committed.error());
  }
  // This must follow the commit. Dropping the tokens earlier would cut off clients of a grant that
  // is still active if the commit then failed.
  drop_access_tokens_of(grant_ids);
  return count;
}

// The caller holds lock_, which covers exchanged_ and rotations_; access_ needs its own lock as
// well, because authenticate_access reads it without lock_. Codes are left alone, since a code has
// no grant until it is exchanged.
void SqliteOAuthStore::drop_access_tokens_of(const std::vector<std::string>& grant_ids) {
  const std::set<std::string, std::less<>> chosen(grant_ids.begin(), grant_ids.end());
  {
    std::lock_guard access_guard(access_lock_);
    std::erase_if(access_, [&](const auto& entry) { return chosen.contains(entry.second.grant.grant_id); });
  }
  std::erase_if(exchanged_, [&](const auto& entry) { return chosen.contains(entry.second.grant_id); });
  std::erase_if(rotations_, [&](const auto& entry) { return chosen.contains(entry.second.grant_id); });
}

// Returns the first column of each row as text. All rows are read before it returns, so callers
// can go on to write without a half-read statement open on the connection. Integers come as text
// too: remove_client compares built_in with "1".
Result<std::vector<std::string>, StoreError> SqliteOAuthStore::read_texts(const char* sql,
                                                                          std::optional<std::string_view> argument) {
  auto statement = argument ? prepared(db_, sql, {*argument}) : prepared(db_, sql, {});
  if (!statement) return make_err(statement.error());
  std::vector<std::string> texts;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return make_err(StoreError::Unavailable);
    if (!*stepped) return texts;
    texts.push_back(statement->column_text(0));
  }
}

// Collects the ids first and then revokes them as one set, because memory is cleaned up by grant
// id. The two calls after this one work the same way with a narrower selection.
Result<std::uint64_t, StoreError> SqliteOAuthStore::revoke_all_grants() {
  std::lock_guard guard(lock_);
  auto ids = read_texts("SELECT grant_id FROM oauth_grants WHERE state = 'active'", std::nullopt);
  if (!ids) return make_err(ids.error());
  return revoke_grant_set(*ids);
}

Result<std::uint64_t, StoreError> SqliteOAuthStore::revoke_grants_of_source(std::string_view source_client_id) {
  std::lock_guard guard(lock_);
  auto ids = read_texts("SELECT grant_id FROM oauth_grants WHERE state = 'active' AND source_client_id = ?",
                        source_client_id);
  if (!ids) return make_err(ids.error());
  return revoke_grant_set(*ids);
}

Result<std::uint64_t, StoreError> SqliteOAuthStore::revoke_grants_off_resource(std::string_view resource) {
  std::lock_guard guard(lock_);
  // Compares the stored resource as text: with "b/mcp" passed in, an active grant for "a/mcp" is
  // revoked and one for "b/mcp" stays.
  auto ids = read_texts("SELECT grant_id FROM oauth_grants WHERE state = 'active' AND resource <> ?", resource);
  if (!ids) return make_err(ids.error());
  return revoke_grant_set(*ids);
}

Result<std::optional<GrantState>, StoreError> SqliteOAuthStore::grant_state(std::string_view grant_id) {
  std::lock_guard guard(lock_);
  auto states = read_texts("SELECT state FROM oauth_grants WHERE grant_id = ?", grant_id);
  if (!states) return make_err(states.error());
  // No row is not the same as revoked: a sweep deletes active grants that can no longer be used,
  // and may purge revoked ones, so an id that once existed can give nothing here.
  if (states->empty()) return std::optional<GrantState>();
  if (states->front() == "active") return std::optional<GrantState>(GrantState::Active);
  return std::optional<GrantState>(GrantState::Revoked);
}

Result<std::vector<GrantSummary>, StoreError> SqliteOAuthStore::list_grants(
    std::string_view resource, const std::optional<std::string>& source_client_id) {
  std::lock_guard guard(lock_);
  constexpr const char* kAll =
      "SELECT grant_id, source_client_id, oauth_client_id, scope, resource, created_at_ms, last_active_ms "
      "FROM oauth_grants WHERE state = 'active' AND resource = ? ORDER BY created_at_ms, grant_id";
  constexpr const char* kOfSource =
      "SELECT grant_id, source_client_id, oauth_client_id, scope, resource, created_at_ms, last_active_ms "
      "FROM oauth_grants WHERE state = 'active' AND resource = ? AND source_client_id = ? "
      "ORDER BY created_at_ms, grant_id";
  // Both queries must return the same columns in the same order, as the one loop below reads them
  // by position. The id breaks ties between grants created in the same millisecond, which keeps
  // the order stable from call to call.
  auto statement = source_client_id ? prepared(db_, kOfSource, {resource, std::string_view(*source_client_id)})
                                    : prepared(db_, kAll, {resource});
  if (!statement) return make_err(statement.error());
  std::vector<GrantSummary> grants;
  while (true) {
    auto stepped = statement->step();
    if (!stepped) return make_err(StoreError::Unavailable);
    if (!*stepped) return grants;
    // Read ahead because it is used twice below: the offline scope is shown as stored, and other
    // text is shown as plain "mcp".
    const std::string scope = statement->column_text(3);
    GrantSummary grant{statement->column_text(0), statement->column_text(1), statement->column_text(2),
                       scope == "mcp offline_access" ? scope : "mcp", statement->column_text(4),
                       statement->column_int64(5), statement->column_int64(6)};
    // Activity not yet written is the newer one.
    if (auto noted = last_active_->noted(grant.grant_id)) grant.last_active_ms = std::max(grant.last_active_ms, *noted);
    grants.push_back(std::move(grant));
  }
}

// Counts what is held now without sweeping, so expired codes and tokens not yet removed are
// included. A count that cannot be read shows as 0, so a 0 for the rows may also mean a store
// failure.
StoreStats SqliteOAuthStore::stats() {
  std::lock_guard guard(lock_);
  StoreStats stats;
  stats.pending_codes = codes_.size();
  {
    std::lock_guard access_guard(access_lock_);
    stats.live_access_tokens = access_.size();
  }
  auto grants = count_rows("SELECT COUNT(*) FROM oauth_grants");
  stats.grant_rows = grants ? *grants : 0;
  auto lineage = count_rows("SELECT COUNT(*) FROM oauth_refresh_lineage");
  stats.refresh_lineage_rows = lineage ? *lineage : 0;
  return stats;
}

Result<std::uint64_t, StoreError> SqliteOAuthStore::count_rows(const char* sql) {
  auto statement = prepared(db_, sql, {});
  if (!statement) return make_err(statement.error());
  auto stepped = statement->step();
  // COUNT(*) gives one row even for an empty table, so no row at all is treated as a failure and
  // not as zero.
  if (!stepped || !*stepped) return make_err(StoreError::Unavailable);
  return static_cast<std::uint64_t>(statement->column_int64(0));
}

// Adds the lineage rows, used ones included, to the access tokens in memory: 10 rows and 4 tokens
// make 14. Used rows count until they expire or their grant is revoked, so frequent refreshing
// brings a store closer to its limit.
Result<std::uint64_t, StoreError> SqliteOAuthStore::count_credentials() {
  auto rows = count_rows("SELECT COUNT(*) FROM oauth_refresh_lineage");
  if (!rows) return make_err(rows.error());
  std::lock_guard access_guard(access_lock_);
  return *rows + access_.size();
}

// An unknown grant and a revoked one both give nothing, so callers need no separate test of the
// state. The values are passed by position: the columns selected must stay in the order of Grant's
// fields.
Result<std::optional<Grant>, StoreError> SqliteOAuthStore::load_active_grant(std::string_view grant_id) {
  auto statement = prepared(db_,
                            "SELECT source_client_id, source_credential_revision, oauth_client_id, scope, resource, "
                            "created_at_ms, last_active_ms FROM oauth_grants WHERE grant_id = ? AND state = 'active'",
                            {grant_id});
  if (!statement) return make_err(statement.error());
  auto stepped = statement->step();
  if (!stepped) return make_err(StoreError::Unavailable);
  if (!*stepped) return std::optional<Grant>();
  return std::optional<Grant>(Grant{statement->column_text(0), statement->column_int64(1), statement->column_text(2),
                                    statement->column_text(3), statement->column_text(4), statement->column_int64(5),
                                    statement->column_int64(6)});
}

// Keeps three outcomes apart: an error when the store cannot be read, an empty value when the
// digest is unknown, and the entry otherwise. The statement ends with the call, so no open read is
// left behind for a later write.
Result<std::optional<LineageEntry>, StoreError> SqliteOAuthStore::lineage_entry(const Blake3Digest& digest) {
  auto statement =
      prepared(db_, "SELECT used, expires_at FROM oauth_refresh_lineage WHERE digest = ?", {digest_bytes(digest)});
  if (!statement) return make_err(statement.error());
  auto stepped = statement->step();
  if (!stepped) return make_err(StoreError::Unavailable);
  if (!*stepped) return std::optional<LineageEntry>();
  return std::optional<LineageEntry>(LineageEntry{statement->column_int64(0), statement->column_int64(1)});
}

// Removes what has expired, in memory first and then in SQLite, and with it the grants that
// nothing can use any more. The caller holds lock_ and has no transaction open: the deletions
// commit one by one, so after a failure the earlier ones stand and the next sweep takes up the
// rest.
Status<StoreError> SqliteOAuthStore::sweep_expired(std::int64_t now) {
  std::erase_if(codes_, [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
  // Collects the grants that still have something to present: a live access token, or an unused
  // refresh token added further down. The set has to be complete before the loop over the active
  // grants, which deletes those not in it.
  std::set<std::string, std::less<>> usable;
  {
    std::lock_guard access_guard(access_lock_);
    std::erase_if(access_, [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
    for (const auto& entry : access_) usable.insert(entry.second.grant.grant_id);
  }
  std::erase_if(exchanged_, [now](const auto& entry) { return entry.second.expires_at_ms <= now; });
  std::erase_if(rotations_,
                [now](const auto& entry) { return now - entry.second.rotated_at_ms >= kRefreshReuseGraceMs; });
  // This goes before the unused tokens are read, so that an expired one no longer keeps its grant
  // alive.
  auto expired = execute_or_unavailable(db_, "DELETE FROM oauth_refresh_lineage WHERE expires_at <= ?", {now});
  if (!expired) return make_err(expired.error());
  auto unused = read_texts("SELECT grant_id FROM oauth_refresh_lineage WHERE used = 0", std::nullopt);
  if (!unused) return make_err(unused.error());
  usable.insert(unused->begin(), unused->end());
  auto active = read_texts("SELECT grant_id FROM oauth_grants WHERE state = 'active'", std::nullopt);
  if (!active) return make_err(active.error());
  // Such a grant is deleted, not marked revoked. After a restart the access table is empty, so a
  // grant without offline access goes at the first sweep, while one with an unused refresh token
  // stays.
  for (const std::string& grant_id : *active) {
    if (usable.contains(grant_id)) continue;
    auto deleted = execute_or_unavailable(
        db_, "DELETE FROM oauth_grants WHERE grant_id = ? AND state = 'active'", {std::string_view(grant_id)});
    if (!deleted) return make_err(deleted.error());
  }
  auto rows = count_rows("SELECT COUNT(*) FROM oauth_grants");
  if (!rows) return make_err(rows.error());
  // Revoked rows are kept until the table is full: with a limit of 100, the sweep that counts 100
  // rows purges the revoked ones. If all of them are active nothing is gained, and exchange_code
  // then refuses the new grant.
  if (*rows >= limits_.max_grants) {
    auto purged = execute_or_unavailable(db_, "DELETE FROM oauth_grants WHERE state = 'revoked'", {});
    if (!purged) return make_err(purged.error());
  }
  return Unit{};
}

// ---- client registry ----

Result<std::vector<RegisteredClient>, StoreError> SqliteOAuthStore::read_clients() {
  // Reads the clients and their redirects in two queries and joins them in memory. Built-in
  // clients come first, then the oldest approval. The secret itself is not read, just whether a
  // digest is stored. The caller holds lock_.
  auto clients = prepared(db_,
                          "SELECT client_id, display_name, approved_at_ms, built_in, kind, preregistered_state, "
                          "source_client_id, secret_digest IS NOT NULL FROM oauth_clients "
                          "ORDER BY built_in DESC, approved_at_ms ASC, client_id ASC",
                          {});
  if (!clients) return make_err(clients.error());
  std::vector<RegisteredClient> listed;
  while (true) {
    auto stepped = clients->step();
    if (!stepped) return make_err(StoreError::Unavailable);
    if (!*stepped) break;
    RegisteredClient client;
    client.client_id = clients->column_text(0);
    client.display_name = clients->column_text(1);
    client.approved_at_ms = clients->column_int64(2);
    client.built_in = clients->column_int64(3) == 1;
    client.removable = !client.built_in;
    // Kinds other than "preregistered" are read as Cimd, so a new kind of client needs a case
    // here.
    client.kind = clients->column_text(4) == "preregistered" ? ClientKind::Preregistered : ClientKind::Cimd;
    // A null column leaves the state empty.
    if (auto state = clients->column_optional_text(5)) client.preregistered_state = parse_preregistered_state(*state);
    client.source_client_id = clients->column_optional_text(6);
    client.has_secret = clients->column_int64(7) != 0;
    listed.push_back(std::move(client));
  }
  auto redirects = prepared(
      db_, "SELECT client_id, position, redirect_uri FROM oauth_client_redirects ORDER BY client_id, position", {});
  if (!redirects) return make_err(redirects.error());
  struct RedirectRow {
    std::string client_id;
    std::int64_t position;
    std::string redirect_uri;
  };
  std::vector<RedirectRow> rows;
  while (true) {
    auto stepped = redirects->step();
    if (!stepped) return make_err(StoreError::Unavailable);
    if (!*stepped) break;
    rows.push_back({redirects->column_text(0), redirects->column_int64(1), redirects->column_text(2)});
  }
  // SQLite's collation of the rows is not trusted to be byte order.
  std::stable_sort(rows.begin(), rows.end(), [](const RedirectRow& a, const RedirectRow& b) {
    // Orders by client and then by position, so the join below appends a client's redirects in the
    // order of their positions.
    return a.client_id != b.client_id ? a.client_id < b.client_id : a.position < b.position;
  });
  for (auto& client : listed) {
    for (const auto& row : rows) {
      if (row.client_id == client.client_id) client.redirect_uris.push_back(row.redirect_uri);
    }
  }
  return listed;
}

Result<std::vector<RegisteredClient>, StoreError> SqliteOAuthStore::list_clients() {
  std::lock_guard guard(lock_);
  return read_clients();
}

// Reads the whole registry and compares the ids here, so the client comes back complete with its
// redirects. add_client's limit on the number of rows keeps the list short.
Result<std::optional<RegisteredClient>, StoreError> SqliteOAuthStore::find_client(std::string_view client_id) {
  std::lock_guard guard(lock_);
  auto clients = read_clients();
  if (!clients) return make_err(clients.error());
  for (auto& client : *clients) {
    if (client.client_id == client_id) return std::optional<RegisteredClient>(std::move(client));
  }
  return std::optional<RegisteredClient>();
}

Result<RegisteredClient, RegistryError> SqliteOAuthStore::add_client(const RegisteredClient& client) {
  std::lock_guard guard(lock_);
  // The duplicate test and the count run inside the transaction, so another connection cannot add
  // the same client, or fill the last place, between the test and the insert.
  auto transaction = begin(db_);
  if (!transaction) return make_err(wrap(transaction.error()));
  auto existing = read_texts("SELECT client_id FROM oauth_clients WHERE client_id = ?", client.client_id);
  if (!existing) return make_err(wrap(existing.error()));
  if (!existing->empty()) return make_err(RegistryError::of(RegistryErrorKind::AlreadyExists));
  auto rows = count_rows("SELECT COUNT(*) FROM oauth_clients");
  if (!rows) return make_err(wrap(rows.error()));
  // The limit is 256 clients: 255 rows let one more in, 256 do not. Built-in clients count too.
  if (*rows > 255) return make_err(RegistryError::of(RegistryErrorKind::Capacity));
  // Five values for seven marks: the last two may be null, which Param cannot express, so they are
  // bound by index below. A column added to the list would shift those indexes 6 and 7.
  auto statement = prepared(db_,
                            "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in, "
                            "source_client_id, preregistered_state) VALUES (?, ?, ?, ?, ?, ?, ?)",
                            {client.client_id, client.kind == ClientKind::Preregistered ? "preregistered" : "cimd",
                             client.display_name, client.approved_at_ms, std::int64_t{client.built_in ? 1 : 0}});
  if (!statement) return make_err(wrap(statement.error()));
  std::optional<std::string> state;
  if (client.preregistered_state) state = std::string(preregistered_state_text(*client.preregistered_state));
  if (!statement->bind_optional_text(6, client.source_client_id) || !statement->bind_optional_text(7, state) ||
      !statement->run()) {
    return make_err(wrap(StoreError::Unavailable));
  }
  // Positions start at 0 and follow the order of the list given, which read_clients restores.
  for (std::size_t position = 0; position < client.redirect_uris.size(); ++position) {
    auto inserted = execute_or_unavailable(
        db_, "INSERT INTO oauth_client_redirects (client_id, position, redirect_uri) VALUES (?, ?, ?)",
        {client.client_id, static_cast<std::int64_t>(position), client.redirect_uris[position]});
    if (!inserted) return make_err(wrap(inserted.error()));
  }
  if (auto committed = commit(*transaction); !committed) return make_err(wrap(committed.error()));
  return client;
}

// Refuses to remove a built-in client. An unknown id is no error: no row is deleted and the result
// is false.
Result<bool, RegistryError> SqliteOAuthStore::remove_client(std::string_view client_id) {
  std::lock_guard guard(lock_);
  auto transaction = begin(db_);
  if (!transaction) return make_err(wrap(transaction.error()));
  auto built_in = read_texts("SELECT built_in FROM oauth_clients WHERE client_id = ?", client_id);
  if (!built_in) return make_err(wrap(built_in.error()));
  if (!built_in->empty() && built_in->front() == "1") {
    return make_err(RegistryError::of(RegistryErrorKind::BuiltInProtected));
  }
  auto deleted = execute_or_unavailable(db_, "DELETE FROM oauth_clients WHERE client_id = ?", {client_id});
  if (!deleted) return make_err(wrap(deleted.error()));
  if (auto committed = commit(*transaction); !committed) return make_err(wrap(committed.error()));
  return *deleted > 0;
}

// The caller holds lock_. Nothing means that no such client is registered.
Result<std::optional<std::string>, StoreError> SqliteOAuthStore::client_kind(std::string_view client_id) {
  auto kinds = read_texts("SELECT kind FROM oauth_clients WHERE client_id = ?", client_id);
  if (!kinds) return make_err(kinds.error());
  if (kinds->empty()) return std::optional<std::string>();
  return std::optional<std::string>(kinds->front());
}

Result<PendingCallback, RegistryError> SqliteOAuthStore::note_pending_callback(std::string_view client_id,
                                                                               std::string_view redirect_uri,
                                                                               std::int64_t now,
                                                                               PendingNote note) {
  std::lock_guard guard(lock_);
  auto kind = client_kind(client_id);
  if (!kind) return make_err(wrap(kind.error()));
  // An empty optional is unequal to the text, so an unknown client and one of another kind get the
  // same answer.
  if (*kind != "preregistered") return make_err(RegistryError::of(RegistryErrorKind::NotPending));
  auto noted = pending_.note_pending(client_id, redirect_uri, now, note);
  // Reached for a callback that was asked for and found no room; one noted for approval is not
  // turned away by the limits.
  if (!noted) return make_err(RegistryError::of(RegistryErrorKind::Capacity));
  return std::move(*noted);
}

Result<std::vector<PendingCallback>, StoreError> SqliteOAuthStore::list_pending_callbacks(std::int64_t now) {
  std::lock_guard guard(lock_);
  return pending_.list_live(now);
}

// A client may have 16 redirects. With 15 stored there is room for another; with 16 there is room
// just for one that is already among them, as approving it adds no row. The sum over no rows is
// null in SQL, so COALESCE turns it into 0 for a client without redirects.
Result<bool, StoreError> SqliteOAuthStore::redirect_room(std::string_view client_id, std::string_view redirect_uri) {
  auto statement = prepared(db_,
                            "SELECT COUNT(*), COALESCE(SUM(redirect_uri = ?), 0) FROM oauth_client_redirects "
                            "WHERE client_id = ?",
                            {redirect_uri, client_id});
  if (!statement) return make_err(statement.error());
  auto stepped = statement->step();
  if (!stepped || !*stepped) return make_err(StoreError::Unavailable);
  const bool already = statement->column_int64(1) > 0;
  return already || statement->column_int64(0) < 16;
}

Status<StoreError> SqliteOAuthStore::approve_redirect(const PendingCallback& entry) {
  auto transaction = begin(db_);
  if (!transaction) return make_err(transaction.error());
  // The new redirect goes after the highest position: 0, 1 and 4 stored give 5, none stored gives
  // 0. A redirect that is already there inserts nothing and still succeeds. The numbered marks let
  // two values serve all five places.
  auto inserted = execute_or_unavailable(
      db_,
      "INSERT INTO oauth_client_redirects (client_id, position, redirect_uri) "
      "SELECT ?1, (SELECT COALESCE(MAX(position) + 1, 0) FROM oauth_client_redirects WHERE client_id = ?1), ?2 "
      "WHERE NOT EXISTS (SELECT 1 FROM oauth_client_redirects WHERE client_id = ?1 AND redirect_uri = ?2)",
      {entry.client_id, entry.redirect_uri});
  if (!inserted) return make_err(inserted.error());
  // This moves a client out of waiting for its first callback and no further: a disabled client
  // matches no row and stays disabled. Sharing the transaction with the insert keeps a client from
  // turning active without its redirect.
  auto activated = execute_or_unavailable(db_,
                                          "UPDATE oauth_clients SET preregistered_state = 'active' "
                                          "WHERE client_id = ? AND preregistered_state = 'pending_callback'",
                                          {entry.client_id});
  if (!activated) return make_err(activated.error());
  return commit(*transaction);
}

Result<PendingCallback, RegistryError> SqliteOAuthStore::resolve_pending_callback(std::string_view request_id,
                                                                                  bool approve, std::int64_t now) {
  std::lock_guard guard(lock_);
  auto entry = pending_.find_pending(request_id, now);
  if (!entry) return make_err(RegistryError::of(RegistryErrorKind::NotPending));
  // Room is checked before the entry is taken, so a refusal for Capacity leaves it pending and it
  // can be approved later. A denial needs no room and writes nothing to SQLite.
  if (approve) {
    auto room = redirect_room(entry->client_id, entry->redirect_uri);
    if (!room) return make_err(wrap(room.error()));
    if (!*room) return make_err(RegistryError::of(RegistryErrorKind::Capacity));
  }
  auto taken = pending_.take(request_id, now);
  if (!taken) return make_err(RegistryError::of(RegistryErrorKind::NotPending));
  if (approve) {
    if (auto approved = approve_redirect(*taken); !approved) return make_err(wrap(approved.error()));
  }
  return std::move(*taken);
}

Status<RegistryError> SqliteOAuthStore::set_preregistered_state(std::string_view client_id,
                                                                PreregisteredState state) {
  std::lock_guard guard(lock_);
  auto changed = execute_or_unavailable(
      db_, "UPDATE oauth_clients SET preregistered_state = ? WHERE client_id = ? AND kind = 'preregistered'",
      {preregistered_state_text(state), client_id});
  if (!changed) return make_err(wrap(changed.error()));
  // SQLite counts a matched row even when the value stays the same, so setting the current state
  // again succeeds. Zero means the id is unknown or belongs to another kind of client.
  if (*changed == 0) return make_err(RegistryError::of(RegistryErrorKind::NotPending));
  return Unit{};
}

// ---- client secrets ----

Result<std::string, RegistryError> SqliteOAuthStore::rotate_client_secret(std::string_view client_id,
                                                                          std::int64_t now) {
  // The secret and its salt are made and hashed before the lock is taken, so other store calls do
  // not wait for that. Each rotation draws a new salt.
  SecretText secret(random_opaque_token(random_));
  SecretSalt salt{};
  random_.fill(salt);
  const Blake3Digest digest = client_secret_digest(salt, secret.view());

  std::lock_guard guard(lock_);
  auto transaction = begin(db_);
  if (!transaction) return make_err(wrap(transaction.error()));
  auto row = prepared(db_, "SELECT kind, secret_generation FROM oauth_clients WHERE client_id = ?", {client_id});
  if (!row) return make_err(wrap(row.error()));
  auto stepped = row->step();
  if (!stepped) return make_err(wrap(StoreError::Unavailable));
  if (!*stepped || row->column_text(0) != "preregistered") {
    return make_err(RegistryError::of(RegistryErrorKind::NotPending));
  }
  // The first secret is generation 1; after that a stored 4 becomes 5. The largest value is
  // refused, as adding 1 to it would overflow.
  std::int64_t generation = 1;
  if (row->column_type(1) != sqlite::ColumnType::Null) {
    const std::int64_t stored = row->column_int64(1);
    if (stored == std::numeric_limits<std::int64_t>::max()) {
      return make_err(RegistryError::of(RegistryErrorKind::Capacity));
    }
    generation = stored + 1;
  }
  // Digest and salt are replaced together, as one is useless without the other. From the commit
  // on, the previous secret no longer verifies.
  auto updated = execute_or_unavailable(
      db_,
      "UPDATE oauth_clients SET secret_digest = ?, secret_salt = ?, secret_digest_version = 1, "
      "secret_generation = ?, credential_created_at_ms = ? WHERE client_id = ?",
      {digest_bytes(digest), std::vector<std::uint8_t>(salt.begin(), salt.end()), generation, now, client_id});
  if (!updated) return make_err(wrap(updated.error()));
  if (auto committed = commit(*transaction); !committed) return make_err(wrap(committed.error()));
  // The clear secret leaves here once: the table holds its digest and salt, so it cannot be shown
  // again, just replaced.
  return std::string(secret.view());
}

// False covers an unknown client, another kind, a disabled one, one without a secret and a wrong
// secret alike. An error is kept for a store that cannot be read, so callers can tell a refusal
// from a failure.
Result<bool, StoreError> SqliteOAuthStore::verify_client_secret(std::string_view client_id, std::string_view secret) {
  std::lock_guard guard(lock_);
  auto row = prepared(
      db_, "SELECT kind, preregistered_state, secret_digest, secret_salt FROM oauth_clients WHERE client_id = ?",
      {client_id});
  if (!row) return make_err(row.error());
  auto stepped = row->step();
  if (!stepped) return make_err(StoreError::Unavailable);
  if (!*stepped || row->column_text(0) != "preregistered") return false;
  // A null state is not equal to "disabled" and goes on to the check, as does a client still
  // waiting for its first callback.
  if (row->column_optional_text(1) == std::optional<std::string>("disabled")) return false;
  // add_client stores neither column, so a client whose secret was never set by
  // rotate_client_secret is refused here, before there is anything to compare.
  if (row->column_type(2) == sqlite::ColumnType::Null || row->column_type(3) == sqlite::ColumnType::Null) return false;
  const std::vector<std::uint8_t> stored = row->column_blob(2);
  const std::vector<std::uint8_t> salt = row->column_blob(3);
  return client_secret_digest_matches(salt, secret, stored);
}

}  // namespace ombrix::oauth
