#pragma once
// Why an ingest failed and the one error every governance operation returns:
// apart from the rest of the library's vocabulary, so that the layers that
// answer with it include no more than this.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::knowledge {

// Stored as text in the journal; the numbers are how other subsystems pass it.
enum class IngestFailureCategory : std::uint8_t {
  ParseFailed = 0,
  EngineFailed = 1,
  IoFailed = 2,
  InvalidGrant = 3,
  ProviderBlocked = 4,
  Internal = 5,
};

// "parse_failed", "engine_failed", "io_failed", "invalid_grant",
// "provider_blocked", "internal".
std::string_view failure_category_text(IngestFailureCategory category);

// The error of every governance operation. Storage deliberately carries no
// detail: no path, SQL text or driver message may leave the store.
struct KnowledgeGovernanceError {
  enum class Kind : std::uint8_t { Storage, InvalidGrant, DedupeHit, Engine, NotFound };

  Kind kind = Kind::Storage;
  // DedupeHit: the live document that already holds the same content.
  std::string doc_id;
  // Engine only.
  IngestFailureCategory category = IngestFailureCategory::Internal;
  std::string summary;
  // ParseFailed only: why the document was refused, in the user's
  // language (empty when the engine did not say).
  std::string refusal_reason{};
  // Engine only: no engine could take the document yet (it starts, or no
  // embedder is set up); the document is kept pending for the engine the
  // runtime publishes next, not failed.
  bool engine_not_ready = false;

  static KnowledgeGovernanceError storage() { return {Kind::Storage, {}, {}, {}}; }
  static KnowledgeGovernanceError invalid_grant() { return {Kind::InvalidGrant, {}, {}, {}}; }
  static KnowledgeGovernanceError not_found() { return {Kind::NotFound, {}, {}, {}}; }
  static KnowledgeGovernanceError dedupe_hit(std::string existing_doc_id) {
    return {Kind::DedupeHit, std::move(existing_doc_id), {}, {}};
  }
  static KnowledgeGovernanceError engine(IngestFailureCategory category, std::string summary) {
    return {Kind::Engine, {}, category, std::move(summary)};
  }

  // "knowledge storage error", "invalid or expired grant",
  // "same content already in library as {doc_id}", the engine summary itself,
  // "knowledge document not found".
  std::string display() const;
};

template <typename T>
using GovernanceResult = Result<T, KnowledgeGovernanceError>;
using GovernanceStatus = Status<KnowledgeGovernanceError>;

}  // namespace ombrix::knowledge
