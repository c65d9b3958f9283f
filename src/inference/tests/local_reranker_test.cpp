// The local cross-encoder reranker: the bundle checks in their order, and
// pairs scored through the worker by a generated graph with external weights.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "inference/local_reranker.h"
#include "inference/tests/inference_test_support.h"
#include "inference/tokenizer/tokenizer.h"
#include "test_support/temp_dir.h"

namespace ombrix::inference {
namespace {

using nlohmann::json;

// The lambdas of the fault table reach these members through a LocalRerankerTest reference, which
// is why they are public: a test body may not touch protected members through a reference to its
// base class.
class LocalRerankerTest : public ::testing::Test {
 public:
  std::filesystem::path folder() const { return dir_.path() / "rerank"; }
  // The stream is a temporary, so the file is flushed and closed when the statement ends and can
  // be hashed straight after. Opening truncates, so writing "" leaves an empty file rather than
  // none.
  void write(const std::string& name, const std::string& text) { std::ofstream(folder() / name) << text; }

  // A bundle of `model`: the graph, its weights file for v2-m3, the
  // tokenizer files, all pinned.
  void make_bundle(const std::string& model) {
    // Starting from an empty folder keeps one case's damage out of the next, such as a directory
    // left under the name model.onnx or a weights file from the other model.
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const bool external = model == "bge-reranker-v2-m3";
    test::make_model(folder() / "model.onnx",
                     {.kind = "rerank", .token_types = true, .external_data = external ? "model.onnx.data" : ""});
    write("tokenizer.json", test::tokenizer_file().dump());
    write("config.json", json{{"pad_token_id", 1}}.dump());
    write("special_tokens_map.json", json{{"bos_token", "<s>"}, {"eos_token", "</s>"}}.dump());
    write("tokenizer_config.json", json{{"model_max_length", 512}, {"pad_token", "<pad>"}}.dump());
    // Pinning comes last because it hashes what is on disk; a file changed after this call no
    // longer matches its digest.
    pin(model);
  }
  // Replaces the model's expected digests with those of the files as they stand now. Calling it
  // again after damaging a file makes the damage pass the digest check, so a later check has to
  // catch it.
  void pin(const std::string& model) {
    auto& files = runtime_.digests[model];
    files.clear();
    for (const auto& name : local_reranker_files(model)) {
      // A file that cannot be hashed still gets an entry, so the list keeps one entry per expected
      // name.
      auto digest = sha256_file_hex(folder() / name);
      files.push_back({name, digest.ok() ? *digest : std::string(64, '0')});
    }
  }
  Result<std::shared_ptr<LocalReranker>, knowledge::RagError> load(const std::string& model) {
    return LocalReranker::load(model, folder(), 1, runtime_);
  }

  test_support::TempDir dir_;
  LocalRerankRuntime runtime_{test::worker_options(), {}, test::model_lanes()};
};

// The generated graph's logit is the sum of the pair's ids.
float expected_logit(const std::string& query, const std::string& document) {
  auto tokenizer = Tokenizer::from_json(test::tokenizer_file().dump());
  // Whole numbers are exact in a float up to 2^24, so small sums of ids can be compared for
  // equality without a tolerance.
  float sum = 0;
  const auto encoding = tokenizer->encode_pair(query, document);
  for (auto id : encoding->ids) sum += static_cast<float>(id);
  return sum;
}

TEST_F(LocalRerankerTest, ScoresEveryPairAndOrdersThemHighestFirst) {
  make_bundle("bge-reranker-v2-m3");
  auto reranker = load("bge-reranker-v2-m3");
  ASSERT_TRUE(reranker.ok()) << reranker.error().message;

  // More documents than one batch, with ties, so order and indexes matter.
  std::vector<std::string> documents;
  // 7 and 13 share no factor, so the first 13 documents are distinct letters: a, h, b and so on.
  // From i = 13 the sequence repeats (13 * 7 % 13 = 0 gives 'a' again), so documents 13 to 19 tie
  // with documents 0 to 6.
  for (int i = 0; i < 20; ++i) documents.push_back(std::string(1, static_cast<char>('a' + (i * 7) % 13)));
  auto scores = run_local_rerank(*reranker, "q", documents);
  ASSERT_TRUE(scores.ok()) << scores.error();
  ASSERT_EQ(scores->size(), documents.size());
  std::vector<RerankScore> expected;
  for (std::size_t i = 0; i < documents.size(); ++i) expected.push_back({i, expected_logit("q", documents[i])});
  // The stable sort leaves tied documents in input order, so the reranker is held to the same
  // rule: document 0 must come before document 13, which has the same text.
  std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.score > b.score; });
  EXPECT_EQ(*scores, expected);

  // An empty document list is a success with no scores, not an error.
  EXPECT_TRUE(run_local_rerank(*reranker, "q", {}).value().empty());

  // Two searches at once each get their own answer.
  std::vector<RerankScore> first, second;
  // Each thread writes its own vector, and the vectors are read only after both joins, so the test
  // itself needs no lock. The two calls differ in query and in number of documents, so a swapped
  // answer would show.
  std::thread a([&] { first = run_local_rerank(*reranker, "q", {"b", "c"}).value(); });
  std::thread b([&] { second = run_local_rerank(*reranker, "z", {"a"}).value(); });
  a.join();
  b.join();
  EXPECT_EQ(first.size(), 2u);
  EXPECT_EQ(second, (std::vector<RerankScore>{{0, expected_logit("z", "a")}}));
}

TEST_F(LocalRerankerTest, BundleFaultsAreReportedInCheckOrder) {
  const std::string restore = "; restore the fixed offline model bundle";
  // Each row damages a fresh bundle and gives the start of the error it must cause. The expected
  // text is a function because some messages contain the temporary folder's path, and a prefix
  // because some go on with text from the system or the runtime.
  const struct {
    const char* name;
    std::string model;
    std::function<void(LocalRerankerTest&)> damage;
    std::function<std::string(const LocalRerankerTest&)> expected;  // a prefix
  } cases[] = {
      {"trailing space", "bge-reranker-v2-m3 ", [](LocalRerankerTest&) {},
       [](auto&) { return "RERANK_LOCAL_MODEL must be 'bge-reranker-v2-m3' or 'bge-reranker-base', got: bge-reranker-v2-m3 "; }},
      {"upper case", "BGE-reranker-base", [](LocalRerankerTest&) {},
       [](auto&) { return std::string("RERANK_LOCAL_MODEL must be 'bge-reranker-v2-m3' or 'bge-reranker-base', got: BGE"); }},
      {"model.onnx is a folder", "bge-reranker-v2-m3",
       [](LocalRerankerTest& t) {
         // The path still exists after this, so a plain existence check would accept it; the
         // loader must ask for a regular file.
         std::filesystem::remove(t.folder() / "model.onnx");
         std::filesystem::create_directory(t.folder() / "model.onnx");
         t.write("config.json", "");  // not reached: the folder is found first
       },
       [](const LocalRerankerTest& t) { return "RERANK_LOCAL_MODEL_DIR: missing " + (t.folder() / "model.onnx").string(); }},
      {"weights missing", "bge-reranker-v2-m3",
       [](LocalRerankerTest& t) { std::filesystem::remove(t.folder() / "model.onnx.data"); },
       [&](auto&) { return "RERANK_LOCAL_MODEL_DIR: missing or unreadable model.onnx.data" + restore + " (No such file"; }},
      {"two damaged files", "bge-reranker-v2-m3",
       [](LocalRerankerTest& t) {
         // This file is damaged first, yet the mismatch is expected for config.json, so the order
         // of the checks decides which fault is reported, not the order of the damage.
         t.write("tokenizer.json", "{}");
         t.write("config.json", "");
       },
       [&](auto&) { return "RERANK_LOCAL_MODEL_DIR: SHA-256 mismatch for config.json" + restore; }},
      {"corrupt graph, pinned", "bge-reranker-base",
       [](LocalRerankerTest& t) {
         // make_bundle has already pinned the intact graph, so the new content must be pinned
         // again. Otherwise the digest check would stop the load before the graph is opened.
         t.write("model.onnx", "not a graph");
         t.pin("bge-reranker-base");
       },
       [](const LocalRerankerTest& t) { return "local reranker init from " + t.folder().string() + " failed: "; }},
  };
  for (const auto& c : cases) {
    // The misspelt names get an intact v2-m3 bundle, so the name is the only thing wrong in those
    // rows.
    make_bundle(c.model == "bge-reranker-base" ? c.model : "bge-reranker-v2-m3");
    c.damage(*this);
    auto loaded = load(c.model);
    ASSERT_FALSE(loaded.ok()) << c.name;
    const std::string expected = c.expected(*this);
    // substr clamps to the message's length, so a message that is too short fails the comparison
    // instead of throwing.
    EXPECT_EQ(loaded.error().message.substr(0, expected.size()), expected) << c.name;
    EXPECT_FALSE(loaded.error().is_coded()) << c.name;
  }

  // Without a folder the load must fail by itself, whatever the last row left on disk. Here the
  // whole message is compared, not a prefix.
  auto no_folder = LocalReranker::load("bge-reranker-v2-m3", std::nullopt, 1, runtime_);
  EXPECT_EQ(no_folder.error().message,
            "local reranker requires a verified offline RERANK_LOCAL_MODEL_DIR; catalog download is evaluation-only");

  // The base model has no weights file and loads without one.
  make_bundle("bge-reranker-base");
  ASSERT_FALSE(std::filesystem::exists(folder() / "model.onnx.data"));
  auto base = load("bge-reranker-base");
  ASSERT_TRUE(base.ok()) << base.error().message;
  // Scoring one pair shows that the graph really runs without external weights, beyond merely
  // loading.
  EXPECT_TRUE(run_local_rerank(*base, "q", {"a"}).ok());
}

}  // namespace
}  // namespace ombrix::inference
