// The client token manager over a real migrated domain database, and the
// credential set it keeps.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "client_tokens/token_manager.h"
#include "mcp/tests/domain_db_fixture.h"
#include "mcp/tests/mcp_test_support.h"

namespace ombrix::mcp::testing {
namespace {

using client_tokens::TokenManager;
using oauth::ClientTokenStatus;
using Status = ClientTokenStatus::Kind;

// Each test gets its own database, a hand-moved clock and a locked credential set. The set is
// passed to the manager by value, yet its copies share one state, so the tests watch through
// credentials what the manager publishes. The manager is built from the clock and the set, so both
// are declared before it.
struct ManagerTest : ::testing::Test {
  MigratedDomainDb db;
  ManualClock clock{1700000000000};
  ClientCredentialSet credentials = ClientCredentialSet::new_locked();
  TokenManager manager{credentials, clock};

  void start() { ASSERT_TRUE(manager.start(db.open()).ok()); }
  // Throws on a refusal, because a fatal assertion cannot be used in a function that returns a
  // value; the test framework reports the exception as a failure of the calling test.
  ClientTokenIssueResult create(std::string name, bool oauth = false) {
    auto created = manager.create_token(CreateClientTokenInput{std::move(name), oauth});
    if (!created) throw std::runtime_error(created.error().message);
    return std::move(created).value();
  }
};

// Without a connection the four registry calls answer the same refusal, while the two questions
// answer Unavailable because the set is still locked.
TEST_F(ManagerTest, NothingWorksBeforeTheStart) {
  EXPECT_TRUE(credentials.is_locked());
  // The texts are spelled out here rather than looked up by key, so an edit to the message tables
  // shows up as a failure.
  const ErrorEnvelope not_ready =
      ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, "Token 运行时尚未就绪", "请等待运行时启动完成后重试");
  EXPECT_EQ(manager.list_tokens().error(), not_ready);
  EXPECT_EQ(manager.create_token(CreateClientTokenInput{"x", false}).error(), not_ready);
  EXPECT_EQ(manager.rotate_token(RotateClientTokenInput{"clt_x"}).error(), not_ready);
  EXPECT_EQ(manager.revoke_token(RevokeClientTokenInput{"clt_x"}).error(), not_ready);
  EXPECT_EQ(manager.resolve_bearer("x").kind, Status::Unavailable);
  EXPECT_EQ(manager.client_state("clt_x").kind, Status::Unavailable);
}

TEST_F(ManagerTest, CreatedTokensAuthenticateAndAreShownOnce) {
  start();
  EXPECT_FALSE(credentials.is_locked());
  const ClientTokenIssueResult issued = create("Claude Desktop");
  EXPECT_EQ(issued.metadata.client_id.rfind("clt_", 0), 0u);
  // 4 characters of prefix and 36 of UUID text make 40.
  EXPECT_EQ(issued.metadata.client_id.size(), 40u);
  EXPECT_EQ(issued.metadata.created_at, "1700000000000");
  EXPECT_FALSE(issued.tunnel_url);
  EXPECT_EQ(issued.plaintext_token.size(), 43u);
  EXPECT_EQ(credentials.lookup(issued.plaintext_token), issued.metadata.client_id);
  EXPECT_EQ(manager.resolve_bearer(issued.plaintext_token),
            (ClientTokenStatus{Status::Active, issued.metadata.client_id, 1}));
  EXPECT_EQ(manager.resolve_bearer("").kind, Status::Invalid);

  // The two times that are not set are left out of the JSON altogether, not written as null.
  const std::string listed = result_json_text(*manager.list_tokens());
  EXPECT_EQ(listed, R"({"items":[{"clientId":")" + issued.metadata.client_id +
                        R"(","displayName":"Claude Desktop","state":"active","createdAt":"1700000000000"}]})");
  EXPECT_EQ(listed.find(issued.plaintext_token), std::string::npos);

  // A restarted manager loads the stored digest.
  ClientCredentialSet fresh = ClientCredentialSet::new_locked();
  // A second manager on the same database stands for a restart: it starts with an empty memory, so
  // the token can be recognised only from what the first one stored.
  TokenManager restarted(fresh, clock);
  ASSERT_TRUE(restarted.start(db.open()).ok());
  EXPECT_EQ(fresh.lookup(issued.plaintext_token), issued.metadata.client_id);
}

TEST_F(ManagerTest, RotationAndRevocationTakeEffectAtOnce) {
  start();
  const ClientTokenIssueResult issued = create("Laptop");
  const std::string client_id = issued.metadata.client_id;
  // Moves the clock so that the rotation time differs from the creation time: 1700000000000 + 500.
  clock.advance(500);
  auto rotated = manager.rotate_token(RotateClientTokenInput{client_id});
  ASSERT_TRUE(rotated.ok());
  EXPECT_NE(rotated->plaintext_token, issued.plaintext_token);
  EXPECT_EQ(rotated->metadata.rotated_at, "1700000000500");
  EXPECT_FALSE(credentials.lookup(issued.plaintext_token));
  EXPECT_EQ(manager.resolve_bearer(issued.plaintext_token).kind, Status::Invalid);
  // Rotation keeps the client id and raises its revision from 1 to 2, so a holder of the old
  // revision can tell that the token changed.
  EXPECT_EQ(manager.client_state(client_id), (ClientTokenStatus{Status::Active, client_id, 2}));

  clock.advance(500);
  auto revoked = manager.revoke_token(RevokeClientTokenInput{client_id});
  ASSERT_TRUE(revoked.ok());
  // The revoked record keeps its earlier times; the second advance of 500 gives 1700000001000.
  EXPECT_EQ(result_json_text(*revoked),
            R"({"metadata":{"clientId":")" + client_id +
                R"(","displayName":"Laptop","state":"revoked","createdAt":"1700000000000","rotatedAt":"1700000000500","revokedAt":"1700000001000"}})");
  EXPECT_FALSE(credentials.lookup(rotated->plaintext_token));
  // Only active clients have a revision in memory, so a revoked id is answered like one that never
  // existed.
  EXPECT_EQ(manager.client_state(client_id).kind, Status::Invalid);

  // Revoked and unknown ids share one refusal, so the answer does not tell the two apart.
  const ErrorEnvelope gone = ErrorEnvelope::make(StableErrorCode::InvalidArgument, "clientId 不存在或已撤销",
                                                 "请从 Token 列表选择 active 客户端");
  EXPECT_EQ(manager.revoke_token(RevokeClientTokenInput{client_id}).error(), gone);
  EXPECT_EQ(manager.rotate_token(RotateClientTokenInput{client_id}).error(), gone);
  EXPECT_EQ(manager.rotate_token(RotateClientTokenInput{"clt_unknown"}).error(), gone);
  EXPECT_FALSE(credentials.is_locked()) << "a refused write leaves the set usable";
  // Revocation marks the row and does not delete it, so it is still listed.
  EXPECT_EQ(manager.list_tokens()->items.size(), 1u);
}

TEST_F(ManagerTest, AnOAuthCredentialComesWithAPreregisteredClient) {
  start();
  const ClientTokenIssueResult issued = create("Remote", true);
  // The result does not carry the OAuth client's id, so the test finds it in the database through
  // the source client it was registered for.
  const std::string oauth_id = db.scalar("SELECT client_id FROM oauth_clients WHERE source_client_id = '" +
                                         issued.metadata.client_id + "'");
  EXPECT_EQ(oauth_id.rfind("ocl_", 0), 0u);
  // 16 random bytes are 22 characters of unpadded base64url, and the prefix adds 4.
  EXPECT_EQ(oauth_id.size(), 26u);
  EXPECT_EQ(result_json_text(issued).find("ocl_"), std::string::npos);
}

TEST_F(ManagerTest, TokenWritesNeverTurnAwayAValidToken) {
  start();
  const ClientTokenIssueResult steady = create("Steady");
  std::atomic<bool> writing{true};
  std::atomic<int> lookups{0};
  std::atomic<int> refused{0};
  std::thread client([&] {
    while (writing.load()) {
      ++lookups;
      // A lookup that finds nothing also differs from the id, so both a miss and a wrong client
      // count as refused.
      if (credentials.lookup(steady.plaintext_token) != steady.metadata.client_id) ++refused;
    }
  });
  // Each round makes three writes, and each write rebuilds the whole set: 45 rebuilds while the
  // other thread keeps asking.
  for (int i = 0; i < 15; ++i) {
    const ClientTokenIssueResult other = create("Other " + std::to_string(i));
    ASSERT_TRUE(manager.rotate_token(RotateClientTokenInput{other.metadata.client_id}).ok());
    ASSERT_TRUE(manager.revoke_token(RevokeClientTokenInput{other.metadata.client_id}).ok());
  }
  writing.store(false);
  client.join();
  // Without at least one lookup, a count of zero refusals would prove nothing.
  EXPECT_GT(lookups.load(), 0);
  EXPECT_EQ(refused.load(), 0) << "of " << lookups.load() << " lookups";
}

// The OAuth server asks about a grant's source token on every remote
// request: the answer comes at once while a token write waits for the
// database, and the write's result is what the next question sees.
TEST_F(ManagerTest, QuestionsDoNotWaitForATokenWrite) {
  start();
  const ClientTokenIssueResult kept = create("Kept");
  const std::string client_id = kept.metadata.client_id;
  auto blocker = db.open();
  // BEGIN IMMEDIATE takes SQLite's write lock at once, so the rotation on the manager's own
  // connection has to wait until this transaction ends.
  ASSERT_TRUE(blocker.exec("BEGIN IMMEDIATE"));
  std::atomic<bool> rotated{false};
  std::thread writer([&] { rotated = manager.rotate_token(RotateClientTokenInput{client_id}).ok(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the rotation now waits for the lock
  const auto began = std::chrono::steady_clock::now();
  // Nothing is published until the rotation is stored, so the old token and revision 1 still hold
  // here.
  EXPECT_EQ(manager.client_state(client_id), (ClientTokenStatus{Status::Active, client_id, 1}));
  EXPECT_EQ(manager.resolve_bearer(kept.plaintext_token), (ClientTokenStatus{Status::Active, client_id, 1}));
  // Had the questions needed a lock the writer holds, they would have hung, since the blocker
  // commits only after this check.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(150));
  ASSERT_TRUE(blocker.exec("COMMIT"));
  writer.join();
  ASSERT_TRUE(rotated);
  EXPECT_EQ(manager.client_state(client_id), (ClientTokenStatus{Status::Active, client_id, 2}));
  EXPECT_EQ(manager.resolve_bearer(kept.plaintext_token).kind, Status::Invalid);
}

TEST_F(ManagerTest, StoreFailuresKeepTheSetLockedOnlyWhenTheOutcomeIsUnknown) {
  start();
  const ClientTokenIssueResult kept = create("Kept");
  // The insert itself fails, before any commit, so it is certain that nothing was stored and the
  // published set may stay in use.
  db.exec("CREATE TRIGGER insert_breaker BEFORE INSERT ON client_tokens BEGIN SELECT RAISE(ABORT, 'x'); END;");
  auto unavailable = manager.create_token(CreateClientTokenInput{"Second", false});
  EXPECT_EQ(unavailable.error(),
            ErrorEnvelope::make(StableErrorCode::InternalError, "Token 持久化暂不可用", "请稍后重试"));
  EXPECT_FALSE(credentials.is_locked());
  EXPECT_EQ(credentials.lookup(kept.plaintext_token), kept.metadata.client_id);

  db.exec(
      "DROP TRIGGER insert_breaker;"
      "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE child (parent INTEGER REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER commit_breaker AFTER INSERT ON client_tokens BEGIN INSERT INTO child VALUES (1); END;");
  // The child row points at a parent that does not exist. The deferred foreign key lets the insert
  // pass and is checked only at COMMIT, so this failure comes from the commit and its outcome
  // counts as unknown.
  auto unknown = manager.create_token(CreateClientTokenInput{"Third", false});
  ErrorEnvelope expected = ErrorEnvelope::make(StableErrorCode::InternalError, "Token 持久化提交状态未知",
                                               "请保持运行时锁定并重启应用以重载 Token 状态");
  expected.data_affected = true;
  EXPECT_EQ(unknown.error(), expected);
  EXPECT_TRUE(credentials.is_locked());
  EXPECT_FALSE(credentials.lookup(kept.plaintext_token)) << "every token is refused until a reload";
  // Unavailable, not Invalid: the token is still good in the database, and the manager only cannot
  // vouch for it now.
  EXPECT_EQ(manager.resolve_bearer(kept.plaintext_token).kind, Status::Unavailable);

  // A later successful write reloads the set.
  db.exec("DROP TRIGGER commit_breaker;");
  // Writes depend on the connection and not on the set's lock, so this one goes through, and its
  // reload unlocks the set for the older token too.
  create("Fourth");
  EXPECT_EQ(credentials.lookup(kept.plaintext_token), kept.metadata.client_id);
}

TEST_F(ManagerTest, ATokenTheSetCannotLoadIsRevokedAtOnce) {
  start();
  // The insert also leaves an unreadable row behind, so the reload fails.
  db.exec("CREATE TRIGGER unreadable AFTER INSERT ON client_tokens WHEN NEW.client_id <> 'clt_bad' BEGIN "
          "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
          "created_at_ms) VALUES ('clt_bad', 'x', 1, 'text salt', x'00', 'active', 1); END;");
  // The insert commits, so the failure comes from the reload that follows it, after the token
  // already exists.
  auto created = manager.create_token(CreateClientTokenInput{"Doomed", false});
  ErrorEnvelope expected = ErrorEnvelope::make(StableErrorCode::InternalError, "Token 校验器刷新失败",
                                               "请重启应用以重新加载 Token 状态");
  expected.data_affected = true;
  EXPECT_EQ(created.error(), expected);
  EXPECT_TRUE(credentials.is_locked());
  // Read straight from the database, since the locked set would refuse the token whatever its
  // stored state.
  EXPECT_EQ(db.scalar("SELECT state FROM client_tokens WHERE display_name = 'Doomed'"), "revoked");
}

TEST_F(ManagerTest, AStartThatCannotLoadLeavesTheSetLocked) {
  db.exec("UPDATE client_tokens SET display_name = display_name;"
          "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
          "created_at_ms) VALUES ('clt_bad', 'x', 1, 'text salt', x'00', 'active', 1);");
  // The unreadable row is there before the first load, so start fails before it publishes
  // anything.
  auto started = manager.start(db.open());
  EXPECT_EQ(started.error(),
            ErrorEnvelope::make(StableErrorCode::InternalError, "Token 状态加载失败", "请重启应用后重试"));
  EXPECT_TRUE(credentials.is_locked());
  // A failed start does not keep the connection, so later calls are refused as if it had not been
  // called.
  EXPECT_EQ(manager.list_tokens().error().error_code, StableErrorCode::RuntimeNotReady);
}

}  // namespace
}  // namespace ombrix::mcp::testing
