#pragma once
// The update operations as the front end and the start-up see them: the
// check (silent at start, shown on request), installation with its desktop
// preparation, download and hand-off, and dismissal. Each waits on the
// backend through a thread of its own, bounded by its time limit, and
// records every outcome in the update state.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>

#include <condition_variable>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/error_envelope.h"
#include "core/result.h"
#include "updates/update_state.h"

namespace ombrix::updates {

struct UpdateTimeLimits {
  std::chrono::steady_clock::duration startup_check = std::chrono::seconds(15);
  std::chrono::steady_clock::duration check = std::chrono::seconds(20);
  std::chrono::steady_clock::duration coordination = UpdateState::kCoordinationTimeLimit;
  std::chrono::steady_clock::duration download = std::chrono::seconds(900);
};

// The backend's blocking network work, on threads lent for it alone, so
// that a slow download holds none of the runtime's or the command pool's
// threads. Going away aborts every transfer still running and waits for it.
// Any thread may call; REQUIRES: `threads` runs what is posted to it until
// this object has gone.
class UpdateWorkers {
 public:
  explicit UpdateWorkers(boost::asio::any_io_executor threads, UpdateTimeLimits limits = {},
                         std::chrono::system_clock::time_point (*now)() = nullptr);
  ~UpdateWorkers();
  UpdateWorkers(const UpdateWorkers&) = delete;
  UpdateWorkers& operator=(const UpdateWorkers&) = delete;

  // Runs `work` on a worker thread and waits for it at most `limit`. False
  // when the limit passed first: the work's abort flag is then set and its
  // result is dropped when it ends.
  boost::asio::awaitable<bool> run(std::chrono::steady_clock::duration limit,
                                   std::function<void(const std::atomic<bool>& abort)> work);

  // Aborts every transfer still running and waits for it to end; later work
  // is refused at once. Must run while the runtime whose coroutines await
  // them still exists.
  void shut_down();

  const UpdateTimeLimits& limits() const { return limits_; }
  std::chrono::system_clock::time_point now() const;

 private:
  UpdateTimeLimits limits_;
  std::chrono::system_clock::time_point (*now_)();
  boost::asio::any_io_executor threads_;
  std::mutex mutex_;  // guards running_, posted_ and shut_down_
  std::condition_variable ended_;
  std::set<std::shared_ptr<std::atomic<bool>>> running_;
  std::size_t posted_ = 0;  // work posted and not yet ended
  bool shut_down_ = false;
};

// Awaits `operation` for at most `limit`; absent when the limit passed (the
// operation then goes on unobserved).
boost::asio::awaitable<std::optional<std::optional<UpdateErrorKind>>> await_preparation(
    std::shared_ptr<UpdateCoordinator> coordinator, std::chrono::steady_clock::duration limit);

// A check under `limit`, recorded in the state; silent records a failure
// only by its time.
boost::asio::awaitable<void> run_update_check(std::shared_ptr<UpdateState> state, UpdateWorkers& workers,
                                              std::chrono::steady_clock::duration limit, bool silent);

// At most once per process, silently, when the platform is supported.
boost::asio::awaitable<void> run_startup_update_check(std::shared_ptr<UpdateState> state,
                                                      std::shared_ptr<UpdateWorkers> workers);

// The bodies of app_update_check and app_update_install; each answers with
// the status afterwards. Install refuses an intent other than "install" or
// "dismiss" without touching the state.
boost::asio::awaitable<UpdateStatus> app_update_check(std::shared_ptr<UpdateState> state,
                                                      std::shared_ptr<UpdateWorkers> workers);
boost::asio::awaitable<Result<UpdateStatus, ErrorEnvelope>> app_update_install(
    std::shared_ptr<UpdateState> state, std::shared_ptr<UpdateWorkers> workers, std::string intent);

}  // namespace ombrix::updates
