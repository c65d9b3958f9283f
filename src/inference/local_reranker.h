#pragma once
// The local cross-encoder reranker: scores (query, document) pairs on this
// machine with one of two accepted models, loaded only from an offline
// bundle whose files match pinned digests. The scores are the model's raw
// logits; mapping them into [0, 1] is the rerank stage's business.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "inference/inference_worker.h"
#include "inference/model_bundle.h"
#include "inference/model_lane.h"
#include "ports/rag_error.h"

namespace ombrix::inference {

// The bundle files of an accepted model, in check order; empty for any
// other name.
const std::vector<std::string>& local_reranker_files(std::string_view model);

// How to start the worker, and the digests of each accepted model's bundle
// (by model name, one per bundle file).
struct LocalRerankRuntime {
  WorkerOptions worker;
  std::map<std::string, PinnedFiles> digests;
  ModelLanes lanes;  // where the model's thread comes from
};

struct RerankScore {
  std::size_t index;  // position of the document in the list given
  float score;        // raw relevance logit
  bool operator==(const RerankScore&) const = default;
};

class LocalReranker {
 public:
  // Checks the name, the folder and every bundle file's digest, then loads
  // the model. Errors are plain RagErrors naming the RERANK_LOCAL_MODEL and
  // RERANK_LOCAL_MODEL_DIR settings.
  static Result<std::shared_ptr<LocalReranker>, knowledge::RagError> load(
      std::string_view model, const std::optional<std::filesystem::path>& folder,
      std::optional<std::size_t> threads, const LocalRerankRuntime& runtime);

  ~LocalReranker();

  struct Model;

 private:
  friend Result<std::vector<RerankScore>, std::string> run_local_rerank(std::shared_ptr<LocalReranker>, std::string,
                                                                         std::vector<std::string>);
  LocalReranker(std::unique_ptr<Model> model, std::unique_ptr<ModelLane> lane);
  std::unique_ptr<Model> model_;
  std::unique_ptr<ModelLane> lane_;
};

// Scores every document against the query, one inference at a time per
// model; the result is ordered by score, highest first, ties in document
// order. Blocks the calling thread: meant for the blocking pool.
Result<std::vector<RerankScore>, std::string> run_local_rerank(std::shared_ptr<LocalReranker> reranker,
                                                                std::string query,
                                                                std::vector<std::string> documents);

}  // namespace ombrix::inference
