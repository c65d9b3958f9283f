// The coroutine reader-writer lock: readers share, writers exclude, waiters
// are served in arrival order, and an aborted wait leaves no trace.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/engine/async_lock.h"
#include "platform/task.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<void> pause(std::chrono::milliseconds span) {
  asio::steady_timer timer(co_await asio::this_coro::executor, span);
  co_await timer.async_wait(asio::use_awaitable);
}

// Takes the lock, notes when it got it and when it let go.
asio::awaitable<void> hold(AsyncRwLock& lock, bool exclusive, std::string name, std::chrono::milliseconds span,
                           std::vector<std::string>& log) {
  AsyncRwLock::Guard guard;
  if (exclusive) {
    guard = co_await lock.lock();
  } else {
    guard = co_await lock.lock_shared();
  }
  log.push_back("+" + name);
  co_await pause(span);
  log.push_back("-" + name);
}

TEST(AsyncRwLock, ReadersShareWritersExcludeAndArrivalOrderHolds) {
  asio::io_context context;
  AsyncRwLock lock;
  std::vector<std::string> log;
  asio::co_spawn(context, hold(lock, false, "r1", 20ms, log), asio::detached);
  asio::co_spawn(context, hold(lock, false, "r2", 20ms, log), asio::detached);
  asio::co_spawn(context, hold(lock, true, "w", 10ms, log), asio::detached);
  // Arrives after the writer: waits for it although only readers hold now.
  asio::co_spawn(context, hold(lock, false, "r3", 1ms, log), asio::detached);
  context.run();
  EXPECT_EQ(log, (std::vector<std::string>{"+r1", "+r2", "-r1", "-r2", "+w", "-w", "+r3", "-r3"}));
  EXPECT_FALSE(lock.held_exclusively());
  EXPECT_EQ(lock.waiting(), 0u);
}

TEST(AsyncRwLock, TryLockOnlyWhenFree) {
  AsyncRwLock lock;
  auto first = lock.try_lock();
  EXPECT_TRUE(first.owns());
  EXPECT_FALSE(lock.try_lock().owns());
  first.release();
  EXPECT_TRUE(lock.try_lock().owns());
}

// Takes a shared hold and keeps it until `release` is cancelled, so the test
// and not the scheduler decides when it lets go.
asio::awaitable<void> hold_until(AsyncRwLock& lock, std::string name, asio::steady_timer& release,
                                 std::vector<std::string>& log) {
  auto guard = co_await lock.lock_shared();
  log.push_back("+" + name);
  boost::system::error_code ignored;
  co_await release.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  log.push_back("-" + name);
}

// Runs the context one handler at a time until `done` holds (or ten seconds).
template <typename Done>
void run_until(asio::io_context& context, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done() && std::chrono::steady_clock::now() < deadline) context.run_one_for(10ms);
}

TEST(AsyncRwLock, AnAbortedWaitLeavesTheQueueAndLetsLaterReadersIn) {
  asio::io_context context;
  AsyncRwLock lock;
  std::vector<std::string> log;
  asio::steady_timer release_r1(context, asio::steady_timer::time_point::max());
  asio::co_spawn(context, hold_until(lock, "r1", release_r1, log), asio::detached);
  auto writer = spawn_task(context.get_executor(), hold(lock, true, "w", 1ms, log));
  asio::co_spawn(context, hold(lock, false, "r2", 1ms, log), asio::detached);
  run_until(context, [&] { return lock.waiting() == 2u; });
  EXPECT_EQ(lock.waiting(), 2u);
  writer.abort();
  // With the writer gone, r2 joins r1, which still holds.
  run_until(context, [&] { return log.size() == 3u; });
  release_r1.cancel();
  context.run();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_EQ(log, (std::vector<std::string>{"+r1", "+r2", "-r2", "-r1"}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_lock().owns());
}

}  // namespace
}  // namespace ombrix::knowledge
