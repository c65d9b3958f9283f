/*
 * Owns the life of the knowledge engine: it prepares the models, builds and publishes the engine,
 * rebuilds it when settings or models change, and shuts it down. lifecycle_ lets one start, switch
 * or ranking rebuild run at a time, while engine_lock_ makes checking the gate and publishing an
 * engine one step against shutdown. Closing the gate (accepting_) stops new tasks, after which the
 * task registry can be drained. A finished download or import goes on to start or rebuild the
 * engine. When the embedding provider does not answer, a background loop repeats the build.
 */
#include "knowledge/runtime/knowledge_runtime.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "core/random.h"
#include "core/utf8.h"
#include "knowledge/engine/rag_engine.h"
#include "knowledge/runtime/model_download.h"
#include "logging/runtime_log.h"

namespace ombrix::knowledge::runtime {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> empty_body() { co_return; }

// Runs blocking work on `blocking` and resumes the caller with its result.
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> run_blocking(const asio::any_io_executor& blocking, F work) {
  using R = std::invoke_result_t<F&>;
  // The lambda may hold work by reference because work lives in this coroutine's frame, which
  // stays suspended until the result is back. For the same reason callers may capture their own
  // locals by reference. The optional spares R from needing a default constructor. An exception
  // thrown by work comes out of this co_await.
  auto result = co_await asio::co_spawn(
      blocking, [&work]() -> asio::awaitable<std::optional<R>> { co_return std::optional<R>(work()); },
      asio::use_awaitable);
  co_return std::move(*result);
}

std::string_view trim_ascii_white(std::string_view text) {
  constexpr std::string_view kWhite = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kWhite);
  // Text of nothing but white space returns here, so the subtraction below works on real
  // positions: for "  8" and a newline, first and last are both 2 and the length is 1.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

// Reads a positive decimal count; unset, malformed, zero and overflowing values all give nullopt,
// so a caller cannot tell them apart. " +8 " and "008" both give 8, while "+", "-1" and "0" give
// nothing.
std::optional<std::uint64_t> env_thread_count(const EnvLookup& env, std::string_view name) {
  const auto raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return std::nullopt;
  std::string_view text = trim_ascii_white(*raw);
  if (text.starts_with('+')) text.remove_prefix(1);
  // The largest 64-bit value has 20 digits, so longer text is refused, even if the surplus is
  // leading zeros.
  if (text.empty() || text.size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value cannot wrap. With value 1844674407370955161 the digit 5
    // passes and gives exactly the maximum, 18446744073709551615, while the digit 6 lowers the
    // bound to 1844674407370955160 and is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

// Accepts four spellings in either case, with white space around them. Whatever else is set, "2"
// or "enabled" for instance, counts as off, just like an unset variable.
bool env_flag_enabled(const EnvLookup& env, std::string_view name) {
  const auto raw = env(name);
  if (!raw || !is_valid_utf8(*raw)) return false;
  std::string text(trim_ascii_white(*raw));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return text == "1" || text == "on" || text == "yes" || text == "true";
}

// An engine whose index is not ready is still published, under InvalidModel;
// publish_rebuild_completed later lifts that state to Ready.
KnowledgeRuntimeState state_for_index(EngineIndexState index) {
  return index == EngineIndexState::Ready ? KnowledgeRuntimeState::Ready : KnowledgeRuntimeState::InvalidModel;
}

ModelTrigger trigger_of(ModelKind kind) {
  return kind == ModelKind::Embedding ? ModelTrigger::Embedding : ModelTrigger::Rerank;
}

// What a failed preparation job tells the internal log and the user's
// runtime log: the model, the reason code, the file and the cause (the
// cause never carries an address; the runtime log drops a message that
// does not pass its own sensitivity check).
void log_preparation_failure(ModelKind kind, const JobOutcome& outcome) {
  const std::string capability(model_kind_capability(kind));
  std::vector<EventField> fields{{"capability", capability},
                                 {"reason", outcome.error.code},
                                 {"next_step", outcome.error.next_step}};
  // File and detail are left out when empty, here and in the runtime message below, so that no
  // field appears without a value.
  if (!outcome.file.empty()) fields.push_back({"file", outcome.file});
  if (!outcome.detail.empty()) fields.push_back({"detail", outcome.detail});
  log_event(EventLevel::Warn, "knowledge model preparation failed", std::move(fields));

  RuntimeLogRecord record = new_runtime_log_event(RuntimeLogLevel::Warn, RuntimeLogEventCode::KnowledgeModelPrepFailed);
  std::string code = outcome.error.code;
  // The runtime log gets the code in capitals, the internal log as it is: missing_file there
  // becomes MISSING_FILE here. Other characters than a to z pass unchanged.
  std::transform(code.begin(), code.end(), code.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  record.error_code = std::move(code);
  std::string message = "capability=" + capability;
  if (!outcome.file.empty()) message += " file=" + outcome.file;
  if (!outcome.detail.empty()) message += " detail=" + outcome.detail;
  record.message = std::move(message);
  emit_runtime_log_record(std::move(record));
}

// Local reranking needs both amounts, in bytes and inclusive. A machine below either one still
// starts, without a reranker; see prepare_models_blocking.
constexpr std::uint64_t kLocalRerankMinTotalMemory = 8ull * 1024 * 1024 * 1024;
constexpr std::uint64_t kLocalRerankMinAvailableMemory = 2'068'600'013ull;

}  // namespace

std::string_view runtime_state_name(KnowledgeRuntimeState state) {
  switch (state) {
    case KnowledgeRuntimeState::NotStarted: return "not_started";
    case KnowledgeRuntimeState::PreparingModels: return "preparing_models";
    case KnowledgeRuntimeState::Initializing: return "initializing";
    case KnowledgeRuntimeState::Ready: return "ready";
    case KnowledgeRuntimeState::InvalidModel: return "invalid_model";
    case KnowledgeRuntimeState::Failed: return "failed";
    case KnowledgeRuntimeState::Stopping: return "stopping";
  }
  // Reached for a value outside the enumeration. The switch has no default, so a compiler can warn
  // when a new state lacks a name.
  return "failed";
}

LlmConfig llm_config_from_seed(const LlmSeed& seed) {
  LlmConfig config;
  config.base_url = seed.endpoint;
  config.api_key = seed.api_key;
  config.model = seed.model;
  config.timeout = std::chrono::seconds(180);
  config.retry_base_delay = std::chrono::milliseconds(500);
  config.max_retries = 2;
  return config;
}

std::shared_ptr<KnowledgeRuntime> KnowledgeRuntime::create(std::filesystem::path root, RuntimeEnvironment environment) {
  // Ownership by shared_ptr is required: the tasks started here use shared_from_this and
  // weak_from_this.
  return std::make_shared<KnowledgeRuntime>(std::move(root), std::move(environment));
}

// progress_ is initialised from env_.catalog, so env_ has to be declared ahead of it in the class.
// The body then fills the empty executors and callbacks, which lets the other methods call them
// without a check. env_.executor has no fallback of its own.
KnowledgeRuntime::KnowledgeRuntime(std::filesystem::path root, RuntimeEnvironment environment)
    : root_(std::move(root)),
      env_(std::move(environment)),
      state_(RuntimeStatus::of(KnowledgeRuntimeState::NotStarted)),
      readiness_(ModelReadiness::none()),
      progress_(default_preparation_record(ModelKind::Embedding,
                                           env_.catalog.descriptor(ModelKind::Embedding).total_bytes())),
      lifecycle_(),
      shutdown_step_() {
  if (!env_.blocking) env_.blocking = env_.executor;
  if (!env_.work) env_.work = env_.executor;
  if (!env_.memory) env_.memory = [] { return PhysicalMemory{}; };
  if (!env_.env) env_.env = process_env;
  for (ModelKind kind : kModelKinds) table_.emplace(kind, default_preparation_record(kind, kind_total(kind)));
}

// ---------------------------------------------------------------- state ---

std::shared_ptr<PublishedEngine> KnowledgeRuntime::current_engine() const {
  // The caller gets its own reference, so an engine in use stays alive when another one replaces
  // it. The lock covers just the copying of the pointer.
  std::shared_lock guard(engine_lock_);
  return engine_;
}

std::string_view KnowledgeRuntime::state_name() const { return runtime_state_name(state_.current().state); }

RuntimeStatus KnowledgeRuntime::status() const { return state_.current(); }

void KnowledgeRuntime::publish_state(RuntimeStatus status) { state_.publish(std::move(status)); }

std::optional<KnowledgeInitInput> KnowledgeRuntime::last_init_input() const {
  std::lock_guard guard(last_input_mutex_);
  return last_input_;
}

void KnowledgeRuntime::publish_rebuild_completed() {
  // The exclusive lock joins the check and the change of state. begin_shutdown publishes Stopping
  // under the same lock, so Ready cannot overwrite it in between. In states other than
  // InvalidModel the call does nothing.
  std::unique_lock guard(engine_lock_);
  if (state_.current().state == KnowledgeRuntimeState::InvalidModel) {
    publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Ready));
  }
}

// ---------------------------------------------------------------- tasks ---

TaskHandle KnowledgeRuntime::spawn_knowledge_initialization(KnowledgeInitInput input) {
  auto self = shared_from_this();
  // The lambda is no coroutine itself: it calls initialize, which takes its input by value, so the
  // returned awaitable does not refer to the lambda's captures. Because self is captured, the
  // runtime lives as long as the body.
  auto body = [self, input = std::move(input)]() -> asio::awaitable<void> {
    return self->initialize(input, ModelTrigger::None);
  };
  if (!spawn_registered_task("initialize", std::move(body))) {
    TaskHandle refused = spawn_task(env_.executor, empty_body());
    refused.abort();
    return refused;
  }
  // The handle belongs to an empty task, not to the initialisation. Waiting on it says nothing
  // about the engine; that is told by the published status.
  return spawn_task(env_.executor, empty_body());
}

namespace {

// Holds the runtime until the body has ended and removed its entry.
asio::awaitable<void> registered_task_body([[maybe_unused]] std::shared_ptr<KnowledgeRuntime> runtime, std::string name,
                                           std::function<asio::awaitable<void>()> body,
                                           std::function<void(const std::string&)> remove) {
  // body is a parameter and so lives in this frame, which keeps its captures valid while it runs.
  // If it throws, remove is not reached and the entry stays until a drain or an abort by scope
  // takes it out.
  co_await body();
  remove(name);
}

}  // namespace

std::optional<std::string> KnowledgeRuntime::spawn_registered_task(std::string_view scope,
                                                                   std::function<asio::awaitable<void>()> body) {
  // Held from the check of the gate until the handle is stored. A task that ends at once on
  // another thread waits for this lock in remove, so it cannot erase its entry before the entry
  // exists and leave a dead one behind.
  std::lock_guard guard(tasks_mutex_);
  if (!accepting()) return std::nullopt;
  // The "#" ends the scope, which the lookups by scope rely on: the prefix "a#" matches "a#1" but
  // not "ab#1". The random part keeps tasks of one scope apart.
  std::string name = std::string(scope) + "#" + uuid_v4();
  std::weak_ptr<KnowledgeRuntime> weak = weak_from_this();
  auto remove = [weak](const std::string& entry) {
    if (auto runtime = weak.lock()) {
      std::lock_guard lock(runtime->tasks_mutex_);
      runtime->tasks_.erase(entry);
    }
  };
  TaskHandle handle = spawn_task(env_.executor, registered_task_body(shared_from_this(), name, std::move(body),
                                                                     std::move(remove)));
  tasks_.insert_or_assign(name, std::move(handle));
  return name;
}

// Unlike spawn_registered_task, this runs the job on env_.work, under a name the caller chose, and
// adds no removal: unregister_task has to be called, or the drain must collect the finished entry.
// A name already in use gets its handle replaced. On false the job has not been started.
bool KnowledgeRuntime::admit_task(const std::string& name, asio::awaitable<void> job) {
  std::lock_guard guard(tasks_mutex_);
  if (!accepting()) return false;
  tasks_.insert_or_assign(name, spawn_task(env_.work, std::move(job)));
  return true;
}

void KnowledgeRuntime::unregister_task(const std::string& name) {
  std::lock_guard guard(tasks_mutex_);
  tasks_.erase(name);
}

std::size_t KnowledgeRuntime::abort_tasks_with_prefix(std::string_view scope) {
  const std::string prefix = std::string(scope) + "#";
  // Handles are moved out under the lock and aborted after it is released, so neither the abort
  // nor the outcome's own mutex is entered with tasks_mutex_ held. As the entries are gone, a
  // drain no longer waits for these tasks. The count includes tasks that had already finished.
  std::vector<std::pair<std::string, TaskHandle>> removed;
  {
    std::lock_guard guard(tasks_mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->first.starts_with(prefix)) {
        removed.emplace_back(it->first, std::move(it->second));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& [name, handle] : removed) {
    handle.abort();
    record_task_outcome(name, kTaskAborted);
  }
  return removed.size();
}

void KnowledgeRuntime::abort_running_tasks_in_scope(std::string_view scope) {
  const std::string prefix = std::string(scope) + "#";
  std::lock_guard guard(tasks_mutex_);
  // Names of one scope stand next to each other in the ordered map, so the walk starts at the
  // prefix and stops at the first name without it. Entries are kept, which lets the drain wait
  // until the aborted tasks have really ended.
  for (auto it = tasks_.lower_bound(prefix); it != tasks_.end() && it->first.starts_with(prefix); ++it) {
    it->second.abort();
  }
}

std::optional<std::uint8_t> KnowledgeRuntime::task_outcome(const std::string& name) const {
  std::lock_guard guard(outcomes_mutex_);
  auto it = outcomes_.find(name);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

void KnowledgeRuntime::record_task_outcome(const std::string& name, std::uint8_t outcome) {
  std::lock_guard guard(outcomes_mutex_);
  // A name that is already known has its outcome replaced and keeps its place in the queue.
  // Queueing it again would give it two places, and the eviction of the older one would drop an
  // outcome that is still wanted.
  if (!outcomes_.insert_or_assign(name, outcome).second) return;
  outcome_order_.push_back(name);
  if (outcome_order_.size() <= kKeptTaskOutcomes) return;
  // The map and the queue hold the same names, so both drop the oldest. After that, task_outcome
  // answers nullopt for it, as for a name it never had.
  outcomes_.erase(outcome_order_.front());
  outcome_order_.pop_front();
}

bool KnowledgeRuntime::has_task_in_scope(std::string_view scope) const {
  const std::string prefix = std::string(scope) + "#";
  std::lock_guard guard(tasks_mutex_);
  const auto next = tasks_.lower_bound(prefix);
  return next != tasks_.end() && next->first.starts_with(prefix) && !next->second.is_finished();
}

std::size_t KnowledgeRuntime::registered_task_count() const {
  std::lock_guard guard(tasks_mutex_);
  return tasks_.size();
}

asio::awaitable<void> KnowledgeRuntime::drain_inflight_jobs() {
  while (true) {
    // Finished handles leave the registry under the mutex but are awaited after it is released,
    // since a suspended coroutine must not hold a mutex that running tasks need in order to remove
    // themselves.
    std::vector<TaskHandle> finished;
    {
      std::lock_guard guard(tasks_mutex_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->second.is_finished()) {
          finished.push_back(std::move(it->second));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (const auto& handle : finished) co_await handle.wait();
    // The registry must be seen empty, so callers close the gate first; otherwise new tasks could
    // keep this loop going. A registered task must not await this itself, as it would wait for its
    // own end. Model jobs may, because they are kept in downloads_.
    if (registered_task_count() == 0) co_return;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// ------------------------------------------------------------- shutdown ---

void KnowledgeRuntime::begin_shutdown() {
  // build_and_publish tests the gate under this lock. An engine is therefore either published
  // before Stopping, where shutdown finds and closes it, or it meets the closed gate and is closed
  // by its builder.
  std::unique_lock guard(engine_lock_);
  shutting_down_.store(true, std::memory_order_relaxed);
  accepting_.store(false, std::memory_order_relaxed);
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Stopping));
}

void KnowledgeRuntime::cancel_all_downloads() {
  std::lock_guard guard(downloads_mutex_);
  for (auto& [kind, control] : downloads_) {
    // This merely asks: the job sees the flag at its own checks. A job whose files are installed
    // has cleared running and is passed over.
    if (control.running->load()) control.cancel->store(true);
  }
}

asio::awaitable<void> KnowledgeRuntime::shutdown() {
  {
    // The flag makes the first step happen once. A second caller skips it but still goes through
    // the waiting below, so it too returns after the registry has been drained.
    auto step = co_await shutdown_step_.lock();
    if (!shutdown_step_done_) {
      begin_shutdown();
      cancel_all_downloads();
      shutdown_step_done_ = true;
    }
  }
  // Running ingests stop at their next safe point and keep what they stored;
  // their documents stay pending, and the next start resumes them.
  if (auto engine = current_engine()) co_await engine->close();
  // A rebuild re-embeds every stored chunk, far longer than an exit may
  // take: it is stopped where it waits, before it writes the table back, so
  // the previous vectors stay, and the next start finds the index still to
  // rebuild. It stays registered so the drain waits for its end.
  abort_running_tasks_in_scope(kRebuildTaskScope);
  co_await drain_inflight_jobs();
  std::vector<TaskHandle> waits;
  {
    // No wait can be added after this: wait_for_embedding_provider tests shutting_down under the
    // same mutex, and the flag was set above. The handles are moved out so that the mutex is free
    // while they are awaited.
    std::lock_guard guard(provider_waits_mutex_);
    waits = std::move(provider_waits_);
  }
  for (const auto& wait : waits) co_await wait.wait();
}

// ------------------------------------------------------------------ LLM ---

std::optional<LlmSeed> KnowledgeRuntime::effective_llm_seed(const std::optional<LlmSeed>& seed) const {
  // A seed given with the start wins over the one left by swap_llm.
  if (seed) return seed;
  std::lock_guard guard(seed_mutex_);
  return seed_;
}

void KnowledgeRuntime::install_seed_into(PublishedEngine& engine, const std::optional<LlmSeed>& seed,
                                         std::string_view failure) {
  std::optional<LlmConfig> config;
  // Without a seed the empty config is still handed to the engine, so a swap to nothing reaches it
  // as well. A failure is logged and not returned; the engine stays published.
  if (seed) config = llm_config_from_seed(*seed);
  if (auto installed = engine.install_llm(config); !installed) {
    log_event(EventLevel::Warn, failure, {{"error", installed.error()}});
  }
}

void KnowledgeRuntime::swap_llm(std::optional<LlmSeed> seed) {
  {
    // The seed is stored before the engine is looked up. If an engine is published meanwhile,
    // either this call finds it or reconcile_llm_after_publish finds the new seed; in the other
    // order a swap could be lost between the two.
    std::lock_guard guard(seed_mutex_);
    seed_ = seed;
  }
  auto engine = current_engine();
  if (!engine) return;
  install_seed_into(*engine, seed, "knowledge llm swap failed");
}

void KnowledgeRuntime::reconcile_llm_after_publish(const std::optional<LlmSeed>& used) {
  std::optional<LlmSeed> stored;
  {
    std::lock_guard guard(seed_mutex_);
    stored = seed_;
  }
  // used is the seed the engine was built with. A difference means that the stored seed has to be
  // installed now; equal seeds leave the engine alone.
  if (stored == used) return;
  auto engine = current_engine();
  if (!engine) return;
  install_seed_into(*engine, stored, "knowledge llm post-publish swap failed");
}

void KnowledgeRuntime::mark_models_loaded(ModelTrigger trigger, const PreparedModels& models) {
  auto loaded = [this](ModelKind kind) { set_kind_status(loaded_preparation_record(kind, kind_total(kind))); };
  // The trigger limits which records change: a start caused by a rerank download leaves the
  // embedding record as it is. A model that was not verified or not selected is not reported as
  // loaded.
  switch (trigger) {
    case ModelTrigger::Embedding:
      if (models.embedding_verified) loaded(ModelKind::Embedding);
      break;
    case ModelTrigger::Rerank:
      if (models.rerank) loaded(ModelKind::Rerank);
      break;
    case ModelTrigger::None:
      if (models.embedding_verified) loaded(ModelKind::Embedding);
      if (models.rerank) loaded(ModelKind::Rerank);
      break;
  }
}

// ------------------------------------------------------- initialisation ---

asio::awaitable<void> KnowledgeRuntime::initialize(KnowledgeInitInput input, ModelTrigger trigger) {
  // Held until the start has ended, across all its waits, so switches, ranking rebuilds and
  // retries queue behind it.
  auto lifecycle = co_await lifecycle_.lock();
  (void)co_await initialize_locked(std::move(input), trigger);
}

// The caller must hold lifecycle_. The result is true when the start still waits for the embedding
// provider; false covers a published engine, a failure and a refused start alike, so callers look
// at current_engine() instead.
asio::awaitable<bool> KnowledgeRuntime::initialize_locked(KnowledgeInitInput input, ModelTrigger trigger) {
  // Counted up before the early returns. A retry loop that carries an older number ends at its
  // next attempt, so two starts do not compete to publish.
  ++start_generation_;
  if (current_engine()) co_return false;
  if (!accepting()) co_return false;
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::PreparingModels));
  if (input.llm_seed && !input.consent) {
    publish_state(RuntimeStatus::failed(std::string(runtime_failure::kConsentProviderMissing),
                                        std::string(runtime_failure::kConsentProviderMissingMessage)));
    co_return false;
  }
  {
    std::lock_guard guard(last_input_mutex_);
    // Kept before the models are prepared, because a missing model fails the start at that point.
    // The job that later installs the model reads this input and starts again with the same
    // settings.
    last_input_ = input;
  }
  auto prepared = co_await prepare_models(input, trigger);
  if (!prepared) {
    const ModelPrepError& error = prepared.error();
    log_event(EventLevel::Warn, "knowledge model preparation failed",
              {{"reason", error.code}, {"next_step", error.next_step}});
    publish_state(RuntimeStatus::failed(error.code, error.next_step));
    co_return false;
  }
  // Shutdown may have begun during the preparation; returning here leaves its Stopping state in
  // place instead of covering it with Initializing.
  if (!accepting()) co_return false;
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Initializing));

  const auto seed = effective_llm_seed(input.llm_seed);
  KnowledgeInitInput settings = input;
  settings.llm_seed = seed;
  const PreparedModels models = *prepared;
  RagConfig config = co_await run_blocking(env_.blocking,
                                           [&] { return build_rag_config(models, settings, root_, env_.env); });
  // Carries all that a further build needs, so a retry neither verifies the models again nor reads
  // the environment again.
  StartAttempt attempt{std::move(config), models, seed, trigger};
  std::chrono::milliseconds asked{0};
  if (!co_await build_and_publish(attempt, &asked)) co_return false;
  wait_for_embedding_provider(std::move(attempt), asked);
  co_return true;
}

// The result tells whether to try again: true when the provider gave no answer, false when the
// matter is settled, be it by a published engine, a failure or a shutdown. The caller holds
// lifecycle_. On true, retry_after receives the pause the provider asked for.
asio::awaitable<bool> KnowledgeRuntime::build_and_publish(const StartAttempt& attempt,
                                                          std::chrono::milliseconds* retry_after) {
  auto built = co_await env_.engines->build(attempt.config, root_);
  if (!built) {
    // With the gate closed an unanswered provider counts as a plain failure, since no further
    // attempt would be let in.
    if (built.error().provider_unanswered && accepting()) {
      log_event(EventLevel::Warn, "knowledge engine start waits for the embedding provider",
                {{"error", built.error().message}});
      RuntimeStatus waiting = RuntimeStatus::of(KnowledgeRuntimeState::Initializing);
      waiting.code = std::string(runtime_failure::kWaitingForEmbeddingProvider);
      waiting.message = std::string(runtime_failure::kWaitingForEmbeddingProviderMessage);
      waiting.detail = built.error().message;
      waiting.refusal = built.error().refusal;
      publish_state(std::move(waiting));
      if (retry_after) *retry_after = built.error().retry_after;
      co_return true;
    }
    log_event(EventLevel::Warn, "knowledge engine initialization failed", {{"error", built.error().message}});
    RuntimeStatus failed = RuntimeStatus::failed(std::string(runtime_failure::kEngineInitFailed),
                                                 std::string(runtime_failure::kEngineInitFailedMessage));
    failed.detail = built.error().message;
    publish_state(std::move(failed));
    co_return false;
  }
  std::shared_ptr<PublishedEngine> engine = std::move(built).value();
  const auto target = state_for_index(engine->index_state());
  bool published = false;
  {
    std::unique_lock guard(engine_lock_);
    // Engine, flag and state change together under the lock, so current_engine() and the state do
    // not drift apart against a shutdown that begins now.
    if (accepting()) {
      engine_ = engine;
      engine_published_.store(true, std::memory_order_release);
      publish_state(RuntimeStatus::of(target));
      published = true;
    }
  }
  if (!published) {
    log_event(EventLevel::Info, "shutdown began during knowledge initialization; engine not published");
    // The engine was not published, so shutdown cannot find it; it has to be closed here.
    co_await engine->close();
    co_return false;
  }
  // Runs after engine_lock_ is released, since it calls current_engine(), which takes that lock
  // again and would deadlock.
  reconcile_llm_after_publish(attempt.seed);
  mark_models_loaded(attempt.trigger, attempt.models);
  log_event(EventLevel::Info, "knowledge engine initialized", {{"readiness", std::string(state_name())}});
  co_return false;
}

void KnowledgeRuntime::wait_for_embedding_provider(StartAttempt attempt, std::chrono::milliseconds first_pause) {
  std::lock_guard guard(provider_waits_mutex_);
  // Finished handles are dropped here, so repeated starts do not let the list grow. The task gets
  // a weak pointer and therefore does not keep the runtime alive while it pauses.
  std::erase_if(provider_waits_, [](const TaskHandle& wait) { return wait.is_finished(); });
  if (shutting_down()) return;
  provider_waits_.push_back(
      spawn_task(env_.executor, retry_until_provider_answers(weak_from_this(), std::move(attempt), start_generation_,
                                                             first_pause)));
}

asio::awaitable<void> KnowledgeRuntime::retry_until_provider_answers(std::weak_ptr<KnowledgeRuntime> weak,
                                                                     StartAttempt attempt, std::uint64_t generation,
                                                                     std::chrono::milliseconds first_pause) {
  // The backoff of the engine's waiting leaves: from the retry base delay,
  // doubling up to the same ceiling, and never sooner than the provider
  // asked.
  auto delay = std::max<std::chrono::nanoseconds>(attempt.config.ingest_retry.base_delay, std::chrono::milliseconds(1));
  const auto ceiling = std::max(RagEngineSettings{}.embedding_wait_max_delay, delay);
  // The provider's wish may exceed the ceiling; the ceiling limits just the doubling.
  delay = std::max<std::chrono::nanoseconds>(delay, first_pause);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // Sliced, so that shutdown is not held up by the pause.
    const auto until = std::chrono::steady_clock::now() + delay;
    while (std::chrono::steady_clock::now() < until) {
      {
        // The strong reference lives in this inner block, so it is given up before the timer wait.
        // Holding it through the pause would keep the runtime alive for no purpose.
        auto runtime = weak.lock();
        if (!runtime || runtime->shutting_down()) co_return;
      }
      timer.expires_after(std::min<std::chrono::steady_clock::duration>(until - std::chrono::steady_clock::now(),
                                                                        std::chrono::milliseconds(50)));
      boost::system::error_code ignored;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    // Declared before the lifecycle lock, so it is destroyed after it: the lock is released while
    // the runtime still exists. Both go at the end of each turn, which lets another start come in
    // during the pause.
    auto runtime = weak.lock();
    if (!runtime) co_return;
    auto lifecycle = co_await runtime->lifecycle_.lock();
    // Checked once the lock is held, since a newer start, a published engine or a closed gate may
    // have made this attempt pointless while it waited.
    if (runtime->start_generation_ != generation || runtime->current_engine() || !runtime->accepting()) co_return;
    std::chrono::milliseconds asked{0};
    if (!co_await runtime->build_and_publish(attempt, &asked)) co_return;
    // With a ceiling of 30 s, say, a delay of 20 s becomes 30 s; if the provider asked for 45 s it
    // becomes 45 s, and the turn after that falls back to 30 s unless it asks again.
    delay = std::max<std::chrono::nanoseconds>(std::min(ceiling, delay * 2), asked);
  }
}

asio::awaitable<bool> KnowledgeRuntime::switch_embedding(std::optional<EmbeddingSeed> seed,
                                                          std::shared_ptr<ConsentProvider> consent) {
  auto lifecycle = co_await lifecycle_.lock();
  if (shutting_down()) co_return false;
  KnowledgeInitInput input = last_init_input().value_or(read_local_model_env_settings());
  // The consent passed in fills a gap; one that came with the last input is kept.
  if (!input.consent) input.consent = std::move(consent);
  // Compared before the seed is moved into the input. An unchanged seed ends the call if an engine
  // runs; without an engine the start is tried again all the same.
  const bool unchanged = input.embedding_seed == seed;
  input.embedding_seed = std::move(seed);
  if (current_engine()) {
    if (unchanged) co_return false;
    // The embedder is fixed for an engine's life: the engine is closed and
    // built again over the same stores. Nothing may hold it meanwhile.
    reinitialising_.store(true, std::memory_order_relaxed);
    accepting_.store(false, std::memory_order_relaxed);
    publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Stopping));
    // The gate is closed by now, so the registry can run empty. Tasks that use the old engine
    // finish before it is closed.
    co_await drain_inflight_jobs();
    std::shared_ptr<PublishedEngine> previous;
    {
      std::unique_lock guard(engine_lock_);
      // Taken out under the lock, closed after it. The pointer is not null: an engine was seen
      // above, and the methods that replace engine_ run under lifecycle_, which is held here.
      previous = std::exchange(engine_, nullptr);
    }
    co_await previous->close();
    previous.reset();
    reinitialising_.store(false, std::memory_order_relaxed);
    if (shutting_down()) co_return false;
    accepting_.store(true, std::memory_order_relaxed);
  }
  (void)co_await initialize_locked(std::move(input), ModelTrigger::None);
  // False also covers a start that goes on waiting for the provider in the background.
  co_return current_engine() != nullptr;
}

asio::awaitable<void> KnowledgeRuntime::restore_state_after_reinit() {
  // After a failed ranking rebuild the earlier engine is still published, so the state goes back
  // to what its index says.
  auto engine = current_engine();
  if (!engine) {
    publish_state(RuntimeStatus::failed(std::string(runtime_failure::kEngineInitFailed),
                                        std::string(runtime_failure::kEngineUnavailableMessage)));
    co_return;
  }
  publish_state(RuntimeStatus::of(state_for_index(engine->index_state())));
}

// Swaps in an engine with new rerank settings. The current one stays published until the new one
// is ready, so a failed preparation or rebuild falls back to it. The failure exits that restore
// the state also reopen the gate; without that, no task would be admitted again.
asio::awaitable<bool> KnowledgeRuntime::reinitialize_ranking(KnowledgeInitInput input, ModelTrigger trigger) {
  auto lifecycle = co_await lifecycle_.lock();
  if (shutting_down()) co_return false;
  {
    std::lock_guard guard(last_input_mutex_);
    last_input_ = input;
  }
  reinitialising_.store(true, std::memory_order_relaxed);
  accepting_.store(false, std::memory_order_relaxed);
  auto reopen_gate = [this] {
    reinitialising_.store(false, std::memory_order_relaxed);
    if (!shutting_down()) accepting_.store(true, std::memory_order_relaxed);
  };
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Stopping));
  // The calling model job is kept in downloads_ and not in the registry, so it does not wait for
  // itself here.
  co_await drain_inflight_jobs();
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::PreparingModels));

  auto prepared = co_await prepare_models(input, trigger);
  if (!prepared) {
    log_event(EventLevel::Warn, "knowledge ranking reinitialization failed",
              {{"reason", prepared.error().code}, {"next_step", prepared.error().next_step}});
    co_await restore_state_after_reinit();
    reopen_gate();
    co_return false;
  }
  publish_state(RuntimeStatus::of(KnowledgeRuntimeState::Initializing));
  const auto seed = effective_llm_seed(input.llm_seed);
  KnowledgeInitInput settings = input;
  settings.llm_seed = seed;
  const PreparedModels models = *prepared;
  RagConfig config = co_await run_blocking(env_.blocking,
                                           [&] { return build_rag_config(models, settings, root_, env_.env); });
  auto published = current_engine();
  if (!published) {
    publish_state(RuntimeStatus::failed(std::string(runtime_failure::kEngineInitFailed),
                                        std::string(runtime_failure::kEngineUnavailableMessage)));
    reopen_gate();
    co_return false;
  }
  auto rebuilt = co_await env_.engines->with_rerank_settings(published, config.rerank);
  if (!rebuilt) {
    log_event(EventLevel::Warn, "knowledge ranking engine rebuild failed", {{"error", rebuilt.error()}});
    co_await restore_state_after_reinit();
    reopen_gate();
    co_return false;
  }
  std::shared_ptr<PublishedEngine> engine = std::move(rebuilt).value();
  const auto target = state_for_index(engine->index_state());
  std::shared_ptr<PublishedEngine> previous;
  {
    std::unique_lock guard(engine_lock_);
    // Tested under the lock that begin_shutdown takes. On shutdown the gate stays closed and the
    // earlier engine stays in place.
    if (shutting_down()) {
      reinitialising_.store(false, std::memory_order_relaxed);
      co_return false;
    }
    previous = std::exchange(engine_, engine);
    engine_published_.store(true, std::memory_order_release);
    accepting_.store(true, std::memory_order_relaxed);
    reinitialising_.store(false, std::memory_order_relaxed);
    publish_state(RuntimeStatus::of(target));
  }
  previous.reset();
  reconcile_llm_after_publish(seed);
  mark_models_loaded(trigger, models);
  co_return true;
}

// ---------------------------------------------------- model preparation ---

PreparationRecord KnowledgeRuntime::kind_status(ModelKind kind) const {
  std::lock_guard guard(table_mutex_);
  auto it = table_.find(kind);
  if (it == table_.end()) return default_preparation_record(kind, kind_total(kind));
  return it->second;
}

void KnowledgeRuntime::set_kind_status(const PreparationRecord& record) {
  {
    std::lock_guard guard(table_mutex_);
    table_.insert_or_assign(record.kind, record);
  }
  // The table is written first and its mutex released, so whoever is woken by the record can read
  // it back through kind_status.
  progress_.publish(record);
}

void KnowledgeRuntime::report(ModelKind kind, const ModelReadiness& readiness) {
  set_kind_status(record_for_report(kind, kind_total(kind), readiness));
}

bool KnowledgeRuntime::is_kind_busy(ModelKind kind) const {
  std::lock_guard guard(downloads_mutex_);
  // A kind counts as busy until its job has ended, which includes the engine start or rebuild
  // after the files are installed.
  return downloads_.contains(kind);
}

PreparationRecord KnowledgeRuntime::start_kind(ModelKind kind, std::optional<std::filesystem::path> package_folder) {
  if (auto record = kind_status(kind); record.status == prep_status::kLoaded) return record;
  // Held until the job is entered in downloads_. The job's last step erases that entry under the
  // same mutex, so even a very quick job cannot erase it too early and leave the kind busy.
  // table_mutex_ is taken inside this lock, so code holding table_mutex_ must not ask for this
  // one.
  std::lock_guard guard(downloads_mutex_);
  if (downloads_.contains(kind) || !accepting()) return kind_status(kind);
  if (!package_folder) {
    // A download that could never verify is refused here, before any
    // "downloading" record claims otherwise.
    if (std::string refusal = download_refusal(env_.catalog.descriptor(kind)); !refusal.empty()) {
      const JobOutcome refused = JobOutcome::failed(prep_error::download_integrity_failed(), {}, std::move(refusal));
      log_preparation_failure(kind, refused);
      set_kind_status(failed_preparation_record(kind, kind_total(kind), refused.error.code, {}, refused.detail));
      return kind_status(kind);
    }
  }
  // The two flags are shared with the job: cancel is set from outside and read by the job, running
  // is cleared by the job and read by cancel_kind.
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto running = std::make_shared<std::atomic<bool>>(true);
  const std::string first_file = env_.catalog.descriptor(kind).files.front().name;
  PreparationRecord starting;
  starting.kind = kind;
  starting.total_bytes = kind_total(kind);
  starting.current_file = first_file;
  if (package_folder) {
    starting.status = prep_status::kVerifying;
    starting.verify_stage = VerifyStage::Package;
  } else {
    starting.status = prep_status::kDownloading;
    starting.percent = 0;
    starting.downloaded_bytes = 0;
  }
  // Published before the job is spawned, so that the job's own reports come after it and are not
  // overwritten.
  set_kind_status(starting);
  TaskHandle job = spawn_task(env_.executor, model_preparation_job(kind, std::move(package_folder), cancel, running));
  downloads_.insert_or_assign(kind, DownloadControl{cancel, running, std::move(job)});
  // The starting record, not whatever the job, already running on the
  // blocking threads, has reported since.
  return starting;
}

bool KnowledgeRuntime::cancel_kind(ModelKind kind) {
  std::lock_guard guard(downloads_mutex_);
  auto it = downloads_.find(kind);
  // False when there is no job or its files are already installed. True means that the job was
  // asked to stop, not that it has stopped.
  if (it == downloads_.end() || !it->second.running->load()) return false;
  it->second.cancel->store(true);
  return true;
}

JobOutcome KnowledgeRuntime::run_job_files(ModelKind kind, const std::optional<std::filesystem::path>& folder,
                                           const std::atomic<bool>& cancel) {
  FileSystem& fs = *env_.fs;
  const auto models = models_folder();
  (void)fs.create_directories(models);
  const ModelDescriptor& descriptor = env_.catalog.descriptor(kind);
  restore_model_backup(fs, models, descriptor.folder_name);
  // Holds a plain this; the awaiting model_preparation_job keeps the runtime alive through its
  // self. Reports arrive on the blocking thread and reach the table through set_kind_status.
  const ReadinessReporter reporter = [this, kind](const ModelReadiness& readiness) { report(kind, readiness); };
  if (folder) return import_model_package(fs, *folder, models, descriptor, cancel, reporter);
  return download_model(fs, env_.catalog, models, descriptor, cancel, reporter);
}

asio::awaitable<void> KnowledgeRuntime::model_preparation_job(ModelKind kind,
                                                              std::optional<std::filesystem::path> folder,
                                                              std::shared_ptr<std::atomic<bool>> cancel,
                                                              std::shared_ptr<std::atomic<bool>> running) {
  auto self = shared_from_this();
  const JobOutcome outcome = co_await run_blocking(env_.blocking, [&] { return run_job_files(kind, folder, *cancel); });
  const std::uint64_t total = kind_total(kind);
  switch (outcome.end) {
    case JobEnd::Failed:
      log_preparation_failure(kind, outcome);
      set_kind_status(failed_preparation_record(kind, total, outcome.error.code, outcome.file, outcome.detail));
      break;
    case JobEnd::Cancelled: {
      // Cancelling does not mean that nothing is there: an earlier complete copy may still be in
      // the cache. The files on disk decide whether the record says loaded or not downloaded.
      const bool intact = co_await run_blocking(env_.blocking, [&] {
        return static_cast<bool>(verify_model_cache(models_folder(), env_.catalog.descriptor(kind)));
      });
      set_kind_status(
          bare_preparation_record(kind, intact ? prep_status::kLoaded : prep_status::kNotDownloaded, total));
      break;
    }
    case JobEnd::Installed: {
      // From here on cancel_kind answers false, while the entry in downloads_ still keeps a second
      // job of this kind out.
      running->store(false);
      if (shutting_down() || !accepting()) break;
      auto input = last_init_input();
      if (!input) input = read_local_model_env_settings();
      const auto failed_record = bare_preparation_record(kind, prep_status::kFailed, total,
                                                         std::string(runtime_failure::kEngineInitFailed));
      // A running engine gets a ranking rebuild; without one the full start runs. If neither
      // succeeds the record says failed, although the files are installed.
      if (current_engine()) {
        if (!co_await reinitialize_ranking(*input, trigger_of(kind))) set_kind_status(failed_record);
      } else {
        co_await initialize(*input, trigger_of(kind));
        if (!current_engine()) set_kind_status(failed_record);
      }
      break;
    }
  }
  std::lock_guard guard(downloads_mutex_);
  // The last step, which lets start_kind take this kind again.
  downloads_.erase(kind);
}

KnowledgeInitInput KnowledgeRuntime::read_local_model_env_settings() const {
  KnowledgeInitInput input;
  if (env_flag_enabled(env_.env, "RERANKER_ENABLED")) input.rerank_mode = RerankExecutionMode::Local;
  input.embedding_local_threads = env_thread_count(env_.env, "EMBEDDING_LOCAL_THREADS");
  input.rerank_local_threads = env_thread_count(env_.env, "RERANK_LOCAL_THREADS");
  // The directory is taken as given; prepare_models_blocking verifies it before use.
  if (auto dir = env_.env("EMBEDDING_LOCAL_MODEL_DIR")) input.embedding_model_dir = std::filesystem::path(*dir);
  if (auto dir = env_.env("RERANK_LOCAL_MODEL_DIR")) input.rerank_model_dir = std::filesystem::path(*dir);
  return input;
}

asio::awaitable<Result<PreparedModels, ModelPrepError>> KnowledgeRuntime::prepare_models(
    const KnowledgeInitInput& input, ModelTrigger trigger) {
  // input is a reference, so the caller must await this while its own copy is alive; both callers
  // do so with a variable of their frame.
  co_return co_await run_blocking(env_.blocking, [&] { return prepare_models_blocking(input, trigger); });
}

Result<PreparedModels, ModelPrepError> KnowledgeRuntime::prepare_models_blocking(const KnowledgeInitInput& input,
                                                                                ModelTrigger trigger) {
  FileSystem& fs = *env_.fs;
  const auto models = models_folder();
  if (!fs.create_directories(models)) return make_err(prep_error::models_dir_unwritable());
  const ModelDescriptor& embedding = env_.catalog.descriptor(ModelKind::Embedding);
  const ModelDescriptor& rerank = env_.catalog.descriptor(ModelKind::Rerank);
  restore_model_backup(fs, models, embedding.folder_name);
  restore_model_backup(fs, models, rerank.folder_name);

  if (input.embedding_model_dir) {
    // Verified before it is installed, so a damaged preset does not replace the model in the
    // cache. A preset that fails ends the start, even where a remote embedding seed would make the
    // local model unnecessary.
    if (!verify_folder_digests(*input.embedding_model_dir, embedding)) {
      return make_err(ModelPrepError{"invalid_offline_preset",
                                     "verify the offline model preset directory (required files and SHA-256 "
                                     "digests), or import it from Knowledge settings"});
    }
    if (!install_offline_preset(fs, models, *input.embedding_model_dir, embedding)) {
      return make_err(ModelPrepError{"invalid_offline_preset",
                                     "could not install the verified offline model preset into the knowledge cache"});
    }
  }
  if (input.local_rerank_enabled() && input.rerank_model_dir) {
    if (!verify_folder_digests(*input.rerank_model_dir, rerank)) {
      return make_err(ModelPrepError{"invalid_offline_preset",
                                     "verify the offline reranker preset directory (required files and SHA-256 "
                                     "digests)"});
    }
    if (!install_offline_preset(fs, models, *input.rerank_model_dir, rerank)) {
      return make_err(ModelPrepError{
          "invalid_offline_preset", "could not install the verified offline reranker preset into the knowledge cache"});
    }
  }

  // A start without a trigger reports on both kinds; one caused by a single kind does not announce
  // progress for the other.
  const bool embedding_reports = trigger != ModelTrigger::Rerank;
  const bool rerank_reports = trigger != ModelTrigger::Embedding;
  const std::string first_embedding = embedding.files.front().name;
  const std::string first_rerank = rerank.files.front().name;
  if (rerank_reports) {
    if (rerank_files_present(root_, rerank)) {
      auto record = bare_preparation_record(ModelKind::Rerank, prep_status::kVerifying, rerank.total_bytes());
      record.verify_stage = VerifyStage::Recheck;
      record.current_file = first_rerank;
      set_kind_status(record);
    } else {
      set_kind_status(bare_preparation_record(ModelKind::Rerank, prep_status::kNotDownloaded, rerank.total_bytes()));
    }
  }
  if (embedding_reports) {
    auto record = bare_preparation_record(ModelKind::Embedding, prep_status::kVerifying, embedding.total_bytes());
    record.verify_stage = VerifyStage::Cache;
    record.current_file = first_embedding;
    set_kind_status(record);
    readiness_.publish(ModelReadiness::verifying(VerifyStage::Cache, first_embedding));
  }
  PreparedModels prepared{models / embedding.folder_name, std::nullopt};
  if (auto checked = verify_model_cache(models, embedding); !checked) {
    const std::string code = checked.error().code;
    const ModelKind record_kind = trigger == ModelTrigger::Rerank ? ModelKind::Rerank : ModelKind::Embedding;
    // A missing file is shown as not downloaded, which invites a download; other faults are shown
    // as failed, with their code.
    if (code == "missing_file") {
      set_kind_status(bare_preparation_record(record_kind, prep_status::kNotDownloaded, embedding.total_bytes()));
    } else {
      set_kind_status(bare_preparation_record(record_kind, prep_status::kFailed, embedding.total_bytes(), code));
    }
    ModelPrepError error{code, std::string(prep_error::kInitialisationNextStep)};
    readiness_.publish(ModelReadiness::failed(error));
    // An engine that embeds through the user's provider does without it.
    if (!input.embedding_seed) return make_err(std::move(error));
    // Keeps mark_models_loaded from showing the embedding model as loaded, while the start goes on
    // with the user's provider.
    prepared.embedding_verified = false;
  } else if (embedding_reports) {
    readiness_.publish(ModelReadiness::installed());
  }

  if (input.local_rerank_enabled()) {
    const PhysicalMemory memory = env_.memory();
    // Too little memory is no error: prepared.rerank stays empty and the engine is built without
    // the local reranker.
    if (memory.total_bytes >= kLocalRerankMinTotalMemory && memory.available_bytes >= kLocalRerankMinAvailableMemory) {
      if (rerank_reports) {
        auto record = bare_preparation_record(ModelKind::Rerank, prep_status::kVerifying, rerank.total_bytes());
        record.verify_stage = VerifyStage::Cache;
        record.current_file = first_rerank;
        set_kind_status(record);
      }
      // A faulty reranker changes its record but does not fail the start, unlike a faulty
      // embedding model without a provider to replace it.
      if (auto checked = verify_model_cache(models, rerank); !checked) {
        const std::string code = checked.error().code;
        if (code == "missing_file") {
          set_kind_status(bare_preparation_record(ModelKind::Rerank, prep_status::kNotDownloaded, rerank.total_bytes()));
        } else {
          set_kind_status(bare_preparation_record(ModelKind::Rerank, prep_status::kFailed, rerank.total_bytes(), code));
        }
      } else {
        prepared.rerank = models / rerank.folder_name;
      }
    }
  }
  return prepared;
}

}  // namespace ombrix::knowledge::runtime
