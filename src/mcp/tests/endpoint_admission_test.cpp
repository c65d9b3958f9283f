// The HTTP-level behaviour of "/mcp" on a real listener: the client-token
// check, then the transport's admission in its order.

#include <gtest/gtest.h>

#include "mcp/auth.h"
#include "mcp/transport.h"
#include "mcp/tests/mcp_test_support.h"

namespace ombrix::mcp::testing {
namespace {

namespace beast = boost::beast;
using verb = beast::http::verb;

// Sends HTTP requests to a running endpoint and compares the status, body and headers of the
// replies, and for authentication also the logged events. Most rows change one part of a ping that
// would otherwise be accepted, so a refusal can be put down to that part; rows with two bad parts
// show which check comes first. The token is checked before the method, the Host before the
// method, and Accept before Content-Type. Message parsing comes after these checks and answers in
// JSON-RPC form instead of plain text.
const std::string kPing = rpc("ping");

// One request and its expected answer. In changes, a header given as nullopt is left out, one with
// a value takes the place of the default, and a name given twice is sent as two header lines.
struct AdmissionCase {
  const char* label;
  verb method;
  HeaderChanges changes;
  std::string body;
  int status;
  std::string reply;  // exact body; "*" for a JSON-RPC answer
};

TEST(McpEndpointAdmission, RefusalsComeInTheirOrderWithTheirTexts) {
  ServedMcp served;
  // Nothing but spaces, one byte over the limit. This is no JSON either, so the 413 shows that the
  // size is checked before the body is parsed.
  const std::string too_large(kMaxRequestBodyBytes + 1, ' ');
  std::string exactly_at_limit = kPing;
  // Spaces after a JSON value are insignificant, so the padded ping is still a valid message of
  // exactly 4,194,304 bytes.
  exactly_at_limit.resize(kMaxRequestBodyBytes, ' ');
  // The Origin rows need the port really listened on: a local name with another port, or with
  // none, is refused. Host is more lenient and passes with or without a port.
  const std::string own_port = std::to_string(served.port);
  // A Host that cannot be read as an authority gives 400, while a well-formed one that is not
  // allowed gives 403. Two rows break two rules at once to fix the order: a GET with a foreign
  // Host gets 403 and not 405, and a request with both Accept and Content-Type wrong gets 406 and
  // not 415.
  const std::vector<AdmissionCase> cases = {
      {"plain POST", verb::post, {}, kPing, 200, "*"},
      {"GET", verb::get, {}, "", 405, "Method Not Allowed"},
      {"DELETE", verb::delete_, {}, "", 405, "Method Not Allowed"},
      {"PUT with a body", verb::put, {}, kPing, 405, "Method Not Allowed"},
      {"no Host", verb::post, {{"Host", std::nullopt}}, kPing, 400, "Bad Request: missing Host header"},
      {"Host byte 0x80", verb::post, {{"Host", "127.0.0.\x80"}}, kPing, 400,
       "Bad Request: Invalid Host header encoding"},
      {"Host not an authority", verb::post, {{"Host", "[::1"}}, kPing, 400, "Bad Request: Invalid Host header"},
      {"Host with a space", verb::post, {{"Host", "local host"}}, kPing, 400, "Bad Request: Invalid Host header"},
      {"foreign Host", verb::post, {{"Host", "example.test"}}, kPing, 403, "Forbidden: Host header is not allowed"},
      {"Host checked before the method", verb::get, {{"Host", "example.test:17688"}}, "", 403,
       "Forbidden: Host header is not allowed"},
      {"upper-case localhost", verb::post, {{"Host", "LOCALHOST:17688"}}, kPing, 200, "*"},
      {"IPv6 loopback", verb::post, {{"Host", "[::1]:17688"}}, kPing, 200, "*"},
      {"loopback without port", verb::post, {{"Host", "127.0.0.1"}}, kPing, 200, "*"},
      {"other loopback address", verb::post, {{"Host", "127.0.0.2"}}, kPing, 403,
       "Forbidden: Host header is not allowed"},
      {"foreign Origin", verb::post, {{"Origin", "http://evil.test"}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"null Origin", verb::post, {{"Origin", "null"}}, kPing, 403, "Forbidden: Origin header is not allowed"},
      {"Host with user-info", verb::post, {{"Host", "evil.example@localhost:17688"}}, kPing, 400,
       "Bad Request: Invalid Host header"},
      {"Host with empty user-info", verb::post, {{"Host", "@127.0.0.1"}}, kPing, 400,
       "Bad Request: Invalid Host header"},
      {"Origin of another local port", verb::post, {{"Origin", "http://localhost:6274"}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Origin of the listener by name", verb::post, {{"Origin", "http://localhost:" + own_port}}, kPing, 200, "*"},
      {"Origin of the listener by address", verb::post, {{"Origin", "http://127.0.0.1:" + own_port}}, kPing, 200,
       "*"},
      {"Origin over HTTPS", verb::post, {{"Origin", "https://localhost:" + own_port}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Origin with a path", verb::post, {{"Origin", "http://localhost:" + own_port + "/"}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Origin with user-info", verb::post, {{"Origin", "http://evil@localhost:" + own_port}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Origin of another loopback address", verb::post, {{"Origin", "http://127.0.0.2:" + own_port}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Origin without the port", verb::post, {{"Origin", "http://localhost"}}, kPing, 403,
       "Forbidden: Origin header is not allowed"},
      {"Accept without event stream", verb::post, {{"Accept", "application/json"}}, kPing, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"Accept without JSON", verb::post, {{"Accept", "text/event-stream"}}, kPing, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"no Accept", verb::post, {{"Accept", std::nullopt}}, kPing, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"JSON refused by quality", verb::post, {{"Accept", "application/json;q=0, text/event-stream"}}, kPing, 406,
       "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"wildcard Accept", verb::post, {{"Accept", "*/*"}}, kPing, 200, "*"},
      {"Accept over two headers", verb::post, {{"Accept", "application/json"}, {"Accept", "text/event-stream"}},
       kPing, 200, "*"},
      {"Accept before Content-Type", verb::post, {{"Accept", "text/html"}, {"Content-Type", "text/plain"}}, kPing,
       406, "Not Acceptable: Client must accept both application/json and text/event-stream"},
      {"text Content-Type", verb::post, {{"Content-Type", "text/plain"}}, kPing, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"no Content-Type", verb::post, {{"Content-Type", std::nullopt}}, kPing, 415,
       "Unsupported Media Type: Content-Type must be application/json"},
      {"JSON with a charset", verb::post, {{"Content-Type", "application/json; charset=utf-8"}}, kPing, 200, "*"},
      {"body one byte over", verb::post, {}, too_large, 413,
       "Payload Too Large: request body exceeds 4194304 bytes"},
      {"body at the limit", verb::post, {}, exactly_at_limit, 200, "*"},
      {"unknown protocol header", verb::post, {{"MCP-Protocol-Version", "1999-01-01"}}, kPing, 400,
       "Bad Request: Unsupported MCP-Protocol-Version header"},
      {"protocol header of a revision not spoken", verb::post, {{"MCP-Protocol-Version", "2026-07-28"}}, kPing, 400,
       "Bad Request: Unsupported MCP-Protocol-Version header"},
      {"known protocol header", verb::post, {{"MCP-Protocol-Version", "2025-06-18"}}, kPing, 200, "*"},
  };
  for (const AdmissionCase& c : cases) {
    // Adds the row's label to the failures below, which would otherwise not tell which request
    // they belong to.
    SCOPED_TRACE(c.label);
    const Reply reply = send_http(served.port, c.method, "/mcp", c.body, c.changes);
    EXPECT_EQ(reply.status, c.status);
    // An accepted ping answers with an empty result object. Refusals are plain text and compared
    // whole, so a change of wording fails here.
    if (c.reply == "*") {
      EXPECT_EQ(reply.header("content-type"), "application/json");
      EXPECT_EQ(reply.json()["result"], nlohmann::json::object());
    } else {
      EXPECT_EQ(reply.body, c.reply);
    }
    // HTTP requires a 405 to name the methods that are allowed.
    if (c.status == 405) {
      EXPECT_EQ(reply.header("allow"), "POST");
    }
    // Checked for accepted and refused requests alike: the endpoint hands out no session.
    EXPECT_FALSE(reply.headers.contains("mcp-session-id"));
  }
}

// The body is parsed by the one JSON reader: nothing may follow the message,
// not even after a NUL byte, and an id that reads as a float is echoed as
// written.
TEST(McpEndpointAdmission, MessagesAreReadByTheOneJsonReader) {
  ServedMcp served;
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // The NUL is added as a std::string of length one, because a string literal would be cut off at
  // it and the bytes behind it would not be sent.
  for (const std::string& body : {ping + std::string(1, '\0') + "garbage", ping + std::string(1, '\0'), ping + " 1"}) {
    const Reply reply = post_mcp(served.port, body);
    EXPECT_EQ(reply.status, 400);
    // The id is null because no id can be taken from a message that does not parse, even though
    // the text before the garbage holds one.
    EXPECT_EQ(reply.body, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  }
  // These ids lose their form when they pass through a number type. 18446744073709551615 is the
  // largest unsigned 64-bit value and the first id is one more, which a double would print in
  // another form; "-0" read as an integer would lose its sign.
  for (const char* id : {"18446744073709551616", "-0", "1.5", "1e400000000000", "18446744073709551615", "-7"}) {
    SCOPED_TRACE(id);
    const Reply reply = post_mcp(served.port, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})");
    // The string_view compares characters; comparing the pointers would not.
    if (std::string_view(id) == "1e400000000000") {
      EXPECT_EQ(reply.status, 400) << "a number beyond a double is no JSON this endpoint reads";
      continue;
    }
    EXPECT_EQ(reply.status, 200);
    // Compared as text, because parsing the reply would hide an id that was rewritten on the way.
    EXPECT_EQ(reply.body, std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
}

TEST(McpEndpointAdmission, OnlyTheExactPathIsServed) {
  ServedMcp served;
  // A trailing slash, other letter case, a longer name and a doubled slash each miss the route. A
  // query string is not part of the path, so the request after the loop is served.
  for (const char* path : {"/mcp/", "/MCP", "/mcp2", "//mcp"}) {
    EXPECT_EQ(send_http(served.port, verb::post, path, kPing, {}).status, 404) << path;
  }
  EXPECT_EQ(send_http(served.port, verb::post, "/mcp?session=1", kPing, {}).status, 200);
}

TEST(McpAuthentication, EveryRefusalIsTheSameUnauthorizedAnswer) {
  ServedMcp served;
  EventCapture events;
  const std::string token = kTestToken;
  // Each row is a near miss of the one accepted form, "Bearer", a single space and the token. The
  // last row sends a valid token in its second header and is still refused, because the first
  // header decides.
  const std::vector<std::pair<const char*, HeaderChanges>> refused = {
      {"no header", {{"Authorization", std::nullopt}}},
      {"lower-case scheme", {{"Authorization", "bearer " + token}}},
      {"two spaces", {{"Authorization", "Bearer  " + token}}},
      {"scheme alone", {{"Authorization", "Bearer"}}},
      {"other scheme", {{"Authorization", "Basic " + token}}},
      {"unknown token", {{"Authorization", "Bearer not-a-token"}}},
      {"non-ASCII byte", {{"Authorization", "Bearer " + token + "\xc3\xa9"}}},
      {"tab inside the token", {{"Authorization", "Bearer test-token\tabc"}}},
      {"first of two headers is wrong", {{"Authorization", "Bearer wrong"}, {"Authorization", "Bearer " + token}}},
  };
  for (const auto& [label, changes] : refused) {
    SCOPED_TRACE(label);
    const Reply reply = post_mcp(served.port, kPing, changes);
    EXPECT_EQ(reply.status, 401);
    // The body is the same for each row, so the answer does not tell whether the header was
    // absent, malformed or unknown.
    EXPECT_EQ(reply.body, mcp_authentication_rejection_body());
    EXPECT_EQ(reply.header("content-type"), "application/json");
    EXPECT_FALSE(reply.headers.contains("www-authenticate"));
  }
  EXPECT_EQ(std::string(mcp_authentication_rejection_body()),
            R"({"error":{"dataAffected":false,"errorCode":"UNAUTHORIZED","message":"未通过 MCP 客户端认证",)"
            R"("nextStep":"请使用有效的 Bearer Token 后重试"},"id":null,"jsonrpc":"2.0"})");
  // A GET without a token is refused before the method is looked at.
  EXPECT_EQ(send_http(served.port, verb::get, "/mcp", "", {{"Authorization", std::nullopt}}).status, 401);

  const auto rejected = events.named("MCP authentication rejected");
  // The nine rows plus the GET without a token make ten events, so a refusal is logged exactly
  // once.
  ASSERT_EQ(rejected.size(), refused.size() + 1);
  for (const auto& event : rejected) {
    EXPECT_EQ(event.level, EventLevel::Warn);
    // 36 characters is the length of a UUID in text form.
    EXPECT_EQ(EventCapture::field(event, "request_id")->size(), 36u);
    EXPECT_EQ(EventCapture::field(event, "client_id"), "anonymous");
    EXPECT_EQ(EventCapture::field(event, "error_code"), "UNAUTHORIZED");
    // The row with the tab sends this text, so an event field that copied the header would be
    // found here.
    for (const auto& field : event.fields) EXPECT_EQ(field.value.find("test-token"), std::string::npos);
  }
  EXPECT_TRUE(events.named("authenticated MCP request").empty());
}

TEST(McpAuthentication, AcceptedRequestsCarryTheClientAndAreLogged) {
  ServedMcp served;
  EventCapture events;
  // With two headers only the first is read.
  const Reply first_counts = send_http(
      served.port, verb::post, "/mcp", rpc("tools/call", {{"name", "test.echo"}}),
      {{"Authorization", std::string("Bearer ") + kTestToken}, {"Authorization", "Bearer wrong"}});
  EXPECT_EQ(first_counts.status, 200);
  // The token is accepted and the method is then refused, so this request still counts as
  // authenticated and logs the status "error" checked below.
  EXPECT_EQ(send_http(served.port, verb::get, "/mcp", "", {}).status, 405);
  // White space around a field value is not part of it in HTTP, so the
  // parser has removed a trailing space before the token is read.
  EXPECT_EQ(post_mcp(served.port, kPing, {{"Authorization", std::string("Bearer ") + kTestToken + " "}}).status, 200);

  const auto accepted = events.named("authenticated MCP request");
  // Three requests, logged in the order they were sent: the tool call, the GET and the ping.
  ASSERT_EQ(accepted.size(), 3u);
  EXPECT_EQ(accepted[0].level, EventLevel::Info);
  EXPECT_EQ(EventCapture::field(accepted[0], "client_id"), kTestClientId);
  EXPECT_EQ(EventCapture::field(accepted[0], "status"), "ok");
  EXPECT_EQ(EventCapture::field(accepted[1], "status"), "error");
  // Just the tools/call leaves this event; the ping and the GET do not.
  const auto calls = events.named("MCP tool call completed");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(EventCapture::field(calls[0], "client_id"), kTestClientId);
}

TEST(McpAuthentication, ALockedSetRefusesUntilRebuilt) {
  ServedMcp served;
  // Locking acts on the running server, because the set it consults shares its lock and records
  // with this one.
  served.credentials.set_locked(true);
  EXPECT_EQ(post_mcp(served.port, kPing).status, 401);
  // Rebuilding also unlocks: the next request passes without a call to set_locked(false). Both
  // clients are then accepted side by side.
  served.credentials.rebuild({token_record("clt_other", "other-token"), token_record(kTestClientId, kTestToken)});
  EXPECT_EQ(post_mcp(served.port, kPing).status, 200);
  EXPECT_EQ(post_mcp(served.port, kPing, {{"Authorization", "Bearer other-token"}}).status, 200);
  // A rebuild replaces the records instead of adding to them. The set now holds one revoked
  // record, so the token that just worked is refused.
  served.credentials.rebuild({token_record(kTestClientId, kTestToken, ClientTokenState::Revoked)});
  EXPECT_EQ(post_mcp(served.port, kPing).status, 401);
}

}  // namespace
}  // namespace ombrix::mcp::testing
