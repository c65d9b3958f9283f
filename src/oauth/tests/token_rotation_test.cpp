// Codes, access tokens and refresh rotation against a real domain database.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "oauth/credentials.h"
#include "oauth/tests/store_test_support.h"
#include "test_support/contending_writer.h"

namespace ombrix::oauth {
namespace {

using testing::accept_code;
using testing::accept_grant;
using testing::code_record;
using testing::kResource;
using testing::StoreFixture;

// Base for the millisecond times passed into the store. Each call is given its own time, so expiry
// and the grace period are reached by adding offsets to this value, not by sleeping.
constexpr std::int64_t kT0 = 1'800'000'000'000;

// A check that returns an error refuses the exchange without spending the code, and a check that
// accepts spends it. The test therefore runs refuse, accept, accept on one code and expects only
// the middle call to succeed.
TEST(CodeExchange, CodeIsExchangedOnceAndRefusedChecksLeaveItUsable) {
  StoreFixture fixture;
  auto code = fixture.store->issue_code(code_record(kT0), kT0);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->size(), 43u);

  // InvalidGrant alone would not show where the refusal came from, because the spent code further
  // down gets the same error. The count proves that the check itself ran, and ran once.
  int checks = 0;
  auto wrong_verifier = fixture.store->exchange_code(
      *code, [&](const CodeRecord&) { ++checks; return std::optional(TokenGrantError::InvalidGrant); }, kT0 + 1);
  ASSERT_FALSE(wrong_verifier);
  EXPECT_EQ(wrong_verifier.error(), TokenGrantError::InvalidGrant);
  EXPECT_EQ(checks, 1);

  // Five minutes are 300'000 ms, so this is the last millisecond in which the code can be
  // exchanged.
  auto first = fixture.store->exchange_code(*code, accept_code(), kT0 + 299'999);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->expires_in, 14400u);
  EXPECT_FALSE(first->refresh_token);
  // The time is the same as in the successful exchange, so the refusal can only come from the code
  // being spent, not from its age.
  auto second = fixture.store->exchange_code(*code, accept_code(), kT0 + 299'999);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), TokenGrantError::InvalidGrant);
}

// The lifetime excludes its end: at exactly kT0 + kCodeLifetimeMs the code is already dead.
// accept_code() would let the request through, so the refusal comes from the store's own expiry
// rule.
TEST(CodeExchange, CodeExpiresAfterFiveMinutesUntried) {
  StoreFixture fixture;
  auto code = fixture.store->issue_code(code_record(kT0), kT0);
  ASSERT_TRUE(code);
  auto late = fixture.store->exchange_code(*code, accept_code(), kT0 + kCodeLifetimeMs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TokenGrantError::InvalidGrant);
}

// Offline access must show in three places at once: the returned tokens, the scope text stored
// with the grant, and the presence of an unused lineage row. A grant without it has no lineage row
// at all.
TEST(CodeExchange, OfflineAccessDecidesScopeAndLineage) {
  struct Case {
    bool offline;
    const char* scope;
    // Kept as text because db.scalar results are compared as strings throughout.
    const char* lineage_rows;
  };
  for (const Case& c : {Case{false, "mcp", "0"}, Case{true, "mcp offline_access", "1"}}) {
    SCOPED_TRACE(c.scope);
    // Each case needs its own database, since the queries below have no filter by grant and would
    // otherwise see the rows of the previous case.
    StoreFixture fixture;
    IssuedTokens issued = fixture.authorise(kT0, c.offline);
    EXPECT_EQ(issued.refresh_token.has_value(), c.offline);
    EXPECT_EQ(issued.offline_access, c.offline);
    EXPECT_EQ(fixture.db.scalar("SELECT scope FROM oauth_grants"), c.scope);
    EXPECT_EQ(fixture.db.scalar("SELECT issuer FROM oauth_grants"), "https://alpha.example");
    EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE used = 0"), c.lineage_rows);
    // Nothing but digests reaches the disk.
    if (issued.refresh_token) {
      // The x'...' literal compares raw digest bytes, so the token has to be hashed here in the
      // same way as the store does it for the count to be 1.
      EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE digest = x'" +
                                  blake3_hex(*issued.refresh_token) + "'"),
                "1");
    }
  }
}

TEST(RefreshRotation, ReplayOfRotatedTokenRevokesTheWholeGrant) {
  StoreFixture fixture;
  IssuedTokens first = fixture.authorise(kT0, true);
  // The grant id has to be fetched while the access token still works; after the revocation
  // grant_of gives an empty string, as the end of this test shows.
  const std::string grant_id = fixture.grant_of(first.access_token, kT0);
  ASSERT_FALSE(grant_id.empty());

  auto second = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 10);
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->refresh_token);
  EXPECT_NE(*second->refresh_token, *first.refresh_token);
  EXPECT_TRUE(second->offline_access);

  // The grace period counts from the rotation at kT0 + 10, not from the issue of the token, and
  // its end is excluded: a replay exactly kRefreshReuseGraceMs later is too late.
  const std::int64_t late = kT0 + 10 + kRefreshReuseGraceMs;
  auto replay = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), late);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), TokenGrantError::InvalidGrant);
  EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(GrantState::Revoked));

  // This token was never presented before, so its refusal follows from the revoked grant and not
  // from any reuse of its own.
  auto newer = fixture.store->refresh(*second->refresh_token, OAuthScope::Mcp, accept_grant(), late + 10);
  ASSERT_FALSE(newer);
  EXPECT_EQ(newer.error(), TokenGrantError::InvalidGrant);
  // Access tokens of both generations must die with the grant, the one issued before the rotation
  // as well as the one issued by it.
  for (const std::string& access : {first.access_token, second->access_token}) {
    EXPECT_FALSE(fixture.store->access_is_live(access, late + 10));
    EXPECT_EQ(fixture.grant_of(access, late + 10), "");
  }
}

// A client with several calls in flight refreshes once per call with the
// same token: within the grace period each answer is the rotation's pair,
// and the grant lives on.
TEST(RefreshRotation, SameClientReusingWithinTheGracePeriodGetsTheRotationsPair) {
  StoreFixture fixture;
  IssuedTokens first = fixture.authorise(kT0, true);
  const std::string grant_id = fixture.grant_of(first.access_token, kT0);
  auto rotated = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 10);
  ASSERT_TRUE(rotated);
  // The braced list needs a single element type, so 0 and 1 are written as std::int64_t to match
  // the constant. The last value is the final millisecond of the grace period.
  for (std::int64_t delay : {std::int64_t{0}, std::int64_t{1}, kRefreshReuseGraceMs - 1}) {
    SCOPED_TRACE(delay);
    auto again = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 10 + delay);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->access_token, rotated->access_token);
    EXPECT_EQ(again->refresh_token, rotated->refresh_token);
    // A repeated answer hands out the same access token again, so it may report less remaining
    // time than the first answer did but must not promise more.
    EXPECT_LE(again->expires_in, rotated->expires_in);
  }
  EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(GrantState::Active));
  // Three replays must not have added lineage: only the rotation's refresh token is unused.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE used = 0"), "1");

  // Handing the pair out repeatedly does not spend it. The successor still rotates normally, and
  // again exactly one unused token is left behind.
  auto onward = fixture.store->refresh(*rotated->refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 20);
  ASSERT_TRUE(onward);
  EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(GrantState::Active));
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE used = 0"), "1");
}

// Reuse by a caller the grant's checks refuse (another client), after the
// grace period, or once the token's successor has itself been rotated (the
// old token is in a second pair of hands) ends the grant, and nobody gets
// the live pair; a store that cannot answer ends nothing.
TEST(RefreshRotation, ReuseOutsideTheClientsOwnConcurrentRefreshesRevokes) {
  // A check refuses by returning an error and accepts by returning an empty optional. On a reused
  // token the kind of error matters: InvalidGrant ends the grant, while Unavailable leaves it
  // active.
  const GrantCheck other_client = [](const Grant&) { return std::optional(TokenGrantError::InvalidGrant); };
  const GrantCheck unavailable = [](const Grant&) { return std::optional(TokenGrantError::Unavailable); };
  struct Case {
    const char* name;
    // The reference does not own the check, so whatever it names has to outlive the loop over the
    // table.
    const GrantCheck& check;
    std::int64_t delay;
    bool successor_rotated;
    TokenGrantError error;
    GrantState state;
  };
  const GrantCheck accepted = accept_grant();
  for (const Case& c :
       {Case{"another client", other_client, 1, false, TokenGrantError::InvalidGrant, GrantState::Revoked},
        Case{"after the grace", accepted, kRefreshReuseGraceMs, false, TokenGrantError::InvalidGrant,
             GrantState::Revoked},
        Case{"successor rotated", accepted, 2, true, TokenGrantError::InvalidGrant, GrantState::Revoked},
        Case{"store unavailable", unavailable, 1, false, TokenGrantError::Unavailable, GrantState::Active}}) {
    SCOPED_TRACE(c.name);
    StoreFixture fixture;
    IssuedTokens first = fixture.authorise(kT0, true);
    const std::string grant_id = fixture.grant_of(first.access_token, kT0);
    auto second = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 10);
    ASSERT_TRUE(second);
    std::optional<IssuedTokens> third;
    // With a delay of 2 the replay comes at kT0 + 12, one millisecond after the successor is
    // rotated at kT0 + 11. The use of the successor is then what decides, even though the caller's
    // check accepts.
    if (c.successor_rotated) {
      auto rotated = fixture.store->refresh(*second->refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 11);
      ASSERT_TRUE(rotated);
      third = *rotated;
    }
    auto reuse = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, c.check, kT0 + 10 + c.delay);
    ASSERT_FALSE(reuse);
    EXPECT_EQ(reuse.error(), c.error);
    // The grant state is asserted apart from the error, because a refused call does not by itself
    // say whether the grant survived it.
    EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(c.state));
    if (c.state == GrantState::Revoked) {
      const std::int64_t after = kT0 + 10 + c.delay + 1;
      // The pair to test is the latest one handed out. An older refresh token would be refused as
      // reused anyway and would prove nothing about the revocation.
      const IssuedTokens& newest = third ? *third : *second;
      EXPECT_FALSE(fixture.store->access_is_live(newest.access_token, after));
      auto onward = fixture.store->refresh(*newest.refresh_token, OAuthScope::Mcp, accept_grant(), after);
      ASSERT_FALSE(onward);
      EXPECT_EQ(onward.error(), TokenGrantError::InvalidGrant);
    }
  }
}

// A restart between a rotation and its answer reaching the client: the
// client presents the rotated token again. Within the grace, with the
// successor unused, the grant lives on and the answer is a working pair,
// the same again for a later replay; a successor used before the restart,
// the grace over, or another client end the grant as they did before.
TEST(RefreshRotation, ReuseAfterARestartIsAnsweredAsBeforeIt) {
  // The restart cases pass the same two kinds of check as the test above, but the store that
  // judges the replay is a new object that has only the database to go by.
  const GrantCheck other_client = [](const Grant&) { return std::optional(TokenGrantError::InvalidGrant); };
  const GrantCheck accepted = accept_grant();
  struct Case {
    const char* name;
    const GrantCheck& check;
    std::int64_t delay;  // from the rotation to the replay
    bool successor_used;
    bool kept;
  };
  for (const Case& c : {Case{"successor unused", accepted, 1, false, true},
                        Case{"successor unused, last moment of the grace", accepted, kRefreshReuseGraceMs - 1, false,
                             true},
                        Case{"successor used", accepted, 2, true, false},
                        Case{"after the grace", accepted, kRefreshReuseGraceMs, false, false},
                        Case{"another client", other_client, 1, false, false}}) {
    SCOPED_TRACE(c.name);
    StoreFixture fixture;
    IssuedTokens first = fixture.authorise(kT0, true);
    const std::string grant_id = fixture.grant_of(first.access_token, kT0);
    const std::int64_t rotated_at = kT0 + 10;
    auto second = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), rotated_at);
    ASSERT_TRUE(second);
    std::optional<IssuedTokens> third;
    if (c.successor_used) {
      auto rotated = fixture.store->refresh(*second->refresh_token, OAuthScope::Mcp, accept_grant(), rotated_at + 1);
      ASSERT_TRUE(rotated);
      third = *rotated;
    }
    // Resetting first destroys the old store before the new one opens the same database. Plain
    // assignment would evaluate open_store() while the old store still existed, which is not what
    // a restart looks like.
    fixture.store.reset();
    fixture.store = fixture.open_store();

    const std::int64_t replayed_at = rotated_at + c.delay;
    auto replay = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, c.check, replayed_at);
    // This has to be an ASSERT: the code below reads either the error or the tokens of the replay
    // depending on c.kept, and the wrong one would be read if the outcome differed.
    ASSERT_EQ(static_cast<bool>(replay), c.kept);
    EXPECT_EQ(fixture.store->grant_state(grant_id).value(),
              std::optional(c.kept ? GrantState::Active : GrantState::Revoked));
    if (!c.kept) {
      EXPECT_EQ(replay.error(), TokenGrantError::InvalidGrant);
      // The newest refresh token has not been used yet, so its refusal shows that the whole grant
      // was ended and not just the replayed token.
      const IssuedTokens& newest = third ? *third : *second;
      auto onward = fixture.store->refresh(*newest.refresh_token, OAuthScope::Mcp, accept_grant(), replayed_at + 1);
      ASSERT_FALSE(onward);
      EXPECT_EQ(onward.error(), TokenGrantError::InvalidGrant);
      continue;
    }
    ASSERT_TRUE(replay->refresh_token);
    EXPECT_TRUE(replay->offline_access);
    // The tokens are not compared with those in second. After a restart the answer only has to be
    // a working pair of the same grant, which the grant id confirms.
    EXPECT_EQ(fixture.grant_of(replay->access_token, replayed_at), grant_id);
    // Whichever pair the replay was given, the lineage must still hold one unused refresh token,
    // not one from before the restart and another from after it.
    EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage WHERE used = 0"), "1");
    // Presented once more within the grace: the same answer.
    auto again = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), replayed_at);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->refresh_token, replay->refresh_token);
    EXPECT_EQ(again->access_token, replay->access_token);
    // The pair works; once its refresh token is used, the old token's
    // replay ends the grant, here and after another restart.
    auto onward = fixture.store->refresh(*replay->refresh_token, OAuthScope::Mcp, accept_grant(), replayed_at);
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a successful result.
    ASSERT_TRUE(onward) << static_cast<int>(onward.error());
    // The second restart shows that the use of the answered token was recorded in the database.
    // The replay below comes at the same replayed_at as the accepted ones, so the clock cannot be
    // the reason for its refusal.
    fixture.store.reset();
    fixture.store = fixture.open_store();
    auto late = fixture.store->refresh(*first.refresh_token, OAuthScope::Mcp, accept_grant(), replayed_at);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), TokenGrantError::InvalidGrant);
    EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(GrantState::Revoked));
  }
}

// A replayed authorisation code ends the grant its first exchange made.
TEST(CodeExchange, ReplayedCodeRevokesTheTokensItGave) {
  // The code asks for offline access so that there is a refresh token to test besides the access
  // token; the replay must end both.
  StoreFixture fixture;
  auto code = fixture.store->issue_code(code_record(kT0, true), kT0);
  ASSERT_TRUE(code);
  auto first = fixture.store->exchange_code(*code, accept_code(), kT0 + 1);
  ASSERT_TRUE(first);
  const std::string grant_id = fixture.grant_of(first->access_token, kT0 + 2);
  ASSERT_FALSE(grant_id.empty());
  // At kT0 + 3 the code is far from expiry and accept_code() raises no objection, so it is refused
  // for being spent. Unlike an expired code, a spent one also takes down the grant it created.
  auto replay = fixture.store->exchange_code(*code, accept_code(), kT0 + 3);
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error(), TokenGrantError::InvalidGrant);
  EXPECT_EQ(fixture.store->grant_state(grant_id).value(), std::optional(GrantState::Revoked));
  EXPECT_FALSE(fixture.store->access_is_live(first->access_token, kT0 + 4));
  auto refreshed = fixture.store->refresh(*first->refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 5);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error(), TokenGrantError::InvalidGrant);
}

// Codes exchanged and tokens rotated while another connection keeps writing
// the same database: every write waits for the lock instead of failing.
TEST(StoreWrites, WaitForAnotherConnectionsWrites) {
  StoreFixture fixture;
  test_support::ContendingWriter writer(fixture.db.path, "CREATE TABLE scratch (x INTEGER)",
                                        "INSERT INTO scratch VALUES (1)");
  // Failures are counted and reported with ADD_FAILURE instead of ASSERT, so that one bad round
  // does not end the test: the remaining rounds still run and writer.stop() is still reached.
  int failed = 0;
  for (int i = 0; i < 100; ++i) {
    // Rounds start 100 ms apart and use at most now + 2, so their times never overlap. The last
    // one, i = 99, starts at kT0 + 9'900.
    const std::int64_t now = kT0 + i * 100;
    auto code = fixture.store->issue_code(code_record(now, true), now);
    if (!code) {
      ++failed;
      ADD_FAILURE() << "round " << i << ": no code";
      continue;
    }
    auto issued = fixture.store->exchange_code(*code, accept_code(), now);
    if (!issued) {
      ++failed;
      ADD_FAILURE() << "round " << i << ": exchange refused";
      continue;
    }
    auto rotated = fixture.store->refresh(*issued->refresh_token, OAuthScope::Mcp, accept_grant(), now + 1);
    if (!rotated) {
      ++failed;
      ADD_FAILURE() << "round " << i << ": refresh refused";
      continue;
    }
    // The revocation is one more write to compete for the lock, and it leaves no active grant
    // behind from the round.
    if (!fixture.store->revoke_grant(fixture.grant_of(rotated->access_token, now + 2))) {
      ++failed;
      ADD_FAILURE() << "round " << i << ": revocation refused";
    }
  }
  // Without at least one write by the other connection there was no contention, and the passing
  // rounds would prove nothing.
  EXPECT_GT(writer.stop(), 0);
  // Waiting has to work in both directions: the store must not make the other connection's writes
  // fail either.
  EXPECT_EQ(writer.failures(), 0);
  EXPECT_EQ(failed, 0);
}

TEST(RefreshRotation, RefusalsOfARefresh) {
  StoreFixture fixture;
  IssuedTokens offline = fixture.authorise(kT0, true);

  // Offline access asked of a grant without it.
  fixture.db.exec("UPDATE oauth_grants SET scope = 'mcp'");
  auto narrowed = fixture.store->refresh(*offline.refresh_token, OAuthScope::McpOfflineAccess, accept_grant(), kT0);
  // The token was issued with offline access, but the row has since been changed to "mcp", and the
  // stored scope is what the request is measured against. InvalidScope comes back although the
  // check accepts.
  ASSERT_FALSE(narrowed);
  EXPECT_EQ(narrowed.error(), TokenGrantError::InvalidScope);

  // A refused check issues nothing and leaves the token unused.
  auto refused = fixture.store->refresh(*offline.refresh_token, OAuthScope::Mcp,
                                        [](const Grant&) { return std::optional(TokenGrantError::Unavailable); }, kT0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), TokenGrantError::Unavailable);
  // This covers both refusals so far. Had either one spent the token, the single lineage row would
  // read 1 and the rotation at the end of the test could not succeed.
  EXPECT_EQ(fixture.db.scalar("SELECT used FROM oauth_refresh_lineage"), "0");

  // A token that matches no row gets the same InvalidGrant as a reused one, but there is no grant
  // to end: the real token still rotates afterwards.
  auto unknown = fixture.store->refresh("not-a-token", OAuthScope::Mcp, accept_grant(), kT0);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), TokenGrantError::InvalidGrant);

  // The grant's own scope decides: a grant stored as "mcp" rotates without a
  // new refresh token.
  auto rotated = fixture.store->refresh(*offline.refresh_token, OAuthScope::Mcp, accept_grant(), kT0);
  ASSERT_TRUE(rotated);
  EXPECT_FALSE(rotated->refresh_token);
  EXPECT_FALSE(rotated->offline_access);
}

TEST(RefreshRotation, TokenExpiresAfterThirtyDays) {
  StoreFixture fixture;
  IssuedTokens issued = fixture.authorise(kT0, true);
  auto late = fixture.store->refresh(*issued.refresh_token, OAuthScope::Mcp, accept_grant(),
                                     kT0 + kRefreshTokenLifetimeMs);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), TokenGrantError::InvalidGrant);
  // The expired row is not only refused but gone from the table once the attempt has been made.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_refresh_lineage"), "0");
}

// Access tokens do not survive the store object, while refresh tokens are found again through
// their digests in the database. A client gets over a restart by refreshing once.
TEST(RefreshRotation, RestartForgetsAccessTokensButKeepsRefreshTokens) {
  StoreFixture fixture;
  IssuedTokens issued = fixture.authorise(kT0, true);
  fixture.store = fixture.open_store();
  // One millisecond after issue the token cannot have expired, so the empty grant id means that
  // the new store does not know it.
  EXPECT_EQ(fixture.grant_of(issued.access_token, kT0 + 1), "");
  auto refreshed = fixture.store->refresh(*issued.refresh_token, OAuthScope::Mcp, accept_grant(), kT0 + 1);
  ASSERT_TRUE(refreshed);
  EXPECT_FALSE(fixture.grant_of(refreshed->access_token, kT0 + 2).empty());
}

TEST(AccessTokens, LivenessAndAuthentication) {
  StoreFixture fixture;
  IssuedTokens issued = fixture.authorise(kT0, true);
  auto code = fixture.store->issue_code(code_record(kT0), kT0);
  ASSERT_TRUE(code);
  // The access token's lifetime excludes its end, like the other lifetimes: live at the last
  // millisecond, dead at kAccessTokenLifetimeMs itself.
  EXPECT_TRUE(fixture.store->access_is_live(issued.access_token, kT0 + kAccessTokenLifetimeMs - 1));
  EXPECT_FALSE(fixture.store->access_is_live(issued.access_token, kT0 + kAccessTokenLifetimeMs));
  // Refresh tokens and codes come from the same store but must not pass as access tokens, and the
  // match is exact: one trailing space is enough to fail.
  EXPECT_FALSE(fixture.store->access_is_live(*issued.refresh_token, kT0));
  EXPECT_FALSE(fixture.store->access_is_live(*code, kT0));
  EXPECT_FALSE(fixture.store->access_is_live(issued.access_token + " ", kT0));

  auto grant = fixture.store->authenticate_access(issued.access_token, kT0 + 5);
  // The result has two levels. The outer one is false when the store failed, the inner one is
  // empty when the token does not authenticate; callers have to tell the two apart.
  ASSERT_TRUE(grant && *grant);
  EXPECT_EQ((*grant)->source_client_id, "clt_source");
  EXPECT_EQ((*grant)->source_credential_revision, 1);
  EXPECT_EQ((*grant)->resource, kResource);
  // The time of last use has to be flushed before the query below may count on finding kT0 + 5 in
  // the row.
  fixture.store->flush_activity();
  EXPECT_EQ(fixture.db.scalar("SELECT last_active_ms FROM oauth_grants"), std::to_string(kT0 + 5));

  auto expired = fixture.store->authenticate_access(issued.access_token, kT0 + kAccessTokenLifetimeMs);
  // An expired token is an ordinary negative answer, not a store error: the outer result holds and
  // the inner optional is empty.
  ASSERT_TRUE(expired);
  EXPECT_FALSE(*expired);
  EXPECT_EQ(fixture.store->stats().live_access_tokens, 0u);
}

// A refresh holds the store's lock across its synced transaction (its check
// runs under that lock): an MCP request authenticating meanwhile does not
// wait for it, and once a revocation has committed the grant's tokens no
// longer authenticate.
TEST(AccessTokens, AuthenticationDoesNotWaitForTheStoreLock) {
  StoreFixture fixture;
  IssuedTokens issued = fixture.authorise(kT0, true);
  // Declared outside the check on purpose: the future of std::async blocks in its destructor until
  // the task ends. As a local of the check it would wait there with the store's lock held.
  std::future<Result<std::optional<AuthenticatedGrant>, StoreError>> other;
  // A task started with std::launch::async never reports deferred, so if the check did not run at
  // all the expectation of ready below fails.
  std::future_status inside_lock = std::future_status::deferred;
  auto refreshed = fixture.store->refresh(
      *issued.refresh_token, OAuthScope::Mcp,
      [&](const Grant&) {
        other = std::async(std::launch::async,
                           [&] { return fixture.store->authenticate_access(issued.access_token, kT0 + 1); });
        // The wait is bounded because the check runs under the store's lock. If authentication
        // needed that lock, an endless wait would deadlock; after five seconds the check returns,
        // the lock is released, and the test fails with a message.
        inside_lock = other.wait_for(std::chrono::seconds(5));
        return std::optional<TokenGrantError>();
      },
      kT0 + 1);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(inside_lock, std::future_status::ready) << "authentication waited for the store's lock";
  auto answer = other.get();
  ASSERT_TRUE(answer && *answer);
  const std::optional<AuthenticatedGrant> seen = **answer;
  EXPECT_EQ(seen->source_client_id, "clt_source");
  EXPECT_EQ(seen->resource, kResource);
  EXPECT_TRUE(fixture.store->access_is_live(refreshed->access_token, kT0 + 2));

  ASSERT_TRUE(fixture.store->revoke_grant(seen->grant_id));
  // The refresh left the older access token working, so both have to be tried after the
  // revocation. Each must give an empty grant, not a store error.
  for (const std::string& token : {issued.access_token, refreshed->access_token}) {
    auto after = fixture.store->authenticate_access(token, kT0 + 3);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

TEST(StoreLimitsTest, GrantRowLimitAndPurgeOfRevokedRows) {
  StoreFixture fixture;
  // Only the second limit, four grant rows, is within reach here; the first bounds codes and the
  // third bounds credentials, as the next test uses them.
  fixture.store = fixture.open_store(StoreLimits{256, 4, 8192});
  std::vector<IssuedTokens> issued;
  for (int i = 0; i < 4; ++i) issued.push_back(fixture.authorise(kT0, true));
  auto code = fixture.store->issue_code(code_record(kT0), kT0);
  ASSERT_TRUE(code);
  auto full = fixture.store->exchange_code(*code, accept_code(), kT0);
  ASSERT_FALSE(full);
  // Unavailable leaves the code unspent, which the exchange of the same code after the revocation
  // depends on.
  EXPECT_EQ(full.error(), TokenGrantError::Unavailable);

  // Revoked rows are purged by the sweep that starts the next exchange.
  ASSERT_EQ(fixture.store->revoke_all_grants().value(), 4u);
  auto after = fixture.store->exchange_code(*code, accept_code(), kT0);
  ASSERT_TRUE(after);
  // The four revoked rows are gone and only the new grant is left, so revoked grants occupy the
  // limit no longer than until the next exchange.
  EXPECT_EQ(fixture.db.scalar("SELECT COUNT(*) FROM oauth_grants"), "1");
}

TEST(StoreLimitsTest, CodeAndCredentialLimits) {
  StoreFixture fixture;
  // Here the grant limit is out of reach, and the test runs into two pending codes and three
  // credentials instead.
  fixture.store = fixture.open_store(StoreLimits{2, 1024, 3});
  ASSERT_TRUE(fixture.store->issue_code(code_record(kT0), kT0));
  auto second = fixture.store->issue_code(code_record(kT0), kT0);
  ASSERT_TRUE(second);
  EXPECT_FALSE(fixture.store->issue_code(code_record(kT0), kT0));
  // Lineage row and access token of the first grant take 2 of 3; an offline
  // exchange needs 2 more.
  auto first_code = fixture.store->issue_code(code_record(kT0 + kCodeLifetimeMs, true), kT0 + kCodeLifetimeMs);
  // Issuing works again because the clock has moved on by a full code lifetime: the two codes from
  // kT0 have expired and no longer fill the limit of 2.
  ASSERT_TRUE(first_code);
  ASSERT_TRUE(fixture.store->exchange_code(*first_code, accept_code(), kT0 + kCodeLifetimeMs));
  auto next = fixture.store->issue_code(code_record(kT0 + kCodeLifetimeMs, true), kT0 + kCodeLifetimeMs);
  ASSERT_TRUE(next);
  auto over = fixture.store->exchange_code(*next, accept_code(), kT0 + kCodeLifetimeMs);
  ASSERT_FALSE(over);
  // Two credentials held and two needed make 4, over the limit of 3. The exchange is refused as a
  // whole instead of issuing an access token without its refresh token.
  EXPECT_EQ(over.error(), TokenGrantError::Unavailable);
}

}  // namespace
}  // namespace ombrix::oauth
