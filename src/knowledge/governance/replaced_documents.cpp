// The documents a newer import of the same file name replaces.

#include "knowledge/governance/governance_sql.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/staging.h"

namespace ombrix::knowledge {

using Error = KnowledgeGovernanceError;

GovernanceResult<std::vector<std::string>> KnowledgeGovernance::documents_replaced_by(std::string_view doc_id,
                                                                                      std::string_view display_name) {
  std::vector<std::string> candidates;
  {
    std::lock_guard lock(connection_mutex_);
    auto statement = connection_.prepare(
        "SELECT other.doc_id FROM knowledge_documents AS other "
        "JOIN knowledge_documents AS this ON this.doc_id = ?1 AND other.library_id = this.library_id "
        "WHERE other.doc_id <> ?1 AND other.status IN ('active', 'failed')");
    if (!statement || !governance_sql::bind_all(*statement, doc_id)) return make_err(Error::storage());
    for (;;) {
      auto row = statement->step();
      if (!row) return make_err(Error::storage());
      if (!*row) break;
      candidates.push_back(statement->column_text(0));
    }
  }
  // The name each document was staged under, as the engine was given it.
  std::vector<std::string> replaced;
  for (auto& candidate : candidates) {
    auto name = read_staging_basename(*options_.fs, staging_root_, candidate);
    if (name && *name == display_name) replaced.push_back(std::move(candidate));
  }
  return replaced;
}

boost::asio::awaitable<void> KnowledgeGovernance::retire_documents_replaced_by(
    std::string doc_id, std::string display_name, std::shared_ptr<KnowledgeEngineSink> sink) {
  auto replaced = documents_replaced_by(doc_id, display_name);
  if (!replaced) co_return;
  for (const auto& old_doc : *replaced) {
    // Journalled as a delete first, so that one cut short here is finished
    // by the next start.
    if (!mark_document_deleting(old_doc)) continue;
    (void)co_await process_pending_delete(old_doc, sink);
  }
}

}  // namespace ombrix::knowledge
