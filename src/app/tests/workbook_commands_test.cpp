/*
 * Runs the workbook commands against a real store and the real spreadsheet engine. A fixture joins
 * the host, which holds the database and files, with the engine's sessions, and sends JSON through
 * the dispatcher while the test waits for the answer. Some tests call workbook_create directly
 * instead, to choose the file system, clock, random source or engine program themselves. Failure
 * cases look at both sides: the error that comes back, and what is left in the registry or on
 * disk.
 */
#include "app/workbook_commands.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <regex>
#include <set>

#include "app/command_dispatch.h"
#include "app/runtime_owner.h"
#include "app/workbook_setup.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/tests/sheets_test_support.h"
#include "zip/zip_reader.h"

namespace ombrix::app {
namespace {

// The path starts from a folder given by the build, so the engine program must have been built
// there before the tests that create workbooks can pass.
const std::filesystem::path kEngineProgram = std::string(OMBRIX_BINARY_DIR) + "/bin/binaries/xlsx-sidecar";

// The workbook commands as the front end calls them, over a real registry
// and the real engine.
struct WorkbookCommands {
  // The host goes into the owner's fields first, because attach_workbook_store is given only the
  // owner and the folder. Checks in here use EXPECT, as the ASSERT macros return from the function
  // and cannot be used in a constructor.
  WorkbookCommands() {
    owner->with_fields([&](RuntimeOwner::Fields& f) { f.sheets_host = host; });
    EXPECT_TRUE(attach_workbook_store(*owner, root.path()));
    shell.manage(host);
    shell.manage(sessions);
    shell.manage(std::make_shared<ConfirmationStore>());
    // Every test with this fixture starts with one stored workbook, "wb1" named "Budget", at
    // version 1. Its bytes are not a real package, which is enough for listing, renaming and
    // deleting but gives the engine nothing to open.
    EXPECT_EQ(host->create_workbook_from_xlsx("wb1", "Budget", "xlsx-1", "PK bytes", "create").value(), 1);
  }

  // Blocks until the dispatcher has answered, whichever thread the answer comes from. The callback
  // holds the promise by reference, so this function must not return before the callback has run.
  // The input is wrapped under "input", the shape the commands take their arguments in.
  platform::CommandAnswer call(const std::string& command, nlohmann::json input) {
    std::promise<platform::CommandAnswer> answer;
    platform::invoke_command(dispatcher.get(), command, nlohmann::json{{"input", std::move(input)}}, {},
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  // Members are built from top to bottom and destroyed in reverse. The folder comes first so that
  // it outlives everything that keeps files in it, and the database is opened before the
  // constructor body attaches the store.
  spreadsheet_host::test::TempRoot root;
  sqlite::Connection migrated = spreadsheet_host::test::open_domain(root.path());
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  std::shared_ptr<spreadsheet_host::SheetsHost> host = std::make_shared<spreadsheet_host::SheetsHost>();
  // Declared before the sessions, which are built on this engine and on the host, and so are
  // destroyed before it.
  spreadsheet_host::EngineSupervisor engine{spreadsheet_host::EngineSupervisorOptions{.executable = kEngineProgram}};
  std::shared_ptr<spreadsheet_host::EngineSessions> sessions = std::make_shared<spreadsheet_host::EngineSessions>(engine, *host);
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);
};

TEST(WorkbookCommandsTest, ListOpenRenameAndDeleteThroughTheDispatcher) {
  WorkbookCommands c;
  auto listed = c.call("workbook_list", nlohmann::json::object());
  ASSERT_TRUE(listed.ok) << listed.json;
  auto workbooks = nlohmann::json::parse(listed.json)["workbooks"];
  ASSERT_EQ(workbooks.size(), 1u);
  EXPECT_EQ(workbooks[0]["saveState"], "saved");

  auto opened = c.call("workbook_open", {{"workbookId", "wb1"}});
  // Opening reports the workbook but no ready session, as nothing has opened it in the engine.
  EXPECT_EQ(nlohmann::json::parse(opened.json)["sessionReady"], false);
  auto renamed = c.call("workbook_rename", {{"workbookId", "wb1"}, {"displayName", " Plan "}});
  // The name is trimmed before it is stored: " Plan " becomes "Plan".
  EXPECT_EQ(nlohmann::json::parse(renamed.json)["workbook"]["displayName"], "Plan");

  // An empty handle is refused with its own message and the workbook stays, as the confirmed
  // delete further down shows.
  auto unconfirmed = c.call("workbook_delete", {{"workbookId", "wb1"}, {"confirmationHandle", ""}});
  EXPECT_FALSE(unconfirmed.ok);
  EXPECT_NE(unconfirmed.json.find("缺少确认凭据"), std::string::npos);
  auto unknown = c.call("workbook_delete_prepare", {{"workbookId", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.json.find("找不到这份工作簿"), std::string::npos);

  auto prepared = nlohmann::json::parse(c.call("workbook_delete_prepare", {{"workbookId", "wb1"}}).json);
  // The handle is valid for 60 seconds, and the front end is told so in the answer.
  EXPECT_EQ(prepared["expiresInSecs"], 60);
  auto deleted = c.call("workbook_delete",
                        {{"workbookId", "wb1"}, {"confirmationHandle", prepared["confirmationHandle"]}});
  ASSERT_TRUE(deleted.ok) << deleted.json;
  EXPECT_EQ(deleted.json, R"({"workbookId":"wb1"})");
  EXPECT_EQ(c.call("workbook_list", nlohmann::json::object()).json, R"({"workbooks":[]})");
}

TEST(WorkbookCommandsTest, CreateStoresTheEnginesProvenExportAsVersionOne) {
  WorkbookCommands c;
  auto created = c.call("workbook_create", {{"displayName", "  季度预算 "}});
  ASSERT_TRUE(created.ok) << created.json;
  const auto workbook = nlohmann::json::parse(created.json)["workbook"];
  EXPECT_EQ(workbook["displayName"], "季度预算");
  EXPECT_EQ(workbook["workbookVersion"], 1);
  EXPECT_EQ(workbook["saveState"], "ready");
  // The time is UTC text in ISO form with exactly three digits of milliseconds, as in
  // 2024-01-31T08:05:09.120Z.
  EXPECT_TRUE(std::regex_match(workbook["updatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")))
      << workbook;
  const std::string id = workbook["workbookId"];
  // The id has the form of a random (version 4) UUID: the third group starts with 4 and the fourth
  // with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(c.host->cached_version(id), 1);
  // The stored file is the engine's export of the session it opened on the
  // blank template, which stays beside it.
  auto loaded = c.host->load_authoritative_xlsx(id);
  // Two questions in one: ok() says that the load did not fail, and value() that a stored file was
  // found.
  ASSERT_TRUE(loaded.ok() && loaded.value());
  auto package = ZipReader::open((*loaded)->bytes);
  ASSERT_TRUE(package.ok());
  // Looking for the worksheet entry shows that the stored bytes are a readable package with a
  // sheet in it, not just a file that exists.
  std::set<std::string> names;
  for (const auto& entry : package->entries()) names.insert(entry.name);
  EXPECT_TRUE(names.contains("xl/worksheets/sheet1.xml")) << created.json;
  EXPECT_TRUE(std::filesystem::exists(c.root.path() / "integrations/sheets/brisko" / id / "session-blank.xlsx"));
  // The next command's session is opened on that stored file, the package
  // a later export of the session must name.
  EXPECT_FALSE(c.sessions->registry().get(id, c.engine.generation()));
  // Creating leaves no session registered, so this call has to open one. The path it reports must
  // be that of the stored file and not of the blank template.
  auto session = spreadsheet_host::ensure_session_for_command(*c.host, *c.sessions, id);
  ASSERT_TRUE(session.ok());
  EXPECT_EQ(std::filesystem::path(session->path), (*loaded)->path);
  ASSERT_EQ(session->sheets.size(), 1u);
  EXPECT_EQ(session->sheets.front().name, "Sheet1");
  // Opening a session only reads the file, so the version stays at 1.
  EXPECT_EQ(c.host->cached_version(id), 1);

  // The name is already taken by the workbook the fixture registered.
  auto clash = c.call("workbook_create", {{"displayName", "Budget"}});
  EXPECT_NE(clash.json.find("工作簿名称已存在"), std::string::npos) << clash.json;
  // Three spaces are trimmed to nothing, which falls below the minimum of one character.
  auto blank = c.call("workbook_create", {{"displayName", "   "}});
  EXPECT_NE(blank.json.find("工作簿名称需要 1 到 100 个字符"), std::string::npos) << blank.json;
  // Comes last because the host keeps this state, and every later create in this test would be
  // refused as well.
  c.host->set_engine_state(spreadsheet_host::EngineState::SessionNotReady);
  auto not_ready = c.call("workbook_create", {{"displayName", "Later"}});
  EXPECT_NE(not_ready.json.find("表格引擎会话尚未就绪"), std::string::npos) << not_ready.json;
}

TEST(WorkbookCommandsTest, ACreateWhoseFirstFileCannotBeKeptLeavesNothingBehind) {
  spreadsheet_host::test::TempRoot root;
  FaultInjectingFileSystem fs(posix_file_system());
  // Makes the first directory sync fail with EIO. By then the engine has already exported the
  // file, so the failure hits the step of keeping it rather than of making it. The file system is
  // declared before the host that is built on it.
  fs.fail_call(FsOperation::sync_directory, 1, EIO);
  spreadsheet_host::SheetsHost host(fs);
  host.attach_database(spreadsheet_host::test::open_store(root.path()));
  host.set_data_root(root.path());
  DeterministicRandomSource random(7);
  spreadsheet_host::EngineSupervisor engine{spreadsheet_host::EngineSupervisorOptions{.executable = kEngineProgram}};
  spreadsheet_host::EngineSessions sessions(engine, host);
  auto created = workbook_create(host, sessions, system_clock(), random, {"Budget"});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().error_code, StableErrorCode::SnapshotSaveFailed);
  // The message speaks of registering the first version; when the engine cannot make the file at
  // all, a different message is given.
  EXPECT_EQ(created.error().message, "新建工作簿失败：无法登记初始版本");
  EXPECT_TRUE(host.list_workbooks().value().empty());
  // The first file is gone; the blank template the session was opened on
  // stays in the workbook's folder.
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root.path() / "integrations/sheets/brisko")) {
    if (entry.is_regular_file()) left.push_back(entry.path().filename().string());
  }
  // Comparing the whole list means that a leftover temporary file would fail the test as well as a
  // leftover workbook file.
  EXPECT_EQ(left, std::vector<std::string>{"session-blank.xlsx"});
}

// A front end that creates workbooks quickly, or two windows at once, may
// create two within one millisecond: each is a workbook with its own file.
TEST(WorkbookCommandsTest, WorkbooksCreatedInOneMillisecondAreEachStored) {
  WorkbookCommands c;
  // The clock never moves, so all three workbooks get the same time and nothing derived from it
  // can tell them apart.
  const ManualClock frozen(1'700'000'000'123);
  // One source is shared by the three calls, so each continues the sequence. A source seeded anew
  // with 11 for each call would repeat the same values and so the same id.
  DeterministicRandomSource random(11);
  std::vector<std::string> ids;
  for (const char* name : {"一月", "二月", "三月"}) {
    auto created = workbook_create(*c.host, *c.sessions, frozen, random, {name});
    ASSERT_TRUE(created.ok()) << name << ": " << created.error().message;
    EXPECT_EQ(created->workbook.display_name, name);
    ids.push_back(created->workbook.workbook_id);
  }
  for (const auto& id : ids) {
    EXPECT_EQ(c.host->stored_workbook_version(id), 1) << id;
    auto loaded = c.host->load_authoritative_xlsx(id);
    EXPECT_TRUE(loaded.ok() && loaded.value()) << id;
  }
  // The three new workbooks and the fixture's own one: 3 + 1 = 4.
  EXPECT_EQ(c.host->list_workbooks().value().size(), ids.size() + 1);
}

TEST(WorkbookCommandsTest, WithoutAnEngineNoFirstFileIsMadeAndNothingIsRegistered) {
  spreadsheet_host::test::TempRoot root;
  spreadsheet_host::SheetsHost host;
  host.attach_database(spreadsheet_host::test::open_store(root.path()));
  host.set_data_root(root.path());
  DeterministicRandomSource random(7);
  // The path points into the empty test folder, where no such program exists, so the engine cannot
  // start.
  spreadsheet_host::EngineSupervisor engine{spreadsheet_host::EngineSupervisorOptions{.executable = root.path() / "no-engine"}};
  spreadsheet_host::EngineSessions sessions(engine, host);
  auto created = workbook_create(host, sessions, system_clock(), random, {"Budget"});
  ASSERT_FALSE(created.ok());
  // Compares the whole envelope, so the code, the message and the advice to the user are all fixed
  // here.
  EXPECT_EQ(created.error(), ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "新建工作簿失败：无法生成初始文件",
                                                 "请重试；若问题持续请重启应用"));
  EXPECT_TRUE(host.list_workbooks().value().empty());
}

TEST(WorkbookCommandsTest, MalformedInputAndMissingHostAreRefusedBeforeTheBody) {
  WorkbookCommands c;
  auto malformed = c.call("workbook_rename", {{"workbookId", "wb1"}});
  // The answer names the missing field, which tells the caller what to correct.
  EXPECT_FALSE(malformed.ok);
  EXPECT_NE(malformed.json.find("displayName"), std::string::npos);

  // The id is accepted with spaces around it, and the stop succeeds although no session is open
  // for the workbook.
  auto stop = c.call("brisko_sheets_ai_write_stop", {{"workbookId", " wb1 "}, {"paused", true}});
  ASSERT_TRUE(stop.ok) << stop.json;
  EXPECT_EQ(nlohmann::json::parse(stop.json)["phase"], "stopped");

  // This shell manages no host at all. The command must answer with the text that names the
  // missing state and the command, instead of running its body.
  platform::Shell bare{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  CommandPools command_pools;
  auto dispatcher = std::make_shared<CommandDispatcher>(bare, command_pools);
  std::promise<platform::CommandAnswer> answer;
  platform::invoke_command(dispatcher.get(), "workbook_list", nlohmann::json::object(), {},
                           [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
  // The error is a plain text, so the expected answer is that text dumped as a JSON string, with
  // its quotes.
  EXPECT_EQ(answer.get_future().get().json, nlohmann::json(unmanaged_state_text("host", "workbook_list")).dump());
}

TEST(WorkbookCommandsTest, TheStorageReportAsksTheHostsRegistry) {
  WorkbookCommands c;
  const auto report = c.owner->storage_health_report();
  EXPECT_EQ(report.workbook_store, WorkbookStoreReachability::Yes);
  EXPECT_EQ(report.sheets_host_state, 0);

  auto bare = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  // This host has no database attached, so the report must say Unknown: the store's state cannot
  // be told, which is not the same as having found it unreachable.
  bare->with_fields([](RuntimeOwner::Fields& f) { f.sheets_host = std::make_shared<spreadsheet_host::SheetsHost>(); });
  EXPECT_EQ(bare->storage_health_report().workbook_store, WorkbookStoreReachability::Unknown);
}

TEST(WorkbookCommandsTest, TheDrainClosesTheHostForNewWrites) {
  WorkbookCommands c;
  SheetsHostDrain drain(c.host);
  // Closing comes first, so that no new write can start while wait_drained() waits for those
  // already running.
  drain.close_for_drain();
  drain.wait_drained();
  auto renamed = c.call("workbook_rename", {{"workbookId", "wb1"}, {"displayName", "Later"}});
  EXPECT_FALSE(renamed.ok);
  // A write that comes too late is refused with a stable code, so the caller gets an answer
  // instead of waiting on a host that is shutting down.
  EXPECT_NE(renamed.json.find("RUNTIME_NOT_READY"), std::string::npos);
}

}  // namespace
}  // namespace ombrix::app
