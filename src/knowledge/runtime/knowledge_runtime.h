#pragma once
// The knowledge runtime: the one object that owns the life of the knowledge
// engine inside the desktop process. It holds the published engine (replaced
// only as a whole), the runtime state every request consults, the named
// background tasks that shutdown waits for, the gate flags, the user's LLM
// seed, and the preparation side of the two local models (their records,
// progress channel, readiness channel and download jobs).
//
// Lock order: the lifecycle lock (a coroutine mutex held across awaits)
// before the engine lock before the state channel's lock. The task
// registry, task outcomes, seed, last input, preparation table and download
// controls are leaves, except that the download controls are held while a
// job's starting record is stored, and the registry while a task starts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/file_system.h"
#include "core/result.h"
#include "knowledge/retrieval/retrieval_config.h"
#include "knowledge/runtime/model_catalog.h"
#include "knowledge/runtime/model_files.h"
#include "knowledge/runtime/preparation_record.h"
#include "knowledge/runtime/rag_config.h"
#include "knowledge/runtime/runtime_sync.h"
#include "knowledge/runtime/runtime_types.h"
#include "platform/task.h"

namespace ombrix::knowledge::runtime {

using knowledge::KnowledgeRuntimeState;

// "not_started", "preparing_models", "initializing", "ready",
// "invalid_model", "failed", "stopping".
std::string_view runtime_state_name(KnowledgeRuntimeState state);

// The state with, for "failed", the reason code and the next step; for an
// "initializing" start that waits for the embedding provider, the code
// kWaitingForEmbeddingProvider and the provider's failure as the detail.
struct RuntimeStatus {
  KnowledgeRuntimeState state = KnowledgeRuntimeState::NotStarted;
  std::string code;
  std::string message;
  // For a failed engine start: what failed, as the engine said (a missing
  // worker program or module names itself and where it was looked for).
  std::string detail{};
  // For a start that waits because the embedding provider refuses the
  // caller (its key, the model, every text): why, in the user's language,
  // with the command that mends it.
  std::string refusal{};

  static RuntimeStatus of(KnowledgeRuntimeState state) { return {state, {}, {}}; }
  static RuntimeStatus failed(std::string code, std::string message) {
    return {KnowledgeRuntimeState::Failed, std::move(code), std::move(message)};
  }
  bool operator==(const RuntimeStatus&) const = default;
};

namespace runtime_failure {
inline constexpr std::string_view kConsentProviderMissing = "consent_provider_missing";
inline constexpr std::string_view kConsentProviderMissingMessage =
    "provide a ConsentProvider before configuring a remote LLM provider";
inline constexpr std::string_view kEngineInitFailed = "engine_init_failed";
inline constexpr std::string_view kEngineInitFailedMessage = "retry initialization; existing knowledge data is preserved";
inline constexpr std::string_view kEngineUnavailableMessage =
    "retry initialization; the previous knowledge engine is unavailable";
// Not a failure: the engine's start waits for the embedding provider to
// answer (state "initializing", the provider's failure as the detail) and
// is tried again with backoff until it does.
inline constexpr std::string_view kWaitingForEmbeddingProvider = "waiting_for_embedding_provider";
inline constexpr std::string_view kWaitingForEmbeddingProviderMessage =
    "the engine starts once the embedding provider answers";
}  // namespace runtime_failure

enum class EngineIndexState : std::uint8_t { Ready, InvalidModel, Rebuilding };

// What the runtime needs of a published engine; the application's engine
// and the tests' fake both stand behind it.
class PublishedEngine {
 public:
  virtual ~PublishedEngine() = default;
  virtual EngineIndexState index_state() const = 0;
  // Installs a consent-gated client built from `config`, or removes the
  // client when none. A failure leaves the previous client in place.
  virtual Status<std::string> install_llm(const std::optional<LlmConfig>& config) = 0;
  virtual const RagConfig& config() const = 0;
  // Releases what a freshly built engine opened, when it is dropped
  // without having been published.
  virtual boost::asio::awaitable<void> close() = 0;
};

// Why no engine could be built; the message is what the log shows.
struct EngineBuildError {
  EngineBuildError(std::string text, bool unanswered = false)
      : message(std::move(text)), provider_unanswered(unanswered) {}

  std::string message;
  // The embedding provider did not answer (no connection, a time-out, 408,
  // 429, 5xx), or answered refusing the caller, and nothing could stand in
  // for its answer: the same build may succeed once it answers.
  bool provider_unanswered = false;
  // For a provider that refuses the caller: why, in the user's language.
  std::string refusal{};
  // How long the provider asked to be left alone (its Retry-After).
  std::chrono::milliseconds retry_after{0};
};

class EngineFactory {
 public:
  virtual ~EngineFactory() = default;
  // Builds a new engine over the stores under `root`.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, EngineBuildError>> build(
      RagConfig config, std::filesystem::path root) = 0;
  // A new engine that differs from `published` only in its rerank settings
  // and reranker; stores and clients are shared, nothing is reopened.
  virtual boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, std::string>> with_rerank_settings(
      std::shared_ptr<PublishedEngine> published, RerankConfig rerank) = 0;
};

struct PhysicalMemory {
  std::uint64_t total_bytes = 0;  // 0 when not obtained
  std::uint64_t available_bytes = 0;
};

struct RuntimeEnvironment {
  // Where the runtime's tasks run.
  boost::asio::any_io_executor executor;
  // Where model file work runs (digests, copies, downloads); it blocks.
  boost::asio::any_io_executor blocking;
  // Where admitted ingest jobs run: they read, convert and write with
  // synced SQLite, so they stay off the runtime's threads (the runtime's
  // executor when none is given).
  boost::asio::any_io_executor work;
  // Where provider requests outside an engine (connection tests) block.
  boost::asio::any_io_executor provider_requests;
  ModelCatalog catalog = built_in_model_catalog();
  std::shared_ptr<EngineFactory> engines;
  FileSystem* fs = &posix_file_system();
  std::function<PhysicalMemory()> memory;
  EnvLookup env = process_env;
};

// A download or import job's controls.
struct DownloadControl {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<std::atomic<bool>> running;
  TaskHandle job;
};

// How registered tasks ended.
inline constexpr std::uint8_t kTaskCompleted = 0;
inline constexpr std::uint8_t kTaskOtherStatus = 1;
inline constexpr std::uint8_t kTaskAborted = 2;

// The scope an index rebuild's task is registered under.
inline constexpr std::string_view kRebuildTaskScope = "rebuild";

class KnowledgeRuntime : public std::enable_shared_from_this<KnowledgeRuntime> {
 public:
  // No input or output happens here.
  static std::shared_ptr<KnowledgeRuntime> create(std::filesystem::path root, RuntimeEnvironment environment);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path models_folder() const { return root_ / "models"; }
  const ModelCatalog& catalog() const { return env_.catalog; }

  // --- engine and state ---
  std::shared_ptr<PublishedEngine> current_engine() const;
  // Whether an engine was ever published in this process: until then no
  // write has touched the stores since the start.
  bool has_published_engine() const { return engine_published_.load(std::memory_order_acquire); }
  std::string_view state_name() const;
  RuntimeStatus status() const;
  LatestValue<RuntimeStatus>::Receiver subscribe_state() const { return state_.subscribe(); }

  // Registers and starts an initialisation with trigger "none"; the handle
  // returned is already complete (already cancelled when the gate is closed).
  TaskHandle spawn_knowledge_initialization(KnowledgeInitInput input);
  // The whole initialisation; its outcome shows only in the state, the
  // engine slot, the preparation records and the log.
  boost::asio::awaitable<void> initialize(KnowledgeInitInput input, ModelTrigger trigger);
  // Puts the user's embedding provider (or, with none, the local model)
  // into the engine: with an engine published under another choice, the
  // gate closes, registered tasks drain, the engine is closed and a new one
  // is built over the same stores; without an engine, an initialisation
  // runs. The rest of the input is the last one used (`consent` fills a
  // missing consent source). True when a new engine was published; a new
  // engine whose index the old embedder built comes up "invalid_model".
  boost::asio::awaitable<bool> switch_embedding(std::optional<EmbeddingSeed> seed,
                                                std::shared_ptr<ConsentProvider> consent);
  // Re-initialises the ranking on the published engine; true when a new
  // engine was published.
  boost::asio::awaitable<bool> reinitialize_ranking(KnowledgeInitInput input, ModelTrigger trigger);

  std::optional<LlmSeed> effective_llm_seed(const std::optional<LlmSeed>& seed) const;
  void swap_llm(std::optional<LlmSeed> seed);
  void reconcile_llm_after_publish(const std::optional<LlmSeed>& used);
  void mark_models_loaded(ModelTrigger trigger, const PreparedModels& models);

  // --- tasks ---
  // Registers a task under "<scope>#<uuid>" unless the gate is closed;
  // the task removes itself when `body` ends. Nothing when refused.
  std::optional<std::string> spawn_registered_task(std::string_view scope,
                                                   std::function<boost::asio::awaitable<void>()> body);
  // Registers `job` under `name` (the caller forms it and removes the entry
  // with unregister_task when the job ends) unless the gate is closed.
  // The job runs on the environment's work executor.
  bool admit_task(const std::string& name, boost::asio::awaitable<void> job);
  // Where the library's ingests and searches run.
  const boost::asio::any_io_executor& work_executor() const { return env_.work; }
  // Where provider requests outside an engine block; none when not given.
  const boost::asio::any_io_executor& provider_executor() const { return env_.provider_requests; }
  void unregister_task(const std::string& name);
  std::size_t abort_tasks_with_prefix(std::string_view scope);
  // Aborts the running tasks under "<scope>#..." and leaves them registered,
  // so drain_inflight_jobs still waits for their end.
  void abort_running_tasks_in_scope(std::string_view scope);
  // How the most recent tasks ended, the latest kKeptTaskOutcomes of them:
  // every ingest records one, and a library grows by one task per document.
  static constexpr std::size_t kKeptTaskOutcomes = 1024;
  std::optional<std::uint8_t> task_outcome(const std::string& name) const;
  void record_task_outcome(const std::string& name, std::uint8_t outcome);
  std::size_t registered_task_count() const;
  // Whether a task registered under "<scope>#..." is still running.
  bool has_task_in_scope(std::string_view scope) const;
  boost::asio::awaitable<void> drain_inflight_jobs();

  // --- gate and shutdown ---
  bool accepting() const { return accepting_.load(std::memory_order_relaxed); }
  bool shutting_down() const { return shutting_down_.load(std::memory_order_relaxed); }
  void begin_shutdown();
  void cancel_all_downloads();
  boost::asio::awaitable<void> shutdown();

  std::optional<KnowledgeInitInput> last_init_input() const;

  // A confirmed index rebuild has completed: "invalid_model" becomes
  // "ready"; in any other state nothing is published.
  void publish_rebuild_completed();

  // --- model preparation ---
  PreparationRecord kind_status(ModelKind kind) const;
  // Stores the record, then publishes it on the progress channel.
  void set_kind_status(const PreparationRecord& record);
  // Builds the record a report stands for and stores it.
  void report(ModelKind kind, const ModelReadiness& readiness);
  bool is_kind_busy(ModelKind kind) const;
  // Starts a download (no folder) or an import job unless the model is
  // loaded, a job of the kind runs or the gate is closed; answers the
  // kind's record either way.
  PreparationRecord start_kind(ModelKind kind, std::optional<std::filesystem::path> package_folder);
  // Tells a running job to stop; false without a cancellable job.
  bool cancel_kind(ModelKind kind);
  LatestValue<PreparationRecord>::Receiver subscribe_progress() const { return progress_.subscribe(); }
  LatestValue<ModelReadiness>::Receiver subscribe_readiness() const { return readiness_.subscribe(); }
  // Ends the progress forwarding (the runtime is going away).
  void close_progress() { progress_.close(); }

  // The local model settings read from the environment alone.
  KnowledgeInitInput read_local_model_env_settings() const;

  // Model preparation before every engine build: backups restored, offline
  // presets installed, the embedding folder checked (its failure is the
  // error), the rerank folder checked when local rerank is on and memory
  // allows. Blocking file work runs on the blocking executor.
  boost::asio::awaitable<Result<PreparedModels, ModelPrepError>> prepare_models(const KnowledgeInitInput& input,
                                                                             ModelTrigger trigger);

  KnowledgeRuntime(std::filesystem::path root, RuntimeEnvironment environment);

 private:
  void publish_state(RuntimeStatus status);
  // initialize() once the lifecycle lock is held. True when the engine
  // could not be built only because the embedding provider does not answer
  // yet: the state says so, and the build is tried again until it answers.
  boost::asio::awaitable<bool> initialize_locked(KnowledgeInitInput input, ModelTrigger trigger);
  // The engine built and published (unless shutdown began); true when the
  // provider did not answer (the state then says so).
  struct StartAttempt {
    RagConfig config;
    PreparedModels models;
    std::optional<LlmSeed> seed;
    ModelTrigger trigger = ModelTrigger::None;
  };
  // `retry_after` is set to the provider's Retry-After when it gave one.
  boost::asio::awaitable<bool> build_and_publish(const StartAttempt& attempt,
                                                 std::chrono::milliseconds* retry_after = nullptr);
  // Tries the build of `attempt` again with backoff while the provider does
  // not answer and no later start came (a later start ends this wait: the
  // generation it was started under is no longer the latest).
  void wait_for_embedding_provider(StartAttempt attempt, std::chrono::milliseconds first_pause);
  static boost::asio::awaitable<void> retry_until_provider_answers(std::weak_ptr<KnowledgeRuntime> weak,
                                                                   StartAttempt attempt, std::uint64_t generation,
                                                                   std::chrono::milliseconds first_pause);
  Result<PreparedModels, ModelPrepError> prepare_models_blocking(const KnowledgeInitInput& input,
                                                                 ModelTrigger trigger);
  boost::asio::awaitable<void> model_preparation_job(ModelKind kind, std::optional<std::filesystem::path> folder,
                                                     std::shared_ptr<std::atomic<bool>> cancel,
                                                     std::shared_ptr<std::atomic<bool>> running);
  JobOutcome run_job_files(ModelKind kind, const std::optional<std::filesystem::path>& folder,
                           const std::atomic<bool>& cancel);
  boost::asio::awaitable<void> restore_state_after_reinit();
  void install_seed_into(PublishedEngine& engine, const std::optional<LlmSeed>& seed, std::string_view failure);
  std::uint64_t kind_total(ModelKind kind) const { return env_.catalog.descriptor(kind).total_bytes(); }

  const std::filesystem::path root_;
  RuntimeEnvironment env_;

  LatestValue<RuntimeStatus> state_;
  LatestValue<ModelReadiness> readiness_;
  LatestValue<PreparationRecord> progress_;

  mutable std::mutex tasks_mutex_;
  std::map<std::string, TaskHandle, std::less<>> tasks_;
  mutable std::mutex outcomes_mutex_;
  std::map<std::string, std::uint8_t, std::less<>> outcomes_;
  std::deque<std::string> outcome_order_;  // the names of outcomes_, oldest first

  mutable std::shared_mutex engine_lock_;
  std::shared_ptr<PublishedEngine> engine_;
  std::atomic<bool> engine_published_{false};

  AsyncMutex lifecycle_;

  mutable std::mutex seed_mutex_;
  std::optional<LlmSeed> seed_;

  mutable std::mutex table_mutex_;
  std::map<ModelKind, PreparationRecord> table_;

  mutable std::mutex downloads_mutex_;
  std::map<ModelKind, DownloadControl> downloads_;

  mutable std::mutex last_input_mutex_;
  std::optional<KnowledgeInitInput> last_input_;

  // Counts the starts (initialize_locked), so that a start's wait for the
  // provider gives way to a later start. Under the lifecycle lock.
  std::uint64_t start_generation_ = 0;
  // The waits for the provider; shutdown waits for their end.
  std::mutex provider_waits_mutex_;
  std::vector<TaskHandle> provider_waits_;

  // Makes the shutdown step run once; a second caller waits for the first.
  AsyncMutex shutdown_step_;
  bool shutdown_step_done_ = false;

  std::atomic<bool> accepting_{true};
  std::atomic<bool> reinitialising_{false};
  std::atomic<bool> shutting_down_{false};
};

}  // namespace ombrix::knowledge::runtime
