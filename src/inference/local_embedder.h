#pragma once
// The embedder that computes dense vectors on this machine with the INT8
// BGE-M3 ONNX model, run by the inference worker. The model folder is an
// offline bundle checked against pinned digests before it is loaded; no
// model is ever downloaded. Tokenisation and truncation happen here; the
// model's dense output is taken as it is (the model pools and normalises).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "inference/inference_worker.h"
#include "inference/model_bundle.h"
#include "inference/model_lane.h"
#include "ports/embedder.h"
#include "ports/embedding_config.h"

namespace ombrix::inference {

inline constexpr std::size_t kLocalEmbeddingDimension = 1024;
inline constexpr std::size_t kLocalEmbeddingBatch = 16;
inline constexpr std::size_t kLocalEmbeddingMaxTokens = 512;

// The five files of the embedding bundle, in the order they are read.
const std::vector<std::string>& local_embedding_files();

// What the local model needs besides the embedding configuration: how to
// start the worker, the digests the bundle must match (one for each of the
// five files), and where its thread comes from.
struct LocalModelRuntime {
  WorkerOptions worker;
  PinnedFiles digests;
  ModelLanes lanes;
};

class LocalEmbedder final : public knowledge::Embedder {
 public:
  // Verifies and loads `local_model_dir`, blocking the caller meanwhile.
  // Refusals are internal RagErrors: a missing folder, a file that cannot
  // be read ("EMBEDDING_LOCAL_MODEL_DIR: failed to read <path>: <error>"),
  // a digest that differs, or a model that cannot be created ("local
  // embedding model init from <folder> failed: <error>").
  static Result<std::shared_ptr<LocalEmbedder>, knowledge::RagError> load(const knowledge::EmbeddingConfig& config,
                                                                          const LocalModelRuntime& runtime);

  ~LocalEmbedder() override;

  // Runs in batches of 16 on the model's own thread, one computation at a
  // time; the calling executor is never blocked. Concurrent calls share
  // batches: a short call arriving while a batch runs joins the next one.
  boost::asio::awaitable<Result<knowledge::EmbeddingVectors, knowledge::RagError>> embed(
      std::vector<std::string> texts) const override;
  // Always 1024, whatever the configuration says; the engine compares.
  std::size_t dimension() const override { return kLocalEmbeddingDimension; }
  std::string describe() const override { return "bge-m3-int8 (local)"; }

  struct Model;

 private:
  LocalEmbedder(std::shared_ptr<Model> model, std::unique_ptr<ModelLane> lane);
  std::shared_ptr<Model> model_;
  std::unique_ptr<ModelLane> lane_;
  std::unique_ptr<class EmbeddingBatcher> batcher_;  // runs on lane_
};

}  // namespace ombrix::inference
