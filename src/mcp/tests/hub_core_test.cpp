// Hub error codes, the integration registry and the audit of answers.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "core/json_writer.h"
#include "mcp/audit.h"
#include "mcp/handler.h"
#include "mcp/tests/mcp_test_support.h"

namespace ombrix::mcp::testing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Checks the parts of the hub behind the HTTP admission: error values, the registry that holds
// integrations and isolates faulty ones, the audit of tool calls, the text of tool results, and
// the handler that passes a call on to an integration. run() starts a coroutine on a strand of its
// own and blocks the test thread until the future is ready, so an exception thrown inside it
// surfaces in the test. The runner therefore has to drive its executor from another thread for as
// long as a call is under way.
template <typename T>
T run(test_support::IoRunner& runner, asio::awaitable<T> body) {
  return asio::co_spawn(asio::make_strand(runner.executor()), std::move(body), asio::use_future).get();
}

// Whether the serve task completed with success.
asio::awaitable<bool> serve_succeeded(asio::ip::tcp::acceptor listener, http::Handler handler,
                                      McpServiceConfig config, std::shared_ptr<McpHub> hub) {
  // The arguments are moved on, so the served task owns its listener, configuration and hub. Just
  // success or failure is handed back.
  auto served = co_await serve_local_service(std::move(listener), std::move(handler), std::move(config),
                                             std::move(hub));
  co_return served.ok();
}

TEST(HubError, EveryCodeIsAServerErrorTellingItselfApartByItsData) {
  // The rows stand in the order of the enum, because the loop casts the row index to HubErrorCode.
  // A code inserted in the middle of the enum needs its row at the same place, and one added at
  // the end is not tested until it has a row.
  const std::vector<std::pair<std::string_view, std::string_view>> table = {
      {"HUB_NOT_RUNNING", "Hub is not running"},
      {"AUTH_MISSING", "Bearer authorization is required"},
      {"AUTH_INVALID", "Bearer authorization is invalid"},
      {"VERSION_INCOMPATIBLE", "Protocol version is incompatible"},
      {"INTEGRATION_NOT_FOUND", "Requested integration was not found"},
      {"INTEGRATION_OFFLINE", "Requested integration is offline"},
      {"UPSTREAM_TIMEOUT", "Tool call timed out"},
      {"UPSTREAM_PROTOCOL_ERROR", "Upstream protocol error"},
      {"PLUGIN_LOAD_FAILED", "Plugin could not be loaded"},
      {"PLUGIN_PERMISSION_DENIED", "Plugin permission denied"},
      {"TOOL_NOT_FOUND", "Requested tool was not found"},
      {"TOOL_CALL_FAILED", "Tool call failed"},
      {"TOOL_SCHEMA_INVALID", "Tool input does not match the frozen schema"},
      {"NOT_SUPPORTED_IN_BETA", "Operation is not supported in beta"},
  };
  for (std::size_t i = 0; i < table.size(); ++i) {
    const auto code = static_cast<HubErrorCode>(i);
    const HubError error = HubError::make(code);
    EXPECT_EQ(as_str(code), table[i].first);
    EXPECT_EQ(error.message, table[i].second);
    const JsonRpcError rpc_error = error.to_jsonrpc_error();
    // One number serves for all these codes; JSON-RPC leaves -32000 to -32099 to servers. A client
    // has to read data.code to tell them apart.
    EXPECT_EQ(rpc_error.code, -32000);
    // The comparison is by text, with the keys in alphabetical order. The request id is new for
    // each error, so it is taken from the error itself.
    EXPECT_EQ(to_json_text(rpc_error.to_json()),
              R"({"code":-32000,"data":{"code":")" + std::string(table[i].first) + R"(","request_id":")" +
                  error.request_id + R"("},"message":")" + std::string(table[i].second) + R"("})");
  }
  // Two errors with the same code still get different request ids, so one occurrence can be told
  // from another.
  const HubError a = HubError::make(HubErrorCode::ToolNotFound);
  const HubError b = HubError::make(HubErrorCode::ToolNotFound);
  EXPECT_NE(a.request_id, b.request_id);
  ASSERT_EQ(a.request_id.size(), 36u);
  // The id is a version 4 UUID: the digit at index 14 is the version, and the one at 19 holds the
  // variant, which leaves 8, 9, a or b. The dashes follow from the 8-4-4-4-12 grouping.
  EXPECT_EQ(a.request_id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(a.request_id[19]), std::string_view::npos);
  for (std::size_t dash : {8u, 13u, 18u, 23u}) EXPECT_EQ(a.request_id[dash], '-');

  EXPECT_EQ(to_json_text(integration_failure_error("", "r").to_json()),
            R"({"code":-32000,"data":{"code":"","request_id":"r"},"message":"Integration tool call failed"})");
}

TEST(McpRegistry, NamesOrderLookupAndIsolation) {
  McpRegistry registry;
  // Upper case, a leading digit, a hyphen, an empty name and a dot are refused. The dot also
  // separates group and tool in a call such as "knowledge.ingest", so a name containing one would
  // make the split ambiguous.
  for (const char* refused : {"Spreadsheet", "2sheets", "sheet-tools", "", "doc.x"}) {
    auto result = registry.register_integrations(std::make_shared<TestIntegration>(refused));
    ASSERT_FALSE(result.ok()) << refused;
    EXPECT_EQ(result.error().code, HubErrorCode::PluginLoadFailed);
  }
  // Kept in a variable so that the lookup after the duplicate can be compared by pointer, which
  // shows that the object was not replaced.
  auto first_document = std::make_shared<TestIntegration>("document");
  for (const char* accepted : {"spreadsheet", "sheet_tools2", "knowledge"}) {
    EXPECT_TRUE(registry.register_integrations(std::make_shared<TestIntegration>(accepted)).ok()) << accepted;
  }
  EXPECT_TRUE(registry.register_integrations(first_document).ok());
  EXPECT_FALSE(registry.register_integrations(std::make_shared<TestIntegration>("document")).ok());
  EXPECT_EQ(registry.get("document"), first_document) << "the first registration stays";

  std::vector<std::string> names;
  for (const auto& integration : registry.list()) names.push_back(integration->name());
  // Sorted by name: "document" was registered last and still comes first.
  EXPECT_EQ(names, (std::vector<std::string>{"document", "knowledge", "sheet_tools2", "spreadsheet"}));
  // Lookup needs the exact name; neither a longer name nor a prefix finds "document".
  EXPECT_EQ(registry.get("documents"), nullptr);
  EXPECT_EQ(registry.get("doc"), nullptr);

  EXPECT_FALSE(registry.isolated_health("ghost"));
  // Isolation works by name and does not need a registered integration. Doing it twice leaves the
  // same state as doing it once.
  registry.isolate("ghost");
  registry.isolate("ghost");
  EXPECT_EQ(registry.isolated_health("ghost"),
            (IntegrationHealth{HealthStatus::Isolated, "isolated integration failure"}));
}

TEST(McpRegistry, ShutdownAskesEveryIntegrationAndIsolatesTheFaultyOne) {
  test_support::IoRunner runner;
  auto registry = std::make_shared<McpRegistry>();
  auto faulty = std::make_shared<TestIntegration>("alpha");
  // The failing integration sorts before the healthy one, so a shutdown that gave up at the first
  // exception would not reach "beta" and its count would stay 0.
  faulty->shutdown_throws = true;
  auto healthy = std::make_shared<TestIntegration>("beta");
  ASSERT_TRUE(registry->register_integrations(faulty).ok());
  ASSERT_TRUE(registry->register_integrations(healthy).ok());
  // The exception from "alpha" does not come out of shutdown_all(); it is recorded as isolation,
  // which the last two checks read.
  run(runner, registry->shutdown_all());
  EXPECT_EQ(faulty->shutdown_calls.load(), 1);
  EXPECT_EQ(healthy->shutdown_calls.load(), 1);
  EXPECT_TRUE(registry->isolated_health("alpha"));
  EXPECT_FALSE(registry->isolated_health("beta"));
}

TEST(McpServe, TheLocalServeReleasesIntegrationsAfterDraining) {
  test_support::IoRunner runner;
  auto integration = std::make_shared<TestIntegration>("alpha");
  integration->shutdown_throws = true;
  auto hub = std::make_shared<McpHub>(McpHub{std::make_shared<McpRegistry>(), std::make_shared<CapturingSink>()});
  ASSERT_TRUE(hub->registry->register_integrations(integration).ok());
  McpServiceConfig config = McpServiceConfig::make({asio::ip::make_address("127.0.0.1"), 0});
  EventCapture events;
  asio::ip::tcp::acceptor listener(runner.context(), {asio::ip::make_address("127.0.0.1"), 0});
  // Port 0 lets the system choose a free port. It has to be read here, because the listener is
  // moved into the service below.
  const auto port = listener.local_endpoint().port();
  // Runs in the background while the test sends requests. The service gets a copy of config, and
  // the cancel further down reaches it because copies share the shutdown token.
  auto served = asio::co_spawn(
      runner.executor(), serve_succeeded(std::move(listener), build_mcp_router(config, hub).into_handler(), config, hub),
      asio::use_future);
  // The acceptor was already listening when it was constructed, so this connection waits in the
  // system's queue even if the service has not started accepting yet.
  EXPECT_EQ(post_mcp(port, rpc("ping")).status, 401) << "the service's own set starts locked";
  EXPECT_EQ(integration->shutdown_calls.load(), 0);
  // The integration is released after the cancel, so its count may be read just once the future is
  // ready. The check before this line shows that nothing was released while serving.
  config.shutdown.cancel();
  EXPECT_TRUE(served.get()) << "a faulty shutdown does not change the result";
  EXPECT_EQ(integration->shutdown_calls.load(), 1);
  const auto listening = events.named("local service listening");
  ASSERT_EQ(listening.size(), 1u);
  EXPECT_EQ(EventCapture::field(listening[0], "bind"), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(EventCapture::field(listening[0], "bootstrap_enabled"), "false");

  // A listener whose address cannot be read serves nothing and releases nothing.
  asio::ip::tcp::acceptor closed(runner.context());
  auto refused = asio::co_spawn(
      runner.executor(), serve_succeeded(std::move(closed), build_mcp_router(config, hub).into_handler(), config, hub),
      asio::use_future);
  EXPECT_FALSE(refused.get());
  // Still 1 from the first run, and likewise one listening event: the failed start added neither.
  EXPECT_EQ(integration->shutdown_calls.load(), 1);
  EXPECT_EQ(events.named("local service listening").size(), 1u);
}

TEST(McpAudit, DurationsStatusAndTheEntry) {
  // A fixed point in time instead of now(), so the durations below are exact.
  const auto start = std::chrono::steady_clock::time_point(10s);
  // 1,999.9999 ms gives 1999: the duration is cut off, not rounded.
  EXPECT_EQ(elapsed_ms(start, start + 1999999us + 900ns), 1999u);
  // An end before the start gives 0. Without that the unsigned result would wrap to a huge number.
  EXPECT_EQ(elapsed_ms(start, start - 5ms), 0u);

  CapturingSink sink;
  EventCapture events;
  record_tool_call(sink, "rid", "clt_x", "test", "test.echo", std::chrono::steady_clock::now(), AuditOutcome::ok());
  record_tool_call(sink, "rid2", "clt_x", "test", "test.echo", std::chrono::steady_clock::now(),
                   AuditOutcome::failure("WORKBOOK_BUSY"));
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 2u);
  // The duration is measured and cannot be predicted, so it is copied from the entry; the other
  // fields are compared in full.
  EXPECT_EQ(entries[0], (DiagnosticLogEntry{"test.echo", "ok", entries[0].duration_ms, "rid",
                                            "kind=tool_call_completed", std::nullopt}));
  EXPECT_EQ(entries[1].error_code, "WORKBOOK_BUSY");
  const auto completed = events.named("MCP tool call completed");
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_FALSE(EventCapture::field(completed[0], "error_code")) << "no value without a code";
  EXPECT_EQ(EventCapture::field(completed[1], "error_code"), "WORKBOOK_BUSY");
  EXPECT_EQ(EventCapture::field(completed[1], "client_id"), "clt_x");

  // The stand-in sink passes entries through redaction and keeps none.
  DroppingDiagnosticsSink dropping;
  // Both outcomes mean that nothing was stored. Dropped is for an entry that passed redaction,
  // Rejected for one that did not.
  EXPECT_EQ(dropping.record(entries[0]), DiagnosticRecordOutcome::Dropped);
  EXPECT_EQ(dropping.record(DiagnosticLogEntry{"read token", "ok", 1, std::nullopt, std::nullopt, std::nullopt}),
            DiagnosticRecordOutcome::Rejected);
}

// With no event sink that keeps informational events the call's event is
// skipped, but its diagnostic entry is still handed over.
TEST(McpAudit, TheEntryIsKeptWhenNoSinkKeepsTheEvent) {
  CapturingSink sink;
  // Returns the sink that was set before, which has to be put back because it is shared by the
  // whole process.
  const EventSink previous = set_event_sink({});
  record_tool_call(sink, "rid", "clt_x", "test", "test.echo", std::chrono::steady_clock::now(),
                   AuditOutcome::failure("WORKBOOK_BUSY"));
  // Restored before the checks, since a failing ASSERT returns at once and would leave the later
  // tests without a sink.
  set_event_sink(previous);
  const auto entries = sink.entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].request_id, "rid");
  EXPECT_EQ(entries[0].error_code, "WORKBOOK_BUSY");
}

TEST(McpAudit, ToolResultShapes) {
  const nlohmann::json structured{{"n", 1}};
  // On success the tool's own items become the content, and the structured output goes into
  // structuredContent beside them.
  const std::vector<nlohmann::json> items{text_content("a"), text_content("b")};
  EXPECT_EQ(build_tool_call_result(structured, items, false).to_json_text(),
            R"({"content":[{"text":"a","type":"text"},{"text":"b","type":"text"}],"isError":false,)"
            R"("structuredContent":{"n":1}})");
  // On an error the items are ignored: the structured output is written as text into the content,
  // and structuredContent is left out.
  EXPECT_EQ(build_tool_call_result(structured, items, true).to_json_text(),
            R"({"content":[{"text":"{\"n\":1}","type":"text"}],"isError":true})");
  // A success without items gets the same text as its content but keeps structuredContent as well.
  EXPECT_EQ(build_tool_call_result(structured, {}, false).to_json_text(),
            R"({"content":[{"text":"{\"n\":1}","type":"text"}],"isError":false,"structuredContent":{"n":1}})");
  // Replacing the content keeps the error flag and does not bring structuredContent back.
  EXPECT_EQ(set_tool_result_content(build_tool_call_result(structured, {}, true), {text_content("x")}).to_json_text(),
            R"({"content":[{"text":"x","type":"text"}],"isError":true})");
}

// The result's text is written from the structured output's own text, not
// from a JSON value holding it: for outputs of every kind it must be the
// text such a value would have.
TEST(McpAudit, WrittenResultIsTheTextOfTheResultValue) {
  // Values whose text is easily changed on the way: negative zero, a very large double, quotes,
  // control characters and characters outside ASCII. 9007199254740993 is 2^53 + 1, which a double
  // cannot hold and would turn into 9007199254740992.
  const std::vector<nlohmann::json> outputs = {
      nlohmann::json::object(),
      nlohmann::json{{"n", 1}},
      nullptr,
      nlohmann::json{{"b", {1, 2.5, -0.0, 1e300, 9007199254740993LL}}, {"a", "x"}},
      nlohmann::json{{"quote", "\"\\\n\t\u0001 \u001f"}, {"text", "\u8868\u683c \U0001F600 \u2028"}},
      nlohmann::json{{"workbooks", {{{"workbookId", "w1"}, {"displayName", "Q1 \u9884\u7b97"}, {"saveState", nullptr}}}}},
      nlohmann::json::array({1, "two", nullptr, true}),
  };
  const std::vector<std::vector<nlohmann::json>> item_sets = {{}, {text_content("a"), text_content("\"b\"")}};
  for (const nlohmann::json& structured : outputs) {
    for (const auto& items : item_sets) {
      for (bool is_error : {false, true}) {
        nlohmann::json expected = nlohmann::json::object();
        // The tool's items count just for a success that has some; otherwise the content is the
        // structured output written as text.
        const bool own_items = !is_error && !items.empty();
        expected["content"] = own_items ? nlohmann::json(items)
                                        : nlohmann::json::array({text_content(to_json_text(structured))});
        expected["isError"] = is_error;
        // A null output leaves the key out altogether, instead of writing structuredContent as
        // null.
        if (!is_error && !structured.is_null()) expected["structuredContent"] = structured;
        const McpToolResult result = build_tool_call_result(structured, items, is_error);
        EXPECT_EQ(result.to_json_text(), to_json_text(expected)) << structured.dump() << " error " << is_error;
        const McpToolResult replaced = set_tool_result_content(result, {text_content("x")});
        // Just the content changes in the expected value, so this also checks that the flag and
        // the structured output survive the replacement.
        expected["content"] = nlohmann::json::array({text_content("x")});
        EXPECT_EQ(replaced.to_json_text(), to_json_text(expected)) << structured.dump() << " error " << is_error;
      }
    }
    // A tool that keeps the text of a successful result answers the bytes
    // the hub would have written from the value.
    if (structured.is_object()) {
      EXPECT_EQ(checked_tool_call_result_text(to_json_text(structured)),
                build_tool_call_result(structured, {}, false).to_json_text())
          << structured.dump();
    }
  }
}

// A "knowledge" group with one "ingest" tool that counts its calls and
// echoes its arguments.
class IngestProbe final : public McpIntegration {
 public:
  // Atomic because the calls run on the runner's thread while the test thread reads the count.
  std::atomic<int> calls{0};
  std::string name() const override { return "knowledge"; }
  asio::awaitable<Result<std::vector<ToolDescriptor>, HubError>> list_tools() override {
    co_return std::vector<ToolDescriptor>{
        ToolDescriptor{"ingest", "Ingest", object_schema(), nlohmann::json{{"type", "object"}}, {}},
        ToolDescriptor{"read", "Read", object_schema(), nlohmann::json{{"type", "object"}}, {}}};
  }
  // Does not look at which tool was named, so "read" is counted and echoed in the same way as
  // "ingest".
  asio::awaitable<Result<ToolCallOutput, HubError>> call_tool(ToolCallRequest request) override {
    ++calls;
    ToolCallOutput output;
    output.structured = nlohmann::json{{"echo", request.arguments}};
    co_return output;
  }
  asio::awaitable<IntegrationHealth> health() override { co_return IntegrationHealth{}; }
  asio::awaitable<Status<HubError>> shutdown() override { co_return Unit{}; }
};

// One tools/call by a handler of `reach`; a JSON-RPC error as {"rpcError": true}.
asio::awaitable<nlohmann::json> call_as(McpHandlerSeed seed, CallerReach reach, std::string tool,
                                        nlohmann::json arguments) {
  // The handler lives in the coroutine's frame, so it lasts until the awaited call has finished.
  McpHandler handler = new_mcp_handler(seed, "clt_remote", reach);
  auto called = co_await handler.call_tool(std::move(tool), std::move(arguments), CancellationToken());
  if (!called) co_return nlohmann::json{{"rpcError", true}};
  // The handler answers with the result as JSON text, which is parsed back here so that the test
  // can look into it.
  co_return nlohmann::json::parse(*called.value());
}

// A caller through the tunnel ingress may not name a local file: the call is
// refused with an error record before the integration sees it, while the
// same call with content, and a local caller's path, go through.
TEST(McpHandler, RemoteCallersCannotNameLocalFiles) {
  test_support::IoRunner runner{1};
  auto registry = std::make_shared<McpRegistry>();
  auto knowledge = std::make_shared<IngestProbe>();
  ASSERT_TRUE(registry->register_integrations(knowledge));
  auto sink = std::make_shared<CapturingSink>();
  McpHandlerSeed seed{"n", "v", 30s, registry, sink};
  const nlohmann::json by_path{{"path", "~/private/diary.txt"}};
  const nlohmann::json by_content{{"title", "Diary"}, {"content", "text"}};
  // Holds a reference to the arguments, so the two objects declared above have to outlive the
  // loop.
  struct Case {
    CallerReach reach;
    const nlohmann::json& arguments;
    bool refused;
  };
  // The second and third rows each differ from the refused one in a single point, the arguments or
  // the reach, so neither a remote caller nor a path is refused by itself.
  for (const Case& c : {Case{CallerReach::Remote, by_path, true}, Case{CallerReach::Remote, by_content, false},
                        Case{CallerReach::Local, by_path, false}}) {
    SCOPED_TRACE(c.arguments.dump() + (c.reach == CallerReach::Remote ? " remote" : " local"));
    // The probe is shared by the rows and its count keeps growing, so just the difference made by
    // this call is compared.
    const int calls_before = knowledge->calls.load();
    const nlohmann::json called = run(runner, call_as(seed, c.reach, "knowledge.ingest", c.arguments));
    EXPECT_EQ(knowledge->calls.load() - calls_before, c.refused ? 0 : 1);
    if (!c.refused) continue;
    // The refusal is a tool result marked as an error, not a JSON-RPC error. The record is JSON
    // inside the text of the first content item and has to be parsed a second time.
    EXPECT_EQ(called["isError"], true) << called;
    const auto record = nlohmann::json::parse(called["content"][0]["text"].get<std::string>());
    EXPECT_EQ(record["errorCode"], "INVALID_ARGUMENT");
    EXPECT_EQ(record["message"], "远程连接不能按本机路径导入文件");
    // The advice has to name "content", the argument with which the same remote caller succeeds in
    // the next row.
    EXPECT_NE(record["nextStep"].get<std::string>().find("content"), std::string::npos);
    // The refused call is audited too, although the integration was not called.
    EXPECT_EQ(sink->entries().back().error_code, "INVALID_ARGUMENT");
  }
  // Other tools keep their arguments, "path" included.
  const nlohmann::json echoed = run(runner, call_as(seed, CallerReach::Remote, "knowledge.read", by_path));
  EXPECT_EQ(echoed["structuredContent"]["echo"], by_path) << echoed;
}

TEST(McpHandler, WithoutABoundClientTheIdentityIsAuthenticated) {
  McpHandlerSeed seed{"n", "v", 30s, std::make_shared<McpRegistry>(), std::make_shared<CapturingSink>()};
  // Without a client id the handler falls back to a fixed name, so the identity is not left empty.
  EXPECT_EQ(new_mcp_handler(seed, std::nullopt).current_client_id(), "authenticated");
  EXPECT_EQ(new_mcp_handler(seed, "clt_1").current_client_id(), "clt_1");
  const ServerInfo info = new_mcp_handler(seed, std::nullopt).get_info();
  EXPECT_EQ(info.protocol_version, "2025-11-25");
  EXPECT_EQ(info.name, "n");
}

}  // namespace
}  // namespace ombrix::mcp::testing
