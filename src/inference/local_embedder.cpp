/*
 * Loads an embedding model from a local folder and turns texts into dense vectors. load checks the
 * files' digests, builds the tokenizer, has the worker open the graph and tries one run, all
 * before an embedder exists. embed then passes texts to the batcher, whose runs call run_batch on
 * the model's thread: it tokenizes, feeds the worker and cuts the output into rows.
 */
#include "inference/local_embedder.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/event_log.h"
#include "inference/bundle_tokenizer.h"
#include "inference/embedding_batcher.h"
#include "inference/model_thread.h"

namespace ombrix::inference {

using knowledge::EmbeddingVectors;
using knowledge::RagError;

struct LocalEmbedder::Model {
  Model(WorkerOptions options, Tokenizer t) : worker(std::move(options)), tokenizer(std::move(t)) {}
  InferenceWorker worker;
  Tokenizer tokenizer;
  bool takes_token_types = false;

  // One model run over at most one batch of texts; on the model's thread.
  Result<EmbeddingVectors, RagError> run_batch(const std::vector<std::string>& batch);
};

namespace {

constexpr std::string_view kDenseOutput = "dense_vecs";
constexpr std::string_view kWarmUpText = "warm-up";

RagError init_failure(const std::filesystem::path& folder, const std::string& why) {
  return RagError::internal("local embedding model init from " + folder.string() + " failed: " + why);
}

Status<RagError> verify(const std::filesystem::path& folder, const PinnedFiles& digests) {
  // The digests are gathered for every listed file before verify_bundle is called, so a missing
  // one fails at once.
  PinnedFiles ordered;
  for (const auto& name : local_embedding_files()) {
    const PinnedFile* pinned = find_pinned(digests, name);
    if (!pinned)
      return make_err(RagError::internal("EMBEDDING_LOCAL_MODEL_DIR: no pinned digest for " + name +
                                         "; the bundle cannot be verified"));
    ordered.push_back(*pinned);
  }
  const auto fault = verify_bundle(folder, ordered);
  if (!fault) return Unit{};
  switch (fault->kind) {
    case BundleFault::Kind::Open:
    case BundleFault::Kind::Read:
      return make_err(RagError::internal("EMBEDDING_LOCAL_MODEL_DIR: failed to read " + (folder / fault->file).string() +
                                         ": " + fault->os_error));
    case BundleFault::Kind::Mismatch: break;
  }
  return make_err(RagError::internal("EMBEDDING_LOCAL_MODEL_DIR: SHA-256 mismatch for " + fault->file +
                                     "; restore the fixed offline model bundle"));
}

// Lays one chosen field of the encodings end to end: two encodings of 5 ids give dims 2 and 5 with
// 10 values. The list must not be empty, and every row must be as long as the first, or the values
// would not fill the dims.
Int64Tensor rows_of(const std::vector<Encoding>& encodings, std::vector<std::int64_t> Encoding::*row) {
  const std::size_t width = encodings.front().ids.size();
  Int64Tensor tensor{{static_cast<std::int64_t>(encodings.size()), static_cast<std::int64_t>(width)}, {}};
  tensor.data.reserve(encodings.size() * width);
  for (const auto& e : encodings) tensor.data.insert(tensor.data.end(), (e.*row).begin(), (e.*row).end());
  return tensor;
}

RagError inference_failure(const std::string& why) {
  return RagError::internal("local embedding inference failed: " + why);
}

}  // namespace

// verify demands a digest for each name here, so adding a file also requires a pinned digest for
// it.
const std::vector<std::string>& local_embedding_files() {
  static const std::vector<std::string> files = {"model_quantized.onnx", "tokenizer.json", "config.json",
                                                 "special_tokens_map.json", "tokenizer_config.json"};
  return files;
}

// Expects at least one text, which embed ensures by answering an empty list itself.
Result<EmbeddingVectors, RagError> LocalEmbedder::Model::run_batch(const std::vector<std::string>& batch) {
  auto encodings = tokenizer.encode_batch(batch);
  if (!encodings) return make_err(inference_failure(encodings.error().message));
  std::vector<std::pair<std::string, Int64Tensor>> feeds = {
      {"input_ids", rows_of(*encodings, &Encoding::ids)},
      {"attention_mask", rows_of(*encodings, &Encoding::attention_mask)}};
  if (takes_token_types) feeds.emplace_back("token_type_ids", rows_of(*encodings, &Encoding::type_ids));
  auto outputs = worker.run(feeds, {std::string(kDenseOutput)});
  if (!outputs) return make_err(inference_failure(outputs.error().message));
  // at() finds the entry because the worker's run fails when a requested output is missing.
  const FloatTensor& dense = outputs->at(std::string(kDenseOutput));
  // The slices below rely on this shape and on float_tensor having matched the value count to the
  // dims. With dims 2 and 4, row 1 copies values 4 to 7.
  if (dense.dims.size() != 2 || dense.dims[0] != static_cast<std::int64_t>(batch.size()))
    return make_err(inference_failure("dense output does not hold one row per text"));
  const auto width = static_cast<std::size_t>(dense.dims[1]);
  EmbeddingVectors vectors;
  vectors.reserve(batch.size());
  for (std::size_t row = 0; row < batch.size(); ++row) {
    const auto first = dense.data.begin() + static_cast<std::ptrdiff_t>(row * width);
    vectors.emplace_back(first, first + static_cast<std::ptrdiff_t>(width));
  }
  return vectors;
}

// Verification comes before the files are parsed, so a changed bundle is turned away before the
// tokenizer is built or the worker opens the graph. A failure at a later step returns an error and
// no embedder, apart from the warm-up run.
Result<std::shared_ptr<LocalEmbedder>, RagError> LocalEmbedder::load(const knowledge::EmbeddingConfig& config,
                                                                     const LocalModelRuntime& runtime) {
  if (!config.local_model_dir)
    return make_err(RagError::internal(
        "local embedding model requires a verified offline EMBEDDING_LOCAL_MODEL_DIR; models are never downloaded"));
  const std::filesystem::path folder(*config.local_model_dir);
  if (auto verified = verify(folder, runtime.digests); !verified) return make_err(std::move(verified).error());
  auto files = read_tokenizer_files(folder);
  if (!files) return make_err(RagError::internal("EMBEDDING_LOCAL_MODEL_DIR: failed to read " + files.error()));
  auto tokenizer = build_tokenizer(*files, kLocalEmbeddingMaxTokens);
  if (!tokenizer) return make_err(init_failure(folder, tokenizer.error()));

  auto model = std::make_shared<Model>(runtime.worker, std::move(tokenizer).value());
  auto lane = open_model_lane(runtime.lanes);
  if (!lane) return make_err(init_failure(folder, lane.error()));
  boost::asio::thread_pool& thread = (*lane)->thread();
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1; a
  // configured value is passed on as it stands.
  const std::size_t threads = config.local_threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  auto signature =
      on_model_thread(thread, [&] { return model->worker.load(folder / "model_quantized.onnx", threads); });
  if (!signature) return make_err(init_failure(folder, signature.error().message));
  // run_batch asks for dense_vecs alone, yet a graph that lacks either of the other two is turned
  // away as well.
  for (const char* name : {"dense_vecs", "sparse_vecs", "colbert_vecs"}) {
    if (std::find(signature->outputs.begin(), signature->outputs.end(), name) == signature->outputs.end())
      return make_err(init_failure(folder, std::string("the graph has no output ") + name));
  }
  for (const char* name : {"input_ids", "attention_mask"}) {
    if (!signature->has_input(name))
      return make_err(init_failure(folder, std::string("the graph has no input ") + name));
  }
  // Must come before the warm-up, whose run_batch reads it to decide which inputs to feed.
  model->takes_token_types = signature->has_input("token_type_ids");
  // The worker's first run sets up what later runs reuse (the session's
  // buffers, its kernels' packed weights): it is run here, while the model
  // loads, and not in the first search. A model that fails it still loads;
  // its searches report the failure.
  if (auto warmed = on_model_thread(thread, [&] { return model->run_batch({std::string(kWarmUpText)}); }); !warmed) {
    log_event(EventLevel::Warn, "local embedding warm-up run failed", {{"error", warmed.error().message}});
  }

  log_event(EventLevel::Info, "local embedding model ready",
            {{"target", "rag_engine::embedding::local"},
             {"model", "bge-m3-onnx-int8"},
             {"dim", std::to_string(kLocalEmbeddingDimension)}});
  return std::shared_ptr<LocalEmbedder>(new LocalEmbedder(std::move(model), std::move(lane).value()));
}

// The batcher's initialiser uses lane_ and model_, so both must be declared before batcher_ in the
// class. The run callback holds a plain pointer to the model, which model_ keeps alive while the
// embedder exists.
LocalEmbedder::LocalEmbedder(std::shared_ptr<Model> model, std::unique_ptr<ModelLane> lane)
    : model_(std::move(model)),
      lane_(std::move(lane)),
      batcher_(std::make_unique<EmbeddingBatcher>(
          lane_->thread(), kLocalEmbeddingBatch,
          [model = model_.get()](const std::vector<std::string>& batch) { return model->run_batch(batch); })) {}

// Waits for work already posted to the model's thread. A drain there uses the batcher and the
// model through plain pointers, so they must not be destroyed before it ends.
LocalEmbedder::~LocalEmbedder() { lane_->thread().join(); }

boost::asio::awaitable<Result<EmbeddingVectors, RagError>> LocalEmbedder::embed(std::vector<std::string> texts) const {
  if (texts.empty()) co_return EmbeddingVectors{};
  std::optional<Result<EmbeddingVectors, RagError>> computed;
  // The wait can throw, for instance when it is cancelled; callers get that as an error value.
  try {
    computed.emplace(co_await batcher_->embed(std::move(texts)));
  } catch (const std::exception& e) {
    computed.emplace(make_err(RagError::internal(std::string("local embedding task failed: ") + e.what())));
  }
  if (!*computed) co_return std::move(*computed);
  // run_batch accepts any row width, so the expected dimension is enforced here; a single vector
  // of another size fails the whole call. The warm-up run does not pass through this check.
  for (const auto& vector : computed->value()) {
    if (vector.size() != kLocalEmbeddingDimension)
      co_return make_err(RagError::internal("dense embedding dimension mismatch: got " + std::to_string(vector.size()) +
                                            ", expected " + std::to_string(kLocalEmbeddingDimension)));
  }
  co_return std::move(*computed);
}

}  // namespace ombrix::inference
