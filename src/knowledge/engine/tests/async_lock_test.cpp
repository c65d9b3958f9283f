// The coroutine reader-writer lock: readers share, writers exclude, waiters
// are served in arrival order, and an aborted wait leaves no trace.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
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

TEST(AsyncRwLock, AnAbortedWaitLeavesTheQueueAndLetsLaterReadersIn) {
  asio::io_context context;
  AsyncRwLock lock;
  std::vector<std::string> log;
  asio::co_spawn(context, hold(lock, false, "r1", 30ms, log), asio::detached);
  auto writer = spawn_task(context.get_executor(), hold(lock, true, "w", 1ms, log));
  asio::co_spawn(context, hold(lock, false, "r2", 1ms, log), asio::detached);
  context.run_for(10ms);
  EXPECT_EQ(lock.waiting(), 2u);
  writer.abort();
  context.run();
  EXPECT_TRUE(writer.is_finished());
  EXPECT_EQ(log, (std::vector<std::string>{"+r1", "+r2", "-r2", "-r1"}));
  EXPECT_EQ(lock.waiting(), 0u);
  EXPECT_TRUE(lock.try_lock().owns());
}

}  // namespace
}  // namespace ombrix::knowledge
