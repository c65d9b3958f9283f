#pragma once
// Tiny generated ONNX models and a worker pointed at the source tree's
// script, for the inference tests.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "inference/inference_worker.h"
#include "inference/model_lane.h"
#include "test_support/temp_dir.h"

namespace ombrix::inference::test {

inline std::filesystem::path worker_script() {
  return std::filesystem::path(OMBRIX_SOURCE_DIR) / "src/inference/worker/inference_worker.mjs";
}

inline WorkerOptions worker_options() {
  WorkerOptions options;
  options.script = worker_script();
  options.load_timeout = std::chrono::seconds(30);
  options.run_timeout = std::chrono::seconds(30);
  return options;
}

// Lanes of the test's own: a thread for every model, without a bound.
inline ModelLanes model_lanes() {
  struct OwnLane final : ModelLane {
    boost::asio::thread_pool pool{1};
    boost::asio::thread_pool& thread() override { return pool; }
  };
  return [] { return Result<std::unique_ptr<ModelLane>, std::string>(std::make_unique<OwnLane>()); };
}

struct ModelSpec {
  std::string kind = "embed";  // or "rerank"
  int dim = 1024;
  int vocab = 64;
  bool token_types = false;
  std::string external_data;  // file name of the weights beside the model, or none
};

// Writes the model of `spec` to `out` with Debian's python3-onnx. Each
// distinct model is generated once per test program and copied after that:
// starting Python is most of a test's time.
inline void make_model(const std::filesystem::path& out, const ModelSpec& spec) {
  static test_support::TempDir cache;
  std::string key = spec.kind + "-" + std::to_string(spec.dim) + "-" + std::to_string(spec.vocab) +
                    (spec.token_types ? "-types" : "") + (spec.external_data.empty() ? "" : "-external");
  const auto cached = cache.path() / key / "model.onnx";
  if (!std::filesystem::exists(cached)) {
    std::filesystem::create_directories(cached.parent_path());
    std::string command = "/usr/bin/python3 '" + std::string(OMBRIX_SOURCE_DIR) +
                          "/src/inference/tests/make_test_model.py' --out '" + cached.string() + "' --kind " +
                          spec.kind + " --dim " + std::to_string(spec.dim) + " --vocab " + std::to_string(spec.vocab);
    if (spec.token_types) command += " --token-types";
    if (!spec.external_data.empty()) command += " --external-data " + spec.external_data;
    if (std::system(command.c_str()) != 0) throw std::runtime_error("model generation failed: " + command);
  }
  const auto overwrite = std::filesystem::copy_options::overwrite_existing;
  std::filesystem::copy_file(cached, out, overwrite);
  if (!spec.external_data.empty())
    std::filesystem::copy_file(cached.parent_path() / spec.external_data, out.parent_path() / spec.external_data,
                               overwrite);
}

// <s> <pad> </s> <unk>, then "▁" and, for each letter, the letter and
// "▁letter": 58 ids, inside the generated graph's table of 64.
inline nlohmann::json tokenizer_file() {
  using nlohmann::json;
  json vocab = json::array({json::array({"<s>", 0.0}), json::array({"<pad>", 0.0}), json::array({"</s>", 0.0}),
                            json::array({"<unk>", 0.0}), json::array({"\u2581", -4.0})});
  for (char c = 'a'; c <= 'z'; ++c) {
    vocab.push_back(json::array({std::string(1, c), -3.0}));
    vocab.push_back(json::array({"\u2581" + std::string(1, c), -2.0}));
  }
  auto special = [](const char* token, int id) {
    return json{{"id", id}, {"content", token}, {"special", true}, {"normalized", false}, {"single_word", false},
                {"lstrip", false}, {"rstrip", false}};
  };
  auto piece = [](const char* token, int type_id) { return json{{"SpecialToken", {{"id", token}, {"type_id", type_id}}}}; };
  auto sequence = [](const char* name, int type_id) { return json{{"Sequence", {{"id", name}, {"type_id", type_id}}}}; };
  return json{
      {"added_tokens", json::array({special("<s>", 0), special("<pad>", 1), special("</s>", 2), special("<unk>", 3)})},
      {"normalizer", nullptr},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"replacement", "\u2581"}, {"prepend_scheme", "always"}, {"split", true}}},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", json::array({piece("<s>", 0), sequence("A", 0), piece("</s>", 0)})},
        {"pair", json::array({piece("<s>", 0), sequence("A", 0), piece("</s>", 0), piece("</s>", 0),
                              sequence("B", 0), piece("</s>", 0)})},
        {"special_tokens",
         {{"<s>", {{"id", "<s>"}, {"ids", {0}}, {"tokens", {"<s>"}}}},
          {"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
      {"model", {{"type", "Unigram"}, {"unk_id", 3}, {"vocab", vocab}}}};
}

}  // namespace ombrix::inference::test
