/*
 * Opens, reuses, edits and closes spreadsheet engine sessions on behalf of workbooks. A registry
 * behind one mutex maps a workbook id to its session, with a last-use time and an edited mark, and
 * keeps undo and redo flags by session id. A lookup by generation finds an entry only if it came
 * from that run of the engine. Opens pass through open_or_reuse, which admits one opener per
 * workbook, and open_under_lease, which picks the file. Edits first mark the session as edited,
 * which keeps it from being closed when another open needs room.
 */
#include "spreadsheet_host/engine_sessions.h"

#include <utility>

#include "core/core_messages.h"
#include "core/event_log.h"
#include "core/utf8.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

// The engine's refusal of an open while it holds as many sessions as it may.
constexpr std::string_view kSessionsOverLimitCode = "too_many_sessions";
// Also the mark by which refused_for_session_limit tells this error from others with the same
// error code, so no other WorkbookSessionNotReady error may carry this text as its next step.
constexpr std::string_view kSessionsOverLimitNextStep = user_message(SpreadsheetHostMessageKey::save_or_close_edited_workbooks);

// An open goes again at most this often after letting a session go, so
// that opens racing each other for the freed room cannot go on forever.
constexpr int kMaxRoomAttempts = 128;

ErrorEnvelope missing_workbook_id() {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook));
}

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

// One folder name: no separators, no drive colon, not "." or "..".
bool usable_as_folder_name(std::string_view id) {
  if (id.find_first_of("/\\:") != std::string_view::npos) return false;
  // An id made only of dots passes when it is longer than two: "." and ".." are refused, "..." is
  // accepted. The empty id has no other character either and size 0, so it is refused too.
  return id.find_first_not_of('.') != std::string_view::npos || id.size() > 2;
}

// A native path may hold any bytes while JSON text must be UTF-8, so invalid ones are replaced
// before the path goes into a request.
std::string path_text(const std::filesystem::path& path) { return replace_invalid_utf8(path.native()); }

}  // namespace

// ---- registry ------------------------------------------------------------

std::optional<EngineSessionEntry> EngineSessionRegistry::get(std::string_view workbook_id,
                                                             std::uint64_t generation) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  // An entry of another generation counts as absent but stays in the map; the next insert for this
  // workbook overwrites it.
  if (found == entries_.end() || found->second.entry.generation != generation) return std::nullopt;
  // A copy, usable after the lock is gone. The registry may have moved on by then, so later steps
  // compare its session id with the one held now.
  return found->second.entry;
}

bool EngineSessionRegistry::contains(std::string_view workbook_id, std::uint64_t generation) const {
  return get(workbook_id, generation).has_value();
}

void EngineSessionRegistry::insert(std::string_view workbook_id, EngineSessionEntry entry) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  // Inserting the same session again, as follow_sheet_changes does with a new sheet list, must not
  // lose the edited mark, or the session could be closed with unsaved edits. Another session id or
  // generation starts unedited. The last use becomes now in both cases.
  const bool same_session = found != entries_.end() && found->second.entry.session_id == entry.session_id &&
                            found->second.entry.generation == entry.generation;
  const bool edited = same_session && found->second.edited;
  entries_.insert_or_assign(std::string(workbook_id), Held{std::move(entry), std::chrono::steady_clock::now(), edited});
}

// Searches by session id because the map is keyed by workbook; an unknown id changes nothing. The
// last use is left alone, which does not matter while the mark is set, since least_recent_idle
// skips edited entries.
void EngineSessionRegistry::mark_edited_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  for (auto& [workbook_id, held] : entries_)
    if (held.entry.session_id == session_id) held.edited = true;
}

void EngineSessionRegistry::note_use(std::string_view workbook_id, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  // The id is compared so that a late note about a replaced session does not make its successor
  // look recently used.
  if (found != entries_.end() && found->second.entry.session_id == session_id)
    found->second.last_use = std::chrono::steady_clock::now();
}

// Test and mark share one lock, so a session is either marked here or already taken by
// take_least_recent_idle, never both. False means that the workbook has no entry or now holds a
// different session, and the caller must not send its edit.
bool EngineSessionRegistry::mark_edited(std::string_view workbook_id, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  if (found == entries_.end() || found->second.entry.session_id != session_id) return false;
  found->second.edited = true;
  found->second.last_use = std::chrono::steady_clock::now();
  return true;
}

void EngineSessionRegistry::mark_stored(std::string_view workbook_id, std::string_view session_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  // Clearing the mark makes the session a candidate for release again. A session opened in the
  // meantime keeps its own mark, because the ids then differ.
  if (found != entries_.end() && found->second.entry.session_id == session_id) found->second.edited = false;
}

// The caller must hold mutex_ and keep holding it while it uses the returned iterator. Edited
// entries, those of other generations and keep_workbook are passed over, and end() means none is
// left. With last uses 10 (edited), 20 and 30, the entry used at 20 is chosen.
EngineSessionRegistry::Entries::const_iterator EngineSessionRegistry::least_recent_idle(
    std::uint64_t generation, std::string_view keep_workbook) const {
  auto oldest = entries_.end();
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Held& held = it->second;
    if (held.edited || held.entry.generation != generation || it->first == keep_workbook) continue;
    if (oldest == entries_.end() || held.last_use < oldest->second.last_use) oldest = it;
  }
  return oldest;
}

std::optional<std::chrono::steady_clock::time_point> EngineSessionRegistry::least_recent_idle_use(
    std::uint64_t generation, std::string_view keep_workbook) const {
  // Only looks, so that release_least_recent_idle can compare this time with that of the source
  // bindings. The entry may be gone or marked edited once the lock is released.
  std::lock_guard lock(mutex_);
  const auto oldest = least_recent_idle(generation, keep_workbook);
  if (oldest == entries_.end()) return std::nullopt;
  return oldest->second.last_use;
}

std::optional<EngineSessionEntry> EngineSessionRegistry::take_least_recent_idle(std::uint64_t generation,
                                                                                std::string_view keep_workbook) {
  std::lock_guard lock(mutex_);
  const auto oldest = least_recent_idle(generation, keep_workbook);
  if (oldest == entries_.end()) return std::nullopt;
  // Copied rather than moved, since the iterator is const. The erase below destroys the element,
  // while the session id is still needed to find the flags and by the caller, who has to close the
  // session in the engine.
  EngineSessionEntry entry = oldest->second.entry;
  entries_.erase(oldest);
  if (const auto flags = flags_.find(entry.session_id); flags != flags_.end()) flags_.erase(flags);
  return entry;
}

// Takes the entry whatever its generation or edited mark, and its flags with it. Only the registry
// forgets the session here; closing it in the engine is left to the caller.
std::optional<EngineSessionEntry> EngineSessionRegistry::take(std::string_view workbook_id) {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(workbook_id);
  if (found == entries_.end()) return std::nullopt;
  EngineSessionEntry entry = std::move(found->second.entry);
  entries_.erase(found);
  if (const auto flags = flags_.find(entry.session_id); flags != flags_.end()) flags_.erase(flags);
  return entry;
}

std::size_t EngineSessionRegistry::clear() {
  std::lock_guard lock(mutex_);
  const std::size_t held = entries_.size();
  entries_.clear();
  return held;
}

// Sends nothing to the engine: it serves the case where the engine itself has reported the session
// as stale.
void EngineSessionRegistry::drop_session(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& item) { return item.second.entry.session_id == session_id; });
  if (const auto flags = flags_.find(session_id); flags != flags_.end()) flags_.erase(flags);
}

void EngineSessionRegistry::remember_flags(std::string_view session_id, UndoRedoFlags flags) {
  // No entry is required for the session, as engine_open_session records the flags before the
  // session is registered. A blank id is ignored because it identifies no session.
  if (is_blank(session_id)) return;
  std::lock_guard lock(mutex_);
  flags_.insert_or_assign(std::string(session_id), flags);
}

std::optional<UndoRedoFlags> EngineSessionRegistry::flags_of_session(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const auto found = flags_.find(session_id);
  if (found == flags_.end()) return std::nullopt;
  return found->second;
}

std::optional<UndoRedoFlags> EngineSessionRegistry::flags_of_workbook(std::string_view workbook_id,
                                                                      std::uint64_t generation) const {
  // Both lookups, workbook to session and session to flags, happen under one lock, so the flags
  // belong to the session the workbook holds at that moment.
  std::lock_guard lock(mutex_);
  const auto entry = entries_.find(workbook_id);
  if (entry == entries_.end() || entry->second.entry.generation != generation) return std::nullopt;
  const auto found = flags_.find(entry->second.entry.session_id);
  if (found == flags_.end()) return std::nullopt;
  return found->second;
}

// Builds one line for display from the place of the refused operation and the engine's reason.
// Either part may be missing: without an index the reason stands alone, even if empty, and without
// a reason the place does.
std::string engine_refusal_detail(const SidecarError& error, std::span<const OperationOrigin> origins) {
  // The reason may echo the caller's own text (a sheet name, a range); it
  // is shown, so it is kept to one bounded line.
  constexpr std::size_t kMaxReasonBytes = 300;
  std::string reason;
  for (const char c : error.reason) {
    const auto byte = static_cast<unsigned char>(c);
    // Control bytes become spaces, so "a\tb\n" turns into "a b ". Bytes from 0x80 up are kept, as
    // they belong to multi-byte UTF-8 characters.
    reason.push_back(byte < 0x20 || byte == 0x7f ? ' ' : c);
  }
  if (reason.size() > kMaxReasonBytes) {
    // Moves the cut back while it points at a UTF-8 continuation byte, so that no character is
    // split. If a three-byte character fills bytes 299 to 301, the cut goes from 300 to 299 and
    // the whole character is left out. The ellipsis is added after the cut, beyond the limit.
    std::size_t cut = kMaxReasonBytes;
    while (cut > 0 && (static_cast<unsigned char>(reason[cut]) & 0xC0) == 0x80) --cut;
    reason.resize(cut);
    reason += "…";
  }
  if (!error.operation_index) return reason;
  // The engine counts the operations it was sent from zero, while origins gives the position in
  // the caller's own list. Index 2 whose origin has position 4 is shown as 5; with no origin for
  // it, it is shown as 3.
  const std::uint64_t sent = *error.operation_index;
  std::string where;
  if (sent < origins.size()) {
    const OperationOrigin& origin = origins[static_cast<std::size_t>(sent)];
    where =
        user_message_with(SpreadsheetHostMessageKey::numbered_operation_of_type, {std::to_string(origin.position + 1), origin.type});
  } else {
    where = user_message_with(SpreadsheetHostMessageKey::numbered_operation, {std::to_string(sent + 1)});
  }
  return reason.empty() ? where : user_message_with(SpreadsheetHostMessageKey::place_then_reason, {where, reason});
}

// Serves both as a test and as the builder of the error: open_making_room only asks whether there
// is a value, while engine_open_session returns the envelope. Other errors give nullopt.
std::optional<ErrorEnvelope> sessions_over_limit_error(const SidecarError& error) {
  if (error.kind != SidecarError::Kind::Engine || error.code != kSessionsOverLimitCode) return std::nullopt;
  // The engine's own text names its limit.
  std::string message = engine_refusal_detail(error, {});
  if (message.empty()) message = user_message(SpreadsheetHostMessageKey::engine_sessions_at_limit);
  return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, std::move(message),
                             std::string(kSessionsOverLimitNextStep));
}

bool refused_for_session_limit(const ErrorEnvelope& error) {
  return error.error_code == StableErrorCode::WorkbookSessionNotReady && error.next_step == kSessionsOverLimitNextStep;
}

ErrorEnvelope session_kept_replaced_error() {
  return ErrorEnvelope::make(StableErrorCode::WorkbookBusy, user_message(SpreadsheetHostMessageKey::workbook_busy),
                             user_message(CoreMessageKey::retry_later));
}

// Sorts engine errors into three outcomes: a refused request keeps its detail, a stale session is
// dropped and must be reopened, and everything else reads as the engine being unavailable. The
// last group includes an unknown session, which closed_under_request sorts out afterwards.
ErrorEnvelope engine_error_to_user_error(EngineSessionRegistry& registry, const EngineSessionEntry& session,
                                         const SidecarError& error, std::string_view label,
                                         std::span<const OperationOrigin> origins) {
  if (error.kind == SidecarError::Kind::InvalidRequest) {
    constexpr std::string_view kAdvice = user_message(SpreadsheetHostMessageKey::check_sheet_id_range_payload);
    const std::string detail = engine_refusal_detail(error, origins);
    return invalid(user_message_with(SpreadsheetHostMessageKey::engine_refused_request, {label}),
                   detail.empty() ? std::string(kAdvice) : user_message_with(SpreadsheetHostMessageKey::reason_then_advice, {detail, kAdvice}));
  }
  if (error.kind == SidecarError::Kind::Engine && error.code == "session_stale") {
    // Without this the registry would hand the same stale session to the next open_or_reuse.
    registry.drop_session(session.session_id);
    return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_stale),
                               user_message(SpreadsheetHostMessageKey::reopen_for_new_session));
  }
  return engine_unavailable_envelope();
}

// ---- requests ------------------------------------------------------------

EngineSessions::EngineSessions(EngineSupervisor& engine, SheetsHost& host, FileSystem& fs, const Clock& clock)
    : engine_(engine), host_(host), fs_(fs), clock_(clock) {}

// The entries are only forgotten, with no close request for each, because the engine itself is
// shut down right after.
void EngineSessions::shut_down() {
  const std::size_t cleared = registry_.clear();
  if (cleared != 0) {
    log_event(EventLevel::Info, "engine sessions released during drain", {{"released", std::to_string(cleared)}});
  }
  engine_.shutdown();
}

// Tells whether the engine still runs in the same generation but the workbook has lost this
// session or holds another. A changed generation gives false: that is a restarted engine, not a
// replaced session.
bool EngineSessions::session_replaced(std::string_view workbook_id, const EngineSessionEntry& used) const {
  if (used.generation != engine_.generation()) return false;
  const auto current = registry_.get(workbook_id, used.generation);
  return !current || current->session_id != used.session_id;
}

// The session comes before the write lease, because preparing the batch needs its sheet list. It
// may therefore be replaced while the lease is awaited, and is checked again afterwards. Every way
// out after the lease is granted releases it, except success, where it passes to the caller inside
// LeasedSession.
Result<LeasedSession, ErrorEnvelope> EngineSessions::lease_session_for_batch(std::string_view workbook_id,
                                                                             const CheckedBatch& batch,
                                                                             std::chrono::milliseconds lease_wait) {
  const Coordinator& coordinator = host_.coordinator();
  const VersionedLeaseRequest request{std::string(workbook_id), batch.operation_id, batch.expected_workbook_version,
                                      lease_wait};
  // It never goes on with a session known to be closed: the engine would
  // refuse it as unknown, which reads as the engine being unavailable.
  const auto deadline = replaced_session_deadline();
  for (;;) {
    auto acquired = acquire_engine_session(workbook_id);
    if (!acquired) return make_err(std::move(acquired).error());
    if (!acquired->has_value()) return make_err(engine_session_not_ready_envelope());
    EngineSessionEntry session = std::move(**acquired);
    PreparedEngineBatch prepared = prepare_engine_batch(session.sheets, batch);
    Status<ErrorEnvelope> sheet_checked = Unit{};
    // An unresolved sheet is not reported at once but handed to lease_at_version. Taking the value
    // of sheet_id at the end of the loop relies on no lease being granted when this check has
    // failed.
    if (!prepared.sheet_id) sheet_checked = make_err(prepared.sheet_id.error());
    auto leased = host_.lease_at_version(request, sheet_checked);
    if (!leased) return make_err(std::move(leased).error());
    const std::string& lease_id = leased->lease.lease_id;
    // This comes before the look at engine_operations, so that an error worked out from the sheet
    // list of a replaced session is not reported; the batch is prepared again from the current
    // one.
    if (session_replaced(workbook_id, session)) {
      (void)coordinator.try_release_write_lease(lease_id);
      // The deadline is tested only after an attempt has failed, so at least one full attempt is
      // made.
      if (passed(deadline)) return make_err(session_kept_replaced_error());
      continue;
    }
    if (!prepared.engine_operations) {
      (void)coordinator.try_release_write_lease(lease_id);
      return make_err(std::move(prepared.engine_operations).error());
    }
    if (auto held = coordinator.check_write_lease(lease_id, workbook_id, batch.operation_id); !held) {
      (void)coordinator.try_release_write_lease(lease_id);
      return make_err(workbook_error_to_user_error(held.error()));
    }
    // The batch is applied next: from here its session is not let go to
    // make room in the engine. One let go since it was taken is taken anew.
    if (!claim_for_edit(workbook_id, session)) {
      (void)coordinator.try_release_write_lease(lease_id);
      if (passed(deadline)) return make_err(session_kept_replaced_error());
      continue;
    }
    return LeasedSession{std::move(session), leased->version, std::move(prepared.sheet_id).value(),
                         std::move(leased->lease), std::move(prepared.engine_operations).value()};
  }
}

bool EngineSessions::closed_under_request(std::string_view workbook_id, const EngineSessionEntry& used,
                                          const ErrorEnvelope& error) const {
  // The engine's "session_not_found" reaches callers as the engine being
  // unavailable (engine_error_to_user_error).
  return error.error_code == StableErrorCode::RuntimeNotReady && session_replaced(workbook_id, used);
}

Result<SidecarAnswer, SidecarError> EngineSessions::open_making_room(SidecarMethod method,
                                                                     const nlohmann::json& params,
                                                                     std::string_view keep_workbook) {
  for (int attempt = 0;; ++attempt) {
    auto answer = engine_.request(method, params);
    // Anything but the session limit ends the loop at once, success included. The attempts run
    // from 0 to 128, so there are at most 129 requests with 128 releases between them.
    if (answer || attempt >= kMaxRoomAttempts || !sessions_over_limit_error(answer.error())) return answer;
    if (!release_least_recent_idle(keep_workbook)) return answer;
  }
}

bool EngineSessions::release_least_recent_idle(std::string_view keep_workbook) {
  const std::uint64_t generation = engine_.generation();
  const auto editing = registry_.least_recent_idle_use(generation, keep_workbook);
  const auto source = source_bindings_.least_recent_use(generation);
  // The older of the two candidates goes, and a tie goes to the workbook session. With last uses
  // 10 for the workbook session and 20 for the source binding, the workbook session is closed.
  if (editing && (!source || *editing <= *source)) {
    // The registry searches again under a new lock, so it may yield another entry than the one
    // compared above, or none if that one was edited meanwhile. In the latter case the source
    // bindings are tried next.
    if (auto entry = registry_.take_least_recent_idle(generation, keep_workbook)) {
      engine_close_session(entry->session_id);
      return true;
    }
  }
  // Source bindings are closed with Close, whereas workbook sessions take EngineClose.
  if (auto released = source_bindings_.release_least_recent(generation)) {
    (void)engine_.request(SidecarMethod::Close, {{"sessionId", released->session_id}});
    return true;
  }
  // Taken by another open meanwhile: what is left is tried again.
  if (auto entry = registry_.take_least_recent_idle(generation, keep_workbook)) {
    engine_close_session(entry->session_id);
    return true;
  }
  // Nothing idle is left. Edited sessions are never chosen, so the open then fails with the limit
  // error instead of costing someone unsaved work.
  return false;
}

bool EngineSessions::claim_for_edit(std::string_view workbook_id, const EngineSessionEntry& session) {
  // mark_edited compares session ids only, so the generation is checked here. After success the
  // session is no longer a candidate for release until mark_stored clears the mark.
  return session.generation == engine_.generation() && registry_.mark_edited(workbook_id, session.session_id);
}

// Opens the file but does not register the session, so the caller owns the returned entry. The
// paths that fail after the engine has answered try to close what was opened, as nobody would hold
// its id.
Result<EngineSessionEntry, ErrorEnvelope> EngineSessions::engine_open_session(const std::filesystem::path& path,
                                                                              std::string_view keep_workbook) {
  const std::string text = path_text(path);
  auto answer = open_making_room(SidecarMethod::EngineOpen, {{"locale", "zh"}, {"path", text}}, keep_workbook);
  if (!answer) {
    if (answer.error().kind == SidecarError::Kind::InvalidRequest)
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_refused_open), user_message(SpreadsheetHostMessageKey::confirm_workbook_file_supported)));
    if (auto over_limit = sessions_over_limit_error(answer.error())) return make_err(std::move(*over_limit));
    return make_err(engine_unavailable_envelope());
  }
  const nlohmann::json& result = answer.value().result;
  auto opened = from_json_value<EngineOpenResult>(result);
  if (!opened) {
    // Whatever the engine opened must not stay open unowned.
    const auto raw_id = result.is_object() ? result.find("sessionId") : result.end();
    if (result.is_object() && raw_id != result.end() && raw_id->is_string())
      engine_close_session(raw_id->get<std::string>());
    return make_err(engine_unavailable_envelope());
  }
  EngineOpenResult& record = opened.value();
  // A blank id leaves nothing to close and engine_close_session ignores it; with an id but no
  // sheets, the session is closed before the error is returned.
  if (is_blank(record.session_id) || record.sheets.empty()) {
    engine_close_session(record.session_id);
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::workbook_has_no_editable_sheet), user_message(SpreadsheetHostMessageKey::choose_xlsx_with_sheet)));
  }
  // Must precede the return below, which moves the session id out of the record.
  registry_.remember_flags(record.session_id, {record.can_undo, record.can_redo});
  // The generation is the one that came with the answer, not engine_.generation() asked now. If
  // the engine restarted in between, the entry then counts as outdated instead of passing for a
  // session of the new run.
  return EngineSessionEntry{std::move(record.session_id), text, std::move(record.sheets), answer.value().generation,
                            record.revision};
}

Result<EngineSessionEntry, ErrorEnvelope> EngineSessions::open_and_register_engine_session(
    std::string_view workbook_id, const std::filesystem::path& path) {
  auto opened = engine_open_session(path, workbook_id);
  if (opened) registry_.insert(workbook_id, opened.value());
  return opened;
}

// The outcome is ignored: callers have already given the session up and have nothing to do
// differently if the close fails.
void EngineSessions::engine_close_session(std::string_view session_id) {
  if (is_blank(session_id)) return;
  (void)engine_.request(SidecarMethod::EngineClose, {{"sessionId", std::string(session_id)}});
}

void EngineSessions::close_workbook_session(std::string_view workbook_id) {
  // The entry leaves the registry before the close is sent, so no other request can pick up a
  // session that is about to go.
  if (auto entry = registry_.take(workbook_id)) engine_close_session(entry->session_id);
}

Result<EngineApplyResult, ErrorEnvelope> EngineSessions::engine_apply(std::string_view workbook_id,
                                                                      const EngineSessionEntry& session,
                                                                      std::string_view sheet_id,
                                                                      EngineOperations operations,
                                                                      const CheckedBatch& batch) {
  // A session let go meanwhile reads as closed under the request
  // (closed_under_request), which goes again on the session open now.
  if (!claim_for_edit(workbook_id, session)) return make_err(engine_unavailable_envelope());
  auto answer = engine_.request(SidecarMethod::EngineApply, {{"atomic", true},
                                                             {"operations", std::move(operations)},
                                                             {"sessionId", session.session_id},
                                                             {"sheetId", std::string(sheet_id)}});
  // The edited mark set above is not taken back when the request fails.
  if (!answer)
    return make_err(engine_error_to_user_error(registry_, session, answer.error(), user_message(SpreadsheetHostMessageKey::apply_edits_label), batch.origins));
  auto applied = from_json_value<EngineApplyResult>(answer.value().result);
  if (!applied) return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_edit_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_batch)));
  registry_.remember_flags(session.session_id, {applied.value().can_undo, applied.value().can_redo});
  // Runs only after the engine has accepted the batch, so a refused rename or removal never
  // reaches the registry's sheet list.
  follow_sheet_changes(workbook_id, batch.operations);
  return std::move(applied).value();
}

// Carries removals and renames into the registered sheet list, from which later batches are
// prepared. The operations are followed in order, so a rename after the removal of the same sheet
// finds nothing. The list is changed in a copy and put back only if something in it changed.
void EngineSessions::follow_sheet_changes(std::string_view workbook_id, std::span<const ApplyOp> operations) {
  auto entry = registry_.get(workbook_id, engine_.generation());
  if (!entry) return;
  bool changed = false;
  for (const ApplyOp& op : operations) {
    if (const auto* remove = std::get_if<sheet_op::SheetRemove>(&op.value)) {
      const auto before = entry->sheets.size();
      std::erase_if(entry->sheets, [&](const EngineSheetInfo& sheet) { return sheet.id == remove->sheet_id; });
      changed = changed || entry->sheets.size() != before;
    } else if (const auto* rename = std::get_if<sheet_op::SheetRename>(&op.value)) {
      for (auto& sheet : entry->sheets) {
        if (sheet.id != rename->sheet_id) continue;
        sheet.name = rename->name;
        changed = true;
      }
    }
  }
  if (changed) registry_.insert(workbook_id, std::move(*entry));
}

Result<EngineReadResult, ErrorEnvelope> EngineSessions::engine_read_range(const EngineSessionEntry& session,
                                                                          std::string_view sheet_id,
                                                                          const nlohmann::json& range) {
  // A read does not claim the session, so it stays unedited and may be let go to make room while
  // the read is under way.
  auto answer = engine_.request(SidecarMethod::EngineRead,
                                {{"range", range}, {"sessionId", session.session_id}, {"sheetId", std::string(sheet_id)}});
  if (!answer) return make_err(engine_error_to_user_error(registry_, session, answer.error(), user_message(SpreadsheetHostMessageKey::read_label)));
  auto read = from_json_value<EngineReadResult>(answer.value().result);
  if (!read) return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_read_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_read)));
  return std::move(read).value();
}

Result<EngineExportArchiveResult, ErrorEnvelope> EngineSessions::export_session_archive(
    const EngineSessionEntry& session, const std::filesystem::path& source, const std::filesystem::path& target) {
  // Exporting leaves the edited mark as it is; only mark_stored clears it.
  auto answer = engine_.request(SidecarMethod::EngineExportArchive, {{"sessionId", session.session_id},
                                                                      {"sourcePath", path_text(source)},
                                                                      {"targetPath", path_text(target)}});
  if (!answer) return make_err(engine_error_to_user_error(registry_, session, answer.error(), user_message(SpreadsheetHostMessageKey::export_label)));
  auto exported = from_json_value<EngineExportArchiveResult>(answer.value().result);
  if (!exported) return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_export_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_save_once)));
  return std::move(exported).value();
}

Result<EngineHistoryResult, ErrorEnvelope> EngineSessions::apply_history_action(const EngineSessionEntry& session,
                                                                                std::string_view action) {
  // Whatever the registry says, the history step is sent: it takes back a
  // batch the session already holds.
  registry_.mark_edited_session(session.session_id);
  auto answer = engine_.request(SidecarMethod::EngineHistory,
                                {{"action", std::string(action)}, {"sessionId", session.session_id}});
  if (!answer) return make_err(engine_error_to_user_error(registry_, session, answer.error(), user_message(SpreadsheetHostMessageKey::history_label)));
  auto history = from_json_value<EngineHistoryResult>(answer.value().result);
  if (!history) return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_history_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_operation)));
  registry_.remember_flags(session.session_id, {history.value().can_undo, history.value().can_redo});
  return std::move(history).value();
}

Result<std::optional<EngineHistoryResult>, ErrorEnvelope> EngineSessions::undo_if_journal_pushed(
    const EngineSessionEntry& session, std::optional<bool> journal_pushed) {
  // Unset and false both mean that there is nothing to take back. The empty optional lets a caller
  // tell this from an undo that was sent and from one that failed.
  if (!journal_pushed.value_or(false)) return std::optional<EngineHistoryResult>{};
  auto undone = apply_history_action(session, "undo");
  if (!undone) return make_err(std::move(undone).error());
  return std::optional<EngineHistoryResult>{std::move(undone).value()};
}

// ---- lifecycle -----------------------------------------------------------

// Held across the whole open; the map keeps it while any task holds a handle.
struct EngineSessions::OpenLock {
  std::mutex mutex;
};

std::shared_ptr<EngineSessions::OpenLock> EngineSessions::workbook_open_lock(std::string_view workbook_id) {
  std::lock_guard lock(open_locks_mutex_);
  // Slot and handle are made under the map's mutex, so two openers of one workbook get the same
  // lock.
  auto& slot = open_locks_[std::string(workbook_id)];
  if (!slot) slot = std::make_shared<OpenLock>();
  return slot;
}

void EngineSessions::release_open_lock(std::string_view workbook_id, std::shared_ptr<OpenLock> lock) {
  std::lock_guard guard(open_locks_mutex_);
  // The own handle goes first, so that a count of 1 means that only the map still holds the lock.
  // With two openers the count is 3: the first release brings it to 2 and keeps the slot, the
  // second to 1 and erases it. Erasing it earlier would give a third opener a new lock beside the
  // one in use.
  lock.reset();
  const auto found = open_locks_.find(workbook_id);
  if (found != open_locks_.end() && found->second.use_count() == 1) open_locks_.erase(found);
}

Result<EngineSessionEntry, ErrorEnvelope> EngineSessions::ensure_engine_session(std::string_view workbook_id) {
  auto opened = open_or_reuse(workbook_id, true);
  if (!opened) return make_err(std::move(opened).error());
  if (!opened.value()) return make_err(engine_unavailable_envelope());  // the blank form always opens
  return std::move(*opened.value());
}

// An empty value is not an error: the workbook has neither a complete xlsx nor a waiting draft,
// and no blank one is made for it here.
Result<std::optional<EngineSessionEntry>, ErrorEnvelope> EngineSessions::acquire_engine_session(
    std::string_view workbook_id) {
  return open_or_reuse(workbook_id, false);
}

Result<std::optional<EngineSessionEntry>, ErrorEnvelope> EngineSessions::open_or_reuse(std::string_view workbook_id,
                                                                                      bool allow_blank) {
  if (is_blank(workbook_id)) return make_err(missing_workbook_id());
  // The usual case, an already open session, is served without the open lock.
  if (auto entry = registry_.get(workbook_id, engine_.generation())) {
    registry_.note_use(workbook_id, entry->session_id);
    return std::optional{std::move(*entry)};
  }
  auto lock = workbook_open_lock(workbook_id);
  Result<std::optional<EngineSessionEntry>, ErrorEnvelope> outcome = std::optional<EngineSessionEntry>{};
  {
    std::lock_guard hold(lock->mutex);
    // Looks again, because another task may have opened the session while this one waited for the
    // lock. Without it the workbook would be opened twice and the first session would be lost from
    // the registry.
    if (auto entry = registry_.get(workbook_id, engine_.generation())) {
      outcome = std::optional{std::move(*entry)};
    } else {
      outcome = open_under_lease(workbook_id, allow_blank);
    }
  }
  // Comes after the inner block, so the mutex is unlocked before its handle is given up. The
  // handle is moved in because one kept here would hold the count above 1 and the slot would never
  // be erased.
  release_open_lock(workbook_id, std::move(lock));
  return outcome;
}

// Chooses the file to open: the complete xlsx if there is one, otherwise a blank template if
// allowed. A waiting recovery draft stops the second choice. Called with the workbook's open lock
// held, so the new session is registered before the next opener looks.
Result<std::optional<EngineSessionEntry>, ErrorEnvelope> EngineSessions::open_under_lease(
    std::string_view workbook_id, bool allow_blank) {
  auto lease = host_.acquire_load_lease(workbook_id);
  if (!lease) return make_err(std::move(lease).error());
  std::filesystem::path path;
  if (host_.has_complete_xlsx(workbook_id)) {
    auto loaded = host_.load_authoritative_xlsx(workbook_id);
    // A failed load and an empty one end alike. There is no fall back to the blank template, which
    // would stand in for a workbook that already has content.
    if (!loaded || !loaded.value())
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady,
                                          user_message(SpreadsheetHostMessageKey::authoritative_version_missing_or_invalid),
                                          user_message(SpreadsheetHostMessageKey::reimport_to_rebuild_authoritative_version)));
    path = loaded.value()->path;  // the bytes served the check only
  } else {
    // Unsaved work waits in the draft: neither a blank session nor "no
    // session" may stand in for it until the user restores or discards it.
    // The host knows the workbook from here on, so the save command's
    // restore and discard phases, which the refusal names, can reach it.
    if (probe_recovery_draft(fs_, host_.data_root(), workbook_id).available) {
      (void)host_.cached_version_or_load(workbook_id);
      return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady,
                                          user_message(SpreadsheetHostMessageKey::recovery_draft_pending_no_authoritative_version),
                                          user_message_with(SpreadsheetHostMessageKey::handle_recovery_draft_in_sheets, {workbook_id})));
    }
    if (!allow_blank) return std::optional<EngineSessionEntry>{};
    // Ids such as "a/b", "C:" or ".." are refused before the template is made, with the same error
    // as a blank id.
    if (!usable_as_folder_name(workbook_id)) return make_err(missing_workbook_id());
    auto blank = ensure_blank_template(fs_, host_, workbook_id);
    if (!blank) return make_err(std::move(blank).error());
    path = std::move(blank).value();
  }
  auto opened = open_and_register_engine_session(workbook_id, path);
  if (!opened) return make_err(std::move(opened).error());
  return std::optional{std::move(opened).value()};
}

}  // namespace ombrix::spreadsheet_host
