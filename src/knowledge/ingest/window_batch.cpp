#include "knowledge/ingest/window_batch.h"

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "knowledge/ingest/chunking_events.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBreakerThreshold = 3;

// Shared by the workers of one batch. The workers and their completion
// handlers all run on one strand, so the state is touched by one of them at
// a time; the caller reads it only after the last worker has reported.
//
// A worker is cancelled only while it waits inside an extraction: a
// coroutine cancelled before its first suspension escapes its completion
// handler with Boost 1.81's co_spawn, so no cancellation may reach a worker
// that has not yet run.
struct BatchState {
  BatchState(const std::vector<IdeaBlockWindow>& windows, const IdeaBlockExtractor& extractor,
             const IngestLlmConfig& settings, const std::vector<std::string>& tags, std::size_t workers,
             const asio::any_io_executor& executor)
      : windows(windows),
        extractor(extractor),
        settings(settings),
        tags(tags),
        leaves(windows.size()),
        signals(workers),
        extracting(workers, false),
        all_ended(executor, 1) {}

  const std::vector<IdeaBlockWindow>& windows;
  const IdeaBlockExtractor& extractor;
  const IngestLlmConfig& settings;
  const std::vector<std::string>& tags;
  std::vector<std::size_t> jobs;  // window indexes sent to the model, in window order
  std::size_t next_job = 0;
  std::size_t failure_streak = 0;
  bool tripped = false;
  bool stopping = false;  // a Failed outcome, a fault or the caller's cancellation
  std::optional<RagError> failure;
  std::exception_ptr fault;
  std::vector<std::vector<IdeaLeaf>> leaves;  // one entry per window

  std::vector<asio::cancellation_signal> signals;  // one per worker
  std::vector<bool> extracting;                    // per worker: waiting inside an extraction
  std::size_t ended_workers = 0;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> all_ended;
};

void stop_workers(BatchState& state) {
  state.stopping = true;
  for (std::size_t worker = 0; worker < state.signals.size(); ++worker) {
    if (state.extracting[worker]) state.signals[worker].emit(asio::cancellation_type::terminal);
  }
}

void note_fallback(BatchState& state) {
  ++state.failure_streak;
  if (state.failure_streak < kBreakerThreshold || state.tripped) return;
  state.tripped = true;
  log_ingest_event(EventLevel::Warn, kIdeaBlockTarget,
                   "consecutive L2 extraction failures tripped the IdeaBlock breaker; unstarted windows go to the "
                   "original-text fallback",
                   "ideablock_breaker_tripped",
                   {{"model", state.settings.ideablock_model},
                    {"consecutive_failures", std::to_string(state.failure_streak)},
                    {"skipped_unstarted", std::to_string(state.jobs.size() - state.next_job)}});
}

// Takes jobs in window order until none is left, the breaker trips or the
// batch stops.
asio::awaitable<void> run_worker(std::shared_ptr<BatchState> state, std::size_t worker) {
  while (!state->stopping && !state->tripped && state->next_job < state->jobs.size()) {
    const auto window_index = state->jobs[state->next_job++];
    std::optional<WindowOutcome> outcome;
    std::exception_ptr fault;
    state->extracting[worker] = true;
    try {
      outcome = co_await state->extractor.extract(state->windows[window_index], state->tags);
    } catch (...) {
      fault = std::current_exception();
    }
    state->extracting[worker] = false;
    if (fault) {
      // Cancelled by the batch, or an extractor that threw: either way the
      // batch ends, and a throw is passed on to the caller.
      if (!state->stopping && !state->fault) state->fault = fault;
      stop_workers(*state);
      co_return;
    }
    switch (outcome->kind) {
      case WindowOutcome::Kind::Failed:
        state->failure = std::move(outcome->error);
        stop_workers(*state);
        co_return;
      case WindowOutcome::Kind::Extracted:
        state->failure_streak = 0;
        break;
      case WindowOutcome::Kind::FellBack:
        note_fallback(*state);
        break;
    }
    state->leaves[window_index] = std::move(outcome->leaves);
  }
}

// Runs the workers to their end. Cancelling the caller stops them (the
// extractions in flight are cancelled) and still waits for every one, so
// none outlives the caller's windows and extractor; the caller then sees
// the cancellation as operation_aborted.
asio::awaitable<void> run_workers(const std::shared_ptr<BatchState>& state) {
  // The setting belongs to the whole coroutine chain: restored before return.
  const bool throw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  for (std::size_t worker = 0; worker < state->signals.size(); ++worker) {
    auto on_end = [state](std::exception_ptr error) {
      if (error && !state->fault) state->fault = error;
      if (++state->ended_workers == state->signals.size()) state->all_ended.try_send(boost::system::error_code{});
    };
    asio::co_spawn(strand, run_worker(state, worker),
                   asio::bind_cancellation_slot(state->signals[worker].slot(), std::move(on_end)));
  }
  auto [waited] = co_await state->all_ended.async_receive(asio::as_tuple(asio::use_awaitable));
  if (!waited) {
    co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
    co_return;
  }
  asio::post(strand, [state] { stop_workers(*state); });
  co_await asio::this_coro::reset_cancellation_state();
  co_await state->all_ended.async_receive(
      asio::bind_cancellation_slot(asio::cancellation_slot(), asio::as_tuple(asio::use_awaitable)));
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace

asio::awaitable<Result<std::vector<std::vector<IdeaLeaf>>, RagError>> extract_window_batch(
    const std::vector<IdeaBlockWindow>& windows, const IdeaBlockExtractor& extractor,
    const IngestLlmConfig& settings, const std::vector<std::string>& tags) {
  const auto concurrency = std::max<std::size_t>(settings.ideablock_concurrency, 1);
  log_ingest_event(EventLevel::Info, kIdeaBlockTarget, "ingest IdeaBlock LLM budget in effect for this batch",
                   "ideablock_budget",
                   {{"model", settings.ideablock_model},
                    {"timeout_seconds", std::to_string(settings.ideablock_timeout_secs)},
                    {"max_attempts", std::to_string(settings.ideablock_max_attempts)},
                    {"concurrency", std::to_string(concurrency)},
                    {"short_target_chars", std::to_string(settings.ideablock_short_target_chars)},
                    {"windows", std::to_string(windows.size())}});

  std::vector<std::size_t> jobs;
  std::vector<std::vector<IdeaLeaf>> short_leaves(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    const auto target_chars = count_chars(windows[i].target);
    if (target_chars >= settings.ideablock_short_target_chars) {
      jobs.push_back(i);
      continue;
    }
    log_ingest_event(EventLevel::Warn, kIdeaBlockTarget,
                     "short L2 window skips the LLM call; valid content still gets an original-text fallback L3",
                     "ideablock_extract_skipped",
                     {{"model", settings.ideablock_model},
                      {"reason", "target_too_short"},
                      {"target_chars", std::to_string(target_chars)},
                      {"threshold", std::to_string(settings.ideablock_short_target_chars)}});
    short_leaves[i] = extractor.original_text_leaves(windows[i], tags);
  }

  const auto workers = std::min(concurrency, jobs.size());
  auto shared = std::make_shared<BatchState>(windows, extractor, settings, tags, workers,
                                             co_await asio::this_coro::executor);
  auto& state = *shared;
  state.jobs = std::move(jobs);
  state.leaves = std::move(short_leaves);
  if (workers > 0) co_await run_workers(shared);
  if (state.fault) std::rethrow_exception(state.fault);
  if (state.failure) co_return make_err(std::move(*state.failure));

  if (state.tripped) {
    log_ingest_event(EventLevel::Info, kIdeaBlockTarget, "in-flight IdeaBlock windows drained after the breaker tripped",
                     "ideablock_breaker_drained", {{"model", settings.ideablock_model}});
  }
  for (auto job = state.next_job; job < state.jobs.size(); ++job) {
    const auto window_index = state.jobs[job];
    state.leaves[window_index] = extractor.original_text_leaves(windows[window_index], tags);
  }
  co_return std::move(state.leaves);
}

}  // namespace ombrix::knowledge
