// The rate budgets of a registered client, on a clock that stands still
// within one second: whatever strangers send naming the client's id spends
// only the budget of requests that failed their checks, never that of the
// client's own verified ones.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "oauth/pending.h"
#include "oauth/tests/endpoint_test_support.h"
#include "url/url.h"

namespace ombrix::oauth {
namespace {

using testing::curl;
using testing::form;
using testing::kChallenge;
using testing::kForm;
using testing::kVerifier;
using testing::kClientToken;
using testing::kOrigin;
using testing::Reply;
using testing::ServedOAuth;

using Params = url::FormPairs;

constexpr const char* kCallback = "http://127.0.0.1:9/cb";

Params authorize_params(const std::string& client_id) {
  return Params{{"response_type", "code"},      {"client_id", client_id},
                {"redirect_uri", kCallback},    {"code_challenge_method", "S256"},
                {"code_challenge", kChallenge}, {"scope", "mcp offline_access"},
                {"resource", std::string(kOrigin) + "/mcp"}};
}

struct User {
  ServedOAuth served;
  std::string client_id = "ocl_user";
  std::optional<std::string> secret;

  explicit User(bool confidential = false) {
    served.db.db.exec(
        "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, state, "
        "created_at_ms) VALUES ('clt_user', 'u', 1, x'01', x'01', 'active', 0)");
    RegisteredClient client;
    client.client_id = client_id;
    client.display_name = "User";
    client.kind = ClientKind::Preregistered;
    client.source_client_id = "clt_user";
    client.preregistered_state = PreregisteredState::Active;
    client.redirect_uris = {kCallback};
    if (!served.db.store->add_client(client)) throw std::runtime_error("client not added");
    if (confidential) secret = served.db.store->rotate_client_secret(client_id, 0).value();
  }

  Reply consent(const std::string& token, const std::string& action = "approve") const {
    Params params = authorize_params(client_id);
    params.emplace_back("action", action);
    params.emplace_back("client_token", token);
    return curl(served.port, "POST", "/authorize", {"Origin: " + std::string(kOrigin)}, form(params));
  }
  Reply page() const { return curl(served.port, "GET", "/authorize?" + form(authorize_params(client_id))); }
  Reply token(Params params) const {
    params.emplace_back("client_id", client_id);
    if (secret) params.emplace_back("client_secret", *secret);
    return curl(served.port, "POST", "/token", {kForm}, form(params));
  }
  Reply exchange(const std::string& code) const {
    return token({{"grant_type", "authorization_code"}, {"code", code}, {"code_verifier", kVerifier},
                  {"redirect_uri", kCallback}});
  }
  Reply refresh(const std::string& refresh_token) const {
    return token({{"grant_type", "refresh_token"}, {"refresh_token", refresh_token}});
  }
  // What a stranger can send: a refresh token or client secret of their own.
  Reply stranger_refresh(const std::optional<std::string>& wrong_secret = std::nullopt) const {
    Params params{{"grant_type", "refresh_token"}, {"refresh_token", "x"}, {"client_id", client_id}};
    if (wrong_secret) params.emplace_back("client_secret", *wrong_secret);
    return curl(served.port, "POST", "/token", {kForm}, form(params));
  }
  void next_second() { served.clock.advance(1000); }
};

std::string code_of(const Reply& reply) {
  auto parsed = url::parse_url(reply.header("location"));
  if (!parsed || !parsed->query) return "";
  for (auto& [name, value] : url::parse_form_urlencoded(*parsed->query)) {
    if (name == "code") return value;
  }
  return "";
}

std::string refresh_token_of(const Reply& reply) {
  return nlohmann::json::parse(reply.body).value("refresh_token", "");
}

TEST(RateBudget, StrangersNamingTheClientSpendOnlyTheBudgetOfFailures) {
  User user;
  Reply approved = user.consent(kClientToken);
  ASSERT_EQ(approved.status, 303);
  Reply issued = user.exchange(code_of(approved));
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string refresh = refresh_token_of(issued);
  user.next_second();

  // Sixty failures of the second are answered as failures, the rest 429,
  // whichever endpoint they reach.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(user.stranger_refresh().body, R"({"error":"invalid_grant"})") << i;
    ASSERT_EQ(user.consent("wrong").status, 401) << i;
  }
  for (const Reply& refused : {user.stranger_refresh(), user.consent("wrong"), user.consent("", "deny")}) {
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"error":"temporarily_unavailable"})");
    EXPECT_EQ(refused.header("retry-after"), "1");
  }

  // The user's own requests of the same second are all answered.
  Reply rotated = user.refresh(refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  refresh = refresh_token_of(rotated);
  EXPECT_EQ(user.page().status, 200);
  Reply again = user.consent(kClientToken);
  ASSERT_EQ(again.status, 303) << again.body.substr(0, 300);
  EXPECT_EQ(user.exchange(code_of(again)).status, 200);
  EXPECT_EQ(user.stranger_refresh().status, 429);

  user.next_second();
  EXPECT_EQ(user.stranger_refresh().body, R"({"error":"invalid_grant"})");
}

// Anyone who has seen one of the client's authorisation URLs can ask for
// its page, so the page costs the client nothing: strangers asking for it
// as fast as they like once made the user's own page answer 429. What fails
// its checks or writes a pending callback is still limited, and a
// stranger's callbacks fill only that client's room for other sites.
TEST(RateBudget, TheUsersConsentPageIsAnsweredWhateverStrangersAskFor) {
  User user;
  user.next_second();
  const auto with_callback = [&](const std::string& redirect_uri) {
    Params params = authorize_params(user.client_id);
    for (auto& [name, value] : params) {
      if (name == "redirect_uri") value = redirect_uri;
    }
    return curl(user.served.port, "GET", "/authorize?" + form(params));
  };
  int invalid_refused = 0, invalid_limited = 0, foreign_pages = 0;
  for (int i = 0; i < 80; ++i) {
    // The same page as the user's, a callback that breaks the rule, a new
    // site's callback each time.
    ASSERT_EQ(user.page().status, 200) << i;
    const Reply invalid = with_callback("javascript:alert(" + std::to_string(i) + ")");
    invalid_refused += invalid.status == 400 ? 1 : 0;
    invalid_limited += invalid.status == 429 ? 1 : 0;
    foreign_pages += with_callback("https://s" + std::to_string(i) + ".attacker.example/cb").status == 200 ? 1 : 0;
  }
  // Failures and notes share sixty a second: thirty of each here. The
  // failures beyond are answered 429, the pages all the same, and the
  // client holds the first eight sites' pending callbacks, the rest refused.
  EXPECT_EQ(invalid_refused, 30);
  EXPECT_EQ(invalid_limited, 50);
  EXPECT_EQ(foreign_pages, 80);
  auto pending = user.served.db.store->list_pending_callbacks(user.served.clock.now_epoch_ms()).value();
  ASSERT_EQ(pending.size(), PendingAuthorizations::kMaxForeignEntriesPerClient);
  EXPECT_EQ(pending.back().redirect_uri, "https://s7.attacker.example/cb");

  // The user's approval of a callback of their own completes in the same
  // second, the page and the form both answered.
  Params own = authorize_params(user.client_id);
  for (auto& [name, value] : own) {
    if (name == "redirect_uri") value = "https://user.example/cb";
  }
  EXPECT_EQ(curl(user.served.port, "GET", "/authorize?" + form(own)).status, 200);
  own.emplace_back("action", "approve");
  own.emplace_back("client_token", kClientToken);
  Reply approved = curl(user.served.port, "POST", "/authorize", {"Origin: " + std::string(kOrigin)}, form(own));
  ASSERT_EQ(approved.status, 303) << approved.body.substr(0, 300);
  EXPECT_TRUE(approved.header("location").starts_with("https://user.example/cb?code="));
}

TEST(RateBudget, AWrongSecretFloodLeavesTheConfidentialClientsRefreshes) {
  User user(true);
  Reply approved = user.consent(kClientToken);
  ASSERT_EQ(approved.status, 303);
  Reply issued = user.exchange(code_of(approved));
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string refresh = refresh_token_of(issued);
  user.next_second();
  for (int i = 0; i < 60; ++i) ASSERT_EQ(user.stranger_refresh("wrong-secret").status, 401) << i;
  EXPECT_EQ(user.stranger_refresh("wrong-secret").status, 429);
  EXPECT_EQ(user.stranger_refresh().status, 429);  // no secret at all
  for (int i = 0; i < 3; ++i) {
    Reply rotated = user.refresh(refresh);
    ASSERT_EQ(rotated.status, 200) << rotated.body;
    refresh = refresh_token_of(rotated);
  }
}

// The verified requests of a second have their own sixty; one over them is
// refused before anything is issued, and what it presented stays usable.
TEST(RateBudget, VerifiedRequestsOverTheirBudgetIssueNothing) {
  User user;
  Reply approved = user.consent(kClientToken);
  ASSERT_EQ(approved.status, 303);
  const std::string code = code_of(approved);
  Reply issued = user.exchange(code);
  ASSERT_EQ(issued.status, 200);
  const std::string refresh = refresh_token_of(issued);
  Reply second = user.consent(kClientToken);
  ASSERT_EQ(second.status, 303);
  user.next_second();
  for (std::uint64_t i = 0; i < OAuthService::kRequestsPerSecond; ++i) {
    ASSERT_TRUE(user.served.service->take_client_rate_slot(user.client_id, RateClass::Verified));
  }
  const auto codes_before = user.served.db.store->stats().pending_codes;
  for (const Reply& refused : {user.refresh(refresh), user.exchange(code_of(second)), user.consent(kClientToken)}) {
    EXPECT_EQ(refused.status, 429);
    EXPECT_FALSE(refused.has("location"));
  }
  EXPECT_EQ(user.served.db.store->stats().pending_codes, codes_before);
  // Failures of the same second are still answered as failures.
  EXPECT_EQ(user.stranger_refresh().body, R"({"error":"invalid_grant"})");
  EXPECT_EQ(user.page().status, 200);

  user.next_second();
  EXPECT_EQ(user.refresh(refresh).status, 200);  // neither rotated nor revoked by the refusal
  EXPECT_EQ(user.exchange(code_of(second)).status, 200);
}

}  // namespace
}  // namespace ombrix::oauth
