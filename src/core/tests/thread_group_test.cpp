#include "core/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

namespace ombrix {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Work that blocks until it is let go, as a tunnel start waits for its client.
struct Gate {
  std::mutex mutex;
  std::condition_variable opened_cv;
  bool opened = false;
  void open() {
    {
      std::lock_guard lock(mutex);
      opened = true;
    }
    opened_cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex);
    opened_cv.wait(lock, [&] { return opened; });
  }
};

TEST(ThreadGroup, WaitsAreBoundedAndEndedWorkIsJoined) {
  auto gate = std::make_shared<Gate>();
  std::atomic<int> finished{0};
  ThreadGroup group;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(group.start([gate, &finished] {
    gate->wait();
    ++finished;
  }));
  EXPECT_EQ(group.running(), 3u);
  const auto begun = Clock::now();
  EXPECT_FALSE(group.join_until(begun + 50ms));
  EXPECT_LT(Clock::now() - begun, 2s);
  gate->open();
  EXPECT_TRUE(group.join_until(Clock::now() + 10s));
  EXPECT_EQ(finished.load(), 3);
  EXPECT_EQ(group.running(), 0u);
  // Captures are released once the work ended: the gate is ours alone again.
  EXPECT_EQ(gate.use_count(), 1);
}

TEST(ThreadGroup, AClosedGroupDropsWorkUnrun) {
  ThreadGroup group;
  group.close();
  auto held = std::make_shared<int>(0);
  bool ran = false;
  EXPECT_FALSE(group.start([held, &ran] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(ThreadGroup, DestructionWaitsForWorkOnlyUpToItsLimit) {
  std::atomic<bool> done{false};
  {
    ThreadGroup group(10s);
    ASSERT_TRUE(group.start([&] {
      std::this_thread::sleep_for(100ms);
      done = true;
    }));
  }
  EXPECT_TRUE(done.load()) << "the group went before its work ended";

  // Work that never ends on its own holds the gate itself, so the group may go.
  auto gate = std::make_shared<Gate>();
  const auto begun = Clock::now();
  {
    ThreadGroup group(50ms);
    ASSERT_TRUE(group.start([gate] { gate->wait(); }));
  }
  EXPECT_LT(Clock::now() - begun, 5s);
  gate->open();
}

// Work that touches its owner is joined without a limit, so the owner's
// members outlive it even when it runs past any shutdown limit.
TEST(ThreadGroup, JoinWaitsForWorkWithoutALimit) {
  std::atomic<int> finished{0};
  ThreadGroup group(1ms);
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(group.start([&finished] {
    std::this_thread::sleep_for(100ms);
    ++finished;
  }));
  group.join();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(group.running(), 0u);
}

// A thread still running when its group goes is never detached: it stays
// counted until it ends, and the next thread let go joins it.
TEST(ThreadGroup, WorkOutlivingItsGroupIsKeptUntilItEnds) {
  // Every thread let go earlier in this process ends on its own; each group
  // that goes joins the ones that ended.
  const auto settle = [] {
    const auto deadline = Clock::now() + 10s;
    while (ThreadGroup::outliving_count() > 0 && Clock::now() < deadline) {
      { ThreadGroup empty; }
      std::this_thread::sleep_for(5ms);
    }
  };
  settle();
  ASSERT_EQ(ThreadGroup::outliving_count(), 0u);
  auto gate = std::make_shared<Gate>();
  {
    ThreadGroup group(20ms);
    ASSERT_TRUE(group.start([gate] { gate->wait(); }));
  }
  EXPECT_EQ(ThreadGroup::outliving_count(), 1u);
  gate->open();
  settle();
  EXPECT_EQ(ThreadGroup::outliving_count(), 0u);
  EXPECT_EQ(gate.use_count(), 1);
}

// The last owner of the group may be the work itself: it cannot wait for its
// own thread.
TEST(ThreadGroup, AGroupReleasedByItsOwnWorkEnds) {
  auto group = std::make_shared<ThreadGroup>(5s);
  std::atomic<bool> released{false};
  auto gate = std::make_shared<Gate>();
  ASSERT_TRUE(group->start([group_ref = group, gate, &released]() mutable {
    gate->wait();
    group_ref.reset();  // the group's destructor runs on this thread
    released = true;
  }));
  group.reset();
  gate->open();
  const auto deadline = Clock::now() + 10s;
  while (!released.load() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(released.load());
}

}  // namespace
}  // namespace ombrix
