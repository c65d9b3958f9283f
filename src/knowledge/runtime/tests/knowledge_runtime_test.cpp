/*
 * Drives KnowledgeRuntime through starting, waiting, switching, running tasks and shutting down,
 * with a fake engine factory in place of real engines and a temporary directory as its root. A
 * typical test writes model files, sets what the factory should do, runs the initialisation to its
 * end, then compares the runtime's status, its published engine and the configurations the factory
 * was asked to build. The factory, the environment variables and the memory figures belong to the
 * fixture and are shared with the runtime, so a test can change them between calls. Model files
 * must be in place before the initialisation that needs them. Two tests stand apart from the
 * fixture: one for the progress channel and one for the order in which runtime and io threads are
 * destroyed.
 */
#include "knowledge/runtime/knowledge_runtime.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "knowledge/runtime/tests/runtime_fakes.h"
#include "knowledge/runtime/tests/runtime_test_support.h"
#include "test_support/io_runner.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;
namespace asio = boost::asio;

// Agrees for whichever provider is asked about. Tests that configure a remote LLM or ranking
// provider pass it, because an initialisation with a remote LLM and no consent provider fails
// before a build.
class ConfirmedConsent final : public ConsentProvider {
 public:
  asio::awaitable<ConsentDecision> decision(ProviderIdentity) override { co_return ConsentDecision::Confirmed; }
};

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// Member order matters: runtime is initialised last through make_runtime, which reads the members
// above it, and it is destroyed first, while the threads and the directory still exist.
struct RuntimeFixture : ::testing::Test {
  test_support::IoRunner io{3};
  asio::thread_pool blocking{2};
  TempDir dir;
  std::filesystem::path root = dir.path() / "knowledge";
  ModelCatalog catalog = tiny_catalog("https://127.0.0.1:9");
  std::shared_ptr<FakeEngineFactory> engines = std::make_shared<FakeEngineFactory>();
  // The transparent comparator lets the environment lookup search with a string_view without
  // building a std::string first.
  std::map<std::string, std::string, std::less<>> variables;
  // Read through a lambda at the moment the runtime asks, so a test may change it after the
  // runtime has been created.
  PhysicalMemory memory{16 * kGiB, 8 * kGiB};
  std::shared_ptr<KnowledgeRuntime> runtime = make_runtime();

  // Uses whatever engines and root hold at the time of the call. A test that wants a fresh factory
  // must replace engines first and call this afterwards.
  std::shared_ptr<KnowledgeRuntime> make_runtime() {
    RuntimeEnvironment environment;
    environment.executor = io.executor();
    environment.blocking = blocking.get_executor();
    environment.catalog = catalog;
    environment.engines = engines;
    environment.memory = [this] { return memory; };
    environment.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    auto made = KnowledgeRuntime::create(root, std::move(environment));
    // The factory gets a bare pointer, which does not keep the runtime alive, and the newest
    // runtime made replaces the previous one in it.
    engines->runtime = made.get();
    return made;
  }
  void TearDown() override { run_to_end(io.executor(), runtime->shutdown()); }

  void install(ModelKind kind) {
    const auto& model = catalog.descriptor(kind);
    write_model_files(root / "models" / model.folder_name, model);
  }
  // Blocks until the initialisation coroutine has finished. That does not imply an engine: a start
  // that waits for its provider also returns from here, with the state still initializing.
  void initialize(KnowledgeInitInput input = {}, ModelTrigger trigger = ModelTrigger::None) {
    run_to_end(io.executor(), runtime->initialize(std::move(input), trigger));
  }
  // Null both when nothing is published and when the published engine is not a FakeEngine.
  std::shared_ptr<FakeEngine> published() const {
    return std::dynamic_pointer_cast<FakeEngine>(runtime->current_engine());
  }
  std::uint64_t total(ModelKind kind) const { return catalog.descriptor(kind).total_bytes(); }
};

TEST_F(RuntimeFixture, AFreshRuntimeHasNothingStarted) {
  EXPECT_EQ(runtime->state_name(), "not_started");
  EXPECT_EQ(runtime->current_engine(), nullptr);
  EXPECT_EQ(runtime->registered_task_count(), 0u);
  for (ModelKind kind : kModelKinds) {
    const auto record = runtime->kind_status(kind);
    EXPECT_EQ(record, default_preparation_record(kind, total(kind)));
    EXPECT_EQ(record.status, "verifying");
    EXPECT_EQ(record.current_file, std::optional<std::string>("config.json"));
  }
  // A new subscriber can read a value before anything has been published, and that value is the
  // embedding record.
  EXPECT_EQ(runtime->subscribe_progress().borrow(), runtime->kind_status(ModelKind::Embedding));
}

// Walks the outcomes of one initialisation. A build count of 0 means it stopped before the factory
// was called, while 1 with a failed status means the factory was called and refused. An empty
// embedding_record leaves that record unchecked; it does not expect it to be absent.
TEST_F(RuntimeFixture, InitialisationOutcomes) {
  struct Case {
    const char* name;
    std::function<void(RuntimeFixture&, KnowledgeInitInput&)> arrange;
    RuntimeStatus status;
    std::size_t builds;
    std::optional<PreparationRecord> embedding_record;
  };
  const std::string init_next_step(prep_error::kInitialisationNextStep);
  const std::vector<Case> cases = {
      {"ready", [](RuntimeFixture& f, auto&) { f.install(ModelKind::Embedding); },
       RuntimeStatus::of(KnowledgeRuntimeState::Ready), 1,
       loaded_preparation_record(ModelKind::Embedding, total(ModelKind::Embedding))},
      {"index built by another model",
       [](RuntimeFixture& f, auto&) {
         f.install(ModelKind::Embedding);
         f.engines->index_state = EngineIndexState::InvalidModel;
       },
       RuntimeStatus::of(KnowledgeRuntimeState::InvalidModel), 1, std::nullopt},
      {"rebuild left unfinished",
       [](RuntimeFixture& f, auto&) {
         f.install(ModelKind::Embedding);
         // An index caught in the middle of a rebuild is reported just like one made by another
         // model: the engine is built and published, but the state is invalid_model instead of
         // ready.
         f.engines->index_state = EngineIndexState::Rebuilding;
       },
       RuntimeStatus::of(KnowledgeRuntimeState::InvalidModel), 1, std::nullopt},
      {"embedding model missing", [](RuntimeFixture&, auto&) {},
       RuntimeStatus::failed("missing_file", init_next_step), 0,
       bare_preparation_record(ModelKind::Embedding, "not_downloaded", total(ModelKind::Embedding))},
      {"embedding model damaged",
       [](RuntimeFixture& f, auto&) {
         f.install(ModelKind::Embedding);
         // The file is present with the wrong content, so the model is reported as failed with
         // integrity_failed. The case before it, with no files at all, gives not_downloaded and
         // missing_file.
         test_support::write_whole_file(f.root / "models/embed/tokenizer.json", "{}");
       },
       RuntimeStatus::failed("integrity_failed", init_next_step), 0,
       bare_preparation_record(ModelKind::Embedding, "failed", total(ModelKind::Embedding), "integrity_failed")},
      {"engine cannot be built",
       [](RuntimeFixture& f, auto&) {
         f.install(ModelKind::Embedding);
         f.engines->build_error = "embedding provider dimension mismatch";
       },
       // What failed stays with the status, for the answers that name it.
       RuntimeStatus{KnowledgeRuntimeState::Failed, "engine_init_failed",
                     "retry initialization; existing knowledge data is preserved",
                     "embedding provider dimension mismatch"},
       1, std::nullopt},
      {"remote LLM without consent",
       [](RuntimeFixture& f, KnowledgeInitInput& input) {
         // The model is installed so that the missing consent provider is the one thing left to
         // stop this start, and it does so before a build.
         f.install(ModelKind::Embedding);
         input.llm_seed = LlmSeed{"https://llm.example", "k", "m"};
       },
       RuntimeStatus::failed("consent_provider_missing",
                             "provide a ConsentProvider before configuring a remote LLM provider"),
       0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases must not inherit anything. The folder goes first, then a new factory with an empty
    // build list, and then a runtime bound to both.
    std::filesystem::remove_all(root);
    engines = std::make_shared<FakeEngineFactory>();
    runtime = make_runtime();
    KnowledgeInitInput input;
    c.arrange(*this, input);

    initialize(input);

    EXPECT_EQ(runtime->status(), c.status);
    EXPECT_EQ(engines->builds().size(), c.builds);
    // An invalid index still comes with a published engine, so the two states are treated alike
    // here.
    const bool published = c.status.state == KnowledgeRuntimeState::Ready ||
                           c.status.state == KnowledgeRuntimeState::InvalidModel;
    EXPECT_EQ(runtime->current_engine() != nullptr, published);
    if (c.builds == 1) {
      // The factory notes the runtime's state while it is building, which shows that the state had
      // already changed before the engine work began.
      EXPECT_EQ(engines->states_at_build(), std::vector<std::string>{"initializing"});
    }
    if (c.embedding_record) {
      EXPECT_EQ(runtime->kind_status(ModelKind::Embedding), *c.embedding_record);
    }
    // The input is kept for a later download unless consent refused it.
    EXPECT_EQ(runtime->last_init_input().has_value(), c.status.code != "consent_provider_missing");
  }
}

TEST_F(RuntimeFixture, InitialisationBuildsTheConfigurationFromThePreparedFolders) {
  install(ModelKind::Embedding);
  install(ModelKind::Rerank);
  KnowledgeInitInput input;
  input.rerank_mode = RerankExecutionMode::Local;
  input.llm_seed = LlmSeed{"https://llm.example/v1", "key", "chat-model"};
  input.consent = std::make_shared<ConfirmedConsent>();
  // The service stores the saved seed before it starts the initialisation.
  runtime->swap_llm(input.llm_seed);
  initialize(input);

  ASSERT_EQ(engines->builds().size(), 1u);
  const auto builds = engines->builds();
  const RagConfig& config = builds[0];
  EXPECT_EQ(config.embedding.local_model_dir, std::optional<std::string>((root / "models/embed").string()));
  EXPECT_EQ(config.rerank.local_model_dir, std::optional<std::filesystem::path>(root / "models/rerank"));
  // The fixture's default memory of 16 GiB and 8 GiB is enough for local ranking;
  // LocalRerankNeedsEnoughMemory lowers the second figure to get the opposite result.
  EXPECT_TRUE(config.rerank.use_local);
  ASSERT_TRUE(config.llm);
  EXPECT_EQ(config.llm->model, "chat-model");
  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank), loaded_preparation_record(ModelKind::Rerank, total(ModelKind::Rerank)));
  // The engine got the seed it was built with: nothing to reconcile.
  EXPECT_TRUE(published()->installs().empty());
}

TEST_F(RuntimeFixture, LocalRerankNeedsEnoughMemory) {
  install(ModelKind::Embedding);
  install(ModelKind::Rerank);
  // Just the second figure differs from the default: 3 * kGiB / 2 is 1.5 GiB instead of 8 GiB.
  memory = PhysicalMemory{16 * kGiB, 3 * kGiB / 2};
  KnowledgeInitInput input;
  input.rerank_mode = RerankExecutionMode::Local;
  initialize(input);
  ASSERT_EQ(engines->builds().size(), 1u);
  // Too little memory does not fail the start. The engine is built without local ranking, and the
  // model folder is left out of its configuration.
  EXPECT_FALSE(engines->builds()[0].rerank.use_local);
  EXPECT_EQ(engines->builds()[0].rerank.local_model_dir, std::nullopt);
  // Present files are only announced for a recheck, never loaded.
  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank).verify_stage, VerifyStage::Recheck);
}

TEST_F(RuntimeFixture, AnInterruptedPublicationIsRepairedBeforeTheCheck) {
  install(ModelKind::Embedding);
  // Puts the folder where a replacement stopped halfway would have left it: the model exists under
  // its backup name alone. Reaching "ready" requires it to be moved back before the files are
  // checked, since a missing folder would give missing_file.
  std::filesystem::rename(root / "models/embed", root / "models/.backup-embed");
  initialize();
  EXPECT_EQ(runtime->state_name(), "ready");
  EXPECT_FALSE(std::filesystem::exists(root / "models/.backup-embed"));
}

TEST_F(RuntimeFixture, ASecondInitialisationLeavesThePublishedEngine) {
  install(ModelKind::Embedding);
  initialize();
  const auto first = runtime->current_engine();
  initialize();
  // Compares pointers, so an equal engine built anew would fail too.
  EXPECT_EQ(runtime->current_engine(), first);
  EXPECT_EQ(engines->builds().size(), 1u);
}

TEST_F(RuntimeFixture, ShutdownDuringConstructionDropsTheNewEngine) {
  install(ModelKind::Embedding);
  // Keeps the build from completing, so that the shutdown is certain to begin while the engine is
  // under construction. Releasing it before begin_shutdown would let the engine be published
  // first.
  engines->hold = true;
  runtime->spawn_knowledge_initialization({});
  while (!engines->entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  runtime->begin_shutdown();
  engines->hold = false;
  run_to_end(io.executor(), runtime->shutdown());
  EXPECT_EQ(runtime->current_engine(), nullptr);
  EXPECT_EQ(runtime->state_name(), "stopping");
  // A non-null last_built shows that the build did finish, so the closed flag below proves the
  // late engine was closed and not just forgotten.
  ASSERT_NE(engines->last_built, nullptr);
  EXPECT_TRUE(engines->last_built->closed.load());
  EXPECT_EQ(runtime->registered_task_count(), 0u);
}

// A build that fails only because the embedding provider does not answer
// is not a failed start: the state says the start waits for the provider,
// and the build is tried again, with backoff, until the engine is published
// without anyone asking; a shutdown ends the wait at once.
TEST_F(RuntimeFixture, AStartWhoseProviderDoesNotAnswerIsTriedAgainUntilItDoes) {
  install(ModelKind::Embedding);
  // Three builds go unanswered and the fourth succeeds, hence the 4 builds counted further down.
  engines->unanswered_builds = 3;
  initialize();
  const RuntimeStatus waiting = runtime->status();
  EXPECT_EQ(waiting.state, KnowledgeRuntimeState::Initializing);
  EXPECT_EQ(waiting.code, runtime_failure::kWaitingForEmbeddingProvider);
  EXPECT_EQ(waiting.detail, "embedding request failed: error_kind=connect");
  EXPECT_EQ(runtime->current_engine(), nullptr);

  // The retries run in the background with growing pauses, so the test polls with a limit and does
  // not expect the engine at a fixed time.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!runtime->current_engine() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(runtime->current_engine(), nullptr) << runtime->state_name();
  EXPECT_EQ(runtime->status(), RuntimeStatus::of(KnowledgeRuntimeState::Ready));
  EXPECT_EQ(engines->builds().size(), 4u);

  // Never answering: the shutdown is not held up by the wait.
  run_to_end(io.executor(), runtime->shutdown());
  // The factory stays the same, so its build list goes on from the 4 builds above; the later check
  // therefore compares two readings and not a fixed number.
  runtime = make_runtime();
  engines->unanswered_builds = 1'000'000;
  initialize();
  // Gives the background retries time to get under way before the shutdown is requested.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const auto asked = std::chrono::steady_clock::now();
  run_to_end(io.executor(), runtime->shutdown());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
  const auto builds = engines->builds().size();
  // If the retry loop had survived the shutdown, this pause would give it time for another
  // attempt, which would raise the build count.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(engines->builds().size(), builds) << "a build was tried after the shutdown";
  EXPECT_EQ(runtime->current_engine(), nullptr);
}

// A provider that refuses the caller is waited for the same way, its
// reason kept in the state, and never asked again sooner than its
// Retry-After.
TEST_F(RuntimeFixture, AStartRefusedByTheProviderKeepsItsReasonAndHonoursRetryAfter) {
  install(ModelKind::Embedding);
  engines->unanswered_builds = 1;
  engines->unanswered_refusal = "嵌入服务不接受所保存的 API Key（HTTP 401 Unauthorized）";
  // The pause of 1200 ms below falls well inside these 2 seconds, so a second build by then would
  // mean that the ordinary backoff was used in place of the provider's own delay.
  engines->unanswered_retry_after = std::chrono::seconds(2);
  initialize();
  const RuntimeStatus waiting = runtime->status();
  EXPECT_EQ(waiting.code, runtime_failure::kWaitingForEmbeddingProvider);
  EXPECT_EQ(waiting.refusal, "嵌入服务不接受所保存的 API Key（HTTP 401 Unauthorized）");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  EXPECT_EQ(engines->builds().size(), 1u) << "asked again before the provider's Retry-After";
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!runtime->current_engine() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(runtime->current_engine(), nullptr) << runtime->state_name();
  EXPECT_EQ(runtime->status(), RuntimeStatus::of(KnowledgeRuntimeState::Ready));
}

// Goes through the entry points after a shutdown: an initialisation, a model preparation and a
// ranking change must all decline without a build and without changing the state.
TEST_F(RuntimeFixture, NothingStartsOnceShutdownBegan) {
  install(ModelKind::Embedding);
  run_to_end(io.executor(), runtime->shutdown());
  TaskHandle handle = runtime->spawn_knowledge_initialization({});
  // The handle of a refused start must still complete. If it did not, a caller waiting on it would
  // hang until its own timeout.
  EXPECT_TRUE(handle.wait_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(runtime->registered_task_count(), 0u);
  EXPECT_EQ(runtime->state_name(), "stopping");
  // Returns the current record unchanged, and the kind does not become busy.
  EXPECT_EQ(runtime->start_kind(ModelKind::Embedding, std::nullopt), runtime->kind_status(ModelKind::Embedding));
  EXPECT_FALSE(runtime->is_kind_busy(ModelKind::Embedding));
  EXPECT_FALSE(run_to_end(io.executor(), runtime->reinitialize_ranking({}, ModelTrigger::None)));
  // A second shutdown only drains.
  run_to_end(io.executor(), runtime->shutdown());
  EXPECT_EQ(runtime->state_name(), "stopping");
  EXPECT_TRUE(engines->builds().empty());
}

TEST_F(RuntimeFixture, AbortingAScopeLeavesScopesThatMerelyStartAlike) {
  // Waits far longer than the test takes, so a task that ends here was aborted and did not simply
  // finish.
  auto sleeper = [this]() -> asio::awaitable<void> {
    asio::steady_timer timer(io.executor(), std::chrono::seconds(30));
    co_await timer.async_wait(asio::use_awaitable);
  };
  const auto a = runtime->spawn_registered_task("doc1", sleeper);
  const auto b = runtime->spawn_registered_task("doc1", sleeper);
  const auto c = runtime->spawn_registered_task("doc10", sleeper);
  ASSERT_TRUE(a && b && c);
  EXPECT_TRUE(a->starts_with("doc1#"));
  // "doc1#" is 5 characters, and the generated part behind it has 36. It keeps apart the two tasks
  // started under the same scope.
  EXPECT_EQ(a->size(), 5u + 36u);

  // The scope is matched together with its "#": "doc1#" fits the first two names but not one
  // starting with "doc10#". A plain prefix comparison would have returned 3.
  EXPECT_EQ(runtime->abort_tasks_with_prefix("doc1"), 2u);
  EXPECT_EQ(runtime->task_outcome(*a), std::optional<std::uint8_t>(kTaskAborted));
  EXPECT_EQ(runtime->task_outcome(*b), std::optional<std::uint8_t>(kTaskAborted));
  EXPECT_EQ(runtime->task_outcome(*c), std::nullopt);
  // Aborted tasks leave the register at once, with their outcome already recorded, before anything
  // is drained.
  EXPECT_EQ(runtime->registered_task_count(), 1u);
  EXPECT_EQ(runtime->abort_tasks_with_prefix("doc2"), 0u);
  EXPECT_EQ(runtime->abort_tasks_with_prefix("doc10"), 1u);
  // Aborting requests the end of the coroutines; draining waits for them, so nothing is left
  // running when the test's locals go away.
  run_to_end(io.executor(), runtime->drain_inflight_jobs());
  EXPECT_EQ(runtime->registered_task_count(), 0u);
}

TEST_F(RuntimeFixture, TaskOutcomesKeepTheLatestOnesOnly) {
  const std::size_t kept = KnowledgeRuntime::kKeptTaskOutcomes;
  auto name = [](std::size_t i) { return "doc" + std::to_string(i) + "#task"; };
  // Records two names more than are kept, so exactly name(0) and name(1) have been pushed out. The
  // code is the index modulo 3, which makes the expected values easy to derive: name(2) has 2.
  for (std::size_t i = 0; i < kept + 2; ++i) runtime->record_task_outcome(name(i), std::uint8_t(i % 3));
  EXPECT_EQ(runtime->task_outcome(name(0)), std::nullopt);
  EXPECT_EQ(runtime->task_outcome(name(1)), std::nullopt);
  EXPECT_EQ(runtime->task_outcome(name(2)), std::optional<std::uint8_t>(2));
  EXPECT_EQ(runtime->task_outcome(name(kept + 1)), std::optional<std::uint8_t>((kept + 1) % 3));

  // A name recorded again takes the new code and is not counted twice: one
  // more name pushes out only the oldest.
  runtime->record_task_outcome(name(kept), kTaskAborted);
  EXPECT_EQ(runtime->task_outcome(name(kept)), std::optional<std::uint8_t>(kTaskAborted));
  // Still present, which shows that recording name(kept) again took up no additional place.
  EXPECT_EQ(runtime->task_outcome(name(2)), std::optional<std::uint8_t>(2));
  runtime->record_task_outcome(name(kept + 2), 1);
  // The new name pushed out the oldest remaining one, name(2). Next in line is name(3), whose code
  // is 3 % 3 = 0.
  EXPECT_EQ(runtime->task_outcome(name(2)), std::nullopt);
  EXPECT_EQ(runtime->task_outcome(name(3)), std::optional<std::uint8_t>(0));
  EXPECT_EQ(runtime->task_outcome(name(kept + 2)), std::optional<std::uint8_t>(1));
}

TEST_F(RuntimeFixture, TheStoredSeedReachesThePublishedEngine) {
  const LlmSeed x{"https://x.example", "kx", "mx"};
  const LlmSeed y{"https://y.example", "ky", "my"};
  // Without an engine a swap only stores.
  runtime->swap_llm(x);
  EXPECT_EQ(runtime->effective_llm_seed(std::nullopt), std::optional<LlmSeed>(x));
  // A seed given by the caller takes precedence over the stored one, which serves as the fallback.
  EXPECT_EQ(runtime->effective_llm_seed(y), std::optional<LlmSeed>(y));

  install(ModelKind::Embedding);
  // The input carries no seed, so the LLM in the build can have come just from the earlier swap.
  // Consent is supplied because that stored seed names a remote provider.
  KnowledgeInitInput input;
  input.consent = std::make_shared<ConfirmedConsent>();
  initialize(input);
  auto engine = published();
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(engines->builds()[0].llm.has_value()) << "the stored seed is the effective one";

  // stored is what the runtime holds, used is what the engine was built with, and installs is what
  // reconciling must hand to the engine. An empty optional in installs stands for taking the LLM
  // away. With y stored and x used, one install of y's endpoint is expected; with x in both, none.
  struct Case {
    std::optional<LlmSeed> stored, used;
    std::vector<std::optional<std::string>> installs;
  };
  const std::vector<Case> cases = {
      {x, x, {}},
      {std::nullopt, std::nullopt, {}},
      {std::nullopt, x, {std::nullopt}},
      {y, std::nullopt, {std::string("https://y.example")}},
      {y, x, {std::string("https://y.example")}},
  };
  std::size_t seen = engine->installs().size();
  for (const auto& c : cases) {
    runtime->swap_llm(c.stored);
    // Counted after swap_llm, so that anything the swap itself gives the published engine is left
    // out and just the installs made by reconciling are compared.
    seen = engine->installs().size();
    runtime->reconcile_llm_after_publish(c.used);
    const auto installs = engine->installs();
    EXPECT_EQ(std::vector<std::optional<std::string>>(installs.begin() + static_cast<std::ptrdiff_t>(seen), installs.end()),
              c.installs);
  }
  // A refusal by the engine must not roll back the stored seed, so a later build can still use it.
  engine->refuse_llm = true;
  runtime->swap_llm(x);
  EXPECT_EQ(runtime->effective_llm_seed(std::nullopt), std::optional<LlmSeed>(x)) << "the seed is kept";
}

TEST_F(RuntimeFixture, RankingReinitialisationOutcomes) {
  KnowledgeInitInput remote;
  remote.rerank_mode = RerankExecutionMode::Remote;
  remote.remote_rerank = RemoteRerankProvider{"https://rank.example/v1/", "ranker", "Knowledge Rerank Provider", "k"};
  remote.consent = std::make_shared<ConfirmedConsent>();

  // No engine published: nothing to carry the ranking over to.
  install(ModelKind::Embedding);
  EXPECT_FALSE(run_to_end(io.executor(), runtime->reinitialize_ranking(remote, ModelTrigger::None)));
  EXPECT_EQ(runtime->status(),
            RuntimeStatus::failed("engine_init_failed", "retry initialization; the previous knowledge engine is unavailable"));
  // A failed ranking change must open the gate again, otherwise the runtime would go on turning
  // work away. The same is checked after the rejected endpoint and after the successful change.
  EXPECT_TRUE(runtime->accepting());

  initialize();
  const auto before = runtime->current_engine();
  // The factory refuses the ranking part. The new engine has to be complete before the old one
  // gives way, so the old pointer and the "ready" state both remain.
  engines->rerank_error = "rerank endpoint is invalid: endpoint must have a host";
  EXPECT_FALSE(run_to_end(io.executor(), runtime->reinitialize_ranking(remote, ModelTrigger::None)));
  EXPECT_EQ(runtime->current_engine(), before);
  EXPECT_EQ(runtime->state_name(), "ready");
  EXPECT_TRUE(runtime->accepting());

  engines->rerank_error.reset();
  EXPECT_TRUE(run_to_end(io.executor(), runtime->reinitialize_ranking(remote, ModelTrigger::None)));
  const auto after = runtime->current_engine();
  ASSERT_NE(after, before);
  // The path is joined without doubling the slash: "/v1/" becomes "/v1/rerank".
  EXPECT_EQ(after->config().rerank.endpoint, std::optional<std::string>("https://rank.example/v1/rerank"));
  EXPECT_EQ(after->config().rerank.api_key, std::optional<std::string>("k"));
  EXPECT_EQ(runtime->state_name(), "ready");
  EXPECT_TRUE(runtime->accepting());
  // The successful change is also written into the remembered input.
  EXPECT_EQ(runtime->last_init_input()->rerank_mode, RerankExecutionMode::Remote);
}

// A saved embedding provider builds the engine without the local model;
// switching between it and the local model closes the engine and builds a
// new one over the same stores, keeping the rest of the last input.
TEST_F(RuntimeFixture, AnEmbeddingProviderServesWithoutTheLocalModelAndASwitchBuildsANewEngine) {
  const EmbeddingSeed provider{"http://127.0.0.1:9/v1", "", "hashed"};
  auto consent = std::make_shared<ConfirmedConsent>();
  KnowledgeInitInput input;
  input.consent = consent;
  initialize(input);
  // Confirms the starting point: with neither a local model nor a provider there is no engine, so
  // the switch below has to bring up the first one.
  ASSERT_EQ(runtime->status().code, "missing_file");

  EXPECT_TRUE(run_to_end(io.executor(), runtime->switch_embedding(provider, nullptr)));
  EXPECT_EQ(runtime->status(), RuntimeStatus::of(KnowledgeRuntimeState::Ready));
  ASSERT_EQ(engines->builds().size(), 1u);
  const EmbeddingConfig remote = engines->builds()[0].embedding;
  EXPECT_EQ(remote.provider, EmbeddingProviderKind::Remote);
  EXPECT_EQ(remote.base_url, provider.endpoint);
  EXPECT_EQ(remote.model, "hashed");
  EXPECT_EQ(remote.api_key, std::nullopt) << "an empty key is no key";
  // The switch was given no consent provider, so the one from the earlier input is carried over.
  EXPECT_EQ(engines->builds()[0].consent, consent);
  EXPECT_EQ(runtime->kind_status(ModelKind::Embedding).status, "not_downloaded")
      << "the local model is not claimed loaded";
  const auto first = published();

  // The same choice again changes nothing.
  EXPECT_FALSE(run_to_end(io.executor(), runtime->switch_embedding(provider, nullptr)));
  EXPECT_EQ(engines->builds().size(), 1u);

  // Back to the local model, once it is installed: a new engine, the old
  // one closed first; its index was made by the provider.
  install(ModelKind::Embedding);
  engines->index_state = EngineIndexState::InvalidModel;
  EXPECT_TRUE(run_to_end(io.executor(), runtime->switch_embedding(std::nullopt, nullptr)));
  // This pointer was kept from before the switch, so the old engine can still be inspected after
  // the runtime has let go of it.
  EXPECT_TRUE(first->closed);
  ASSERT_EQ(engines->builds().size(), 2u);
  EXPECT_EQ(engines->builds()[1].embedding.provider, EmbeddingProviderKind::Local);
  EXPECT_NE(published(), first);
  // The switch returned true although the index no longer fits: an engine was published, and the
  // state carries the need for a rebuild.
  EXPECT_EQ(runtime->status(), RuntimeStatus::of(KnowledgeRuntimeState::InvalidModel));
  EXPECT_EQ(runtime->last_init_input()->embedding_seed, std::nullopt);
  EXPECT_EQ(runtime->kind_status(ModelKind::Embedding).status, "loaded");
  EXPECT_TRUE(runtime->accepting());

  // Without the local model, the local choice cannot come up.
  std::filesystem::remove_all(root / "models/embed");
  EXPECT_TRUE(run_to_end(io.executor(), runtime->switch_embedding(provider, nullptr)));
  EXPECT_FALSE(run_to_end(io.executor(), runtime->switch_embedding(std::nullopt, nullptr)));
  EXPECT_EQ(runtime->status().code, "missing_file");
  // Unlike a failed ranking change, a failed embedding switch leaves no engine behind; the
  // previous one is not brought back.
  EXPECT_EQ(runtime->current_engine(), nullptr);
}

// Values are trimmed, and what cannot be read as a positive number counts as not set: "+4" gives 4
// and " 8 " gives 8, while "0", "-4" and "4 4" give nothing. 18446744073709551615 is the largest
// 64-bit value and is accepted; one more is dropped and does not wrap around to 0.
TEST_F(RuntimeFixture, LocalModelSettingsComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string, std::less<>> variables;
    bool local_rerank;
    std::optional<std::uint64_t> embedding_threads;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, false, std::nullopt},
      {"yes with blanks", {{"RERANKER_ENABLED", "  Yes "}}, true, std::nullopt},
      {"other words", {{"RERANKER_ENABLED", "enabled"}}, false, std::nullopt},
      {"two", {{"RERANKER_ENABLED", "2"}}, false, std::nullopt},
      {"empty", {{"RERANKER_ENABLED", ""}, {"EMBEDDING_LOCAL_THREADS", ""}}, false, std::nullopt},
      {"plus four", {{"EMBEDDING_LOCAL_THREADS", "+4"}}, false, 4},
      {"eight with blanks", {{"EMBEDDING_LOCAL_THREADS", " 8 "}}, false, 8},
      {"zero", {{"EMBEDDING_LOCAL_THREADS", "0"}}, false, std::nullopt},
      {"negative", {{"EMBEDDING_LOCAL_THREADS", "-4"}}, false, std::nullopt},
      {"inner blank", {{"EMBEDDING_LOCAL_THREADS", "4 4"}}, false, std::nullopt},
      {"lone plus", {{"EMBEDDING_LOCAL_THREADS", "+"}}, false, std::nullopt},
      {"beyond 64 bits", {{"EMBEDDING_LOCAL_THREADS", "18446744073709551616"}}, false, std::nullopt},
      {"largest", {{"EMBEDDING_LOCAL_THREADS", "18446744073709551615"}}, false, 18446744073709551615ull},
      {"not UTF-8", {{"RERANKER_ENABLED", "tru\xff"}, {"EMBEDDING_LOCAL_THREADS", "4\xff"}}, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The runtime's environment lambda searches this map when called, so the same runtime serves
    // all cases.
    variables = c.variables;
    const KnowledgeInitInput input = runtime->read_local_model_env_settings();
    EXPECT_EQ(input.local_rerank_enabled(), c.local_rerank);
    EXPECT_EQ(input.embedding_local_threads, c.embedding_threads);
    // The environment supplies settings for the local models here, and neither an LLM seed nor
    // consent.
    EXPECT_FALSE(input.llm_seed);
    EXPECT_EQ(input.consent, nullptr);
  }
  variables = {{"EMBEDDING_LOCAL_MODEL_DIR", "/opt/models/embed"}, {"RERANK_LOCAL_THREADS", "3"}};
  const auto input = runtime->read_local_model_env_settings();
  EXPECT_EQ(input.embedding_model_dir, std::optional<std::filesystem::path>("/opt/models/embed"));
  EXPECT_EQ(input.rerank_local_threads, std::optional<std::uint64_t>(3));
}

TEST_F(RuntimeFixture, AnOfflinePresetIsInstalledBeforeTheCheck) {
  // Lies beside root and not below it, so it survives the removal of root in the second half.
  const auto preset = dir.path() / "preset";
  write_model_files(preset, catalog.descriptor(ModelKind::Embedding));
  KnowledgeInitInput input;
  input.embedding_model_dir = preset;
  initialize(input);
  EXPECT_EQ(runtime->state_name(), "ready");
  // Checks the folder under root: the preset was installed there, not merely used where it lay.
  EXPECT_TRUE(verify_model_cache(root / "models", catalog.descriptor(ModelKind::Embedding)));

  std::filesystem::remove_all(root);
  engines = std::make_shared<FakeEngineFactory>();
  runtime = make_runtime();
  // One altered file is enough to refuse the whole preset.
  test_support::write_whole_file(preset / "config.json", "tampered");
  initialize(input);
  EXPECT_EQ(runtime->status().code, "invalid_offline_preset");
  // The refusal leaves no partly installed model that a later start could mistake for a usable
  // one.
  EXPECT_FALSE(std::filesystem::exists(root / "models/embed"));
}

TEST(LatestValue, ReceiversSeeOnlyTheNewestOfABurst) {
  test_support::IoRunner io{1};
  LatestValue<int> channel(0);
  auto receiver = channel.subscribe();
  channel.publish(1);
  channel.publish(2);
  // Both values were published before this wait, yet one wait is enough and it delivers 2; the 1
  // is skipped. Code that must see all intermediate values cannot use this channel.
  EXPECT_TRUE(run_to_end(io.executor(), receiver.changed()));
  EXPECT_EQ(receiver.borrow(), 2);
  channel.close();
  // With the newest value already seen, closing ends the wait with false, which lets a receiving
  // loop stop.
  EXPECT_FALSE(run_to_end(io.executor(), receiver.changed()));
}

}  // namespace
}  // namespace ombrix::knowledge::runtime

namespace ombrix::knowledge::runtime {
namespace {

TEST_F(RuntimeFixture, NamedTasksAreAdmittedOnlyWhileTheGateIsOpenAndARebuildOnlyLiftsAnInvalidIndex) {
  // Captures nothing, so the coroutine made by calling it does not depend on the lambda object.
  auto quick = []() -> asio::awaitable<void> { co_return; };
  // Here the caller picks the full task name, whereas spawn_registered_task takes a scope and
  // generates the rest.
  EXPECT_TRUE(runtime->admit_task("doc7#x", quick()));
  runtime->unregister_task("doc7#x");
  EXPECT_EQ(runtime->registered_task_count(), 0u);

  install(ModelKind::Embedding);
  engines->index_state = EngineIndexState::InvalidModel;
  initialize();
  ASSERT_EQ(runtime->state_name(), "invalid_model");
  // Reports a finished rebuild, which turns invalid_model into ready without building another
  // engine.
  runtime->publish_rebuild_completed();
  EXPECT_EQ(runtime->state_name(), "ready");

  runtime->begin_shutdown();
  // The same report after a shutdown began must be ignored; otherwise a late rebuild would put a
  // stopping runtime back to ready.
  runtime->publish_rebuild_completed();
  EXPECT_EQ(runtime->state_name(), "stopping");
  EXPECT_FALSE(runtime->admit_task("doc7#y", quick()));
  EXPECT_EQ(runtime->registered_task_count(), 0u);
}

}  // namespace
}  // namespace ombrix::knowledge::runtime

namespace ombrix::knowledge::runtime {
namespace {

// Destroys the io threads and their context before the runtime. Anything the runtime still holds
// that is bound to that context, such as a timer or a pending coroutine, would be touched after
// its end, so the shutdown must have drained it beforehand.
TEST(RuntimeLifetime, TheRuntimeMayOutliveItsIoContext) {
  TempDir dir;
  // Held by pointer so that it can be destroyed at a chosen point, ahead of the runtime declared
  // after it.
  auto io = std::make_unique<test_support::IoRunner>(2);
  RuntimeEnvironment environment;
  environment.executor = io->executor();
  environment.engines = std::make_shared<FakeEngineFactory>();
  environment.catalog = tiny_catalog("https://127.0.0.1:9");
  auto runtime = KnowledgeRuntime::create(dir.path(), std::move(environment));
  run_to_end(io->executor(), runtime->initialize({}, ModelTrigger::None));
  run_to_end(io->executor(), runtime->shutdown());
  // As at process exit: the shell's managed state goes after the runtime threads.
  io.reset();
  runtime.reset();
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
