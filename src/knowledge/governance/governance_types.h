#pragma once
// The vocabulary of the governed knowledge library: document statuses, why an
// ingest failed, the one error kind every governance operation returns, and
// the row shape of the document list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace ombrix::knowledge {

enum class KnowledgeDocumentStatus : std::uint8_t { Pending, Active, Failed, Deleting };

// "pending", "active", "failed", "deleting": the stored text.
std::string_view document_status_text(KnowledgeDocumentStatus status);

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

// One row of the document list, with the display fields taken from the
// document's staging companions.
struct KnowledgeDocumentEntry {
  std::string doc_id;
  std::string display_name;
  std::string coarse_type;
  std::string origin;
  // "ready" for active, "failed" for failed, "pending" otherwise.
  std::string status_label;
  std::optional<std::string> journal_status;
  std::optional<std::string> failure_category;
  std::uint64_t byte_length = 0;
  std::int64_t created_at_ms = 0;
};

// A document registered as pending, and where its staged copy lies.
struct StagedDocument {
  std::string doc_id;
  std::filesystem::path staged_path;
};

// The default library's display name.
inline constexpr std::string_view kDefaultLibraryName = "本地资料";

// The largest file the library takes in (200 MB).
inline constexpr std::uint64_t kMaxImportBytes = 209'715'200;

}  // namespace ombrix::knowledge
