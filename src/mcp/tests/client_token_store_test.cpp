// The client token store against a real migrated domain database.

#include <gtest/gtest.h>

#include <limits>

#include "core/base64url.h"
#include "mcp/client_token_store.h"
#include "mcp/tests/domain_db_fixture.h"
#include "test_support/contending_writer.h"

namespace ombrix::mcp::testing {
namespace {

using Kind = ClientTokenStoreError::Kind;

// Members are built in declaration order, so the database exists before the connection is opened
// on it, and the connection is closed before the database goes away. Keep `db` first.
struct StoreTest : ::testing::Test {
  MigratedDomainDb db;
  sqlite::Connection connection = db.open();
  ClientTokenStore store;

  // Throws instead of asserting because gtest's ASSERT macros need a function returning void. The
  // fixed display name "name" and the default creation time 1000 reappear in the summaries that
  // later tests expect.
  std::string token_of(const char* client_id, std::int64_t at = 1000) {
    auto issued = store.create(connection, client_id, "name", at);
    if (!issued) throw std::runtime_error("create failed");
    return std::string(issued->token.view());
  }
  // Dereferences the load without checking it, so use it only where loading succeeds; an unknown
  // id throws rather than giving an empty record.
  ClientTokenRecord record_of(std::string_view client_id) {
    auto records = ClientTokenStore::load_all(connection);
    for (auto& record : *records) {
      if (record.client_id == client_id) return record;
    }
    throw std::runtime_error("no record");
  }
  // Folds a verification error and a plain mismatch into the same false. Tests that must tell a
  // corrupt digest from a wrong token call verify_client_token directly.
  bool verifies(std::string_view client_id, std::string_view token) {
    auto verified = verify_client_token(record_of(client_id).digest, token);
    return verified.ok() && *verified;
  }
};

TEST_F(StoreTest, ACreatedTokenIsStoredOnlyAsASaltedDigest) {
  auto issued = store.create(connection, "clt_a", "Laptop", 1700000000000);
  ASSERT_TRUE(issued.ok());
  const std::string token(issued->token.view());
  // 43 characters of unpadded base64url carry 32 bytes: 256 bits at 6 bits a character is 42.67,
  // rounded up.
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(issued->summary, (ClientTokenSummary{"clt_a", "Laptop", ClientTokenState::Active, 1700000000000,
                                                 std::nullopt, std::nullopt, 1}));
  // Reads as a 16-byte salt, a 32-byte digest, digest version 1, state active and revision 1; the
  // final "11" is two IS NULL flags, one for each unset time. The parentheses matter because ||
  // binds tighter than IS NULL.
  EXPECT_EQ(db.scalar("SELECT length(digest_salt) || '/' || length(token_digest) || '/' || digest_version || '/' || "
                      "state || '/' || credential_revision || '/' || (rotated_at_ms IS NULL) || (revoked_at_ms IS "
                      "NULL) FROM client_tokens"),
            "16/32/1/active/1/11");
  // The casts let instr look for the token's text inside the blob columns. Splicing the token into
  // the SQL works because its alphabet, checked above, has no quote character.
  EXPECT_EQ(db.scalar("SELECT count(*) FROM client_tokens WHERE instr(CAST(token_digest AS TEXT), '" + token +
                      "') > 0 OR instr(CAST(digest_salt AS TEXT), '" + token + "') > 0"),
            "0");

  const ClientTokenRecord record = record_of("clt_a");
  // The integer column value 1 is loaded as the string "v1", and times are loaded as decimal
  // strings.
  EXPECT_EQ(record.digest.version, "v1");
  EXPECT_EQ(record.created_at, "1700000000000");
  EXPECT_TRUE(verifies("clt_a", token));
  std::string changed = token;
  // Picks a replacement that is sure to differ: 'A' becomes 'B', anything else becomes 'A'.
  changed[5] = changed[5] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(verifies("clt_a", changed));
  // Input is compared exactly as given, so a trailing newline is not trimmed away.
  EXPECT_FALSE(verifies("clt_a", token + "\n"));
  auto raw = base64url_decode(token);
  EXPECT_FALSE(verifies("clt_a", std::string(raw->begin(), raw->end()))) << "the digest is over the text";
}

// Each digest carries its own random salt, and verification uses that salt, so both accept the
// same text although their bytes differ.
TEST(ClientTokenProof, SameTextDifferentSaltsGiveDifferentDigests) {
  const ClientTokenDigest first = new_client_token_digest("same", os_random_source());
  const ClientTokenDigest second = new_client_token_digest("same", os_random_source());
  EXPECT_NE(first.salt, second.salt);
  EXPECT_NE(first.digest, second.digest);
  EXPECT_TRUE(*verify_client_token(first, "same"));
  EXPECT_TRUE(*verify_client_token(second, "same"));
}

TEST_F(StoreTest, DuplicatesAreRefusedAndLeaveNothingBehind) {
  token_of("clt_a");
  // Snapshot of the only row; comparing it after the refused create shows that neither the name
  // nor the digest was overwritten.
  const std::string digest_before = db.scalar("SELECT hex(token_digest) FROM client_tokens");
  auto again = store.create(connection, "clt_a", "other", 2000);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(db.scalar("SELECT display_name || hex(token_digest) FROM client_tokens"), "name" + digest_before);

  ASSERT_TRUE(store.create_with_oauth_client(connection, "clt_b", "Phone", "ocl_b", 3000).ok());
  EXPECT_EQ(db.scalar("SELECT kind || '/' || display_name || '/' || approved_at_ms || '/' || built_in || '/' || "
                      "source_client_id || '/' || preregistered_state || '/' || (secret_digest IS NULL) FROM "
                      "oauth_clients WHERE client_id = 'ocl_b'"),
            "preregistered/Phone/3000/0/clt_b/pending_callback/1");
  // The token id clt_c is new and only the OAuth id ocl_b collides. The two rows are written as
  // one unit, so the refusal must leave no clt_c token either.
  auto clash = store.create_with_oauth_client(connection, "clt_c", "Tablet", "ocl_b", 4000);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().kind, Kind::AlreadyExists);
  EXPECT_EQ(db.scalar("SELECT count(*) FROM client_tokens WHERE client_id = 'clt_c'"), "0");
  EXPECT_EQ(db.scalar("SELECT count(*) FROM oauth_clients WHERE source_client_id IN ('clt_b', 'clt_c')"), "1");
}

TEST_F(StoreTest, RevocationIsFinal) {
  token_of("clt_a");
  auto revoked = store.revoke(connection, "clt_a", 5000);
  ASSERT_TRUE(revoked.ok());
  // Revoking sets the state and the revocation time 5000 but keeps the creation time and leaves
  // the revision at 1.
  EXPECT_EQ(*revoked, (ClientTokenSummary{"clt_a", "name", ClientTokenState::Revoked, 1000, std::nullopt, 5000, 1}));
  // A second revoke is NotFound, not a silent success, and the first time 5000 is not replaced by
  // 6000.
  auto twice = store.revoke(connection, "clt_a", 6000);
  ASSERT_FALSE(twice.ok());
  EXPECT_EQ(twice.error().kind, Kind::NotFound);
  EXPECT_EQ(db.scalar("SELECT revoked_at_ms FROM client_tokens"), "5000");
  // Rotation answers a revoked client and an unknown one with the same kind, so a revoked token
  // cannot be brought back this way.
  for (const char* client_id : {"clt_a", "clt_none"}) {
    auto rotated = store.rotate(connection, client_id, 7000);
    ASSERT_FALSE(rotated.ok());
    EXPECT_EQ(rotated.error().kind, Kind::NotFound);
  }
  EXPECT_EQ(store.revoke(connection, "clt_none", 1).error().kind, Kind::NotFound);
  EXPECT_EQ(db.scalar("SELECT (rotated_at_ms IS NULL) || credential_revision FROM client_tokens"), "11");
  EXPECT_EQ(record_of("clt_a").revoked_at, "5000");
}

TEST_F(StoreTest, RotationReplacesTheSecretAndRaisesTheRevision) {
  const std::string first = token_of("clt_a");
  auto second = store.rotate(connection, "clt_a", 2000);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->summary.credential_revision, 2);
  auto third = store.rotate(connection, "clt_a", 3000);
  ASSERT_TRUE(third.ok());
  // The creation time stays 1000 while the rotation time holds only the latest rotation, 3000. The
  // revision has gone 1, 2, 3.
  EXPECT_EQ(third->summary, (ClientTokenSummary{"clt_a", "name", ClientTokenState::Active, 1000, 3000,
                                                std::nullopt, 3}));
  // The two numbers are independent: the digest version names the digest format and stays 1, while
  // the revision counts rotations.
  EXPECT_EQ(db.scalar("SELECT digest_version || '/' || credential_revision FROM client_tokens"), "1/3");
  EXPECT_FALSE(verifies("clt_a", first));
  EXPECT_FALSE(verifies("clt_a", second->token.view()));
  EXPECT_TRUE(verifies("clt_a", third->token.view()));

  // This is the largest signed 64-bit value, so there is no next revision. Rotation must refuse
  // before changing anything: the digest and the rotation time 3000 stay as they were.
  db.exec("UPDATE client_tokens SET credential_revision = 9223372036854775807");
  const std::string digest = db.scalar("SELECT hex(token_digest) FROM client_tokens");
  auto at_max = store.rotate(connection, "clt_a", 4000);
  ASSERT_FALSE(at_max.ok());
  EXPECT_EQ(at_max.error().kind, Kind::CorruptCredential);
  EXPECT_EQ(db.scalar("SELECT hex(token_digest) || rotated_at_ms FROM client_tokens"), digest + "3000");
}

TEST_F(StoreTest, ListingAndStateReads) {
  EXPECT_TRUE(ClientTokenStore::list(connection)->empty());
  // Created in the order b, a at the same time, so the expected a, b shows that ties are broken by
  // id. clt_0 would sort first by id but comes last because its time, 2000, is later.
  token_of("clt_b", 1000);
  token_of("clt_a", 1000);
  token_of("clt_0", 2000);
  ASSERT_TRUE(store.revoke(connection, "clt_b", 3000).ok());
  auto listed = ClientTokenStore::list(connection);
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> order;
  for (const auto& summary : *listed) order.push_back(summary.client_id);
  EXPECT_EQ(order, (std::vector<std::string>{"clt_a", "clt_b", "clt_0"}));
  EXPECT_EQ((*listed)[1].state, ClientTokenState::Revoked);

  // An unknown client is a successful read holding an empty optional, not an error; hence the
  // double dereference below.
  EXPECT_FALSE(ClientTokenStore::state_and_revision(connection, "clt_none")->has_value());
  auto state = ClientTokenStore::state_and_revision(connection, "clt_b");
  EXPECT_EQ((*state)->state, ClientTokenState::Revoked);
  EXPECT_EQ((*state)->credential_revision, 1);
  EXPECT_EQ(ClientTokenStore::load_all(connection)->size(), 3u) << "revoked tokens are loaded too";
}

TEST_F(StoreTest, DamagedDigestsNeverMatch) {
  const std::string token = token_of("clt_a");
  // An unsupported version still loads, as "v2", and is refused only when a token is verified
  // against it.
  db.exec("UPDATE client_tokens SET digest_version = 2");
  const ClientTokenRecord v2 = record_of("clt_a");
  EXPECT_EQ(v2.digest.version, "v2");
  EXPECT_EQ(verify_client_token(v2.digest, token).error().kind, Kind::CorruptCredential);

  // Puts the version back to 1 so that the salt, cut from 16 bytes to 15, is the only damage.
  db.exec("UPDATE client_tokens SET digest_version = 1, digest_salt = substr(digest_salt, 1, 15)");
  EXPECT_EQ(verify_client_token(record_of("clt_a").digest, token).error().kind, Kind::CorruptCredential);
  ClientTokenDigest short_digest = new_client_token_digest(token, os_random_source());
  // Valid base64url, but of 31 bytes where a digest has 32.
  short_digest.digest = base64url_encode(std::vector<std::uint8_t>(31, 1));
  EXPECT_EQ(verify_client_token(short_digest, token).error().kind, Kind::CorruptCredential);
  ClientTokenDigest padded = new_client_token_digest(token, os_random_source());
  // A 16-byte salt encodes to 22 characters, so "==" is the correct padding to 24; it is still
  // refused because only the unpadded form counts.
  padded.salt += "==";
  EXPECT_EQ(verify_client_token(padded, token).error().kind, Kind::CorruptCredential);

  // A salt stored as TEXT cannot be read as a digest: the whole load fails.
  db.exec("UPDATE client_tokens SET digest_salt = 'not a blob'");
  EXPECT_EQ(ClientTokenStore::load_all(connection).error().kind, Kind::Unavailable);
}

TEST_F(StoreTest, AFailedCommitIsReportedAsUnknown) {
  // A deferred foreign key is only checked at COMMIT, which then fails.
  db.exec(
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER commit_breaker AFTER INSERT ON client_tokens BEGIN INSERT INTO child VALUES (42); END;");
  // The insert itself succeeds; the trigger's child row points to parent 42, which does not exist,
  // and that surfaces only at COMMIT.
  auto created = store.create(connection, "clt_a", "name", 1000);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind, Kind::CommitUnknown);
  // SQLite leaves the transaction open when COMMIT fails on a deferred key, so the store has to
  // roll back itself or the next create on this connection could not begin.
  EXPECT_FALSE(connection.in_transaction());

  // Now the failure comes at the INSERT, before any COMMIT, so the outcome is known: the kind is
  // Unavailable and SQLite's message is passed through.
  db.exec("DROP TRIGGER commit_breaker;"
          "CREATE TRIGGER insert_breaker BEFORE INSERT ON client_tokens BEGIN SELECT RAISE(ABORT, 'disk on fire'); "
          "END;");
  auto refused = store.create(connection, "clt_a", "name", 1000);
  EXPECT_EQ(refused.error(), (ClientTokenStoreError{Kind::Unavailable, "disk on fire"}));
  EXPECT_FALSE(connection.in_transaction());
  EXPECT_EQ(db.scalar("SELECT count(*) FROM client_tokens"), "0");
}

// Creation, rotation and revocation while another connection keeps writing
// the same database: each waits for the write lock instead of failing.
TEST_F(StoreTest, WritesWaitForAnotherConnectionsWrites) {
  test_support::ContendingWriter writer(db.path, "CREATE TABLE scratch (x INTEGER)", "INSERT INTO scratch VALUES (1)");
  int failed = 0;
  // 60 rounds of three writes make 180 chances to meet the other writer's lock.
  for (int i = 0; i < 60; ++i) {
    const std::string client = "clt_" + std::to_string(i);
    if (!store.create(connection, client, "name", 1000 + i)) ++failed;
    if (!store.rotate(connection, client, 2000 + i)) ++failed;
    if (!store.revoke(connection, client, 3000 + i)) ++failed;
  }
  // Guards against an empty pass: without writes from the other connection there would have been
  // no contention to wait for.
  EXPECT_GT(writer.stop(), 0);
  EXPECT_EQ(writer.failures(), 0);
  EXPECT_EQ(failed, 0);
}

TEST(ClientTokenProof, CanonicalBase64UrlAndConstantTimeComparison) {
  const std::vector<std::uint8_t> bytes{0xfb, 0xff, 0x01};
  // The bits regroup as 62, 63, 60, 1, which are '-', '_', '8', 'B'; the first two are where
  // base64url differs from plain base64.
  EXPECT_EQ(base64url_encode(bytes), "-_8B");
  EXPECT_EQ(base64url_encode(std::vector<std::uint8_t>{0xff}), "_w");
  EXPECT_EQ(*base64url_decode("_w"), std::vector<std::uint8_t>{0xff});
  // In order: nonzero spare bits ("_w" is the one spelling of 0xff), padding, a lone character
  // with only 6 bits, a foreign character, and the plain base64 alphabet.
  for (const char* refused : {"_x", "_w==", "a", "ab$c", "+/8B"}) EXPECT_FALSE(base64url_decode(refused)) << refused;
  EXPECT_EQ(base64url_decode("")->size(), 0u);

  const ClientTokenDigestBytes digest = client_token_digest_bytes(std::vector<std::uint8_t>(16, 0), "t");
  EXPECT_TRUE(digests_equal_constant_time(digest, digest));
  // Shares all 32 leading bytes with the digest, so only the length check can tell them apart; the
  // 31-byte prefix below tests the other direction.
  std::vector<std::uint8_t> longer(digest.begin(), digest.end());
  longer.push_back(0);
  EXPECT_FALSE(digests_equal_constant_time(digest, longer));
  EXPECT_FALSE(digests_equal_constant_time(digest, std::span(digest).first(31)));
  EXPECT_TRUE(is_unique_violation("UNIQUE constraint failed: client_tokens.client_id"));
  EXPECT_FALSE(is_unique_violation("FOREIGN KEY constraint failed"));
}

}  // namespace
}  // namespace ombrix::mcp::testing
