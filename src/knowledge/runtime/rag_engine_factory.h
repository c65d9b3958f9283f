#pragma once
// The knowledge engine as the runtime publishes it: the engine over the
// three stores, the reranker of the current ranking settings and the
// configuration both were built from. A ranking change makes a new
// published engine around the same engine (stores, clients, index state
// shared) with a new reranker.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "inference/inference_worker.h"
#include "inference/model_lane.h"
#include "knowledge/engine/rag_engine.h"
#include "knowledge/retrieval/reranker.h"
#include "knowledge/store/knowledge_vector_store.h"
#include "knowledge/store/rag_store.h"
#include "knowledge/runtime/knowledge_runtime.h"

namespace ombrix::knowledge::runtime {

class RagPublishedEngine final : public PublishedEngine {
 public:
  // The stores the engine was built over, as retrieval reads them.
  struct Stores {
    std::shared_ptr<RagSqliteStore> metadata;
    std::shared_ptr<KnowledgeVectorStore> vectors;
  };

  // An LLM installed later runs its requests on `provider_requests`.
  RagPublishedEngine(std::shared_ptr<RagEngine> engine, std::shared_ptr<const Reranker> reranker, RagConfig config,
                     Stores stores, boost::asio::any_io_executor provider_requests)
      : engine_(std::move(engine)), reranker_(std::move(reranker)), config_(std::move(config)),
        stores_(std::move(stores)), provider_requests_(std::move(provider_requests)) {}

  EngineIndexState index_state() const override;
  // Refuses a remote client without a consent provider ("PROVIDER_CONSENT_
  // REQUIRED: swapping in a remote LLM requires a ConsentProvider; …").
  Status<std::string> install_llm(const std::optional<LlmConfig>& config) override;
  const RagConfig& config() const override { return config_; }
  boost::asio::awaitable<void> close() override;

  const std::shared_ptr<RagEngine>& engine() const { return engine_; }
  const std::shared_ptr<const Reranker>& reranker() const { return reranker_; }
  const Stores& stores() const { return stores_; }
  const boost::asio::any_io_executor& provider_requests() const { return provider_requests_; }

 private:
  std::shared_ptr<RagEngine> engine_;
  std::shared_ptr<const Reranker> reranker_;
  RagConfig config_;
  Stores stores_;
  boost::asio::any_io_executor provider_requests_;
};

// The published engine behind a runtime's handle; nothing for another kind.
std::shared_ptr<RagPublishedEngine> as_rag_engine(const std::shared_ptr<PublishedEngine>& engine);

struct RagEngineFactorySettings {
  // Where the engine's detached ingest jobs run.
  boost::asio::any_io_executor executor;
  // Where stores are opened and local models loaded.
  boost::asio::any_io_executor blocking;
  inference::WorkerOptions worker;
  // Where local models get their threads.
  inference::ModelLanes model_lanes;
  // Where the provider clients' requests block.
  boost::asio::any_io_executor provider_requests;
  // The threads of the vector store's nearest-neighbour scans and loads;
  // none: the store makes its own.
  std::shared_ptr<ScanPool> scan_pool;
  ModelCatalog catalog;
};

// Builds engines in the order that fails cheapest first: clients, the
// dimension check and the consent rule before any store is opened. An
// engine that embeds remotely takes the provider's own vector length.
class RagEngineFactory final : public EngineFactory {
 public:
  explicit RagEngineFactory(RagEngineFactorySettings settings) : settings_(std::move(settings)) {}

  // A provider that does not answer, with no index of its own to take the
  // vector length from, is an unanswered provider (EngineBuildError).
  boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, EngineBuildError>> build(
      RagConfig config, std::filesystem::path root) override;
  boost::asio::awaitable<Result<std::shared_ptr<PublishedEngine>, std::string>> with_rerank_settings(
      std::shared_ptr<PublishedEngine> published, RerankConfig rerank) override;

  // The blocking part of build(): every store opened, the engine made. A
  // remote embedder's dimension is the one build() learned.
  Result<std::shared_ptr<PublishedEngine>, std::string> build_blocking(const RagConfig& config,
                                                                       const std::filesystem::path& root) const;

 private:
  Result<Reranker, std::string> make_reranker(const RerankConfig& rerank, const RagConfig& config) const;
  // A remote embedding provider's vector length, asked of the provider
  // itself (one short text, behind its consent gate) into the
  // configuration; nothing for the local model. When the provider cannot
  // answer, build() takes the length of the index that same provider built
  // (the engine then opens ready) and marks the provider unreachable.
  boost::asio::awaitable<Status<RagError>> learn_remote_dimension(RagConfig& config) const;

  RagEngineFactorySettings settings_;
};

}  // namespace ombrix::knowledge::runtime
