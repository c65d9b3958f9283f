// The token endpoint's checks of a stored code or grant, and the listing of
// preregistered clients with their pending callbacks.

#include <gtest/gtest.h>

#include "oauth/client_listing.h"
#include "oauth/grant_checks.h"
#include "oauth/tests/endpoint_test_support.h"

namespace ombrix::oauth {
namespace {

using testing::FakeClientTokens;

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

TEST(Pkce, S256Table) {
  struct Case {
    std::string verifier;
    std::string challenge;
    bool ok;
  };
  // The challenge is compared as exact, unpadded text, so an added "=" or a lost first character
  // fails. Dropping one character from the 43-character verifier leaves 42, one below the minimum.
  for (const Case& c : {Case{kVerifier, kChallenge, true}, Case{kVerifier, std::string(kChallenge) + "=", false},
                        Case{kVerifier, std::string(kChallenge).substr(1), false},
                        Case{std::string(kVerifier).substr(1), kChallenge, false},
                        Case{std::string(42, 'a'), "", false}, Case{std::string(129, 'a'), "", false},
                        Case{std::string(42, 'a') + "+", "", false}}) {
    SCOPED_TRACE(c.verifier);
    EXPECT_EQ(verify_pkce_s256(c.verifier, c.challenge), c.ok);
  }
  // The bounds 43 and 128 are themselves allowed, here with two of the permitted punctuation
  // marks.
  EXPECT_TRUE(is_pkce_value(std::string(43, '~')));
  EXPECT_TRUE(is_pkce_value(std::string(128, '.')));
  // This value is 43 characters long, so the "/" alone makes it fail.
  EXPECT_FALSE(is_pkce_value(std::string(42, 'a') + "/"));
}

// The fields not set here come from code_record(), and the "matching" case depends on them
// agreeing with matching_request() and with revision 1 of "clt_user" in FakeClientTokens.
CodeRecord stored_code() {
  CodeRecord record = testing::code_record(0, false, "https://alpha.example/mcp");
  record.source_client_id = "clt_user";
  record.code_challenge = kChallenge;
  return record;
}

// The fourth value is the resource the server now stands for. The last is the resource parameter
// the client sent, absent unless a test sets it.
TokenRequestBinding matching_request() {
  return TokenRequestBinding{"https://client.example/meta.json", "https://client.example/cb", kVerifier,
                             "https://alpha.example/mcp", std::nullopt};
}

TEST(CodeCheck, EveryMismatchIsAnInvalidGrant) {
  FakeClientTokens tokens;
  struct Case {
    const char* what;
    std::function<void(TokenRequestBinding&)> change;
    // No value means the code is accepted.
    std::optional<TokenGrantError> verdict;
  };
  // The wrong verifier has a valid length and alphabet, so it must fail on its hash and not on its
  // form. In "origin changed" the server's own resource moves to beta while the stored code still
  // names alpha.
  const std::vector<Case> cases{
      {"matching", [](TokenRequestBinding&) {}, std::nullopt},
      {"empty resource parameter counts as absent", [](TokenRequestBinding& r) { r.resource = std::nullopt; }, std::nullopt},
      {"same resource parameter", [](TokenRequestBinding& r) { r.resource = "https://alpha.example/mcp"; }, std::nullopt},
      {"other client", [](TokenRequestBinding& r) { r.client_id = "https://other.example/m"; }, TokenGrantError::InvalidGrant},
      {"redirect with trailing slash", [](TokenRequestBinding& r) { r.redirect_uri += "/"; }, TokenGrantError::InvalidGrant},
      {"wrong verifier", [](TokenRequestBinding& r) { r.code_verifier = std::string(43, 'a'); }, TokenGrantError::InvalidGrant},
      {"origin changed", [](TokenRequestBinding& r) { r.expected_resource = "https://beta.example/mcp"; }, TokenGrantError::InvalidGrant},
      {"resource parameter differs", [](TokenRequestBinding& r) { r.resource = "https://beta.example/mcp"; }, TokenGrantError::InvalidGrant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Built afresh for each case, so a verdict comes from that one change. The source token stays
    // active at revision 1 throughout.
    TokenRequestBinding request = matching_request();
    c.change(request);
    EXPECT_EQ(authorization_code_matches_request(request, tokens, stored_code()), c.verdict);
  }
}

TEST(CodeCheck, TheSourceClientTokenIsAskedLast) {
  FakeClientTokens tokens;
  // The revision must equal the one the code was issued under, so a newer revision 2 is refused
  // just like a missing one.
  tokens.revisions["clt_user"] = 2;  // rotated since the code was issued
  EXPECT_EQ(authorization_code_matches_request(matching_request(), tokens, stored_code()), TokenGrantError::InvalidGrant);
  tokens.revisions.erase("clt_user");  // revoked
  EXPECT_EQ(authorization_code_matches_request(matching_request(), tokens, stored_code()), TokenGrantError::InvalidGrant);
  // Puts back the matching revision, so that the updating flag alone explains the next verdict.
  tokens.revisions["clt_user"] = 1;
  tokens.updating = true;
  EXPECT_EQ(authorization_code_matches_request(matching_request(), tokens, stored_code()), TokenGrantError::Unavailable);
  // The authority is still updating here. Getting InvalidGrant and not Unavailable shows that the
  // request is compared with the code before the token is asked about.
  TokenRequestBinding mismatching = matching_request();
  mismatching.redirect_uri = "https://client.example/other";
  EXPECT_EQ(authorization_code_matches_request(mismatching, tokens, stored_code()), TokenGrantError::InvalidGrant);
}

TEST(RefreshCheck, ClientResourceAndSourceToken) {
  FakeClientTokens tokens;
  // Unlike a code, the grant carries no callback or PKCE challenge; it is bound to the source
  // token's revision, the client and the resource.
  const Grant grant{"clt_user", 1, "https://client.example/meta.json", "mcp offline_access",
                    "https://alpha.example/mcp", 0, 0};
  TokenRequestBinding request = matching_request();
  // A refresh sends no verifier, and the empty one must not cause a refusal.
  request.code_verifier.clear();
  EXPECT_EQ(refresh_grant_matches_request(request, tokens, grant), std::nullopt);
  request.client_id = "https://other.example/m";
  EXPECT_EQ(refresh_grant_matches_request(request, tokens, grant), TokenGrantError::InvalidGrant);
  // Starts over from a matching request, since the foreign client id set above would cause the
  // same verdict by itself.
  request = matching_request();
  request.resource = "https://beta.example/mcp";
  EXPECT_EQ(refresh_grant_matches_request(request, tokens, grant), TokenGrantError::InvalidGrant);
  tokens.updating = true;
  EXPECT_EQ(refresh_grant_matches_request(matching_request(), tokens, grant), TokenGrantError::Unavailable);
}

TEST(PreregisteredListing, EachClientWithItsOwnCallbacks) {
  RegisteredClient built_in;
  built_in.client_id = "https://chatgpt.com/oauth/client.json";
  built_in.built_in = true;
  RegisteredClient first;
  first.client_id = "ocl_a";
  first.display_name = "A";
  first.kind = ClientKind::Preregistered;
  first.source_client_id = "clt_a";
  first.has_secret = true;
  first.preregistered_state = PreregisteredState::Disabled;
  first.redirect_uris = {"http://localhost/cb"};
  // State, source client and secret keep their defaults, which the listing must show as
  // "pending_callback", an empty id and no credential.
  RegisteredClient second;
  second.client_id = "ocl_b";
  second.display_name = "B";
  second.kind = ClientKind::Preregistered;
  const std::vector<RegisteredClient> clients{built_in, first, second};
  // Callbacks of both clients are interleaved to show that they are sorted out by client id and
  // keep their order: "ocl_a" gets pcr_2 and pcr_4, "ocl_b" gets pcr_1 and pcr_3. The last number
  // is the expiry in milliseconds since 1970.
  const std::vector<PendingCallback> pending{{"pcr_1", "ocl_b", "https://b/1", 1000},
                                             {"pcr_2", "ocl_a", "https://a/1", 0},
                                             {"pcr_3", "ocl_b", "https://b/2", -5},
                                             {"pcr_4", "ocl_a", "http://localhost:8123/cb", 0}};
  // Each call moves the cursor past the client it returns. The built-in client comes first in the
  // list but is passed over, so the first result is "ocl_a".
  ClientCursor cursor{clients, 0};
  auto a = next_preregistered_client(cursor, pending);
  ASSERT_TRUE(a);
  // A site beside loopback callbacks is foreign, as its consent page warns;
  // another loopback port is not.
  EXPECT_EQ(*a, (PreregisteredClientView{"ocl_a", "clt_a", "A", "disabled", true, {"http://localhost/cb"},
                                         {{"pcr_2", "ocl_a", "https://a/1", "1970-01-01T00:00:00.000Z", true},
                                          {"pcr_4", "ocl_a", "http://localhost:8123/cb", "1970-01-01T00:00:00.000Z",
                                           false}}}));
  auto b = next_preregistered_client(cursor, pending);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source_client_id, "");
  EXPECT_EQ(b->state, "pending_callback");
  EXPECT_FALSE(b->has_credential);
  ASSERT_EQ(b->pending_callbacks.size(), 2u);
  EXPECT_EQ(b->pending_callbacks[0].expires_at, "1970-01-01T00:00:01.000Z");
  // The expiry of -5 is shown as the start of 1970, not as a time in 1969.
  EXPECT_EQ(b->pending_callbacks[1].expires_at, "1970-01-01T00:00:00.000Z");
  EXPECT_TRUE(b->pending_callbacks[0].foreign_host);  // no callback approved yet
  EXPECT_FALSE(next_preregistered_client(cursor, pending));

  // A list holding just the built-in client ends at once, even though callbacks are pending for
  // others.
  ClientCursor only_cimd{std::span<const RegisteredClient>(clients.data(), 1), 0};
  EXPECT_FALSE(next_preregistered_client(only_cimd, pending));
}

}  // namespace
}  // namespace ombrix::oauth
