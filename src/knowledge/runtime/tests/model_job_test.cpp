// Download and import jobs end to end: the runtime, a local HTTPS mirror of
// the hub and the fake engine.
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/runtime/tests/runtime_fakes.h"
#include "knowledge/runtime/tests/runtime_test_support.h"
#include "test_support/io_runner.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;
namespace asio = boost::asio;

// Collects progress records until the channel is closed, when changed() yields false. seen and
// mutex are references, so the caller must keep them alive until this coroutine has ended.
asio::awaitable<void> watch_progress(LatestValue<PreparationRecord>::Receiver receiver,
                                     std::vector<PreparationRecord>& seen, std::mutex& mutex) {
  while (co_await receiver.changed()) {
    // The lock is taken after the wait and released at the end of each round. It must not be held
    // across co_await, because the coroutine may resume on another of the runner's threads.
    std::lock_guard guard(mutex);
    seen.push_back(receiver.borrow());
  }
}

// Declaration order matters in both directions. The catalog needs the hub's origin, and since
// members are destroyed in reverse, the runtime is released before the folder, thread pool and
// executor it works with.
struct JobFixture : ::testing::Test {
  HttpsUpdateServer hub;
  test_support::IoRunner io{3};
  asio::thread_pool blocking{2};
  TempDir dir;
  std::filesystem::path root = dir.path() / "knowledge";
  ModelCatalog catalog = tiny_catalog(hub.origin());
  std::shared_ptr<FakeEngineFactory> engines = std::make_shared<FakeEngineFactory>();
  std::shared_ptr<KnowledgeRuntime> runtime;

  // The runtime gets its own copy of the table, so changing catalog later does not affect a
  // runtime that already exists. A test that needs other values makes a second one.
  std::shared_ptr<KnowledgeRuntime> make_runtime(const ModelCatalog& table) {
    RuntimeEnvironment environment;
    environment.executor = io.executor();
    environment.blocking = blocking.get_executor();
    environment.catalog = table;
    environment.engines = engines;
    // Fixed memory figures of 64 GiB and 32 GiB, and an environment lookup that finds nothing,
    // keep the results independent of the machine running the tests.
    environment.memory = [] { return PhysicalMemory{64ull << 30, 32ull << 30}; };
    environment.env = [](std::string_view) { return std::optional<std::string>(); };
    return KnowledgeRuntime::create(root, std::move(environment));
  }
  void SetUp() override {
    runtime = make_runtime(catalog);
    // Set only now because the runtime needs the factory first. It is a plain pointer: the
    // runtime's environment shares the factory, and a shared pointer back would form a cycle.
    engines->runtime = runtime.get();
    for (const auto& model : catalog.models) serve_model(hub, model);
  }
  // Must finish while the executor and thread pool still exist. One test has already shut the
  // runtime down by then, so a second shutdown has to be harmless.
  void TearDown() override { run_to_end(io.executor(), runtime->shutdown()); }

  // Polls until the job is over, for at most 20 seconds. The ASSERT at the end leaves only this
  // helper; the calling test records the failure and goes on.
  void wait_job_end(ModelKind kind) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (runtime->is_kind_busy(kind) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(runtime->is_kind_busy(kind));
  }
  std::uint64_t total(ModelKind kind) const { return catalog.descriptor(kind).total_bytes(); }
  // Takes over the route that SetUp made for this file and sends its body in pieces 100 ms apart,
  // leaving time to act in the middle of it.
  void trickle(ModelKind kind, const std::string& file) {
    auto slow = ScriptedHttpsReply::ok(tiny_content(kind, file));
    slow.trickle = std::chrono::milliseconds(100);
    hub.route(hub_path(catalog.descriptor(kind), file), slow);
  }
};

TEST_F(JobFixture, ADownloadAfterAFailedStartInstallsTheModelAndBuildsTheEngine) {
  // Nothing is installed yet, so the start fails. The runtime has to stay usable for the job that
  // follows.
  run_to_end(io.executor(), runtime->initialize({}, ModelTrigger::None));
  ASSERT_EQ(runtime->status().code, "missing_file");

  std::vector<PreparationRecord> seen;
  std::mutex seen_mutex;
  // Subscribed before the job starts, so that the watcher is in place for its records.
  auto watcher = spawn_task(io.executor(), watch_progress(runtime->subscribe_progress(), seen, seen_mutex));

  // Without a path start_kind downloads; with one it imports that folder. It answers at once with
  // the opening record, before any byte has arrived.
  const PreparationRecord started = runtime->start_kind(ModelKind::Embedding, std::nullopt);
  EXPECT_EQ(started.status, "downloading");
  EXPECT_EQ(started.current_file, std::optional<std::string>("config.json"));
  EXPECT_EQ(started.percent, std::optional<std::uint8_t>(0));
  EXPECT_EQ(started.downloaded_bytes, std::optional<std::uint64_t>(0));
  EXPECT_EQ(started.total_bytes, std::optional<std::uint64_t>(total(ModelKind::Embedding)));
  wait_job_end(ModelKind::Embedding);

  // No second initialize call is made: the end of the download itself leads to the engine being
  // built.
  EXPECT_EQ(runtime->state_name(), "ready");
  EXPECT_EQ(engines->builds().size(), 1u);
  EXPECT_EQ(runtime->kind_status(ModelKind::Embedding),
            loaded_preparation_record(ModelKind::Embedding, total(ModelKind::Embedding)));
  EXPECT_TRUE(verify_model_cache(root / "models", catalog.descriptor(ModelKind::Embedding)));
  // Closing the channel ends the watcher's loop, and waiting for it makes sure that the last
  // record is in seen before it is read.
  runtime->close_progress();
  EXPECT_TRUE(watcher.wait_blocking(std::chrono::seconds(5)));
  std::lock_guard guard(seen_mutex);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().status, "loaded");
}

TEST_F(JobFixture, AFailedDownloadKeepsTheInstalledModelAndTheEngine) {
  // A working installation whose newer files the user asks for: the old
  // folder no longer verifies against the table but still serves.
  write_model_files(root / "models/rerank", catalog.descriptor(ModelKind::Rerank));
  test_support::write_whole_file(root / "models/rerank/config.json", "{\"old\":1}");
  const auto before = folder_snapshot(root / "models");
  hub.route(hub_path(catalog.descriptor(ModelKind::Rerank), "tokenizer.json"),
            ScriptedHttpsReply::status_only(404, "Not Found"));

  runtime->start_kind(ModelKind::Rerank, std::nullopt);
  wait_job_end(ModelKind::Rerank);

  // The record says which file failed and how.
  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank),
            failed_preparation_record(ModelKind::Rerank, total(ModelKind::Rerank), "download_failed",
                                      "tokenizer.json", "HTTP 404"));
  EXPECT_EQ(folder_snapshot(root / "models"), before);
  // A failed job must not lead to an engine build, as no new files were installed.
  EXPECT_TRUE(engines->builds().empty());
}

TEST_F(JobFixture, ADownloadThatCouldNeverVerifyIsRefusedAtOnce) {
  // The runtime from SetUp keeps its complete table; only the one created next sees the missing
  // digest.
  catalog.models[static_cast<std::size_t>(ModelKind::Rerank)].files[1].sha256.clear();
  auto refusing = make_runtime(catalog);

  const PreparationRecord answer = refusing->start_kind(ModelKind::Rerank, std::nullopt);

  EXPECT_EQ(answer, failed_preparation_record(ModelKind::Rerank, total(ModelKind::Rerank), "integrity_failed", "",
                                              "the model's digests are not configured"));
  // The refusal is also stored as the kind's status, so a later query gives the same answer as the
  // call.
  EXPECT_EQ(refusing->kind_status(ModelKind::Rerank), answer);
  EXPECT_FALSE(refusing->is_kind_busy(ModelKind::Rerank));
  EXPECT_TRUE(hub.targets().empty());
  // TearDown only shuts down the fixture's runtime, so this one has to be ended here.
  run_to_end(io.executor(), refusing->shutdown());
}

TEST_F(JobFixture, CancelStopsTheBodyAndOnlyOneJobRunsPerKind) {
  trickle(ModelKind::Embedding, "model_quantized.onnx");
  runtime->start_kind(ModelKind::Embedding, std::nullopt);
  // Wait for bytes of the second file's body.
  const std::uint64_t first_size = catalog.descriptor(ModelKind::Embedding).files[0].size;
  // The count covers all files together, so a value above the size of the first file means that
  // the slow second body has begun. Records without a count are read as 0.
  while (runtime->kind_status(ModelKind::Embedding).downloaded_bytes.value_or(0) <= first_size) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The path would mean an import if the kind were idle. While a job runs, the call changes
  // nothing and returns that job's record.
  const PreparationRecord again = runtime->start_kind(ModelKind::Embedding, dir.path());
  EXPECT_EQ(again.status, "downloading") << "the running job's record, not an import";
  EXPECT_TRUE(runtime->is_kind_busy(ModelKind::Embedding));
  // The result tells whether there was a job to cancel. The other kind has none, and neither does
  // this one once its job has ended.
  EXPECT_FALSE(runtime->cancel_kind(ModelKind::Rerank));

  EXPECT_TRUE(runtime->cancel_kind(ModelKind::Embedding));
  wait_job_end(ModelKind::Embedding);
  EXPECT_EQ(runtime->kind_status(ModelKind::Embedding),
            bare_preparation_record(ModelKind::Embedding, "not_downloaded", total(ModelKind::Embedding)));
  EXPECT_FALSE(std::filesystem::exists(root / "models/.staging-embed"));
  EXPECT_FALSE(runtime->cancel_kind(ModelKind::Embedding));
  // One request for the first file and one for the interrupted second: the repeated start sent
  // nothing, and the remaining files were not reached.
  EXPECT_EQ(hub.targets().size(), 2u);
}

TEST_F(JobFixture, ShutdownCancelsARunningDownload) {
  trickle(ModelKind::Rerank, "model.onnx.data");
  runtime->start_kind(ModelKind::Rerank, std::nullopt);
  // Waits for the slow file, so that shutdown meets a transfer that is really in progress.
  while (runtime->kind_status(ModelKind::Rerank).current_file != std::optional<std::string>("model.onnx.data")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  run_to_end(io.executor(), runtime->shutdown());
  wait_job_end(ModelKind::Rerank);
  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank).status, "not_downloaded");
  EXPECT_FALSE(std::filesystem::exists(root / "models/rerank"));
}

TEST_F(JobFixture, AnImportWhileAnEngineIsPublishedReinitialisesTheRanking) {
  write_model_files(root / "models/embed", catalog.descriptor(ModelKind::Embedding));
  KnowledgeInitInput input;
  // Local ranking is requested while the rerank model is not installed. The engine is built all
  // the same, with use_local off, and the import below is what turns it on.
  input.rerank_mode = RerankExecutionMode::Local;
  run_to_end(io.executor(), runtime->initialize(input, ModelTrigger::None));
  ASSERT_EQ(runtime->state_name(), "ready");
  const auto first = runtime->current_engine();
  EXPECT_FALSE(first->config().rerank.use_local);

  const auto package = dir.path() / "package";
  write_model_files(package, catalog.descriptor(ModelKind::Rerank));
  const PreparationRecord started = runtime->start_kind(ModelKind::Rerank, package);
  // An import starts by checking the package, so its first record has a verify stage and no
  // percentage.
  EXPECT_EQ(started.status, "verifying");
  EXPECT_EQ(started.verify_stage, VerifyStage::Package);
  EXPECT_EQ(started.percent, std::nullopt);
  wait_job_end(ModelKind::Rerank);

  // The finished import replaces the published engine with a new one, again without a call to
  // initialize.
  EXPECT_NE(runtime->current_engine(), first);
  EXPECT_TRUE(runtime->current_engine()->config().rerank.use_local);
  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank), loaded_preparation_record(ModelKind::Rerank, total(ModelKind::Rerank)));
  // A loaded model is not prepared again.
  EXPECT_EQ(runtime->start_kind(ModelKind::Rerank, std::nullopt).status, "loaded");
  EXPECT_FALSE(runtime->is_kind_busy(ModelKind::Rerank));
  // Covers both calls: the import reads only the package folder, and the later start for the
  // loaded model sends no request.
  EXPECT_TRUE(hub.targets().empty());
}

TEST_F(JobFixture, AnEngineThatCannotBeBuiltMarksTheInstalledModelFailed) {
  // Installing and building are separate steps. The files arrive and stay verified on disk, while
  // the model's record and the runtime's status both report the failed build.
  engines->build_error = "local embedding model init failed";
  runtime->start_kind(ModelKind::Embedding, std::nullopt);
  wait_job_end(ModelKind::Embedding);
  EXPECT_TRUE(verify_model_cache(root / "models", catalog.descriptor(ModelKind::Embedding)));
  EXPECT_EQ(runtime->kind_status(ModelKind::Embedding),
            bare_preparation_record(ModelKind::Embedding, "failed", total(ModelKind::Embedding), "engine_init_failed"));
  EXPECT_EQ(runtime->status().code, "engine_init_failed");
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
