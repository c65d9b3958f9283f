#pragma once
// The vocabulary of the governed knowledge library: document statuses, the
// error of every governance operation (governance_error.h) and the row shape
// of the document list.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "knowledge/governance/governance_error.h"
#include "knowledge/governance/staged_document.h"
#include "knowledge/knowledge_messages.h"

namespace ombrix::knowledge {

enum class KnowledgeDocumentStatus : std::uint8_t { Pending, Active, Failed, Deleting };

// "pending", "active", "failed", "deleting": the stored text.
std::string_view document_status_text(KnowledgeDocumentStatus status);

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
  // Why a refused document was refused, in the user's language.
  std::optional<std::string> failure_reason;
  std::uint64_t byte_length = 0;
  std::int64_t created_at_ms = 0;
};

// The default library's display name.
inline constexpr std::string_view kDefaultLibraryName = user_message(KnowledgeMessageKey::local_library_name);

// The largest file the library takes in (200 MB).
inline constexpr std::uint64_t kMaxImportBytes = 209'715'200;

}  // namespace ombrix::knowledge
