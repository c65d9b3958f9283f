#pragma once
// Complete local model bundles for tests that run the real engine: the
// graphs the build generated into its "test_models" folder (target
// ombrix_test_models) with the small tokenizer and configuration files
// beside them. The embedding graph has the engine's dimension, so an engine
// built over it passes its dimension check; its vectors follow the rules
// of make_test_model.py.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "inference/tests/inference_test_support.h"

namespace ombrix::inference::test {

// File name -> bytes.
using BundleFiles = std::map<std::string, std::string>;

inline std::filesystem::path generated_models_folder() {
  return std::filesystem::path(OMBRIX_BINARY_DIR) / "test_models";
}

inline std::string read_generated_model(const std::string& relative) {
  const auto path = generated_models_folder() / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("generated test model missing (build ombrix_test_models): " + path.string());
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The five files of the embedding model.
inline BundleFiles embedding_bundle() {
  using nlohmann::json;
  return {{"config.json", json{{"pad_token_id", 1}, {"hidden_size", 1024}}.dump()},
          {"model_quantized.onnx", read_generated_model("embed/model_quantized.onnx")},
          {"special_tokens_map.json",
           json{{"bos_token", "<s>"}, {"eos_token", "</s>"}, {"pad_token", {{"content", "<pad>"}}}}.dump()},
          {"tokenizer.json", tokenizer_file().dump()},
          {"tokenizer_config.json", json{{"model_max_length", 8192}, {"pad_token", "<pad>"}}.dump()}};
}

// The six files of the rerank model, its weights in a file of their own.
inline BundleFiles rerank_bundle() {
  using nlohmann::json;
  return {{"config.json", json{{"pad_token_id", 1}}.dump()},
          {"model.onnx", read_generated_model("rerank/model.onnx")},
          {"model.onnx.data", read_generated_model("rerank/model.onnx.data")},
          {"special_tokens_map.json", json{{"bos_token", "<s>"}, {"eos_token", "</s>"}}.dump()},
          {"tokenizer.json", tokenizer_file().dump()},
          {"tokenizer_config.json", json{{"model_max_length", 512}, {"pad_token", "<pad>"}}.dump()}};
}

// Writes every file of `files` into `folder` (created).
inline void write_bundle(const std::filesystem::path& folder, const BundleFiles& files) {
  std::filesystem::create_directories(folder);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
}

}  // namespace ombrix::inference::test
