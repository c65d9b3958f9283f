// The token endpoint over a real listener, driven by curl.

#include <gtest/gtest.h>

#include "oauth/token.h"
#include "oauth/tests/endpoint_test_support.h"
#include "url/url.h"

namespace ombrix::oauth {
namespace {

using testing::curl;
using testing::kCimdClient;
using testing::kCimdRedirect;
using testing::kOrigin;
using testing::Reply;
using testing::ServedOAuth;

// RFC 7636, appendix B.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
// The S256 challenge is the unpadded base64url form of the verifier's SHA-256 digest, so this
// constant and kVerifier can only be changed together.
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded";

using Params = url::FormPairs;

// Puts a code straight into the store without going through an approval page. The source clt_user
// and its revision 1 must agree with the served token list for the exchange to succeed.
std::string issue_code(ServedOAuth& served, bool offline, const std::string& client = kCimdClient) {
  // Read from the server's own clock, so that the code's lifetime and the endpoint's idea of the
  // present agree even after a test has moved the clock.
  const std::int64_t now = served.clock.now_epoch_ms();
  // Filled by position, so the values depend on the order of CodeRecord's fields.
  CodeRecord record{"clt_user", 1, client, kCimdRedirect, kChallenge, served.expected_resource(),
                    now + kCodeLifetimeMs, offline};
  return served.db.store->issue_code(record, now).value();
}

// Matches what issue_code records: same client, same redirect, and a verifier that hashes to the
// stored challenge. A test that alters one field through with() thus gets a refusal for that field
// alone.
Params code_form(const std::string& code) {
  return Params{{"grant_type", "authorization_code"}, {"client_id", kCimdClient}, {"code", code},
                {"code_verifier", kVerifier}, {"redirect_uri", kCimdRedirect}};
}

// Headers passed by a caller replace the default list, so a test that adds an Authorization header
// has to repeat kForm beside it.
Reply token(const ServedOAuth& served, const Params& form, std::vector<std::string> headers = {kForm}) {
  return curl(served.port, "POST", "/token", headers, url::serialize_form_urlencoded(form));
}

// Removes every pair of that name and appends the new one at the end, so a changed parameter also
// changes place. No value drops the parameter, while an empty string sends it present but empty;
// the refusal table uses both.
Params with(Params params, const std::string& name, std::optional<std::string> value) {
  std::erase_if(params, [&](const auto& pair) { return pair.first == name; });
  if (value) params.emplace_back(name, *value);
  return params;
}

// Returns the complete header line, with the credentials in padded standard base64.
std::string basic(const std::string& credentials) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each round packs up to three bytes into 24 bits and reads them back as four groups of six. For
  // "a:b" the bytes 61 3a 62 give the indices 24, 19, 41 and 34, which is "YTpi".
  for (std::size_t i = 0; i < credentials.size(); i += 3) {
    // Plain char may be signed, and a byte such as \xff would then spread ones over the upper bits
    // of the word; the cast prevents that.
    std::uint32_t word = static_cast<unsigned char>(credentials[i]) << 16;
    if (i + 1 < credentials.size()) word |= static_cast<unsigned char>(credentials[i + 1]) << 8;
    if (i + 2 < credentials.size()) word |= static_cast<unsigned char>(credentials[i + 2]);
    out += kAlphabet[(word >> 18) & 63];
    out += kAlphabet[(word >> 12) & 63];
    // A missing byte becomes padding: two bytes left over end in one equals sign, a single byte in
    // two. "ab" encodes as "YWI=".
    out += i + 1 < credentials.size() ? kAlphabet[(word >> 6) & 63] : '=';
    out += i + 2 < credentials.size() ? kAlphabet[word & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

TEST(TokenEndpoint, CodeExchangeAndRefreshRotation) {
  ServedOAuth served;
  const std::string code = issue_code(served, true);
  // The wrong verifier has a valid length of 43, so the refusal comes from the challenge
  // comparison. The code outlives it, since the next request exchanges the same one.
  Reply wrong = token(served, with(code_form(code), "code_verifier", std::string(43, 'a')));
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body, R"({"error":"invalid_grant"})");

  Reply issued = token(served, code_form(code));
  ASSERT_EQ(issued.status, 200) << issued.body;
  EXPECT_EQ(issued.header("cache-control"), "no-store");
  EXPECT_EQ(issued.header("pragma"), "no-cache");
  const nlohmann::json body = nlohmann::json::parse(issued.body);
  // Checked on the raw text because the parsed object sorts its keys and no longer shows which
  // member was sent first.
  EXPECT_EQ(issued.body.find("{\"access_token\":"), 0u);
  // Counted in seconds, which makes four hours.
  EXPECT_EQ(body["expires_in"], 14400);
  EXPECT_EQ(body["scope"], "mcp offline_access");
  EXPECT_EQ(body["token_type"], "Bearer");
  EXPECT_EQ(body["refresh_token"].get<std::string>().size(), 43u);

  // The access token opens "/mcp".
  EXPECT_EQ(curl(served.port, "POST", "/mcp", {"Authorization: Bearer " + body["access_token"].get<std::string>()}, "{}")
                .status,
            200);

  // The scope repeats a value and has a double space in it. Both are tolerated, and although it
  // asks for less than was granted, the answer carries the full scope.
  const Params refresh{{"grant_type", "refresh_token"}, {"client_id", kCimdClient},
                       {"refresh_token", body["refresh_token"].get<std::string>()}, {"scope", "mcp  mcp"}};
  Reply rotated = token(served, refresh);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  const nlohmann::json second = nlohmann::json::parse(rotated.body);
  EXPECT_EQ(second["scope"], "mcp offline_access");  // the grant's own scope is kept
  // The same client again within the grace period (a second call of its
  // own refreshing at once): the rotation's pair.
  Reply concurrent = token(served, refresh);
  ASSERT_EQ(concurrent.status, 200) << concurrent.body;
  EXPECT_EQ(nlohmann::json::parse(concurrent.body)["refresh_token"], second["refresh_token"]);
  EXPECT_EQ(nlohmann::json::parse(concurrent.body)["access_token"], second["access_token"]);
  // Later the same token ends the grant, the newer tokens with it.
  served.clock.advance(kRefreshReuseGraceMs);
  // The clock moved by exactly the grace period, so its end is already outside: the old token now
  // counts as a replay, not as a concurrent call.
  Reply replay = token(served, refresh);
  EXPECT_EQ(replay.body, R"({"error":"invalid_grant"})");
  // This refresh token was never used itself. It fails because the replay ended the whole grant
  // and not just the token presented.
  Reply newer = token(served, with(refresh, "refresh_token", second["refresh_token"].get<std::string>()));
  EXPECT_EQ(newer.body, R"({"error":"invalid_grant"})");
  EXPECT_EQ(token(served, code_form(code)).body, R"({"error":"invalid_grant"})");
}

// A code presented again kills the tokens its exchange gave.
TEST(TokenEndpoint, AReplayedCodeRevokesItsTokens) {
  ServedOAuth served;
  const std::string code = issue_code(served, true);
  Reply issued = token(served, code_form(code));
  ASSERT_EQ(issued.status, 200) << issued.body;
  const nlohmann::json body = nlohmann::json::parse(issued.body);
  const std::string bearer = "Authorization: Bearer " + body["access_token"].get<std::string>();
  EXPECT_EQ(curl(served.port, "POST", "/mcp", {bearer}, "{}").status, 200);
  // The answer is an ordinary refusal, but it has an effect: the bearer token that opened /mcp
  // with 200 a moment ago gets 401 right after.
  EXPECT_EQ(token(served, code_form(code)).body, R"({"error":"invalid_grant"})");
  EXPECT_EQ(curl(served.port, "POST", "/mcp", {bearer}, "{}").status, 401);
  // The refresh token belongs to the same grant, so it must not be able to bring new access tokens
  // back.
  const Params refresh{{"grant_type", "refresh_token"}, {"client_id", kCimdClient},
                       {"refresh_token", body["refresh_token"].get<std::string>()}};
  EXPECT_EQ(token(served, refresh).body, R"({"error":"invalid_grant"})");
}

TEST(TokenEndpoint, WithoutOfflineAccessNoRefreshToken) {
  ServedOAuth served;
  Reply issued = token(served, code_form(issue_code(served, false)));
  ASSERT_EQ(issued.status, 200);
  const nlohmann::json body = nlohmann::json::parse(issued.body);
  // The member is left out altogether, not sent as null or as an empty string.
  EXPECT_FALSE(body.contains("refresh_token"));
  EXPECT_EQ(body["scope"], "mcp");
}

TEST(TokenEndpoint, RefusalTable) {
  ServedOAuth served;
  // One code serves every row, which works only as long as a refused request leaves it unspent.
  const std::string code = issue_code(served, true);
  const Params good = code_form(code);
  struct Case {
    const char* what;
    // The raw body text, so that rows can send JSON, nothing at all, or a parameter appended a
    // second time.
    std::string body;
    std::vector<std::string> headers;
    int status;
    const char* error;
  };
  const auto text = [](const Params& p) { return url::serialize_form_urlencoded(p); };
  // On sizes, "x=" plus 16383 letters is 16385 bytes, one over the limit of 16384; with 16382 the
  // body is read and fails for its missing grant_type. Rows wrong in two ways fix the order of
  // checks: a form secret beside a malformed Basic header gives 400, not 401, and a bad scope is
  // reported before the unknown refresh token is looked up.
  const std::vector<Case> cases{
      {"json media type", "{}", {"Content-Type: application/json"}, 400, "invalid_request"},
      {"body one byte over", "x=" + std::string(16383, 'a'), {kForm}, 413, "invalid_request"},
      {"body at the limit is read", "x=" + std::string(16382, 'a'), {kForm}, 400, "invalid_request"},
      {"grant_type twice", text(good) + "&grant_type=authorization_code", {kForm}, 400, "invalid_request"},
      {"no parameters", "", {kForm}, 400, "invalid_request"},
      {"empty grant_type", text(with(good, "grant_type", "")), {kForm}, 400, "invalid_request"},
      {"other grant type", text(with(good, "grant_type", "password")), {kForm}, 400, "unsupported_grant_type"},
      {"no client id", text(with(good, "client_id", std::nullopt)), {kForm}, 400, "invalid_request"},
      {"no verifier", text(with(good, "code_verifier", "")), {kForm}, 400, "invalid_request"},
      {"no redirect_uri", text(with(good, "redirect_uri", std::nullopt)), {kForm}, 400, "invalid_request"},
      {"secret from a public client", text(with(good, "client_secret", "s")), {kForm}, 401, "invalid_client"},
      {"Basic that is not base64", text(good), {kForm, "Authorization: Basic %%%"}, 401, "invalid_client"},
      {"secret in the form beside Basic", text(with(good, "client_secret", "s")), {kForm, "Authorization: Basic %%%"},
       400, "invalid_request"},
      {"Basic id differs from the form's", text(good), {kForm, basic("https://other.example/m:s")}, 400,
       "invalid_request"},
      {"Basic secret for a public client", text(with(good, "client_id", std::nullopt)),
       {kForm, basic(std::string(kCimdClient) + ":s")}, 401, "invalid_client"},
      {"redirect with trailing slash", text(with(good, "redirect_uri", std::string(kCimdRedirect) + "/")), {kForm}, 400,
       "invalid_grant"},
      {"resource of another origin", text(with(good, "resource", "https://beta.example/mcp")), {kForm}, 400,
       "invalid_grant"},
      {"refresh without token", "grant_type=refresh_token&client_id=x", {kForm}, 400, "invalid_request"},
      {"refresh scope offline_access alone",
       "grant_type=refresh_token&client_id=x&refresh_token=r&scope=offline_access", {kForm}, 400, "invalid_scope"},
      {"unknown refresh token", "grant_type=refresh_token&client_id=x&refresh_token=r", {kForm}, 400, "invalid_grant"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reply reply = curl(served.port, "POST", "/token", c.headers, c.body);
    EXPECT_EQ(reply.status, c.status);
    // Compares the whole body, so a refusal carries the error code and no further description.
    EXPECT_EQ(reply.body, std::string(R"({"error":")") + c.error + "\"}");
    // Refusals carry the same caching headers as issued tokens do.
    EXPECT_EQ(reply.header("cache-control"), "no-store");
    EXPECT_EQ(reply.header("pragma"), "no-cache");
  }
  // None of them used up the code.
  EXPECT_EQ(token(served, good).status, 200);
}

TEST(TokenEndpoint, SourceTokenOriginAndClientTokenState) {
  ServedOAuth served;
  const std::string code = issue_code(served, true);
  // Each condition below is set, seen to refuse and then undone, all with one code. The final 200
  // shows that none of these refusals spent it.
  served.tokens->updating = true;
  EXPECT_EQ(token(served, code_form(code)).body, R"({"error":"temporarily_unavailable"})");
  served.tokens->updating = false;
  // The tunnel reports Ready but there is no origin, and the missing origin decides: the client is
  // told to come back later, not that its grant is invalid.
  served.origin->set(OriginSnapshot{std::nullopt, TunnelState::Ready});
  Reply no_origin = token(served, code_form(code));
  EXPECT_EQ(no_origin.status, 503);
  EXPECT_EQ(no_origin.body, R"({"error":"temporarily_unavailable"})");
  served.origin->ready(kOrigin);
  // The code was recorded with revision 1. The current revision is compared at exchange time, so 2
  // refuses it and putting 1 back lets the same code through.
  served.tokens->revisions["clt_user"] = 2;  // rotated since approval
  EXPECT_EQ(token(served, code_form(code)).body, R"({"error":"invalid_grant"})");
  served.tokens->revisions["clt_user"] = 1;
  EXPECT_EQ(token(served, code_form(code)).status, 200);
}

TEST(TokenEndpoint, ConfidentialPreregisteredClientAuthenticates) {
  ServedOAuth served;
  RegisteredClient client;
  client.client_id = "ocl_conf";
  client.display_name = "Conf";
  client.kind = ClientKind::Preregistered;
  client.preregistered_state = PreregisteredState::Active;
  ASSERT_TRUE(served.db.store->add_client(client));
  // Having a secret is what makes this client confidential: from here on a request that names it
  // without the secret is refused.
  const std::string secret = served.db.store->rotate_client_secret("ocl_conf", 0).value();
  // The code must be issued to ocl_conf as well, since code_form and issue_code both default to
  // the metadata document client.
  const Params form = with(code_form(issue_code(served, false, "ocl_conf")), "client_id", "ocl_conf");

  EXPECT_EQ(token(served, form).body, R"({"error":"invalid_client"})");  // no secret
  EXPECT_EQ(token(served, with(form, "client_secret", secret + "x")).body, R"({"error":"invalid_client"})");
  // The form names no client here; the Basic header supplies both id and secret. The two refusals
  // before it did not use up the code.
  EXPECT_EQ(token(served, with(form, "client_id", std::nullopt), {kForm, basic("ocl_conf:" + secret)}).status, 200);
  // The first code is spent by now, so sending the secret in the form needs a fresh one.
  const Params second = with(code_form(issue_code(served, false, "ocl_conf")), "client_id", "ocl_conf");
  EXPECT_EQ(token(served, with(second, "client_secret", secret)).status, 200);
}

TEST(BasicCredentialsParsing, Table) {
  struct Case {
    std::optional<std::string> header;
    BasicCredentials::Kind kind;
    std::string id;
    std::string secret;
  };
  // Cuts off the header name and leaves the value, which starts with "Basic ".
  const auto encoded = [](std::string text) { return basic(text).substr(std::string("Authorization: ").size()); };
  // Another scheme or no header is None, while a Basic header that cannot be read is Invalid. The
  // scheme ignores case and extra spaces. The text is split at the first colon, so "a:b:c" gives
  // the secret "b:c", and %3A stays undecoded. Either half being empty is Invalid. "YTpiYw" stands
  // for "a:bc" without its two padding signs and is refused for that.
  for (const Case& c : {Case{std::nullopt, BasicCredentials::Kind::None, "", ""},
                        Case{"Bearer abc", BasicCredentials::Kind::None, "", ""},
                        Case{"Basi", BasicCredentials::Kind::None, "", ""},
                        Case{"Basic", BasicCredentials::Kind::Invalid, "", ""},
                        Case{"basic%%%", BasicCredentials::Kind::Invalid, "", ""},
                        Case{"BASIC  " + encoded("a:b").substr(6) + " ", BasicCredentials::Kind::Present, "a", "b"},
                        Case{encoded("a:b:c"), BasicCredentials::Kind::Present, "a", "b:c"},
                        Case{encoded("a%3A:b"), BasicCredentials::Kind::Present, "a%3A", "b"},
                        Case{encoded(":b"), BasicCredentials::Kind::Invalid, "", ""},
                        Case{encoded("a:"), BasicCredentials::Kind::Invalid, "", ""},
                        Case{encoded("ab"), BasicCredentials::Kind::Invalid, "", ""},
                        Case{encoded("a\xff:b"), BasicCredentials::Kind::Invalid, "", ""},
                        Case{"Basic YTpi", BasicCredentials::Kind::Present, "a", "b"},
                        Case{"Basic YTpiYw", BasicCredentials::Kind::Invalid, "", ""}}) {
    SCOPED_TRACE(c.header.value_or("(absent)"));
    // The number 11 is Beast's way of writing HTTP/1.1.
    http::Request request(http::Verb::post, "/token", 11);
    // The header is set only when the row has one, so that an absent header is tested and not an
    // empty one.
    if (c.header) request.set(boost::beast::http::field::authorization, *c.header);
    const BasicCredentials parsed = parse_basic_credentials(request);
    EXPECT_EQ(parsed.kind, c.kind);
    // For None and Invalid both strings are expected to be empty, so no half-parsed credentials
    // reach the caller.
    EXPECT_EQ(parsed.client_id, c.id);
    EXPECT_EQ(parsed.secret, c.secret);
  }
}

}  // namespace
}  // namespace ombrix::oauth
