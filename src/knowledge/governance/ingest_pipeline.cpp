// The journal-driven pipeline between the governance store and the engine.

#include "core/event_log.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/operation_lock.h"
#include "knowledge/governance/staging.h"

namespace ombrix::knowledge {
namespace {

using Error = KnowledgeGovernanceError;

}  // namespace

boost::asio::awaitable<GovernanceStatus> KnowledgeGovernance::process_pending_ingest(
    std::string doc_id, std::filesystem::path staged_path, std::shared_ptr<KnowledgeEngineSink> sink) {
  auto lock = operation_lock(doc_id, "ingest");
  auto held = co_await lock->lock();

  auto pending = journal_status(doc_id, "ingest", "pending");
  if (!pending) co_return make_err(Error::storage());
  if (!*pending) co_return Unit{};

  auto base_name = read_staging_basename(*options_.fs, staging_root_, doc_id);
  if (!base_name) co_return make_err(std::move(base_name).error());
  // Mapped, not read: a converter that reads the file once holds only what
  // it has not passed yet.
  auto bytes = options_.fs->map_file(staged_path, kMaxImportBytes);
  if (!bytes) co_return make_err(Error::engine(IngestFailureCategory::IoFailed, "staging snapshot missing"));

  const std::string display_name = *base_name;
  auto ingested = co_await sink->ingest(doc_id, std::move(base_name).value(), std::move(bytes).value());
  if (ingested) {
    if (!mark_document_active(doc_id)) co_return make_err(Error::storage());
    // One entry per file name: the engine replaced the earlier versions of
    // this one, and the library follows.
    co_await retire_documents_replaced_by(doc_id, display_name, sink);
    co_return Unit{};
  }
  // Nothing of the file is to blame: it stays pending, and the runtime's
  // next engine takes it up (resume_pending_ingests).
  if (ingested.error().kind == Error::Kind::Engine && ingested.error().engine_not_ready) {
    co_return make_err(std::move(ingested).error());
  }
  // A document the engine refused stays refused ("parse_failed", not offered
  // as retryable); any other failure of the engine is "engine_failed", with
  // its reason when the sink knows one (no embedder set up yet).
  const bool refused = ingested.error().kind == Error::Kind::Engine &&
                       ingested.error().category == IngestFailureCategory::ParseFailed;
  const auto category = refused ? IngestFailureCategory::ParseFailed : IngestFailureCategory::EngineFailed;
  const std::string reason = ingested.error().kind == Error::Kind::Engine ? ingested.error().refusal_reason : std::string();
  if (!mark_document_failed(doc_id, category, reason)) co_return make_err(Error::storage());
  co_return make_err(std::move(ingested).error());
}

boost::asio::awaitable<GovernanceStatus> KnowledgeGovernance::process_pending_delete(
    std::string doc_id, std::shared_ptr<KnowledgeEngineSink> sink) {
  auto lock = operation_lock(doc_id, "delete");
  auto held = co_await lock->lock();

  auto deleting = journal_status(doc_id, "delete", "deleting");
  if (!deleting) co_return make_err(Error::storage());
  if (!*deleting) co_return Unit{};

  auto deleted = co_await sink->delete_document(doc_id);
  if (!deleted) {
    if (!note_delete_engine_failure(doc_id)) co_return make_err(Error::storage());
    co_return make_err(std::move(deleted).error());
  }
  // Files before the row: a row left behind is retried by the next start,
  // while files without a row could only wait for the sweep.
  remove_staged_files(*options_.fs, staging_root_, doc_id);
  forget_origin(doc_id);
  co_return delete_document_row(doc_id);
}

boost::asio::awaitable<GovernanceStatus> KnowledgeGovernance::recover_journal(
    std::shared_ptr<KnowledgeEngineSink> sink) {
  sweep_orphaned_staging();
  auto entries = list_recovery_entries();
  if (!entries) co_return make_err(Error::storage());
  for (const auto& entry : *entries) {
    if (entry.operation == "ingest") {
      if (!is_staging_document_id(entry.doc_id)) continue;
      (void)co_await process_pending_ingest(entry.doc_id, staged_path(entry.doc_id), sink);
    } else if (entry.operation == "delete") {
      (void)co_await process_pending_delete(entry.doc_id, sink);
    }
  }
  co_return Unit{};
}

boost::asio::awaitable<void> run_background_ingest(std::string doc_id, std::filesystem::path staged_path,
                                                   std::shared_ptr<KnowledgeGovernance> governance,
                                                   std::shared_ptr<KnowledgeEngineSink> sink) {
  auto outcome = co_await governance->process_pending_ingest(doc_id, std::move(staged_path), std::move(sink));
  if (!outcome) {
    log_event(EventLevel::Warn, "background ingest failed",
              {{"doc_id", doc_id}, {"error", outcome.error().display()}});
  }
}

}  // namespace ombrix::knowledge
