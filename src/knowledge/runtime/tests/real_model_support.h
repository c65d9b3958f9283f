#pragma once
// The generated local model bundles as the hub would publish them: a
// catalog whose file table carries their sizes and digests, a mirror that
// serves them, and the settings document that carries the same table to a
// running program (OMBRIX_MODEL_HUB_CONFIG).

#include <nlohmann/json.hpp>

#include "core/sha256.h"
#include "inference/tests/generated_model_bundles.h"
#include "knowledge/runtime/model_catalog.h"
#include "knowledge/runtime/tests/runtime_test_support.h"

namespace ombrix::knowledge::runtime::test {

using inference::test::BundleFiles;

inline const BundleFiles& real_bundle(ModelKind kind) {
  static const BundleFiles embedding = inference::test::embedding_bundle();
  static const BundleFiles rerank = inference::test::rerank_bundle();
  return kind == ModelKind::Embedding ? embedding : rerank;
}

// The built-in table with the generated bundles' sizes and digests, the
// hub at `hub_base` and the test authority as trust anchor.
inline ModelCatalog real_model_catalog(const std::string& hub_base) {
  ModelCatalog catalog = built_in_model_catalog();
  catalog.hub_base = hub_base;
  catalog.ca_file = test_support::TestPki::shared().ca_file().string();
  for (auto& model : catalog.models) {
    give_test_source(model);
    const BundleFiles& bundle = real_bundle(model.kind);
    for (auto& file : model.files) {
      const std::string& bytes = bundle.at(file.name);
      file.size = bytes.size();
      file.sha256 = sha256_hex(bytes);
    }
  }
  return catalog;
}

// Serves every file of both bundles where `catalog` looks for them.
inline void serve_real_models(HttpsUpdateServer& server, const ModelCatalog& catalog) {
  for (const auto& model : catalog.models) {
    for (const auto& [name, bytes] : real_bundle(model.kind)) {
      server.route(hub_path(model, name), ScriptedHttpsReply::ok(bytes));
    }
  }
}

// `catalog` as the settings document the program reads.
inline nlohmann::json hub_settings_document(const ModelCatalog& catalog) {
  nlohmann::json models = nlohmann::json::object();
  for (const auto& model : catalog.models) {
    nlohmann::json files = nlohmann::json::object();
    for (const auto& file : model.files) files[file.name] = {{"sha256", file.sha256}, {"size", file.size}};
    models[std::string(model_kind_capability(model.kind))] = {
        {"repository", model.repository}, {"revision", model.revision}, {"files", files}};
  }
  nlohmann::json document = {{"hubBase", catalog.hub_base}, {"models", models}};
  if (catalog.ca_file) document["caFile"] = *catalog.ca_file;
  return document;
}

}  // namespace ombrix::knowledge::runtime::test
