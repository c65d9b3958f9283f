// The printing forms of the real `ombrix` program, run as a fresh user would
// run them: each must answer at once without starting the application,
// binding a port or creating a folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/command_dispatch.h"
#include "wire_records/command_inputs.h"
#include "platform/cli_client.h"
#include "test_support/ombrix_process.h"
#include "test_support/temp_dir.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrix::test_support::kOmbrixProgram;
using ombrix::test_support::loopback_port_free;
using ombrix::test_support::PortTurn;

bool fixed_ports_free() { return loopback_port_free(17688) && loopback_port_free(17689); }


// A user of its own: HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR under one
// temporary folder, the rest of the environment inherited.
struct PrivateUser {
  ombrix::test_support::TempDir home;
  fs::path data_home() const { return home.path() / "data"; }
  fs::path runtime_dir() const { return home.path() / "run"; }

  // The runtime folder is made in advance with mode 0700, as the XDG specification demands. The
  // data folder is deliberately not made, so its appearance shows that the program created it.
  PrivateUser() {
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
  }

  std::vector<std::string> environment() const {
    std::vector<std::string> env;
    // The three variables are dropped before their replacements are appended; with duplicates, a
    // lookup could return the inherited value. The "=" in each prefix keeps others that merely
    // begin alike: `HOMEPAGE=x` stays.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text(*entry);
      if (text.starts_with("HOME=") || text.starts_with("XDG_DATA_HOME=") || text.starts_with("XDG_RUNTIME_DIR=")) {
        continue;
      }
      env.emplace_back(text);
    }
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_DATA_HOME=" + data_home().string());
    env.push_back("XDG_RUNTIME_DIR=" + runtime_dir().string());
    return env;
  }

  // Whatever the program left in its home besides the empty runtime folder.
  std::vector<std::string> left_behind() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(home.path())) {
      // Skips the runtime folder itself but not what is in it, so a socket or lock file left there
      // is reported, for example as "run/name".
      if (entry.path() != runtime_dir()) found.push_back(entry.path().lexically_relative(home.path()).string());
    }
    return found;
  }
};

// `status` means something only once `ended_by_itself` is true. A program that failed to spawn or
// was still running at the limit keeps -1.
struct Ran {
  int status = -1;
  std::string out;
  std::string err;
  bool ended_by_itself = false;
};

void drain(int fd, std::string& into) {
  char buffer[4096];
  // Stops at the end of the stream or at any error. The pipes are non-blocking, so an empty one
  // gives EAGAIN and the call returns instead of waiting for the program.
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, static_cast<std::size_t>(got));
}

// One started `ombrix ARGS` with its output pipes.
class Started {
 public:
  Started(const std::vector<std::string>& args, const PrivateUser& user) {
    int out_pipe[2];
    int err_pipe[2];
    // Close-on-exec keeps these descriptors out of every other program spawned at the same time.
    // The copies that dup2 makes on 1 and 2 lack the flag, so the child keeps just its own stdout
    // and stderr.
    if (::pipe2(out_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    if (::pipe2(err_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      ::close(out_pipe[0]);
      ::close(out_pipe[1]);
      return;
    }
    out_ = out_pipe[0];
    err_ = err_pipe[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
    // Reading standard input gives end of file at once, so a form that reads it cannot wait on the
    // terminal of the test run.
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_text{kOmbrixProgram.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    const std::vector<std::string> env_text = user.environment();
    std::vector<char*> argv;
    std::vector<char*> envp;
    // The pointers borrow from `argv_text` and `env_text`, so neither vector may change or go away
    // before posix_spawn returns. The casts only satisfy its signature.
    for (const auto& word : argv_text) argv.push_back(const_cast<char*>(word.c_str()));
    for (const auto& entry : env_text) envp.push_back(const_cast<char*>(entry.c_str()));
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    // The pid is unspecified after a failed spawn, so it is set back to -1, the value that `poll`
    // and the destructor test for.
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
  }
  ~Started() {
    // Kills only a child that has not been reaped. After waitpid has collected it, the pid may
    // belong to an unrelated process.
    if (pid_ > 0 && !ran_.ended_by_itself) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  // Reads what is there; true once the program has ended.
  bool poll() {
    // With no program there is nothing to wait for, so this reports the end and the callers' loops
    // stop; `ended_by_itself` stays false and the tests fail on that.
    if (pid_ <= 0) return true;
    // Reading in every round keeps the pipes from filling up while the program is still writing.
    drain(out_, ran_.out);
    drain(err_, ran_.err);
    if (ran_.ended_by_itself) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    ran_.ended_by_itself = true;
    // Follows the shell's convention: exit code 2 gives 2, while death by SIGKILL (9) gives 128 +
    // 9 = 137.
    ran_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    // The program may have written between the first drain and its exit, so the pipes are read
    // once more; otherwise the last output could be lost.
    drain(out_, ran_.out);
    drain(err_, ran_.err);
    return true;
  }
  Ran& ran() { return ran_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  Ran ran_;
};

// `each` is in the order of the forms that were passed in. The port flag covers the whole batch
// and does not tell which program bound one.
struct Runs {
  std::vector<Ran> each;
  bool bound_a_port = false;
};

// Runs every `ombrix ARGS` at once for at most 60 s, watching the fixed ports
// meanwhile; a program still running then is killed. Fourteen sanitizer-built
// programs starting together on a loaded machine can take well over 10 s, and
// the limit only has to catch one that never ends.
Runs run_ombrix_all(const std::vector<std::vector<std::string>>& forms,
                                const std::vector<std::unique_ptr<PrivateUser>>& users) {
  // Held by pointer because `Started` can be neither copied nor moved. `users` needs an entry for
  // every form, as both are read with the same index.
  std::vector<std::unique_ptr<Started>> started;
  for (std::size_t i = 0; i < forms.size(); ++i) started.push_back(std::make_unique<Started>(forms[i], *users[i]));
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool all_ended = false;
  bool bound = false;
  while (!all_ended && std::chrono::steady_clock::now() < deadline) {
    all_ended = true;
    // `poll()` stands left of `&&` so that every program is polled and drained in each round. The
    // other way round, the first one still running would short-circuit the rest.
    for (auto& one : started) all_ended = one->poll() && all_ended;
    bound = bound || !fixed_ports_free();
    if (!all_ended) std::this_thread::sleep_for(5ms);
  }
  Runs runs{{}, bound};
  // Copies the results out before `started` is destroyed, which is when programs still running are
  // killed.
  for (auto& one : started) runs.each.push_back(one->ran());
  return runs;
}

Ran run_ombrix(const std::vector<std::string>& args, const PrivateUser& user) {
  Started started(args, user);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!started.poll() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The returned `Ran` is a copy made before `started` is destroyed, so a program killed at the
  // limit still reports the output it had given.
  return started.ran();
}

std::vector<std::string> listed_commands(const std::string& help) {
  std::vector<std::string> names;
  // Without the heading the result is empty, so a caller should also check that some known command
  // is present. Everything after the heading counts as the list, which must therefore end the help
  // text.
  const auto heading = help.find("Commands this build serves:\n");
  if (heading == std::string::npos) return names;
  std::istringstream lines(help.substr(heading));
  std::string line;
  // Drops the heading line. In the loop below, an entry without the two-space indent gets a "?" in
  // front, so it shows up as a mismatch instead of being skipped.
  std::getline(lines, line);
  while (std::getline(lines, line)) names.push_back(line.starts_with("  ") ? line.substr(2) : "?" + line);
  return names;
}

struct FormCase {
  std::vector<std::string> args;
  int status;
  // Where the answer goes, and how it starts; the other stream stays empty.
  bool on_stdout;
  std::string starts_with;
};

TEST(OmbrixCommandLineTest, PrintingFormsStartNothing) {
  // The ports are fixed and shared by the whole machine, so the turn is held until the test ends;
  // another test's program would otherwise look like a port bound by these forms.
  PortTurn turn;
  ASSERT_TRUE(turn.held()) << "no turn lock";
  // Allows up to 250 × 20 ms = 5 s for a previous holder of the ports to let go.
  for (int i = 0; i < 250 && !fixed_ports_free(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fixed_ports_free()) << "127.0.0.1:17688 or 17689 is held by something outside the tests";

  const std::string usage = "usage: ombrix\n";
  const std::string invoke_usage = std::string(ombrix::platform::kInvokeUsage) + "\n\n";
  // Successful forms exit 0 on stdout and refused ones exit 2 on stderr. Where a valid option is
  // followed by something extra, the extra word is the one named: `--help now` complains about
  // `now`. Only the beginning of the answer is compared.
  const std::vector<FormCase> cases = {
      {{"--help"}, 0, true, usage},
      {{"-h"}, 0, true, usage},
      {{"--version"}, 0, true, "Ombrix Quarve 0.1.9\n"},
      {{"invoke", "--help"}, 0, true, invoke_usage},
      {{"invoke", "-h"}, 0, true, invoke_usage},
      {{"--bogus"}, 2, false, "ombrix: unexpected argument --bogus\n\n" + usage},
      {{"-v"}, 2, false, "ombrix: unexpected argument -v\n\n" + usage},
      {{"serve"}, 2, false, "ombrix: unexpected argument serve\n\n" + usage},
      {{""}, 2, false, "ombrix: unexpected argument \n\n" + usage},
      {{"--help", "now"}, 2, false, "ombrix: unexpected argument now\n\n" + usage},
      {{"--version", "--help"}, 2, false, "ombrix: unexpected argument --help\n\n" + usage},
      {{"invoke", "--bogus"}, 2, false, "ombrix invoke: unknown option --bogus\n"},
      {{"invoke", "runtime_status", "--help"}, 0, true, "usage: ombrix invoke runtime_status\n\nruntime_status takes no input.\n"},
      {{"invoke", "brisko_sheets_save_as", "--help"}, 0, true,
       "usage: ombrix invoke brisko_sheets_save_as '{\"input\":{\"workbookId\":"},
      {{"invoke", "no_such_command", "--help"}, 2, false, "ombrix: unknown command no_such_command (`ombrix invoke --help`"},
      {{"events", "--help"}, 2, false, "ombrix events: unexpected argument --help\n"},
  };
  // All at once: each takes a moment to load, and they share nothing.
  std::vector<std::vector<std::string>> forms;
  std::vector<std::unique_ptr<PrivateUser>> users;
  for (const FormCase& form : cases) {
    forms.push_back(form.args);
    // A home for each form, so that whatever is left behind can be traced to the form that wrote
    // it.
    users.push_back(std::make_unique<PrivateUser>());
  }
  const Runs runs = run_ombrix_all(forms, users);
  EXPECT_FALSE(runs.bound_a_port) << "a port was bound while the forms ran";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const FormCase& form = cases[i];
    const Ran& ran = runs.each[i];
    const PrivateUser& user = *users[i];
    const std::string label = "ombrix " + testing::PrintToString(form.args);
    EXPECT_TRUE(ran.ended_by_itself) << label << " kept running";
    EXPECT_EQ(ran.status, form.status) << label;
    const std::string& answer = form.on_stdout ? ran.out : ran.err;
    EXPECT_TRUE(answer.starts_with(form.starts_with)) << label << ":\n" << answer;
    // The other stream must be entirely empty, so a stray warning beside a correct answer fails as
    // well.
    EXPECT_EQ(form.on_stdout ? ran.err : ran.out, "") << label;
    EXPECT_EQ(user.left_behind(), std::vector<std::string>{}) << label;
    EXPECT_TRUE(fs::is_empty(user.runtime_dir())) << label;
  }
}

TEST(OmbrixCommandLineTest, HelpNamesTheDataFolderAndTheRuntimeLog) {
  PrivateUser user;
  const Ran ran = run_ombrix({"--help"}, user);
  ASSERT_TRUE(ran.ended_by_itself);
  // Built from the private XDG_DATA_HOME, so the help must resolve the folder from the
  // environment. The last check shows that naming the folder does not create it.
  const fs::path data_root = user.data_home() / "com.tolv.ombrix";
  EXPECT_NE(ran.out.find("data folder:  " + data_root.string() + "\n"), std::string::npos) << ran.out;
  EXPECT_NE(ran.out.find("runtime log:  " + (data_root / "domain" / "logs" / "runtime.log").string()),
            std::string::npos)
      << ran.out;
  for (const char* form : {"ombrix invoke COMMAND", "ombrix events", "ombrix --help | --version"}) {
    EXPECT_NE(ran.out.find(form), std::string::npos) << form;
  }
  EXPECT_EQ(user.left_behind(), std::vector<std::string>{});
}

TEST(OmbrixCommandLineTest, InvokeHelpListsTheDispatchersCommands) {
  PrivateUser user;
  const Ran ran = run_ombrix({"invoke", "--help"}, user);
  ASSERT_TRUE(ran.ended_by_itself);
  EXPECT_EQ(ran.status, 0);
  std::vector<std::string> served;
  for (std::string_view name : ombrix::app::CommandDispatcher::served_commands()) served.emplace_back(name);
  EXPECT_EQ(listed_commands(ran.out), served);
  for (const std::string& name : served) EXPECT_TRUE(ombrix::app::CommandDispatcher::serves(name)) << name;
  // Guards against an empty match: if the heading were absent and no command were served, the
  // comparison above would hold for two empty lists.
  EXPECT_NE(std::find(served.begin(), served.end(), "runtime_status"), served.end());
  EXPECT_TRUE(std::is_sorted(served.begin(), served.end()));
  // Every served command has its input declared for `ombrix invoke COMMAND
  // --help`, and nothing else is declared.
  std::vector<std::string> declared;
  for (const auto& entry : ombrix::declared_command_inputs()) declared.emplace_back(entry.command);
  // Vector equality includes the order, so the declarations must be sorted like the served names.
  EXPECT_EQ(declared, served);
}

// A small file system of its own over `folder` for as long as it lives.
class SmallFileSystem {
 public:
  // Mounting needs privileges, so a failure is only recorded and the caller must check `mounted()`
  // before using the folder; otherwise it would be filling the real disk.
  SmallFileSystem(const fs::path& folder, const std::string& size) : folder_(folder) {
    fs::create_directories(folder);
    mounted_ = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFileSystem() {
    // A lazy unmount detaches the folder even if something still has a file open there. In the
    // test the disk is declared after the user, so it is unmounted before the temporary home goes
    // away.
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }
  // Fills it with one file until a write fails.
  void fill() const {
    // At 64k, at most 16 blocks of 4096 bytes fit. Flushing after each block hands it to the file
    // system at once, so the stream sees the failed write and the loop ends.
    std::ofstream filler(folder_ / "filler", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size()))) filler.flush();
  }
  bool make_read_only() const {
    // A remount changes the flags of the existing mount and keeps its contents; source and type
    // are ignored, hence the nulls.
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// A start whose data folder takes no write (full, read-only) ends within
// seconds, non-zero, in one line naming the folder, the cause and the space
// left; it never stays up unable to serve.
TEST(OmbrixCommandLineTest, StartOnADataFolderThatTakesNoWriteEndsNamingTheCause) {
  PortTurn turn;
  ASSERT_TRUE(turn.held()) << "no turn lock";
  struct Case {
    const char* name;
    bool read_only;
    const char* cause;
  };
  // The full disk pins "0 KiB", while the read-only text stops at the bracket because the space
  // left there is not fixed.
  for (const Case& one : {Case{"full", false, "No space left on device (0 KiB left there)"},
                          Case{"read-only", true, "Read-only file system ("}}) {
    SCOPED_TRACE(one.name);
    PrivateUser user;
    SmallFileSystem disk(user.data_home(), "64k");
    ASSERT_TRUE(disk.mounted()) << "mounting a tmpfs needs root, as CI runs";
    const fs::path data_root = user.data_home() / "com.tolv.ombrix";
    // Has to come before the remount, since a read-only file system would refuse the new folder.
    fs::create_directories(data_root);
    if (one.read_only) {
      ASSERT_TRUE(disk.make_read_only());
    } else {
      disk.fill();
    }
    const auto started = std::chrono::steady_clock::now();
    // No arguments means a real start. The 30 s limit is inside `run_ombrix`, so a program that
    // stays up comes back with `ended_by_itself` false.
    const Ran ran = run_ombrix({}, user);
    ASSERT_TRUE(ran.ended_by_itself) << "still running after 30 s: " << ran.err;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(ran.status, 1) << ran.err;
    EXPECT_TRUE(ran.err.starts_with("ombrix: the data folder " + data_root.string() + " cannot be written: " +
                                    one.cause))
        << ran.err;
    EXPECT_NE(ran.err.find("; free space there, or set XDG_DATA_HOME to a folder on another file system"),
              std::string::npos)
        << ran.err;
    // Exactly one newline means the whole message is one line, with no further log output on
    // stderr.
    EXPECT_EQ(std::count(ran.err.begin(), ran.err.end(), '\n'), 1) << ran.err;
  }
}

}  // namespace
