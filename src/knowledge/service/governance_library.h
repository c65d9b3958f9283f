#pragma once
// The governed library behind the knowledge service: the governance store in
// the domain database, with ingests and deletes handed to the engine through
// the runtime's engine sink. Background ingests run as detached coroutines
// on `executor`, at most kIngestsInFlight at a time: each reads its whole
// staged file before the engine (which ingests one document at a time)
// takes it, so the rest wait in a queue holding only their path. The pending
// delete of a removal is awaited on `executor` while the calling
// (non-runtime) thread blocks.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "knowledge/governance/engine_sink.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/service/service_ports.h"

namespace ombrix::knowledge {

class GovernanceLibrary final : public KnowledgeLibrary {
 public:
  // One ingest with the engine and the next one read and ready.
  static constexpr std::size_t kIngestsInFlight = 2;

  GovernanceLibrary(std::shared_ptr<KnowledgeGovernance> governance, std::shared_ptr<KnowledgeEngineSink> sink,
                    boost::asio::any_io_executor executor);

  Result<std::int64_t, LibraryError> count_documents() override;
  Result<std::string, LibraryError> default_library_id() override;
  Result<std::vector<LibraryDocument>, LibraryError> list_documents(std::int64_t offset, std::int64_t limit) override;
  Result<std::shared_ptr<const DocumentSet>, LibraryError> active_documents() override;
  Result<std::vector<DocumentOrigin>, LibraryError> document_origins(const std::vector<std::string>& doc_ids) override;
  Result<bool, LibraryError> is_document_active(std::string_view doc_id) override;
  Result<std::optional<LibraryDocument>, LibraryError> find_document(std::string_view doc_id) override;
  Status<LibraryError> mark_document_deleting(std::string_view doc_id) override;
  Status<LibraryError> process_pending_delete(std::string_view doc_id) override;
  Status<LibraryError> retry_failed_ingest(std::string_view doc_id) override;
  Status<LibraryError> resume_pending_ingest(std::string_view doc_id) override;
  Result<ImportedFile, FileImportError> import_file(std::string_view library_id,
                                                    const std::filesystem::path& path) override;
  Result<StagedAiImport, LibraryError> ingest_ai_path(const std::filesystem::path& path) override;
  Result<StagedAiImport, LibraryError> ingest_ai_content(const std::string& title, const std::string& content) override;
  ConsentDecision consent_decision(const ProviderIdentity& identity) override;
  Status<LibraryError> record_provider_consent(const ProviderIdentity& identity, ConsentDecision decision,
                                               std::string display_name) override;

  const std::shared_ptr<KnowledgeGovernance>& governance() const { return governance_; }

  // The staging half of the AI imports, into `library_id` and starting no
  // ingest; the imports above add the ingest to it.
  Result<StagedAiImport, LibraryError> stage_ai_path_import(std::string_view library_id,
                                                            const std::filesystem::path& path);
  Result<StagedAiImport, LibraryError> stage_ai_content_import(std::string_view library_id, const std::string& title,
                                                               const std::string& content);
  // Starts the background ingest of a staged document and returns at once;
  // nobody waits for it.
  void spawn_background_ingest(std::string doc_id, std::filesystem::path staged_path);

  // Background ingests started and not yet ended, and those queued behind
  // them (tests).
  std::pair<std::size_t, std::size_t> background_ingests() const;

  struct IngestQueue;

 private:
  // Starts the ingest of a newly staged AI import; a live one starts
  // nothing, and a failed one is tried again.
  Result<StagedAiImport, LibraryError> started_ai_ingest(Result<StagedAiImport, LibraryError> staged);
  // The same content added again: when its document failed, its import
  // starts again from its staged file (the path returned); otherwise nothing.
  std::optional<std::filesystem::path> retry_if_failed(const std::string& doc_id);

  std::shared_ptr<KnowledgeGovernance> governance_;
  std::shared_ptr<KnowledgeEngineSink> sink_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<IngestQueue> ingests_;
  // The last active list the governance store gave and the set built from
  // it; under active_mutex_ (searches run on several threads).
  std::mutex active_mutex_;
  std::shared_ptr<const std::vector<std::string>> active_ids_;
  std::shared_ptr<const DocumentSet> active_documents_;
};

}  // namespace ombrix::knowledge
