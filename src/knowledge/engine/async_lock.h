#pragma once
// A reader-writer lock for coroutines: waiting suspends the coroutine, never
// a thread. Waiters are served in arrival order (a writer waiting blocks later
// readers), so a stream of readers cannot starve a writer. A wait aborted by
// the task's cancellation throws operation_aborted and leaves the queue as if
// it had never waited.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>

namespace ombrix::knowledge {

class AsyncRwLock {
 public:
  // Releases its hold when it goes away; empty after a move.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : lock_(other.lock_), exclusive_(other.exclusive_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { release(); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool owns() const { return lock_ != nullptr; }
    void release();

   private:
    friend class AsyncRwLock;
    Guard(AsyncRwLock* lock, bool exclusive) : lock_(lock), exclusive_(exclusive) {}
    AsyncRwLock* lock_ = nullptr;
    bool exclusive_ = false;
  };

  AsyncRwLock() = default;
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  boost::asio::awaitable<Guard> lock();
  boost::asio::awaitable<Guard> lock_shared();
  // Takes the lock only when nobody holds or waits for it.
  Guard try_lock();

  // Holders and waiters at this moment, for tests and diagnostics.
  std::size_t waiting() const;
  bool held_exclusively() const;

 private:
  struct Waiter;
  boost::asio::awaitable<Guard> acquire(bool exclusive);
  bool can_take_locked(bool exclusive) const;
  void take_locked(bool exclusive);
  void release(bool exclusive);
  void wake_locked(std::deque<std::shared_ptr<Waiter>>& woken);

  mutable std::mutex mutex_;
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::deque<std::shared_ptr<Waiter>> queue_;
};

}  // namespace ombrix::knowledge
