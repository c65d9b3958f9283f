#pragma once
// Runs the real `ombrix` program for a test: its own data and runtime
// folders, the fixed ports taken in turns with every other such test (CTest
// runs cases as parallel processes), and `ombrix` CLI calls against it.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "test_support/port_turn.h"
#include "test_support/temp_dir.h"

namespace ombrix::test_support {

inline const std::filesystem::path kOmbrixProgram = std::filesystem::path(OMBRIX_BINARY_DIR) / "bin" / "ombrix";

inline bool loopback_port_free(unsigned short port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(boost::asio::ip::tcp::v4(), ec);
  acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true), ec);
  acceptor.bind({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  return !ec;
}

struct CliOutcome {
  int status = -1;
  std::string out;
};

// Runs a shell command line (its redirections included) and collects its
// standard output and exit status (-1 when it did not exit normally).
inline CliOutcome run_command_line(const std::string& line) {
  CliOutcome outcome;
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return outcome;
  std::array<char, 4096> buffer{};
  while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) outcome.out.append(buffer.data(), n);
  const int status = ::pclose(pipe);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return outcome;
}

class OmbrixProcess {
 public:
  // Waits for the turn on the fixed ports, then starts `ombrix` and waits
  // until it answers runtime_status on its own socket. ready() tells whether
  // that worked; skip_reason() says why not.
  // `updater_config` replaces the updater settings; without it the program
  // gets settings that never reach the network (no release key, so its
  // start-up check stops before any request). `before_start` is given the
  // data folder the program will use, so a test can lay out what a
  // previous run left there. `program` is the file started: a link of the
  // program elsewhere finds the helper programs beside that link.
  explicit OmbrixProcess(std::optional<std::filesystem::path> updater_config = std::nullopt,
                         const std::function<void(const std::filesystem::path&)>& before_start = {},
                         std::filesystem::path program = kOmbrixProgram)
      : program_(std::move(program)) {
    using namespace std::chrono_literals;
    if (!turn_.held()) {
      skip_reason_ = "no turn lock";
      return;
    }
    for (int i = 0; i < 250 && !ports_free(); ++i) std::this_thread::sleep_for(20ms);
    if (!ports_free()) {
      skip_reason_ = "the fixed ports are in use on this machine";
      return;
    }
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    std::filesystem::create_directories(home_.path() / "run");
    std::filesystem::permissions(home_.path() / "run", std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", (home_.path() / "run").c_str(), 1);
    if (!updater_config) {
      updater_config = home_.path() / "updater.json";
      std::FILE* config = std::fopen(updater_config->c_str(), "w");
      if (config == nullptr) {
        skip_reason_ = "no updater settings";
        return;
      }
      std::fputs(R"({"plugins":{"updater":{"endpoints":["https://127.0.0.1:9/latest.json"]}}})", config);
      std::fclose(config);
    }
    ::setenv("OMBRIX_UPDATER_CONFIG", updater_config->c_str(), 1);
    if (before_start) before_start(data_root());
    start();
  }

  ~OmbrixProcess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (::testing::Test::HasFailure()) print_stderr_tail();
  }
  OmbrixProcess(const OmbrixProcess&) = delete;
  OmbrixProcess& operator=(const OmbrixProcess&) = delete;

  bool ready() const { return skip_reason_.empty(); }
  const std::string& skip_reason() const { return skip_reason_; }
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path data_root() const { return home_.path() / "data" / "com.tolv.ombrix"; }
  pid_t pid() const { return pid_; }

  // Kills the program as a crash would and starts it again on the same data
  // folder (the test's environment still names it); ready() tells whether
  // it came back.
  bool kill_and_restart() {
    kill_and_spawn();
    wait_until_ready();
    return ready();
  }

  // The same without waiting for the program to answer, for a test of what a
  // start answers from its first moment.
  void kill_and_spawn() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    reaped_ = false;
    skip_reason_.clear();
    spawn();
  }

  // `ombrix ARGS` (shell words) against this instance; stdout collected.
  static CliOutcome cli(const std::string& args) {
    return run_command_line(kOmbrixProgram.string() + " " + args + " 2>/dev/null");
  }

  // The exit status once the process ends (within ~10 s), else -1.
  int wait_exit() {
    using namespace std::chrono_literals;
    int status = 0;
    for (int i = 0; i < 500; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

 private:
  void start() {
    spawn();
    wait_until_ready();
  }

  void wait_until_ready() {
    using namespace std::chrono_literals;
    for (int i = 0; i < 500; ++i) {
      const std::string status = cli("invoke runtime_status").out;
      if (status.find("\"state\":\"ready") != std::string::npos) return;
      if (status.find("\"state\":\"failed\"") != std::string::npos) break;
      std::this_thread::sleep_for(20ms);
    }
    skip_reason_ = "ombrix did not become ready";
  }

  void spawn() {
    const pid_t test = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Dies with the test even when the test aborts before any destructor
      // runs, so an aborted test never leaves it holding the fixed ports.
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != test) ::_exit(125);
      if (!std::freopen(stderr_path().c_str(), "a", stderr)) ::_exit(126);
      ::execl(program_.c_str(), program_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  // The program's standard error, kept across restarts, so a failed test
  // shows why the program misbehaved (a sanitizer report, a panic).
  std::filesystem::path stderr_path() const { return home_.path() / "ombrix.stderr"; }

  void print_stderr_tail() const {
    constexpr long kTail = 48 * 1024;
    std::FILE* log = std::fopen(stderr_path().c_str(), "r");
    if (log == nullptr) return;
    std::fseek(log, 0, SEEK_END);
    const long size = std::ftell(log);
    std::fseek(log, size > kTail ? size - kTail : 0, SEEK_SET);
    std::string text(static_cast<std::size_t>(size > kTail ? kTail : size), '\0');
    text.resize(std::fread(text.data(), 1, text.size(), log));
    std::fclose(log);
    std::fprintf(stderr, "--- last %zu bytes of ombrix's standard error ---\n%s\n--- end ---\n", text.size(),
                 text.c_str());
  }

  static bool ports_free() { return loopback_port_free(17688) && loopback_port_free(17689); }

  std::filesystem::path program_;
  TempDir home_;
  PortTurn turn_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::string skip_reason_;
};

}  // namespace ombrix::test_support
