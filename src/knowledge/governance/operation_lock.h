#pragma once
// An asynchronous mutex: waiters queue in arrival order and suspend without
// holding a thread; unlocking hands the lock straight to the next waiter.
// It is bound to no executor (each waiter resumes on its own), so one lock
// can outlive any particular io_context and serve several.

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ombrix::knowledge {

class OperationLock {
 public:
  // Releases the lock when it goes away.
  class Guard {
   public:
    explicit Guard(OperationLock* lock) : lock_(lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (lock_ != nullptr) lock_->unlock();
    }

   private:
    OperationLock* lock_;
  };

  // Completes once the lock is held.
  boost::asio::awaitable<Guard> lock() {
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::function<void()> resume = [shared] {
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, std::move(*shared));
          };
          {
            std::lock_guard lock(mutex_);
            if (held_) {
              waiters_.push_back(std::move(resume));
              return;
            }
            held_ = true;
          }
          resume();
        },
        boost::asio::use_awaitable);
    co_return Guard(this);
  }

 private:
  void unlock() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::function<void()>> waiters_;
};

// The lock of each document and operation, shared by every caller that
// holds its handle. An entry lives only while some caller holds the handle:
// a library ingests each document once, so locks kept for every document
// ever seen grew with the library (most of a kilobyte each) and were never
// taken again. Any thread; a handle may outlive the table.
class OperationLocks {
 public:
  OperationLocks() : table_(std::make_shared<Table>()) {}

  // The lock of `operation` on `doc_id`: the one other holders have, or a
  // new one when nobody holds it.
  std::shared_ptr<OperationLock> lock_for(std::string_view doc_id, std::string_view operation);
  // Entries held by some caller.
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  struct Table {
    std::mutex mutex;
    std::map<Key, std::weak_ptr<OperationLock>> entries;
  };
  std::shared_ptr<Table> table_;
};

}  // namespace ombrix::knowledge
