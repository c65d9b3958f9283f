// The sheet editor's road through the real program and the real engine:
// create a workbook, open its session, read, edit, undo and redo through
// `ombrix invoke`, the change events through `ombrix events`, the
// session's state after the engine process was killed, and no engine left
// running once the program itself is killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "test_support/event_tap.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::OmbrixProcess;

json invoke(const std::string& command, const json& input) {
  const std::string payload = json{{"input", input}}.dump();
  std::string quoted = "'";
  for (const char c : payload) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  quoted += "'";
  const auto outcome = OmbrixProcess::cli("invoke " + command + " " + quoted);
  if (outcome.status != 0) return json{{"failed", outcome.status}};
  return json::parse(outcome.out);
}

struct ProcessStat {
  std::string name;
  std::string state;
  pid_t parent = 0;
};

// What /proc tells of the process whose folder it is; nothing once it is gone.
std::optional<ProcessStat> process_stat(const fs::path& folder) {
  std::ifstream stat(folder / "stat");
  std::string text;
  if (!std::getline(stat, text)) return std::nullopt;
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessStat out;
  out.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 2));
  rest >> out.state >> out.parent;
  return out;
}

bool is_live_engine(const std::optional<ProcessStat>& stat) {
  return stat && stat->name == "xlsx-sidecar" && stat->state != "Z";
}

// The engine child of `owner`, found by its program name.
pid_t engine_of(pid_t owner) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = process_stat(entry.path());
    if (is_live_engine(stat) && stat->parent == owner) return std::stoi(name);
  }
  return -1;
}

TEST(SheetsProcess, EditUndoRedoAndAKilledEngineThroughTheProgram) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ombrix::test_support::EventTap events(app.home() / "events.jsonl");
  ASSERT_TRUE(events.listening());

  const json created = invoke("workbook_create", {{"displayName", "预算"}});
  ASSERT_TRUE(created.contains("workbook")) << created;
  const std::string id = created["workbook"]["workbookId"];

  const json opened = invoke("brisko_sheets_session_open", {{"workbookId", id}});
  ASSERT_EQ(opened["sessionReady"], true) << opened;
  EXPECT_EQ(opened["contentVersion"], 1);
  EXPECT_EQ(opened["canUndo"], false);

  auto edit = [&](const std::string& op_id, int version, json operations) {
    return invoke("brisko_sheets_edits_apply", {{"workbookId", id},
                                               {"operationId", op_id},
                                               {"expectedWorkbookVersion", version},
                                               {"operations", std::move(operations)}});
  };
  auto a1 = [&] { return invoke("brisko_sheets_range_read", {{"workbookId", id}, {"range", "A1:B2"}})["values"][0][0]; };

  const json applied = edit("op-1", 1, json::parse(R"([{"type":"cell.set","range":"A1","value":"你好"}])"));
  ASSERT_EQ(applied["workbookVersion"], 2) << applied;
  EXPECT_EQ(applied["canUndo"], true);
  EXPECT_EQ(a1(), "你好");
  const json undone = edit("op-2", 2, json::parse(R"([{"type":"history.undo"}])"));
  ASSERT_EQ(undone["workbookVersion"], 3) << undone;
  EXPECT_EQ(undone["canRedo"], true);
  EXPECT_EQ(a1(), nullptr);
  const json redone = edit("op-3", 3, json::parse(R"([{"type":"history.redo"}])"));
  ASSERT_EQ(redone["workbookVersion"], 4) << redone;
  EXPECT_EQ(a1(), "你好");

  const pid_t engine = engine_of(app.pid());
  ASSERT_GT(engine, 0);
  ::kill(engine, SIGKILL);
  for (int i = 0; i < 250 && engine_of(app.pid()) == engine; ++i) std::this_thread::sleep_for(20ms);

  // The death is noticed by the next request: until then the session still
  // counts, the request on it starts a new engine that does not know it and
  // fails, and the next open opens the workbook's stored file again. The
  // version the host counted stays; the unsaved edits and their undo steps
  // are gone.
  EXPECT_EQ(invoke("brisko_sheets_session_open", {{"workbookId", id}})["canUndo"], true);
  EXPECT_TRUE(invoke("brisko_sheets_range_read", {{"workbookId", id}, {"range", "A1"}}).contains("failed"));
  const json reopened = invoke("brisko_sheets_session_open", {{"workbookId", id}});
  ASSERT_EQ(reopened["sessionReady"], true) << reopened;
  EXPECT_EQ(reopened["contentVersion"], 4);
  EXPECT_EQ(reopened["canUndo"], false);
  EXPECT_EQ(reopened["canRedo"], false);
  EXPECT_EQ(a1(), nullptr);
  const pid_t replacement = engine_of(app.pid());
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, engine);

  std::string seen;
  for (int i = 0; i < 100 && seen.find("\"contentVersion\":4") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    seen = events.text();
  }
  for (const char* version : {"\"contentVersion\":2", "\"contentVersion\":3", "\"contentVersion\":4"})
    EXPECT_NE(seen.find(version), std::string::npos) << seen;
  EXPECT_NE(seen.find("brisko-sheets-content-updated"), std::string::npos) << seen;
}

TEST(SheetsProcess, AKilledProgramLeavesNoEngineBehind) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(invoke("workbook_create", {{"displayName", "引擎"}}).contains("workbook"));
  const pid_t engine = engine_of(app.pid());
  ASSERT_GT(engine, 0);

  // Stopped, the engine cannot read the end of its input and end by itself;
  // adopted by this test rather than by init, its process group is not left
  // orphaned, which would hang it up. Only the signal it gets when its
  // program dies can end it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  ASSERT_EQ(::kill(engine, SIGSTOP), 0);
  ::kill(app.pid(), SIGKILL);
  ASSERT_EQ(app.wait_exit(), 128 + SIGKILL);
  const fs::path proc = fs::path("/proc") / std::to_string(engine);
  for (int i = 0; i < 150 && is_live_engine(process_stat(proc)); ++i) std::this_thread::sleep_for(20ms);
  const bool left_behind = is_live_engine(process_stat(proc));
  if (left_behind) ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_FALSE(left_behind) << "xlsx-sidecar " << engine << " outlived its program";
}

}  // namespace
