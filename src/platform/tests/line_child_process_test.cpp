#include "platform/line_child_process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/scripted_process.h"

namespace ombrix::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The worker is joined by one socket on its input and output, leads its own
// group, dies with the thread that started it and starts with clean signals;
// its replies come back line by line, and an exit ends it for good.
TEST(LineChildProcess, ReadsRepliesFromTheSharedSocketUntilTheChildIsGone) {
  platform::ScriptedProcessSpawner spawner;
  spawner.script({"{\"id\":1}\n{\"id\":2}\n", "", platform::ExitStatus{0, 0}, {}});
  auto child = LineChildProcess::spawn({"node", "worker.mjs"}, spawner);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child->read_line(1024, Clock::now() + 5s), "{\"id\":1}");
  EXPECT_EQ(*child->read_line(1024, Clock::now() + 5s), "{\"id\":2}");
  EXPECT_EQ(child->read_line(1024, Clock::now() + 5s).error().kind, LineChildError::Kind::Closed);
  EXPECT_FALSE(child->alive());
  EXPECT_EQ(child->write_all("{}\n", Clock::now() + 1s).error().kind, LineChildError::Kind::Closed);

  const std::vector<platform::SpawnOptions> spawned = spawner.spawned();
  ASSERT_EQ(spawned.size(), 1u);
  const platform::SpawnOptions& options = spawned[0];
  EXPECT_EQ(options.argv, (std::vector<std::string>{"node", "worker.mjs"}));
  EXPECT_EQ(options.stdin_stream, platform::ChildStream::socket);
  EXPECT_EQ(options.stdout_stream, platform::ChildStream::socket);
  EXPECT_EQ(options.stderr_stream, platform::ChildStream::null);
  EXPECT_TRUE(options.search_path && options.own_process_group && options.reset_signals &&
              options.close_other_fds && !options.environment);
  EXPECT_EQ(options.parent_death_signal, SIGKILL);

  // A worker still running is killed with its handle.
  spawner.script({"", "", std::nullopt, {}});
  auto running = LineChildProcess::spawn({"node"}, spawner);
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->alive());
  running->kill();
  EXPECT_FALSE(running->alive());
  EXPECT_EQ(spawner.signals(), std::vector<int>{SIGKILL});

  spawner.script_failure({platform::SpawnError::Kind::Start, "start node: No such file or directory", ENOENT});
  auto missing = LineChildProcess::spawn({"node"}, spawner);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LineChildError::Kind::Spawn);
  EXPECT_EQ(missing.error().message, "start node: No such file or directory");
}

}  // namespace
}  // namespace ombrix::platform
