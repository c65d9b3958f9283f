// The real engine over generated local models: the runtime downloads a
// model from a local mirror and builds an engine that ingests and finds
// documents, a downloaded rerank model turns the ranking local, and a
// construction that is refused opens no store.
#include "knowledge/runtime/rag_engine_factory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/thread_pool.hpp>

#include "inference/tests/inference_test_support.h"
#include "knowledge/providers/tests/fake_provider_server.h"
#include "knowledge/engine/rag_engine_records.h"
#include "knowledge/index/search_support.h"
#include "knowledge/retrieval/hybrid_retrieval.h"
#include "knowledge/runtime/rag_config.h"
#include "knowledge/runtime/tests/real_model_support.h"
#include "knowledge/runtime/tests/runtime_fakes.h"
#include "test_support/io_runner.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace asio = boost::asio;

// The two texts share no topic words, so a query such as "submarine" or "orchard" has one clear
// answer.
constexpr const char* kOceanText = "the submarine dives under cold ocean waves near the reef";
constexpr const char* kOrchardText = "apples and pears grow on old trees in the quiet orchard";

// Declaration order matters here. The catalog needs the hub's address and root needs dir, so both
// come later, and runtime is last so that it is released before the executors and the folder it
// works with.
struct RealEngineFixture : ::testing::Test {
  HttpsUpdateServer hub;
  test_support::IoRunner io{3};
  asio::thread_pool blocking{2};
  TempDir dir;
  std::filesystem::path root = dir.path() / "knowledge";
  ModelCatalog catalog = real_model_catalog(hub.origin());
  std::shared_ptr<KnowledgeRuntime> runtime;

  void SetUp() override {
    // The hub has its files in place before a runtime exists that could ask for them.
    serve_real_models(hub, catalog);
    runtime = make_runtime();
  }
  void TearDown() override {
    // Shutdown is a coroutine and needs the executor running, so it happens here and not in a
    // destructor.
    if (runtime) run_to_end(io.executor(), runtime->shutdown());
  }

  RagEngineFactorySettings factory_settings() {
    RagEngineFactorySettings settings;
    settings.executor = io.executor();
    settings.blocking = blocking.get_executor();
    settings.worker = inference::test::worker_options();
    settings.model_lanes = inference::test::model_lanes();
    settings.provider_requests = test_support::provider_transfers();
    settings.catalog = catalog;
    return settings;
  }
  // Can be called again within a test to imitate a restart: the new runtime gets the same root and
  // catalog, so whatever the earlier one stored on disk is found again.
  std::shared_ptr<KnowledgeRuntime> make_runtime() {
    RuntimeEnvironment environment;
    environment.executor = io.executor();
    environment.blocking = blocking.get_executor();
    environment.catalog = catalog;
    environment.engines = std::make_shared<RagEngineFactory>(factory_settings());
    // Fixed figures of 64 GiB and 32 GiB, together with an empty environment, keep the outcome
    // independent of the machine that runs the test.
    environment.memory = [] { return PhysicalMemory{64ull << 30, 32ull << 30}; };
    environment.env = [](std::string_view) { return std::optional<std::string>(); };
    return KnowledgeRuntime::create(root, std::move(environment));
  }
  void wait_job_end(ModelKind kind) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The job runs in the background, so its end is polled for, with a limit of 30 seconds so that
    // a hung download fails the test instead of blocking it.
    while (runtime->is_kind_busy(kind) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A failed ASSERT leaves only this helper. The calling test goes on, which is why it checks
    // the state itself afterwards.
    ASSERT_FALSE(runtime->is_kind_busy(kind));
  }
  std::shared_ptr<RagPublishedEngine> engine() const { return as_rag_engine(runtime->current_engine()); }

  void ingest(RagEngine& engine, const std::string& doc_id, const std::string& text) {
    IngestRequest request;
    request.content = text;
    request.filename = doc_id + ".txt";
    request.platform = "knowledge";
    request.source = "library";
    request.org_id = "local";
    request.user_id = "local";
    request.doc_id = doc_id;
    auto outcome = run_to_end(io.executor(), engine.ingest_document(std::move(request)));
    ASSERT_TRUE(outcome.ok()) << outcome.error().display();
    EXPECT_EQ(outcome->status, kIngestStatusCompleted);
  }
  // Runs the retrieval over the stores, embedder and reranker of the engine passed in, not of the
  // runtime's current one, so a test can compare an older published engine with a newer one.
  RetrievalOutcome search(const RagPublishedEngine& published, const std::string& query) {
    // The adapter lives in this stack frame, so the retrieval has to finish before the function
    // returns; run_to_end waits for it.
    VectorSearchAdapter backend(*published.stores().vectors, *published.engine()->embedder());
    RetrievalHandles handles{backend, *published.stores().metadata, *published.reranker(), blocking.get_executor()};
    auto outcome = run_to_end(io.executor(),
                              retrieve_hybrid(RetrievalRequest{query, 5, std::nullopt}, published.config().retrieval,
                                              handles));
    // ASSERT cannot be used in a function that returns a value, so a failure is noted and an empty
    // outcome is handed back.
    EXPECT_TRUE(outcome.ok());
    return outcome.ok() ? std::move(outcome).value() : RetrievalOutcome{};
  }
  static std::vector<std::string> found_documents(const RetrievalOutcome& outcome) {
    std::vector<std::string> ids;
    // A hit without a document id is listed as "?" so that the positions still match the ranking.
    for (const auto& hit : outcome.hits) ids.push_back(hit.doc_id.value_or("?"));
    return ids;
  }
};

TEST_F(RealEngineFixture, ADownloadedModelBuildsAnEngineThatFindsWhatItIngestedAcrossRestarts) {
  runtime->start_kind(ModelKind::Embedding, std::nullopt);
  wait_job_end(ModelKind::Embedding);

  ASSERT_EQ(runtime->state_name(), "ready") << runtime->status().code;
  // One request per model file: nothing was fetched twice.
  EXPECT_EQ(hub.targets().size(), catalog.descriptor(ModelKind::Embedding).files.size());
  auto published = engine();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->engine()->embedder()->describe(), "bge-m3-int8 (local)");
  EXPECT_EQ(published->config().embedding.local_model_dir, (root / "models" / "embed").string());
  EXPECT_EQ(published->stores().metadata->get_engine_metadata(kIndexStateKey).value(),
            std::optional<std::string>("ready"));
  EXPECT_TRUE(published->stores().metadata->get_engine_metadata(kEmbeddingFingerprintKey).value().has_value());

  ingest(*published->engine(), "ocean", kOceanText);
  ingest(*published->engine(), "orchard", kOrchardText);
  auto first = search(*published, "submarine");
  ASSERT_FALSE(first.hits.empty());
  EXPECT_EQ(first.hits.front().doc_id, std::optional<std::string>("ocean"));
  EXPECT_EQ(search(*published, "orchard").hits.front().doc_id, std::optional<std::string>("orchard"));
  // The test's own share would keep the published engine alive past the shutdown, while the next
  // runtime is about to work on the same folder.
  published.reset();

  // The next start finds the installed model and the stored index: no
  // request, the same answers.
  run_to_end(io.executor(), runtime->shutdown());
  // make_runtime() runs before the assignment lets go of the old object, so the old runtime must
  // already have been shut down.
  runtime = make_runtime();
  run_to_end(io.executor(), runtime->initialize({}, ModelTrigger::None));
  ASSERT_EQ(runtime->state_name(), "ready") << runtime->status().code;
  // The hub keeps counting across the restart, so an unchanged total proves that the second start
  // downloaded nothing.
  EXPECT_EQ(hub.targets().size(), catalog.descriptor(ModelKind::Embedding).files.size());
  const auto again = search(*engine(), "submarine");
  ASSERT_FALSE(again.hits.empty());
  EXPECT_EQ(again.hits.front().doc_id, std::optional<std::string>("ocean"));
  EXPECT_EQ(again.hits.front().text, first.hits.front().text);
}

// Agrees to whatever provider it is asked about. Without a consent provider the factory refuses
// remote services, as the last test of the refused constructions shows.
class ConfirmedConsent final : public ConsentProvider {
 public:
  asio::awaitable<ConsentDecision> decision(ProviderIdentity) override { co_return ConsentDecision::Confirmed; }
};

// With no local model, a consented embedding provider builds an engine of
// the provider's own vector length that finds what it ingested. Back on
// the local model (1024 values per vector), the index the provider built
// is invalid until rebuilt; the rebuilt one holds only the local model's
// vectors and still finds both documents.
TEST_F(RealEngineFixture, AnEmbeddingProviderServesUntilTheLocalModelRebuildsItsIndex) {
  // Inside these namespaces a bare testing means the project's own knowledge::testing, so
  // GoogleTest's names need the leading "::".
  testing::FakeProviderServer provider;
  // Vectors of 48 values cannot be mixed with the local model's 1024, which is what later makes
  // the index invalid.
  provider.respond_with([](const testing::RecordedRequest& request) { return testing::hashed_embeddings(request, 48); });
  KnowledgeInitInput input;
  input.consent = std::make_shared<ConfirmedConsent>();
  run_to_end(io.executor(), runtime->initialize(input, ModelTrigger::None));
  // With ModelTrigger::None nothing is downloaded, so the runtime has no engine to offer yet and
  // reports the missing model.
  ASSERT_EQ(runtime->status().code, "missing_file");

  ASSERT_TRUE(run_to_end(io.executor(),
                         runtime->switch_embedding(EmbeddingSeed{provider.base_url(), "", "hashed"}, nullptr)));
  ASSERT_EQ(runtime->state_name(), "ready") << runtime->status().code;
  auto published = engine();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->engine()->embedder()->describe(), "hashed (remote)");
  EXPECT_EQ(published->config().embedding.dimension, 48u) << "the provider's own length";
  ingest(*published->engine(), "ocean", kOceanText);
  ingest(*published->engine(), "orchard", kOrchardText);
  EXPECT_EQ(found_documents(search(*published, "submarine ocean waves")).front(), "ocean");
  const auto requests = provider.requests();
  ASSERT_GE(requests.size(), 3u);
  // The first request is a probe whose reply reveals the vector length, so the 48 above is
  // measured and not configured.
  EXPECT_EQ(requests.front().body, R"({"model":"hashed","input":["dimension probe"]})");
  // The seed's key is empty, so the header is sent with nothing after "Bearer ".
  for (const auto& request : requests) EXPECT_EQ(request.header("Authorization"), "Bearer ");
  published.reset();

  runtime->start_kind(ModelKind::Embedding, std::nullopt);
  wait_job_end(ModelKind::Embedding);
  ASSERT_EQ(runtime->state_name(), "ready");
  EXPECT_EQ(engine()->config().embedding.provider, EmbeddingProviderKind::Remote) << "the download keeps the choice";

  // An absent seed selects the local model, which the download above has installed.
  ASSERT_TRUE(run_to_end(io.executor(), runtime->switch_embedding(std::nullopt, nullptr)));
  published = engine();
  ASSERT_TRUE(published);
  // An engine is published even though its index does not fit, because the rebuild below has to
  // run on it.
  EXPECT_EQ(runtime->state_name(), "invalid_model");
  EXPECT_EQ(published->engine()->embedder()->describe(), "bge-m3-int8 (local)");
  ASSERT_TRUE(published->engine()->confirm_rebuild());
  // Taken before the rebuild, so that a single request to the provider during the rebuild or the
  // searches after it would change the count.
  const std::size_t before_rebuild = provider.requests().size();
  ASSERT_TRUE(run_to_end(io.executor(), published->engine()->rebuild_index()));
  runtime->publish_rebuild_completed();
  EXPECT_EQ(runtime->state_name(), "ready");
  EXPECT_EQ(found_documents(search(*published, "submarine")).front(), "ocean");
  EXPECT_EQ(found_documents(search(*published, "orchard")).front(), "orchard");
  EXPECT_EQ(provider.requests().size(), before_rebuild) << "the provider is asked nothing more";
}

TEST_F(RealEngineFixture, ADownloadedRerankModelTurnsTheRankingLocalOnTheSameEngine) {
  // The embedding model is written straight into the folder the runtime looks in, so this test
  // starts ready and the hub sees no request.
  inference::test::write_bundle(root / "models" / "embed", real_bundle(ModelKind::Embedding));
  KnowledgeInitInput input;
  input.rerank_mode = RerankExecutionMode::Local;
  run_to_end(io.executor(), runtime->initialize(input, ModelTrigger::None));
  ASSERT_EQ(runtime->state_name(), "ready") << runtime->status().code;
  EXPECT_TRUE(hub.targets().empty());
  // Held on purpose while the rerank model arrives: the old and the new publication are compared
  // below.
  const auto before = engine();
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->config().rerank.use_local) << "no rerank model is installed yet";
  ingest(*before->engine(), "ocean", kOceanText);
  ingest(*before->engine(), "orchard", kOrchardText);
  // Without its model the ranking keeps the retrieval order.
  EXPECT_EQ(search(*before, "submarine").trace.rerank_fallback, std::optional<bool>(true));

  runtime->start_kind(ModelKind::Rerank, std::nullopt);
  wait_job_end(ModelKind::Rerank);

  EXPECT_EQ(runtime->kind_status(ModelKind::Rerank).status, "loaded");
  const auto after = engine();
  ASSERT_TRUE(after);
  EXPECT_NE(after, before);
  // The publication is a new object around the same engine. Opening a second engine would mean
  // opening the same stores twice.
  EXPECT_EQ(after->engine(), before->engine()) << "stores and clients are shared, nothing reopened";
  EXPECT_TRUE(after->config().rerank.use_local);
  ASSERT_TRUE(std::holds_alternative<LocalRerankBackend>(*after->reranker()->backend()));
  const auto ranked = search(*after, "submarine");
  EXPECT_EQ(ranked.trace.rerank_model, std::optional<std::string>("bge-reranker-v2-m3 (local)"));
  // Both an absent value and false are accepted; only a reported fallback is wrong.
  EXPECT_NE(ranked.trace.rerank_fallback, std::optional<bool>(true));
  EXPECT_THAT(found_documents(ranked), ::testing::Contains("ocean"));
}

// One way to make a construction fail: change spoils a valid configuration or its model folder,
// and check inspects the error text.
struct Refusal {
  const char* name;
  std::function<void(RagConfig&, const std::filesystem::path& model)> change;
  std::function<void(const std::string&)> check;
};

TEST_F(RealEngineFixture, RefusedConstructionsOpenNoStore) {
  const auto model = dir.path() / "embed";
  // The cases fail at different points: a dimension of 768 against the model's 1024, a file that
  // no longer matches its digest, and two remote services that nobody has consented to. The
  // factory settings carry no consent provider, so the last two are refused without contacting the
  // named hosts.
  const std::vector<Refusal> cases = {
      {"configured dimension differs from the model's",
       [](RagConfig& config, const std::filesystem::path&) { config.embedding.dimension = 768; },
       [](const std::string& error) {
         EXPECT_EQ(error,
                   "embedding provider dimension mismatch: provider outputs 1024 but DENSE_EMBEDDING_DIM is 768; "
                   "fix the env or re-ingest into a matching vector table");
       }},
      {"a model file that differs from its digest",
       [](RagConfig&, const std::filesystem::path& folder) {
         test_support::write_whole_file(folder / "tokenizer_config.json", "{}");
       },
       [](const std::string& error) { EXPECT_THAT(error, HasSubstr("SHA-256 mismatch for tokenizer_config.json")); }},
      {"a language model without a consent provider",
       [](RagConfig& config, const std::filesystem::path&) {
         config.llm = llm_config_from_seed(LlmSeed{"https://llm.example.com/v1", "key", "chat"});
       },
       [](const std::string& error) { EXPECT_THAT(error, StartsWith("PROVIDER_CONSENT_REQUIRED")); }},
      {"a remote ranking service without a consent provider",
       [](RagConfig& config, const std::filesystem::path&) {
         config.rerank.endpoint = "https://rerank.example.com/rerank";
       },
       [](const std::string& error) { EXPECT_THAT(error, StartsWith("PROVIDER_CONSENT_REQUIRED")); }},
  };
  const RagEngineFactory factory(factory_settings());
  const auto empty_env = [](std::string_view) { return std::optional<std::string>(); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The digest case overwrites a model file, so every case starts from a freshly written bundle
    // and an empty store folder. Leftovers would otherwise carry one case's damage into the next.
    std::filesystem::remove_all(model);
    inference::test::write_bundle(model, real_bundle(ModelKind::Embedding));
    const auto store_root = dir.path() / "stores";
    std::filesystem::remove_all(store_root);
    RagConfig config = build_rag_config(PreparedModels{model, std::nullopt}, {}, store_root, empty_env);
    // The change comes after the bundle and the configuration are complete, so it is the only
    // thing wrong with them.
    c.change(config, model);

    auto built = factory.build_blocking(config, store_root);

    ASSERT_FALSE(built.ok());
    c.check(built.error());
    const auto layout = RagStorageLayout::under(store_root);
    // The individual stores are checked and not the folder itself, because building the
    // configuration already writes the prompt files below store_root.
    EXPECT_FALSE(std::filesystem::exists(layout.rag_db));
    EXPECT_FALSE(std::filesystem::exists(layout.sparse_index));
    EXPECT_FALSE(std::filesystem::exists(layout.vector_dir));
  }
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
