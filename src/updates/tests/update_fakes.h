/*
 * Lets a test choose the outcome of each update stage and look into the stages while they run. A
 * test sets the public fields before it starts a command; the overridden methods read them, call
 * the hooks and record what was asked of them. The backend blocks its thread and watches an abort
 * flag, while the coordinator is a coroutine and waits on a timer.
 */
#pragma once
// Scripted stand-ins for the update backend, the desktop coordinator and
// the dismissed-version store, and a way to run one update coroutine.

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "updates/update_state.h"

namespace ombrix::updates::testing {

// Runs `body` to its end on a context of its own.
template <typename T>
T run_to_end(boost::asio::awaitable<T> body) {
  boost::asio::io_context io;
  // Optional, so that T needs no default constructor. If the body throws, the handler's rethrow
  // leaves io.run() and the empty value is never read.
  std::optional<T> result;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(body)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return std::move(*result);
}

// Separate overload because std::optional cannot hold void.
inline void run_to_end(boost::asio::awaitable<void> body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
}

// Returns only once the flag is set, so a hanging script needs a time limit that expires.
inline void wait_for_abort(const std::atomic<bool>& abort) {
  while (!abort.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

class ScriptedBackend final : public UpdateBackend {
 public:
  CheckOutcome check(const std::atomic<bool>& abort) override {
    ++checks;
    if (check_hangs) {
      wait_for_abort(abort);
      return UpdateErrorKind::Network;
    }
    return check_outcome;
  }
  Result<std::string, UpdateErrorKind> download(const UpdateOffer& offer, const DownloadProgress& progress,
                                                const std::atomic<bool>& abort) override {
    // Recorded before the script can hang or fail, so refused downloads are listed as well.
    downloaded.push_back(offer);
    for (std::uint8_t p : progress_steps) {
      // Reported before the hook runs, so a hook that reads the status can already see this step.
      progress(p);
      if (during_download) during_download(p);
    }
    if (download_hangs) wait_for_abort(abort);
    if (download_failure) return make_err(*download_failure);
    return offer.version;
  }
  Status<UpdateErrorKind> install() override {
    ++installs;
    // Runs before the scripted failure is returned, so the hook is called for failing
    // installations too.
    if (during_install) during_install();
    if (install_failure) return make_err(*install_failure);
    return Unit{};
  }

  CheckOutcome check_outcome = NoNewerRelease{};
  bool check_hangs = false;
  std::vector<std::uint8_t> progress_steps;
  std::function<void(std::uint8_t)> during_download;
  bool download_hangs = false;
  std::optional<UpdateErrorKind> download_failure;
  std::optional<UpdateErrorKind> install_failure;
  std::function<void()> during_install;
  // Atomic because the backend may run on a pool thread while the test reads the count. The
  // downloaded list is not, so read it after the command has ended.
  std::atomic<int> checks{0};
  std::atomic<int> installs{0};
  std::vector<UpdateOffer> downloaded;
};

class ScriptedCoordinator final : public UpdateCoordinator {
 public:
  boost::asio::awaitable<std::optional<UpdateErrorKind>> prepare() override {
    // Set before the hook and the wait, so a preparation that fails or hangs still counts as
    // started.
    started = true;
    if (during_prepare) during_prepare();
    if (hangs) {
      // Far beyond the test's limit, yet short enough for run_to_end to
      // see the preparation end afterwards.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::seconds(1));
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return failure;
  }
  bool preparation_started() const override { return started; }
  void mark_drain_complete() override { drain_complete = true; }

  std::optional<UpdateErrorKind> failure;
  bool hangs = false;
  std::function<void()> during_prepare;
  std::atomic<bool> started{false};
  std::atomic<bool> drain_complete{false};
};

class RecordingStore final : public DismissedVersionStore {
 public:
  std::optional<std::string> read_dismissed_version() override { return stored; }
  // Keeps the full history in writes, with an empty optional as an entry of its own, while stored
  // holds just the latest value for the next read.
  bool write_dismissed_version(const std::optional<std::string>& version) override {
    writes.push_back(version);
    stored = version;
    return true;
  }
  std::optional<std::string> stored;
  std::vector<std::optional<std::string>> writes;
};

}  // namespace ombrix::updates::testing
