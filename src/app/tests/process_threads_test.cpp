/*
 * Checks how threads are shared out by core count and how model lanes are lent against a fixed
 * share. A lane is lent by calling the function that model_lanes() returns, counts as lent while
 * its pointer lives, and is given back when that pointer is reset.
 */
#include "app/process_threads.h"

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

TEST(ThreadBudget, SharesFollowTheCoreCount) {
  struct Case {
    unsigned cores;
    std::size_t total;
  };
  // runtime + max(4, R) + R + C + 22, with C = max(1, cores), R = max(3, C).
  const Case cases[] = {{0, 34}, {1, 34}, {2, 35}, {4, 40}, {15, 79}, {64, 226}};
  for (const auto& c : cases) {
    const ThreadBudget budget = thread_budget(c.cores);
    EXPECT_EQ(budget.total(), c.total) << c.cores;
    EXPECT_EQ(budget.knowledge_library, std::max<std::size_t>(3, c.cores)) << c.cores;
    EXPECT_GE(budget.blocking, budget.knowledge_library) << c.cores;
  }
}

TEST(ProcessThreads, LanesBeyondTheShareAreRefusedUntilOneGoes) {
  ThreadBudget budget = thread_budget(2);
  // Fixing the share at 2 makes the third request fail whatever the core count gives.
  budget.model_lanes = 2;
  ProcessThreads threads(budget);
  const inference::ModelLanes lanes = threads.model_lanes();
  auto first = lanes();
  auto second = lanes();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  auto third = lanes();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error(), "no thread is left for another local model: 2 are loaded");
  EXPECT_EQ(threads.lanes_lent(), 2u);

  // Work posted to a lane runs on its one thread, and what is still queued
  // when the lane goes runs before its thread ends.
  std::promise<std::thread::id> ran_on;
  boost::asio::post((*first)->thread(), [&] { ran_on.set_value(std::this_thread::get_id()); });
  // Waiting on the future also keeps ran_on alive until the posted task has set it.
  EXPECT_NE(ran_on.get_future().get(), std::this_thread::get_id());
  bool queued_ran = false;
  boost::asio::post((*first)->thread(), [&] { queued_ran = true; });
  first->reset();
  EXPECT_TRUE(queued_ran);
  EXPECT_EQ(threads.lanes_lent(), 1u);
  // The freed place can be lent again.
  EXPECT_TRUE(lanes());
}

TEST(ProcessThreads, ALaneMayOutliveItsOwner) {
  std::unique_ptr<inference::ModelLane> lane;
  {
    ProcessThreads threads(thread_budget(1));
    auto lent = threads.model_lanes()();
    ASSERT_TRUE(lent);
    // Moving the pointer out keeps the lane alive when lent and threads are destroyed at the
    // brace.
    lane = std::move(lent).value();
  }
  std::promise<int> answered;
  boost::asio::post(lane->thread(), [&] { answered.set_value(7); });
  EXPECT_EQ(answered.get_future().get(), 7);
  lane.reset();
}

}  // namespace
}  // namespace ombrix::app
