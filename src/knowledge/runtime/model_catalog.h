#pragma once
// The two local models of the knowledge engine and where their files come
// from: the file table of each model (names, sizes, SHA-256 digests), the
// hub repository with the revision the digests belong to, and the hub's
// base address. The built-in table pins the published embedding bundle
// (names, sizes, digests, revision); the rerank model has no published
// bundle and no digests. A settings document may describe a mirror, its
// trust anchor and other digests. A file whose digest is not known never
// verifies, so nothing unverified is installed or loaded.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "inference/model_bundle.h"
#include "knowledge/providers/runtime_values.h"

namespace ombrix::knowledge::runtime {

using knowledge::ModelKind;

inline constexpr std::array<ModelKind, 2> kModelKinds{ModelKind::Embedding, ModelKind::Rerank};

// "embedding" / "rerank".
std::string_view model_kind_capability(ModelKind kind);
// Exact, case-sensitive.
std::optional<ModelKind> model_kind_from_capability(std::string_view capability);

struct ModelFile {
  std::string name;
  // 64 lower-case hexadecimal characters; empty when not known.
  std::string sha256;
  std::uint64_t size = 0;
  bool operator==(const ModelFile&) const = default;
};

struct ModelDescriptor {
  ModelKind kind = ModelKind::Embedding;
  std::string folder_name;  // "embed" / "rerank"
  std::string repository;   // owner "/" name on the hub; empty: not published
  std::string revision;     // commit (or branch) the digests belong to
  std::vector<ModelFile> files;

  // A download can verify: source known and every digest known.
  bool downloadable() const;

  // Sum of the file sizes, saturating.
  std::uint64_t total_bytes() const;
  // Names in table order.
  std::vector<std::string> file_names() const;
  // The table as the inference layer pins it before loading.
  inference::PinnedFiles pinned_files() const;
  bool operator==(const ModelDescriptor&) const = default;
};

struct ModelCatalog {
  // "https://host[:port]" without a trailing "/".
  std::string hub_base;
  // Trust anchors in place of the system's (PEM file); tests use their own.
  std::optional<std::string> ca_file;
  std::array<ModelDescriptor, 2> models;

  const ModelDescriptor& descriptor(ModelKind kind) const { return models[static_cast<std::size_t>(kind)]; }
};

// The built-in table: the embedding bundle "gpahal/bge-m3-onnx-int8" at
// its pinned revision with names, sizes and digests; the rerank files by
// name and size only; the default hub.
ModelCatalog built_in_model_catalog();

// The built-in table with a settings document laid over it:
//   {"hubBase": "https://…", "caFile": "/…pem",
//    "models": {"embedding": {"repository": "owner/name", "revision": "…",
//                             "files": {"config.json": {"sha256": "…", "size": 679}, …}},
//               "rerank": {…}}}
// Every member is optional. File names must be names of the built-in table
// (the engine loads those files); a digest must be 64 lower-case hex
// characters; a revision letters, digits, ".", "-" and "_"; the hub base
// must be an https origin. Any fault refuses the
// whole document with a short reason.
Result<ModelCatalog, std::string> model_catalog_from_document(const nlohmann::json& document);

// The catalog in effect: the document in the file named by
// OMBRIX_MODEL_HUB_CONFIG when that is set, else the built-in table. A
// document that cannot be read or is refused leaves the built-in table and
// logs a warning with the reason.
ModelCatalog effective_model_catalog();

// Download address of one file: base "/" repository "/resolve/" revision
// "/" name.
std::string model_file_url(const ModelCatalog& catalog, const ModelDescriptor& descriptor, std::string_view file);

}  // namespace ombrix::knowledge::runtime
