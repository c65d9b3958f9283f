// The sheet editor's road through the real program and the real engine:
// create a workbook, open its session, read, edit, undo and redo through
// `ombrix invoke`, the change events through `ombrix events`, and the
// session's state after the engine process was killed.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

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

// The engine child of `owner`, found by its program name.
pid_t engine_of(pid_t owner) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text;
    if (!std::getline(stat, text)) continue;
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == owner && text.substr(open + 1, close - open - 1) == "xlsx-sidecar" && state != "Z")
      return std::stoi(name);
  }
  return -1;
}

// `ombrix events` running into a file until destroyed.
class EventTap {
 public:
  explicit EventTap(fs::path file) : file_(std::move(file)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      const int out = ::open(file_.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
      if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0) ::_exit(126);
      ::execl(ombrix::test_support::kOmbrixProgram.c_str(), "ombrix", "events", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~EventTap() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::string text() const {
    std::ifstream in(file_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  fs::path file_;
  pid_t pid_ = -1;
};

TEST(SheetsProcess, EditUndoRedoAndAKilledEngineThroughTheProgram) {
  OmbrixProcess app;
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  EventTap events(app.home() / "events.jsonl");
  std::this_thread::sleep_for(200ms);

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

}  // namespace
