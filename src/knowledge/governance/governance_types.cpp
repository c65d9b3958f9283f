/*
 * Maps statuses, failure categories and governance errors to fixed text, one switch each, with a
 * fallback behind each switch for values that match no enumerator.
 */
#include "knowledge/governance/governance_types.h"

namespace ombrix::knowledge {

std::string_view document_status_text(KnowledgeDocumentStatus status) {
  switch (status) {
    case KnowledgeDocumentStatus::Pending: return "pending";
    case KnowledgeDocumentStatus::Active: return "active";
    case KnowledgeDocumentStatus::Failed: return "failed";
    case KnowledgeDocumentStatus::Deleting: return "deleting";
  }
  return "pending";
}

std::string_view failure_category_text(IngestFailureCategory category) {
  switch (category) {
    case IngestFailureCategory::ParseFailed: return "parse_failed";
    case IngestFailureCategory::EngineFailed: return "engine_failed";
    case IngestFailureCategory::IoFailed: return "io_failed";
    case IngestFailureCategory::InvalidGrant: return "invalid_grant";
    case IngestFailureCategory::ProviderBlocked: return "provider_blocked";
    case IngestFailureCategory::Internal: return "internal";
  }
  // Categories also travel as numbers, so a cast value such as 9 can arrive here; it reads as
  // "internal".
  return "internal";
}

std::string KnowledgeGovernanceError::display() const {
  switch (kind) {
    case Kind::Storage: return "knowledge storage error";
    case Kind::InvalidGrant: return "invalid or expired grant";
    case Kind::DedupeHit: return "same content already in library as " + doc_id;
    // The summary passes through unchanged and may be empty; refusal_reason is not part of this
    // text and has to be read separately.
    case Kind::Engine: return summary;
    case Kind::NotFound: return "knowledge document not found";
  }
  return "knowledge storage error";
}

}  // namespace ombrix::knowledge
