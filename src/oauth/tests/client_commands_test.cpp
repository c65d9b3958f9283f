// The Settings commands over the client registry and the persistent grants:
// their checks in order, the records they answer and the error tables.

#include <gtest/gtest.h>

#include "core/json_writer.h"
#include "oauth/client_commands.h"
#include "oauth/tests/endpoint_test_support.h"

namespace ombrix::oauth {
namespace {

using testing::kCimdClient;
using testing::kCimdRedirect;

// Calls the command functions directly, without HTTP, on an OAuthService wired to a store fixture,
// a manual clock and fakes for the origin, the document fetcher and the client tokens. Tests that
// need state build their own Commands bundle, seed its store or fetcher and then call commands in
// an order that matters: a fetched document or a failed fetch is remembered by later calls, and a
// callback must be noted before it can be resolved. text_of flattens an answer to JSON and
// message_of to its message, so string comparisons can pin wording, key order and time format.
constexpr const char* kBuiltIn = "https://claude.ai/oauth/claude-code-client-metadata";
constexpr const char* kPrereg = "ocl_prereg_one";
// In epoch milliseconds this is 2027-01-15T08:00:00.000Z. The expected time strings below are
// derived from it, so changing it means changing them too.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Member order matters: service comes last because its initialiser calls make_service, which reads
// stored, origin and fetcher and takes the address of clock. It is also destroyed first, while the
// clock it points to still exists.
struct Commands {
  testing::StoreFixture stored;
  ManualClock clock{kNow};
  std::shared_ptr<testing::FakeOrigin> origin = std::make_shared<testing::FakeOrigin>();
  std::shared_ptr<testing::FakeFetcher> fetcher = std::make_shared<testing::FakeFetcher>();
  std::shared_ptr<OAuthService> service = make_service();

  std::shared_ptr<OAuthService> make_service() {
    OAuthServiceParts parts;
    parts.store = stored.store;
    parts.client_tokens = std::make_shared<testing::FakeClientTokens>();
    parts.origin_source = origin;
    parts.metadata_fetcher = fetcher;
    // A raw pointer into this object, so a Commands must stay where it was built; a copy's service
    // would go on reading the first object's clock.
    parts.clock = &clock;
    return std::make_shared<OAuthService>(std::move(parts));
  }

  // Seeds the client under a source client that is inserted first, so that source_client_id names
  // an existing row. Without redirects the client starts as PendingCallback, with at least one as
  // Active.
  void add_preregistered(std::vector<std::string> redirects = {}) {
    stored.db.exec("INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt, token_digest, "
                   "state, created_at_ms) VALUES ('clt_user', 'Remote', 1, X'01', X'02', 'active', 0)");
    RegisteredClient client;
    client.client_id = kPrereg;
    client.display_name = "Remote";
    client.kind = ClientKind::Preregistered;
    client.source_client_id = "clt_user";
    // Has to read redirects before the move two lines down; after the move the list could look
    // empty and the client would be stored as pending.
    client.preregistered_state = redirects.empty() ? PreregisteredState::PendingCallback : PreregisteredState::Active;
    client.redirect_uris = std::move(redirects);
    client.approved_at_ms = kNow;
    // A failed ASSERT returns from this helper only. The calling test carries on, and its later
    // lookups of the client then fail as well.
    ASSERT_TRUE(stored.store->add_client(client));
  }
};

// Renders success and refusal alike, so one string comparison covers both and an unexpected
// refusal prints its whole error envelope in the test output.
template <typename T>
std::string text_of(const CommandAnswer<T>& answer) {
  if (!answer) {
    JsonWriter writer;
    answer.error().write_json(writer);
    return writer.take();
  }
  return result_json_text(*answer);
}

// A command that succeeds where a refusal was expected yields "(accepted)", which matches no
// expected message and so fails readably instead of reading an error that is not there.
template <typename T>
std::string message_of(const CommandAnswer<T>& answer) {
  return answer ? std::string("(accepted)") : answer.error().message;
}

TEST(ClientCommands, EveryCommandWaitsForTheService) {
  const std::string registry = "OAuth 客户端注册表服务尚未就绪";
  const std::string grants = "授权管理服务尚未就绪";
  // The calls run while the table is built. The credential request without either identifier is
  // refused for that very reason once a service exists, yet here it reports the service, so the
  // readiness check comes before that input check.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {message_of(oauth_client_list(nullptr)), registry},
      {message_of(oauth_client_remove(nullptr, {"x"})), registry},
      {message_of(oauth_client_callback_resolve(nullptr, {"pcr_x", true})), registry},
      {message_of(oauth_client_credential_generate(nullptr, {std::nullopt, std::nullopt})), registry},
      {message_of(oauth_client_preregistration_list(nullptr)), registry},
      {message_of(oauth_client_preregistration_disable(nullptr, {kPrereg, true})), registry},
      {message_of(oauth_client_preview(nullptr, {kCimdClient})), registry},
      {message_of(oauth_client_add(nullptr, {kCimdClient, "A", {kCimdRedirect}})), registry},
      {message_of(oauth_grant_list(nullptr, std::nullopt)), grants},
      {message_of(oauth_grant_revoke(nullptr, {"g"})), grants},
      {message_of(oauth_grant_revoke_source(nullptr, {"clt_user"})), grants},
      {message_of(oauth_grant_revoke_all(nullptr)), grants},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  // Input checks that come first still answer first.
  EXPECT_EQ(message_of(oauth_client_remove(nullptr, {""})), "客户端标识长度不合法");
  // An absent filter and an empty one differ: std::nullopt asks for all grants and gets as far as
  // the service check, while an empty identifier is refused as input.
  EXPECT_EQ(message_of(oauth_grant_list(nullptr, OAuthGrantListInput{""})), "客户端标识无效");
  // Checked as a whole envelope once, to pin the error code, the dataAffected flag and the next
  // step that message_of drops.
  EXPECT_EQ(text_of(oauth_grant_revoke_all(nullptr)),
            R"({"errorCode":"RUNTIME_NOT_READY","message":"授权管理服务尚未就绪","dataAffected":false,)"
            R"("nextStep":"请等待运行时启动完成后重试"})");
}

TEST(ClientCommands, ListShowsBuiltInEntriesAndRemoveProtectsThem) {
  Commands t;
  auto listed = oauth_client_list(t.service.get());
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->clients.empty());
  // Nothing was added to this store, so the built-in entries do not depend on stored rows. They
  // come first in the list; later tests rely on that when they read an added client from back().
  EXPECT_EQ(listed->clients.front().source, OAuthClientSource::BuiltIn);
  // Collects the JSON of the matching entry. With no match the writer stays empty and with two it
  // holds both, so either case fails the comparison below.
  const std::string claude = [&] {
    JsonWriter writer;
    for (const auto& client : listed->clients) {
      if (client.client_id == "https://claude.ai/oauth/mcp-oauth-client-metadata") write_json(writer, client);
    }
    return writer.take();
  }();
  // The approval time lies before kNow, which shows that a built-in entry does not take it from
  // the service's clock.
  EXPECT_EQ(claude, R"({"clientId":"https://claude.ai/oauth/mcp-oauth-client-metadata","clientName":"Claude",)"
                   R"("source":"built_in","kind":"cimd","hasCredential":false,"removable":false,)"
                   R"("redirectUris":["https://claude.ai/api/mcp/auth_callback"],)"
                   R"("approvedAt":"2026-10-12T00:00:00.000Z"})");

  const std::vector<std::pair<std::string, std::string>> refusals = {
      {message_of(oauth_client_remove(t.service.get(), {""})), "客户端标识长度不合法"},
      {message_of(oauth_client_remove(t.service.get(), {std::string(2049, 'a')})), "客户端标识长度不合法"},
      {message_of(oauth_client_remove(t.service.get(), {kBuiltIn})), "内置客户端条目不可修改或删除"},
  };
  for (const auto& [actual, expected] : refusals) EXPECT_EQ(actual, expected);
  // Removing an unknown identifier is an accepted no-op that reports removed as false, unlike the
  // built-in entry above, which is an error.
  EXPECT_EQ(text_of(oauth_client_remove(t.service.get(), {"https://absent.example/m"})),
            R"({"clientId":"https://absent.example/m","removed":false})");
  // listed was read before the removals, so equal sizes show that neither the refused nor the
  // no-op calls took an entry away.
  EXPECT_EQ(listed->clients.size(), oauth_client_list(t.service.get())->clients.size());
}

TEST(ClientCommands, PreviewChecksTheAddressAndTheDeclaredCallbacks) {
  Commands t;
  // One more than the sixteen callbacks an entry may hold, which is enough to make the preview
  // refuse the document.
  std::vector<std::string> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back("https://many.example/cb" + std::to_string(i));
  t.fetcher->documents["https://many.example/m"] =
      ClientMetadataDocument{"https://many.example/m", seventeen, "none", {"authorization_code"}};
  // The value is a string that happens to look like a JSON array. The expected answer carries it
  // with escaped quotes, so it is passed on verbatim and not parsed.
  t.fetcher->documents[kCimdClient].token_endpoint_auth_method = R"(["none"])";
  t.fetcher->documents[kCimdClient].grant_types = {"authorization_code", "refresh_token"};
  // The 2049 letters are no HTTPS address either, so the first row also shows that length is
  // checked before the address form. The unknown host fails because the fake fetcher has no
  // document under it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {message_of(oauth_client_preview(t.service.get(), {std::string(2049, 'a')})), "客户端标识长度不合法"},
      {message_of(oauth_client_preview(t.service.get(), {"http://client.example/m"})),
       "客户端标识必须是合法的 HTTPS 元数据文档地址"},
      {message_of(oauth_client_preview(t.service.get(), {"https://u:p@client.example/m"})),
       "客户端标识必须是合法的 HTTPS 元数据文档地址"},
      {message_of(oauth_client_preview(t.service.get(), {"https://unknown.example/m"})),
       "无法获取或验证该客户端元数据文档"},
      {message_of(oauth_client_preview(t.service.get(), {"https://many.example/m"})),
       "该客户端元数据文档声明的回调地址超过本产品单条目的上限（16 条）"},
  };
  for (const auto& [actual, expected] : cases) EXPECT_EQ(actual, expected);
  EXPECT_EQ(text_of(oauth_client_preview(t.service.get(), {kCimdClient})),
            R"({"clientId":"https://client.example/meta.json","redirectUris":["https://client.example/cb"],)"
            R"("tokenEndpointAuthMethod":"[\"none\"]","grantTypes":["authorization_code","refresh_token"]})");
  // The failure is remembered: no second fetch within five minutes.
  const int fetches = t.fetcher->fetches;
  EXPECT_FALSE(oauth_client_preview(t.service.get(), {"https://unknown.example/m"}));
  EXPECT_EQ(t.fetcher->fetches, fetches);
  // Too many declared callbacks can still be added a few at a time.
  EXPECT_TRUE(oauth_client_add(t.service.get(), {"https://many.example/m", "Many", {seventeen[3], seventeen[16]}}));
}

TEST(ClientCommands, AddChecksInOrderAndStoresTheSubmittedCallbacks) {
  Commands t;
  // Declared without a port. The add further down submits the same address with port 53682 and is
  // accepted, so the port is left out of the comparison for this loopback address.
  const std::string declared_loopback = "http://127.0.0.1/callback";
  t.fetcher->documents[kCimdClient].redirect_uris.push_back(declared_loopback);
  // Stored under one address but declaring another identifier, with a fragment, which sets up the
  // mismatch refusal in after_fetch.
  t.fetcher->documents["https://other.example/m"] =
      ClientMetadataDocument{"https://other.example/m#x", {kCimdRedirect}, "none", {"authorization_code"}};
  // The built-in client needs a fetchable document here, because the check for an already approved
  // client is reached only after the fetch; otherwise the fetch failure would answer first.
  t.fetcher->documents[kBuiltIn] = ClientMetadataDocument{kBuiltIn, {"http://localhost/callback"}, "none", {}};
  // The table appends one more, giving 201 characters, or 603 bytes in UTF-8, for the name that is
  // refused as too long.
  std::string chinese;
  for (int i = 0; i < 200; ++i) chinese += "名";
  // Holds the input and not the answer, so the command runs in the loop, after the unsafe
  // callbacks have been added to the document.
  struct Case {
    OAuthClientAddInput input;
    std::string expected;  // a refusal's message, or "(accepted)"
  };
  // A single field is wrong in these rows, so the message identifies the check that fired.
  // Seventeen copies of one address are refused for their number, so duplicates count towards the
  // limit.
  std::vector<Case> refusals = {
      {{"", "A", {kCimdRedirect}}, "客户端标识长度不合法"},
      {{kCimdClient, "", {kCimdRedirect}}, "客户端显示名长度不合法"},
      {{kCimdClient, chinese + "名", {kCimdRedirect}}, "客户端显示名长度不合法"},
      {{kCimdClient, "A", {}}, "回调地址数量必须在 1–16 条之间"},
      {{kCimdClient, "A", std::vector<std::string>(17, kCimdRedirect)}, "回调地址数量必须在 1–16 条之间"},
      {{kCimdClient, "A", {kCimdRedirect, ""}}, "回调地址格式不合法"},
      {{kCimdClient, "A", {std::string(2049, 'h')}}, "回调地址格式不合法"},
  };
  // Declared by the document, so only the scheme check stands between them
  // and the store.
  for (const char* unsafe : {"javascript:alert(document.domain)", "data:text/html,x", "http://client.example/cb",
                             "com.client.app:/cb", "https://client.example/cb#frag", "https://u:p@client.example/cb",
                             "http://127.0.0.1:53682/callback#f"}) {
    t.fetcher->documents[kCimdClient].redirect_uris.push_back(unsafe);
    // Submitted next to a valid callback: one bad address refuses the whole request.
    refusals.push_back({{kCimdClient, "A", {kCimdRedirect, unsafe}}, "回调地址只能是 HTTPS 地址或本机回环 http 地址"});
  }
  for (const Case& item : refusals) EXPECT_EQ(message_of(oauth_client_add(t.service.get(), item.input)), item.expected);
  // The refusals so far needed no network, so malformed input cannot make the service fetch an
  // address.
  EXPECT_EQ(t.fetcher->fetches, 0);

  const std::vector<Case> after_fetch = {
      {{"https://unknown.example/m", "A", {kCimdRedirect}}, "无法重新验证该客户端元数据文档"},
      {{"https://other.example/m", "A", {kCimdRedirect}}, "客户端文档声明的标识与请求地址不一致"},
      {{kCimdClient, "A", {"http://localhost:53682/callback"}},
       "提交的回调地址不在该客户端元数据文档声明的地址列表中"},
      {{kCimdClient, "A", {kCimdRedirect + std::string("/")}},
       "提交的回调地址不在该客户端元数据文档声明的地址列表中"},
      {{kBuiltIn, "A", {"http://localhost/callback"}}, "该客户端已在已批准列表中"},
  };
  for (const Case& item : after_fetch) {
    EXPECT_EQ(message_of(oauth_client_add(t.service.get(), item.input)), item.expected) << item.input.client_id;
  }

  // The five milliseconds reappear in approvedAt as 08:00:00.005Z, proving that the time is taken
  // at the add and not from the document or the service's start.
  t.clock.set(kNow + 5);
  // The callbacks are stored in the submitted order, loopback first, although the document
  // declares them the other way round, and the port is kept. A name of one space passes the length
  // check and is not trimmed.
  auto added = oauth_client_add(t.service.get(), {kCimdClient, " ", {"http://127.0.0.1:53682/callback", kCimdRedirect}});
  ASSERT_TRUE(added) << added.error().message;
  const std::string expected =
      R"({"client":{"clientId":"https://client.example/meta.json","clientName":" ","source":"user","kind":"cimd",)"
      R"("hasCredential":false,"removable":true,)"
      R"("redirectUris":["http://127.0.0.1:53682/callback","https://client.example/cb"],)"
      R"("approvedAt":"2027-01-15T08:00:00.005Z"}})";
  EXPECT_EQ(text_of(added), expected);
  auto listed = oauth_client_list(t.service.get());
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->clients.back().client_id, kCimdClient);
  EXPECT_EQ(listed->clients.back().redirect_uris.front(), "http://127.0.0.1:53682/callback");
  // A different display name does not make it a new client or update the old one; the identifier
  // alone decides.
  EXPECT_EQ(message_of(oauth_client_add(t.service.get(), {kCimdClient, "B", {kCimdRedirect}})),
            "该客户端已在已批准列表中");
  EXPECT_EQ(text_of(oauth_client_remove(t.service.get(), {kCimdClient})),
            R"({"clientId":"https://client.example/meta.json","removed":true})");
  // The four are the unknown address, the mismatched one, the metadata client and the built-in
  // one. The failed fetch counts as well, and the repeated adds of the metadata client needed no
  // more.
  EXPECT_EQ(t.fetcher->fetches, 4);  // once per distinct address; the rest came from the cache
}

TEST(ClientCommands, PreregisteredSecretsStatesAndCallbacks) {
  Commands t;
  t.add_preregistered();
  // Exactly one identifier must be given: neither and both get the same refusal. An identifier of
  // the wrong kind, here a metadata address, is simply not found.
  const std::vector<std::pair<OAuthClientCredentialGenerateInput, std::string>> refusals = {
      {{std::nullopt, std::nullopt}, "请只提供来源客户端或预注册客户端其中一个标识"},
      {{"clt_user", kPrereg}, "请只提供来源客户端或预注册客户端其中一个标识"},
      {{"clt_other", std::nullopt}, "找不到对应的预注册客户端"},
      {{std::nullopt, kCimdClient}, "找不到对应的预注册客户端"},
  };
  for (const auto& [input, expected] : refusals) {
    EXPECT_EQ(message_of(oauth_client_credential_generate(t.service.get(), input)), expected);
  }
  // The two calls name the same client in different ways, by its source and by its own identifier,
  // so the second replaces the secret issued by the first.
  auto first = oauth_client_credential_generate(t.service.get(), {"clt_user", std::nullopt});
  auto second = oauth_client_credential_generate(t.service.get(), {std::nullopt, kPrereg});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->client_id, kPrereg);
  EXPECT_NE(first->client_secret, second->client_secret);
  auto second_matches = t.stored.store->verify_client_secret(kPrereg, second->client_secret);
  auto first_matches = t.stored.store->verify_client_secret(kPrereg, first->client_secret);
  // Tests that both lookups succeeded before their results are read; a secret that does not match
  // is a successful lookup holding false, not an error.
  ASSERT_TRUE(second_matches && first_matches);
  EXPECT_TRUE(*second_matches);
  EXPECT_FALSE(*first_matches);

  auto pending = t.stored.store->note_pending_callback(kPrereg, "http://127.0.0.1:4321/cb", kNow);
  ASSERT_TRUE(pending);
  auto listed = oauth_client_preregistration_list(t.service.get());
  ASSERT_TRUE(listed);
  // The request identifier is generated, so it is spliced into the expected text. The noted
  // callback stays out of redirectUris until it is approved, and it expires ten minutes after
  // kNow, at 08:10.
  EXPECT_EQ(text_of(listed),
            R"({"clients":[{"clientId":"ocl_prereg_one","sourceClientId":"clt_user","clientName":"Remote",)"
            R"("state":"pending_callback","hasCredential":true,"redirectUris":[],"pendingCallbacks":[{"requestId":")" +
                pending->request_id +
                R"(","clientId":"ocl_prereg_one","redirectUri":"http://127.0.0.1:4321/cb",)"
                R"("expiresAt":"2027-01-15T08:10:00.000Z","foreignHost":false}]}]})");

  // Re-enabled without an approved callback it waits again.
  EXPECT_EQ(text_of(oauth_client_preregistration_disable(t.service.get(), {kPrereg, true})),
            R"({"clientId":"ocl_prereg_one","state":"disabled"})");
  EXPECT_EQ(text_of(oauth_client_preregistration_disable(t.service.get(), {kPrereg, false})),
            R"({"clientId":"ocl_prereg_one","state":"pending_callback"})");
  EXPECT_EQ(message_of(oauth_client_preregistration_disable(t.service.get(), {kBuiltIn, true})),
            "找不到对应的预注册客户端");

  // The 129-character identifier fails on its form, while a well-formed unknown one is reported as
  // gone, the same answer that a request already resolved gets below.
  const std::vector<std::pair<std::string, std::string>> callback_refusals = {
      {message_of(oauth_client_callback_resolve(t.service.get(), {"", true})), "待确认回调标识不合法"},
      {message_of(oauth_client_callback_resolve(t.service.get(), {std::string(129, 'p'), true})),
       "待确认回调标识不合法"},
      {message_of(oauth_client_callback_resolve(t.service.get(), {"pcr_unknown", true})), "待确认回调不存在或已失效"},
  };
  for (const auto& [actual, expected] : callback_refusals) EXPECT_EQ(actual, expected);
  EXPECT_EQ(text_of(oauth_client_callback_resolve(t.service.get(), {pending->request_id, true})),
            R"({"clientId":"ocl_prereg_one","redirectUri":"http://127.0.0.1:4321/cb","approved":true})");
  // Resolving uses the request up, so an approval cannot be repeated.
  EXPECT_EQ(message_of(oauth_client_callback_resolve(t.service.get(), {pending->request_id, true})),
            "待确认回调不存在或已失效");
  // The same call that gave pending_callback earlier now gives active, because the enabled state
  // follows from whether an approved callback exists.
  EXPECT_EQ(text_of(oauth_client_preregistration_disable(t.service.get(), {kPrereg, false})),
            R"({"clientId":"ocl_prereg_one","state":"active"})");
  // The copy is needed: the answer is a temporary that is destroyed at the end of this statement,
  // so a reference to its entry would dangle.
  auto summary = oauth_client_list(t.service.get())->clients.back();
  EXPECT_EQ(summary.preregistered_state, OAuthClientState::Active);
  EXPECT_EQ(summary.redirect_uris, std::vector<std::string>{"http://127.0.0.1:4321/cb"});
}

TEST(ClientCommands, GrantsAreListedForTheCurrentOriginAndRevoked) {
  Commands t;
  EXPECT_EQ(text_of(oauth_grant_revoke_all(t.service.get())), R"({"revokedCount":0})");
  const std::int64_t now = t.clock.now_epoch_ms();
  auto first = t.stored.authorise(now, true);
  auto second = t.stored.authorise(now + 1, false);
  // The grant identifiers are looked up now, because grant_of returns an empty string once the
  // grant behind a token is revoked.
  const std::string first_grant = t.stored.grant_of(first.access_token, now);
  const std::string second_grant = t.stored.grant_of(second.access_token, now);
  auto listed = oauth_grant_list(t.service.get(), std::nullopt);
  ASSERT_TRUE(listed);
  // Both grants share a source and an origin. The first entry is the one authorised at kNow, with
  // offline access, as the scope and creation time below show.
  ASSERT_EQ(listed->grants.size(), 2u);
  // The client is unknown to the registry: its id stands in for its name.
  EXPECT_EQ(listed->grants[0].client_name, "https://client.example/meta.json");
  EXPECT_EQ(listed->grants[0].scope, "mcp offline_access");
  EXPECT_EQ(listed->grants[0].created_at, "2027-01-15T08:00:00.000Z");
  EXPECT_TRUE(oauth_grant_list(t.service.get(), OAuthGrantListInput{"clt_nobody"})->grants.empty());
  EXPECT_EQ(oauth_grant_list(t.service.get(), OAuthGrantListInput{"clt_source"})->grants.size(), 2u);
  EXPECT_EQ(message_of(oauth_grant_list(t.service.get(), OAuthGrantListInput{""})), "客户端标识无效");

  // Another public origin: the grants of the old one are not listed.
  t.origin->ready("https://beta.example");
  EXPECT_TRUE(oauth_grant_list(t.service.get(), std::nullopt)->grants.empty());
  // Restored so that the empty list at the end is caused by the revocations and not by a different
  // origin.
  t.origin->ready(testing::kOrigin);

  EXPECT_EQ(message_of(oauth_grant_revoke(t.service.get(), {"no-such-grant"})), "未找到该授权记录");
  EXPECT_EQ(text_of(oauth_grant_revoke(t.service.get(), {first_grant})),
            R"({"grantId":")" + first_grant + R"(","state":"revoked"})");
  // Two grants came from this source, but the first is already revoked, so only one is counted.
  EXPECT_EQ(text_of(oauth_grant_revoke_source(t.service.get(), {"clt_source"})),
            R"({"sourceClientId":"clt_source","revokedCount":1})");
  EXPECT_EQ(t.stored.grant_of(second.access_token, now), "");
  // Guards the check above: an empty answer there means revoked only if the same token had a grant
  // before.
  EXPECT_FALSE(second_grant.empty());
  EXPECT_TRUE(oauth_grant_list(t.service.get(), std::nullopt)->grants.empty());
}

TEST(ClientCommands, ErrorTablesForStoreFailures) {
  // An unknown commit is the one row that reports dataAffected as true, since the write may have
  // reached the database; its next step warns against submitting again.
  const std::vector<std::pair<RegistryError, std::string>> table_a = {
      {RegistryError::store_failure(StoreError::Unavailable),
       R"({"errorCode":"INTERNAL_ERROR","message":"本地授权数据库暂时不可用","dataAffected":false,)"
       R"("nextStep":"请稍后重试；若持续失败请重启应用"})"},
      {RegistryError::store_failure(StoreError::CommitUnknown),
       R"({"errorCode":"INTERNAL_ERROR","message":"操作未能确认是否已写入本地数据库","dataAffected":true,)"
       R"("nextStep":"请稍后重试；恢复后将按持久事实报告，请勿重复提交"})"},
      {RegistryError::of(RegistryErrorKind::Capacity),
       R"({"errorCode":"INVALID_ARGUMENT","message":"已批准客户端数量已达上限","dataAffected":false,)"
       R"("nextStep":"请先移除不再需要的用户条目后重试"})"},
  };
  for (const auto& [error, expected] : table_a) {
    JsonWriter writer;
    approved_client_error_to_user_error(error).write_json(writer);
    EXPECT_EQ(writer.take(), expected);
  }
  // The second mapping words the same errors for other commands. An unknown commit becomes a plain
  // read or write failure with data_affected false, and Capacity speaks of callbacks instead of
  // approved clients.
  const std::vector<std::pair<RegistryError, std::string>> table_b = {
      {RegistryError::store_failure(StoreError::CommitUnknown), "暂时无法读写客户端注册表"},
      {RegistryError::of(RegistryErrorKind::AlreadyExists), "该客户端不能执行这项操作"},
      {RegistryError::of(RegistryErrorKind::BuiltInProtected), "该客户端不能执行这项操作"},
      {RegistryError::of(RegistryErrorKind::Capacity), "待确认回调或回调地址已达上限"},
      {RegistryError::of(RegistryErrorKind::NotPending), "待确认回调不存在或已失效"},
  };
  for (const auto& [error, expected] : table_b) {
    const ErrorEnvelope envelope = oauth_registry_error_to_user_error(error);
    EXPECT_EQ(envelope.message, expected);
    EXPECT_FALSE(envelope.data_affected);
  }
}

}  // namespace
}  // namespace ombrix::oauth
