#include "app/knowledge_tool_backend.h"

#include "app/knowledge_commands.h"

#include "knowledge/runtime/rag_engine_factory.h"
#include "knowledge/service/governance_library.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::app {

namespace {

// The AI origin of every document an AI client adds.
constexpr std::string_view kAiOrigin = "ai";

Result<mcp::AiImport, knowledge::LibraryError> ai_import_of(
    knowledge::GovernanceResult<knowledge::StagedDocument> staged) {
  if (staged) return mcp::AiImport{staged->doc_id, staged->staged_path};
  if (staged.error().kind == knowledge::KnowledgeGovernanceError::Kind::DedupeHit) {
    return mcp::AiImport{staged.error().doc_id, std::nullopt};
  }
  return make_err(knowledge::library_error_of(staged.error()));
}

}  // namespace

std::optional<ErrorEnvelope> KnowledgeToolBackendAdapter::unavailable() {
  return service_->knowledge_unavailable_message();
}

Result<knowledge::KnowledgeSearchOutcome, ErrorEnvelope> KnowledgeToolBackendAdapter::search(const std::string& query,
                                                                                            std::size_t limit) {
  return service_->search(query, limit);
}

Result<mcp::AiImport, knowledge::LibraryError> KnowledgeToolBackendAdapter::stage_path_import(
    const std::string& library_id, const std::filesystem::path& path) {
  return ai_import_of(governance_->stage_path_import(library_id, path, kAiOrigin));
}

Result<mcp::AiImport, knowledge::LibraryError> KnowledgeToolBackendAdapter::stage_content_import(
    const std::string& library_id, const std::string& title, const std::string& content) {
  return ai_import_of(governance_->stage_content_import(library_id, title, content, kAiOrigin));
}

bool KnowledgeToolBackendAdapter::engine_published() {
  return knowledge::runtime::as_rag_engine(runtime_->current_engine()) != nullptr;
}

Result<std::vector<mcp::SourceChunk>, Unit> KnowledgeToolBackendAdapter::source_chunks(const std::string& doc_id) {
  auto published = knowledge::runtime::as_rag_engine(runtime_->current_engine());
  if (!published) return make_err(Unit{});
  auto chunks = published->stores().metadata->fetch_source_chunks(doc_id);
  if (!chunks) return make_err(Unit{});
  std::vector<mcp::SourceChunk> rows;
  rows.reserve(chunks->size());
  for (knowledge::SourceChunkRow& chunk : *chunks) {
    rows.push_back(mcp::SourceChunk{chunk.chunk_index, chunk.page_number, std::move(chunk.text)});
  }
  return rows;
}

Result<std::optional<std::string>, Unit> KnowledgeToolBackendAdapter::source_text(const std::string& doc_id) {
  auto published = knowledge::runtime::as_rag_engine(runtime_->current_engine());
  if (!published) return make_err(Unit{});
  auto text = published->engine()->document_source_text(doc_id);
  if (!text) return make_err(Unit{});
  return std::move(text).value();
}

Result<std::optional<std::string>, Unit> KnowledgeToolBackendAdapter::locator_kind(const std::string& doc_id) {
  auto published = knowledge::runtime::as_rag_engine(runtime_->current_engine());
  if (!published) return make_err(Unit{});
  auto kind = published->engine()->stores().sources->fetch_locator_kind(doc_id);
  if (!kind) return make_err(Unit{});
  if (!*kind) return std::optional<std::string>{};
  return std::optional<std::string>{std::string(knowledge::locator_kind_stored_text(**kind))};
}

Result<mcp::DeleteDecision, ErrorEnvelope> RemovalDeletePrompter::confirm_delete(const std::string& display_name) {
  auto answer = confirmer_->confirm_removal(display_name);
  if (!answer) return make_err(std::move(answer).error());
  switch (*answer) {
    case knowledge::RemovalAnswer::Confirmed:
      return mcp::DeleteDecision::Confirmed;
    case knowledge::RemovalAnswer::InteractionRequired:
      return mcp::DeleteDecision::InteractionRequired;
    case knowledge::RemovalAnswer::Cancelled:
      break;
  }
  return mcp::DeleteDecision::Cancelled;
}

knowledge::ServiceResult<knowledge::RemovalAnswer> DesktopRemovalConfirmer::confirm_removal(
    const std::string& display_name) {
  if (!display_available_()) return knowledge::RemovalAnswer::InteractionRequired;
  return DialogRemovalConfirmer(*dialogs_).confirm_removal(display_name);
}

}  // namespace ombrix::app
