// A launch of `ombrix` while the running instance exits, as a user starts
// it again right after asking it to stop: the old instance ends cleanly
// (status 0, no sanitizer report) with calls still arriving, and the new
// launch is never lost: it starts once the old one has gone, or says that
// the program is exiting and to run it again.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/tests/installed_model_program.h"
#include "platform/cli_client.h"
#include "test_support/invoke_cli.h"
#include "test_support/ombrix_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::OmbrixProcess;

// A second `ombrix` in the test's environment (the first's data and runtime
// folders), its standard error in a file.
class SecondLaunch {
 public:
  explicit SecondLaunch(fs::path stderr_path) : stderr_path_(std::move(stderr_path)) {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(125);
      if (!std::freopen(stderr_path_.c_str(), "w", stderr)) ::_exit(126);
      ::execl(kOmbrixProgram.c_str(), kOmbrixProgram.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~SecondLaunch() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SecondLaunch(const SecondLaunch&) = delete;
  SecondLaunch& operator=(const SecondLaunch&) = delete;

  // The exit status once it has ended, else nothing.
  std::optional<int> ended() {
    if (status_) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  std::optional<int> wait_for_end(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    return ended();
  }
  std::string err() const {
    std::ifstream in(stderr_path_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

bool answers_ready() {
  return OmbrixProcess::cli("invoke runtime_status").out.find("\"state\":\"ready") != std::string::npos;
}

TEST(RelaunchProcess, LaunchDuringExitWithCallsInFlightStartsOnceTheOldInstanceHasGone) {
  OmbrixProcess first;
  ASSERT_TRUE(first.ready()) << first.skip_reason();

  // Calls keep arriving while the exit runs: each is answered or refused,
  // and none may take the exiting instance down.
  std::atomic<bool> calling{true};
  std::vector<std::jthread> callers;
  // Declared after the callers, so it runs first on every way out.
  struct StopCalling {
    std::atomic<bool>& calling;
    ~StopCalling() { calling.store(false); }
  } stop_calling{calling};
  for (const char* command : {"knowledge_status", "runtime_log_list", "runtime_status", "knowledge_providers_get"}) {
    callers.emplace_back([&calling, command] {
      while (calling.load()) (void)OmbrixProcess::cli(std::string("invoke ") + command);
    });
  }
  // And one command body waits on its caller's file dialog when the exit
  // begins: closing the channel cancels the dialog, and the body then
  // answers while the exit runs.
  auto waiting = ombrix::platform::CommandSocketClient::connect(first.home() / "run" / "com.tolv.ombrix");
  ASSERT_TRUE(waiting) << waiting.error().message;
  ASSERT_TRUE(waiting->send_line(R"({"type":"invoke","id":1,"command":"knowledge_add_files","payload":{}})"));
  auto dialog = waiting->read_line(30s);
  ASSERT_TRUE(dialog && *dialog) << "no dialog came";
  EXPECT_NE((*dialog)->find("\"type\":\"dialog\""), std::string::npos) << **dialog;
  std::this_thread::sleep_for(300ms);
  const auto exit_asked = ombrix::test_support::run_command_line(kOmbrixProgram.string() +
                                                                 " invoke desktop_request_exit 2>&1");
  ASSERT_EQ(exit_asked.status, 0) << exit_asked.out;
  SecondLaunch second(first.home() / "second.stderr");

  EXPECT_EQ(first.wait_exit(), 0) << "the exiting instance did not end cleanly";
  calling.store(false);
  callers.clear();

  // Not handed over to an instance that was going away: the new launch
  // runs, or has said why it did not.
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  bool ready = false;
  while (!ready && !second.ended() && std::chrono::steady_clock::now() < deadline) {
    ready = answers_ready();
    if (!ready) std::this_thread::sleep_for(50ms);
  }
  const std::string said = second.err();
  if (!ready) {
    ASSERT_TRUE(second.ended()) << "the new launch neither runs nor ended: " << said;
    EXPECT_NE(said.find("is still exiting after"), std::string::npos) << said;
    EXPECT_NE(said.find("run ombrix again once it has ended"), std::string::npos) << said;
    return;
  }
  EXPECT_EQ(said.find("already running"), std::string::npos) << said;
  ASSERT_EQ(OmbrixProcess::cli("invoke desktop_request_exit").status, 0);
  EXPECT_EQ(second.wait_for_end(60s), 0) << second.err();
}

// The last lines of a file: where a sanitizer report ends.
std::string tail_of(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  return all.size() > 6000 ? all.substr(all.size() - 6000) : all;
}

// Counts of the library's documents by their status.
std::map<std::string, int> documents_by_status() {
  const auto listed = ombrix::test_support::invoke_answered("knowledge_list_documents");
  std::map<std::string, int> counts;
  const nlohmann::json answer = listed.value();
  if (!answer.is_object() || !answer["documents"].is_array()) return counts;
  for (const auto& document : answer["documents"]) ++counts[document.value("parseStatus", "")];
  return counts;
}

// An exit while the start hands a long journal of pending imports to the
// engine, and a launch at once: the journal's pass runs on the library's
// threads and answers to the runtime threads, which the exit stops first.
// The old instance ends cleanly (under the sanitizers: nothing of that pass
// outlives what it answers to), and no pending document is failed by it.
TEST(RelaunchProcess, ExitWhileTheStartResumesPendingImportsEndsCleanlyAndKeepsThemPending) {
  namespace rt = ombrix::knowledge::runtime;
  ombrix::test_support::InstalledModelHubSettings settings;
  OmbrixProcess first;
  ASSERT_TRUE(first.ready()) << first.skip_reason();

  // Files added while no embedding model is set up stay pending, each an
  // entry of the journal the next start walks; no more than the listing
  // shows.
  constexpr int kCalls = 15;
  constexpr int kFilesPerCall = 32;
  const fs::path notes = first.home() / "notes";
  fs::create_directories(notes);
  for (int call = 0; call < kCalls; ++call) {
    std::string picks;
    for (int i = 0; i < kFilesPerCall; ++i) {
      const fs::path file = notes / ("note-" + std::to_string(call) + "-" + std::to_string(i) + ".md");
      std::ofstream(file) << "# Note " << call << "." << i << "\n\nHarbour ledger entry " << call * 1000 + i << ".\n";
      picks += " --pick '" + file.string() + "'";
    }
    const auto added = ombrix::test_support::invoke_answered("knowledge_add_files", nlohmann::json::object(), picks);
    ASSERT_EQ(added.status, 0) << added.text;
  }
  // The model appears, and the next start hands the whole journal to it.
  ombrix::inference::test::write_bundle(first.data_root() / "knowledge" / "models" / "embed",
                                        rt::test::real_bundle(rt::ModelKind::Embedding));
  fs::permissions(first.data_root() / "knowledge" / "models", fs::perms::owner_all, fs::perm_options::replace);
  // What a large library keeps in its staging folder: the start's pass
  // looks up every entry there before it takes any import, which keeps it
  // busy past the exit.
  const fs::path staging = first.data_root() / "knowledge" / "staging";
  for (int i = 0; i < 40000; ++i) std::ofstream(staging / ("leftover-" + std::to_string(i)));
  ASSERT_TRUE(first.kill_and_restart()) << "the program did not come back";
  ASSERT_TRUE(ombrix::test_support::wait_engine_ready(3000));
  const auto before = documents_by_status();
  ASSERT_GT(before.count("pending") ? before.at("pending") : 0, kFilesPerCall)
      << "too few imports left for the start to resume";

  const auto exit_asked = ombrix::test_support::run_command_line(kOmbrixProgram.string() +
                                                                 " invoke desktop_request_exit 2>&1");
  ASSERT_EQ(exit_asked.status, 0) << exit_asked.out;
  SecondLaunch second(first.home() / "second.stderr");
  // The exit stops the engine and the journal's pass first: longer than
  // an idle exit under the sanitizers.
  int status = first.wait_exit();
  for (int tries = 0; status == -1 && tries < 5; ++tries) status = first.wait_exit();
  EXPECT_EQ(status, 0) << "the exiting instance did not end cleanly: " << tail_of(first.home() / "ombrix.stderr");

  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while (!answers_ready() && !second.ended() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(answers_ready()) << "the new launch did not start: " << second.err();
  const auto after = documents_by_status();
  EXPECT_EQ(after.count("failed"), 0u) << "the exit failed " << after.at("failed") << " pending imports";
  ASSERT_EQ(OmbrixProcess::cli("invoke desktop_request_exit").status, 0);
  EXPECT_EQ(second.wait_for_end(60s), 0) << second.err();
}

}  // namespace
