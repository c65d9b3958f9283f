#pragma once
// Engine sessions per workbook: one workbook file opened inside the engine
// process, known to the host by its entry in the registry here together
// with its undo/redo flags. An entry counts only while the engine process
// that opened it runs; opening is serialised per workbook and done under
// the workbook's write lease. The engine holds a bounded number of
// sessions; when it is full, an open lets go of the idle session used
// longest ago that holds nothing a stored file lacks (open_making_room).
// Every refusal is an ErrorEnvelope.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/error_envelope.h"
#include "core/file_system.h"
#include "core/result.h"
#include "wire_records/engine_records.h"
#include "spreadsheet_host/coordinator.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_supervisor.h"
#include "spreadsheet_host/source_bindings.h"

namespace ombrix::spreadsheet_host {

class SheetsHost;

struct EngineSessionEntry {
  std::string session_id;  // as the engine sent it, untrimmed
  std::string path;        // the file the engine opened, as sent
  std::vector<EngineSheetInfo> sheets;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  bool operator==(const EngineSessionEntry&) const = default;
};

struct UndoRedoFlags {
  bool can_undo = false;
  bool can_redo = false;
  bool operator==(const UndoRedoFlags&) const = default;
};

// Per workbook id, the open session with when it was last used and whether
// an edit was sent on it; per engine session id, its flags. Any thread may
// call any member; one lock guards both maps and is held for one lookup or
// change, never across an engine request.
class EngineSessionRegistry {
 public:
  // The entry only while it belongs to `generation`.
  std::optional<EngineSessionEntry> get(std::string_view workbook_id, std::uint64_t generation) const;
  bool contains(std::string_view workbook_id, std::uint64_t generation) const;
  // Replaces any earlier entry of the workbook without closing its session;
  // the same session keeps its edited mark.
  void insert(std::string_view workbook_id, EngineSessionEntry entry);
  // Notes that the workbook's session `session_id` is being used.
  void note_use(std::string_view workbook_id, std::string_view session_id);
  // Marks the workbook's session `session_id` as holding edits no stored
  // version has, before an edit is sent on it; such a session is never let
  // go to make room. False when the session is no longer the workbook's,
  // and nothing may then be sent on it.
  bool mark_edited(std::string_view workbook_id, std::string_view session_id);
  // The same for whichever workbook holds the session, if any.
  void mark_edited_session(std::string_view session_id);
  // Takes the mark back once a stored version holds everything the
  // session holds; the caller holds the workbook's write lease, so no edit
  // can fall between the store and this call. Nothing when the session is
  // no longer the workbook's.
  void mark_stored(std::string_view workbook_id, std::string_view session_id);
  // When the idle session of `generation` used longest ago was last used:
  // one without edits, of a workbook other than `keep_workbook`.
  std::optional<std::chrono::steady_clock::time_point> least_recent_idle_use(std::uint64_t generation,
                                                                             std::string_view keep_workbook) const;
  // Removes that session's entry and its flags and hands the entry over.
  std::optional<EngineSessionEntry> take_least_recent_idle(std::uint64_t generation, std::string_view keep_workbook);
  // Removes the workbook's entry, whatever its generation, and its flags.
  std::optional<EngineSessionEntry> take(std::string_view workbook_id);
  // Empties the registry and answers how many entries it held; the flags
  // stay, as they are keyed by session and removed with their entries.
  std::size_t clear();
  // Forgets every entry of the session and its flags ("session_stale").
  void drop_session(std::string_view session_id);

  // A session id that is blank after trimming stores nothing.
  void remember_flags(std::string_view session_id, UndoRedoFlags flags);
  std::optional<UndoRedoFlags> flags_of_session(std::string_view session_id) const;
  // The flags of the workbook's session of `generation`, when remembered.
  std::optional<UndoRedoFlags> flags_of_workbook(std::string_view workbook_id, std::uint64_t generation) const;

 private:
  struct Held {
    EngineSessionEntry entry;
    std::chrono::steady_clock::time_point last_use;
    bool edited = false;
  };
  using Entries = std::map<std::string, Held, std::less<>>;
  Entries::const_iterator least_recent_idle(std::uint64_t generation, std::string_view keep_workbook) const;

  mutable std::mutex mutex_;
  Entries entries_;
  std::map<std::string, UndoRedoFlags, std::less<>> flags_;
};

// The refusal for an open the engine turned down because it holds as many
// sessions as it may and none could be let go (every one holds unsaved
// edits or is in use); nothing for any other failure.
std::optional<ErrorEnvelope> sessions_over_limit_error(const SidecarError& error);
// True for the refusal sessions_over_limit_error gives.
bool refused_for_session_limit(const ErrorEnvelope& error);

// The refusal for a failed request on an open session; "session_stale"
// also drops the session from the registry. `label` names the request. A
// request the engine refused says in its next step what the engine gave as
// the reason and which operation it refused, numbered from one as the
// caller sent it: `origins` maps each operation sent to the caller's (none:
// the same numbering).
ErrorEnvelope engine_error_to_user_error(EngineSessionRegistry& registry, const EngineSessionEntry& session,
                                         const SidecarError& error, std::string_view label,
                                         std::span<const OperationOrigin> origins = {});
// The detail of an engine refusal as the next step leads with it: "第 N 个
// 操作（type）：reason", bounded and without control characters; empty when
// the engine gave neither reason nor operation.
std::string engine_refusal_detail(const SidecarError& error, std::span<const OperationOrigin> origins);
// WORKBOOK_BUSY: the request kept finding its session closed by writes for
// longer than it may go again on the session opened after them.
ErrorEnvelope session_kept_replaced_error();

// A batch's session under the write lease the batch holds alone, at the
// version the batch was checked against, with the default sheet it writes
// to and its operations translated for the engine.
struct LeasedSession {
  EngineSessionEntry session;
  std::int64_t version = 0;
  std::string sheet_id;
  WriteLease lease;
  EngineOperations engine_operations;
};

class EngineSessions {
 public:
  // `clock` measures how long a request keeps going again on the session
  // open now (replaced_session_deadline).
  EngineSessions(EngineSupervisor& engine, SheetsHost& host, FileSystem& fs = posix_file_system(),
                 const Clock& clock = system_clock());
  EngineSessions(const EngineSessions&) = delete;
  EngineSessions& operator=(const EngineSessions&) = delete;

  EngineSupervisor& engine() { return engine_; }
  // At exit: every session is forgotten and no engine process starts again.
  void shut_down();
  EngineSessionRegistry& registry() { return registry_; }

  // Writers: reuses or opens the workbook's session, on a blank template
  // when the workbook has no file yet. A workbook without a file but with a
  // recovery draft is refused by both forms until the draft is disposed of.
  Result<EngineSessionEntry, ErrorEnvelope> ensure_engine_session(std::string_view workbook_id);
  // Readers: nothing (and nothing opened) for a workbook without a file.
  Result<std::optional<EngineSessionEntry>, ErrorEnvelope> acquire_engine_session(std::string_view workbook_id);

  // True when `used` is no longer the workbook's open session although
  // its engine still runs: an MCP write closes the session it stored from
  // (everything the session held is then in the stored version), while a
  // request sent on it may still be under way. A session lost with its
  // engine is not "replaced": its unsaved edits went with it.
  bool session_replaced(std::string_view workbook_id, const EngineSessionEntry& used) const;
  // True when `error` is the engine not knowing `used` any more because
  // the session was replaced meanwhile.
  bool closed_under_request(std::string_view workbook_id, const EngineSessionEntry& used,
                            const ErrorEnvelope& error) const;

  // The lease step of an AI client's batch: the workbook's session, the
  // batch prepared on its sheets and the host's lease at the batch's
  // version. The batch before this one may close the session taken here
  // once it has stored its version; the batch then takes the session opened
  // on that version, until replaced_session_deadline. The batch's own refusals keep
  // their moments: its sheet after the version and before the lease, its
  // operations once the lease is held and the session known current.
  // Blocks the calling thread (never a network or runtime thread) on the
  // engine and for up to `lease_wait` on the lease.
  Result<LeasedSession, ErrorEnvelope> lease_session_for_batch(std::string_view workbook_id, const CheckedBatch& batch,
                                                               std::chrono::milliseconds lease_wait);

  // Each closing under a request is a write stored, so a request that goes
  // again on the session open now is behind progress, not stuck; under
  // steady writes on a loaded machine it may be caught many times in a row,
  // and a count of attempts would refuse it while the engine merely works.
  // It goes again until this long after its first attempt, well within the
  // limit of an MCP tool call, and is then refused as the workbook being
  // written (session_kept_replaced_error), never as the engine unavailable.
  static constexpr std::chrono::milliseconds kReplacedSessionWindow{10000};
  std::chrono::steady_clock::time_point replaced_session_deadline() const {
    return clock_.now_steady() + kReplacedSessionWindow;
  }
  bool passed(std::chrono::steady_clock::time_point deadline) const { return clock_.now_steady() >= deadline; }

  // Runs `attempt` again while the session it sent its request on (which
  // it puts into its argument once it has one) was closed under it, until
  // replaced_session_deadline.
  template <typename Attempt>
  auto again_while_replaced(std::string_view workbook_id, Attempt&& attempt)
      -> std::invoke_result_t<Attempt&, std::optional<EngineSessionEntry>&>;

  // Runs `read` (given the workbook's session as acquire_engine_session
  // answers it) and, when its session was closed under it, again on the
  // session open now (again_while_replaced). A reader racing writers so
  // answers from the current version instead of failing.
  template <typename Read>
  auto read_on_current_session(std::string_view workbook_id, Read&& read)
      -> std::invoke_result_t<Read&, const std::optional<EngineSessionEntry>&>;

  // The engine holds a bounded number of sessions (editing and source
  // sessions alike). An open it refuses for that reason lets go of the
  // session used longest ago that the host can open again as it was (an
  // editing session with no edits sent on it, or a source session; never
  // one of `keep_workbook`) and goes again, until the open succeeds or
  // nothing is left to let go. Blocks on the engine.
  Result<SidecarAnswer, SidecarError> open_making_room(SidecarMethod method, const nlohmann::json& params,
                                                       std::string_view keep_workbook);
  // The source bindings of this engine's sessions, whose sessions
  // open_making_room may let go.
  SourceBindings& source_bindings() { return source_bindings_; }
  // Before an edit is sent on `session`: marks it as holding unsaved edits
  // (EngineSessionRegistry::mark_edited). False when it was let go or
  // replaced meanwhile; the edit must then not be sent.
  bool claim_for_edit(std::string_view workbook_id, const EngineSessionEntry& session);

  Result<EngineSessionEntry, ErrorEnvelope> engine_open_session(const std::filesystem::path& path,
                                                                std::string_view keep_workbook = {});
  Result<EngineSessionEntry, ErrorEnvelope> open_and_register_engine_session(std::string_view workbook_id,
                                                                             const std::filesystem::path& path);
  // Never fails; a blank id sends nothing.
  void engine_close_session(std::string_view session_id);
  // Forgets the workbook's session, whatever its generation, and closes it
  // in the engine; nothing when none is registered.
  void close_workbook_session(std::string_view workbook_id);
  // Applies `operations`, `batch` translated for the engine, atomically on
  // the workbook's `session`; remembers the answer's undo/redo flags and
  // carries the batch's removed and renamed sheets into the workbook's
  // entry (the engine answers without its new sheet list, but an export's
  // proof compares the exported sheets with the session's; a created sheet
  // is only missing, which the proof does not mind). A refusal names the
  // operation by the batch's origins.
  Result<EngineApplyResult, ErrorEnvelope> engine_apply(std::string_view workbook_id,
                                                        const EngineSessionEntry& session, std::string_view sheet_id,
                                                        EngineOperations operations,
                                                        const CheckedBatch& batch);
  Result<EngineReadResult, ErrorEnvelope> engine_read_range(const EngineSessionEntry& session,
                                                            std::string_view sheet_id, const nlohmann::json& range);
  Result<EngineExportArchiveResult, ErrorEnvelope> export_session_archive(const EngineSessionEntry& session,
                                                                          const std::filesystem::path& source,
                                                                          const std::filesystem::path& target);
  Result<EngineHistoryResult, ErrorEnvelope> apply_history_action(const EngineSessionEntry& session,
                                                                  std::string_view action);
  // Rolls an applied batch back when the engine pushed it onto its journal.
  Result<std::optional<EngineHistoryResult>, ErrorEnvelope> undo_if_journal_pushed(
      const EngineSessionEntry& session, std::optional<bool> journal_pushed);

 private:
  struct OpenLock;
  Result<std::optional<EngineSessionEntry>, ErrorEnvelope> open_or_reuse(std::string_view workbook_id,
                                                                        bool allow_blank);
  Result<std::optional<EngineSessionEntry>, ErrorEnvelope> open_under_lease(std::string_view workbook_id,
                                                                           bool allow_blank);
  std::shared_ptr<OpenLock> workbook_open_lock(std::string_view workbook_id);
  void follow_sheet_changes(std::string_view workbook_id, std::span<const ApplyOp> operations);
  void release_open_lock(std::string_view workbook_id, std::shared_ptr<OpenLock> lock);
  // Lets go of one session as open_making_room describes; false when none
  // could be.
  bool release_least_recent_idle(std::string_view keep_workbook);

  EngineSupervisor& engine_;
  SheetsHost& host_;
  FileSystem& fs_;
  const Clock& clock_;
  EngineSessionRegistry registry_;
  SourceBindings source_bindings_;
  std::mutex open_locks_mutex_;
  std::map<std::string, std::shared_ptr<OpenLock>, std::less<>> open_locks_;
};

template <typename Attempt>
auto EngineSessions::again_while_replaced(std::string_view workbook_id, Attempt&& attempt)
    -> std::invoke_result_t<Attempt&, std::optional<EngineSessionEntry>&> {
  const auto deadline = replaced_session_deadline();
  for (;;) {
    std::optional<EngineSessionEntry> used;
    auto outcome = attempt(used);
    if (outcome || !used || !closed_under_request(workbook_id, *used, outcome.error())) return outcome;
    if (passed(deadline)) return make_err(session_kept_replaced_error());
  }
}

template <typename Read>
auto EngineSessions::read_on_current_session(std::string_view workbook_id, Read&& read)
    -> std::invoke_result_t<Read&, const std::optional<EngineSessionEntry>&> {
  using Outcome = std::invoke_result_t<Read&, const std::optional<EngineSessionEntry>&>;
  return again_while_replaced(workbook_id, [&](std::optional<EngineSessionEntry>& used) -> Outcome {
    auto session = acquire_engine_session(workbook_id);
    if (!session) return make_err(std::move(session).error());
    used = session.value();
    return read(session.value());
  });
}

}  // namespace ombrix::spreadsheet_host
