#pragma once
// KnowledgeGovernance: the product's record of the knowledge library inside
// "domain.sqlite" (libraries, documents and their statuses, the ingest
// journal, provider consents, one-time file grants) and the owner of the
// staging folder that holds every imported file under its document id.
//
// The tables hold thin mappings only; names, chunks and vectors stay in the
// engine's stores. One SQLite connection serves every caller behind a mutex
// held for exactly one operation; writes touching more than one row run in
// one transaction. File grants' source paths live only in memory, so a
// restart invalidates every outstanding grant.
//
// The ingest pipeline (process_pending_ingest, process_pending_delete,
// recover_journal) is driven by the journal alone: the first run after an
// import, a re-index, a removal and the start-up recovery are the same two
// operations, serialised per (document, operation).
//
// Thread-safe; share it through std::shared_ptr.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/clock.h"
#include "core/file_system.h"
#include "core/random.h"
#include "domain/database_handle.h"
#include "knowledge/governance/engine_sink.h"
#include "knowledge/governance/governance_types.h"
#include "knowledge/governance/listing_order.h"
#include "knowledge/governance/operation_lock.h"
#include "knowledge/providers/consent.h"
#include "knowledge/providers/provider_endpoint.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge {

struct KnowledgeGovernanceOptions {
  const Clock* clock = &system_clock();
  RandomSource* random = &os_random_source();
  FileSystem* fs = &posix_file_system();
};

// A pending journal entry found at start: (doc_id, "ingest" | "delete").
struct RecoveryEntry {
  std::string doc_id;
  std::string operation;
  bool operator==(const RecoveryEntry&) const = default;
};

class KnowledgeGovernance : public std::enable_shared_from_this<KnowledgeGovernance> {
 public:
  // Takes a connection from the handle of the existing, migrated domain
  // database and keeps it for its life (foreign keys on; a missing file is
  // Storage and is not created), and creates the staging folder with its
  // missing parents, private to the user.
  static GovernanceResult<std::shared_ptr<KnowledgeGovernance>> open(
      const std::shared_ptr<domain::DatabaseHandle>& domain_db, const std::filesystem::path& staging_root,
      KnowledgeGovernanceOptions options = {});

  KnowledgeGovernance(const KnowledgeGovernance&) = delete;
  KnowledgeGovernance& operator=(const KnowledgeGovernance&) = delete;
  ~KnowledgeGovernance();

  const std::filesystem::path& staging_root() const { return staging_root_; }
  // staging root / doc_id.
  std::filesystem::path staged_path(std::string_view doc_id) const { return staging_root_ / doc_id; }

  // --- libraries and documents -------------------------------------------

  // The oldest library named "本地资料", created when missing.
  GovernanceResult<std::string> default_library_id();
  GovernanceResult<std::string> create_library(std::string_view display_name);
  GovernanceResult<bool> library_exists(std::string_view library_id);
  // Documents not being deleted, newest first; unreadable rows are skipped.
  GovernanceResult<std::vector<KnowledgeDocumentEntry>> list_documents(std::uint64_t offset, std::uint64_t limit);
  // Exact (byte for byte) doc_id, shaped as the listing shapes it; nothing
  // when absent or being deleted.
  GovernanceResult<std::optional<KnowledgeDocumentEntry>> find_document(std::string_view doc_id);
  // Documents not being deleted, capped at INT32_MAX.
  GovernanceResult<std::int32_t> count_documents();
  // Served from memory while the documents table is unchanged: any change
  // made through this store or committed by another connection to the
  // database is seen by the next call, so every caller reads the set a
  // fresh query would give.
  GovernanceResult<std::vector<std::string>> active_document_ids();
  // The same set as one shared list, unchanged while the library is: a
  // caller can tell by its address that the set has not changed.
  GovernanceResult<std::shared_ptr<const std::vector<std::string>>> shared_active_document_ids();
  GovernanceResult<bool> is_document_active(std::string_view doc_id);
  // The origin ("file", "ai") of each of `doc_ids` that names a document not
  // being deleted, in the order given, each id once; unknown ids are left
  // out. The origin is the listing's own (its staging companion, "file"
  // without one). Searches ask it for every answer, so it comes from the
  // origins this store wrote or has read once (see remember_document_origins);
  // only a document neither staged nor read by this process has its
  // companion read, and then once.
  GovernanceResult<std::vector<std::pair<std::string, std::string>>> document_origins(
      const std::vector<std::string>& doc_ids);
  // Reads the companion of every document not being deleted whose origin is
  // not known yet, so that searches read no staging file. Blocks on the
  // disk for one small read per document: run it on a blocking thread, once
  // after opening. Storage when the documents cannot be listed.
  GovernanceStatus remember_document_origins();
  GovernanceResult<std::optional<std::string>> find_same_library_duplicate(std::string_view library_id,
                                                                          std::string_view content_sha256);
  GovernanceResult<std::optional<std::string>> find_other_library_with_content(std::string_view library_id,
                                                                              std::string_view content_sha256);
  // The library's other documents, active or failed, staged under
  // `display_name`: once `doc_id` is active they are its earlier versions.
  // Blocks on one small read per document of the library.
  GovernanceResult<std::vector<std::string>> documents_replaced_by(std::string_view doc_id,
                                                                   std::string_view display_name);
  // Deletes them (journalled first), as a removal does; failures are left to
  // the journal's recovery.
  boost::asio::awaitable<void> retire_documents_replaced_by(std::string doc_id, std::string display_name,
                                                            std::shared_ptr<KnowledgeEngineSink> sink);
  // Removes the row and, by cascade, its journal entries; an absent row is done.
  GovernanceStatus delete_document_row(std::string_view doc_id);

  // --- status writes and the journal --------------------------------------

  // A pending document with its pending ingest entry.
  GovernanceStatus insert_pending_document(std::string_view doc_id, std::string_view library_id,
                                           std::string_view content_sha256);
  // Ingest entry "completed"; the document becomes "active" unless it is
  // being deleted (a removal in flight is never undone by a late ingest).
  GovernanceStatus mark_document_active(std::string_view doc_id);
  // Ingest entry "failed" with the category, the reason the user is shown
  // (none when empty) and one more attempt; the document becomes "failed"
  // unless it is being deleted.
  GovernanceStatus mark_document_failed(std::string_view doc_id, IngestFailureCategory category,
                                        std::string_view reason = {});
  // A failed document and its ingest entry back to "pending"; the path of its
  // snapshot. NotFound unless the document is "failed".
  GovernanceResult<std::filesystem::path> retry_failed_ingest(std::string_view doc_id);
  // The document becomes "deleting" with a delete entry "deleting" (created,
  // or reset with its category cleared). NotFound for an absent document.
  GovernanceStatus mark_document_deleting(std::string_view doc_id);
  // Counts a failed engine delete on a "deleting" delete entry.
  GovernanceStatus note_delete_engine_failure(std::string_view doc_id);
  // Whether the (doc_id, operation) entry exists with exactly `expected`.
  GovernanceResult<bool> journal_status(std::string_view doc_id, std::string_view operation,
                                        std::string_view expected);
  // Every entry in "pending" or "deleting".
  GovernanceResult<std::vector<RecoveryEntry>> list_recovery_entries();

  // --- provider consents --------------------------------------------------

  GovernanceStatus record_provider_consent(const ProviderIdentity& identity, ConsentDecision decision,
                                           std::string_view display_name);
  // Unknown on any failure.
  ConsentDecision consent_decision(const ProviderIdentity& identity);

  // --- file grants --------------------------------------------------------

  // A single-use ticket, valid for five minutes, to import `source_path` into
  // `library_id`. The path itself stays in memory only.
  GovernanceResult<std::string> issue_file_grant(std::string_view library_id,
                                                 const std::filesystem::path& source_path);
  // Consumes the grant, stages its file and registers a pending document.
  GovernanceResult<StagedDocument> redeem_file_grant(std::string_view library_id, std::string_view grant_id);
  // A picked file's grant issued and redeemed at once: the grant's id and
  // what its redemption gave (DedupeHit when the same content is live).
  struct RedeemedGrant {
    std::string grant_id;
    GovernanceResult<StagedDocument> staged;
  };
  // The error: no grant could be issued for `source_path`.
  GovernanceResult<RedeemedGrant> import_picked_file(std::string_view library_id,
                                                     const std::filesystem::path& source_path);

  // --- direct imports and the staging sweep --------------------------------

  GovernanceResult<StagedDocument> stage_path_import(std::string_view library_id,
                                                     const std::filesystem::path& source_path,
                                                     std::string_view origin);
  GovernanceResult<StagedDocument> stage_content_import(std::string_view library_id, std::string_view title,
                                                        std::string_view content, std::string_view origin);
  GovernanceResult<StagedDocument> finish_staged_import(std::string_view library_id, std::string_view doc_id,
                                                        std::string_view content_sha256,
                                                        const std::filesystem::path& staged_path);
  // Removes staged files older than 24 hours that no document row and no
  // pending ingest needs. Never fails.
  void sweep_orphaned_staging();

  // --- the ingest pipeline ------------------------------------------------

  // Runs the pending ingest of `doc_id`, if its journal still says pending:
  // snapshot to the engine, then "active" or "failed" ("engine_failed").
  // A staging read failure writes nothing, so the ingest stays pending.
  boost::asio::awaitable<GovernanceStatus> process_pending_ingest(std::string doc_id,
                                                                  std::filesystem::path staged_path,
                                                                  std::shared_ptr<KnowledgeEngineSink> sink);
  // Runs the delete of `doc_id`, if its journal says deleting: engine first,
  // then the staged files, then the row. An engine failure is counted and the
  // document stays "deleting" for the next start.
  boost::asio::awaitable<GovernanceStatus> process_pending_delete(std::string doc_id,
                                                                  std::shared_ptr<KnowledgeEngineSink> sink);
  // The start-up pass: sweep, then every pending ingest and deleting delete,
  // one at a time. Storage only when the journal cannot be listed.
  boost::asio::awaitable<GovernanceStatus> recover_journal(std::shared_ptr<KnowledgeEngineSink> sink);

 private:
  KnowledgeGovernance(domain::DatabaseHandle::Lease connection, std::filesystem::path staging_root,
                      KnowledgeGovernanceOptions options);

  std::int64_t now_ms() const;
  std::string new_id();
  std::shared_ptr<OperationLock> operation_lock(std::string_view doc_id, std::string_view operation);
  GovernanceResult<StagedDocument> stage_copied_file(std::string_view library_id,
                                                     const std::filesystem::path& source_path,
                                                     std::string_view display_name, std::string_view origin,
                                                     bool report_other_library);
  KnowledgeDocumentEntry compose_entry(std::string doc_id, const std::string& status,
                                       std::optional<std::string> journal_status,
                                       std::optional<std::string> failure_category, std::int64_t created_at_ms);

  // What the active set was read at: this connection's change count and the
  // database's data version (commits by other connections).
  struct ChangeMark {
    std::int64_t own_changes = -1;
    std::int64_t data_version = -1;
    bool operator==(const ChangeMark&) const = default;
  };
  // Under connection_mutex_; nothing when the version cannot be read.
  std::optional<ChangeMark> change_mark_locked();
  // Under connection_mutex_: whether listing_order_ holds the table as it
  // stands, loading it when another connection has committed since. False
  // when the table cannot be read or holds a row the listing cannot show
  // (a value of the wrong type); the callers then ask the table itself.
  bool listing_order_current_locked();
  // The listed row of `doc_id` (not being deleted), if there is one.
  std::optional<ListingOrder::Row> listed_row_locked(std::string_view doc_id);
  void unlist_locked(const std::optional<ListingOrder::Row>& row);

  std::mutex connection_mutex_;
  domain::DatabaseHandle::Lease lease_;
  sqlite::Connection& connection_;  // the lease's
  // The last active set read and its mark; under connection_mutex_.
  std::optional<ChangeMark> active_ids_mark_;
  std::shared_ptr<const std::vector<std::string>> active_ids_;
  // The listing's order and the data version it was loaded at; under
  // connection_mutex_.
  ListingOrder listing_order_;
  std::int64_t listing_data_version_ = -1;
  std::filesystem::path staging_root_;
  KnowledgeGovernanceOptions options_;

  // Origin by document id, for the documents whose companion this store
  // wrote or read. A companion is written once, before its document is
  // registered, and never rewritten, so an entry stays true until the
  // document's files are removed, which erases it.
  void remember_origin(std::string_view doc_id, std::string origin);
  void forget_origin(std::string_view doc_id);
  std::optional<std::string> known_origin(std::string_view doc_id);
  std::mutex origins_mutex_;
  std::unordered_map<std::string, std::string> origins_;
  std::mutex random_mutex_;

  std::mutex grant_mutex_;
  std::map<std::string, std::filesystem::path> grant_paths_;

  OperationLocks operation_locks_;
};

// The detached task behind every import and re-index: runs the pending
// ingest and logs "background ingest failed" (doc_id, error) when it fails.
boost::asio::awaitable<void> run_background_ingest(std::string doc_id, std::filesystem::path staged_path,
                                                   std::shared_ptr<KnowledgeGovernance> governance,
                                                   std::shared_ptr<KnowledgeEngineSink> sink);

}  // namespace ombrix::knowledge
