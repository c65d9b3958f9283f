#pragma once
// An asynchronous mutex: waiters queue in order and suspend without holding
// a thread. A one-slot channel is the lock: sending fills the slot (waiting
// while it is full), receiving empties it and admits the next sender.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace ombrix::knowledge {

class OperationLock {
 public:
  // Releases the lock when it goes away.
  class Guard {
   public:
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    OperationLock* lock_;
  };

  template <typename Executor>
  explicit OperationLock(const Executor& executor) : slot_(executor, 1) {}

  // Completes once the lock is held. An aborted wait throws and holds nothing.
  boost::asio::awaitable<Guard> lock() {
    co_await slot_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    slot_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slot_;
};

}  // namespace ombrix::knowledge
