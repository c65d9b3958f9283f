#pragma once
// The one workbook host of the process. Everything that works on workbooks
// reaches the registry, the XLSX file authority and the write coordinator
// through it. Four mutexes (database, state, data root, shutdown gate), at
// most one held at a time, and the coordinator's lock only while none is.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/random.h"
#include "core/result.h"
#include "wire_records/sheet_inputs.h"
#include "wire_records/workbook_records.h"
#include "spreadsheet_host/authoritative_xlsx.h"
#include "spreadsheet_host/content_gate.h"
#include "spreadsheet_host/coordinator.h"
#include "spreadsheet_host/sheet_change_events.h"
#include "spreadsheet_host/workbook_store.h"

namespace ombrix::spreadsheet_host {

enum class EngineState : std::uint8_t { Normal, Unavailable, Restricted, SessionNotReady };

struct HostState {
  // The content version of each workbook whose engine session is prepared;
  // an entry's presence is what "sessionReady" reports.
  std::map<std::string, std::int64_t, std::less<>> cached_versions;
  // Sessions attached to a workbook; an empty set is removed with its key.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> holders;
  EngineState engine_state = EngineState::Normal;
};

enum class StoreProbe : std::uint8_t { NotInstalled, Healthy, Failing };

// Which half of a write-then-register path failed.
enum class FileStepFailure : std::uint8_t {
  FileStep,      // no data root or store, an unusable id, or the file write
  RegistryStep,  // the registry refused the rows
  Closed,        // the host is shutting down; nothing was written
};

enum class PurgeFailure : std::uint8_t { NotAvailable, RegistryStep };

struct WorkbookOpened {
  WorkbookSummary workbook;
  bool session_ready = false;
};

struct CoordinationFlags {
  bool ai_write_paused = false;
  bool ai_write_active = false;
  std::optional<StopPhase> phase;  // only while paused
};

struct ViewerAnswer {
  std::optional<std::int64_t> version;
  nlohmann::json body;
};

struct SavedXlsx {
  std::string relative_path;
  std::int64_t workbook_version = 0;
};

// A batch's request for the write lease of a workbook, at the version the
// batch was checked against.
struct VersionedLeaseRequest {
  std::string workbook_id;
  std::string operation_id;
  std::int64_t expected_version = 0;
  std::chrono::milliseconds wait{5000};
};

struct VersionedLease {
  WriteLease lease;
  std::int64_t version = 0;  // the one the batch builds on
};

// A write that ends without storing a version: its lease, its operation
// and whether the engine took its batch back.
struct AbandonedWrite {
  std::string workbook_id;
  std::string operation_id;
  std::string lease_id;
  bool rolled_back = false;
  // The version a batch left in the engine is cached as: content no stored
  // version names yet takes the next number, as a front-end edit would.
  std::optional<std::int64_t> cached_version;
};

// Removes U+0020 at both ends and requires 1 to 100 characters.
Result<std::string, ErrorEnvelope> validate_workbook_display_name(std::string_view name);

// RFC 3339 UTC with three fraction digits and "Z"; floor division of the
// milliseconds, so -1 is 1969-12-31T23:59:59.999Z; a time outside years 0
// to 9999 is written as the epoch.
std::string millis_to_utc_datetime(std::int64_t epoch_ms);

// The requested sheet when some sheet has exactly that id; with no request,
// or a blank one, the first sheet; none otherwise.
std::optional<std::string> resolve_target_sheet_id(const std::vector<std::string>& sheet_ids,
                                                   const std::optional<std::string>& requested);

// A batch's next version before it is stored: the workbook, the version it
// goes over, its file id and the temporary path its file is written at.
struct StagedVersion {
  std::string workbook_id;
  std::int64_t base_version = 0;
  std::string file_id;
  std::filesystem::path path;
};

class SheetsHost {
 public:
  explicit SheetsHost(FileSystem& fs = posix_file_system(), const Clock& clock = system_clock(),
                      RandomSource& random = os_random_source());
  SheetsHost(const SheetsHost&) = delete;
  SheetsHost& operator=(const SheetsHost&) = delete;

  const Coordinator& coordinator() const { return coordinator_; }
  // What binds a read's content to the version it names (see content_gate.h).
  ContentGates& content_gates() { return content_gates_; }
  // Changes of applied edits waiting for publication, and their listener.
  SheetChangeHub& changes() { return changes_; }

  // Runtime start installs these once; before, registry-backed operations
  // answer RUNTIME_NOT_READY and file operations fail at their first step.
  void attach_database(WorkbookStore store);
  void set_data_root(std::filesystem::path data_root);
  std::optional<std::filesystem::path> data_root() const;
  StoreProbe probe_workbook_store();

  // The workbook commands.
  Result<std::vector<WorkbookSummary>, ErrorEnvelope> list_workbooks();
  // The same listing without touching the database, from the rows the last
  // list_workbooks read, when no use of the store has changed a row since;
  // none otherwise. Never blocks on the database, so runtime threads may
  // call it. The registry's rows change only through this host's store once
  // it is attached, which is what keeps the kept rows exact.
  std::optional<std::vector<WorkbookSummary>> list_workbooks_if_unchanged();
  Result<WorkbookOpened, ErrorEnvelope> open_workbook(std::string_view workbook_id);
  Result<WorkbookSummary, ErrorEnvelope> require_workbook(std::string_view workbook_id);
  Result<WorkbookSummary, ErrorEnvelope> rename_workbook(std::string_view workbook_id,
                                                         std::string_view display_name);
  // Takes the workbook's write lease first, so no writer is inside the
  // workbook while its rows and files go; then the rows, the cached version
  // and the files (whose failures are ignored).
  Result<std::string, ErrorEnvelope> delete_workbook(std::string_view workbook_id);
  WorkbookSummary workbook_summary(const WorkbookRecord& record);
  // The same, with the file pointer already read alongside the record; the
  // record's texts move into the summary.
  WorkbookSummary workbook_summary(WorkbookRecord record, bool has_complete_xlsx);

  // Writes the first file (version 1) durably and verified, then registers
  // the workbook and the file in one transaction; version 1. Callers check
  // the name first and call discard_first_xlsx after a failure.
  Result<std::int64_t, FileStepFailure> create_workbook_from_xlsx(std::string_view workbook_id,
                                                                  std::string_view display_name,
                                                                  std::string_view file_id,
                                                                  std::string_view bytes,
                                                                  std::string_view origin);
  Status<FileStepFailure> adopt_opened_xlsx(std::string_view workbook_id, std::string_view display_name,
                                            std::string_view file_id, std::string_view bytes);
  void discard_first_xlsx(std::string_view workbook_id, std::string_view file_id);

  // Cached versions and holders.
  bool has_cached_version(std::string_view workbook_id) const;
  std::optional<std::int64_t> cached_version(std::string_view workbook_id) const;
  // Every cached version at one moment, by workbook id: one hold of the
  // state lock for a whole listing. Any thread may call it.
  std::map<std::string, std::int64_t, std::less<>> cached_versions() const;
  // Changes an existing entry only.
  void set_cached_version(std::string_view workbook_id, std::int64_t version);
  // The cached version; when absent, the stored one (0 when unknown) is
  // cached first.
  std::int64_t cached_version_or_load(std::string_view workbook_id);
  // Inserts or overwrites, for the create paths.
  void record_created_version(std::string_view workbook_id, std::int64_t version);
  void forget_cached_version(std::string_view workbook_id);
  std::optional<std::int64_t> stored_workbook_version(std::string_view workbook_id);
  std::optional<std::string> workbook_display_name(std::string_view workbook_id);
  bool has_complete_xlsx(std::string_view workbook_id);
  void attach_holder(std::string_view workbook_id, std::string_view holder_id);
  // Also withdraws the holder's queued writes; whether something was withdrawn.
  bool detach_holder(std::string_view workbook_id, std::string_view holder_id);
  CoordinationFlags workbook_coordination_flags(std::string_view workbook_id) const;
  void set_engine_state(EngineState state);
  EngineState engine_state() const;
  // Whether another workbook's trimmed name equals `display_name` byte for
  // byte; RUNTIME_NOT_READY without a registry.
  Result<bool, ErrorEnvelope> display_name_taken(std::string_view display_name);

  Status<ErrorEnvelope> ensure_session_writable(std::string_view workbook_id) const;
  // Where an edit starts: the session writable, then the workbook known.
  Status<ErrorEnvelope> require_writable_workbook(std::string_view workbook_id);
  // "ready", "detach" and "metadata.workbook"; any other method is refused.
  Result<ViewerAnswer, ErrorEnvelope> answer_viewer_request(std::string_view workbook_id,
                                                            std::string_view holder_id,
                                                            std::string_view method);

  // Authoritative files, holding the database lock across the file work.
  Result<CommittedXlsxFile, SaveFailureKind> commit_authoritative_xlsx(const AuthoritativeTarget& target,
                                                                      std::string_view bytes);
  Result<std::optional<AuthoritativeXlsx>, SaveFailureKind> load_authoritative_xlsx(
      std::string_view workbook_id);
  // Writes version expected + 1 durably and verified, then records it
  // complete if the workbook is still at `expected_version`.
  Result<SavedXlsx, FileStepFailure> store_saved_xlsx(std::string_view workbook_id,
                                                      std::string_view file_id, std::string_view origin,
                                                      std::int64_t expected_version,
                                                      std::string_view bytes);
  Result<std::int64_t, PurgeFailure> purge_uncommitted_xlsx_files(std::string_view workbook_id);
  // After an edit was applied: its metadata against the registry; a workbook
  // deleted meanwhile passes.
  Status<ErrorEnvelope> check_edit_target(const OperationMeta& meta);
  // The lease of a batch. Refused, in this order: the workbook at another
  // version (WORKBOOK_WRITE_CONFLICT) without waiting, `before_lease` (the
  // batch's own refusal, which a stale version outranks), the lease's own
  // refusal, and the version conflict again, the lease given back, when a
  // writer that held the lease first raised the version meanwhile.
  Result<VersionedLease, ErrorEnvelope> lease_at_version(const VersionedLeaseRequest& request,
                                                         const Status<ErrorEnvelope>& before_lease);
  // Where the engine writes a batch's exported session as the workbook's
  // next file over its stored version, and what that file is to be named
  // as; nothing when the workbook's folder cannot be made.
  std::optional<StagedVersion> stage_next_version(std::string_view workbook_id);
  // The staged file, proven by the caller meanwhile, as the workbook's
  // authoritative file, and `next_version` cached; false, nothing cached,
  // when the file could not be committed.
  bool store_staged_version(const StagedVersion& staged, StagedXlsxFile& file, std::int64_t next_version);
  // The lease given back, the pending changes dropped and the stop cycle
  // that may wait for this write told whether its batch was taken back.
  void abandon_write(const AbandonedWrite& write);
  // The lease held while a workbook's engine session is opened (5 s limit).
  Result<WriteLeaseGuard, ErrorEnvelope> acquire_load_lease(std::string_view workbook_id);

  // brisko_sheets_ai_write_stop: pause (true) or resume (false).
  Result<AiWriteStopResult, ErrorEnvelope> ai_write_stop(const BriskoSheetsAiWriteStopInput& input);

  // Shutdown drain: closing refuses every write that has not begun (leases,
  // creates, renames, deletes); waiting returns once no write is in flight,
  // polling every 5 ms.
  void close_for_drain();
  void wait_drained() const;
  bool is_closed() const;

 private:
  Result<std::int64_t, FileStepFailure> write_first_xlsx(std::string_view workbook_id,
                                                         std::string_view display_name,
                                                         std::string_view file_id,
                                                         std::string_view bytes,
                                                         std::string_view origin);
  void remove_workbook_files(std::string_view workbook_id);

  FileSystem& fs_;
  const Clock& clock_;
  Coordinator coordinator_;
  ContentGates content_gates_;
  SheetChangeHub changes_{clock_};

  // Holds database_mutex_ for one use of the store and, when that use
  // changed a row, retires the kept listing before the mutex is released.
  class StoreUse;
  // The registry's rows as a listing read them, and the store generation
  // they were read at.
  struct KeptListing {
    std::uint64_t generation = 0;
    std::vector<ListedWorkbook> rows;
  };
  std::shared_ptr<const KeptListing> current_listing() const;
  std::vector<WorkbookSummary> summaries_of(const KeptListing& listing);

  mutable std::mutex database_mutex_;
  std::optional<WorkbookStore> store_;
  // Moves on each use of the store that changed rows (and on attaching one).
  mutable std::atomic<std::uint64_t> store_generation_{0};
  // Held only to copy or replace the pointer, never across database work.
  mutable std::mutex kept_listing_mutex_;
  std::shared_ptr<const KeptListing> kept_listing_;
  mutable std::mutex state_mutex_;
  HostState state_;
  mutable std::mutex data_root_mutex_;
  std::optional<std::filesystem::path> data_root_;
  mutable std::mutex gate_mutex_;
  bool closed_ = false;
};

}  // namespace ombrix::spreadsheet_host
