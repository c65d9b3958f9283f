#include "platform/single_instance.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>

#include "channel_test_support.h"

namespace ombrix::platform::testing {
namespace {

TEST(RuntimeFolder, PathFollowsXdgRuntimeDirElseTmp) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(runtime_folder_path(), std::filesystem::path("/run/user/1000/com.tolv.ombrix"));
  const auto fallback = std::filesystem::path("/tmp/com.tolv.ombrix-" + std::to_string(::geteuid()));
  ::setenv("XDG_RUNTIME_DIR", "run/relative", 1);
  EXPECT_EQ(runtime_folder_path(), fallback);
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_EQ(runtime_folder_path(), fallback);
}

TEST(RuntimeFolder, IsCreatedPrivateAndRefusedWhenNotOurs) {
  test_support::TempDir temp;
  const auto fresh = temp.path() / "fresh";
  auto made = ensure_runtime_folder(fresh);
  ASSERT_TRUE(made) << made.error().message;
  struct stat info {};
  ASSERT_EQ(::stat(fresh.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_TRUE(ensure_runtime_folder(fresh)) << "an existing good folder is reused";

  const auto open_folder = temp.path() / "open";
  ASSERT_EQ(::mkdir(open_folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open_folder.c_str(), 0777), 0);
  const auto group_readable = temp.path() / "group";
  ASSERT_EQ(::mkdir(group_readable.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(group_readable.c_str(), 0750), 0);
  const auto link = temp.path() / "link";
  std::filesystem::create_directory_symlink(fresh, link);
  const auto file = temp.path() / "file";
  { std::ofstream(file) << "x"; }

  struct Case {
    std::filesystem::path folder;
    const char* why;
  };
  for (const Case& refused : {Case{open_folder, "open to other users"}, Case{group_readable, "open to other users"},
                              Case{link, "symbolic link"}, Case{file, "folder"}}) {
    auto outcome = ensure_runtime_folder(refused.folder);
    ASSERT_FALSE(outcome) << refused.folder;
    EXPECT_NE(outcome.error().message.find(refused.why), std::string::npos) << outcome.error().message;
  }
  // Refused, not repaired.
  ASSERT_EQ(::stat(open_folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0777u);

  if (::geteuid() == 0) {
    const auto foreign = temp.path() / "foreign";
    ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    auto outcome = verify_runtime_folder(foreign);
    ASSERT_FALSE(outcome);
    EXPECT_NE(outcome.error().message.find("another user"), std::string::npos);
  }
}

TEST(InstanceLockTest, OnlyOneHolderAtATime) {
  test_support::TempDir temp;
  auto first = InstanceLock::acquire(temp.path());
  ASSERT_TRUE(first) << first.error().message;
  // flock belongs to the open file, so even this process cannot take it twice.
  auto second = InstanceLock::acquire(temp.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, SingleInstanceError::Kind::held_elsewhere);
  { InstanceLock moved = std::move(*first); }
  EXPECT_TRUE(InstanceLock::acquire(temp.path()));
}

TEST(InstanceLockTest, HandOverWithoutARunningInstanceGivesUp) {
  test_support::TempDir temp;
  auto outcome = hand_over_to_running_instance(temp.path(), {}, "/", std::chrono::milliseconds(50));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, SingleInstanceError::Kind::not_running);
}

// Tests that start a second process fork before any thread exists.
class TwoProcessTest : public ChannelFixture {
 protected:
  void SetUp() override { prepare_folder(); }

  // Runs `child` in a forked process, which reports through its exit status.
  // The child first waits until release_child() is called.
  template <typename Body>
  void fork_child(Body child) {
    ASSERT_EQ(::pipe(go_), 0);
    ASSERT_EQ(::pipe(ready_), 0);
    child_ = ::fork();
    ASSERT_GE(child_, 0);
    if (child_ == 0) {
      char byte = 0;
      ::close(go_[1]);
      if (::read(go_[0], &byte, 1) != 1) ::_exit(90);
      ::_exit(child(ready_[1]));
    }
    ::close(go_[0]);
    ::close(ready_[1]);
  }

  void release_child() { ASSERT_EQ(::write(go_[1], "g", 1), 1); }

  bool child_is_ready() {
    char byte = 0;
    return ::read(ready_[0], &byte, 1) == 1;
  }

  int wait_child() {
    int status = 0;
    if (::waitpid(child_, &status, 0) != child_) return -1;
    child_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  void TearDown() override {
    if (child_ > 0) {
      ::kill(child_, SIGKILL);
      ::waitpid(child_, nullptr, 0);
    }
    ::close(go_[1]);
    ::close(ready_[0]);
    ChannelFixture::TearDown();
  }

  int go_[2] = {-1, -1};
  int ready_[2] = {-1, -1};
  pid_t child_ = -1;
};

TEST_F(TwoProcessTest, SecondLaunchHandsOverAndTheFirstShowsItself) {
  const auto folder = folder_;
  fork_child([folder](int) {
    auto lock = InstanceLock::acquire(folder);
    if (lock || lock.error().kind != SingleInstanceError::Kind::held_elsewhere) return 3;
    auto handed = hand_over_to_running_instance(folder, {"ombrix", "--from-second"}, "/home/someone");
    return handed ? 0 : 4;
  });
  take_lock();
  start_io();
  start_channel(echo_or_fail);
  std::promise<std::pair<std::vector<std::string>, std::string>> launched;
  shell_->set_second_instance_handler([&](Shell& shell, const std::vector<std::string>& args,
                                          const std::string& cwd) {
    auto window = shell.window("main");
    EXPECT_TRUE(window->hide());
    EXPECT_TRUE(window->unminimize());
    EXPECT_TRUE(window->show());
    EXPECT_TRUE(window->set_focus());
    launched.set_value({args, cwd});
  });
  std::thread loop([&] { (void)shell_->run(nullptr); });

  release_child();
  EXPECT_EQ(wait_child(), 0);
  auto future = launched.get_future();
  ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
  auto [args, cwd] = future.get();
  EXPECT_EQ(args, (std::vector<std::string>{"ombrix", "--from-second"}));
  EXPECT_EQ(cwd, "/home/someone");
  shell_->exit(0);
  loop.join();
  EXPECT_TRUE(shell_->window("main")->state()->visible);
}

TEST_F(TwoProcessTest, CrashedInstanceLeavesNothingThatBlocksTheNext) {
  const auto folder = folder_;
  fork_child([folder](int ready) {
    auto lock = InstanceLock::acquire(folder);
    if (!lock) return 3;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / kCommandSocketName).string();
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 4;
    if (::write(ready, "r", 1) != 1) return 5;
    for (;;) ::pause();  // until killed, leaving lock file and socket behind
  });
  release_child();
  ASSERT_TRUE(child_is_ready());
  auto while_alive = InstanceLock::acquire(folder_);
  ASSERT_FALSE(while_alive);
  EXPECT_EQ(while_alive.error().kind, SingleInstanceError::Kind::held_elsewhere);

  ASSERT_EQ(::kill(child_, SIGKILL), 0);
  EXPECT_EQ(wait_child(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(folder_ / kInstanceLockName));
  ASSERT_TRUE(std::filesystem::exists(folder_ / kCommandSocketName));

  take_lock();
  start_io();
  start_channel(echo_or_fail);
  CommandSocketClient client = connect();
  ASSERT_TRUE(client.send_line(R"({"type":"invoke","id":1,"command":"echo"})"));
  EXPECT_EQ(next_message(client)["ok"], true);
}

// A launch while the running instance ends: told so over the socket, or
// finding no socket at all, it waits for the lock and then holds it; the
// running instance never takes the launch it could no longer serve.
TEST_F(ChannelFixture, LaunchDuringExitWaitsForTheLockAndThenHoldsIt) {
  std::atomic<int> shown{0};
  shell_->set_second_instance_handler([&](Shell&, const std::vector<std::string>&, const std::string&) { ++shown; });
  std::thread loop([&] { (void)shell_->run(nullptr); });
  start_channel(echo_or_fail);
  shell_->begin_exit();
  for (const bool socket_gone : {false, true}) {
    SCOPED_TRACE(socket_gone ? "no socket" : "socket says exiting");
    if (socket_gone) channel_.reset();
    std::vector<bool> told;
    std::thread exiting_instance([&] {
      std::this_thread::sleep_for(1500ms);
      lock_.reset();
    });
    auto launch = launch_or_hand_over(folder_, {}, "/", [&](bool exiting) { told.push_back(exiting); });
    exiting_instance.join();
    ASSERT_TRUE(launch) << launch.error().message;
    EXPECT_FALSE(launch->handed_over());
    // Held: no other launch takes it now.
    EXPECT_EQ(InstanceLock::acquire(folder_).error().kind, SingleInstanceError::Kind::held_elsewhere);
    EXPECT_EQ(told, std::vector<bool>{!socket_gone});
    lock_.emplace(std::move(*launch->lock));
  }
  EXPECT_EQ(shown.load(), 0);
  shell_->exit(0);
  loop.join();
}

// An exit that never ends: the launch gives up after its wait, saying the
// instance is still exiting, and takes nothing.
TEST_F(ChannelFixture, LaunchGivesUpOnAnExitThatDoesNotEnd) {
  start_channel(echo_or_fail);
  shell_->begin_exit();
  auto launch = launch_or_hand_over(folder_, {}, "/", {}, LaunchWaits{300ms, 2s});
  ASSERT_FALSE(launch);
  EXPECT_EQ(launch.error().kind, SingleInstanceError::Kind::exiting);
  EXPECT_NE(launch.error().message.find("still exiting after"), std::string::npos) << launch.error().message;
}

}  // namespace
}  // namespace ombrix::platform::testing
