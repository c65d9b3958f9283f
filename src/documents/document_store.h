#pragma once
// The document store: every DOCX document as a chain of complete, immutable
// version files below "integrations/docs/brisko", with its catalogue in the
// domain database. A commit writes a new version file, reads it back and
// moves the document's pointer and version forward by exactly one in one
// transaction, conditional on the version the writer expected; a failure
// anywhere leaves the previous version current and readable.
//
// In memory (never persisted) the store keeps its write gate (shutdown flag,
// restricted documents, count of admitted writes), one lock per document,
// the Docs app's editing sessions and two listener slots. Lock order: write
// admission, then the document lock, then briefly the gate, the session
// table or a listener slot.
//
// Every operation opens its own database connection. All operations are
// blocking and safe from any thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/file_system.h"
#include "core/random.h"
#include "domain/database_handle.h"
#include "documents/doc_store_error.h"
#include "documents/paragraph_operations.h"
#include "documents/paragraph_projection.h"
#include "documents/version_file.h"
#include "wire_records/document_states.h"

namespace ombrix::sqlite {
class Connection;
}

namespace ombrix::documents {

inline constexpr std::int64_t kMaxDocxBytes = 64ll << 20;

// A document record with the writability readers are told about.
struct DocumentSummary {
  DocumentRecord record;
  ProjectionSummary projection;
};

// Why a write is admitted; rename and deletion go ahead for restricted
// documents too.
enum class WriteKind : std::uint8_t { Save = 0, Rename = 4, Delete = 5 };

// Counted in on admission, out when dropped (on any thread).
class WriteAdmission {
 public:
  struct Gate;
  WriteAdmission() = default;
  explicit WriteAdmission(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  WriteAdmission(WriteAdmission&&) noexcept = default;
  WriteAdmission& operator=(WriteAdmission&& other) noexcept;
  WriteAdmission(const WriteAdmission&) = delete;
  WriteAdmission& operator=(const WriteAdmission&) = delete;
  ~WriteAdmission();

 private:
  void release();
  std::shared_ptr<Gate> gate_;
};

// The injected pieces; defaults are the real ones.
struct DocumentStoreEnv {
  FileSystem* file_system = &posix_file_system();
  const Clock* clock = &system_clock();
  RandomSource* random = &os_random_source();
};

class DocumentStore {
 public:
  using ContentUpdatedListener = std::function<void(const std::string& document_id, std::int64_t version)>;
  using ExternalChangeListener = std::function<void(const std::string& document_id, DocumentChangeKind kind)>;

  // Opens nothing: each operation takes a connection from `domain_db` and
  // gives it back when it ends.
  DocumentStore(std::shared_ptr<domain::DatabaseHandle> domain_db, std::filesystem::path app_data,
                DocumentStoreEnv env = {});
  DocumentStore(const DocumentStore&) = delete;
  DocumentStore& operator=(const DocumentStore&) = delete;

  const std::filesystem::path& app_data() const { return app_data_; }

  // --- Start-up and shutdown ---
  // Finishes deletions a previous run left in ".quarantine". Storage for
  // anything unexpected there; nothing further is touched then.
  DocStatus recover_quarantine();
  // From now on every admission fails with Shutdown.
  void refuse_new_writes();
  // Returns once every admitted write has ended; no time limit.
  void wait_for_writes();

  // --- Admission, restrictions, sessions, listeners ---
  // Shutdown, or SessionNotReady for a restricted document.
  DocResult<WriteAdmission> begin_write(std::optional<std::string_view> document_id);
  // Rename and deletion are admitted for restricted documents.
  DocResult<WriteAdmission> admit_write(std::string_view document_id, WriteKind kind);
  bool is_restricted(std::string_view document_id) const;
  bool has_unsaved_edits(std::string_view document_id) const;
  void set_content_updated_listener(ContentUpdatedListener listener);
  void set_external_change_listener(ExternalChangeListener listener);
  void notify_external_change(const std::string& document_id, DocumentChangeKind kind);

  // --- Catalogue ---
  // Reads and verifies the current version: pointer, file row, path, length,
  // digest and package scan must all agree (SessionNotReady otherwise).
  DocResult<LoadedDocument> load_document(std::string_view document_id);
  // The catalogue row alone; NotFound for another format.
  DocResult<DocumentRecord> document_record(std::string_view document_id);
  // Most recently updated first, then by display name.
  DocResult<std::vector<std::string>> list_document_ids();
  DocResult<bool> display_name_exists(std::string_view name);

  // --- Creation and import ---
  DocResult<DocumentRecord> create_from_template(std::string_view display_name);
  // At most 64 MiB; Supported and ReadOnlyPreserved packages are accepted.
  DocResult<DocumentRecord> import_document(std::string_view docx, std::string_view display_name);

  // --- Operations of the commands and tools ---
  DocResult<LoadedDocument> open_document(std::string_view document_id);
  DocResult<DocumentRecord> save_document(std::string_view document_id, std::string_view docx,
                                          std::int64_t expected_version,
                                          const std::vector<std::string>& removed_parts);
  DocResult<DocumentRecord> apply_operations(std::string_view document_id, std::int64_t expected_version,
                                             const std::vector<InputOperation>& operations);
  DocResult<LoadedDocument> load_for_tool(std::string_view document_id);
  // Without the document lock; a restricted document is reported as such.
  DocResult<DocumentSummary> summarize_document(std::string_view document_id);
  // summarize_document() under the document lock.
  DocResult<DocumentSummary> describe_document(std::string_view document_id);
  // Every document in list order. A document that vanished meanwhile is
  // left out; one whose file or row is damaged is reported as restricted
  // rather than ending the list.
  DocResult<std::vector<DocumentSummary>> list_with_writability();
  // summarize_document(), except that a damaged document reads as
  // restricted; absent when the document vanished.
  DocResult<std::optional<DocumentSummary>> summarize_for_list(std::string_view document_id);
  DocStatus update_session(std::string_view document_id, DocumentSessionState state,
                           std::optional<std::int64_t> expected_version);
  DocResult<bool> close_document(std::string_view document_id, bool discard_unsaved);
  // Runs under the caller's deletion admission; the current content version.
  DocResult<std::int64_t> prepare_delete(std::string_view document_id, bool discard_unsaved);
  struct SaveAsSource {
    std::string docx;
    std::int64_t content_version = 0;
  };
  DocResult<SaveAsSource> save_as_source(std::string_view document_id, std::int64_t expected_version);
  // Whether an export target lies inside the data folder or names a stored
  // version file; fails closed (see is_inside_managed_folder()).
  DocResult<bool> export_target_is_managed(const std::filesystem::path& target);
  DocResult<DocumentRecord> rename_document(std::string_view document_id, std::string_view display_name);

  // --- Deletion ---
  // Moves the document folder into the quarantine, deletes the row, then
  // removes the quarantined files. Takes the admission and ends it.
  DocStatus delete_document(WriteAdmission admission, std::string_view document_id,
                            std::int64_t expected_version, bool discard_unsaved);

 private:
  struct SessionEntry {
    PackageClass package_class = PackageClass::Supported;
    std::uint8_t state = 0;  // 0 known, 1 dirty, 2 clean
  };
  struct CommittedVersion {
    DocumentRecord record;
    std::string file_id;
    VersionFileGuard guard;
    bool notify = true;
  };

  // A connection from the domain database's pool for one operation.
  DocResult<domain::DatabaseHandle::Lease> connect() const;
  std::shared_ptr<std::mutex> document_lock(std::string_view document_id);
  void forget_document_lock(std::string_view document_id);
  void record_session(std::string_view document_id, std::uint8_t state, PackageClass package_class);
  void forget_session(std::string_view document_id);
  std::optional<SessionEntry> session_entry(std::string_view document_id) const;
  void restrict_document(std::string_view document_id, std::uint8_t kind);
  void clear_restriction(std::string_view document_id);

  DocResult<CommittedVersion> commit_version(sqlite::Connection& connection, std::string_view document_id,
                                             std::string_view docx, std::int64_t expected_version,
                                             std::string_view origin, PackageClass package_class);
  DocResult<DocumentRecord> commit_save(std::string_view document_id, std::string_view docx,
                                        std::int64_t expected_version);
  void after_commit(const CommittedVersion& committed);
  void sweep_document_folder(std::string_view document_id, std::string_view file_id);
  DocResult<DocumentRecord> create_document(std::string_view docx, std::string_view display_name,
                                            std::string_view origin, PackageClass package_class);
  DocResult<DocumentSummary> restricted_summary(std::string_view document_id);
  DocStatus delete_row(std::string_view document_id);
  DocStatus move_to_quarantine(const std::filesystem::path& folder, const std::filesystem::path& target);
  DocStatus restore_from_quarantine(const std::filesystem::path& quarantined,
                                    const std::filesystem::path& previous);
  DocStatus recover_quarantined_document(const std::filesystem::path& folder);

  std::shared_ptr<domain::DatabaseHandle> domain_db_;
  std::filesystem::path app_data_;
  DocumentStoreEnv env_;

  std::shared_ptr<WriteAdmission::Gate> gate_;
  std::mutex locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> locks_;
  mutable std::mutex sessions_mutex_;
  std::map<std::string, SessionEntry, std::less<>> sessions_;
  std::mutex content_listener_mutex_;
  ContentUpdatedListener content_listener_;
  std::mutex change_listener_mutex_;
  ExternalChangeListener change_listener_;
};

// The write gate an admission counts against.
struct WriteAdmission::Gate {
  mutable std::mutex mutex;
  std::condition_variable drained;
  std::int64_t in_flight = 0;
  bool shutdown = false;
  // Restricted documents: 0 after a failed write left the document
  // unloadable, 1 after it failed verification when opened.
  std::map<std::string, std::uint8_t, std::less<>> restricted;
};

}  // namespace ombrix::documents
