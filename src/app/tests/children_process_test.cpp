// The program's child processes end with it: killed outright while its
// spreadsheet engine and inference worker are busy, none of them is left a
// second later; and a start finds a process an earlier instance left
// behind and ends it before it starts a child of its own.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::test_support::invoke_answered;
using ombrix::test_support::invoke_input;
using ombrix::test_support::OmbrixProcess;

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  std::string command;  // argv joined with spaces
};

std::optional<ProcessEntry> read_process(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
  ProcessEntry entry;
  entry.pid = pid;
  entry.state = stat[close + 2];
  entry.parent = static_cast<pid_t>(std::stol(stat.substr(close + 4)));
  std::ifstream cmdline_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(cmdline_file)), std::istreambuf_iterator<char>());
  for (char& c : cmdline) c = c == '\0' ? ' ' : c;
  entry.command = cmdline;
  return entry;
}

std::vector<ProcessEntry> children_of(pid_t parent) {
  std::vector<ProcessEntry> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    if (auto process = read_process(static_cast<pid_t>(pid)); process && process->parent == parent) {
      children.push_back(*process);
    }
  }
  ::closedir(proc);
  return children;
}

// Gone, or a zombie waiting for whoever inherited it.
bool ended(pid_t pid) {
  const auto process = read_process(pid);
  return !process || process->state == 'Z' || process->state == 'X';
}

bool has_child_running(pid_t parent, const std::string& part) {
  for (const ProcessEntry& child : children_of(parent)) {
    if (child.command.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string listing(const std::vector<ProcessEntry>& processes) {
  std::string text;
  for (const ProcessEntry& p : processes) text += std::to_string(p.pid) + " " + p.command + "\n";
  return text;
}

TEST(ChildrenProcess, NoChildOutlivesTheProgramKilledUnderLoad) {
  ombrix::test_support::InstalledModelHubSettings hub;
  OmbrixProcess app = ombrix::test_support::with_installed_model();
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  ASSERT_TRUE(ombrix::test_support::wait_engine_ready(1500)) << "the knowledge engine never became ready";

  const json created = invoke_input("workbook_create", {{"displayName", "Kill under load"}});
  ASSERT_TRUE(created["workbook"]["workbookId"].is_string()) << created.dump();
  const std::string workbook = created["workbook"]["workbookId"];
  ASSERT_TRUE(invoke_input("brisko_sheets_session_open", {{"workbookId", workbook}}).contains("contentVersion"));

  // Edits keep the engine busy and searches the worker, until the kill.
  std::atomic<bool> loading{true};
  std::vector<std::thread> load;
  load.emplace_back([&] {
    for (int n = 1; loading.load(); ++n) {
      const json read = invoke_input("brisko_sheets_session_open", {{"workbookId", workbook}});
      if (!read.contains("contentVersion")) continue;
      (void)invoke_input("brisko_sheets_edits_apply",
                         {{"workbookId", workbook},
                          {"operationId", "load-" + std::to_string(n)},
                          {"expectedWorkbookVersion", read["contentVersion"]},
                          {"operations", json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", n}}})}});
    }
  });
  load.emplace_back([&] {
    while (loading.load()) (void)invoke_answered("knowledge_search", {{"input", {{"query", "walnut ledger"}}}});
  });

  // The engine and the worker both run before the kill.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline &&
         !(has_child_running(app.pid(), "node") && children_of(app.pid()).size() >= 2)) {
    std::this_thread::sleep_for(50ms);
  }
  std::this_thread::sleep_for(1s);
  const std::vector<ProcessEntry> children = children_of(app.pid());
  ASSERT_TRUE(has_child_running(app.pid(), "node")) << "no inference worker:\n" << listing(children);
  ASSERT_GE(children.size(), 2u) << "the engine and the worker should both run:\n" << listing(children);

  ::kill(app.pid(), SIGKILL);
  std::this_thread::sleep_for(1s);
  std::vector<ProcessEntry> left;
  for (const ProcessEntry& child : children) {
    if (!ended(child.pid)) left.push_back(child);
  }
  EXPECT_TRUE(left.empty()) << "alive 1 s after the program was killed:\n" << listing(left);
  loading.store(false);
  for (std::thread& thread : load) thread.join();
}

// A process that holds the children's lock the way a child of an earlier
// instance does (one that, for whatever reason, did not end with it).
pid_t start_leftover(const fs::path& runtime_folder) {
  fs::create_directories(runtime_folder);
  fs::permissions(runtime_folder, fs::perms::owner_all, fs::perm_options::replace);
  const int fd = ::open((runtime_folder / "children.lock").c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fd);
  return pid;
}

TEST(ChildrenProcess, AStartEndsWhatAnEarlierInstanceLeftRunning) {
  pid_t leftover = -1;
  OmbrixProcess app(std::nullopt, [&](const fs::path&) {
    leftover = start_leftover(fs::path(std::getenv("XDG_RUNTIME_DIR")) / "com.tolv.ombrix");
  });
  ASSERT_GT(leftover, 0);
  ASSERT_TRUE(app.ready()) << app.skip_reason();
  // It was ended before the program went on to start (its end is only
  // reaped here, by its parent).
  int status = 0;
  pid_t reaped = 0;
  for (int i = 0; i < 100 && reaped == 0; ++i) {
    reaped = ::waitpid(leftover, &status, WNOHANG);
    if (reaped == 0) std::this_thread::sleep_for(20ms);
  }
  if (reaped == 0) {
    ::kill(leftover, SIGKILL);
    ::waitpid(leftover, nullptr, 0);
    FAIL() << "the program started beside a process of an earlier instance";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the leftover ended otherwise: " << status;
}

}  // namespace
