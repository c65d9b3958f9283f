/*
 * Runs coroutines to their end from a plain test thread, and supplies an engine and a factory
 * whose outcomes a test scripts through public fields. A build records its configuration first,
 * waits while hold is set, and then answers with the fixed error, a counted-down unanswered error
 * or a new engine, in that order of precedence. The recorded lists sit behind a mutex and are
 * handed out as copies, so a test can read them while the runtime works on other threads.
 */
#pragma once
// A fake engine and factory for the runtime's lifecycle tests, and a way to
// run the runtime's coroutines to their end from a test.

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "knowledge/runtime/knowledge_runtime.h"

namespace ombrix::knowledge::runtime::test {

template <typename T>
boost::asio::awaitable<std::optional<T>> held(boost::asio::awaitable<T> body) {
  co_return std::optional<T>(co_await std::move(body));
}

// Results without a default value travel in an optional.
template <typename T>
T run_to_end(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  // The calling thread blocks in get(), so another thread has to run the executor or this never
  // returns. An exception from the body is rethrown by get() before the optional is dereferenced,
  // and a normal end has always filled it.
  return std::move(*boost::asio::co_spawn(executor, held(std::move(body)), boost::asio::use_future).get());
}

inline void run_to_end(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> body) {
  boost::asio::co_spawn(executor, std::move(body), boost::asio::use_future).get();
}

class FakeEngine final : public PublishedEngine {
 public:
  FakeEngine(RagConfig config, EngineIndexState state) : config_(std::move(config)), state_(state) {}

  EngineIndexState index_state() const override { return state_; }
  Status<std::string> install_llm(const std::optional<LlmConfig>& config) override {
    std::lock_guard guard(mutex_);
    if (refuse_llm) return make_err(std::string("LLM base_url is invalid: scheme must be http or https"));
    // Only accepted installs are recorded, and a cleared configuration counts as one: installing a
    // config and then nullopt leaves two entries, the config's base_url and an empty optional.
    installs_.push_back(config ? std::optional<std::string>(config->base_url) : std::nullopt);
    return Unit{};
  }
  const RagConfig& config() const override { return config_; }
  boost::asio::awaitable<void> close() override {
    closed = true;
    co_return;
  }

  std::vector<std::optional<std::string>> installs() const {
    std::lock_guard guard(mutex_);
    return installs_;
  }

  bool refuse_llm = false;
  std::atomic<bool> closed{false};

 private:
  RagConfig config_;
  EngineIndexState state_;
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> installs_;
};

class FakeEngineFactory final : public EngineFactory {
 public:
  boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, EngineBuildError>> build(
      RagConfig config, std::filesystem::path) override {
    {
      // The block ends before the first co_await, so the mutex is never held across a suspension,
      // after which the coroutine may resume on another thread.
      std::lock_guard guard(mutex_);
      builds_.push_back(config);
      if (runtime) state_at_build_.emplace_back(runtime->state_name());
    }
    // Set after the recording, so a test that sees it true finds the build in builds(). Nothing
    // here sets it back to false; a test that waits for a second build has to clear it first.
    entered.store(true);
    while (hold.load()) {
      // Waiting on a timer instead of sleeping gives the executor's thread back, so the runtime's
      // other work goes on while a build is held.
      boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(2));
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // Comes before the countdown, so a build that fails this way uses up none of
    // unanswered_builds.
    if (build_error) co_return make_err(EngineBuildError(*build_error));
    // With a count of 2, the first two builds fail here and the third yields an engine.
    if (unanswered_builds.load() > 0) {
      unanswered_builds.fetch_sub(1);
      EngineBuildError unanswered("embedding request failed: error_kind=connect", true);
      unanswered.refusal = unanswered_refusal;
      unanswered.retry_after = unanswered_retry_after;
      co_return make_err(std::move(unanswered));
    }
    auto engine = std::make_shared<FakeEngine>(std::move(config), index_state);
    last_built = engine;
    co_return std::shared_ptr<PublishedEngine>(engine);
  }

  boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, std::string>> with_rerank_settings(
      std::shared_ptr<PublishedEngine> published, RerankConfig rerank) override {
    if (rerank_error) co_return make_err(*rerank_error);
    // The new engine takes its index state and all other settings from the published one, not from
    // the factory's index_state. The call adds nothing to builds(), and the new engine starts with
    // an empty installs() list.
    RagConfig config = published->config();
    config.rerank = std::move(rerank);
    auto engine = std::make_shared<FakeEngine>(std::move(config), published->index_state());
    last_built = engine;
    co_return std::shared_ptr<PublishedEngine>(engine);
  }

  std::vector<RagConfig> builds() const {
    std::lock_guard guard(mutex_);
    return builds_;
  }
  std::vector<std::string> states_at_build() const {
    std::lock_guard guard(mutex_);
    return state_at_build_;
  }

  // Read at every build; set before the runtime works.
  KnowledgeRuntime* runtime = nullptr;
  std::optional<std::string> build_error;
  // How many builds still fail as if the embedding provider did not answer.
  std::atomic<int> unanswered_builds{0};
  // What those builds carry: the provider's refusal of the caller, its
  // Retry-After.
  std::string unanswered_refusal;
  std::chrono::milliseconds unanswered_retry_after{0};
  std::optional<std::string> rerank_error;
  EngineIndexState index_state = EngineIndexState::Ready;
  std::atomic<bool> hold{false};
  std::atomic<bool> entered{false};
  // Keeps the concrete type, so a test can reach closed, installs() and refuse_llm, and shares
  // ownership, so the engine can still be inspected after the runtime has let go of it.
  std::shared_ptr<FakeEngine> last_built;

 private:
  mutable std::mutex mutex_;
  std::vector<RagConfig> builds_;
  std::vector<std::string> state_at_build_;
};

}  // namespace ombrix::knowledge::runtime::test
