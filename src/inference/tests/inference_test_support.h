#pragma once
// Tiny generated ONNX models and a worker pointed at the source tree's
// script, for the inference tests.

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "inference/inference_worker.h"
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

}  // namespace ombrix::inference::test
