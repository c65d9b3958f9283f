/*
 * Grants shared or exclusive holds to coroutines, with a short-held mutex guarding the reader
 * count, the writer flag and the queue. acquire() takes a free lock at once or queues a waiter and
 * suspends on its channel. A release passes the lock straight to the waiters at the front,
 * recording their holds before waking them. A Guard keeps a plain pointer to its lock, so the lock
 * must outlive it.
 */
#include "knowledge/engine/async_lock.h"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ombrix::knowledge {

namespace asio = boost::asio;

struct AsyncRwLock::Waiter {
  Waiter(const asio::any_io_executor& executor, bool exclusive_wait) : wake(executor, 1), exclusive(exclusive_wait) {}
  // One message: the lock is now the waiter's. Thread-safe, and a message
  // sent before the waiter listens is kept.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
  bool exclusive;
  // Written and read under the lock's `mutex_`.
  bool granted = false;
};

AsyncRwLock::Guard& AsyncRwLock::Guard::operator=(Guard&& other) noexcept {
  // Without this test, assigning a guard to itself would give up its hold.
  if (this != &other) {
    release();
    lock_ = other.lock_;
    exclusive_ = other.exclusive_;
    other.lock_ = nullptr;
  }
  return *this;
}

void AsyncRwLock::Guard::release() {
  if (lock_ == nullptr) return;
  // Cleared before the call, so a later release() or the destructor does nothing.
  auto* lock = std::exchange(lock_, nullptr);
  lock->release(exclusive_);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock() { return acquire(true); }
asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared() { return acquire(false); }

AsyncRwLock::Guard AsyncRwLock::try_lock() {
  std::lock_guard hold(mutex_);
  // The queue is checked as well, so this call cannot overtake a waiter. On refusal the guard is
  // empty and owns() is false.
  if (!queue_.empty() || !can_take_locked(true)) return Guard();
  take_locked(true);
  return Guard(this, true);
}

std::size_t AsyncRwLock::waiting() const {
  std::lock_guard hold(mutex_);
  return queue_.size();
}

bool AsyncRwLock::held_exclusively() const {
  std::lock_guard hold(mutex_);
  return writer_;
}

// Looks at holders only; callers hold `mutex_` and apply the queue order themselves.
bool AsyncRwLock::can_take_locked(bool exclusive) const { return exclusive ? (!writer_ && readers_ == 0) : !writer_; }

void AsyncRwLock::take_locked(bool exclusive) {
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
}

// Called with `mutex_` held. The hold is taken on the waiter's behalf here, so no newcomer can
// slip in before it resumes. With reader, reader, writer, reader queued on a free lock, the first
// two are granted and the loop stops at the writer.
void AsyncRwLock::wake_locked(std::deque<std::shared_ptr<Waiter>>& woken) {
  while (!queue_.empty() && can_take_locked(queue_.front()->exclusive)) {
    auto next = std::move(queue_.front());
    queue_.pop_front();
    take_locked(next->exclusive);
    next->granted = true;
    woken.push_back(std::move(next));
  }
}

void AsyncRwLock::release(bool exclusive) {
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard hold(mutex_);
    if (exclusive) {
      writer_ = false;
    } else if (readers_ > 0) {
      --readers_;
    }
    wake_locked(woken);
  }
  // Sent once the mutex is free. A waiter leaves the queue when granted, so it gets one message at
  // most and the channel's single slot suffices.
  for (const auto& waiter : woken) waiter->wake.try_send(boost::system::error_code{});
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::acquire(bool exclusive) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  {
    // This scope must close before the wait below: a mutex held across a suspension would block
    // other threads, and the coroutine may resume on a different one.
    std::lock_guard hold(mutex_);
    if (queue_.empty() && can_take_locked(exclusive)) {
      take_locked(exclusive);
      co_return Guard(this, exclusive);
    }
    waiter = std::make_shared<Waiter>(executor, exclusive);
    queue_.push_back(waiter);
  }
  (void)co_await waiter->wake.async_receive(asio::as_tuple(asio::use_awaitable));
  // as_tuple returns an aborted receive as a value instead of throwing, so this part runs either
  // way, and `granted` tells how the wait ended.
  std::deque<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard hold(mutex_);
    // Granted also covers a cancellation that raced the grant: the lock is
    // ours and the guard hands it back.
    if (waiter->granted) co_return Guard(this, exclusive);
    // Not granted means still queued. If a reader holds the lock and a writer then a reader wait,
    // removing the writer lets the second reader in at once.
    std::erase(queue_, waiter);
    // A writer that gave up may have been all that held back the readers
    // behind it.
    wake_locked(woken);
  }
  for (const auto& next : woken) next->wake.try_send(boost::system::error_code{});
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace ombrix::knowledge
