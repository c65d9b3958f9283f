/*
 * Loads one of two cross-encoder models from a local folder and scores documents against a query
 * with it. Loading is a chain of refusals: name, folder, digests, tokenizer, thread, then the
 * worker's load of the graph, whose signature fills in the fields that scoring reads later.
 * Scoring posts the batched work to the model's lane and blocks the caller until it is done. The
 * reranker owns both model and lane, so the lane's thread has to finish before the model goes.
 */
#include "inference/local_reranker.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/event_log.h"
#include "inference/bundle_tokenizer.h"
#include "inference/model_thread.h"

namespace ombrix::inference {

using knowledge::RagError;

namespace {

constexpr std::size_t kMaxPairTokens = 512;
constexpr std::size_t kPairBatch = 16;
constexpr std::string_view kRestore = "; restore the fixed offline model bundle";

// Looks up each file that local_reranker_files names, so the accepted list decides what is checked
// and in which order. A model with no digest table is refused at its first file. An empty list
// would pass unchecked, which is why load rejects unknown names first.
Status<RagError> verify(const std::filesystem::path& folder, std::string_view model, const LocalRerankRuntime& runtime) {
  const auto pinned = runtime.digests.find(std::string(model));
  PinnedFiles ordered;
  for (const auto& name : local_reranker_files(model)) {
    const PinnedFile* file = pinned == runtime.digests.end() ? nullptr : find_pinned(pinned->second, name);
    if (!file)
      return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: no pinned digest for " + name +
                                         "; the bundle cannot be verified"));
    ordered.push_back(*file);
  }
  const auto fault = verify_bundle(folder, ordered);
  if (!fault) return Unit{};
  switch (fault->kind) {
    case BundleFault::Kind::Open:
      return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: missing or unreadable " + fault->file +
                                         std::string(kRestore) + " (" + fault->os_error + ")"));
    case BundleFault::Kind::Read:
      return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: failed to hash " + fault->file +
                                         std::string(kRestore) + " (" + fault->os_error + ")"));
    // A mismatch has no system error to report, so it leaves the switch for the message below.
    case BundleFault::Kind::Mismatch: break;
  }
  return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: SHA-256 mismatch for " + fault->file +
                                     std::string(kRestore)));
}

// Flattens one field of every encoding, chosen by `row`, into a row-major tensor: 3 encodings of 7
// ids give dimensions {3, 7} and 21 values. The list must not be empty, and the width comes from
// its first entry, so all rows must be equally long.
Int64Tensor rows_of(const std::vector<Encoding>& encodings, std::vector<std::int64_t> Encoding::*row) {
  const std::size_t width = encodings.front().ids.size();
  Int64Tensor tensor{{static_cast<std::int64_t>(encodings.size()), static_cast<std::int64_t>(width)}, {}};
  tensor.data.reserve(encodings.size() * width);
  for (const auto& e : encodings) tensor.data.insert(tensor.data.end(), (e.*row).begin(), (e.*row).end());
  return tensor;
}

}  // namespace

struct LocalReranker::Model {
  Model(WorkerOptions options, Tokenizer t) : worker(std::move(options)), tokenizer(std::move(t)) {}
  InferenceWorker worker;
  Tokenizer tokenizer;
  // This and `output` are set by load from the graph's signature, before the model is handed to a
  // reranker.
  bool takes_token_types = false;
  std::string output;
  std::mutex lock;  // one inference at a time

  Result<std::vector<RerankScore>, std::string> rerank(const std::string& query,
                                                       const std::vector<std::string>& documents);
};

// The lists are static, so the returned references stay valid after the call. load takes an empty
// list to mean an unknown name.
const std::vector<std::string>& local_reranker_files(std::string_view model) {
  static const std::vector<std::string> v2_m3 = {"config.json",    "model.onnx",     "model.onnx.data",
                                                 "special_tokens_map.json", "tokenizer.json", "tokenizer_config.json"};
  static const std::vector<std::string> base = {"config.json", "model.onnx", "special_tokens_map.json",
                                                "tokenizer.json", "tokenizer_config.json"};
  static const std::vector<std::string> none;
  if (model == "bge-reranker-v2-m3") return v2_m3;
  if (model == "bge-reranker-base") return base;
  return none;
}

Result<std::vector<RerankScore>, std::string> LocalReranker::Model::rerank(const std::string& query,
                                                                          const std::vector<std::string>& documents) {
  // Held across all batches of a call, not just one.
  std::lock_guard guard(lock);
  std::vector<RerankScore> scores;
  // 35 documents run as 0-15, 16-31 and 32-34. A failure in any batch ends the call with an error,
  // dropping the scores already gathered.
  for (std::size_t start = 0; start < documents.size(); start += kPairBatch) {
    const std::size_t end = std::min(documents.size(), start + kPairBatch);
    const std::vector<std::string> batch(documents.begin() + static_cast<std::ptrdiff_t>(start),
                                         documents.begin() + static_cast<std::ptrdiff_t>(end));
    auto encodings = tokenizer.encode_pair_batch(query, batch);
    if (!encodings) return make_err(encodings.error().message);
    std::vector<std::pair<std::string, Int64Tensor>> feeds = {
        {"input_ids", rows_of(*encodings, &Encoding::ids)},
        {"attention_mask", rows_of(*encodings, &Encoding::attention_mask)}};
    if (takes_token_types) feeds.emplace_back("token_type_ids", rows_of(*encodings, &Encoding::type_ids));
    auto outputs = worker.run(feeds, {output});
    if (!outputs) return make_err(outputs.error().message);
    const FloatTensor& logits = outputs->at(output);
    // The loop condition keeps the batch from being empty, so the remainder here and the division
    // below never divide by zero.
    if (logits.dims.empty() || logits.dims[0] != static_cast<std::int64_t>(batch.size()) ||
        logits.data.size() % batch.size() != 0)
      return make_err(std::string("the model did not give one score per document"));
    // A cross-encoder's first logit of each row is its relevance.
    const std::size_t stride = logits.data.size() / batch.size();
    // Adding `start` turns a row in the batch into a position in the whole list: row 2 of the
    // second batch is document 18.
    for (std::size_t row = 0; row < batch.size(); ++row) scores.push_back({start + row, logits.data[row * stride]});
  }
  // Scores were appended in document order, so a stable sort leaves equal ones in that order.
  std::stable_sort(scores.begin(), scores.end(), [](const RerankScore& a, const RerankScore& b) {
    return a.score > b.score;
  });
  return scores;
}

Result<std::shared_ptr<LocalReranker>, RagError> LocalReranker::load(std::string_view model,
                                                                     const std::optional<std::filesystem::path>& folder,
                                                                     std::optional<std::size_t> threads,
                                                                     const LocalRerankRuntime& runtime) {
  if (local_reranker_files(model).empty())
    return make_err(RagError::internal(
        "RERANK_LOCAL_MODEL must be 'bge-reranker-v2-m3' or 'bge-reranker-base', got: " + std::string(model)));
  if (!folder)
    return make_err(RagError::internal(
        "local reranker requires a verified offline RERANK_LOCAL_MODEL_DIR; catalog download is evaluation-only"));
  const auto graph = *folder / "model.onnx";
  // With an error code, a failed lookup counts as a missing file instead of throwing.
  std::error_code ignored;
  if (!std::filesystem::is_regular_file(graph, ignored))
    return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: missing " + graph.string()));
  // Comes before the tokenizer files are read and the graph is loaded, so content that differs
  // from its digest is refused before it is parsed.
  if (auto verified = verify(*folder, model, runtime); !verified) return make_err(std::move(verified).error());
  auto files = read_tokenizer_files(*folder);
  if (!files) return make_err(RagError::internal("RERANK_LOCAL_MODEL_DIR: failed to read " + files.error()));

  auto init_failure = [&](const std::string& why) {
    return RagError::internal("local reranker init from " + folder->string() + " failed: " + why);
  };
  auto tokenizer = build_tokenizer(*files, kMaxPairTokens);
  if (!tokenizer) return make_err(init_failure(tokenizer.error()));
  auto loaded = std::make_unique<Model>(runtime.worker, std::move(tokenizer).value());
  // Taken only after the bundle and tokenizer are accepted, so a refusal up to here uses no lane.
  // Declared after `loaded`, it is also destroyed first on an early return.
  auto lane = open_model_lane(runtime.lanes);
  if (!lane) return make_err(init_failure(lane.error()));
  boost::asio::thread_pool& thread = (*lane)->thread();
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. A count
  // given by the caller is passed on unchanged.
  const std::size_t thread_count = threads.value_or(std::max(1u, std::thread::hardware_concurrency()));
  // Capturing locals by reference works because on_model_thread waits for the result.
  auto signature = on_model_thread(thread, [&] { return loaded->worker.load(graph, thread_count); });
  if (!signature) return make_err(init_failure(signature.error().message));
  if (!signature->has_input("input_ids") || !signature->has_input("attention_mask") || signature->outputs.empty())
    return make_err(init_failure("the graph lacks input_ids, attention_mask or an output"));
  // Token types are fed only to a graph that declares that input.
  loaded->takes_token_types = signature->has_input("token_type_ids");
  loaded->output = signature->outputs.front();

  log_event(EventLevel::Info, "local reranker ready",
            {{"target", "rag_engine::retrieval::rerank"},
             {"model", "\"" + std::string(model) + "\""},
             {"model_dir", "\"" + folder->string() + "\""}});
  // The constructor is private, which rules out std::make_shared.
  return std::shared_ptr<LocalReranker>(new LocalReranker(std::move(loaded), std::move(lane).value()));
}

LocalReranker::LocalReranker(std::unique_ptr<Model> model, std::unique_ptr<ModelLane> lane)
    : model_(std::move(model)), lane_(std::move(lane)) {}

// Waits for work posted to the lane, which uses the model, before any member is destroyed.
LocalReranker::~LocalReranker() { lane_->thread().join(); }

Result<std::vector<RerankScore>, std::string> run_local_rerank(std::shared_ptr<LocalReranker> reranker,
                                                                std::string query,
                                                                std::vector<std::string> documents) {
  if (documents.empty()) return std::vector<RerankScore>{};
  // The by-value `reranker` keeps the model alive while this waits. An exception thrown by the
  // work is rethrown here rather than returned as an error.
  auto scored = on_model_thread(reranker->lane_->thread(), [&] { return reranker->model_->rerank(query, documents); });
  if (!scored) return make_err("local reranker inference failed: " + scored.error());
  return scored;
}

}  // namespace ombrix::inference
