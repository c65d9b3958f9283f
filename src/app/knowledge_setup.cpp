#include "app/knowledge_setup.h"

#include "app/storage_layout.h"
#include "core/event_log.h"
#include "knowledge/service/governance_library.h"

namespace ombrix::app {

namespace fs = std::filesystem;

std::shared_ptr<knowledge::KnowledgeService> start_knowledge_service(RuntimeOwner& owner, const fs::path& data_root,
                                                                     KnowledgeServiceParts parts) {
  const fs::path knowledge_folder = data_root / "knowledge";
  auto governance =
      knowledge::KnowledgeGovernance::open(StorageLayout::under(data_root).domain_db, knowledge_folder / "staging");
  if (!governance) {
    log_event(EventLevel::Warn, "knowledge governance unavailable; knowledge tools not registered",
              {{"error", governance.error().display()}});
    return nullptr;
  }
  knowledge::KnowledgeServiceDeps deps;
  deps.library =
      std::make_shared<knowledge::GovernanceLibrary>(std::move(governance).value(), parts.sink, parts.executor);
  deps.runtime = std::move(parts.runtime);
  deps.models = std::move(parts.models);
  deps.credentials = std::move(parts.credentials);
  deps.provider_tester = std::move(parts.provider_tester);
  auto service = knowledge::KnowledgeService::apply_saved_llm_provider(std::move(deps), knowledge_folder);
  owner.with_fields([&](RuntimeOwner::Fields& fields) { fields.knowledge_service = service; });
  return service;
}

}  // namespace ombrix::app
