#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/child_lineage.h"
#include "platform/scripted_process.h"
#include "test_support/temp_dir.h"

namespace ombrix::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

SpawnOptions shell(const std::string& script) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script, "sh"};
  return options;
}

std::unique_ptr<ChildProcess> start(const SpawnOptions& options) {
  auto child = system_process_spawner().spawn(options);
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return nullptr;
  }
  return std::move(child).value();
}

std::string read_all(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

// Runs `script` with its stdout piped back; what it printed.
std::string output_of(SpawnOptions options) {
  options.stdout_stream = ChildStream::pipe;
  auto child = start(options);
  if (!child) return {};
  UniqueFd out = child->take_stdout();
  std::string text = read_all(out.get());
  EXPECT_TRUE(child->wait_until(Clock::now() + 10s).has_value());
  return text;
}

// True once `pid` is no longer running (gone, or a zombie nobody reaped yet).
bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// The hexadecimal signal set named `field` ("SigBlk", "SigIgn") of the
// child's /proc status, as the child prints it.
unsigned long long signal_set(const std::string& text, const std::string& field) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1), nullptr, 16);
  }
  ADD_FAILURE() << field << " missing in " << text;
  return 0;
}

bool has_signal(unsigned long long set, int signal) { return (set >> (signal - 1)) & 1ULL; }

TEST(SystemProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    ExitStatus expected;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -TERM $$", {std::nullopt, SIGTERM}},
      {"kill -SEGV $$", {std::nullopt, SIGSEGV}},
  };
  for (const auto& c : cases) {
    auto child = start(shell(c.script));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->wait_until(Clock::now() + 10s), c.expected) << c.script;
    // Reaped once; asking again gives the same answer at once.
    EXPECT_EQ(child->wait_until(Clock::time_point::min()), c.expected) << c.script;
  }
}

TEST(SystemProcess, WaitsAreBoundedAndKillReaps) {
  auto child = start(shell("exec sleep 60"));
  ASSERT_TRUE(child);
  const auto begun = Clock::now();
  EXPECT_FALSE(child->wait_until(begun + 100ms).has_value());
  EXPECT_LT(Clock::now() - begun, 5s);
  EXPECT_FALSE(child->wait_until(Clock::time_point::min()).has_value());
  const pid_t pid = child->pid();
  child->kill();
  EXPECT_EQ(child->wait_until(Clock::time_point::min()), (ExitStatus{std::nullopt, SIGKILL}));
  child->kill();  // idempotent
  EXPECT_TRUE(gone_within(pid, 1s));
}

TEST(SystemProcess, AProgramThatCannotRunIsASpawnError) {
  SpawnOptions missing;
  missing.argv = {"/nonexistent/program"};
  auto failed = system_process_spawner().spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, SpawnError::Kind::Start);
  EXPECT_EQ(failed.error().error_number, ENOENT);

  SpawnOptions not_on_path;
  not_on_path.argv = {"ombrix-no-such-program"};
  EXPECT_EQ(system_process_spawner().spawn(not_on_path).error().kind, SpawnError::Kind::Start);
  not_on_path.argv = {"sh", "-c", "exit 0"};
  not_on_path.search_path = false;  // "sh" is then a path relative to here, which has none
  EXPECT_EQ(system_process_spawner().spawn(not_on_path).error().kind, SpawnError::Kind::Start);

  EXPECT_EQ(system_process_spawner().spawn(SpawnOptions{}).error().kind, SpawnError::Kind::Invalid);
}

TEST(SystemProcess, PipesAndTheSharedSocketCarryTheStreams) {
  SpawnOptions piped = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2");
  piped.stdin_stream = ChildStream::pipe;
  piped.stdout_stream = ChildStream::pipe;
  piped.stderr_stream = ChildStream::pipe;
  auto child = start(piped);
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  EXPECT_FALSE(child->take_stdin().valid());  // taken once
  ASSERT_EQ(::write(in.get(), "ping\n", 5), 5);
  in.reset();
  EXPECT_EQ(read_all(out.get()), "out:ping\n");
  EXPECT_EQ(read_all(err.get()), "err:ping\n");
  EXPECT_EQ(child->wait_until(Clock::now() + 10s), (ExitStatus{0, 0}));

  SpawnOptions socket = shell("read line; echo \"back:$line\"; echo hidden >&2");
  socket.stdin_stream = ChildStream::socket;
  socket.stdout_stream = ChildStream::socket;
  socket.stderr_stream = ChildStream::null;
  child = start(socket);
  ASSERT_TRUE(child);
  UniqueFd joined = child->take_socket();
  ASSERT_EQ(::write(joined.get(), "one\n", 4), 4);
  EXPECT_EQ(read_all(joined.get()), "back:one\n");
  EXPECT_FALSE(child->take_stdout().valid());
  EXPECT_EQ(child->wait_until(Clock::now() + 10s), (ExitStatus{0, 0}));
}

TEST(SystemProcess, EnvironmentAndDescriptorsOnlyAsAsked) {
  SpawnOptions own_env = shell("echo \"$GIVEN|${HOME-unset}\"");
  own_env.environment = std::vector<std::string>{"GIVEN=yes"};
  EXPECT_EQ(output_of(own_env), "yes|unset\n");
  ::setenv("OMBRIX_PROCESS_TEST", "ours", 1);
  EXPECT_EQ(output_of(shell("echo \"$OMBRIX_PROCESS_TEST\"")), "ours\n");

  // A descriptor of ours without close-on-exec reaches the child only when
  // the spawn keeps other descriptors.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  const std::string probe = "[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open || echo closed";
  EXPECT_EQ(output_of(shell(probe)), "closed\n");
  SpawnOptions keeping = shell(probe);
  keeping.close_other_fds = false;
  EXPECT_EQ(output_of(keeping), "open\n");
  ::close(leaked);
}

TEST(SystemProcess, SignalsAreResetOnlyWhenAsked) {
  // The spawning thread blocks SIGUSR1 and the process ignores SIGPIPE, as
  // the application does.
  sigset_t usr1;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigset_t before;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &before), 0);
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous{};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &previous), 0);

  // No shell in between: a shell may set its own mask.
  SpawnOptions status;
  status.argv = {"cat", "/proc/self/status"};
  const std::string kept = output_of(status);
  SpawnOptions reset = status;
  reset.reset_signals = true;
  const std::string cleaned = output_of(reset);

  ::sigaction(SIGPIPE, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  EXPECT_TRUE(has_signal(signal_set(kept, "SigBlk"), SIGUSR1));
  EXPECT_TRUE(has_signal(signal_set(kept, "SigIgn"), SIGPIPE));
  EXPECT_EQ(signal_set(cleaned, "SigBlk"), 0u);
  EXPECT_FALSE(has_signal(signal_set(cleaned, "SigIgn"), SIGPIPE));
}

TEST(SystemProcess, AnOwnGroupIsSignalledAndKilledAsAWhole) {
  SpawnOptions grouped = shell("sleep 60 & echo $!; read _ _ _ _ pgrp _ < /proc/$$/stat; echo $pgrp; wait");
  grouped.own_process_group = true;
  grouped.stdout_stream = ChildStream::pipe;
  auto child = start(grouped);
  ASSERT_TRUE(child);
  UniqueFd out = child->take_stdout();
  std::string text;
  char chunk[256];
  while (std::count(text.begin(), text.end(), '\n') < 2) {
    const ssize_t got = ::read(out.get(), chunk, sizeof chunk);
    ASSERT_GT(got, 0);
    text.append(chunk, static_cast<std::size_t>(got));
  }
  std::istringstream numbers(text);
  pid_t grandchild = 0;
  pid_t group = 0;
  numbers >> grandchild >> group;
  EXPECT_EQ(group, child->pid());
  child->kill();
  EXPECT_EQ(child->wait_until(Clock::time_point::min()), (ExitStatus{std::nullopt, SIGKILL}));
  EXPECT_TRUE(gone_within(grandchild, 2s)) << "the group outlived its leader";

  // Without a group of its own, the child shares ours.
  EXPECT_EQ(output_of(shell("read _ _ _ _ pgrp _ < /proc/$$/stat; echo $pgrp")),
            std::to_string(::getpgrp()) + "\n");
}

// The death signal is tied to the process, not to the thread that asked
// for the child: one spawned from a thread that has ended since runs on
// until its handle kills it.
TEST(SystemProcess, TheDeathSignalOutlivesTheSpawningThread) {
  SpawnOptions tied = shell("exec sleep 60");
  tied.parent_death_signal = SIGKILL;
  std::unique_ptr<ChildProcess> child;
  std::thread([&] { child = start(tied); }).join();
  ASSERT_TRUE(child);
  EXPECT_FALSE(child->wait_until(Clock::now() + 500ms).has_value()) << "the child died with the spawning thread";
  child->kill();
  EXPECT_EQ(child->wait_until(Clock::time_point::min()), (ExitStatus{std::nullopt, SIGKILL}));
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The thread that forks tied children is there while one of them runs, and
// is joined once the last is reaped: a child still running keeps it (and
// its own life) after the first one goes, and a later tied child gets a new
// one.
TEST(SystemProcess, TheForkThreadLivesAsLongAsTheTiedChildren) {
  const std::size_t before = threads_of_this_process();
  SpawnOptions tied = shell("exec sleep 60");
  tied.parent_death_signal = SIGKILL;
  auto first = start(tied);
  std::unique_ptr<ChildProcess> second;
  std::thread([&] { second = start(tied); }).join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(threads_of_this_process(), before + 1) << "one fork thread serves every tied child";
  const pid_t still_running = second->pid();
  first.reset();
  EXPECT_FALSE(gone_within(still_running, 300ms)) << "the second child died with the first";
  EXPECT_EQ(threads_of_this_process(), before + 1);
  second.reset();
  EXPECT_EQ(threads_of_this_process(), before) << "the fork thread outlived every child it forked";

  auto again = start(tied);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->wait_until(Clock::now() + 300ms).has_value());
  again.reset();
  EXPECT_EQ(threads_of_this_process(), before);
}

// A child tied to the process keeps its signal mask: the one of the thread
// that asked for it, not of the thread that forked it.
TEST(SystemProcess, ATiedChildStartsWithItsCallersSignalMask) {
  // Not through the shell, which clears its mask as it starts.
  SpawnOptions tied;
  tied.argv = {"grep", "SigBlk", "/proc/self/status"};
  tied.parent_death_signal = SIGKILL;
  sigset_t blocked;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &blocked, &previous);
  const std::string mask = output_of(tied);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // SIGUSR1 is signal 10: bit 9 of the mask.
  EXPECT_EQ(mask, "SigBlk:\t0000000000000200\n");
}

// The owner is a child of this test that spawns a sleeper tied to it, then
// waits; once the owner is killed outright, the sleeper goes with it.
TEST(SystemProcess, TheDeathSignalFollowsTheOwnerProcess) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(ready[0]);
    SpawnOptions tied = shell("exec sleep 60");
    tied.parent_death_signal = SIGKILL;
    auto child = system_process_spawner().spawn(tied);
    const pid_t pid = child ? (*child)->pid() : 0;
    (void)!::write(ready[1], &pid, sizeof pid);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  struct OwnerGuard {
    pid_t pid;
    ~OwnerGuard() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } guard{owner};
  pid_t sleeper = 0;
  ASSERT_EQ(::read(ready[0], &sleeper, sizeof sleeper), static_cast<ssize_t>(sizeof sleeper));
  ::close(ready[0]);
  ASSERT_GT(sleeper, 0);
  EXPECT_FALSE(gone_within(sleeper, 0ms));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(gone_within(sleeper, 2s)) << "the child outlived its owner";
}

bool lock_free(const std::filesystem::path& lock_file) {
  UniqueFd fd(::open(lock_file.c_str(), O_RDWR | O_CLOEXEC));
  return fd.valid() && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
}

// Tied children hold the lineage for as long as they run, after their owner
// let go of it; other children never hold it.
TEST(ChildLineage, TiedChildrenHoldItUntilTheyEnd) {
  test_support::TempDir folder;
  const auto lock_file = folder.path() / "children.lock";
  auto claimed = ChildLineage::claim(folder.path());
  ASSERT_TRUE(claimed) << claimed.error().message;
  std::optional<ChildLineage> lineage(std::move(claimed).value());
  SpawnOptions tied = shell("exec sleep 60");
  tied.parent_death_signal = SIGKILL;
  auto tied_child = start(tied);
  auto untied_child = start(shell("exec sleep 60"));
  ASSERT_TRUE(tied_child && untied_child);
  lineage.reset();
  EXPECT_EQ(claimed_lineage_descriptor(), -1);
  EXPECT_FALSE(lock_free(lock_file)) << "the tied child does not hold the lineage";
  tied_child->kill();
  EXPECT_TRUE(lock_free(lock_file)) << "something but the tied child holds the lineage";
  untied_child->kill();
}

// A claim finds the lineage held by a process an earlier owner left behind,
// gives it the grace and then kills it.
TEST(ChildLineage, AClaimEndsWhatAnEarlierOwnerLeftRunning) {
  test_support::TempDir folder;
  UniqueFd earlier(::open((folder.path() / "children.lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_TRUE(earlier.valid());
  ASSERT_EQ(::flock(earlier.get(), LOCK_EX), 0);
  const pid_t leftover = ::fork();
  if (leftover == 0) {
    ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  earlier.reset();
  const auto started = Clock::now();
  auto claimed = ChildLineage::claim(folder.path(), 200ms);
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_GE(Clock::now() - started, 200ms);
  EXPECT_EQ(claimed->killed(), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(leftover, &status, 0), leftover);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // Nothing left: the next claim takes it at once.
  std::optional<ChildLineage> first(std::move(claimed).value());
  first.reset();
  auto again = ChildLineage::claim(folder.path(), 200ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->killed(), 0);
}

TEST(ScriptedProcess, ScriptsOutputExitAndFailureInOrder) {
  ScriptedProcessSpawner spawner;
  spawner.script(ScriptedChild{"picked\n", "warned\n", ExitStatus{2, 0}, {}});
  spawner.script(ScriptedChild{"", "", std::nullopt, {}});
  spawner.script_failure(SpawnError{SpawnError::Kind::Start, "start x: No such file", ENOENT});

  SpawnOptions options = shell("ignored");
  options.stdout_stream = ChildStream::pipe;
  options.stderr_stream = ChildStream::pipe;
  auto first = spawner.spawn(options);
  ASSERT_TRUE(first);
  EXPECT_EQ(read_all((*first)->take_stdout().get()), "picked\n");
  EXPECT_EQ(read_all((*first)->take_stderr().get()), "warned\n");
  EXPECT_EQ((*first)->wait_until(Clock::time_point::min()), (ExitStatus{2, 0}));

  auto running = spawner.spawn(shell("runs"));
  ASSERT_TRUE(running);
  EXPECT_FALSE((*running)->wait_until(Clock::now() + 20ms).has_value());
  (*running)->send_signal(SIGTERM);
  EXPECT_EQ((*running)->wait_until(Clock::time_point::min()), (ExitStatus{std::nullopt, SIGTERM}));

  EXPECT_EQ(spawner.spawn(shell("fails")).error().error_number, ENOENT);
  EXPECT_EQ(spawner.spawn(shell("unscripted")).error().kind, SpawnError::Kind::Start);
  ASSERT_EQ(spawner.spawned().size(), 4u);
  EXPECT_EQ(spawner.spawned()[1].argv[2], "runs");
  EXPECT_EQ(spawner.signals(), std::vector<int>{SIGTERM});
}

}  // namespace
}  // namespace ombrix::platform
