/*
 * Turns a configuration into a published engine, and pairs a running engine with a new reranker
 * when the ranking alone changes. A build first asks a remote embedding provider for its vector
 * length, then opens stores and loads models on the blocking executor, and at the end decides
 * whether an engine made without the provider's answer may be kept. Inner steps hand failures back
 * as display text; build() wraps that text in an EngineBuildError, whose second argument is true
 * where the engine is to wait for the provider. The consent source and vendor override of the
 * configuration go into the embedder, the language model client and the remote reranker alike.
 */
#include "knowledge/runtime/rag_engine_factory.h"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "knowledge/runtime/embedder_selection.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/lexical/word_segmenter.h"
#include "knowledge/ingest/convert/builtin_converter.h"
#include "knowledge/ingest/convert/mineru_client.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge::runtime {

namespace asio = boost::asio;

namespace {

// Follows the PROVIDER_CONSENT_REQUIRED prefix in make_llm_client, so a first build and a later
// install_llm refuse with the same text.
constexpr std::string_view kUngatedLlmMessage =
    "swapping in a remote LLM requires a ConsentProvider; refusing to install an ungated remote client (fail closed)";

EngineIndexState from_index_state(IndexState state) {
  switch (state) {
    case IndexState::Ready: return EngineIndexState::Ready;
    case IndexState::InvalidModel: return EngineIndexState::InvalidModel;
    case IndexState::Rebuilding: return EngineIndexState::Rebuilding;
  }
  // Reached by a value outside the three enumerators. It counts as not usable, so build() would
  // not keep such an engine while the provider is unreachable.
  return EngineIndexState::InvalidModel;
}

// Serves both build_blocking() and install_llm(). The gate comes first and is moved into the
// client, so without a gate no client comes into being; `transfers` is the executor handed to the
// client for its requests.
Result<std::shared_ptr<const LlmClient>, std::string> make_llm_client(const LlmConfig& config, const RagConfig& rag,
                                                                     const asio::any_io_executor& transfers) {
  auto gate = build_consent_gate(config.base_url, rag.consent_vendor_override, rag.consent);
  if (!gate) return make_err("PROVIDER_CONSENT_REQUIRED: " + std::string(kUngatedLlmMessage));
  auto client = LlmClient::create(config, std::move(*gate), transfers);
  if (!client) return make_err(client.error().display());
  return std::make_shared<const LlmClient>(std::move(client).value());
}

}  // namespace

EngineIndexState RagPublishedEngine::index_state() const { return from_index_state(engine_->index_state()); }

// The new client is complete before the engine is touched, so a failure leaves the language model
// in use as it was. An empty config removes client and model name together. Published engines that
// share this engine after a ranking change see the new model too, because it is set on the engine
// and not on this wrapper.
Status<std::string> RagPublishedEngine::install_llm(const std::optional<LlmConfig>& config) {
  if (!config) {
    engine_->set_llm(nullptr, std::nullopt);
    return Unit{};
  }
  auto client = make_llm_client(*config, config_, provider_requests_);
  if (!client) return make_err(std::move(client).error());
  engine_->set_llm(std::move(client).value(), config->model);
  return Unit{};
}

// Shuts down the engine itself, not just this wrapper: a published engine made from this one by
// with_rerank_settings() shares it and is closed with it.
asio::awaitable<void> RagPublishedEngine::close() { co_await engine_->shutdown(); }

// A null handle gives null as well, so callers pass the runtime's current engine without testing
// it first.
std::shared_ptr<RagPublishedEngine> as_rag_engine(const std::shared_ptr<PublishedEngine>& engine) {
  return std::dynamic_pointer_cast<RagPublishedEngine>(engine);
}

// Used by the first build and by a ranking change, so both apply the same threshold, score floor
// and consent rule. It can load model files, which is why its callers run it on the blocking
// executor.
Result<Reranker, std::string> RagEngineFactory::make_reranker(const RerankConfig& rerank,
                                                              const RagConfig& config) const {
  inference::LocalRerankRuntime local;
  local.worker = settings_.worker;
  local.lanes = settings_.model_lanes;
  // The catalog's pinned files are filed under the very model the settings name, so the runtime
  // finds them when it looks that model up.
  local.digests[rerank.local_model] = settings_.catalog.descriptor(ModelKind::Rerank).pinned_files();
  auto built = Reranker::from_config(rerank, local, settings_.provider_requests);
  if (!built) return make_err(built.error().display());
  // The floor is raised to zero at least: -0.2 becomes 0 and 0.3 stays 0.3. The order of the
  // arguments matters for a NaN, where std::max returns its first argument and so gives 0 too.
  Reranker reranker = built->with_threshold(config.retrieval.rerank_threshold)
                          .with_fallback_min_score(std::max(0.0f, config.retrieval.rrf_fallback_min_score));
  if (rerank.endpoint) {
    reranker = reranker.with_consent_gate(
        build_consent_gate(*rerank.endpoint, config.consent_vendor_override, config.consent));
  }
  return reranker;
}

// Returns at the first failure; whatever was opened before is let go with the locals, and no
// caller sees a half-built engine. It blocks on files and model loading, so it does not belong on
// the runtime's threads.
Result<std::shared_ptr<PublishedEngine>, std::string> RagEngineFactory::build_blocking(
    const RagConfig& config, const std::filesystem::path& root) const {
  const RagStorageLayout layout = RagStorageLayout::under(root);

  EmbedderSettings embedder_settings;
  embedder_settings.embedding = config.embedding;
  embedder_settings.vendor = config.consent_vendor_override;
  embedder_settings.consent = config.consent;
  embedder_settings.transfers = settings_.provider_requests;
  embedder_settings.local = inference::LocalModelRuntime{
      settings_.worker, settings_.catalog.descriptor(ModelKind::Embedding).pinned_files(), settings_.model_lanes};
  auto embedder = build_embedder(embedder_settings);
  if (!embedder) return make_err(embedder.error().display());
  // The vector table is opened below with the configured length, so the two must agree first. With
  // an embedder that outputs 1024 values and a configuration of 768, the build stops here and no
  // store has been opened.
  if ((*embedder)->dimension() != config.embedding.dimension) {
    return make_err("embedding provider dimension mismatch: provider outputs " +
                    std::to_string((*embedder)->dimension()) + " but DENSE_EMBEDDING_DIM is " +
                    std::to_string(config.embedding.dimension) +
                    "; fix the env or re-ingest into a matching vector table");
  }

  auto reranker = make_reranker(config.rerank, config);
  if (!reranker) return make_err(std::move(reranker).error());

  // The flags are positional: language model, remote embedding, remote rerank. A local embedder
  // with a language model and no rerank endpoint gives true, false, false.
  const RemoteProviderUse use{config.llm.has_value(), config.embedding.provider != EmbeddingProviderKind::Local,
                              config.rerank.endpoint.has_value()};
  if (auto consent = check_remote_providers_have_consent(use, config.consent != nullptr); !consent) {
    return make_err(consent.error().display());
  }
  // Stays null when no model is configured; the engine is then made without one, and install_llm()
  // can supply it later.
  std::shared_ptr<const LlmClient> llm;
  if (config.llm) {
    auto client = make_llm_client(*config.llm, config, settings_.provider_requests);
    if (!client) return make_err(std::move(client).error());
    llm = std::move(client).value();
  }

  auto bm25 = Bm25Store::open(layout.sparse_index, std::chrono::seconds(config.retrieval.bm25_cache_ttl_seconds));
  if (!bm25) return make_err(bm25.error().display());
  RagStoreOptions store_options;
  store_options.path = layout.rag_db;
  auto sqlite = RagSqliteStore::connect(store_options);
  if (!sqlite) return make_err(std::move(sqlite).error().message);
  auto vectors = KnowledgeVectorStore::connect(layout.vector_dir, kVectorTableName, config.embedding.dimension,
                                               config.retrieval.rrf_k, settings_.scan_pool);
  if (!vectors) return make_err(std::move(vectors).error().message);
  (*vectors)->set_tunables(config.retrieval.dense_min_score, config.retrieval.identifier_fts_preference);
  // Read before the engine is published, so that the first search costs what
  // every later one does; one that cannot be read now is read by that search.
  if (auto loaded = (*vectors)->load_vectors(); !loaded) {
    log_event(EventLevel::Warn, "knowledge vectors not read ahead", {{"error", loaded.error().message}});
  }
  // The query's words are cut with the process-wide dictionary, which is
  // read on first use (most of a second); a failure is the search's to report.
  (void)shared_word_segmenter();

  // The client is made even when the service is switched off; the enabled flag travels inside its
  // settings.
  MineruSettings mineru;
  mineru.service.enabled = config.mineru.enabled;
  mineru.service.base_url = config.mineru.base_url;
  mineru.service.api_token = config.mineru.api_token;
  mineru.model_version = config.mineru.model_version;
  mineru.poll_interval = config.mineru.poll_interval;
  mineru.poll_deadline = config.mineru.deadline;
  mineru.client_timeout = config.mineru.request_timeout;
  auto cloud = MineruClient::create(mineru, settings_.provider_requests);
  if (!cloud) return make_err(cloud.error().message);

  // Copied before the results are moved into the parts below, since the moves would leave nothing
  // to copy. Retrieval thereby reads through the same store objects the engine writes to.
  const RagPublishedEngine::Stores stores{*sqlite, *vectors};
  RagEngineParts parts;
  parts.executor = settings_.executor;
  parts.stores = RagEngineStores::over(std::move(sqlite).value(), std::move(vectors).value(),
                                       std::shared_ptr<Bm25Store>(std::move(bm25).value()));
  parts.embedder = std::move(embedder).value();
  parts.cloud = std::move(cloud).value();
  parts.converter = std::shared_ptr<const DocumentConverter>(make_builtin_converter());
  parts.llm = std::move(llm);

  RagEngineSettings engine_settings;
  engine_settings.embedding = config.embedding;
  engine_settings.ingest = config.ingestion.llm;
  engine_settings.ideablock_prompt_path = config.ingestion.ideablock_prompt_path;
  engine_settings.ingest_max_attempts = config.ingest_retry.max_attempts;
  engine_settings.ingest_retry_base_delay = config.ingest_retry.base_delay;
  auto engine = RagEngine::create(std::move(parts), std::move(engine_settings));
  if (!engine) return make_err(engine.error().display());
  // Engine and reranker sit side by side in the wrapper, which lets a ranking change replace one
  // without the other. The copied configuration is what that change starts from.
  return std::shared_ptr<PublishedEngine>(std::make_shared<RagPublishedEngine>(
      std::move(engine).value(), std::make_shared<const Reranker>(std::move(reranker).value()), config, stores,
      settings_.provider_requests));
}

// Writes to `config` after a successful probe and not before, so an error leaves the length as it
// was. The reference is sound because build() awaits this coroutine directly and owns the
// configuration in its own frame.
asio::awaitable<Status<RagError>> RagEngineFactory::learn_remote_dimension(RagConfig& config) const {
  if (config.embedding.provider != EmbeddingProviderKind::Remote) co_return Unit{};
  // Without a consent source the build below refuses the configuration;
  // nothing is sent first.
  auto gate = build_consent_gate(config.embedding.base_url, config.consent_vendor_override, config.consent);
  if (!gate) co_return Unit{};
  auto client = DenseEmbeddingClient::create(config.embedding, std::move(*gate), settings_.provider_requests);
  if (!client) co_return make_err(std::move(client).error());
  auto dimension = co_await (*client)->probe_dimension();
  if (!dimension) co_return make_err(std::move(dimension).error());
  config.embedding.dimension = *dimension;
  co_return Unit{};
}

// Both arguments are taken by value: the coroutine frame keeps them alive across suspensions, and
// the lambda on the blocking executor refers to them there.
asio::awaitable<Result<std::shared_ptr<PublishedEngine>, EngineBuildError>> RagEngineFactory::build(
    RagConfig config, std::filesystem::path root) {
  // Set when the probe failed for a reason other than missing consent or a refusal by the
  // provider. From then on it selects the stored vector length, and afterwards the stricter test
  // of the index state.
  std::optional<RagError> unreachable;
  if (auto learned = co_await learn_remote_dimension(config); !learned) {
    // A consent refusal is the user's to lift.
    if (learned.error().code == kProviderConsentRequired) co_return make_err(EngineBuildError(learned.error().display()));
    // A provider that refuses its probe (a wrong key or model, a gateway
    // that refuses everything) is waited for like one that does not
    // answer, its reason shown: a fixed key or a recovered provider makes
    // the engine ready without a restart.
    if (learned.error().code == kEmbeddingRefusedCode) {
      // The flag lets the runtime wait instead of giving up. A permanent refusal is worded with
      // the model's name, a passing one keeps the provider's own reason.
      EngineBuildError refused(learned.error().display(), true);
      refused.refusal = learned.error().permanent
                            ? every_text_refused_reason(learned.error().reason, config.embedding.model)
                            : learned.error().reason;
      co_return make_err(std::move(refused));
    }
    unreachable = std::move(learned).error();
  }
  // Written inside the blocking coroutine and read after it was awaited, so the two accesses
  // cannot overlap.
  bool without_stored_index = false;
  // When a spawned coroutine throws, asio passes a default-constructed value beside the exception;
  // the optional supplies one whatever Result itself allows.
  auto built = co_await asio::co_spawn(
      settings_.blocking,
      [&]() -> asio::awaitable<std::optional<Result<std::shared_ptr<PublishedEngine>, std::string>>> {
        if (unreachable) {
          // The provider cannot be asked its vector length now; the index
          // it built knows it, so the engine still comes up and searches
          // answer from the full-text leg until the provider is back.
          const auto stored = KnowledgeVectorStore::stored_dimension(RagStorageLayout::under(root).vector_dir,
                                                                     kVectorTableName);
          if (!stored) {
            without_stored_index = true;
            co_return Result<std::shared_ptr<PublishedEngine>, std::string>(make_err(unreachable->display()));
          }
          // Must be in place before build_blocking(), which compares the embedder with it and
          // opens the vector table by it. A stored length of 1024 thus replaces a configured 768.
          config.embedding.dimension = *stored;
        }
        co_return build_blocking(config, root);
      },
      asio::use_awaitable);
  // The optional is filled whenever the coroutine returned normally; an exception would already
  // have been rethrown by the co_await.
  Result<std::shared_ptr<PublishedEngine>, std::string> engine = std::move(*built);
  if (!engine) {
    // Without a stored index of its own, the provider's answer is what the
    // engine waits for.
    EngineBuildError failed(std::move(engine).error(), without_stored_index);
    if (unreachable) failed.retry_after = unreachable->retry_after;
    co_return make_err(std::move(failed));
  }
  // With a length learned from the provider, or a local model, the engine is published in whatever
  // index state it has, so an index of another model can be reported and rebuilt.
  if (!unreachable) co_return std::move(engine).value();
  // Only an index this very provider built may stand in for its answer: a
  // stored length of another model would be a guess.
  if ((*engine)->index_state() != EngineIndexState::Ready) {
    // The engine is already open over its stores, so it is shut down before the wait begins rather
    // than simply dropped.
    co_await (*engine)->close();
    EngineBuildError waiting(unreachable->display(), true);
    waiting.retry_after = unreachable->retry_after;
    co_return make_err(std::move(waiting));
  }
  log_event(EventLevel::Warn, "embedding provider unreachable at start; the stored index's vector length is used",
            {{"error", unreachable->display()}});
  // The probe went through a client of its own, so the engine's embedder knows nothing of the
  // failure. Recording it here makes the health report show it from the start.
  if (auto rag = as_rag_engine(*engine)) {
    if (auto health = rag->engine()->embedder()->provider_health()) health->record_failure(unreachable->display());
  }
  co_return std::move(engine).value();
}

// The published engine passed in is not changed, so a failure leaves it usable. The result carries
// the new ranking settings in its configuration, and a following change builds on those.
asio::awaitable<Result<std::shared_ptr<PublishedEngine>, std::string>> RagEngineFactory::with_rerank_settings(
    std::shared_ptr<PublishedEngine> published, RerankConfig rerank) {
  auto current = as_rag_engine(published);
  if (!current) co_return make_err(std::string("the published engine cannot change its ranking"));
  RagConfig config = current->config();
  config.rerank = std::move(rerank);
  // A local reranker loads its model files: that work stays off the
  // runtime's threads.
  auto reranker = co_await asio::co_spawn(
      settings_.blocking,
      [&]() -> asio::awaitable<std::optional<Result<Reranker, std::string>>> {
        co_return make_reranker(config.rerank, config);
      },
      asio::use_awaitable);
  Result<Reranker, std::string> made = std::move(*reranker);
  if (!made) co_return make_err(std::move(made).error());
  co_return std::shared_ptr<PublishedEngine>(std::make_shared<RagPublishedEngine>(
      current->engine(), std::make_shared<const Reranker>(std::move(made).value()), std::move(config),
      current->stores(), current->provider_requests()));
}

}  // namespace ombrix::knowledge::runtime
