// Parsing and validation of authorisation requests, scopes and redirect
// matching.

#include <gtest/gtest.h>

#include "oauth/authorize_request.h"
#include "url/url.h"

namespace ombrix::oauth {
namespace {

// Passed to the validator as the resource it must find in the request. The table expects a
// trailing slash or a capital in the host to be refused, so the comparison is by exact text.
constexpr const char* kExpected = "https://alpha.example/mcp";

// A request that passes as it stands, so a test can change one parameter and know that this change
// caused the result. The challenge has 43 characters, the shortest length accepted here, since the
// table refuses 42. Scope and state are left out because both are optional.
ParamMap valid_params() {
  return ParamMap{{"response_type", "code"},
                  {"client_id", "https://client.example/meta.json"},
                  {"redirect_uri", "https://client.example/cb"},
                  {"code_challenge_method", "S256"},
                  {"code_challenge", std::string(43, 'A')},
                  {"resource", kExpected}};
}

// A repeated name fails the whole parse even when both values are equal. In the second input the
// empty piece between the two ampersands is dropped, "x+y%21" decodes to "x y!", and a name
// without "=" gets an empty value.
TEST(FormParams, DuplicatesAreRefusedAndEmptySequencesSkipped) {
  EXPECT_FALSE(parse_form_params_unique("a=1&a=1"));
  auto parsed = parse_form_params_unique("a=1&&b=x+y%21&c");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (ParamMap{{"a", "1"}, {"b", "x y!"}, {"c", ""}}));
  // An empty body is a successful parse with no parameters, not an error.
  EXPECT_TRUE(parse_form_params_unique("")->empty());
}

// Each row sets or removes one parameter of the valid request and names the message expected.
// Messages are compared as whole texts, so rewording one in the validator means changing it here
// too.
TEST(AuthorizeValidation, EachCheckNamesItsFailure) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // nothing: the parameter is removed
    const char* message;               // "" when the request passes
  };
  // One byte over the limit: 2048 bytes pass and 2049 fail. Both rows use a parameter name the
  // validator does not otherwise know, which shows that the length limit covers unknown parameters
  // while their presence alone is no failure.
  const std::string long_value(2049, 'x');
  // Several rows sit on either side of a limit. After "ocl_", 64 characters pass, but none or 65
  // fail. A challenge of 124 + 4 = 128 characters passes, and 129 fails. A fragment is accepted in
  // client_id but refused in redirect_uri.
  const std::vector<Case> cases{
      {"unknown", std::string(2048, 'x'), ""},
      {"unknown", long_value, "参数过长"},
      {"response_type", "token", "response_type 必须为 code"},
      {"client_id", std::nullopt, "缺少 client_id"},
      {"client_id", "ocl_", "client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"},
      {"client_id", "ocl_" + std::string(64, 'a'), ""},
      {"client_id", "ocl_" + std::string(65, 'a'), "client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"},
      {"client_id", "ocl_.a", "client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"},
      {"client_id", "http://client.example/meta.json", "client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"},
      {"client_id", "https://u@client.example/m", "client_id 必须为 HTTPS 元数据地址或已注册的客户端标识"},
      {"client_id", "https://client.example/m#frag", ""},
      {"redirect_uri", std::nullopt, "缺少 redirect_uri"},
      {"redirect_uri", "https://client.example/cb#x", "redirect_uri 无效"},
      {"redirect_uri", "https://user@client.example/cb", "redirect_uri 无效"},
      {"redirect_uri", "cb", "redirect_uri 无效"},
      {"redirect_uri", "http://localhost:9000/callback", ""},
      // A browser is never sent to an address that would run or read
      // something in its own context.
      {"redirect_uri", "javascript:alert(1)", "redirect_uri 无效"},
      {"redirect_uri", "data:text/html,hi", "redirect_uri 无效"},
      {"redirect_uri", "file:///etc/passwd", "redirect_uri 无效"},
      {"redirect_uri", "custom-app://callback", "redirect_uri 无效"},
      {"code_challenge_method", "plain", "仅支持 PKCE S256"},
      {"code_challenge_method", std::nullopt, "仅支持 PKCE S256"},
      {"code_challenge", std::string(42, 'A'), "code_challenge 无效"},
      {"code_challenge", std::string(129, 'A'), "code_challenge 无效"},
      {"code_challenge", std::string(42, 'A') + "=", "code_challenge 无效"},
      {"code_challenge", std::string(42, 'A') + "+", "code_challenge 无效"},
      {"code_challenge", std::string(124, 'A') + "-._~", ""},
      {"scope", "", "scope 无效"},
      {"scope", "offline_access", "scope 无效"},
      {"scope", "mcp profile", "scope 无效"},
      {"state", "", "state 无效"},
      {"state", "a\tb", "state 无效"},
      {"state", "caf\xc3\xa9", "state 无效"},
      {"state", "any <printable> text", ""},
      {"resource", kExpected + std::string("/"), "resource 与当前远程入口不一致"},
      {"resource", "https://Alpha.example/mcp", "resource 与当前远程入口不一致"},
  };
  for (const Case& c : cases) {
    // Names the failing row, since all rows share the same assertion lines. The cut to 40
    // characters keeps the 2049-byte value out of the output.
    SCOPED_TRACE(std::string(c.name) + "=" + c.value.value_or("(absent)").substr(0, 40));
    ParamMap params = valid_params();
    // An empty string is still assigned, so "scope" sent empty is tested apart from "scope" not
    // sent: the first is refused, the second is valid.
    if (c.value) {
      params[c.name] = *c.value;
    } else {
      params.erase(c.name);
    }
    auto validated = validate_authorize_request(params, kExpected);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(validated);
    } else {
      // The error may be read only once validation is known to have failed. ASSERT leaves the
      // whole test, so later rows do not run after this failure.
      ASSERT_FALSE(validated);
      EXPECT_EQ(validated.error(), c.message);
    }
  }
  // With everything missing, the message is about response_type, which pins that check ahead of
  // the ones for the other required parameters.
  auto empty = validate_authorize_request(ParamMap{}, kExpected);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), "response_type 必须为 code");
}

// The accepted record must hold the client's own spelling: the fragment stays in client_id, and
// "/a/../cb" is not shortened to "/cb". Scope is the exception, being parsed into its enum
// whatever the order of its words.
TEST(AuthorizeValidation, RecordKeepsTextsAsReceived) {
  ParamMap params = valid_params();
  params["client_id"] = "https://client.example/m#frag";
  params["redirect_uri"] = "https://client.example/a/../cb";
  params["scope"] = "offline_access mcp";
  auto validated = validate_authorize_request(params, kExpected);
  ASSERT_TRUE(validated);
  EXPECT_EQ(validated->client_id, "https://client.example/m#frag");
  EXPECT_EQ(validated->redirect_uri, "https://client.example/a/../cb");
  EXPECT_EQ(validated->scope, OAuthScope::McpOfflineAccess);
  // A state that was not sent stays absent instead of becoming an empty text.
  EXPECT_FALSE(validated->state);
  EXPECT_EQ(validation_failure_text("scope 无效"), "授权请求的参数未通过校验：scope 无效。");
}

// Absent text gives the basic scope, but empty text gives none. Doubled, leading and trailing
// spaces and repeated words are harmless. A tab does not separate words, so "mcp\toffline_access"
// is one unknown piece, and matching is case-sensitive.
TEST(ScopeParsing, Table) {
  struct Case {
    std::optional<std::string> text;
    std::optional<OAuthScope> scope;
  };
  for (const Case& c : {Case{std::nullopt, OAuthScope::Mcp}, Case{"mcp", OAuthScope::Mcp},
                        Case{"mcp  mcp", OAuthScope::Mcp}, Case{"offline_access mcp", OAuthScope::McpOfflineAccess},
                        Case{" mcp offline_access ", OAuthScope::McpOfflineAccess}, Case{"", std::nullopt},
                        Case{"offline_access", std::nullopt}, Case{"mcp\toffline_access", std::nullopt},
                        Case{"MCP", std::nullopt}}) {
    SCOPED_TRACE(c.text.value_or("(absent)"));
    EXPECT_EQ(parse_scope(c.text), c.scope);
  }
}

TEST(RedirectMatching, ExactOrLoopbackWithAnyPort) {
  struct Case {
    const char* registered;
    const char* requested;
    bool matches;
  };
  for (const Case& c : {
           Case{"https://a.example/cb", "https://a.example/cb", true},
           Case{"https://a.example/cb", "https://a.example/cb/", false},
           Case{"https://a.example/cb", "https://a.example:8443/cb", false},
           Case{"http://localhost/callback", "http://localhost:53127/callback", true},
           Case{"http://127.0.0.1/callback", "http://127.0.0.1:8080/callback", true},
           Case{"http://127.0.0.1/callback", "http://localhost:8080/callback", false},
           Case{"http://localhost/callback", "http://localhost:1/other", false},
           Case{"http://localhost/callback?a=1", "http://localhost:1/callback?a=1", true},
           Case{"http://localhost/callback?a=1", "http://localhost:1/callback", false},
           Case{"http://localhost/callback", "http://localhost:1/callback#f", false},
           Case{"http://localhost/callback", "http://u@localhost:1/callback", false},
           Case{"https://localhost/callback", "https://localhost:1/callback", false},
           // Every loopback host the callback rule allows, each only with itself.
           Case{"http://[::1]/callback", "http://[::1]:5000/callback", true},
           Case{"http://127.5.6.7/callback", "http://127.5.6.7:5000/callback", true},
           Case{"http://[::1]/callback", "http://127.0.0.1:5000/callback", false},
           Case{"http://127.0.0.2/callback", "http://127.0.0.1:5000/callback", false},
           // A stored text that breaks the rule matches only itself.
           Case{"http://127.1/callback", "http://127.0.0.1:5000/callback", false},
           Case{"http://127.0.0.1/callback", "http://2130706433:5000/callback", false},
       }) {
    // Both addresses are traced because the result depends on the pair, and on which of the two is
    // the registered one.
    SCOPED_TRACE(std::string(c.registered) + " vs " + c.requested);
    EXPECT_EQ(redirect_uri_matches(c.registered, c.requested), c.matches);
  }
}

}  // namespace
}  // namespace ombrix::oauth
