// The viewer over a real loopback listener: the open flow, pages, socket
// admission, frames, close codes and change pushes.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <functional>
#include <filesystem>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "core/clock.h"
#include "http_server/server.h"
#include "platform/task.h"
#include "test_support/io_runner.h"
#include "test_support/temp_dir.h"
#include "viewer/viewer_pages.h"
#include "viewer/viewer_routes.h"

namespace ombrix::viewer {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;
using namespace std::chrono_literals;

// Just the tables and rows these tests need: `wb-1` and `doc-1` are the resources their links
// open.
constexpr const char* kSchema = R"sql(
CREATE TABLE workbooks (id TEXT PRIMARY KEY NOT NULL);
CREATE TABLE documents (id TEXT PRIMARY KEY NOT NULL);
CREATE TABLE browser_nonces (
  nonce_digest BLOB PRIMARY KEY NOT NULL, app TEXT NOT NULL, resource_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL, consumed_at INTEGER);
INSERT INTO workbooks (id) VALUES ('wb-1');
INSERT INTO documents (id) VALUES ('doc-1');
)sql";

// Answers like the engine would, after an optional delay.
class FakeBackend final : public ViewerBackend {
 public:
  // Both counters are atomic because the test thread and the threads that run the backend touch
  // them at the same time.
  std::atomic<int> delay_ms{0};
  std::atomic<int> released{0};

  // The versions 3 and 4 differ from the 5 that the fixture's `cached_version` returns, so a test
  // can tell whether a `contentVersion` came from an answer or from the registry. Every method
  // other than the two named here gets the ready result, without a version; refusing a method is
  // therefore never this class's doing.
  Result<HandlerOutcome, ErrorEnvelope> answer(const std::string& workbook_id, const ViewerRequest& request,
                                               const std::string&) override {
    // Blocks the calling thread for the whole delay, as a long engine call would, whatever the
    // method.
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    if (request.method == "attach") {
      return HandlerOutcome{json{{"attached", true}, {"loaded", true}, {"activeSheetId", "s1"},
                                 {"sheets", json::array({json{{"id", "s1"}, {"name", "Sheet1"}}})}},
                            3};
    }
    if (request.method == "read_range") {
      return HandlerOutcome{json{{"range", request.params.at("range")}, {"sheetId", "s1"},
                                 {"values", json::array({json::array({1})})}, {"workbookId", workbook_id}},
                            4};
    }
    return HandlerOutcome{json{{"ready", true}, {"loaded", true}}, std::nullopt};
  }
  void release_holder(const std::string&, const std::string&) override { released.fetch_add(1); }
};

// `raw` keeps the headers; `status` and `body` are copies taken from it for shorter checks.
struct Reply {
  unsigned status = 0;
  std::string body;
  bhttp::response<bhttp::string_body> raw;
};

// A complete viewer server on a loopback port with its own database file. The constructor starts
// it, the destructor stops it, and the tests reach it through HTTP and sockets, or act directly on
// `registry` and `backend`.
struct Fixture {
  // `path` is computed from `dir` when the members are initialised, so `dir` has to be declared
  // before it.
  test_support::TempDir dir;
  std::filesystem::path path = dir.path() / "domain.sqlite";
  test_support::IoRunner runner{3};
  asio::thread_pool blocking{2};
  CancellationToken shutdown;
  // Read again through the handler's callback, so a test can switch it while the server runs.
  std::atomic<bool> serving{true};
  unsigned short port = 0;
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<BrowserSessionRegistry> registry;
  TaskHandle task;

  explicit Fixture(BrowserSessionConfig config = {}) {
    auto created = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
    EXPECT_TRUE(created->exec(kSchema).ok());
    // Port 0 lets the system pick a free port, so fixtures do not collide. The acceptor is already
    // listening when its constructor returns, so a client may connect before the serving task
    // first runs.
    tcp::acceptor acceptor(runner.context(), {asio::ip::make_address("127.0.0.1"), 0});
    // Must be read before the acceptor is moved into the server and before origin() is called
    // below, which builds its text from `port`.
    port = acceptor.local_endpoint().port();
    RegistryServices services;
    // Opens a new connection on each call, and without the create mode: the file must already
    // exist from the step above. A failed open becomes an empty optional.
    services.link_store.open_database = [this]() -> std::optional<sqlite::Connection> {
      auto opened = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
      if (!opened.ok()) return std::nullopt;
      return std::move(opened).value();
    };
    services.link_store.random = &os_random_source();
    services.link_store.wall_clock = [] { return ombrix::system_clock().now_epoch_ms(); };
    services.local_origin = origin();
    // Every workbook is reported at version 5, the number the pushed changes are later expected to
    // carry.
    services.cached_version = [](const std::string&) { return std::optional<std::int64_t>(5); };
    // The completion handler holds the timer's shared pointer, which keeps the timer alive until
    // it fires; without that it would be destroyed on return and its wait cancelled. The error
    // code is ignored, so `work` runs after a cancelled wait too.
    services.schedule = [executor = runner.executor()](std::chrono::milliseconds delay, std::function<void()> work) {
      auto timer = std::make_shared<asio::steady_timer>(executor, delay);
      timer->async_wait([timer, work](const boost::system::error_code&) { work(); });
    };
    registry = BrowserSessionRegistry::create(std::move(services), config);
    ViewerRoutes routes{registry, [this] { return serving.load(); }, backend, blocking.get_executor()};
    // The server starts last, once the schema, the registry and the routes it depends on are in
    // place.
    task = spawn_task(runner.executor(), http::serve(std::move(acceptor), viewer_handler(routes), shutdown));
  }
  // Sessions are closed and the server is told to stop before join() waits for backend calls still
  // running on the pool. This happens in the destructor body, while the members those calls use
  // still exist.
  ~Fixture() {
    registry->close_all_sessions();
    shutdown.cancel();
    blocking.join();
  }

  // The exact text a browser would send as Origin for this server, without a trailing slash.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // Each call uses a connection of its own and blocking I/O. Headers are applied with set(), so a
  // name given twice keeps its last value.
  Reply request(bhttp::verb method, const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    bhttp::request<bhttp::string_body> req(method, target, 11);
    req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) req.set(name, value);
    req.prepare_payload();
    bhttp::write(socket, req);
    beast::flat_buffer buffer;
    Reply reply;
    bhttp::response_parser<bhttp::string_body> parser;
    // A HEAD answer may announce the length of a body that never follows. Without skip() the
    // parser would wait for those bytes.
    parser.skip(method == bhttp::verb::head);
    bhttp::read(socket, buffer, parser);
    reply.raw = parser.release();
    reply.status = reply.raw.result_int();
    reply.body = reply.raw.body();
    return reply;
  }

  // Writes the link straight to the store, as no HTTP route is involved in issuing one, and
  // returns its one-time nonce.
  std::string issue(ViewerApp app = ViewerApp::Sheets, const std::string& id = "wb-1") {
    return issue_browser_open_link(registry->link_store(), app, id)->nonce;
  }

  // Opens a link as a browser would; the session id and the cookie pair.
  std::pair<std::string, std::string> open_session(ViewerApp app = ViewerApp::Sheets, const std::string& id = "wb-1") {
    const auto reply = request(bhttp::verb::get, "/" + std::string(viewer_app_text(app)) + "/open?nonce=" + issue(app, id),
                               navigation());
    EXPECT_EQ(reply.status, 302u);
    const std::string location(reply.raw[bhttp::field::location]);
    // The location ends in the 36-character session id and a slash, so the id starts 37 characters
    // from the end. Counting from the end works for "/sheets/" and "/docs/" alike.
    const std::string session_id = location.substr(location.size() - 37, 36);
    const std::string cookie(reply.raw[bhttp::field::set_cookie]);
    // Everything before the first semicolon is the name=value pair, the part a client sends back;
    // the rest are attributes.
    return {session_id, cookie.substr(0, cookie.find(';'))};
  }

  static std::vector<std::pair<std::string, std::string>> navigation() {
    return {{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}};
  }
};

// A blocking client. `io` is declared before `ws`, which is built on it, and is never run: control
// frames such as pings are handled only inside a read. connect() fills in `status`.
struct Socket {
  asio::io_context io;
  websocket::stream<tcp::socket> ws{io};
  unsigned status = 0;

  void write(const std::string& text) {
    ws.text(true);
    ws.write(asio::buffer(text));
  }
  json read_json() {
    beast::flat_buffer buffer;
    ws.read(buffer);
    return json::parse(beast::buffers_to_string(buffer.data()));
  }
  // The close code the server ends with, after any frames before it.
  std::pair<int, std::string> read_close() {
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    while (!ec) {
      buffer.clear();
      ws.read(buffer, ec);
    }
    return {ws.reason().code, std::string(ws.reason().reason.c_str())};
  }
};

// Returns the socket whether or not it was admitted, so callers must check `status` before using
// it. An empty `origin` sends no Origin header at all, which is a different case from sending a
// wrong one.
std::unique_ptr<Socket> connect(Fixture& fixture, const std::string& session_id, const std::string& cookie,
                                std::optional<std::string> origin, const std::string& app = "sheets",
                                int receive_buffer = 0) {
  auto socket = std::make_unique<Socket>();
  auto& lowest = beast::get_lowest_layer(socket->ws);
  lowest.open(tcp::v4());
  // Set between open() and connect(), because the TCP window is negotiated while connecting.
  if (receive_buffer > 0) lowest.set_option(asio::socket_base::receive_buffer_size(receive_buffer));
  lowest.connect({asio::ip::make_address("127.0.0.1"), fixture.port});
  // The decorator captures by reference, which holds because the handshake that calls it finishes
  // inside this function.
  socket->ws.set_option(websocket::stream_base::decorator([&](websocket::request_type& req) {
    if (origin) req.set(bhttp::field::origin, *origin);
    if (!cookie.empty()) req.set(bhttp::field::cookie, cookie);
  }));
  websocket::response_type response;
  boost::system::error_code ec;
  // A refusal makes the handshake fail with an error, but `response` still holds the server's
  // answer, so its status can be read. The overload without `ec` would throw instead.
  socket->ws.handshake(response, "127.0.0.1:" + std::to_string(fixture.port),
                       "/" + app + "/session/" + session_id + "/ws", ec);
  socket->status = response.result_int();
  return socket;
}

std::string request_frame(const std::string& id, const std::string& method, const json& params = nullptr) {
  json frame{{"type", "request"}, {"requestId", id}, {"method", method}};
  // Null parameters leave the field out of the frame rather than sending `"params": null`.
  if (!params.is_null()) frame["params"] = params;
  return frame.dump();
}

TEST(ViewerHttp, OpenFlowRedeemsOnlyOnRealNavigationAndSetsTheScopedCookie) {
  Fixture fixture;
  const std::string nonce = fixture.issue();
  // The same link is used throughout: that it still opens after the refused attempts shows that
  // none of them consumed it.
  const std::string target = "/sheets/open?nonce=" + nonce;
  // Previews and prefetches leave the link alone.
  const std::vector<std::vector<std::pair<std::string, std::string>>> not_navigations = {
      {},
      {{"sec-fetch-mode", "navigatex"}, {"sec-fetch-dest", "document"}},
      {{"sec-fetch-mode", "navigate"}, {"sec-fetch-dest", "document"}, {"sec-purpose", "prefetch;prerender"}},
      {{"sec-fetch-mode", "cors"}, {"sec-fetch-dest", "document"}},
  };
  // "navigatex" shows that the header is compared as a whole and not by prefix, while the later
  // "NAVIGATE" shows that case does not matter.
  for (const auto& headers : not_navigations) {
    const auto reply = fixture.request(bhttp::verb::get, target, headers);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_NE(reply.body.find("无法打开此链接"), std::string::npos);
  }
  // A HEAD with the navigation headers of a real opening answers without a
  // session and leaves the link for the GET.
  const auto head = fixture.request(bhttp::verb::head, target, Fixture::navigation());
  EXPECT_EQ(head.status, 403u);
  EXPECT_EQ(head.raw.count(bhttp::field::set_cookie), 0u);
  EXPECT_EQ(head.raw.count(bhttp::field::location), 0u);
  const auto opened = fixture.request(bhttp::verb::get, target,
                                      {{"sec-fetch-mode", "NAVIGATE"}, {"sec-fetch-dest", "document"}});
  ASSERT_EQ(opened.status, 302u);
  const std::string location(opened.raw[bhttp::field::location]);
  ASSERT_EQ(location.rfind("/sheets/session/", 0), 0u);
  // "/sheets/session/" is 16 characters long, and the 36 after it are the session id.
  const std::string session_id = location.substr(16, 36);
  // Skips the 96 characters of the cookie's name and value (16 + 36 + 1 + 43), which differ from
  // run to run, and compares all attributes to the end. The path confines the cookie to this one
  // session's folder.
  EXPECT_EQ(std::string(opened.raw[bhttp::field::set_cookie]).substr(16 + 36 + 1 + 43),
            "; HttpOnly; SameSite=Strict; Path=/sheets/session/" + session_id + "/; Max-Age=7200");
  EXPECT_EQ(opened.raw["content-security-policy"], viewer_content_security_policy());
  EXPECT_EQ(opened.raw["cache-control"], "no-store");

  const auto again = fixture.request(bhttp::verb::get, target, Fixture::navigation());
  EXPECT_EQ(again.status, 403u);
  EXPECT_NE(again.body.find("该链接已使用，每个链接只能打开一次"), std::string::npos);
  // A nonce that is present but empty is answered like an expired link; only a missing parameter
  // gets the text about the missing nonce.
  const auto empty = fixture.request(bhttp::verb::get, "/sheets/open?nonce=", Fixture::navigation());
  EXPECT_NE(empty.body.find("链接已失效或已使用，需要重新获取"), std::string::npos);
  const auto missing = fixture.request(bhttp::verb::get, "/sheets/open", Fixture::navigation());
  EXPECT_EQ(missing.status, 403u);
  EXPECT_NE(missing.body.find("缺少 nonce"), std::string::npos);
  EXPECT_EQ(fixture.request(bhttp::verb::post, target).status, 405u);
  EXPECT_EQ(fixture.request(bhttp::verb::get, "/slides/open?nonce=" + nonce, Fixture::navigation()).status, 403u);
}

TEST(ViewerHttp, SessionPageAndFilesNeedTheSessionCookieOfTheirApp) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  const std::string folder = "/sheets/session/" + session_id + "/";
  // The session cookie must be found even when another cookie stands before it in the header.
  const auto page = fixture.request(bhttp::verb::get, folder, {{"cookie", "a=b; " + cookie}});
  ASSERT_EQ(page.status, 200u);
  EXPECT_NE(page.body.find("{\"transport\":\"websocket\",\"wsPath\":\"ws\",\"readOnly\":true}"), std::string::npos);
  EXPECT_EQ(page.raw["x-content-type-options"], "nosniff");
  const auto head = fixture.request(bhttp::verb::head, folder, {{"cookie", cookie}});
  EXPECT_EQ(head.status, 200u);
  // HEAD has to announce the same length as the page that GET delivers.
  EXPECT_EQ(head.raw[bhttp::field::content_length], std::to_string(page.body.size()));
  EXPECT_EQ(fixture.request(bhttp::verb::get, folder + "assets/browser-sheets-viewer.js", {{"cookie", cookie}}).status,
            200u);
  EXPECT_EQ(fixture.request(bhttp::verb::get, folder + "browser-sheets-viewer.html", {{"cookie", cookie}}).raw["referrer-policy"],
            "no-referrer");
  EXPECT_EQ(fixture.request(bhttp::verb::get, folder + "assets/missing.js", {{"cookie", cookie}}).status, 404u);
  struct Case {
    std::string target;
    std::string cookie;
    std::string text;
  };
  // The missing asset is a 404 with the cookie but a 403 without it, so authentication comes
  // before the file lookup. A session address without its final slash is no session page and gets
  // the general text, even with a valid cookie.
  const Case refusals[] = {
      {folder, "", "浏览器会话未通过认证"},
      {folder + "assets/missing.js", "", "浏览器会话未通过认证"},
      {folder, cookie + "x", "浏览器会话已失效，需要重新打开"},
      {"/docs/session/" + session_id + "/", cookie, "浏览器会话与访问入口不匹配"},
      {"/sheets/session/" + session_id, cookie, "无法打开此链接"},
      {"/anything/else", "", "无法打开此链接"},
  };
  for (const auto& c : refusals) {
    const auto reply = fixture.request(bhttp::verb::get, c.target, {{"cookie", c.cookie}});
    EXPECT_EQ(reply.status, 403u) << c.target;
    EXPECT_NE(reply.body.find(c.text), std::string::npos) << c.target;
  }
  // The same unknown path was a 403 a moment ago; now it is a 503, so the serving check comes
  // before the choice of a route.
  fixture.serving = false;
  const auto paused = fixture.request(bhttp::verb::get, "/anything/else");
  EXPECT_EQ(paused.status, 503u);
  EXPECT_NE(paused.body.find("运行时未就绪或已暂停，浏览器查看不可用"), std::string::npos);
}

TEST(ViewerSocket, AdmissionChecksOriginCookieAppAndCaps) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  // Each of these four attempts differs from a good one in a single point: no origin, an origin
  // with a trailing slash, no cookie, the wrong app. The eight admissions that follow also show
  // that they took no slot.
  EXPECT_EQ(connect(fixture, session_id, cookie, std::nullopt)->status, 403u);
  EXPECT_EQ(connect(fixture, session_id, cookie, fixture.origin() + "/")->status, 403u);
  EXPECT_EQ(connect(fixture, session_id, "", fixture.origin())->status, 403u);
  EXPECT_EQ(connect(fixture, session_id, cookie, fixture.origin(), "docs")->status, 403u);
  std::vector<std::unique_ptr<Socket>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(connect(fixture, session_id, cookie, fixture.origin()));
    ASSERT_EQ(open.back()->status, 101u);
  }
  EXPECT_EQ(connect(fixture, session_id, cookie, fixture.origin())->status, 429u);
  open.back()->ws.close(websocket::close_code::normal);
  open.pop_back();
  bool admitted = false;
  // The server gives the slot back in its own time after the close, so the test retries, sleeping
  // at most 50 times 20 ms, one second in all.
  for (int i = 0; i < 50 && !admitted; ++i) {
    auto socket = connect(fixture, session_id, cookie, fixture.origin());
    admitted = socket->status == 101u;
    if (!admitted) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(admitted);
}

TEST(ViewerSocket, AnAdmissionPastItsDeadlineIsRefusedAndLeavesNoSlotTaken) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  const auto config = fixture.registry->config();
  // A zero upgrade timeout puts every handshake past its deadline; the ping and pong timing stay
  // as they were.
  fixture.registry->set_live_timing(config.ping_interval, config.pong_timeout, 0ms);
  // Nine attempts are one more than the session's cap of eight. Had each refusal kept a slot, the
  // ninth would be a 429 and not a 408.
  for (int i = 0; i < 9; ++i) EXPECT_EQ(connect(fixture, session_id, cookie, fixture.origin())->status, 408u);
  // Neither the session's eight slots nor the process's permits were kept
  // by the refused handshakes.
  fixture.registry->set_live_timing(config.ping_interval, config.pong_timeout, config.upgrade_timeout);
  std::vector<std::unique_ptr<Socket>> open;
  for (int i = 0; i < 8; ++i) {
    open.push_back(connect(fixture, session_id, cookie, fixture.origin()));
    EXPECT_EQ(open.back()->status, 101u);
  }
  EXPECT_EQ(connect(fixture, session_id, cookie, fixture.origin())->status, 429u);
}

TEST(ViewerSocket, AViewerThatDoesNotReadIsClosedAsASlowConsumer) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  // The small receive buffer keeps the client's kernel from taking in much of what is pushed, so
  // the backlog builds up on the server.
  auto socket = connect(fixture, session_id, cookie, fixture.origin(), "sheets", 4096);
  ASSERT_EQ(socket->status, 101u);
  socket->write(request_frame("r", "ready"));
  ASSERT_EQ(socket->read_json()["requestId"], "r");  // the loop listens for pushes now

  // Far more than the 4 MiB outbox while the client reads nothing: the
  // pushes never wait, the connection is marked instead.
  ViewerChange change{"wb-1", "s1", "op", "cells", {std::string(256 * 1024, 'A')}, 1, ViewerApp::Sheets};
  // Forty changes of 256 KiB make 10 MiB, sent from the test thread before the client reads again.
  for (int i = 0; i < 40; ++i) fixture.registry->push_change(change);
  int changes = 0;
  beast::flat_buffer buffer;
  boost::system::error_code ec;
  // Frames sent before the connection was marked may still arrive, so the loop counts them until
  // the close frame ends it.
  while (!ec) {
    buffer.clear();
    socket->ws.read(buffer, ec);
    if (!ec) ++changes;
  }
  EXPECT_EQ(socket->ws.reason().code, 1013);
  EXPECT_EQ(std::string(socket->ws.reason().reason.c_str()), "slow consumer");
  // The rest of the pushes were dropped with the connection; all forty arriving would mean that
  // the outbox has no bound.
  EXPECT_LT(changes, 40);
}

TEST(ViewerSocket, ServesRequestsAndPushesMergedChanges) {
  BrowserSessionConfig config;
  // Short enough that the 600 ms backend delay set further down exceeds it, while undelayed
  // answers stay well within it.
  config.request_timeout = 300ms;
  Fixture fixture(config);
  const auto [session_id, cookie] = fixture.open_session();
  auto socket = connect(fixture, session_id, cookie, fixture.origin());
  ASSERT_EQ(socket->status, 101u);
  socket->write(request_frame("a", "attach", json::object()));
  const json attached = socket->read_json();
  EXPECT_EQ(attached["requestId"], "a");
  EXPECT_EQ(attached["result"]["activeSheetId"], "s1");
  // The fake backend returns this version beside the result; the viewer adds it to the result as
  // `contentVersion`.
  EXPECT_EQ(attached["result"]["contentVersion"], 3);
  socket->write(request_frame("r", "read_range", json{{"sheetId", "s1"}, {"range", "C5:A1"}}));
  const json read = socket->read_json();
  EXPECT_EQ(read["result"]["range"], "C5:A1");
  EXPECT_EQ(read["result"]["contentVersion"], 4);
  // One row more than allowed. The fake backend would answer this range, so the refusal must come
  // from the viewer before the backend is asked.
  socket->write(request_frame("big", "read_range", json{{"sheetId", "s1"}, {"range", "A1:A1001"}}));
  const json big = socket->read_json();
  EXPECT_EQ(big["requestId"], "big");
  EXPECT_EQ(big["error"]["errorCode"], "PAYLOAD_TOO_LARGE");

  // Two updates published back to back arrive as one frame: the ranges are joined in order, the
  // operation id is that of the later update, and the version comes from the fixture's
  // `cached_version`.
  fixture.registry->publish_workbook_update({"wb-1", "s1", "op1", "cells", "A1"});
  fixture.registry->publish_workbook_update({"wb-1", "s1", "op2", "cells", "B2:C3"});
  const json change = socket->read_json();
  EXPECT_EQ(change["type"], "change");
  EXPECT_EQ(change["dirtyRanges"], json::array({"A1", "B2:C3"}));
  EXPECT_EQ(change["operationId"], "op2");
  EXPECT_EQ(change["contentVersion"], 5);

  // The viewer stops waiting after 300 ms and answers with an error, while the backend call sleeps
  // on for its full 600 ms on the pool.
  fixture.backend->delay_ms = 600;
  socket->write(request_frame("slow", "metadata.sheets"));
  const json slow = socket->read_json();
  EXPECT_EQ(slow["requestId"], "slow");
  EXPECT_EQ(slow["error"]["message"], "请求处理超时");

  fixture.registry->close_sessions_for_resource(ViewerApp::Sheets, "wb-1");
  EXPECT_EQ(socket->read_close(), std::make_pair(1001, std::string("Going Away")));
  // The holder registered by attach goes with the connection.
  for (int i = 0; i < 100 && fixture.backend->released.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(fixture.backend->released.load(), 1);
}

TEST(ViewerSocket, ProtocolViolationsCloseWithTheirCodes) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  struct Case {
    std::function<void(Socket&)> send;
    int code;
    std::string reason;
    // Set where the server explains the violation in an error frame before it closes; read_close()
    // would otherwise drop that frame unseen.
    bool error_frame_first;
  };
  const Case cases[] = {
      {[](Socket& s) { s.ws.binary(true); s.ws.write(asio::buffer(std::string())); }, 1008, "binary not allowed", false},
      // Refused by the socket as the header arrives, which gives no reason.
      {[](Socket& s) { s.write(std::string(kMaxViewerMessageBytes + 1, ' ')); }, 1009, "", false},
      {[](Socket& s) { s.write(R"({"type":"request","type":"request","requestId":"1","method":"ready"})"); }, 1008,
       "policy", true},
  };
  for (const auto& c : cases) {
    // Every violation ends its connection, so each case needs a new socket.
    auto socket = connect(fixture, session_id, cookie, fixture.origin());
    ASSERT_EQ(socket->status, 101u);
    c.send(*socket);
    if (c.error_frame_first) {
      const json error = socket->read_json();
      EXPECT_EQ(error["error"]["message"], "JSON 对象含有重复字段");
      // The frame did contain a request id, but it is refused as a whole, so the error names no
      // request.
      EXPECT_FALSE(error.contains("requestId"));
    }
    EXPECT_EQ(socket->read_close(), std::make_pair(c.code, c.reason));
  }
}

// A frame header announcing 60 MiB used to be accepted and its payload
// buffered until the whole message had arrived; now the header alone is
// refused, whether the message is announced in one frame or grows past the
// limit over several; exactly 1 MiB still reaches the protocol reader.
TEST(ViewerSocket, AnAnnouncedMessageOverTheLimitIsRefusedAtItsHeader) {
  Fixture fixture;
  const auto [session_id, cookie] = fixture.open_session();
  // A masked client frame header: FIN and opcode, then the 64-bit length.
  const auto frame_header = [](std::uint8_t first, std::uint64_t length) {
    std::string header{static_cast<char>(first), static_cast<char>(0x80 | 127)};
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<char>((length >> shift) & 0xff));
    // The count of 4 is given explicitly, so the key's length does not depend on how the literal
    // ends.
    header.append("\x01\x02\x03\x04", 4);  // the mask key
    return header;
  };
  const std::uint64_t k60MiB = 60ull * 1024 * 1024;
  struct Case {
    const char* what;
    std::function<void(Socket&)> send;
  };
  const Case cases[] = {
      {"one text frame of 60 MiB", [&](Socket& s) { asio::write(beast::get_lowest_layer(s.ws), asio::buffer(frame_header(0x81, k60MiB))); }},
      {"a first fragment, then a continuation past the limit",
       [&](Socket& s) {
         // Written to the TCP socket beneath the stream, which would otherwise do its own framing.
         // 0x01 is a text frame without FIN, and 0x84 is the mask bit with length 4. The literal
         // is split before "abcd" because those letters are hex digits and would be read as part
         // of the `\x04` escape.
         auto& raw = beast::get_lowest_layer(s.ws);
         // Four payload bytes under the mask key: the length fits in the
         // first header byte, as the shortest form it must take.
         const std::string first{"\x01\x84\x01\x02\x03\x04" "abcd", 10};
         asio::write(raw, asio::buffer(first));
         // 0x80 is a final continuation frame. Its 1 MiB would just fit alone; together with the
         // four bytes already received it passes the limit, so the server has to add up the
         // fragments.
         asio::write(raw, asio::buffer(frame_header(0x80, kMaxViewerMessageBytes)));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto socket = connect(fixture, session_id, cookie, fixture.origin());
    ASSERT_EQ(socket->status, 101u);
    // A server that waits for the payload leaves the test a timed-out read.
    timeval limit{3, 0};
    ::setsockopt(beast::get_lowest_layer(socket->ws).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    c.send(*socket);
    // The announced payload is never sent, so this code can only be the reaction to the header.
    EXPECT_EQ(socket->read_close().first, 1009);
  }
  auto socket = connect(fixture, session_id, cookie, fixture.origin());
  ASSERT_EQ(socket->status, 101u);
  // Exactly at the limit the message is accepted. Blanks alone are not JSON, so the error frame
  // about the format shows that the text was read in full and parsed.
  socket->write(std::string(kMaxViewerMessageBytes, ' '));
  const json error = socket->read_json();
  EXPECT_EQ(error["error"]["message"], "帧格式无效");
}

TEST(ViewerSocket, ViewersThatStopAnsweringPingsAreClosed) {
  BrowserSessionConfig config;
  config.ping_interval = 200ms;
  config.pong_timeout = 100ms;
  Fixture fixture(config);
  const auto [session_id, cookie] = fixture.open_session();
  {
    // Pongs are only sent while the client reads.
    auto silent = connect(fixture, session_id, cookie, fixture.origin());
    ASSERT_EQ(silent->status, 101u);
    // A ping is due after 200 ms and its pong within another 100 ms, so 700 ms of silence leaves
    // ample room for the server to give up first.
    std::this_thread::sleep_for(700ms);
    // Reading now meets the waiting ping first, but a pong sent at this point is too late.
    EXPECT_EQ(silent->read_close(), std::make_pair(1001, std::string("pong timeout")));
  }
}

TEST(ViewerSocket, DocumentSessionsAnswerWithoutTheEngine) {
  Fixture fixture;
  // The rest of the test needs a session of the document app; the socket path below has to name
  // the same app.
  const auto [session_id, cookie] = fixture.open_session(ViewerApp::Docs, "doc-1");
  auto socket = connect(fixture, session_id, cookie, fixture.origin(), "docs");
  ASSERT_EQ(socket->status, 101u);
  socket->write(request_frame("d", "detach"));
  // The whole object is compared: after a detach both flags are false, and the session's app and
  // resource are named.
  EXPECT_EQ(socket->read_json()["result"],
            (json{{"app", "docs"}, {"attached", false}, {"ready", false}, {"resourceId", "doc-1"}}));
  socket->write(request_frame("m", "metadata.document"));
  const json refused = socket->read_json();
  EXPECT_EQ(refused["requestId"], "m");
  // The fake backend would have answered this method, so the refusal shows that document requests
  // do not go to it.
  EXPECT_EQ(refused["error"]["message"], "请求的方法不可用");
  socket->write(request_frame("r", "ready"));
  // A refused method is no protocol violation: the same socket stays open and answers the next
  // request.
  EXPECT_EQ(socket->read_json()["result"]["ready"], true);
}

}  // namespace
}  // namespace ombrix::viewer
