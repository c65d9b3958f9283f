#include "core/bounded_wait.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace ombrix {
namespace {

using namespace std::chrono_literals;

TEST(BoundedWait, AnswersInTimeExpiresTypedAndPassesExceptionsOn) {
  std::promise<int> answered;
  auto in_time = answered.get_future();
  std::thread worker([&] {
    std::this_thread::sleep_for(20ms);
    answered.set_value(7);
  });
  auto value = get_within(in_time, 10s, "quick work");
  worker.join();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 7);

  // Work that never answers: the waiter is let go with the typed error.
  std::promise<int> never;
  auto stalled = never.get_future();
  const auto start = std::chrono::steady_clock::now();
  auto expired = get_within(stalled, 50ms, "stalled work");
  ASSERT_FALSE(expired);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(expired.error().limit, 50ms);
  EXPECT_EQ(expired.error().message(), "stalled work did not answer within 50 ms");

  std::promise<int> failing;
  auto failed = failing.get_future();
  failing.set_exception(std::make_exception_ptr(std::runtime_error("stopped")));
  EXPECT_THROW((void)get_within(failed, 1s, "failing work"), std::runtime_error);
}

}  // namespace
}  // namespace ombrix
