// The rerank stage on the local cross-encoder: a generated model in a
// pinned bundle, built through the reranker's configuration, scored through
// the inference worker on the blocking pool, then answered from the cache.

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "inference/tests/inference_test_support.h"
#include "knowledge/retrieval/reranker.h"
#include "knowledge/retrieval/tests/retrieval_test_support.h"
#include "test_support/temp_dir.h"
#include "test_support/provider_transfers.h"

namespace ombrix::knowledge {
namespace {

using nlohmann::json;

// Generates a small rerank model bundle on disk, pins its files by digest and builds a reranker
// over it, then compares the stage's hits with a direct run of the same model. That direct run
// supplies the expected order and raw scores, so no model output is written into the test. The
// same reranker is then asked the same question again, which the cache answers, and finally it is
// given no hits.
TEST(LocalRerankStage, ScoresAreTheLogisticOfTheModelOutputAndAreCached) {
  test_support::TempDir dir;
  const auto folder = dir.path() / "bundle";
  std::filesystem::create_directories(folder);
  inference::test::make_model(folder / "model.onnx", {.kind = "rerank", .token_types = true, .external_data = "model.onnx.data"});
  std::ofstream(folder / "tokenizer.json") << inference::test::tokenizer_file().dump();
  std::ofstream(folder / "config.json") << json{{"pad_token_id", 1}}.dump();
  std::ofstream(folder / "special_tokens_map.json") << json{{"bos_token", "<s>"}, {"eos_token", "</s>"}}.dump();
  std::ofstream(folder / "tokenizer_config.json") << json{{"model_max_length", 512}, {"pad_token", "<pad>"}}.dump();
  inference::LocalRerankRuntime runtime{inference::test::worker_options(), {}, inference::test::model_lanes()};
  // Hashes the files as written above, so the loop has to come after the last write. Each listed
  // name must exist by now, because the digest is dereferenced without a check.
  for (const auto& name : inference::local_reranker_files("bge-reranker-v2-m3")) {
    runtime.digests["bge-reranker-v2-m3"].push_back({name, *sha256_file_hex(folder / name)});
  }

  RerankConfig config;
  config.use_local = true;
  config.local_model_dir = folder;
  config.local_threads = 1;
  auto built = Reranker::from_config(config, runtime, test_support::provider_transfers());
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->model(), "bge-reranker-v2-m3 (local)");
  // A gate means nothing to a local backend.
  auto reranker = built->with_consent_gate(std::nullopt).with_threshold(0.0f);
  // A reference into the backend that reranker holds, so reranker has to outlive it. std::get
  // would throw if the configuration had produced a remote backend.
  const auto& local = std::get<LocalRerankBackend>(*reranker.backend());

  std::vector<RetrievalHit> hits;
  for (const char* text : {"abc", "zz zz zz", "m"}) {
    RetrievalHit hit;
    hit.chunk_id = std::string("c-") + text;
    hit.text = text;
    // Equal retrieval scores give no ranking of their own, so the order checked below has to come
    // from the model.
    hit.score = 0.1f;
    hits.push_back(hit);
  }
  auto raw = inference::run_local_rerank(local.model, "q", {"abc", "zz zz zz", "m"});
  ASSERT_TRUE(raw) << raw.error();

  boost::asio::thread_pool pool(1);
  auto first = testing::run_to_end(reranker.rerank(hits, "q", 3, pool.get_executor()));
  ASSERT_EQ(first.hits.size(), 3u);
  EXPECT_FALSE(first.trace.rerank_fallback);
  for (std::size_t i = 0; i < raw->size(); ++i) {
    // The raw result names a document by its position in the input, so its index leads back to the
    // hit. Its order is expected to be the stage's order too.
    EXPECT_EQ(first.hits[i].chunk_id, hits[(*raw)[i].index].chunk_id);
    EXPECT_EQ(first.hits[i].score, *logistic_score((*raw)[i].score));
  }
  auto again = testing::run_to_end(reranker.rerank(hits, "q", 3, pool.get_executor()));
  EXPECT_EQ(again.trace.rerank_note, "runtime_score_cache");
  ASSERT_EQ(again.hits.size(), 3u);
  EXPECT_EQ(again.hits[0].score, first.hits[0].score);

  // No hits: no inference, an empty answer that is not a fallback.
  auto none = testing::run_to_end(reranker.rerank({}, "q", 3, pool.get_executor()));
  EXPECT_TRUE(none.hits.empty());
  EXPECT_EQ(none.trace.rerank_note, "threshold_filtered");
  EXPECT_FALSE(none.trace.rerank_fallback);
}

}  // namespace
}  // namespace ombrix::knowledge
