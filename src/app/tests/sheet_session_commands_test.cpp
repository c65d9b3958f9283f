#include <gtest/gtest.h>

#include <future>

#include "app/command_dispatch.h"
#include "app/runtime_owner.h"
#include "app/workbook_setup.h"
#include "sheets/blank_workbook.h"
#include "sheets/engine_sessions.h"
#include "sheets/tests/sheets_test_support.h"

namespace ombrix::app {
namespace {

// The engine-backed sheet commands as the front end calls them, over a real
// registry and the real engine program.
struct SheetCommands {
  SheetCommands() {
    owner->with_fields([&](RuntimeOwner::Fields& f) { f.sheets_host = host; });
    EXPECT_TRUE(attach_workbook_store(*owner, root.path(), sheets::test::domain_db_path(root.path())));
    shell.manage(host);
    shell.manage(sessions);
    EXPECT_TRUE(
        host->create_workbook_from_xlsx("wb1", "Budget", "xlsx-1", sheets::blank_workbook_package(), "create").ok());
  }

  platform::CommandAnswer call(const std::string& command, nlohmann::json input) {
    std::promise<platform::CommandAnswer> answer;
    platform::invoke_command(dispatcher.get(), command, nlohmann::json{{"input", std::move(input)}}, {},
                             [&](platform::CommandAnswer a) { answer.set_value(std::move(a)); });
    return answer.get_future().get();
  }

  sheets::test::TempRoot root;
  sqlite::Connection migrated = sheets::test::open_domain(root.path());
  platform::Shell shell{platform::ShellConfig{.log_sink = [](std::string_view) {}}};
  std::shared_ptr<RuntimeOwner> owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  std::shared_ptr<sheets::SheetsHost> host = std::make_shared<sheets::SheetsHost>();
  sheets::EngineSupervisor engine{
      sheets::EngineSupervisorOptions{.executable = std::string(OMBRIX_BINARY_DIR) + "/bin/binaries/xlsx-sidecar"}};
  std::shared_ptr<sheets::EngineSessions> sessions = std::make_shared<sheets::EngineSessions>(engine, *host);
  std::shared_ptr<CommandDispatcher> dispatcher = std::make_shared<CommandDispatcher>(shell);
};

TEST(SheetSessionCommandsTest, ReadARangeThenCloseTheSessionThroughTheDispatcher) {
  SheetCommands c;
  auto read = c.call("brisko_sheets_range_read", {{"workbookId", "wb1"}, {"range", "A1:B2"}});
  ASSERT_TRUE(read.ok) << read.json;
  const auto result = nlohmann::json::parse(read.json);
  EXPECT_EQ(result["workbookId"], "wb1");
  EXPECT_EQ(result["range"], "A1:B2");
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
  auto malformed = c.call("brisko_sheets_range_read", {{"workbookId", "wb1"}});
  EXPECT_FALSE(malformed.ok);
}

}  // namespace
}  // namespace ombrix::app
