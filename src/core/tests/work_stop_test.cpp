#include "core/work_stop.h"

#include <gtest/gtest.h>

#include <thread>

namespace ombrix {
namespace {

// A check answers for its own span and thread only; once it has said stop
// it keeps saying so without asking again (readers below must agree), an
// outer stop reaches the inner span, and the outer check is back in force
// when the inner one ends.
TEST(WorkStop, AnswersForItsSpanAndThreadAndStaysStoppedOnceStopped) {
  EXPECT_FALSE(work_stop_requested());
  bool outer_says = false;
  int inner_asked = 0;
  bool inner_says = false;
  {
    const ScopedWorkStop outer([&] { return outer_says; });
    EXPECT_FALSE(work_stop_requested());
    {
      const ScopedWorkStop inner([&] {
        ++inner_asked;
        return inner_says;
      });
      EXPECT_FALSE(work_stop_requested());
      inner_says = true;
      EXPECT_TRUE(work_stop_requested());
      inner_says = false;
      EXPECT_TRUE(work_stop_requested()) << "a stop was taken back";
      EXPECT_EQ(inner_asked, 2);
      bool other_thread_stopped = true;
      std::thread([&] { other_thread_stopped = work_stop_requested(); }).join();
      EXPECT_FALSE(other_thread_stopped);
    }
    EXPECT_FALSE(work_stop_requested()) << "the inner stop outlived its span";
    {
      const ScopedWorkStop inner([] { return false; });
      outer_says = true;
      EXPECT_TRUE(work_stop_requested()) << "the outer stop did not reach the inner span";
    }
  }
  EXPECT_FALSE(work_stop_requested());
  const ScopedWorkStop empty(nullptr);
  EXPECT_FALSE(work_stop_requested());
}

}  // namespace
}  // namespace ombrix
