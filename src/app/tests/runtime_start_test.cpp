#include "app/runtime_start.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "domain/domain_db.h"
#include "app/ingress.h"
#include "app/knowledge_start.h"
#include "app/tunnel_setup.h"
#include "domain/storage_layout.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/knowledge_service.h"
#include "mcp/mcp_service.h"
#include "viewer/session_registry.h"
#include "test_support/http_client.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// With AI connections off, the step names the command that switches them on.
constexpr const char* kGateRefusal =
    R"({"error":{"dataAffected":false,"errorCode":"RUNTIME_NOT_READY","message":"运行时未就绪或已暂停，业务 MCP 不可用",)"
    R"("nextStep":"AI 连接尚未开启：请在运行 Ombrix Quarve 的电脑上执行 ombrix invoke ai_connection_enable '{\"input\":{\"enabled\":true}}' 开启后重试"},"id":null,"jsonrpc":"2.0"})";

struct Runtime {
  test_support::TempDir data_root;
  test_support::IoRunner runner{3};
  std::shared_ptr<RuntimeOwner> owner;

  explicit Runtime(std::string bind = "127.0.0.1:0", std::optional<std::string> ingress = "127.0.0.1:0") {
    owner = RuntimeOwner::create(*parse_socket_address(bind));
    if (ingress) owner->register_ingress_addr(*parse_socket_address(*ingress));
  }
  ~Runtime() { stop(); }

  void start() { asio::co_spawn(runner.executor(), start_runtime(data_root.path(), owner, RuntimeExecutors{runner.executor(), {}}), asio::use_future).get(); }
  // With the runner also standing in for the blocking pool, which the
  // knowledge start-up needs.
  void start_with_blocking_pool() {
    asio::co_spawn(runner.executor(),
                   start_runtime(data_root.path(), owner, RuntimeExecutors{runner.executor(), {}, runner.executor()}),
                   asio::use_future)
        .get();
  }
  void stop() {
    owner->begin_drain();
    owner->release_engine_sessions();
    asio::co_spawn(runner.executor(), owner->stop(), asio::use_future).get();
  }
  unsigned short local_port() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) { return f.local_listen_endpoint->port(); });
  }
  std::optional<unsigned short> tunnel_port() const {
    return owner->with_fields([](const RuntimeOwner::Fields& f) -> std::optional<unsigned short> {
      if (!f.tunnel_listen_endpoint) return std::nullopt;
      return f.tunnel_listen_endpoint->port();
    });
  }
};

TEST(RuntimeStart, FreshRootServesHealthAndGatesMcpOnBothListeners) {
  Runtime runtime;
  runtime.start();
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::ReadyLocked);
  EXPECT_TRUE(std::filesystem::exists(domain::StorageLayout::under(runtime.data_root.path()).domain_db));
  EXPECT_TRUE(TUNNEL_INGRESS_AVAILABLE.load());

  for (unsigned short port : {runtime.local_port(), *runtime.tunnel_port()}) {
    auto health = test_support::http_get(port, "/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.content_type, "application/json");
    EXPECT_EQ(health.body, R"({"status":"ok","runtimeState":"ready-locked"})");
    auto refused = test_support::http_request(port, beast::http::verb::post, "/mcp?x=1",
                                              R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})");
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, kGateRefusal);
    // Lookalike paths never reach the MCP route or its gate: like every
    // path the listener does not route, they get the viewer's refusal.
    for (const char* lookalike : {"/mcp/", "//mcp", "/MCP", "/%6Dcp"}) {
      EXPECT_EQ(test_support::http_request(port, beast::http::verb::post, lookalike, "{}").status, 403)
          << lookalike;
    }
  }

  ASSERT_TRUE(runtime.owner->pause().ok());
  EXPECT_EQ(test_support::http_get(runtime.local_port(), "/health").body,
            R"({"status":"ok","runtimeState":"paused"})");
  const auto paused = test_support::http_request(runtime.local_port(), beast::http::verb::post, "/mcp",
                                                 R"({"jsonrpc":"2.0","id":8,"method":"tools/list"})");
  EXPECT_EQ(paused.status, 503);
  EXPECT_NE(paused.body.find(R"("nextStep":"运行时已暂停：请在运行 Ombrix Quarve 的电脑上执行 ombrix invoke runtime_resume 恢复后重试")"),
            std::string::npos)
      << paused.body;
  runtime.owner->ai_connection_flag()->store(true);
  ASSERT_TRUE(runtime.owner->resume().ok());
  // Ready: the gate lets "/mcp" through, to the client-token check on the
  // local listener and to the OAuth bearer check on the tunnel ingress, whose
  // refusal names the remote authorisation.
  EXPECT_EQ(test_support::http_request(runtime.local_port(), beast::http::verb::post, "/mcp", "{}").status, 401);
  auto tunnel_refusal = test_support::http_request(*runtime.tunnel_port(), beast::http::verb::post, "/mcp", "{}");
  EXPECT_EQ(tunnel_refusal.status, 401);
  EXPECT_NE(tunnel_refusal.body.find("请在 AI 客户端重新完成远程授权后重试"), std::string::npos);

  runtime.stop();
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::Stopping);
  EXPECT_FALSE(TUNNEL_INGRESS_AVAILABLE.load());
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address("127.0.0.1"), runtime.local_port()}, ec);
  EXPECT_TRUE(ec) << "the local listener is closed after the stop";
}

// With a knowledge runtime registered, the start builds the knowledge
// service and puts the knowledge tools on the hub; when the governed
// library cannot be opened the runtime still serves, without either.
TEST(RuntimeStart, KnowledgeServiceAndToolsComeWithTheStartUnlessTheLibraryFails) {
  for (const bool broken_library : {false, true}) {
    SCOPED_TRACE(broken_library ? "broken library" : "library opens");
    Runtime runtime;
    knowledge::runtime::RuntimeEnvironment environment;
    environment.executor = runtime.runner.executor();
    const auto knowledge_folder = runtime.data_root.path() / "knowledge";
    auto knowledge = knowledge::runtime::KnowledgeRuntime::create(knowledge_folder, std::move(environment));
    runtime.owner->register_knowledge_runtime(knowledge);
    if (broken_library) {
      // A file where the staging folder belongs.
      std::filesystem::create_directories(knowledge_folder);
      std::ofstream(knowledge_folder / "staging") << "not a folder";
    }
    runtime.start_with_blocking_pool();
    EXPECT_EQ(runtime.owner->current_state(), RuntimeState::ReadyLocked);
    const auto [service, hub] = runtime.owner->with_fields(
        [](const RuntimeOwner::Fields& f) { return std::make_pair(f.knowledge_service, f.mcp_service); });
    ASSERT_NE(hub, nullptr);
    EXPECT_EQ(service == nullptr, broken_library);
    EXPECT_EQ(hub->registry->get("knowledge") == nullptr, broken_library);
    if (service) {
      EXPECT_EQ(service->status()->document_count, 0);
    }
    asio::co_spawn(runtime.runner.executor(), knowledge->shutdown(), asio::use_future).get();
  }
}

// When the set-up loads the library at start, the runtime reports ready
// only once the knowledge runtime has left its start-up states, so no
// client that can reach the runtime finds the library still loading. With
// no model installed it settles as failed.
TEST(RuntimeStart, WithTheLibraryLoadingAtStartReadyComesOnlyOnceItHasSettled) {
  Runtime runtime;
  knowledge::runtime::RuntimeEnvironment environment;
  environment.executor = runtime.runner.executor();
  environment.blocking = runtime.runner.executor();
  auto knowledge =
      knowledge::runtime::KnowledgeRuntime::create(runtime.data_root.path() / "knowledge", std::move(environment));
  runtime.owner->register_knowledge_runtime(knowledge);
  runtime.owner->with_fields([](RuntimeOwner::Fields& f) { f.knowledge_loads_at_start = true; });
  auto started = asio::co_spawn(runtime.runner.executor(),
                                knowledge_start_task(runtime.data_root.path(), runtime.owner, knowledge,
                                                     runtime.runner.executor()),
                                asio::use_future);
  const auto begin = std::chrono::steady_clock::now();
  runtime.start_with_blocking_pool();
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::ReadyLocked);
  EXPECT_EQ(knowledge->status().state, knowledge::runtime::KnowledgeRuntimeState::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kKnowledgeLoadWait) << "the start waited out its bound";
  // The start task stays to take up files once a model comes; shutdown
  // ends it.
  asio::co_spawn(runtime.runner.executor(), knowledge->shutdown(), asio::use_future).get();
  started.get();
}

TEST(RuntimeStart, BrowserViewerServesUnroutedPathsAndEndsItsSessionsOnPauseAndDrain) {
  Runtime runtime;
  runtime.start();
  auto registry = runtime.owner->with_fields([](const RuntimeOwner::Fields& f) { return f.browser_sessions; });
  ASSERT_TRUE(registry);
  for (unsigned short port : {runtime.local_port(), *runtime.tunnel_port()}) {
    auto refused = test_support::http_get(port, "/unrouted");
    EXPECT_EQ(refused.status, 403);
    EXPECT_NE(refused.body.find("无法打开此链接"), std::string::npos);
    auto no_cookie = test_support::http_get(port, "/sheets/session/unknown/");
    EXPECT_EQ(no_cookie.status, 403);
    EXPECT_NE(no_cookie.body.find("浏览器会话未通过认证"), std::string::npos);
    EXPECT_EQ(test_support::http_get(port, "/health").status, 200);
  }
  // Links are refused while the AI connection is off, and for workbooks
  // that do not exist.
  auto locked = viewer::issue_sheets_browser_url(*registry, "wb-1");
  ASSERT_FALSE(locked.ok());
  EXPECT_EQ(locked.error().error_code, StableErrorCode::AiConnectionDisabled);
  runtime.owner->ai_connection_flag()->store(true);
  auto unknown = viewer::issue_sheets_browser_url(*registry, "wb-1");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().error_code, StableErrorCode::WorkbookNotFound);

  const auto first = registry->create_session({"wb-1", viewer::ViewerApp::Sheets});
  ASSERT_TRUE(runtime.owner->pause().ok());
  EXPECT_FALSE(registry->session_binding(first.public_session_id));
  auto paused = test_support::http_get(runtime.local_port(), "/anything");
  EXPECT_EQ(paused.status, 503);
  EXPECT_NE(paused.body.find("运行时未就绪或已暂停，浏览器查看不可用"), std::string::npos);
  ASSERT_TRUE(runtime.owner->resume().ok());

  const auto second = registry->create_session({"wb-2", viewer::ViewerApp::Sheets});
  runtime.owner->close_viewer_sessions_for_workbook("wb-1");
  EXPECT_TRUE(registry->session_binding(second.public_session_id));
  runtime.owner->close_viewer_sessions_for_workbook("wb-2");
  EXPECT_FALSE(registry->session_binding(second.public_session_id));

  const auto third = registry->create_session({"wb-3", viewer::ViewerApp::Sheets});
  runtime.owner->begin_drain();
  EXPECT_FALSE(registry->session_binding(third.public_session_id));
  runtime.owner->release_engine_sessions();
  EXPECT_FALSE(runtime.owner->with_fields([](const RuntimeOwner::Fields& f) { return f.browser_sessions; }));
}

TEST(RuntimeStart, LocalPortTakenFailsWithoutTouchingTheDatabase) {
  asio::io_context io;
  tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto taken = std::to_string(occupant.local_endpoint().port());
  Runtime runtime("127.0.0.1:" + taken);
  runtime.start();
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::Failed);
  EXPECT_EQ(runtime.owner->status().last_error->message, "监听地址 127.0.0.1:17688 不可用");
  EXPECT_FALSE(std::filesystem::exists(runtime.data_root.path() / "domain"));
}

TEST(RuntimeStart, TunnelPortTakenLeavesRemoteAccessUnavailable) {
  asio::io_context io;
  tcp::acceptor occupant(io, {asio::ip::make_address("127.0.0.1"), 0});
  Runtime runtime("127.0.0.1:0", "127.0.0.1:" + std::to_string(occupant.local_endpoint().port()));
  runtime.start();
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::ReadyLocked);
  EXPECT_FALSE(TUNNEL_INGRESS_AVAILABLE.load());
  EXPECT_FALSE(runtime.tunnel_port().has_value());
  EXPECT_EQ(test_support::http_get(runtime.local_port(), "/health").status, 200);
}

TEST(RuntimeStart, RefusalsBeforeServing) {
  {
    Runtime runtime("0.0.0.0:0");
    runtime.start();
    EXPECT_EQ(runtime.owner->status().last_error->message, "运行时拒绝非 loopback 监听配置");
    EXPECT_EQ(runtime.owner->data_root(), runtime.data_root.path());
  }
  {
    Runtime runtime;
    const auto legacy = domain::StorageLayout::under(runtime.data_root.path()).legacy_spreadsheet_db;
    std::filesystem::create_directories(legacy.parent_path());
    std::ofstream(legacy) << "old";
    runtime.start();
    EXPECT_EQ(runtime.owner->current_state(), RuntimeState::Failed);
    EXPECT_EQ(runtime.owner->status().last_error->message, "检测到无法识别的数据库 schema，未做任何修改");
    EXPECT_FALSE(runtime.owner->with_fields([](const RuntimeOwner::Fields& f) { return f.local_listen_endpoint; }));
  }
  {
    // A second start on the same owner does nothing.
    Runtime runtime;
    runtime.start();
    const auto port = runtime.local_port();
    runtime.start();
    EXPECT_EQ(runtime.local_port(), port);
  }
}

TEST(RuntimeStart, AnUnrequestedEndOfTheLocalServeFailsTheRuntime) {
  Runtime runtime;
  runtime.start();
  auto local_serve = runtime.owner->with_fields([](const RuntimeOwner::Fields& f) { return *f.local_serve; });
  local_serve.abort();
  for (int i = 0; i < 200 && runtime.owner->current_state() != RuntimeState::Failed; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::Failed);
  EXPECT_EQ(runtime.owner->status().last_error->message, "运行时服务异常退出");
}

TEST(RuntimeStart, StopDoesNotWaitForAClientThatNeverFinishesItsRequest) {
  Runtime runtime;
  runtime.start();
  // A client that sends half a request holds its connection busy.
  asio::io_context io;
  tcp::socket slow(io);
  slow.connect({asio::ip::make_address("127.0.0.1"), runtime.local_port()});
  const std::string partial = "POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{";
  asio::write(slow, asio::buffer(partial));
  std::this_thread::sleep_for(50ms);
  const auto began = std::chrono::steady_clock::now();
  runtime.stop();
  const auto took = std::chrono::steady_clock::now() - began;
  // Waiting for the client would take the whole 5 s graceful limit; the
  // margin below it is for a sanitizer build on a loaded machine.
  EXPECT_LT(took, 4s);
  EXPECT_EQ(runtime.owner->current_state(), RuntimeState::Stopping);
}

}  // namespace
}  // namespace ombrix::app

namespace ombrix::app {
namespace {

// The AI-connection switch holds the owner lock while its database write
// waits for another process's lock (up to the busy time-out); "/health" and
// the "/mcp" gate read the published state and answer meanwhile.
TEST(RuntimeStart, HealthAndTheGateAnswerWhileTheSwitchWaitsForTheDatabase) {
  Runtime runtime;
  runtime.start();
  const unsigned short port = runtime.local_port();
  auto blocker = domain::open_existing_connection(domain::StorageLayout::under(runtime.data_root.path()).domain_db);
  ASSERT_TRUE(blocker);
  ASSERT_TRUE(blocker->exec("BEGIN EXCLUSIVE"));
  auto switching = std::async(std::launch::async, [&] { return runtime.owner->set_ai_connection_enabled(true); });
  std::this_thread::sleep_for(100ms);  // the switch now holds the owner lock and waits

  const auto started = std::chrono::steady_clock::now();
  const auto health = test_support::http_get(port, "/health");
  const auto gated = test_support::http_request(port, beast::http::verb::post, "/mcp", "{}");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(health.body, R"({"status":"ok","runtimeState":"ready-locked"})");
  EXPECT_EQ(gated.status, 503);
  EXPECT_LT(took, 2500ms);  // waiting on the lock would take the 5 s busy time-out
  EXPECT_EQ(switching.wait_for(0ms), std::future_status::timeout) << "the switch was expected to be waiting";

  ASSERT_TRUE(blocker->exec("ROLLBACK"));
  ASSERT_TRUE(switching.get());
  EXPECT_EQ(test_support::http_get(port, "/health").body, R"({"status":"ok","runtimeState":"ready"})");
}

}  // namespace
}  // namespace ombrix::app
