/*
 * Builds the table of model files that downloads, imports and verification work from. It starts
 * from two compiled-in descriptors and lays an optional JSON settings document over a copy of
 * them. The document comes from a file named by an environment variable, passes the JSON parser
 * and reaches model_catalog_from_document, which hands each model's part to apply_model_document.
 * Any fault along the way makes effective_model_catalog return the plain built-in table, so its
 * callers see the whole overlay or none of it. The remaining functions derive names, pins, totals
 * and addresses from a descriptor, and no state is kept between calls.
 */
#include "knowledge/runtime/model_catalog.h"

#include <cstdlib>
#include <limits>

#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/file_system.h"
#include "core/json_parse.h"

namespace ombrix::knowledge::runtime {
namespace {

// Limit handed to read_file for the settings document: 65,536 bytes.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The published INT8 BGE-M3 bundle, pinned to one revision so that the
// digests keep matching whatever later happens to the repository.
ModelDescriptor embedding_descriptor() {
  // Revision, digests and sizes belong together: changing one without the others makes
  // verification or the size check of an import fail. The sizes also cap each transfer and add up
  // to the progress total.
  return ModelDescriptor{
      ModelKind::Embedding,
      "embed",
      "gpahal/bge-m3-onnx-int8",
      "2b34e84df040034d4b9eabb62383a87c18955822",
      {{"config.json", "68bf436cb7a210655f599b3944065f12a81317291b32e78bd4338b5745cda63a", 679},
       {"model_quantized.onnx", "16de7ea1146ca427e14938ec3e9abfdcaff0e6ac76434cd693ac35d761250bcb", 569'958'496},
       {"special_tokens_map.json", "8c785abebea9ae3257b61681b4e6fd8365ceafde980c21970d001e834cf10835", 964},
       {"tokenizer.json", "249df0778f236f6ece390de0de746838ef25b9d6954b68c2ee71249e0a9d8fd4", 17'082'799},
       {"tokenizer_config.json", "b87c8703482b0300d3da30e201519aa641f6a450f5eb5bf1e624afbf70c74d80", 1'203}}};
}

// No rerank bundle of these files is published anywhere: it has no source
// and no digests, so it is only ever imported (or described by the
// settings document).
ModelDescriptor rerank_descriptor() {
  // Empty digests make verification fail until a settings document supplies them, for an import as
  // much as for a download. The sizes count regardless, since an import compares them before it
  // copies.
  return ModelDescriptor{ModelKind::Rerank,
                         "rerank",
                         "",
                         "",
                         {{"config.json", "", 758},
                          {"model.onnx", "", 108'479},
                          {"model.onnx.data", "", 2'271'088'656},
                          {"special_tokens_map.json", "", 964},
                          {"tokenizer.json", "", 17'082'900},
                          {"tokenizer_config.json", "", 1'173}}};
}

// Digests are later compared as plain strings, so a single spelling is enforced here. Empty text
// is refused as well, which means a settings document can replace a digest but not clear it.
bool is_digest_text(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Checks characters, not the structure of the host. A further slash, "@", "?" or "%" is outside
// the allowed set, so no path, user name or query gets into the base that model_file_url extends.
// The square brackets admit IPv6 hosts.
bool is_https_origin(const std::string& text) {
  constexpr std::string_view scheme = "https://";
  if (!text.starts_with(scheme) || text.size() == scheme.size() || text.size() > 2048) return false;
  for (std::size_t i = scheme.size(); i < text.size(); ++i) {
    const char c = text[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == ':' || c == '[' || c == ']';
    if (!allowed) return false;
  }
  return true;
}

// Demands exactly one slash with text on both sides: "a/b" passes, while "a", "/b", "a/" and
// "a/b/c" are refused. The text goes into the address unescaped, hence the narrow character set
// and the ban on "..".
bool is_repository_text(const std::string& text) {
  const auto slash = text.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == text.size() || text.size() > 200) return false;
  if (text.find('/', slash + 1) != std::string::npos) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_' || c == '/';
    if (!allowed) return false;
  }
  return text.find("..") == std::string::npos;
}

// A branch, tag or commit name as it appears in a download address.
bool is_revision_text(const std::string& text) {
  // A slash is not allowed, so the revision stays one segment of the address; a branch called
  // "feature/x" is refused.
  if (text.empty() || text.size() > 100 || text.find("..") != std::string::npos) return false;
  for (char c : text) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                         c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// Members left out of the document keep their built-in values. Members are stored as they pass, so
// an error can leave the descriptor half changed; the caller therefore works on a local catalog
// and drops it on failure.
Status<std::string> apply_model_document(ModelDescriptor& descriptor, const nlohmann::json& document) {
  const std::string prefix = "models." + std::string(model_kind_capability(descriptor.kind));
  if (!document.is_object()) return make_err(prefix + " must be an object");
  if (auto it = document.find("repository"); it != document.end()) {
    if (!it->is_string() || !is_repository_text(it->get<std::string>())) {
      return make_err(prefix + ".repository must be owner/name");
    }
    descriptor.repository = it->get<std::string>();
  }
  if (auto it = document.find("revision"); it != document.end()) {
    if (!it->is_string() || !is_revision_text(it->get<std::string>())) {
      return make_err(prefix + ".revision must be a branch, tag or commit name");
    }
    descriptor.revision = it->get<std::string>();
  }
  auto files = document.find("files");
  if (files == document.end()) return Unit{};
  if (!files->is_object()) return make_err(prefix + ".files must be an object");
  for (const auto& [name, entry] : files->items()) {
    ModelFile* file = nullptr;
    // Only entries of the existing table can be found, so a document changes digests and sizes but
    // cannot add, remove or rename a file. The pointer stays valid because the vector is not
    // resized here.
    for (auto& candidate : descriptor.files) {
      if (candidate.name == name) file = &candidate;
    }
    if (file == nullptr) return make_err(prefix + ".files names a file the model does not have");
    if (!entry.is_object()) return make_err(prefix + ".files entries must be objects");
    if (auto digest = entry.find("sha256"); digest != entry.end()) {
      if (!digest->is_string() || !is_digest_text(digest->get<std::string>())) {
        return make_err(prefix + ".files sha256 must be 64 lower-case hex characters");
      }
      file->sha256 = digest->get<std::string>();
    }
    if (auto size = entry.find("size"); size != entry.end()) {
      // Negative numbers and fractions, even 679.0, are refused. The JSON library tells signed
      // from unsigned storage, so a document built in code from a plain int is refused where the
      // same digits parsed from text pass.
      if (!size->is_number_unsigned()) return make_err(prefix + ".files size must be a whole number");
      file->size = size->get<std::uint64_t>();
    }
  }
  return Unit{};
}

}  // namespace

std::string_view model_kind_capability(ModelKind kind) {
  // The result is also the key under "models" in the settings, so it must stay the inverse of
  // model_kind_from_capability. Any value other than Embedding yields "rerank"; a further kind
  // would need its own case.
  return kind == ModelKind::Embedding ? "embedding" : "rerank";
}

std::optional<ModelKind> model_kind_from_capability(std::string_view capability) {
  if (capability == "embedding") return ModelKind::Embedding;
  if (capability == "rerank") return ModelKind::Rerank;
  return std::nullopt;
}

std::uint64_t ModelDescriptor::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    // Comparing against the remaining room keeps the addition itself from wrapping. The built-in
    // embedding table adds up to 587,044,141 bytes and the rerank table to 2,288,282,930, which is
    // more than a signed 32-bit integer holds.
    total = file.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + file.size;
  }
  return total;
}

std::vector<std::string> ModelDescriptor::file_names() const {
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const auto& file : files) names.push_back(file.name);
  return names;
}

inference::PinnedFiles ModelDescriptor::pinned_files() const {
  inference::PinnedFiles pinned;
  pinned.reserve(files.size());
  for (const auto& file : files) pinned.push_back({file.name, file.sha256});
  return pinned;
}

ModelCatalog built_in_model_catalog() {
  // The descriptors must stand in the order of the ModelKind values, because descriptor() and the
  // settings overlay index the array with the kind.
  return ModelCatalog{"https://huggingface.co", std::nullopt, {embedding_descriptor(), rerank_descriptor()}};
}

Result<ModelCatalog, std::string> model_catalog_from_document(const nlohmann::json& document) {
  ModelCatalog catalog = built_in_model_catalog();
  if (!document.is_object()) return make_err(std::string("the model hub settings must be a JSON object"));
  if (auto it = document.find("hubBase"); it != document.end()) {
    std::string base = it->is_string() ? it->get<std::string>() : std::string();
    while (base.ends_with('/')) base.pop_back();
    if (!is_https_origin(base)) return make_err(std::string("hubBase must be an https origin"));
    catalog.hub_base = std::move(base);
  }
  if (auto it = document.find("caFile"); it != document.end()) {
    // Only the form is checked; whether the file exists or holds certificates is not looked at
    // here.
    if (!it->is_string() || it->get<std::string>().empty()) return make_err(std::string("caFile must be a path"));
    catalog.ca_file = it->get<std::string>();
  }
  if (auto models = document.find("models"); models != document.end()) {
    if (!models->is_object()) return make_err(std::string("models must be an object"));
    for (const auto& [capability, entry] : models->items()) {
      const auto kind = model_kind_from_capability(capability);
      if (!kind) return make_err(std::string("models names an unknown model"));
      auto applied = apply_model_document(catalog.models[static_cast<std::size_t>(*kind)], entry);
      if (!applied) return make_err(std::move(applied).error());
    }
  }
  return catalog;
}

ModelCatalog effective_model_catalog() {
  // Variable and file are read again on each call, so an edited document takes effect with the
  // next call. An empty value counts as unset.
  const char* path = std::getenv("OMBRIX_MODEL_HUB_CONFIG");
  if (path == nullptr || *path == '\0') return built_in_model_catalog();
  auto text = posix_file_system().read_file(path, kMaxSettingsBytes);
  if (!text) {
    log_event(EventLevel::Warn, "model hub settings unreadable; using the built-in table",
              {{"error", text.error().message()}});
    return built_in_model_catalog();
  }
  auto document = parse_json(*text);
  if (!document) {
    log_event(EventLevel::Warn, "model hub settings unreadable; using the built-in table",
              {{"error", "not a JSON document"}});
    return built_in_model_catalog();
  }
  auto catalog = model_catalog_from_document(*document);
  if (!catalog) {
    log_event(EventLevel::Warn, "model hub settings refused; using the built-in table", {{"error", catalog.error()}});
    return built_in_model_catalog();
  }
  return std::move(catalog).value();
}

bool ModelDescriptor::downloadable() const {
  // Tests the same conditions as download_refusal, which puts the reason into words; a change to
  // one belongs in the other.
  if (repository.empty() || revision.empty()) return false;
  for (const auto& file : files) {
    if (file.sha256.empty()) return false;
  }
  return true;
}

std::string model_file_url(const ModelCatalog& catalog, const ModelDescriptor& descriptor, std::string_view file) {
  // Joins the parts without escaping. This relies on the character checks for hub base, repository
  // and revision, and on file names that come from the built-in table.
  return catalog.hub_base + "/" + descriptor.repository + "/resolve/" + descriptor.revision + "/" + std::string(file);
}

}  // namespace ombrix::knowledge::runtime
