/*
 * Runs blocking update work on an executor while coroutines wait for it under a time limit. The
 * commands open a phase in UpdateState, hand the backend call to UpdateWorkers::run or the
 * preparation to await_preparation, then record the outcome and return the state's status. Work
 * and waiter meet at a FinishLine, where the first report wins: the end of the work or the timer.
 * When a check, download or preparation runs out of time, its shared outcome is not read any more,
 * so a late result is not recorded.
 */
#include "updates/update_commands.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "updates/update_source.h"

namespace ombrix::updates {

namespace asio = boost::asio;

namespace {

using Duration = std::chrono::steady_clock::duration;
using Finish = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Where work that runs elsewhere reports its end: true when it ended, false
// when its time limit passed. The waiter closes the line once it has its
// answer, so that late work never touches a channel (or a runtime) that may
// be gone by then.
class FinishLine {
 public:
  // Two slots, one for each possible report: the end of the work and the timer's. A send thus
  // never has to wait, and the second report is simply left unread.
  explicit FinishLine(const asio::any_io_executor& executor) : channel_(std::make_unique<Finish>(executor, 2)) {}
  void signal(bool ended) {
    // The lock keeps close from destroying the channel in the middle of a send; after close a
    // signal does nothing.
    std::lock_guard lock(mutex_);
    if (channel_) (void)channel_->try_send(boost::system::error_code{}, ended);
  }
  void close() {
    std::lock_guard lock(mutex_);
    channel_.reset();
  }
  // Reads the pointer without the lock, so it is for the waiter alone, which is also the one that
  // closes the line, and it must not be used after close.
  Finish& channel() { return *channel_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Finish> channel_;
};

// As a destructor it closes the line on every way out of the waiting coroutine, including an
// exception or the destruction of a suspended frame.
struct CloseOnExit {
  std::shared_ptr<FinishLine> line;
  ~CloseOnExit() { line->close(); }
};

// Waits for the first report on `line`; a timer reports false at `limit`.
asio::awaitable<bool> first_of_finish_or_limit(std::shared_ptr<FinishLine> line, Duration limit) {
  CloseOnExit closing{line};
  auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, limit);
  // The handler holds the timer and the line, so both outlive the coroutine frame if that goes
  // first.
  timer->async_wait([line, timer](const boost::system::error_code& ec) {
    // A cancelled wait completes with an error and must not count as a passed limit.
    if (!ec) line->signal(false);
  });
  boost::system::error_code ec;
  const bool ended = co_await line->channel().async_receive(asio::redirect_error(asio::use_awaitable, ec));
  // Lets the handler and the references it holds go now instead of after the full limit.
  timer->cancel();
  // A failed receive counts as not ended.
  co_return !ec && ended;
}

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

}  // namespace

// A null `now` selects the system clock. The posted work blocks, so the executor should run on
// other threads than the waiting coroutines.
UpdateWorkers::UpdateWorkers(asio::any_io_executor threads, UpdateTimeLimits limits,
                             std::chrono::system_clock::time_point (*now)())
    : limits_(limits), now_(now != nullptr ? now : system_now), threads_(std::move(threads)) {}

UpdateWorkers::~UpdateWorkers() { shut_down(); }

// Raises the abort flag of all registered work and then waits for it, since the posted lambdas use
// this object through a plain pointer. It must not be called from such work, whose own count would
// never reach zero, and the executor must still be running.
void UpdateWorkers::shut_down() {
  std::unique_lock lock(mutex_);
  // Set under the lock that run uses for its test and count, so no work can slip in after the
  // flags are raised.
  shut_down_ = true;
  for (const auto& abort : running_) abort->store(true);
  ended_.wait(lock, [&] { return posted_ == 0; });
}

std::chrono::system_clock::time_point UpdateWorkers::now() const { return now_(); }

asio::awaitable<bool> UpdateWorkers::run(Duration limit, std::function<void(const std::atomic<bool>&)> work) {
  auto line = std::make_shared<FinishLine>(co_await asio::this_coro::executor);
  // Shared, because after a timeout the work may go on reading the flag when this coroutine has
  // already returned.
  auto abort = std::make_shared<std::atomic<bool>>(false);
  {
    std::lock_guard lock(mutex_);
    // A refused run returns false, which the check and the download record as a timeout.
    if (shut_down_) co_return false;
    running_.insert(abort);
    // Counted before posting, so that shutdown also waits for work still in the queue.
    ++posted_;
  }
  asio::post(threads_, [this, line, abort, work = std::move(work)]() mutable {
    work(*abort);
    work = nullptr;  // its captures go before this object may
    {
      std::lock_guard lock(mutex_);
      running_.erase(abort);
      --posted_;
      // Notified under the lock: the waiter may destroy this object as
      // soon as it sees the count reach zero.
      ended_.notify_all();
    }
    // Touches the shared line and no member: once the count was lowered, this object may be gone.
    line->signal(true);
  });
  const bool ended = co_await first_of_finish_or_limit(line, limit);
  // The work is asked to stop, not cut off; it holds its thread until it looks at the flag and
  // returns.
  if (!ended) abort->store(true);
  co_return ended;
}

// The outer optional is empty when the limit passed. The inner one is empty when the preparation
// succeeded and otherwise holds its error.
asio::awaitable<std::optional<std::optional<UpdateErrorKind>>> await_preparation(
    std::shared_ptr<UpdateCoordinator> coordinator, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto line = std::make_shared<FinishLine>(executor);
  auto outcome = std::make_shared<std::optional<UpdateErrorKind>>();
  // Spawned instead of awaited directly, so that the wait can end at the limit; the preparation
  // itself is not cancelled then.
  asio::co_spawn(
      executor,
      [coordinator, outcome]() -> asio::awaitable<void> { *outcome = co_await coordinator->prepare(); },
      [line](std::exception_ptr) { line->signal(true); });
  if (!co_await first_of_finish_or_limit(line, limit)) co_return std::nullopt;
  co_return *outcome;
}

// `workers` is a plain reference used across suspensions; the callers below keep the shared_ptr in
// their own frames while they await this.
asio::awaitable<void> run_update_check(std::shared_ptr<UpdateState> state, UpdateWorkers& workers, Duration limit,
                                       bool silent) {
  state->begin_check(silent);
  auto outcome = std::make_shared<CheckOutcome>(UpdateErrorKind::Network);
  auto backend = state->backend();
  // Named, then moved: g++ 12 destroys a class temporary passed by value
  // into another coroutine twice.
  std::function<void(const std::atomic<bool>&)> work = [backend, outcome](const std::atomic<bool>& abort) {
    *outcome = backend->check(abort);
  };
  const bool ended = co_await workers.run(limit, std::move(work));
  // Read after the wait, so the recorded time is when the check ended, not when it began.
  const auto check_time = workers.now();
  // Must be tested before `*outcome` is read: on a timeout the worker may still be writing to it.
  if (!ended) {
    state->fail_check(UpdateErrorKind::Timeout, silent, check_time);
  } else if (std::holds_alternative<NoNewerRelease>(*outcome)) {
    state->finish_check_no_update(silent, check_time);
  } else if (const auto* kind = std::get_if<UpdateErrorKind>(outcome.get())) {
    state->fail_check(*kind, silent, check_time);
  } else {
    state->apply_update_offer(std::get<UpdateOffer>(*outcome), silent, check_time);
  }
}

asio::awaitable<void> run_startup_update_check(std::shared_ptr<UpdateState> state,
                                               std::shared_ptr<UpdateWorkers> workers) {
  // On an unsupported platform the test stops at its first half, and the startup check is not
  // taken.
  if (!state->platform_supported() || !state->take_startup_check()) co_return;
  co_await run_update_check(state, *workers, workers->limits().startup_check, true);
}

asio::awaitable<UpdateStatus> app_update_check(std::shared_ptr<UpdateState> state,
                                               std::shared_ptr<UpdateWorkers> workers) {
  // Nothing is requested on an unsupported platform. A failed check is no error of the command; it
  // shows in the returned status.
  if (state->platform_supported()) co_await run_update_check(state, *workers, workers->limits().check, false);
  co_return state->current_update_status();
}

namespace {

// Downloads the offer under the download limit; absent on success.
asio::awaitable<std::optional<UpdateErrorKind>> download_offer(std::shared_ptr<UpdateState> state,
                                                               UpdateWorkers& workers, UpdateOffer offer) {
  // Empty means success, so this starts as a failure and the work has to clear it.
  auto outcome = std::make_shared<std::optional<UpdateErrorKind>>(UpdateErrorKind::PrepareFailed);
  auto backend = state->backend();
  // Progress can still arrive after a timeout; a weak pointer passes it on while the state exists
  // without keeping the state alive.
  std::weak_ptr<UpdateState> progress_target = state;
  std::function<void(const std::atomic<bool>&)> work = [backend, outcome, offer,
                                                        progress_target](const std::atomic<bool>& abort) {
        auto downloaded = backend->download(
            offer,
            [progress_target](std::uint8_t percent) {
              if (auto target = progress_target.lock()) target->record_download_progress(percent);
            },
            abort);
        if (downloaded) {
          outcome->reset();
        } else {
          *outcome = downloaded.error();
        }
  };
  const bool ended = co_await workers.run(workers.limits().download, std::move(work));
  if (!ended) co_return UpdateErrorKind::Timeout;
  co_return *outcome;
}

asio::awaitable<UpdateStatus> install_pending_update(std::shared_ptr<UpdateState> state,
                                                     std::shared_ptr<UpdateWorkers> workers) {
  // A refused start has already recorded its reason in the state, so the status is all there is to
  // return.
  if (!state->begin_install()) co_return state->current_update_status();
  auto coordinator = state->coordinator();
  // The package is fetched and verified (signature, its own version) while
  // the runtime still serves: a refused package leaves everything running,
  // and only a verified one stops the runtime for the installer.
  auto offer = state->pending_offer();
  if (!offer) {
    state->fail_install_without_offer();
    co_return state->current_update_status();
  }
  // Tested before the download phase is opened, so a refused source never shows a percent.
  if (!check_update_source(offer->download_url, state->trusted_host())) {
    state->fail_install_step(UpdateErrorKind::UntrustedSource);
    co_return state->current_update_status();
  }
  state->begin_download();
  if (auto failed = co_await download_offer(state, *workers, *offer)) {
    state->fail_install_step(*failed);
    co_return state->current_update_status();
  }
  state->begin_preparation();
  auto prepared = co_await await_preparation(coordinator, workers->limits().coordination);
  // Two ways to fail: an empty outer value means the limit passed, a set inner value is the
  // coordinator's own error, reached by the double dereference.
  if (!prepared || *prepared) {
    state->fail_install_step(prepared ? **prepared : UpdateErrorKind::Timeout);
    co_return state->current_update_status();
  }
  if (!state->pending_offer()) {
    // A check finished during the preparation and took the offer away; the
    // runtime is stopped all the same.
    state->fail_install_without_offer();
    co_return state->current_update_status();
  }
  state->finish_download();
  // Comes after the last early return and before the installer starts, so from here on the install
  // step alone can fail.
  coordinator->mark_drain_complete();
  auto backend = state->backend();
  // Reported as it stands if the workers refuse the run during shutdown, because the lambda is
  // then never called.
  auto installed = std::make_shared<Status<UpdateErrorKind>>(make_err(UpdateErrorKind::PrepareFailed));
  // The installer has no time limit of its own.
  std::function<void(const std::atomic<bool>&)> work = [backend, installed](const std::atomic<bool>&) {
    *installed = backend->install();
  };
  (void)co_await workers->run(std::chrono::hours(24 * 365), std::move(work));
  if (!*installed) state->fail_install_step(installed->error());
  co_return state->current_update_status();
}

}  // namespace

asio::awaitable<Result<UpdateStatus, ErrorEnvelope>> app_update_install(std::shared_ptr<UpdateState> state,
                                                                        std::shared_ptr<UpdateWorkers> workers,
                                                                        std::string intent) {
  // Handled before the platform test, so a dismissal works on an unsupported platform too. An
  // unknown intent is the one case that returns an error envelope; install failures travel inside
  // the status.
  if (intent == "dismiss") co_return state->dismiss_update();
  if (intent != "install") co_return make_err(invalid_update_intent_envelope());
  if (!state->platform_supported()) co_return state->current_update_status();
  co_return co_await install_pending_update(state, workers);
}

}  // namespace ombrix::updates
