/*
 * Drives the sheet commands through the dispatcher and checks the JSON answers, the refusals and
 * the events sent to the shell. A fixture builds the whole chain over a temporary data root: a
 * migrated database, the workbook host, engine sessions, the shell and the dispatcher. It stores
 * one blank workbook, "wb1", which starts at content version 1. Tests send each command through
 * one blocking helper, so a command has answered before the next is sent. Events arrive through a
 * listener into a list guarded by a mutex.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <mutex>

#include "app/command_dispatch.h"
#include "app/runtime_owner.h"
#include "app/workbook_setup.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/edit_journal.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/tests/engine_stand_in.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::app {
namespace {

// The engine-backed sheet commands as the front end calls them, over a real
// registry and the real engine program.
struct SheetCommands {
  // Tests may pass another engine program; the default is the one in the build's binary folder.
  // The body runs after all members exist, so the domain database under the root is already
  // migrated when the workbook store is attached.
  explicit SheetCommands(std::filesystem::path engine_program = std::string(OMBRIX_BINARY_DIR) +
                                                                 "/bin/binaries/xlsx-sidecar")
      : engine{spreadsheet_host::EngineSupervisorOptions{.executable = std::move(engine_program)}} {
    owner->with_fields([&](RuntimeOwner::Fields& f) { f.sheets_host = host; });
    // EXPECT is used because gtest's ASSERT macros return from the function and cannot be used in
    // a constructor. A failure here is recorded, yet the test body still runs.
    EXPECT_TRUE(attach_workbook_store(*owner, root.path()));
    // Owner, shell, sessions and save service all work on this one host, so a version counted by
    // one command is the version the next one sees.
    shell.manage(host);
    shell.manage(sessions);
    shell.manage(std::make_shared<spreadsheet_host::SaveService>(*host, *sessions));
    shell.manage(std::make_shared<spreadsheet_host::EditOperationJournal>());
    // The listener may run on a thread other than the test's, hence the lock; readers of the list
    // must take it too.
    shell.listen([this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(events_mutex);
      events.emplace_back(std::string(event), nlohmann::json::parse(payload));
    });
    EXPECT_TRUE(
        host->create_workbook_from_xlsx("wb1", "Budget", "xlsx-1", spreadsheet_host::blank_workbook_package(), "create").ok());
  }

  // Wraps the input as {"input": ...} and turns the callback into a return value by waiting on a
  // future. There is no timeout, so a command that never answers hangs the test. A refusal comes
  // back with ok false and its error text in json.
  platform::CommandAnswer call(const std::string& command, nlohmann::json input) {
    std::promise<platform::CommandAnswer> answer;
    platform::invoke_command(dispatcher.get(), command, nlohmann::json{{"input", std::move(input)}}, {},
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  // Members are built in this order, whatever the constructor's initializer list says. The root
  // must precede the database opened in it, the engine and host must precede the sessions that use
  // them, and the shell and pools must precede the dispatcher. Keep that order when adding
  // members.
  spreadsheet_host::test::TempRoot root;
  sqlite::Connection migrated = spreadsheet_host::test::open_domain(root.path());
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  std::shared_ptr<spreadsheet_host::SheetsHost> host = std::make_shared<spreadsheet_host::SheetsHost>();
  spreadsheet_host::EngineSupervisor engine;
  std::shared_ptr<spreadsheet_host::EngineSessions> sessions = std::make_shared<spreadsheet_host::EngineSessions>(engine, *host);
  CommandPools command_pools;
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell, command_pools);
  std::mutex events_mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// No open command is sent first: the range read works on a workbook that has only been stored.
TEST(SheetSessionCommandsTest, ReadARangeThenCloseTheSessionThroughTheDispatcher) {
  SheetCommands c;
  auto read = c.call("brisko_sheets_range_read", {{"workbookId", "wb1"}, {"range", "A1:B2"}});
  ASSERT_TRUE(read.ok) << read.json;
  const auto result = nlohmann::json::parse(read.json);
  EXPECT_EQ(result["workbookId"], "wb1");
  EXPECT_EQ(result["range"], "A1:B2");
  // An empty cell reads as null in the values but as an empty string in the display texts.
  EXPECT_EQ(result["values"], nlohmann::json::parse("[[null,null],[null,null]]"));
  EXPECT_EQ(result["displayTexts"], nlohmann::json::parse(R"([["",""],["",""]])"));
  EXPECT_EQ(result["contentVersion"], 1);
  EXPECT_EQ(result["canUndo"], false);

  auto closed = c.call("brisko_sheets_session_close", {{"workbookId", "wb1"}, {"discardUnsaved", false}});
  ASSERT_TRUE(closed.ok) << closed.json;
  EXPECT_EQ(nlohmann::json::parse(closed.json), nlohmann::json::parse(R"({"workbookId":"wb1","closed":true})"));

  auto unknown = c.call("brisko_sheets_session_close", {{"workbookId", "nope"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_NE(unknown.json.find("WORKBOOK_NOT_FOUND"), std::string::npos) << unknown.json;
  // The workbook exists but the range is left out, so the input itself is refused.
  auto malformed = c.call("brisko_sheets_range_read", {{"workbookId", "wb1"}});
  EXPECT_FALSE(malformed.ok);
}

TEST(SheetSessionCommandsTest, OpenEditUndoAndRedoThroughTheDispatcher) {
  spreadsheet_host::test::TempRoot engine_folder;
  // The engine folder is declared before the fixture and so is removed after it, when the engine
  // started from that folder is no longer in use.
  SheetCommands c(spreadsheet_host::test::write_stand_in_engine(engine_folder.path()));
  auto opened = c.call("brisko_sheets_session_open", {{"workbookId", "wb1"}});
  ASSERT_TRUE(opened.ok) << opened.json;
  const auto state = nlohmann::json::parse(opened.json);
  EXPECT_EQ(state["workbookId"], "wb1");
  EXPECT_EQ(state["sessionReady"], true);
  EXPECT_EQ(state["contentVersion"], 1);
  EXPECT_EQ(state["engine"], "brisko-xlsx");
  EXPECT_EQ(state["hasAuthoritativeVersion"], true);
  EXPECT_EQ(state["activeSheetId"], "sheet-1");
  EXPECT_EQ(state["sheets"].size(), 2u);
  EXPECT_EQ(state["canUndo"], false);

  // Each edit names the version it builds on, and each accepted one raises it by one, so callers
  // pass 1, 2 and 3 in turn.
  auto edit = [&](const std::string& op_id, std::int64_t version, nlohmann::json operations) {
    return c.call("brisko_sheets_edits_apply", {{"workbookId", "wb1"},
                                                {"operationId", op_id},
                                                {"expectedWorkbookVersion", version},
                                                {"operations", std::move(operations)}});
  };
  auto applied = edit("op-1", 1, nlohmann::json::parse(R"([{"type":"cell.set","range":"A1","value":"x"}])"));
  ASSERT_TRUE(applied.ok) << applied.json;
  EXPECT_EQ(nlohmann::json::parse(applied.json),
            nlohmann::json::parse(
                R"({"workbookId":"wb1","operationId":"op-1","workbookVersion":2,"applied":true,"canUndo":true,"canRedo":false})"));
  // Undo is itself an edit: it moves the version on from 2 to 3 instead of back to 1.
  auto undone = edit("op-2", 2, nlohmann::json::parse(R"([{"type":"history.undo"}])"));
  ASSERT_TRUE(undone.ok) << undone.json;
  EXPECT_EQ(nlohmann::json::parse(undone.json)["canRedo"], true);
  auto redone = edit("op-3", 3, nlohmann::json::parse(R"([{"type":"history.redo"}])"));
  ASSERT_TRUE(redone.ok) << redone.json;
  EXPECT_EQ(nlohmann::json::parse(redone.json)["workbookVersion"], 4);
  // The workbook is at version 4 after the redo, so expecting 3 conflicts. The operation id is
  // new, which leaves the version as the reason for the refusal.
  auto conflict = edit("op-4", 3, nlohmann::json::parse(R"([{"type":"history.undo"}])"));
  ASSERT_FALSE(conflict.ok);
  EXPECT_NE(conflict.json.find("WORKBOOK_WRITE_CONFLICT"), std::string::npos) << conflict.json;

  {
    std::lock_guard lock(c.events_mutex);
    // Three accepted edits give three events carrying versions 2, 3 and 4; the conflicting edit
    // sent none.
    ASSERT_EQ(c.events.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(c.events[i].first, "brisko-sheets-content-updated");
      EXPECT_EQ(c.events[i].second["contentVersion"], static_cast<int>(i) + 2);
    }
  }
  auto reported = c.call("brisko_sheets_session_update",
                         {{"workbookId", "wb1"}, {"state", "clean"}, {"expectedWorkbookVersion", 4}});
  ASSERT_TRUE(reported.ok) << reported.json;
  EXPECT_EQ(nlohmann::json::parse(reported.json), nlohmann::json::parse(R"({"workbookId":"wb1","state":"clean"})"));
  auto missing = c.call("brisko_sheets_session_open", nlohmann::json::object());
  ASSERT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("缺少 workbookId（或设置 openXlsxDialog）"), std::string::npos) << missing.json;
}

TEST(SheetSessionCommandsTest, ClipboardTextBothWays) {
  SheetCommands c;
  // A quote inside a cell is doubled and the cell wrapped in quotes. The length is 1 for the
  // digit, 1 for the tab, 6 for the quoted cell and 2 for the line end, 10 in all; the empty
  // second row adds no text.
  auto formatted = c.call("brisko_sheets_clipboard_format", {{"values", nlohmann::json::parse(R"([[1,"a\"b"],[]])")}});
  ASSERT_TRUE(formatted.ok) << formatted.json;
  const auto text = nlohmann::json::parse(formatted.json);
  EXPECT_EQ(text["text"], "1\t\"a\"\"b\"\r\n");
  EXPECT_EQ(text["byteLength"], 10);
  // Parsing does not restore types: the number 1 formatted above comes back as the string "1". A
  // last row without a line end still counts.
  auto parsed = c.call("brisko_sheets_clipboard_parse", {{"text", "1\t\"a\"\"b\""}});
  ASSERT_TRUE(parsed.ok) << parsed.json;
  EXPECT_EQ(nlohmann::json::parse(parsed.json)["values"], nlohmann::json::parse(R"([["1","a\"b"]])"));
}

}  // namespace
}  // namespace ombrix::app
