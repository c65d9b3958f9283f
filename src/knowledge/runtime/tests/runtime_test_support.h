#pragma once
// Tiny stand-ins for the two local models: file contents with known
// digests, a catalog that points at a local HTTPS mirror serving them, and
// helpers that lay the files out as an installed folder or a package.

#include <filesystem>
#include <map>
#include <string>

#include "core/sha256.h"
#include "knowledge/runtime/model_catalog.h"
#include "test_support/https_update_server.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge::runtime::test {

using test_support::HttpsUpdateServer;
using test_support::ScriptedHttpsReply;
using test_support::TempDir;

// Contents of every file of both models: a few kilobytes each, the weight
// files larger so a trickled body spans many chunks.
inline std::string tiny_content(ModelKind kind, const std::string& name) {
  std::string seed = std::string(model_kind_capability(kind)) + "/" + name + ";";
  const bool weights = name.find("onnx") != std::string::npos;
  const std::size_t size = weights ? 24'000 : 1'500 + name.size();
  std::string out;
  while (out.size() < size) out += seed;
  out.resize(size);
  return out;
}

// A mirror source for a model the built-in table publishes nowhere.
inline void give_test_source(ModelDescriptor& model) {
  if (model.repository.empty()) model.repository = "mirror/" + model.folder_name;
  if (model.revision.empty()) model.revision = "test-revision";
}

// The built-in table with tiny sizes and the digests of tiny_content, the
// hub at `hub_base` and the test authority as trust anchor.
inline ModelCatalog tiny_catalog(const std::string& hub_base) {
  ModelCatalog catalog = built_in_model_catalog();
  catalog.hub_base = hub_base;
  catalog.ca_file = test_support::TestPki::shared().ca_file().string();
  for (auto& model : catalog.models) {
    give_test_source(model);
    for (auto& file : model.files) {
      const std::string content = tiny_content(model.kind, file.name);
      file.size = content.size();
      file.sha256 = sha256_hex(content);
    }
  }
  return catalog;
}

// "/<repository>/resolve/<revision>/<name>"
inline std::string hub_path(const ModelDescriptor& model, const std::string& name) {
  return "/" + model.repository + "/resolve/" + model.revision + "/" + name;
}

// Serves every file of `model` with its content.
inline void serve_model(HttpsUpdateServer& server, const ModelDescriptor& model) {
  for (const auto& file : model.files) {
    server.route(hub_path(model, file.name), ScriptedHttpsReply::ok(tiny_content(model.kind, file.name)));
  }
}

// Writes the files of `model` into `folder` (created).
inline void write_model_files(const std::filesystem::path& folder, const ModelDescriptor& model) {
  std::filesystem::create_directories(folder);
  for (const auto& file : model.files) {
    test_support::write_whole_file(folder / file.name, tiny_content(model.kind, file.name));
  }
}

// Every regular file below `folder`, by path relative to it, with its bytes.
inline std::map<std::string, std::string> folder_snapshot(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  if (!std::filesystem::exists(folder)) return files;
  if (!std::filesystem::is_directory(folder)) {
    files[""] = test_support::read_whole_file(folder);
    return files;
  }
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) {
      files[std::filesystem::relative(entry.path(), folder).string()] = test_support::read_whole_file(entry.path());
    }
  }
  return files;
}

}  // namespace ombrix::knowledge::runtime::test
