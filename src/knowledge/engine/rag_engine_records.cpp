/*
 * Holds the small value rules of the engine: the stored spelling of the index state, the identity
 * hash of an embedding model, document ids, file types and retry delays. The functions keep no
 * state between calls, so they need no order or locking. An embedding configuration becomes an
 * identity, then one canonical text, then the hash by which two configurations are told apart.
 */
#include "knowledge/engine/rag_engine_records.h"

#include <limits>

#include "core/random.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/index/bm25_terms.h"

namespace ombrix::knowledge {

std::string_view index_state_text(IndexState state) {
  switch (state) {
    case IndexState::Ready:
      return "ready";
    case IndexState::InvalidModel:
      return "invalid_model";
    case IndexState::Rebuilding:
      return "rebuilding";
  }
  // Reached only by a value outside the enumerators; it then reads as invalid, not as ready.
  return "invalid_model";
}

Result<IndexState, RagError> parse_index_state(std::string_view text) {
  // Compares with index_state_text, so the spellings live in one place. A new state must join this
  // list too, or its own stored text is refused.
  for (auto state : {IndexState::Ready, IndexState::InvalidModel, IndexState::Rebuilding}) {
    if (index_state_text(state) == text) return state;
  }
  return make_err(RagError::internal("unknown persisted index state: " + std::string(text)));
}

std::optional<RagError> index_model_invalid_error(IndexState state) {
  if (state == IndexState::Ready) return std::nullopt;
  return RagError::coded(std::string(kIndexModelInvalidCode),
                         "the local index was built with a different embedding model and is " +
                             std::string(index_state_text(state)) +
                             " ; confirm a full rebuild to make it queryable again (existing data is preserved; "
                             "nothing was sent anywhere)");
}

EmbeddingIdentity EmbeddingIdentity::from_config(const EmbeddingConfig& config) {
  if (config.provider == EmbeddingProviderKind::Local) {
    // The configured model name is ignored here, so only the dimension can change a local
    // identity.
    return EmbeddingIdentity{"local", "bge-m3-int8", "onnx-int8", config.dimension};
  }
  return EmbeddingIdentity{"remote", config.model, "api", config.dimension};
}

std::string EmbeddingIdentity::canonical_text() const {
  // Field names, order and separator all enter the hash: changing one gives every configuration a
  // new fingerprint.
  constexpr char kSeparator = '\x1F';
  std::string text = "provider=" + provider;
  text += kSeparator;
  text += "model=" + model;
  text += kSeparator;
  text += "precision_or_version=" + precision_or_version;
  text += kSeparator;
  text += "dimension=" + std::to_string(dimension);
  return text;
}

std::string embedding_fingerprint(const EmbeddingIdentity& identity) { return sha256_hex(identity.canonical_text()); }

std::string file_type_from_filename(std::string_view filename) {
  const auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  // "a.tar.GZ" gives "gz"; "name." gives an empty type.
  std::string type(filename.substr(dot + 1));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return type;
}

std::string admitted_document_id(const std::optional<std::string>& requested) {
  if (requested) {
    const auto trimmed = trim_unicode_white_space(*requested);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return uuid_v4();
}

std::chrono::nanoseconds ingest_retry_backoff(std::chrono::nanoseconds base, std::uint64_t attempts) {
  constexpr std::uint64_t kLargestExponent = 6;
  // Zero is tested first because attempts - 1 would wrap around. With a 500 ms base, attempts 1, 2
  // and 3 give 500 ms, 1 s and 2 s; from 7 on it stays at 32 s.
  const std::uint64_t exponent = attempts == 0 ? kLargestExponent : std::min(attempts - 1, kLargestExponent);
  const auto factor = std::int64_t{1} << exponent;
  const auto count = base.count();
  if (count <= 0) return std::chrono::nanoseconds(0);
  // Dividing the limit tests for overflow before the multiplication, which would be undefined for
  // signed values.
  if (count > std::numeric_limits<std::int64_t>::max() / factor) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(count * factor);
}

TermSet bm25_tokenize_for_delete(std::string_view text) { return bm25_term_set(text); }

}  // namespace ombrix::knowledge
