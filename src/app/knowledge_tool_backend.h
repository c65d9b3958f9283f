#pragma once
// The knowledge tools' backend over the application's knowledge layers: the
// knowledge service (readiness, search, library), the governance store (AI
// imports, which need no file grant) and the runtime's published engine
// (stored chunks, normalised text and its locator kind).

#include <functional>
#include <memory>

#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "knowledge/service/knowledge_service.h"
#include "mcp/knowledge_tools.h"
#include "platform/dialogs.h"

namespace ombrix::app {

class KnowledgeToolBackendAdapter final : public mcp::KnowledgeToolBackend {
 public:
  KnowledgeToolBackendAdapter(std::shared_ptr<knowledge::KnowledgeService> service,
                              std::shared_ptr<knowledge::KnowledgeGovernance> governance,
                              std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime)
      : service_(std::move(service)), governance_(std::move(governance)), runtime_(std::move(runtime)) {}

  std::optional<ErrorEnvelope> unavailable() override;
  Result<knowledge::KnowledgeSearchOutcome, ErrorEnvelope> search(const std::string& query,
                                                                 std::size_t limit) override;
  knowledge::KnowledgeLibrary& library() override { return service_->library(); }
  Result<mcp::AiImport, knowledge::LibraryError> stage_path_import(const std::string& library_id,
                                                                   const std::filesystem::path& path) override;
  Result<mcp::AiImport, knowledge::LibraryError> stage_content_import(const std::string& library_id,
                                                                      const std::string& title,
                                                                      const std::string& content) override;
  bool engine_published() override;
  Result<std::vector<mcp::SourceChunk>, Unit> source_chunks(const std::string& doc_id) override;
  Result<std::optional<std::string>, Unit> source_text(const std::string& doc_id) override;
  Result<std::optional<std::string>, Unit> locator_kind(const std::string& doc_id) override;

 private:
  std::shared_ptr<knowledge::KnowledgeService> service_;
  std::shared_ptr<knowledge::KnowledgeGovernance> governance_;
  std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime_;
};

// The delete dialog of the knowledge tools is the desktop's removal
// confirmation, with the same three answers.
class RemovalDeletePrompter final : public mcp::DeletePrompter {
 public:
  explicit RemovalDeletePrompter(std::shared_ptr<knowledge::RemovalConfirmer> confirmer)
      : confirmer_(std::move(confirmer)) {}
  Result<mcp::DeleteDecision, ErrorEnvelope> confirm_delete(const std::string& display_name) override;

 private:
  std::shared_ptr<knowledge::RemovalConfirmer> confirmer_;
};

// The removal confirmation the knowledge tools get in the running program:
// an AI client's delete is confirmed at the desktop in the removal
// command's dialog; with no display to show it on, the delete needs an
// interactive desktop and nothing is asked.
class DesktopRemovalConfirmer final : public knowledge::RemovalConfirmer {
 public:
  DesktopRemovalConfirmer(std::shared_ptr<platform::DialogService> dialogs, std::function<bool()> display_available)
      : dialogs_(std::move(dialogs)), display_available_(std::move(display_available)) {}
  knowledge::ServiceResult<knowledge::RemovalAnswer> confirm_removal(const std::string& display_name) override;

 private:
  std::shared_ptr<platform::DialogService> dialogs_;
  std::function<bool()> display_available_;
};

}  // namespace ombrix::app
