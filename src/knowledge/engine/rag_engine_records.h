#pragma once
// The values that travel through the knowledge engine's ingest, deletion
// and index-identity operations, and the small rules that shape them.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/file_bytes.h"
#include "core/result.h"
#include "knowledge/index/bm25_store.h"
#include "knowledge/providers/dense_embedding_client.h"
#include "ports/ingest_request.h"
#include "ports/rag_error.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kIngestStatusProcessing = "processing";
inline constexpr std::string_view kIngestStatusCompleted = "completed";

struct DocumentIngestOutcome {
  std::string ingest_id;  // the admitted document id
  std::string doc_id;
  std::string filename;
  std::string status;  // "processing" (detached) or "completed"
  std::optional<std::uint32_t> chunk_count;

  bool operator==(const DocumentIngestOutcome&) const = default;
};

struct DeleteOutcome {
  std::uint64_t vector_count = 0;  // the vector rows the delete removed
  std::uint64_t parent_count = 0;  // parent_chunks rows removed
  std::string summary;             // "bm25=ok vectors=N parent=N source_text=N meta=scrubbed"
};

// Engine error codes (the document codes live beside RagError, where the
// engine's callers can name them too).
inline constexpr std::string_view kIndexModelInvalidCode = "INDEX_MODEL_INVALID";

// 200 MiB; a document of exactly this size is accepted.
inline constexpr std::size_t kMaxDocumentBytes = 209'715'200;

enum class IndexState { Ready, InvalidModel, Rebuilding };

// "ready", "invalid_model", "rebuilding".
std::string_view index_state_text(IndexState state);
// Exactly one of the three texts; else "unknown persisted index state: TEXT".
Result<IndexState, RagError> parse_index_state(std::string_view text);
// Nothing for Ready; the coded INDEX_MODEL_INVALID refusal otherwise.
std::optional<RagError> index_model_invalid_error(IndexState state);

inline constexpr std::string_view kEmbeddingFingerprintKey = "embedding_fingerprint";
inline constexpr std::string_view kIndexStateKey = "index_state";

struct EmbeddingIdentity {
  std::string provider;              // "local" or "remote"
  std::string model;                 // "bge-m3-int8" for the local model
  std::string precision_or_version;  // "onnx-int8" or "api"
  std::size_t dimension = 0;

  static EmbeddingIdentity from_config(const EmbeddingConfig& config);
  // The four fields as name=value, separated by the byte 0x1F.
  std::string canonical_text() const;
};

// SHA-256 of the canonical text, 64 lower-case hex digits.
std::string embedding_fingerprint(const EmbeddingIdentity& identity);

// The text after the last '.', ASCII letters lower-cased; empty without '.'.
std::string file_type_from_filename(std::string_view filename);

// The requested id trimmed of white space, else a new random UUID.
std::string admitted_document_id(const std::optional<std::string>& requested);

// The wait before the run after `attempts` recorded failures:
// base x 2^min(attempts - 1, 6); attempts 0 takes the largest exponent.
// Saturates instead of overflowing.
std::chrono::nanoseconds ingest_retry_backoff(std::chrono::nanoseconds base, std::uint64_t attempts);

// The distinct sparse-index terms of a chunk text, as the index counted
// them.
TermSet bm25_tokenize_for_delete(std::string_view text);

}  // namespace ombrix::knowledge
