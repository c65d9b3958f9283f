#pragma once
// The two waiting primitives of the knowledge runtime: a latest-value
// channel (one current value with a version; receivers wait for a newer
// version and may miss intermediate values) and a one-permit mutex that a
// coroutine can hold across awaits.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix::knowledge::runtime {

// Any thread may publish, read or wait; receivers wait as coroutines on
// their own executor and are woken through a channel that lives only while
// they wait. The value and its version are guarded by one reader-writer
// lock; waking never runs a receiver on the publishing thread.
template <typename T>
class LatestValue {
  using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Shared {
    explicit Shared(T initial) : value(std::move(initial)) {}
    mutable std::shared_mutex lock;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::mutex waiters_mutex;
    std::vector<std::weak_ptr<WakeChannel>> waiters;

    void wake_all() {
      std::lock_guard guard(waiters_mutex);
      std::erase_if(waiters, [](const std::weak_ptr<WakeChannel>& weak) {
        auto channel = weak.lock();
        if (!channel) return true;
        // A full buffer already holds a wake-up; one is enough.
        (void)channel->try_send(boost::system::error_code{});
        return false;
      });
    }
  };

 public:
  explicit LatestValue(T initial) : shared_(std::make_shared<Shared>(std::move(initial))) {}

  // Replaces the value and wakes every receiver. Ignored once closed.
  void publish(T value) {
    {
      std::unique_lock guard(shared_->lock);
      if (shared_->closed) return;
      shared_->value = std::move(value);
      ++shared_->version;
    }
    shared_->wake_all();
  }

  // Ends every receiver's wait once it has seen the last value.
  void close() {
    {
      std::unique_lock guard(shared_->lock);
      shared_->closed = true;
    }
    shared_->wake_all();
  }

  T current() const {
    std::shared_lock guard(shared_->lock);
    return shared_->value;
  }

  std::uint64_t version() const {
    std::shared_lock guard(shared_->lock);
    return shared_->version;
  }

  class Receiver {
   public:
    // Waits until a version newer than the last one seen is published;
    // false when the channel was closed with nothing new. The value current
    // at subscription counts as seen.
    boost::asio::awaitable<bool> changed() {
      if (!wake_) {
        auto executor = co_await boost::asio::this_coro::executor;
        wake_ = std::make_shared<WakeChannel>(executor, 1);
        std::lock_guard guard(shared_->waiters_mutex);
        shared_->waiters.push_back(wake_);
      }
      while (true) {
        {
          std::shared_lock guard(shared_->lock);
          if (shared_->version != seen_) {
            seen_ = shared_->version;
            co_return true;
          }
          if (shared_->closed) co_return false;
        }
        co_await wake_->async_receive(boost::asio::use_awaitable);
      }
    }

    // A copy of the current value, taken under the read lock.
    T borrow() const {
      std::shared_lock guard(shared_->lock);
      return shared_->value;
    }

   private:
    friend class LatestValue;
    explicit Receiver(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {
      std::shared_lock guard(shared_->lock);
      seen_ = shared_->version;
    }
    std::shared_ptr<Shared> shared_;
    std::uint64_t seen_ = 0;
    std::shared_ptr<WakeChannel> wake_;
  };

  Receiver subscribe() const { return Receiver(shared_); }

 private:
  std::shared_ptr<Shared> shared_;
};

// One permit; waiting coroutines queue in order. A waiter's wake-up channel
// exists only while it waits, so the mutex itself holds nothing of any
// executor and may outlive the runtime's io_context. Coroutines on any
// executor may lock it; the guard releases the permit on whichever thread
// it is dropped, handing it to the first waiter in line.
class AsyncMutex {
  using WakeChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (owner_ != nullptr) std::exchange(owner_, nullptr)->unlock();
    }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  boost::asio::awaitable<Guard> lock() {
    auto executor = co_await boost::asio::this_coro::executor;
    std::shared_ptr<WakeChannel> wake;
    {
      std::lock_guard guard(mutex_);
      if (!locked_) {
        locked_ = true;
        co_return Guard(this);
      }
      wake = std::make_shared<WakeChannel>(executor, 1);
      waiters_.push_back(wake);
    }
    std::exception_ptr stopped;
    try {
      co_await wake->async_receive(boost::asio::use_awaitable);
    } catch (...) {
      stopped = std::current_exception();
    }
    if (stopped) {
      // A waiter stopped while waiting passes on a permit it was handed.
      bool still_queued = false;
      {
        std::lock_guard guard(mutex_);
        auto it = std::find(waiters_.begin(), waiters_.end(), wake);
        still_queued = it != waiters_.end();
        if (still_queued) waiters_.erase(it);
      }
      if (!still_queued) unlock();
      std::rethrow_exception(stopped);
    }
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::shared_ptr<WakeChannel> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    (void)next->try_send(boost::system::error_code{});
  }

  std::mutex mutex_;
  bool locked_ = false;
  std::deque<std::shared_ptr<WakeChannel>> waiters_;
};

}  // namespace ombrix::knowledge::runtime
