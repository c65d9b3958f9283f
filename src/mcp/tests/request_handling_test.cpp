// JSON-RPC over "/mcp": message shapes, protocol revisions, the tool listing
// and tool calls with their errors and audit.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logging/tests/planted_secrets.h"
#include "mcp/tests/mcp_test_support.h"

namespace ombrix::mcp::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNewestSpokenRevision = "2025-11-25";
// Oldest first: the tests compare this with the server's list as an array, so the order counts.
const nlohmann::json kSpokenRevisions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};

// Builds complete params: the _meta object with all three fields that the newest revision asks
// for. Tests change the version or overwrite one field to get a single fault.
nlohmann::json full_meta(std::string version = kNewestSpokenRevision) {
  return nlohmann::json{{"_meta",
                         {{"io.modelcontextprotocol/protocolVersion", version},
                          {"io.modelcontextprotocol/clientInfo", {{"name", "t"}, {"version", "1"}}},
                          {"io.modelcontextprotocol/clientCapabilities", nlohmann::json::object()}}}};
}

TEST(McpJsonRpc, MessagesThatAreNoRequest) {
  ServedMcp served;
  const nlohmann::json parse_error =
      nlohmann::json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  const nlohmann::json invalid_request =
      nlohmann::json::parse(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request"}})");
  // The brackets balance, so this is well-formed JSON and just its depth of 200 can make it a
  // parse error.
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  // Three groups: text that cannot be parsed (-32700), JSON that is no valid request (-32600), and
  // notifications or responses, which take no answer and get 202 with an empty body. A null in the
  // last column stands for that empty body. The error's id is null even where the message had a
  // usable one, as with the wrong version.
  const std::vector<std::tuple<const char*, std::string, int, nlohmann::json>> cases = {
      {"not JSON", "{nope", 400, parse_error},
      {"invalid UTF-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}", 400, parse_error},
      {"nested past the cap", deep, 400, parse_error},
      {"a batch", "[" + rpc("ping") + "]", 400, invalid_request},
      {"wrong version", R"({"jsonrpc":"1.0","id":1,"method":"ping"})", 400, invalid_request},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", 400, invalid_request},
      {"method not a string", R"({"jsonrpc":"2.0","id":1,"method":7})", 400, invalid_request},
      {"notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, nullptr},
      {"cancellation", R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})", 202,
       nullptr},
      {"response", R"({"jsonrpc":"2.0","id":5,"result":{}})", 202, nullptr},
      {"error response", R"({"jsonrpc":"2.0","id":5,"error":{"code":1,"message":"x"}})", 202, nullptr},
  };
  for (const auto& [label, body, status, answer] : cases) {
    SCOPED_TRACE(label);
    const Reply reply = post_mcp(served.port, body);
    EXPECT_EQ(reply.status, status);
    if (answer.is_null()) {
      EXPECT_EQ(reply.body, "");
    } else {
      EXPECT_EQ(reply.json(), answer);
    }
  }
  EXPECT_TRUE(served.sink->entries().empty()) << "no handler saw any of them";
}

TEST(McpJsonRpc, ServerInformationAndDefaultAnswers) {
  ServedMcp served;
  auto result_of = [&](std::string_view method, const nlohmann::json& params = nullptr) {
    return post_mcp(served.port, rpc(method, params, 9)).json();
  };
  // A spoken revision is answered as requested. Any other, whether later or earlier than those
  // spoken, is answered with the newest one spoken, and it is then for the client to accept it or
  // leave.
  for (const auto& [requested, answered] : std::vector<std::pair<std::string, std::string>>{
           {"2025-06-18", "2025-06-18"},
           {"2024-11-05", "2024-11-05"},
           {"2026-07-28", "2025-11-25"},
           {"1999-01-01", "2025-11-25"}}) {
    const auto answer = result_of("initialize", {{"protocolVersion", requested},
                                                 {"capabilities", nlohmann::json::object()},
                                                 {"clientInfo", {{"name", "c"}, {"version", "1"}}}});
    EXPECT_EQ(answer["id"], 9);
    EXPECT_EQ(answer["result"], (nlohmann::json{{"protocolVersion", answered},
                                                {"capabilities", {{"tools", nlohmann::json::object()}}},
                                                {"serverInfo", {{"name", "OmbrixOS"}, {"version", "0.1.9"}}}}))
        << requested;
  }
  // A string id is echoed as it came.
  const auto string_id = post_mcp(served.port, R"({"jsonrpc":"2.0","id":"abc","method":"ping"})").json();
  EXPECT_EQ(string_id["id"], "abc");
  EXPECT_EQ(string_id["result"], nlohmann::json::object());

  // Clients may ask for lists that the server does not offer, so these three methods answer an
  // empty list under their own key and not an error.
  EXPECT_EQ(result_of("prompts/list")["result"], (nlohmann::json{{"prompts", nlohmann::json::array()}}));
  EXPECT_EQ(result_of("resources/list")["result"], (nlohmann::json{{"resources", nlohmann::json::array()}}));
  EXPECT_EQ(result_of("resources/templates/list")["result"],
            (nlohmann::json{{"resourceTemplates", nlohmann::json::array()}}));
  // An unknown method is answered with -32601, and the message is the bare method name.
  for (const char* method : {"resources/read", "prompts/get", "logging/setLevel", "completion/complete", "x/y"}) {
    EXPECT_EQ(result_of(method)["error"], (nlohmann::json{{"code", -32601}, {"message", method}})) << method;
  }

  // Unlike the methods above, discovery needs the complete _meta; the next test shows it refused
  // without.
  const auto discovered = result_of("server/discover", full_meta());
  EXPECT_EQ(discovered["result"]["supportedVersions"], kSpokenRevisions);
  EXPECT_EQ(discovered["result"]["serverInfo"]["name"], "OmbrixOS");
  EXPECT_EQ(discovered["result"]["capabilities"], (nlohmann::json{{"tools", nlohmann::json::object()}}));
}

TEST(McpJsonRpc, RevisionAndMetaChecksComeBeforeAnyHandler) {
  ServedMcp served;
  auto error_of = [&](std::string_view method, const nlohmann::json& params) {
    return post_mcp(served.port, rpc(method, params)).json()["error"];
  };
  const std::string prefix = "request _meta is missing or has malformed required fields: ";
  // Neither clientInfo nor clientCapabilities is given, yet the answer is about the version: an
  // unsupported revision is reported before missing fields are looked for.
  EXPECT_EQ(error_of("tools/list", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "1999-01-01"}}}}),
            (nlohmann::json{{"code", -32022},
                            {"message", "Unsupported protocol version"},
                            {"data", {{"supported", kSpokenRevisions}, {"requested", "1999-01-01"}}}}));
  // A client of the stateless revision, with its complete identity, is told
  // what is spoken instead of getting answers it would refuse; its
  // discovery probe too, so it falls back to "initialize".
  for (const char* method : {"server/discover", "tools/list", "tools/call", "ping"}) {
    EXPECT_EQ(error_of(method, full_meta("2026-07-28")),
              (nlohmann::json{{"code", -32022},
                              {"message", "Unsupported protocol version"},
                              {"data", {{"supported", kSpokenRevisions}, {"requested", "2026-07-28"}}}}))
        << method;
  }
  // The missing fields are listed together in a fixed order, so a client learns of all of them
  // from one answer.
  EXPECT_EQ(error_of("server/discover", nlohmann::json::object())["message"],
            prefix +
                "io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientInfo, "
                "io.modelcontextprotocol/clientCapabilities");
  EXPECT_EQ(error_of("server/discover", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", kNewestSpokenRevision}}}}),
            (nlohmann::json{{"code", -32602},
                            {"message", prefix + "io.modelcontextprotocol/clientInfo, "
                                                 "io.modelcontextprotocol/clientCapabilities"}}));
  nlohmann::json malformed = full_meta();
  // A clientInfo without a version is present but malformed, and it is named just as a missing one
  // would be.
  malformed["_meta"]["io.modelcontextprotocol/clientInfo"] = {{"name", "only a name"}};
  EXPECT_EQ(error_of("server/discover", malformed)["message"], prefix + "io.modelcontextprotocol/clientInfo");
  nlohmann::json wordless = full_meta();
  // A version that is a number and not a string counts as a malformed field, not as an unsupported
  // revision.
  wordless["_meta"]["io.modelcontextprotocol/protocolVersion"] = 20260728;
  EXPECT_EQ(error_of("tools/call", wordless)["message"], prefix + "io.modelcontextprotocol/protocolVersion");

  // Older revisions need no client identity; "initialize" is not checked.
  const auto older = post_mcp(served.port, rpc("ping", {{"_meta", {{"io.modelcontextprotocol/protocolVersion",
                                                                    "2025-06-18"}}}}))
                         .json();
  EXPECT_EQ(older["result"], nlohmann::json::object());
  const auto identified = post_mcp(served.port, rpc("tools/list", full_meta())).json();
  EXPECT_TRUE(identified["result"]["tools"].is_array());
  // The revision in _meta is one that the checks above refuse, but "initialize" negotiates by its
  // own protocolVersion and succeeds.
  const auto initialize = post_mcp(served.port, rpc("initialize", {{"protocolVersion", "2025-06-18"},
                                                                   {"_meta", {{"io.modelcontextprotocol/protocolVersion",
                                                                               "1999-01-01"}}}}))
                              .json();
  EXPECT_TRUE(initialize.contains("result"));
  // Neither "ping" nor "initialize" leaves an audit entry, and the refused listings and calls
  // never got as far as one.
  ASSERT_EQ(served.sink->entries().size(), 1u) << "only the listing that passed was audited";
}

TEST(McpToolListing, QualifiedListableToolsOfEveryIntegration) {
  ServedMcp served;
  // An integration whose listing fails is left out and does not spoil the answer for the others.
  auto broken = std::make_shared<TestIntegration>("broken");
  broken->listing_fails = true;
  ASSERT_TRUE(served.registry->register_integrations(broken).ok());
  // This one lists its tools but reports itself offline. It still appears in the result, because
  // the listing does not consult health.
  auto offline = std::make_shared<TestIntegration>("another");
  offline->health_mode = TestIntegration::HealthMode::Offline;
  ASSERT_TRUE(served.registry->register_integrations(offline).ok());

  const auto answer = post_mcp(served.port, rpc("tools/list", {{"cursor", "ignored"}})).json();
  std::vector<std::string> names;
  for (const auto& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
  const std::vector<std::string> listable = {"echo", "items", "error", "failure", "hub", "throw", "sleep"};
  // The groups come in order of name, not of registration: "another" was registered last and is
  // listed first. Within a group the integration's own order is kept.
  std::vector<std::string> expected;
  for (const char* group : {"another", "test"}) {
    for (const auto& tool : listable) expected.push_back(std::string(group) + "." + tool);
  }
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(answer["result"].contains("nextCursor"));

  // Seven tools of "another" take indexes 0 to 6, so index 7 is test.echo, 8 is test.items and 9
  // is test.error.
  const auto& echo = answer["result"]["tools"][7];
  EXPECT_EQ(echo, (nlohmann::json{{"name", "test.echo"},
                                  {"description", "The echo tool"},
                                  {"inputSchema", object_schema()},
                                  {"outputSchema", {{"type", "object"}}},
                                  {"annotations", {{"readOnlyHint", true}, {"title", "Echo"}}}}));
  EXPECT_FALSE(answer["result"]["tools"][8].contains("annotations")) << "a hint of the wrong type drops them all";
  // Annotations that are empty but well-formed stay as an empty object; they are not dropped like
  // the malformed ones.
  EXPECT_EQ(answer["result"]["tools"][9]["annotations"], nlohmann::json::object());
  EXPECT_EQ(offline->health_calls.load(), 0) << "the listing asks no integration's health";

  // The listing is audited as a call under its method name, with a request id of 36 characters,
  // the length of a UUID written out.
  const auto entries = served.sink->entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].tool_name, "tools/list");
  EXPECT_EQ(entries[0].status, "ok");
  EXPECT_EQ(entries[0].message, "kind=tool_call_completed");
  EXPECT_EQ(entries[0].request_id->size(), 36u);
  EXPECT_FALSE(entries[0].error_code);
}

// The listing is made once per registry revision and then answered as the
// same bytes; a registration makes it anew, and a listing that had to leave
// a failing integration out is made again once that integration answers.
TEST(McpToolListing, SameBytesUntilTheRegistryChanges) {
  ServedMcp served;
  // The id is part of the body, so two bodies can be equal byte for byte just when they are asked
  // for under the same id.
  auto body_of = [&](int id) { return post_mcp(served.port, rpc("tools/list", nullptr, id)).body; };
  const std::string first = body_of(1);
  const std::string second = body_of(1);
  EXPECT_EQ(first, second);
  EXPECT_EQ(served.integration->listings.load(), 1) << "the second listing asked the integration again";
  const std::string other_id = body_of(7);
  EXPECT_EQ(nlohmann::json::parse(other_id)["id"], 7);
  EXPECT_EQ(nlohmann::json::parse(other_id)["result"], nlohmann::json::parse(first)["result"]);

  auto later = std::make_shared<TestIntegration>("later");
  ASSERT_TRUE(served.registry->register_integrations(later).ok());
  const std::string grown_text = body_of(1);
  EXPECT_NE(grown_text, first);
  const auto grown = nlohmann::json::parse(grown_text);
  // Two groups of seven tools. "later" sorts before "test", so its echo comes first.
  ASSERT_EQ(grown["result"]["tools"].size(), 14u);
  EXPECT_EQ(grown["result"]["tools"][0]["name"], "later.echo");
  EXPECT_EQ(body_of(1), grown_text);
  EXPECT_EQ(later->listings.load(), 1);

  auto flaky = std::make_shared<TestIntegration>("flaky");
  flaky->listing_fails = true;
  // The registration discards the kept listing. The new one lacks "flaky" and still has 14 tools;
  // being partial it is not kept, so the next request asks again and gets 3 x 7 = 21.
  ASSERT_TRUE(served.registry->register_integrations(flaky).ok());
  EXPECT_EQ(nlohmann::json::parse(body_of(1))["result"]["tools"].size(), 14u);
  flaky->listing_fails = false;
  EXPECT_EQ(nlohmann::json::parse(body_of(1))["result"]["tools"].size(), 21u) << "a partial listing was kept";
  // The count is read after the complete listing, so the request below shows that this one is
  // kept.
  const int asked = flaky->listings.load();
  (void)body_of(1);
  EXPECT_EQ(flaky->listings.load(), asked);
  // Three listings before "later", two after it and three after "flaky" make eight, although
  // several were answered without asking an integration.
  EXPECT_EQ(served.sink->entries().size(), 8u) << "every listing is audited, kept or not";
}

// A call looks its tool up once: one listing of the integration, then the
// call itself.
TEST(McpToolCall, ACallListsItsIntegrationOnce) {
  ServedMcp served;
  const auto answer = post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}})).json();
  EXPECT_EQ(answer["result"]["isError"], false);
  EXPECT_EQ(served.integration->listings.load(), 1);
  EXPECT_EQ(served.integration->calls.load(), 1);
}

// The names a successful listing gave are what later calls are resolved
// against, until the next registration: no call asks for the descriptors
// again, a tool the group does not list stays unknown, and a listing that
// failed is not kept, so the next call asks again.
TEST(McpToolCall, CallsResolveAgainstTheNamesOfTheLastSuccessfulListing) {
  ServedMcp served;
  auto flaky = std::make_shared<TestIntegration>("flaky");
  flaky->listing_fails = true;
  ASSERT_TRUE(served.registry->register_integrations(flaky).ok());
  auto call = [&](const std::string& name) { return post_mcp(served.port, rpc("tools/call", {{"name", name}})).json(); };

  (void)post_mcp(served.port, rpc("tools/list"));
  // The listing above has filled in the names for "test". The count is saved so that the calls
  // below can show they add nothing to it.
  const int listed_by_listing = served.integration->listings.load();
  const struct {
    const char* name;
    const char* hub_code;  // null: the call succeeds
  } cases[] = {
      {"test.echo", nullptr},
      {"test.Read", nullptr},  // listed, though not listable: still callable
      {"test.absent", "TOOL_NOT_FOUND"},
      {"test.echo", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call(c.name);
    if (c.hub_code == nullptr) {
      EXPECT_EQ(answer["result"]["isError"], false);
    } else {
      EXPECT_EQ(answer["error"]["data"]["code"], c.hub_code);
    }
  }
  EXPECT_EQ(served.integration->listings.load(), listed_by_listing) << "a call asked for the descriptors again";

  // The tool cannot be looked up while its group's listing fails, so the integration counts as
  // offline; TOOL_NOT_FOUND would claim knowledge the hub does not have.
  EXPECT_EQ(call("flaky.echo")["error"]["data"]["code"], "INTEGRATION_OFFLINE");
  flaky->listing_fails = false;
  // The count is taken after the failed call. The first call below lists once and keeps the names,
  // and the second uses them, so the count grows by one.
  const int flaky_before = flaky->listings.load();
  EXPECT_EQ(call("flaky.echo")["result"]["isError"], false) << "the failed listing was kept";
  EXPECT_EQ(call("flaky.echo")["result"]["isError"], false);
  EXPECT_EQ(flaky->listings.load(), flaky_before + 1);

  // Registering an unrelated group drops the names kept for the others too, so the next call to
  // "test" lists it once more.
  auto later = std::make_shared<TestIntegration>("later");
  ASSERT_TRUE(served.registry->register_integrations(later).ok());
  EXPECT_EQ(call("test.echo")["result"]["isError"], false);
  EXPECT_EQ(served.integration->listings.load(), listed_by_listing + 1) << "names outlived a registration";
}

// One row of the table of failing calls. hub_code is what the client is told and audit_code what
// the audit entry must hold, kept apart because a call can fail without a code in the audit.
struct CallCase {
  const char* name;
  nlohmann::json arguments;  // null: no "arguments" member
  std::optional<std::string> hub_code;  // the expected hub failure
  std::optional<std::string> audit_code;
};

TEST(McpToolCall, HubFailuresAreJsonRpcErrorsCarryingTheAuditedRequestId) {
  ServedMcp served;
  EventCapture events;
  // A name is split at its first dot. "test" has no tool part, ".read" has an empty integration,
  // "test." has an empty tool, and "test.echo.extra" asks "test" for a tool called "echo.extra".
  // "test.hub" is the one that exists: the tool runs and reports the failure itself.
  const std::vector<CallCase> cases = {
      {"test", nullptr, "TOOL_NOT_FOUND", "TOOL_NOT_FOUND"},
      {"nosuch.read", nullptr, "INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_FOUND"},
      {".read", nullptr, "INTEGRATION_NOT_FOUND", "INTEGRATION_NOT_FOUND"},
      {"test.", nullptr, "TOOL_NOT_FOUND", "TOOL_NOT_FOUND"},
      {"test.echo.extra", nullptr, "TOOL_NOT_FOUND", "TOOL_NOT_FOUND"},
      {"test.hub", nullptr, "INTEGRATION_OFFLINE", "INTEGRATION_OFFLINE"},
  };
  const std::map<std::string, std::string> messages = {
      {"TOOL_NOT_FOUND", "Requested tool was not found"},
      {"INTEGRATION_NOT_FOUND", "Requested integration was not found"},
      {"INTEGRATION_OFFLINE", "Requested integration is offline"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CallCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto answer = post_mcp(served.port, rpc("tools/call", {{"name", c.name}})).json();
    const auto& error = answer["error"];
    EXPECT_EQ(error["code"], -32000);
    EXPECT_EQ(error["message"], messages.at(*c.hub_code));
    EXPECT_EQ(error["data"]["code"], *c.hub_code);
    // Requests go one after another and leave one entry each, so entry i belongs to case i; at()
    // throws if the entry is missing.
    const auto entry = served.sink->entries().at(i);
    // The client gets the same request id as the audit entry, so a reported failure can be found
    // in the log.
    EXPECT_EQ(error["data"]["request_id"], *entry.request_id);
    // A name that resolves to no registered tool is anyone's text: recorded
    // as a fixed placeholder.
    const bool registered = *c.hub_code == "INTEGRATION_OFFLINE";
    EXPECT_EQ(entry.tool_name, registered ? c.name : "unregistered_tool");
    EXPECT_EQ(entry.status, "error");
    EXPECT_EQ(entry.error_code, c.audit_code);
  }
  const auto completed = events.named("MCP tool call completed");
  ASSERT_EQ(completed.size(), cases.size());
  // The loop stops before the last case, the one with a registered tool. Even "test." and
  // "test.echo.extra" are logged without their integration, since the pair as a whole did not
  // resolve.
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    EXPECT_EQ(EventCapture::field(completed[i], "integration_id"), "none");
    EXPECT_EQ(EventCapture::field(completed[i], "tool_name"), "unregistered_tool");
  }
  EXPECT_EQ(EventCapture::field(completed[5], "integration_id"), "test");
}

TEST(McpToolCall, PlantedSecretsInToolNamesNeverReachTheAudit) {
  ServedMcp served;
  std::vector<std::string> names;
  // Each text is tried as the whole name and as a tool of an existing integration, because the two
  // fail at different steps of the lookup.
  for (const planted::Planted& secret : planted::secrets()) {
    names.push_back(secret.text);
    names.push_back("test." + secret.text);
  }
  names.push_back("test." + std::string(120'000, 'a') + " at x(");  // far past any name limit
  for (const std::string& name : names) {
    const auto answer = post_mcp(served.port, rpc("tools/call", {{"name", name}})).json();
    EXPECT_TRUE(answer.contains("error"));
  }
  const auto entries = served.sink->entries();
  // One entry for each name: the refused calls are still audited, just without the text that was
  // sent.
  ASSERT_EQ(entries.size(), names.size());
  for (const auto& entry : entries) EXPECT_EQ(entry.tool_name, "unregistered_tool");
}

TEST(McpToolCall, ResultsErrorsAndFailureTexts) {
  ServedMcp served;
  auto call = [&](const char* name, const nlohmann::json& arguments = nullptr) {
    // The arguments member is added just when a value is given, so that a call can be sent without
    // it.
    nlohmann::json params{{"name", name}};
    if (!arguments.is_null()) params["arguments"] = arguments;
    return post_mcp(served.port, rpc("tools/call", params)).json();
  };
  // Negative zero and 18446744073709551615, the largest unsigned 64-bit value, must come back
  // unchanged in both the text and the structured copy. Going through a double would round the
  // second, and going through an integer would lose the sign of the first.
  EXPECT_EQ(call("test.echo", {{"a", 1}, {"b", {-0.0, 18446744073709551615ull}}})["result"],
            nlohmann::json::parse(R"({"content":[{"type":"text","text":"{\"echo\":{\"a\":1,\"b\":[-0.0,18446744073709551615]}}"}],)"
                                  R"("isError":false,"structuredContent":{"echo":{"a":1,"b":[-0.0,18446744073709551615]}}})"));
  // A call without arguments reaches the tool with an empty object, not with null.
  EXPECT_EQ(call("test.echo")["result"]["structuredContent"], (nlohmann::json{{"echo", nlohmann::json::object()}}));
  EXPECT_EQ(call("test.Read")["result"]["isError"], false) << "unlisted names can still be called";
  EXPECT_EQ(call("test.items")["result"]["content"],
            nlohmann::json::parse(R"([{"type":"text","text":"first"},{"type":"text","text":"second"}])"));

  const auto flagged = call("test.error")["result"];
  EXPECT_EQ(flagged["isError"], true);
  EXPECT_EQ(flagged["content"],
            nlohmann::json::parse(R"([{"type":"text","text":"{\"errorCode\":\"WORKBOOK_BUSY\"}"}])"));
  EXPECT_FALSE(flagged.contains("structuredContent")) << "an error record is no valid tool output";
  EXPECT_EQ(call("test.error", {{"numeric", true}})["result"]["isError"], true);

  // An empty failure text is passed on as an empty code; the message and the request id still make
  // the error usable.
  const auto failed = call("test.failure", {{"text", ""}})["error"];
  EXPECT_EQ(failed["code"], -32000);
  EXPECT_EQ(failed["message"], "Integration tool call failed");
  EXPECT_EQ(failed["data"]["code"], "");
  EXPECT_EQ(failed["data"]["request_id"].get<std::string>().size(), 36u);

  // {1} becomes the JSON array [1]. Arguments have to be an object, so the call is refused with
  // -32602; so is the next one, which names no tool.
  EXPECT_EQ(post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}, {"arguments", {1}}})).json()["error"]["code"],
            -32602);
  EXPECT_EQ(post_mcp(served.port, rpc("tools/call", {{"arguments", nlohmann::json::object()}})).json()["error"]["code"],
            -32602);

  const auto entries = served.sink->entries();
  // In order: two echoes, Read, items, error, error with a numeric code, and failure. Indexes 4 to
  // 6 below are therefore the three failing calls.
  ASSERT_EQ(entries.size(), 7u) << "calls refused for their params reach no handler";
  EXPECT_EQ(entries[0].status, "ok");
  EXPECT_FALSE(entries[0].error_code);
  EXPECT_EQ(entries[4].status, "error");
  EXPECT_EQ(entries[4].error_code, "WORKBOOK_BUSY");
  EXPECT_EQ(entries[5].status, "error");
  EXPECT_FALSE(entries[5].error_code) << "a non-string errorCode gives no code";
  EXPECT_EQ(entries[6].status, "error");
  EXPECT_FALSE(entries[6].error_code) << "a failure text is never written to the audit";
  EXPECT_EQ(*entries[6].request_id, failed["data"]["request_id"]);
}

TEST(McpToolCall, AFaultingIntegrationIsIsolatedAndStillCalled) {
  ServedMcp served;
  auto call = [&](const char* name) { return post_mcp(served.port, rpc("tools/call", {{"name", name}})).json(); };
  EXPECT_EQ(served.integration->health_calls.load(), 0);
  EXPECT_EQ(call("test.echo")["result"]["isError"], false);
  // A call to a healthy integration asks its health once. This is the base for the counts below.
  EXPECT_EQ(served.integration->health_calls.load(), 1);

  const auto thrown = call("test.throw")["error"];
  EXPECT_EQ(thrown["message"], "Tool call failed");
  EXPECT_EQ(thrown["data"]["code"], "TOOL_CALL_FAILED");
  // An exception from a tool gives the client a fixed message and marks the integration as
  // isolated in the registry.
  EXPECT_EQ(served.registry->isolated_health("test"), isolated_integration_health());

  // Isolated: the next call goes ahead without asking the health again.
  EXPECT_EQ(call("test.echo")["result"]["isError"], false);
  // The second check belongs to the call that threw. Once isolated, the integration is called
  // without a third.
  EXPECT_EQ(served.integration->health_calls.load(), 2);
  // Offline would refuse a call if health were still asked, so the success below shows that it is
  // not.
  served.integration->health_mode = TestIntegration::HealthMode::Offline;
  EXPECT_EQ(call("test.echo")["result"]["isError"], false) << "an isolated integration's health is not asked";
}

TEST(McpToolCall, HealthDecidesUnlessIsolated) {
  ServedMcp served;
  served.integration->health_mode = TestIntegration::HealthMode::Offline;
  const auto offline = post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}})).json();
  EXPECT_EQ(offline["error"]["data"]["code"], "INTEGRATION_OFFLINE");
  // Health is checked before the tool runs, so a refused call has no effect on the integration.
  EXPECT_EQ(served.integration->calls.load(), 0);

  // Offline is an answer and stops the call; throwing is a fault in the health check itself, which
  // says nothing about the tool.
  served.integration->health_mode = TestIntegration::HealthMode::Throws;
  const auto thrown_health = post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}})).json();
  EXPECT_EQ(thrown_health["result"]["isError"], false) << "a health fault isolates and the call goes ahead";
  EXPECT_TRUE(served.registry->isolated_health("test").has_value());
}

TEST(McpToolCall, ACallPastItsLimitTimesOutAndIsAbandoned) {
  // The sleeping tool outlasts the limit of 300 ms. The wide upper bound of 5 s leaves room for a
  // slow machine and still shows that the wait was cut off.
  ServedMcp served(300ms);
  const auto started = std::chrono::steady_clock::now();
  const auto answer = post_mcp(served.port, rpc("tools/call", {{"name", "test.sleep"}})).json();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(answer["error"]["message"], "Tool call timed out");
  EXPECT_EQ(answer["error"]["data"]["code"], "UPSTREAM_TIMEOUT");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  // Isolation is for integrations that throw; a slow one keeps its health checks.
  EXPECT_FALSE(served.registry->isolated_health("test")) << "a timeout does not isolate";
  EXPECT_EQ(served.sink->entries().back().error_code, "UPSTREAM_TIMEOUT");
  // The endpoint goes on serving the same integration.
  EXPECT_EQ(post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}})).json()["result"]["isError"], false);
}

// Calls that return at once and calls that never do, side by side on a
// server with several threads: each returning call is answered with its
// result at once (its end wakes the wait, even when it comes before the
// wait is set up), and each other call gets its timeout at the deadline,
// while the returning calls go on around it.
TEST(McpToolCall, ReturnsAndDeadlinesRacingOnSeveralThreads) {
  // The limit does two jobs: sleepers must take at least this long, and echoes must stay below it.
  constexpr auto kLimit = 800ms;
  ServedMcp served(kLimit);
  std::atomic<int> sleepers_left{2};
  // Sized before the threads start, so that each thread writes to its own slot without a lock. The
  // slots are read after the joins.
  std::vector<nlohmann::json> timed_out(2);
  std::vector<std::chrono::steady_clock::duration> slept(2);
  std::vector<std::thread> callers;
  for (std::size_t s = 0; s < 2; ++s) {
    callers.emplace_back([&, s] {
      const auto started = std::chrono::steady_clock::now();
      timed_out[s] = post_mcp(served.port, rpc("tools/call", {{"name", "test.sleep"}})).json();
      slept[s] = std::chrono::steady_clock::now() - started;
      // Counted down after the answer is stored, so the echo threads go on until both deadlines
      // have passed.
      --sleepers_left;
    });
  }
  struct Echoed {
    int sent;
    nlohmann::json answer;
    std::chrono::steady_clock::duration took;
  };
  std::vector<std::vector<Echoed>> echoed(4);
  for (std::size_t t = 0; t < echoed.size(); ++t) {
    callers.emplace_back([&, t] {
      // Runs until both sleepers are answered and at least five times, so echoes are under way
      // before, during and after the deadlines.
      for (int i = 0; sleepers_left.load() > 0 || i < 5; ++i) {
        const auto started = std::chrono::steady_clock::now();
        auto answer = post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}, {"arguments", {{"i", i}}}}));
        echoed[t].push_back({i, answer.json(), std::chrono::steady_clock::now() - started});
      }
    });
  }
  // The threads refer to locals of this test, so all of them must end before the results are read.
  for (std::thread& caller : callers) caller.join();
  for (std::size_t s = 0; s < 2; ++s) {
    EXPECT_EQ(timed_out[s]["error"]["data"]["code"], "UPSTREAM_TIMEOUT") << timed_out[s].dump();
    EXPECT_GE(slept[s], kLimit);
  }
  for (const auto& calls : echoed) {
    for (const Echoed& e : calls) {
      // Each echo returns the number sent with it, so an answer delivered to the wrong caller
      // would show.
      EXPECT_EQ(e.answer["result"]["structuredContent"]["echo"]["i"], e.sent) << e.answer.dump();
      EXPECT_LT(e.took, kLimit) << "an answered call waited for its deadline";
    }
  }
}

// A limit beyond the clock's range is no limit: the call still answers.
TEST(McpToolCall, ALimitBeyondTheClockIsNone) {
  // Adding this duration to the present time would overflow the clock's signed count and could put
  // the deadline in the past.
  ServedMcp served(std::chrono::steady_clock::duration::max());
  const auto answer = post_mcp(served.port, rpc("tools/call", {{"name", "test.echo"}, {"arguments", {{"n", 1}}}})).json();
  EXPECT_EQ(answer["result"]["structuredContent"]["echo"]["n"], 1) << answer.dump();
}

// A call running when the server begins to shut down is answered with what
// it did when it returns within the shutdown window; one still running when
// the window closes may yet store its write, so it is answered as of unknown
// outcome (never as a plain failure), in time for the listener to send it.
TEST(McpToolCall, ShutdownAnswersACallInFlightWithWhatItDid) {
  struct Case {
    const char* label;
    int after_cancel_ms;
    bool returns_in_window;
  };
  // The tool returns the given number of milliseconds after the cancel. 300 falls well inside the
  // window; 7,000 is past both the call's window and the 5 s within which the answer must arrive.
  for (const Case& c : {Case{"returns soon after", 300, true}, Case{"outlasts the window", 7000, false}}) {
    SCOPED_TRACE(c.label);
    // A new server for each case, because a shutdown token that has been cancelled cannot serve a
    // second run.
    auto served = std::make_unique<ServedMcp>();
    nlohmann::json answer;
    std::chrono::steady_clock::time_point answered;
    std::thread caller([&] {
      answer = post_mcp(served->port, rpc("tools/call", {{"name", "test.sleep"},
                                                         {"arguments", {{"afterCancelMs", c.after_cancel_ms}}}}))
                   .json();
      answered = std::chrono::steady_clock::now();
    });
    // Cancel only once the call is running: a loaded machine can take a
    // while to get the request to the tool.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // The call counter shows that the tool has been entered. Cancelling earlier would test a
    // request that never started, which is another case.
    while (served->integration->calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_GT(served->integration->calls.load(), 0) << "the call never reached the tool";
    // Taken before the cancel, so the measured time covers the whole shutdown.
    const auto started = std::chrono::steady_clock::now();
    served->shutdown.cancel();
    // The answer and its time are written by the other thread; the join makes them readable here.
    caller.join();
    ASSERT_TRUE(answer.is_object()) << answer.dump();
    EXPECT_FALSE(answer.contains("error")) << "a call cut off by the shutdown read as a failure: " << answer.dump();
    if (c.returns_in_window) {
      EXPECT_EQ(answer["result"]["structuredContent"], (nlohmann::json{{"slept", true}})) << answer.dump();
      EXPECT_FALSE(answer["result"]["isError"].get<bool>());
    } else {
      ASSERT_TRUE(answer["result"]["isError"].get<bool>()) << answer.dump();
      // The outcome is a tool result flagged as an error, whose record is JSON inside the text
      // content, so it has to be parsed a second time.
      const auto record = nlohmann::json::parse(answer["result"]["content"][0]["text"].get<std::string>());
      EXPECT_EQ(record["errorCode"], "INTERNAL_ERROR") << answer.dump();
      // Set because the tool may still finish its write: the client should check before trying
      // again.
      EXPECT_EQ(record["dataAffected"], true) << answer.dump();
      EXPECT_GE(answered - started, 4s) << "answered before the call's window closed";
    }
    // Together with the bound above, an outlasting call is answered between 4 and 5 seconds after
    // the cancel: late enough to use its window, early enough for the listener to send the answer.
    EXPECT_LT(answered - started, 5s) << "answered after the listener's graceful window";
  }
}

}  // namespace
}  // namespace ombrix::mcp::testing
