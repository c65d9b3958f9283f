// The OAuth client and grant commands of the running program through
// `ombrix invoke`, with remote access on through a stand-in tunnel client:
// a preregistered client gets its secret, a callback it asks for waits for
// the user's confirmation, and curl gives consent and exchanges the code at
// the tunnel ingress; the grants that makes are listed and revoked one at a
// time, by source and all at once. Refusals answer the error record.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "test_support/linked_program.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ombrix::test_support::CliOutcome;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;
using ombrix::test_support::run_command_line;

// The `Host` header and the `resource` parameter further down spell this host out by hand, so a
// new origin has to be changed there too.
const std::string kOrigin = "https://oauth-proc.trycloudflare.com";
// Curl connects here directly over loopback, and the `Host` header carries the public name.
const std::string kIngress = "http://127.0.0.1:17689";
// Nothing has to listen on this address: curl runs without `-L`, so redirects to it are read and
// never followed. The requests below repeat it percent-encoded, so both spellings must agree.
const std::string kCallback = "http://127.0.0.1:9/cb";
// A PKCE pair: the challenge is the base64url SHA-256 of the verifier.
const std::string kVerifier = "dBjftJeZ4CVP-mJ0DyG6gG6B8P1k4YqBZ5cUG4Vk5jI";
// The challenge goes to `/authorize` and the verifier to `/token`; replace the two together or the
// S256 check at the exchange cannot succeed.
const std::string kChallenge = "_tjFfd5ycw160QC9JMMBHta8JvuvOiFxiJ2JrM404kk";

// Wraps text as one POSIX shell word, so `&` in a query and the double quotes in JSON reach the
// command untouched. An inner quote closes the word, adds an escaped quote and reopens it: `it's`
// becomes `'it'\''s'`.
std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Standard error is merged into the captured output, so an error written there can also be parsed
// by `invoke`.
CliOutcome run(const std::string& command) { return run_command_line(command + " 2>&1"); }

// The command's record, or {"refused": its message} when it was rejected.
json invoke(const std::string& command, const json& input = nullptr) {
  // A null input leaves the argument out entirely. Otherwise `{"enabled":true}` is sent as
  // `'{"input":{"enabled":true}}'`.
  const auto ran = run(kOmbrixProgram.string() + " invoke " + command +
                       (input.is_null() ? "" : " " + quoted(json{{"input", input}}.dump())));
  // With exceptions off, output that is not JSON gives a discarded value instead of throwing.
  const json answer = json::parse(ran.out, nullptr, false);
  // Both conditions count: a zero exit status with unparsable output still ends up as a refusal
  // holding the raw text.
  if (ran.status == 0 && !answer.is_discarded()) return answer;
  return json{{"refused", answer.is_object() ? answer.value("message", ran.out) : ran.out}};
}

json refused(const std::string& message) { return json{{"refused", message}}; }

using ombrix::test_support::LinkedProgram;

// One table row; `expected` is either the command's whole record or a `refused(...)` value, since
// `invoke` returns both in the same form.
struct Call {
  std::string command;
  json input;
  json expected;
};

// The steps share one running program and build on each other's state, so their order matters.
TEST(OAuthProcess, ClientAndGrantCommandsAnswerTheirRecordsThroughInvoke) {
  // Declared before the process so that it is destroyed after it, as locals go in reverse order.
  LinkedProgram linked("oauth-process", kOrigin);
  ASSERT_TRUE(linked.linked()) << "could not link the program";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);  // a quick tunnel needs no credential store
  OmbrixProcess ombrix(std::nullopt, {}, linked.program());
  if (!ombrix.ready()) GTEST_SKIP() << ombrix.skip_reason();
  // A refusal has no `enabled` key, so it compares unequal here and stops the test before steps
  // that need the connection.
  ASSERT_EQ(invoke("ai_connection_enable", {{"enabled", true}})["enabled"], true);
  ASSERT_EQ(invoke("tunnel_enable", {{"mode", "quick"}}), json({{"state", "ready"}}));

  // Unknown ids are not treated alike: revoking by source and removing a client answer with a
  // count of 0 or `removed` false, while the commands naming one grant, client or request are
  // refused.
  const std::vector<Call> before_any_client = {
      {"oauth_grant_list", nullptr, json{{"grants", json::array()}}},
      {"oauth_grant_revoke_all", nullptr, json{{"revokedCount", 0}}},
      {"oauth_grant_revoke", {{"grantId", "nope"}}, refused("未找到该授权记录")},
      {"oauth_grant_revoke_source",
       {{"sourceClientId", "clt_nope"}},
       {{"sourceClientId", "clt_nope"}, {"revokedCount", 0}}},
      {"oauth_client_preregistration_list", nullptr, json{{"clients", json::array()}}},
      {"oauth_client_credential_generate", {{"sourceClientId", "clt_nope"}}, refused("找不到对应的预注册客户端")},
      {"oauth_client_preregistration_disable",
       {{"clientId", "ocl_nope"}, {"disabled", true}},
       refused("找不到对应的预注册客户端")},
      {"oauth_client_callback_resolve",
       {{"requestId", "pcr_nope"}, {"approve", true}},
       refused("待确认回调不存在或已失效")},
      // The product's fetcher never reaches a loopback or private address.
      {"oauth_client_preview",
       {{"clientId", "https://127.0.0.1:9/meta.json"}},
       refused("无法获取或验证该客户端元数据文档")},
      {"oauth_client_add",
       {{"clientId", "https://10.0.0.1/meta.json"},
        {"clientName", "Private"},
        {"redirectUris", json::array({"https://x.example/cb"})}},
       refused("无法重新验证该客户端元数据文档")},
      {"oauth_client_remove",
       {{"clientId", "https://claude.ai/oauth/mcp-oauth-client-metadata"}},
       refused("内置客户端条目不可修改或删除")},
      {"oauth_client_remove",
       {{"clientId", "https://nope.example/m"}},
       {{"clientId", "https://nope.example/m"}, {"removed", false}}},
  };
  for (const Call& call : before_any_client) EXPECT_EQ(invoke(call.command, call.input), call.expected) << call.command;
  // Kept as the baseline: one more entry is expected after the client is added, and exact equality
  // after it is removed.
  const json built_in = invoke("oauth_client_list")["clients"];
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(built_in.empty());
  for (const json& client : built_in) EXPECT_EQ(client["source"], "built_in") << client;

  // A client token with an OAuth client; each secret generated replaces the last.
  const json issued = invoke("client_token_create", {{"displayName", "Remote"}, {"generateOAuthCredential", true}});
  // This id ties the token to its OAuth client and is later the key for filtering and revoking
  // grants.
  const std::string source = issued["metadata"].value("clientId", "");
  const json first = invoke("oauth_client_credential_generate", {{"sourceClientId", source}});
  const json credential = invoke("oauth_client_credential_generate", {{"sourceClientId", source}});
  // `credential` is const, and `operator[]` on a const json requires the key to exist, so a
  // refusal must stop here.
  ASSERT_TRUE(credential.contains("clientSecret")) << credential;
  EXPECT_EQ(first["clientId"], credential["clientId"]);
  EXPECT_NE(first["clientSecret"], credential["clientSecret"]);
  const std::string client_id = credential["clientId"];
  // The expected record is edited as the client changes state, and whole records are compared, so
  // an added or missing field fails too.
  json preregistered = {{"clientId", client_id},
                        {"sourceClientId", source},
                        {"clientName", "Remote"},
                        {"state", "pending_callback"},
                        {"hasCredential", true},
                        {"redirectUris", json::array()},
                        {"pendingCallbacks", json::array()}};
  EXPECT_EQ(invoke("oauth_client_preregistration_list"), json({{"clients", json::array({preregistered})}}));
  const json listed = invoke("oauth_client_list")["clients"];
  ASSERT_EQ(listed.size(), built_in.size() + 1) << listed;
  EXPECT_EQ(listed.back().value("source", ""), "user");
  EXPECT_EQ(listed.back().value("kind", ""), "preregistered");

  // The authorisation page asked for an unknown callback: it waits for the user.
  const std::string query = "response_type=code&client_id=" + client_id +
                            "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_challenge=" + kChallenge +
                            "&code_challenge_method=S256&scope=mcp&state=s1&resource=https%3A%2F%2Foauth-proc."
                            "trycloudflare.com%2Fmcp";
  // The spaces at both ends separate arguments, because the string is pasted straight into the
  // command lines.
  const std::string host = " -H 'Host: oauth-proc.trycloudflare.com' ";
  // The request matters for its side effect as well as its status: it creates the pending callback
  // read next.
  EXPECT_EQ(run("curl -s -o /dev/null -w '%{http_code}'" + host + quoted(kIngress + "/authorize?" + query)).out, "200");
  const json pending = invoke("oauth_client_preregistration_list")["clients"][0]["pendingCallbacks"];
  ASSERT_EQ(pending.size(), 1u) << pending;
  EXPECT_EQ(pending[0]["redirectUri"], kCallback);
  const json resolve = {{"requestId", pending[0]["requestId"]}, {"approve", true}};
  EXPECT_EQ(invoke("oauth_client_callback_resolve", resolve),
            json({{"clientId", client_id}, {"redirectUri", kCallback}, {"approved", true}}));
  // A request can be resolved once; repeating it gives the same refusal as an unknown id.
  EXPECT_EQ(invoke("oauth_client_callback_resolve", resolve), refused("待确认回调不存在或已失效"));
  // `pendingCallbacks` stays empty in the expected record, so approval must also have cleared the
  // waiting entry.
  preregistered["state"] = "active";
  preregistered["redirectUris"] = json::array({kCallback});
  EXPECT_EQ(invoke("oauth_client_preregistration_list"), json({{"clients", json::array({preregistered})}}));

  // Consent with the client token, then the code exchanged: the token
  // answer, or what stopped it.
  const auto authorise = [&]() -> json {
    // `--data` makes this a POST, and `%{redirect_url}` prints the redirect target, or nothing
    // when there is no redirect.
    const auto consent =
        run("curl -s -o /dev/null -w '%{redirect_url}'" + host + "-H " + quoted("Origin: " + kOrigin) + " --data " +
            quoted(query + "&action=approve&client_token=" + issued.value("plaintextToken", "")) + " " + kIngress +
            "/authorize");
    const auto at = consent.out.find("?code=");
    if (at == std::string::npos) return json{{"consent", consent.out}};
    const std::string code = consent.out.substr(at + 6, consent.out.find('&', at) - at - 6);
    const auto token =
        run("curl -s" + host + "--data " +
            quoted("grant_type=authorization_code&code=" + code +
                   "&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb&code_verifier=" + kVerifier +
                   "&client_id=" + client_id + "&client_secret=" + credential.value("clientSecret", "")) +
            " " + kIngress + "/token");
    return json::parse(token.out, nullptr, false);
  };
  EXPECT_EQ(invoke("oauth_client_preregistration_disable", {{"clientId", client_id}, {"disabled", true}}),
            json({{"clientId", client_id}, {"state", "disabled"}}));
  EXPECT_EQ(authorise(), json({{"consent", ""}}));  // a disabled client gets no code
  // The state returns to `active`, not `pending_callback`, so the approved callback outlives the
  // disabling.
  EXPECT_EQ(invoke("oauth_client_preregistration_disable", {{"clientId", client_id}, {"disabled", false}}),
            json({{"clientId", client_id}, {"state", "active"}}));

  ASSERT_EQ(authorise().value("token_type", ""), "Bearer");
  const json grants = invoke("oauth_grant_list")["grants"];
  ASSERT_EQ(grants.size(), 1u) << grants;
  json grant = grants[0];
  // These values differ per run, so they are dropped before the comparison; `erase` returning 1
  // proves each was present. `grant` is a copy, and `grants` keeps the id for the revocation.
  for (const char* stamp : {"grantId", "createdAt", "lastActiveAt"}) EXPECT_EQ(grant.erase(stamp), 1u) << stamp;
  EXPECT_EQ(grant, json({{"sourceClientId", source},
                         {"clientId", client_id},
                         {"clientName", "Remote"},
                         {"scope", "mcp"},
                         {"resource", kOrigin + "/mcp"},
                         {"state", "active"}}));
  EXPECT_EQ(invoke("oauth_grant_list", {{"sourceClientId", source}})["grants"], grants);
  EXPECT_EQ(invoke("oauth_grant_list", {{"sourceClientId", "clt_other"}}), json({{"grants", json::array()}}));
  EXPECT_EQ(invoke("oauth_grant_revoke", {{"grantId", grants[0]["grantId"]}}),
            json({{"grantId", grants[0]["grantId"]}, {"state", "revoked"}}));
  // A revoked grant leaves the list rather than staying with another state.
  EXPECT_EQ(invoke("oauth_grant_list"), json({{"grants", json::array()}}));

  // Two consents from the same client make two separate grants, hence the count of 2 below.
  EXPECT_EQ(authorise().value("token_type", ""), "Bearer");
  EXPECT_EQ(authorise().value("token_type", ""), "Bearer");
  EXPECT_EQ(invoke("oauth_grant_revoke_source", {{"sourceClientId", source}}),
            json({{"sourceClientId", source}, {"revokedCount", 2}}));
  EXPECT_EQ(invoke("oauth_grant_list"), json({{"grants", json::array()}}));
  EXPECT_EQ(authorise().value("token_type", ""), "Bearer");
  // The count is 1 because the three grants revoked earlier are not counted again.
  EXPECT_EQ(invoke("oauth_grant_revoke_all"), json({{"revokedCount", 1}}));
  EXPECT_EQ(invoke("oauth_grant_list"), json({{"grants", json::array()}}));

  EXPECT_EQ(invoke("oauth_client_remove", {{"clientId", client_id}}),
            json({{"clientId", client_id}, {"removed", true}}));
  EXPECT_EQ(invoke("oauth_client_preregistration_list"), json({{"clients", json::array()}}));
  EXPECT_EQ(invoke("oauth_client_list")["clients"], built_in);
}

}  // namespace
