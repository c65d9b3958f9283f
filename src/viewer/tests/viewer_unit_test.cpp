// Links, frames, pages and the session registry, without a listener.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/base64.h"
#include "core/blake3.h"
#include "core/hex.h"
#include "core/sha256.h"
#include "test_support/temp_dir.h"
#include "viewer/links.h"
#include "viewer/viewer_pages.h"
#include "viewer/protocol.h"
#include "viewer/session_registry.h"
#include "viewer/socket.h"

namespace ombrix::viewer {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The tables the link store reads, as the domain database has them.
constexpr const char* kSchema = R"sql(
CREATE TABLE workbooks (id TEXT PRIMARY KEY NOT NULL);
CREATE TABLE documents (id TEXT PRIMARY KEY NOT NULL);
CREATE TABLE browser_nonces (
  nonce_digest BLOB PRIMARY KEY NOT NULL CHECK (length(nonce_digest) = 32),
  app TEXT NOT NULL CHECK (app IN ('sheets', 'docs', 'slides')),
  resource_id TEXT NOT NULL CHECK (length(resource_id) BETWEEN 1 AND 128),
  expires_at INTEGER NOT NULL CHECK (expires_at > 0),
  consumed_at INTEGER CHECK (consumed_at IS NULL OR consumed_at > 0)
);
CREATE TRIGGER browser_nonces_delete_on_workbook AFTER DELETE ON workbooks FOR EACH ROW
BEGIN DELETE FROM browser_nonces WHERE app = 'sheets' AND resource_id = OLD.id; END;
INSERT INTO workbooks (id) VALUES ('wb-1'), ('wb-2');
INSERT INTO documents (id) VALUES ('doc-1');
)sql";

// Holds a database file in a temporary directory and a store wired to it, with the seed and the
// clock under the test's control. The store's callbacks capture `this`, so a fixture must stay
// where it was built: a copy or move would leave them pointing at the old object.
struct LinkFixture {
  test_support::TempDir dir;
  // Initialised from `dir`, so it must stay declared after it; members are built in declaration
  // order.
  std::filesystem::path path = dir.path() / "domain.sqlite";
  DeterministicRandomSource random{7};
  // Moved by hand. The store reads it through the clock callback on each call, so adding to it is
  // how a test lets time pass.
  std::int64_t now = 1'000'000;
  BrowserNonceStore store;

  LinkFixture() {
    // This first open creates the file. The store's own callback opens without the create flag, so
    // the schema has to be in place before a link is issued.
    auto connection = open();
    EXPECT_TRUE(connection.exec(kSchema).ok());
    store.open_database = [this]() -> std::optional<sqlite::Connection> {
      auto opened = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
      // An empty optional is how the store learns that the database could not be opened; the
      // SQLite error itself is dropped here.
      if (!opened.ok()) return std::nullopt;
      return std::move(opened).value();
    };
    store.random = &random;
    store.wall_clock = [this] { return now; };
  }
  // Hands out a new connection on each call, separate from those the store opens, so a test sees
  // only what the store has committed. A failed open is not reported: `value()` is taken
  // unchecked.
  sqlite::Connection open() const {
    return std::move(sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate)).value();
  }
  // Expects a query that yields a row with an integer in its first column, such as a `count(*)`;
  // only the first row is read.
  std::int64_t count(const std::string& sql) const {
    auto connection = open();
    auto statement = std::move(connection.prepare(sql)).value();
    EXPECT_TRUE(statement.step().ok());
    return statement.column_int64(0);
  }
  // Really redeems the link and reduces the outcome to text. A call that returns "ok" has used the
  // link up, so a second call with the same nonce gives a refusal.
  std::string refusal(std::string_view nonce, ViewerApp app) {
    auto consumed = consume_browser_open_link(store, nonce, app);
    return consumed.ok() ? std::string("ok") : consumed.error().message;
  }
};

std::string upper(std::string text) {
  // `toupper` is undefined for negative values, which a plain `char` can hold, hence the cast to
  // `unsigned char` first.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(ViewerLinks, IssueStoresOnlyTheDigestAndExpiresAfterTheLifetime) {
  LinkFixture fixture;
  auto issued = issue_browser_open_link(fixture.store, ViewerApp::Sheets, "wb-1");
  ASSERT_TRUE(issued.ok());
  EXPECT_EQ(issued->nonce.size(), 64u);
  EXPECT_EQ(issued->expires_at, fixture.now + 7'200'000);
  auto connection = fixture.open();
  // The row is read on a separate connection, which proves the issue was committed and not merely
  // pending in the store's connection.
  auto row = std::move(connection.prepare("SELECT nonce_digest, resource_id FROM browser_nonces")).value();
  ASSERT_TRUE(*row.step());
  std::string raw;
  // Turns the 64 hex digits back into 32 bytes, two digits at a time: "0a" parses as 10 and
  // becomes one byte. The stored digest covers these raw bytes; hashing the hex text would give a
  // different value.
  for (std::size_t i = 0; i < 64; i += 2) raw.push_back(static_cast<char>(std::stoi(issued->nonce.substr(i, 2), nullptr, 16)));
  const auto expected = blake3(raw);
  EXPECT_EQ(row.column_blob(0), std::vector<std::uint8_t>(expected.begin(), expected.end()));
  EXPECT_EQ(row.column_text(1), "wb-1");
}

TEST(ViewerLinks, IssueRefusesBlankAndUnknownResourcesWithoutARow) {
  LinkFixture fixture;
  struct Case {
    ViewerApp app;
    std::string id;
    StableErrorCode code;
    std::string message;
  };
  // The blank identifier is three spaces, so a check for an empty string alone would not catch it.
  // In the last case "wb-1" exists, but only among the workbooks; asking for it as a document must
  // look in the other table and fail.
  const Case cases[] = {
      {ViewerApp::Sheets, "   ", StableErrorCode::InvalidArgument, "缺少资源标识"},
      {ViewerApp::Sheets, "nope", StableErrorCode::WorkbookNotFound, "工作簿不存在或已删除"},
      {ViewerApp::Docs, "wb-1", StableErrorCode::DocumentNotFound, "文档不存在或已删除"},
  };
  for (const auto& c : cases) {
    auto issued = issue_browser_open_link(fixture.store, c.app, c.id);
    ASSERT_FALSE(issued.ok()) << c.id;
    EXPECT_EQ(issued.error().error_code, c.code);
    EXPECT_EQ(issued.error().message, c.message);
  }
  // Counted after all the refusals together, so a row left by one of them would show up here.
  EXPECT_EQ(fixture.count("SELECT count(*) FROM browser_nonces"), 0);
}

TEST(ViewerLinks, RedeemsExactlyOnceForItsAppBeforeExpiry) {
  LinkFixture fixture;
  const std::string nonce = issue_browser_open_link(fixture.store, ViewerApp::Sheets, "wb-1")->nonce;
  // Refusals that must leave the link usable.
  EXPECT_EQ(fixture.refusal(upper(nonce), ViewerApp::Sheets), "链接已失效或已使用，需要重新获取");
  // One digit short here, one too long next, then the right length with a character that is not
  // hex. Each gets the same message as an unknown link.
  EXPECT_EQ(fixture.refusal(nonce.substr(1), ViewerApp::Sheets), "链接已失效或已使用，需要重新获取");
  EXPECT_EQ(fixture.refusal(nonce + "0", ViewerApp::Sheets), "链接已失效或已使用，需要重新获取");
  EXPECT_EQ(fixture.refusal("g" + nonce.substr(1), ViewerApp::Sheets), "链接已失效或已使用，需要重新获取");
  // The nonce is genuine but was issued for sheets. The refusal must not mark it consumed, since
  // the same nonce is redeemed successfully further down.
  EXPECT_EQ(fixture.refusal(nonce, ViewerApp::Docs), "链接已失效或已使用，需要重新获取");
  // One tick before the limit: issued at 1,000,000, the link expires at 8,200,000 and is opened at
  // 8,199,999.
  fixture.now += 7'200'000 - 1;
  auto consumed = consume_browser_open_link(fixture.store, nonce, ViewerApp::Sheets);
  ASSERT_TRUE(consumed.ok());
  EXPECT_EQ(consumed->resource_id, "wb-1");
  // A used link has its own message, so its row must survive redemption with `consumed_at` set;
  // deleting it would make the link look unknown.
  EXPECT_EQ(fixture.refusal(nonce, ViewerApp::Sheets), "该链接已使用，每个链接只能打开一次");
}

TEST(ViewerLinks, ExpiresAtTheBoundaryAndDiesWithItsWorkbook) {
  LinkFixture fixture;
  const std::string expiring = issue_browser_open_link(fixture.store, ViewerApp::Sheets, "wb-1")->nonce;
  const std::string orphaned = issue_browser_open_link(fixture.store, ViewerApp::Sheets, "wb-2")->nonce;
  // The trigger in the schema removes the link's row along with the workbook, so the refusal that
  // follows is the one for an unknown link, not the one for an expired link.
  ASSERT_TRUE(fixture.open().exec("DELETE FROM workbooks WHERE id = 'wb-2'").ok());
  EXPECT_EQ(fixture.refusal(orphaned, ViewerApp::Sheets), "链接已失效或已使用，需要重新获取");
  // The clock now equals `expires_at` exactly, and that already counts as expired.
  fixture.now += 7'200'000;
  EXPECT_EQ(fixture.refusal(expiring, ViewerApp::Sheets), "链接已过期");
  // A refused attempt, expired or unknown, must not leave a consumption time behind.
  EXPECT_EQ(fixture.count("SELECT count(*) FROM browser_nonces WHERE consumed_at IS NOT NULL"), 0);
}

TEST(ViewerLinks, AnUnreachableDatabaseIsAStorageRefusal) {
  LinkFixture fixture;
  // Replaces the fixture's callback, so both issuing and redeeming see a database that cannot be
  // opened.
  fixture.store.open_database = [] { return std::optional<sqlite::Connection>(); };
  auto issued = issue_browser_open_link(fixture.store, ViewerApp::Sheets, "wb-1");
  ASSERT_FALSE(issued.ok());
  EXPECT_EQ(issued.error().error_code, StableErrorCode::InternalError);
  // The nonce has a valid shape, 64 hex digits, so it passes the format check and the refusal
  // comes from the missing database.
  EXPECT_EQ(fixture.refusal(std::string(64, 'a'), ViewerApp::Sheets), "无法处理浏览器打开请求");
}

// Two other connections keep writing documents and workbooks while links are
// issued and opened: the redemption waits for their locks instead of failing
// at once on a read lock it cannot upgrade.
TEST(ViewerLinks, OpensWhileOtherConnectionsWrite) {
  LinkFixture fixture;
  std::atomic<bool> stop{false};
  std::atomic<int> writer_failures{0};
  // Runs on two threads, each with its own connection. Everything the threads share is either
  // atomic or only read, and the table name goes into the SQL as it stands, so it must be a plain
  // identifier.
  auto write_rows = [&](std::string table) {
    sqlite::Connection connection = fixture.open();
    for (int i = 0; !stop.load(); ++i) {
      const std::string id = table + "-" + std::to_string(i);
      // A writer that waited out its busy time under a loaded machine just
      // tries again: only the links' redemption is under test here.
      auto begun = connection.exec("BEGIN IMMEDIATE");
      // `BEGIN IMMEDIATE` asks for the write lock straight away, so contention shows up here as
      // busy and not halfway through the transaction. Any other error is counted as a real
      // failure.
      if (!begun) {
        if (!begun.error().is_busy()) writer_failures.fetch_add(1);
        continue;
      }
      if (!connection.exec("INSERT INTO " + table + " (id) VALUES ('" + id + "')").ok()) {
        writer_failures.fetch_add(1);
      }
      // Keeps the write lock held for a while, so that the links on the main thread do run into
      // it.
      std::this_thread::sleep_for(500us);
      // SQLite can roll a transaction back by itself after some errors, and a COMMIT would then
      // fail for lack of a transaction. The check keeps one failed insert from being counted
      // twice.
      if (connection.in_transaction() && !connection.exec("COMMIT").ok()) writer_failures.fetch_add(1);
      // A client writes again a moment later; back to back it would starve
      // every other connection of the lock.
      std::this_thread::sleep_for(1ms);
    }
  };
  std::vector<std::thread> writers;
  writers.emplace_back(write_rows, "documents");
  writers.emplace_back(write_rows, "workbooks");
  int refused = 0;
  std::string first_refusal;
  for (int i = 0; i < 1000; ++i) {
    // Alternates the two apps, 500 links each, so each writer's table is also one that the links
    // look up.
    const ViewerApp app = i % 2 == 0 ? ViewerApp::Sheets : ViewerApp::Docs;
    auto issued = issue_browser_open_link(fixture.store, app, app == ViewerApp::Sheets ? "wb-1" : "doc-1");
    // A failed issue is carried over as a failed redemption, so the single check below counts both
    // kinds.
    auto consumed = issued.ok() ? consume_browser_open_link(fixture.store, issued->nonce, app)
                                : Result<ConsumedBrowserLink, ErrorEnvelope>(make_err(issued.error()));
    if (!consumed.ok()) {
      // Only the first message is kept; it is printed if the final count is not zero.
      if (refused++ == 0) first_refusal = consumed.error().message;
    }
  }
  // Must come before the joins: the writers loop until they see this flag, so joining first would
  // never return.
  stop = true;
  for (auto& writer : writers) writer.join();
  EXPECT_EQ(refused, 0) << first_refusal;
  EXPECT_EQ(writer_failures.load(), 0);
  // Checks the database as well as the return values: each of the 1000 successful redemptions must
  // have left its mark.
  EXPECT_EQ(fixture.count("SELECT count(*) FROM browser_nonces WHERE consumed_at IS NOT NULL"), 1000);
}

// Reduces parsing to "ok" or the message, so that accepted and refused frames fit in one table.
std::string frame_refusal(std::string_view payload, ViewerApp app = ViewerApp::Sheets) {
  auto parsed = parse_request_frame(payload, app);
  return parsed.ok() ? std::string("ok") : parsed.error().message;
}

TEST(ViewerFrames, RequestFramesAreCheckedInOrder) {
  // Balanced, valid JSON nested 130 arrays deep, so only its depth can be the reason for a
  // refusal.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  struct Case {
    std::string payload;
    ViewerApp app;
    std::string expected;
  };
  // Several payloads break more than one rule, and the message shows which check ran first: a
  // repeated "x" is reported as a duplicate, not as an unknown field. Object text that does not
  // parse, or nests too deeply, gets the duplicate message too, while "nope" is a bad frame.
  // Duplicates inside `params` pass, as the doubled `sheetId` shows. An id may have 64 characters
  // but not 65, and 9223372036854775808 is one more than a signed 64-bit integer holds.
  const Case cases[] = {
      {R"({"type":"request","requestId":"1","method":"ready"})", ViewerApp::Sheets, "ok"},
      {R"(["request","1","ready",{}])", ViewerApp::Sheets, "ok"},
      {"\xff", ViewerApp::Sheets, "消息必须是 UTF-8 JSON"},
      {R"({"type":"request","requestId":"1","method":"ready","method":"ready"})", ViewerApp::Sheets,
       "JSON 对象含有重复字段"},
      {R"({"type":"request","requestId":"1","method":"ready","x":1,"x":2})", ViewerApp::Sheets, "JSON 对象含有重复字段"},
      {"{not json", ViewerApp::Sheets, "JSON 对象含有重复字段"},
      {R"({"type":"request","requestId":"1","method":"ready","params":)" + deep + "}", ViewerApp::Sheets,
       "JSON 对象含有重复字段"},
      {"nope", ViewerApp::Sheets, "帧格式无效"},
      {"", ViewerApp::Sheets, "帧格式无效"},
      {R"({"type":"request","requestId":"1","method":"ready","id":1})", ViewerApp::Sheets, "帧格式无效"},
      {R"({"type":"response","requestId":"1","method":"ready"})", ViewerApp::Sheets, "仅接受 request 帧"},
      {R"({"type":"request","requestId":"","method":"ready"})", ViewerApp::Sheets, "requestId 无效"},
      {R"({"type":"request","requestId":")" + std::string(64, 'a') + R"(","method":"ready"})", ViewerApp::Sheets, "ok"},
      {R"({"type":"request","requestId":")" + std::string(65, 'a') + R"(","method":"ready"})", ViewerApp::Sheets,
       "requestId 无效"},
      {R"({"type":"request","requestId":"1","method":"metadata.document"})", ViewerApp::Sheets, "请求的方法不可用"},
      {R"({"type":"request","requestId":"1","method":"read_range","params":{"sheetId":"s","range":"A1"}})",
       ViewerApp::Docs, "请求的方法不可用"},
      {R"({"type":"request","requestId":"1","method":"apply_operations"})", ViewerApp::Docs, "请求的方法不可用"},
      {R"({"type":"request","requestId":"1","method":"ready","params":[1]})", ViewerApp::Sheets, "该方法不接受参数"},
      {R"({"type":"request","requestId":"1","method":"ready","params":{"x":1}})", ViewerApp::Sheets, "该方法不接受参数"},
      {R"({"type":"request","requestId":"1","method":"attach","params":5})", ViewerApp::Sheets, "ok"},
      {R"({"type":"request","requestId":"1","method":"attach","params":{"lastKnownContentVersion":null}})",
       ViewerApp::Sheets, "ok"},
      {R"({"type":"request","requestId":"1","method":"attach","params":{"lastKnownContentVersion":1.5}})",
       ViewerApp::Sheets, "attach 参数无效"},
      {R"({"type":"request","requestId":"1","method":"attach","params":{"lastKnownContentVersion":9223372036854775808}})",
       ViewerApp::Sheets, "attach 参数无效"},
      {R"({"type":"request","requestId":"1","method":"read_range","params":["s","A1"]})", ViewerApp::Sheets, "ok"},
      {R"({"type":"request","requestId":"1","method":"read_range","params":{"sheetId":"a","sheetId":"b","range":"A1"}})",
       ViewerApp::Sheets, "ok"},
      {R"({"type":"request","requestId":"1","method":"read_range","params":{"sheetId":1,"range":"A1"}})",
       ViewerApp::Sheets, "read_range 参数无效"},
      {R"({"type":"request","requestId":"1","method":"read_range"})", ViewerApp::Sheets, "read_range 参数无效"},
  };
  for (const auto& c : cases) EXPECT_EQ(frame_refusal(c.payload, c.app), c.expected) << c.payload;
}

TEST(ViewerFrames, SizeCapCountsBytesOfTheMessage) {
  std::string exact = R"({"type":"request","requestId":"1","method":"ready"})";
  // Pads with trailing spaces, which JSON permits, so the frame stays valid and only its size
  // changes. The limit itself is accepted; one more space is refused.
  exact += std::string(kMaxViewerMessageBytes - exact.size(), ' ');
  EXPECT_EQ(frame_refusal(exact), "ok");
  auto refused = parse_request_frame(exact + " ", ViewerApp::Sheets);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::PayloadTooLarge);
}

TEST(ViewerFrames, OutboundFramesListMembersInByteOrder) {
  // The members are given as b, a and must come out as a, b. The comparisons are on whole strings,
  // so order and spacing are both fixed.
  EXPECT_EQ(write_response_frame("r1", json{{"b", 1}, {"a", true}}),
            R"({"requestId":"r1","result":{"a":true,"b":1},"type":"response"})");
  const auto envelope = ErrorEnvelope::make(StableErrorCode::InvalidArgument, "m", "n");
  EXPECT_EQ(write_error_frame(std::nullopt, envelope),
            R"({"error":{"dataAffected":false,"errorCode":"INVALID_ARGUMENT","message":"m","nextStep":"n"},"type":"error"})");
  // With an id present, `requestId` falls between `error` and `type`; without one the member is
  // left out altogether, not written as null.
  EXPECT_EQ(write_error_frame(std::string("r2"), envelope).find(R"("requestId":"r2","type")") != std::string::npos, true);
  ViewerChange change{"wb", "s1", "op", "cells", {"A1", "B2:C3"}, 7, ViewerApp::Sheets};
  EXPECT_EQ(write_change_frame(change),
            R"({"app":"sheets","contentVersion":7,"dirtyRanges":["A1","B2:C3"],"kind":"cells","operationId":"op","resourceId":"wb","sheetId":"s1","type":"change"})");
}

TEST(ViewerReads, RangesThatCannotFitTheAnswerAreRefusedBeforeTheEngine) {
  const auto read = [](std::string range) {
    return ViewerRequest{"1", "read_range", json{{"sheetId", "s"}, {"range", range}}};
  };
  // 26 columns by 1000 rows passes, and so does a range whose corners are given in reverse.
  // `A1:A1001` is a single column but has 1001 rows, one over the row limit.
  EXPECT_TRUE(check_read_range(read("A1:Z1000")).ok());
  EXPECT_TRUE(check_read_range(read("C5:A1")).ok());
  EXPECT_EQ(check_read_range(read("A1:A1001")).error().error_code, StableErrorCode::PayloadTooLarge);
  // 1000 rows but so many columns that even empty cells exceed 1 MiB.
  EXPECT_EQ(check_read_range(read("A1:ZZ1000")).error().error_code, StableErrorCode::PayloadTooLarge);
  EXPECT_EQ(check_read_range(read("nope")).error().message, "表格请求参数无效");
}

TEST(ViewerPages, PolicyHashAllowsTheInlineScriptAndErrorsAreEscaped) {
  // A browser compares the policy's hash with that of the exact text between the script tags. The
  // pages must therefore embed `kShellScript` byte for byte; even an added newline would stop the
  // script from running.
  const auto digest = sha256(kShellScript);
  const std::string hash = base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32));
  EXPECT_NE(viewer_content_security_policy().find("'sha256-" + hash + "'"), std::string::npos);
  for (const std::string& html : {viewer_refusal_page(), document_shell_page()}) {
    EXPECT_NE(html.find("<script>" + std::string(kShellScript) + "</script>"), std::string::npos);
  }
  const auto page = viewer_error_page_html(ErrorEnvelope::make(StableErrorCode::InternalError, "a&<b>", "\"x\""));
  // `&` has to be escaped before `<` and `>`, or `<` would end up as `&amp;lt;`. Quotes may stay
  // as they are, since the text sits between tags and not in an attribute.
  EXPECT_NE(page.find("<p>a&amp;&lt;b&gt;</p><p>\"x\"</p>"), std::string::npos);
  // The error code is kept out of the page; only the message and the next step are shown.
  EXPECT_EQ(page.find("INTERNAL_ERROR"), std::string::npos);
}

TEST(ViewerPages, AssetNamesResolveOnlyExactly) {
  EXPECT_TRUE(resolve_viewer_asset(kViewerPageName).has_value());
  EXPECT_EQ(resolve_viewer_asset("assets/browser-sheets-viewer.js")->content_type, "text/javascript; charset=utf-8");
  // Near misses of real names: a parent directory, a leading slash, a backslash, other letter
  // case. None may be normalised into a match.
  for (const char* name : {"", "../browser-sheets-viewer.html", "/browser-sheets-viewer.html",
                           "assets\\browser-sheets-viewer.js", "ASSETS/browser-sheets-viewer.js", "missing.js"}) {
    EXPECT_FALSE(resolve_viewer_asset(name).has_value()) << name;
  }
  const auto missing = viewer_asset_response("missing.js");
  EXPECT_EQ(missing.result_int(), 404u);
  EXPECT_EQ(missing.find("content-security-policy"), missing.end());
  EXPECT_EQ(missing.find(boost::beast::http::field::content_type), missing.end());
}

// Drives a registry without real time or threads. The clock is a field, and scheduled tasks pile
// up in `timers` until a test calls them. The callbacks capture `this`, so the fixture must not be
// copied or moved.
struct RegistryFixture {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::optional<std::string> public_origin;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
  std::shared_ptr<BrowserSessionRegistry> registry;

  explicit RegistryFixture(BrowserSessionConfig config = {}) {
    RegistryServices services;
    services.local_origin = "http://127.0.0.1:17688";
    // Read at each call, so a test can set `public_origin` after the registry has been created.
    services.public_origin = [this] { return public_origin; };
    // The fixed 7 turns up again as `contentVersion` in the change frame expected by the fan-out
    // test.
    services.cached_version = [](const std::string&) { return std::optional<std::int64_t>(7); };
    services.clock = [this] { return now; };
    services.schedule = [this](std::chrono::milliseconds delay, std::function<void()> task) {
      // The delay is recorded but never waited for; running the task at the right moment is up to
      // the test.
      timers.emplace_back(delay, std::move(task));
    };
    registry = BrowserSessionRegistry::create(std::move(services), config);
  }
};

TEST(ViewerRegistry, SessionsAuthenticateByDigestAndExpireIdleOrOld) {
  RegistryFixture fixture;
  const auto session = fixture.registry->create_session({"wb-1", ViewerApp::Sheets});
  EXPECT_EQ(session.secret.size(), 43u);
  EXPECT_EQ(session.public_session_id.size(), 36u);
  EXPECT_TRUE(fixture.registry->authenticate_session(session.public_session_id, session.secret).ok());
  EXPECT_FALSE(fixture.registry->authenticate_session(session.public_session_id, session.secret + "x").ok());
  // One second short of the idle limit. The touch below then restarts the idle period, so the next
  // 1800 s are counted from there and reach the limit exactly.
  fixture.now += 1799s;
  EXPECT_FALSE(fixture.registry->is_session_expired(session.public_session_id));
  EXPECT_FALSE(fixture.registry->touch_session(session.public_session_id));
  fixture.now += 1800s;
  EXPECT_TRUE(fixture.registry->is_session_expired(session.public_session_id));

  const auto old = fixture.registry->create_session({"wb-1", ViewerApp::Sheets});
  // Five steps of 1439 s make 7195 s. Each gap is below the 1800 s idle limit, so the session can
  // only expire through its age.
  for (int i = 0; i < 5; ++i) {
    fixture.now += 1439s;
    fixture.registry->touch_session(old.public_session_id);
  }
  fixture.now += 5s;  // 7200 s of age, touched 5 s ago
  EXPECT_TRUE(fixture.registry->is_session_expired(old.public_session_id));
  // Both sessions are still held at this point: asking whether a session is expired does not
  // remove it, the sweep does.
  EXPECT_EQ(fixture.registry->sweep_expired_sessions(), 2u);
}

TEST(ViewerRegistry, EightConnectionsPerSessionAndGrantsReleaseTheirListeners) {
  RegistryFixture fixture;
  const auto session = fixture.registry->create_session({"wb-1", ViewerApp::Sheets});
  std::vector<std::unique_ptr<ViewerConnectionGrant>> grants;
  // The grants must be kept: each holds one of the session's eight places for as long as it lives.
  for (int i = 0; i < 8; ++i) grants.push_back(std::move(fixture.registry->open_connection(session.public_session_id)).value());
  auto ninth = fixture.registry->open_connection(session.public_session_id);
  ASSERT_FALSE(ninth.ok());
  EXPECT_EQ(ninth.error().error_code, StableErrorCode::PayloadTooLarge);
  const SessionBinding binding{"wb-1", ViewerApp::Sheets};
  auto first = fixture.registry->attach_listener(session.public_session_id, binding, grants[0]->connection_id());
  auto second = fixture.registry->attach_listener(session.public_session_id, binding, grants[1]->connection_id());
  // The session belongs to "wb-1", so a binding to "wb-2" gets no listener.
  EXPECT_FALSE(fixture.registry->attach_listener(session.public_session_id, {"wb-2", ViewerApp::Sheets}, 99));
  // Destroying the first grant frees its place and detaches its listener. The other grants only
  // shift down in the vector and keep their connections.
  grants.erase(grants.begin());
  // This grant is a temporary and gives its place back at the end of the statement.
  EXPECT_TRUE(fixture.registry->open_connection(session.public_session_id).ok());
  fixture.registry->push_change(ViewerChange{"wb-1", "s1", "op", "k", {"A1"}, 1, ViewerApp::Sheets});
  // `first` still keeps the listener object alive, so its outbox can be inspected, but the
  // registry no longer delivers to it.
  EXPECT_FALSE(first->outbox->take().has_value());
  EXPECT_TRUE(second->outbox->take().has_value());
}

TEST(ViewerRegistry, OutboxBudgetMarksSlowConsumers) {
  {
    ViewerOutbox outbox(1, CancellationToken());
    // A single frame may fill the byte budget completely; one further byte is refused and marks
    // the consumer as slow.
    EXPECT_TRUE(outbox.try_send(std::string(kOutboxBytes, 'x')));
    EXPECT_FALSE(outbox.try_send("y"));
    EXPECT_TRUE(outbox.slow_consumer().is_cancelled());
  }
  ViewerOutbox outbox(2, CancellationToken());
  // One-byte frames reach the frame limit well before the byte budget, so this checks the other
  // bound.
  for (std::size_t i = 0; i < kOutboxFrames; ++i) ASSERT_TRUE(outbox.try_send("f"));
  EXPECT_FALSE(outbox.try_send("f"));
  EXPECT_TRUE(outbox.slow_consumer().is_cancelled());
  // At one byte each, the bytes equal the number of frames; the refused frame must not have been
  // added.
  EXPECT_EQ(outbox.queued_bytes(), kOutboxFrames);
}

TEST(ViewerRegistry, OriginMustMatchExactly) {
  RegistryFixture fixture;
  fixture.public_origin = "https://tunnel.example";
  const std::optional<std::string> ingress = "http://127.0.0.1:17689";
  struct Case {
    std::optional<std::string> ingress;
    std::optional<std::string_view> header;
    bool allowed;
  };
  // With an ingress given, its origin takes the place of the local one, so port 17688 is refused
  // there; the public origin is accepted beside it. The comparison is on exact text: a trailing
  // slash, an upper-case scheme or a control byte (22 characters plus one) each fail, and so does
  // a missing header.
  const Case cases[] = {
      {ingress, "http://127.0.0.1:17689", true},
      {ingress, "https://tunnel.example", true},
      {ingress, "http://127.0.0.1:17688", false},
      {std::nullopt, "http://127.0.0.1:17688", true},
      {std::nullopt, "http://127.0.0.1:17688/", false},
      {std::nullopt, "HTTP://127.0.0.1:17688", false},
      {std::nullopt, std::string_view("http://127.0.0.1:17688\x01", 23), false},
      {std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fixture.registry->origin_allowed(c.ingress, c.header), c.allowed) << c.header.value_or("(none)");
  }
}

TEST(ViewerFanOut, ChangesMergePerWindowSheetAndVersion) {
  RegistryFixture fixture;
  const auto session = fixture.registry->create_session({"wb-1", ViewerApp::Sheets});
  auto grant = std::move(fixture.registry->open_connection(session.public_session_id)).value();
  auto listener = fixture.registry->attach_listener(session.public_session_id, {"wb-1", ViewerApp::Sheets},
                                                    grant->connection_id());
  auto& registry = *fixture.registry;
  // Three updates to one sheet at the same version become one change. The ranges are joined
  // without repeats, A1 and B2:C3, while the kind and operation id come from the last update.
  registry.publish_workbook_update({"wb-1", "s1", "op1", "cells", "A1"});
  registry.publish_workbook_update({"wb-1", "s1", "op2", "cells", "B2:C3"});
  registry.publish_workbook_update({"wb-1", "s1", "op3", "format", "A1"});
  // The first update starts the window and the later ones join it, so only one task is scheduled
  // and nothing is sent yet.
  ASSERT_EQ(fixture.timers.size(), 1u);
  EXPECT_FALSE(listener->outbox->take().has_value());
  // The clock has to move before the task is run by hand, so that the window is over by the
  // registry's own time as well.
  fixture.now += 50ms;
  fixture.timers[0].second();
  EXPECT_EQ(*listener->outbox->take(),
            R"({"app":"sheets","contentVersion":7,"dirtyRanges":["A1","B2:C3"],"kind":"format","operationId":"op3","resourceId":"wb-1","sheetId":"s1","type":"change"})");

  // Another sheet pushes the pending change at once; a stale timer does nothing.
  registry.publish_workbook_update({"wb-1", "s1", "op4", "cells", "A1"});
  // Changes for different sheets cannot share a frame, so op4 goes out now and op5 waits under a
  // timer of its own, `timers[2]`.
  registry.publish_workbook_update({"wb-1", "s2", "op5", "cells", ""});
  const auto pushed = listener->outbox->take();
  ASSERT_TRUE(pushed.has_value());
  EXPECT_NE(pushed->find("\"op4\""), std::string::npos);
  fixture.now += 50ms;
  // This timer was set for op4, which has already been sent. It must not send op5 in its place,
  // although that is now pending.
  fixture.timers[1].second();
  EXPECT_FALSE(listener->outbox->take().has_value());
  // A deleted workbook's pending change is never pushed.
  registry.close_sessions_for_resource(ViewerApp::Sheets, "wb-1");
  EXPECT_TRUE(listener->closed.is_cancelled());
  fixture.timers[2].second();
  EXPECT_FALSE(listener->outbox->take().has_value());
}

}  // namespace
}  // namespace ombrix::viewer
