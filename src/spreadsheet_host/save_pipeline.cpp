/*
 * Runs a workbook save as a series of requests that share a staging key made of workbook id and
 * operation id. Each request enters through run_save_request, which finds the stored package and a
 * matching engine session before handing over to the phase. Uploaded chunks wait in the staging
 * map until a commit or a draft write takes them. A commit turns them, or else the live editing
 * session, into a package, has it checked and then stores it. Recovery phases write, restore or
 * discard the draft, and a rescue stores a draft or the last complete version instead of edits.
 */
#include "spreadsheet_host/save_pipeline.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>

#include "core/blake3.h"
#include "core/event_log.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_params.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/journal_recalc.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/save_assembly.h"
#include "spreadsheet_host/save_failure.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/session_export.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Replacements = std::vector<std::pair<std::string, std::string>>;

// 256 MiB, the limit read_entry hands to read_file for one extracted entry.
constexpr std::size_t kMaxEntryReadBytes = 268'435'456;

Err<ErrorEnvelope> refuse(StableErrorCode code, std::string message, std::string next_step) {
  return make_err(ErrorEnvelope::make(code, std::move(message), std::move(next_step)));
}

ErrorEnvelope session_not_ready() {
  return ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready), user_message(SpreadsheetHostMessageKey::open_workbook_first));
}

// Used for names only. Times that are stored come from the injected clock through unix_millis.
std::uint64_t now_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

std::uint64_t unix_millis(const Clock& clock) {
  const std::int64_t now = clock.now_epoch_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Removes a folder of the engine's output on every path out.
struct ScratchFolder {
  fs::path path;
  ~ScratchFolder() {
    if (path.empty()) return;
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A new private folder in the temporary folder, named by the clock and the
// naming counter; refused when the name is already taken, so nobody can
// hand the engine a folder planted beforehand.
std::optional<IoError> make_read_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return IoError{"create_directories", path, errno};
  return std::nullopt;
}

// Creation is exclusive, so an existing file is never written into and callers clear the name
// first. The flush comes before the caller's rename, so the final name does not appear ahead of
// its content. A failed step leaves the file for the caller to deal with.
Status<IoError> write_new_file(FileSystem& files, const fs::path& path, std::string_view bytes) {
  auto file = files.create_exclusive(path, 0600);
  if (!file) return make_err(file.error());
  if (auto written = files.write(*file, bytes); !written) return make_err(written.error());
  if (auto synced = files.sync_file(*file); !synced) return make_err(synced.error());
  return files.close(*file);
}

// The claimed digest is lowercased before comparing, as clients may send upper-case hex. The
// computed digests are compared in lower case.
bool is_hex_digest_of(std::string_view claimed, std::string_view bytes) {
  std::string lower(claimed);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  // Clients name the digest SHA-256, while read chunks carry BLAKE3: either
  // one of the chunk's bytes is accepted.
  return lower == sha256_hex(bytes) || lower == blake3_hex(bytes);
}

// A missing key, a value that is not an array and an empty array all count as no work.
bool non_empty_list(const json& request, std::string_view key) {
  const auto found = request.find(key);
  return found != request.end() && found->is_array() && !found->empty();
}

// Announced additions come before uploads, and the first refused name supplies the label. A name
// in both lists is simply checked twice.
std::vector<std::string> unsupported_check_names(const BriskoSheetsSaveCommit& commit, const Replacements& uploads) {
  std::vector<std::string> names = commit.added_entry_names;
  for (const auto& upload : uploads) names.push_back(upload.first);
  return names;
}

// A removal wins over an upload of the same name: uploads a and b with removal b leave only a.
// Otherwise the engine would be asked to replace and remove the same entry.
Replacements without_removed(Replacements uploads, const std::vector<std::string>& removals) {
  const std::set<std::string, std::less<>> removed(removals.begin(), removals.end());
  std::erase_if(uploads, [&](const auto& upload) { return removed.contains(upload.first); });
  return uploads;
}

// Only a string counts. With {"rescueSource": 5} the request goes on as an ordinary save, while an
// unknown string is passed on and refused in rescue.
std::optional<std::string> rescue_source_of(const json& save_request) {
  if (!save_request.is_object()) return std::nullopt;
  const auto found = save_request.find("rescueSource");
  if (found == save_request.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The echo of workbook, operation and phase that every successful answer starts from.
SheetsSaveResult step_result(const BriskoSheetsSaveInput& input) {
  SheetsSaveResult out;
  out.workbook_id = input.workbook_id;
  out.operation_id = input.operation_id;
  out.phase = input.phase;
  return out;
}

SheetsSaveResult saved_result(const BriskoSheetsSaveInput& input, std::int64_t version) {
  SheetsSaveResult out = step_result(input);
  out.saved = true;
  out.workbook_version = version;
  out.content_version = version;
  return out;
}

// A save that was called off is a successful answer with `saved` false, not an error;
// to_save_as_result turns that false into `canceled`.
SheetsSaveResult not_saved_result(const BriskoSheetsSaveInput& input) {
  SheetsSaveResult out = step_result(input);
  out.saved = false;
  return out;
}

// True when at least one finding says that the package cannot be opened at all. A verdict without
// a list of violations is not counted as unreadable.
bool is_unreadable(const ExportFidelityVerdict& verdict) {
  const auto* violations = std::get_if<FidelityViolations>(&verdict);
  return violations != nullptr &&
         std::any_of(violations->findings.begin(), violations->findings.end(),
                     [](const FidelityViolation& finding) { return std::holds_alternative<PackageUnreadable>(finding); });
}

// A missing and an empty display name both fall back to the default name; "Budget" becomes
// "Budget.xlsx".
std::string proposed_file_name(SheetsHost& host, std::string_view workbook_id) {
  auto name = host.workbook_display_name(workbook_id);
  return (name && !name->empty() ? *name : std::string(user_message(SpreadsheetHostMessageKey::default_workbook_name))) + ".xlsx";
}

// "预算.xlsx" -> "预算.xlsx.tmp"; "报表" -> "报表.xlsx.tmp".
fs::path first_save_temporary(const fs::path& chosen) {
  fs::path temp = chosen;
  temp.replace_extension("xlsx.tmp");
  return temp;
}

}  // namespace

// ---- staging -----------------------------------------------------------------

std::string save_staging_key(std::string_view workbook_id, std::string_view operation_id) {
  return std::string(workbook_id) + '\x01' + std::string(operation_id);
}

// Beginning again under the same key throws away the chunks staged so far, so a restarted
// operation does not mix old and new uploads.
void SaveStagingMap::begin(const std::string& key) {
  std::lock_guard lock(mutex_);
  saves_.insert_or_assign(key, Entries{});
}

// Chunks may arrive in any order, and sending one again replaces the earlier copy. Index 2 as the
// first chunk grows the list to 3 slots, leaves 0 and 1 marked as not received and returns 3. The
// key and entry are created on demand, so a chunk is taken even without a prior begin. The caller
// must pass an index that is not negative.
std::uint32_t SaveStagingMap::put_chunk(const std::string& key, const BriskoSheetsEntryChunk& chunk) {
  std::lock_guard lock(mutex_);
  auto& slots = saves_[key][chunk.name];
  const auto index = static_cast<std::size_t>(chunk.chunk_index);
  if (slots.size() < index + 1) slots.resize(index + 1);
  slots[index] = Chunk{true, chunk.total_chunks, chunk.content, chunk.content_sha256};
  return static_cast<std::uint32_t>(slots.size());
}

void SaveStagingMap::drop(const std::string& key) {
  std::lock_guard lock(mutex_);
  if (const auto found = saves_.find(key); found != saves_.end()) saves_.erase(found);
}

// A key that was begun but has no chunk yet reports false, the same as an unknown key.
bool SaveStagingMap::has_uploads(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto found = saves_.find(key);
  return found != saves_.end() && !found->second.empty();
}

// Checks every entry before joining any of them, all under one lock, so no chunk can slip in
// between check and join. A refusal leaves the staging as it was, and the client can resend the
// faulty chunk and try again. Success removes the key, so a second call returns an empty list.
Result<Replacements, ErrorEnvelope> SaveStagingMap::take_complete(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto found = saves_.find(key);
  // An unknown key is not an error: the empty list tells commit to export the editing session
  // instead.
  if (found == saves_.end()) return Replacements{};
  for (const auto& [name, slots] : found->second) {
    // Every chunk up to the count the chunks themselves announce, all
    // announcing the same count.
    const std::int32_t total = slots.empty() ? 0 : slots.back().total_chunks;
    // With an announced total of 3, chunks 0 and 1 alone give 2 slots and fail on the size. Chunks
    // 0 and 2 give 3 slots and fail because slot 1 was never received.
    bool complete = total > 0 && slots.size() == static_cast<std::size_t>(total);
    for (const auto& slot : slots) complete = complete && slot.received && slot.total_chunks == total;
    if (!complete) {
      return refuse(StableErrorCode::InvalidArgument, user_message_with(SpreadsheetHostMessageKey::entry_chunks_incomplete, {name}),
                    user_message(SpreadsheetHostMessageKey::reupload_missing_entry_chunks));
    }
    for (std::size_t i = 0; i < slots.size(); ++i) {
      if (!is_hex_digest_of(slots[i].digest, slots[i].bytes)) {
        return refuse(StableErrorCode::InvalidArgument,
                      user_message_with(SpreadsheetHostMessageKey::entry_chunk_digest_mismatch, {name, std::to_string(i)}),
                      user_message(SpreadsheetHostMessageKey::reupload_chunk));
      }
    }
  }
  Replacements joined;
  // Slots are ordered by chunk index, so joining them in sequence restores the entry's bytes
  // whatever the order of arrival.
  for (auto& [name, slots] : found->second) {
    std::string bytes;
    for (auto& slot : slots) bytes += slot.bytes;
    joined.emplace_back(name, std::move(bytes));
  }
  saves_.erase(found);
  return joined;
}

// A save-as and a restore write-back count as work even without edits. Otherwise one of the listed
// arrays must hold something: {"edits": []} has no work, {"edits": [{}]} has. The content of the
// items is not looked at here.
bool save_request_has_work(const json& save_request) {
  if (!save_request.is_object()) return false;
  if (const auto mode = save_request.find("mode"); mode != save_request.end() && mode->is_string() &&
                                                    mode->get_ref<const std::string&>() == "save-as") {
    return true;
  }
  if (const auto restore = save_request.find("restoreWriteBack");
      restore != save_request.end() && restore->is_boolean() && restore->get<bool>()) {
    return true;
  }
  for (const std::string_view key :
       {"edits", "bulkConstantFills", "structuralOps", "sheetOps", "filterStates", "pageSetupStates"}) {
    if (non_empty_list(save_request, key)) return true;
  }
  return false;
}

// Writes a hidden temporary beside the target and renames it over, so the target holds either its
// old or its new content. For "/a/b.xlsx" at 1700 the temporary is "/a/.b.xlsx.tmp-1700".
Status<IoError> write_save_as_target(FileSystem& files, const fs::path& target, std::string_view bytes,
                                     std::uint64_t now_ms) {
  const fs::path folder = target.parent_path();
  // A bare file name has an empty parent path. The root has itself as parent and would pass that
  // first test, so it is compared separately.
  if (folder.empty() || target == target.root_path()) return make_err(IoError{"target has no parent", target, EINVAL});
  std::string file_name = target.filename().string();
  // The substitute name serves the temporary only; the rename still goes to the target as it was
  // given.
  if (file_name.empty() || !is_valid_utf8(file_name)) file_name = "save-as.xlsx";
  const fs::path temp = folder / ("." + file_name + ".tmp-" + std::to_string(now_ms));
  // A temporary left by an earlier failed attempt in the same millisecond
  // is replaced, never written into.
  (void)files.remove_file(temp);
  if (auto written = write_new_file(files, temp, bytes); !written) return written;
  if (auto renamed = files.rename(temp, target); !renamed) return renamed;
  return files.sync_directory(folder);
}

// ---- the service -------------------------------------------------------------

struct SaveService::CallState {
  const SaveDialogs& dialogs;
  std::string key;
  std::optional<std::string> authoritative_path;
  std::optional<SourceBinding> binding;
};

SaveService::SaveService(SheetsHost& host, EngineSessions& sessions, FileSystem& fs, const Clock& clock)
    : host_(host), sessions_(sessions), fs_(fs), clock_(clock), bindings_(sessions.source_bindings()) {}

Result<SheetsSaveResult, ErrorEnvelope> SaveService::run_save_request(const BriskoSheetsSaveInput& input,
                                                                      SaveMode mode, const SaveDialogs& dialogs) {
  CallState state{dialogs, {}, {}, {}};
  state.key = save_staging_key(input.workbook_id, input.operation_id);
  // Checked ahead of every phase, cancel and the recovery phases included: without a cached
  // version the request is refused.
  if (!host_.has_cached_version(input.workbook_id)) return make_err(session_not_ready());
  auto authoritative = host_.load_authoritative_xlsx(input.workbook_id);
  if (!authoritative) return make_err(save_failure_envelope(authoritative.error()));
  if (*authoritative) state.authoritative_path = replace_invalid_utf8((*authoritative)->path.string());
  const std::uint64_t generation = sessions_.engine().generation();
  if (auto binding = bindings_.get(input.workbook_id, generation)) {
    // A session opened on another file than the current package would supply outdated entries, so
    // its binding is dropped and the session closed. The same happens when there is no
    // authoritative package at all.
    if (state.authoritative_path && *state.authoritative_path == binding->source_path) {
      state.binding = std::move(binding);
    } else {
      drop_binding(input.workbook_id);
    }
  }

  switch (input.phase) {
    case BriskoSheetsSavePhase::Begin:
      return begin(input, state);
    case BriskoSheetsSavePhase::ReadEntry:
      return read_entry(input, state);
    case BriskoSheetsSavePhase::WriteEntry: {
      if (!input.write_entry) {
        return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_write_entry), user_message(SpreadsheetHostMessageKey::submit_entry_chunks));
      }
      SheetsSaveResult out = step_result(input);
      out.chunks_received = static_cast<std::int32_t>(staging_.put_chunk(state.key, *input.write_entry));
      return out;
    }
    case BriskoSheetsSavePhase::Commit:
      return commit(input, mode, state);
    case BriskoSheetsSavePhase::Cancel:
      // Drops the chunks of this operation only; another operation on the same workbook keeps its
      // own, and a recovery draft is left alone.
      staging_.drop(state.key);
      return not_saved_result(input);
    case BriskoSheetsSavePhase::Recovery:
      return write_draft(input, state);
    case BriskoSheetsSavePhase::RecoveryRestore:
      return restore_draft(input);
    case BriskoSheetsSavePhase::RecoveryDiscard:
      return discard_draft(input);
  }
  // Every case above returns, so only a phase value without a case gets here.
  return make_err(engine_unavailable_envelope());
}

// Asks the engine for the list of entries in the stored package and opens a staging area for the
// uploads that follow. Members of the answer that are missing or of the wrong type are passed over
// and do not fail the request.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::begin(const BriskoSheetsSaveInput& input,
                                                           const CallState& state) {
  if (!state.authoritative_path) return make_err(engine_unavailable_envelope());
  auto answer =
      sessions_.engine().request(SidecarMethod::ArchiveManifest, archive_manifest_params(*state.authoritative_path));
  if (auto refusal = engine_unavailable_error(answer)) return make_err(std::move(*refusal));
  const json& result = answer.value().result;
  PackageManifest manifest;
  if (const auto entries = result.find("entries"); entries != result.end() && entries->is_array()) {
    for (const auto& entry : *entries) {
      const bool is_object = entry.is_object();
      if (is_object) {
        if (const auto name = entry.find("name"); name != entry.end() && name->is_string()) {
          manifest.entry_names.push_back(name->get<std::string>());
        }
      }
      std::uint64_t length = 0;
      if (is_object) {
        if (const auto size = entry.find("uncompressedSize"); size != entry.end() && size->is_number_unsigned()) {
          length = size->get<std::uint64_t>() & 0xFFFF'FFFFu;
        }
      }
      manifest.entry_byte_lengths.push_back(length);
    }
  }
  if (const auto digest = result.find("sourceSha256"); digest != result.end() && digest->is_string()) {
    manifest.source_sha256 = digest->get<std::string>();
  }
  // Staging is reset only after the engine has answered, so a begin that fails leaves chunks
  // already staged under this key untouched.
  staging_.begin(state.key);
  SheetsSaveResult out = step_result(input);
  out.manifest = std::move(manifest);
  return out;
}

// The engine extracts the entry into a fresh private folder and names the file, which is then read
// and returned as text. The folder is removed on every return after its creation.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::read_entry(const BriskoSheetsSaveInput& input,
                                                                const CallState& state) {
  if (!state.authoritative_path) return make_err(engine_unavailable_envelope());
  if (!input.read_entry) return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_read_entry), user_message(SpreadsheetHostMessageKey::name_entry_to_read));
  std::error_code no_temp;
  const fs::path temp = fs::temp_directory_path(no_temp);
  if (no_temp) return make_err(engine_unavailable_envelope());
  const fs::path folder =
      temp / ("brisko-read-" + std::to_string(now_nanos()) + "-" + std::to_string(next_workbook_file_name_number()));
  if (auto refusal = engine_unavailable_from_error(make_read_folder(folder))) return make_err(std::move(*refusal));
  // Set up only once the folder has been created here, so a folder that was already there under
  // that name is not removed.
  const ScratchFolder cleanup{folder};
  auto answer = sessions_.engine().request(
      SidecarMethod::ReadEntries,
      read_entries_params(*state.authoritative_path, {input.read_entry->name}, replace_invalid_utf8(folder.string())));
  if (auto refusal = engine_unavailable_error(answer)) return make_err(std::move(*refusal));
  const json& result = answer.value().result;
  const auto entries = result.find("entries");
  if (entries == result.end() || !entries->is_array() || entries->empty() || !entries->front().is_object()) {
    return make_err(engine_unavailable_envelope());
  }
  const auto path = entries->front().find("path");
  if (path == entries->front().end() || !path->is_string()) return make_err(engine_unavailable_envelope());
  // Only a file the engine wrote into our folder is read.
  const fs::path entry_path = path->get<std::string>();
  // The file must lie directly in the folder: a path in a subfolder or elsewhere is refused before
  // anything is opened.
  if (entry_path.parent_path() != folder) return make_err(engine_unavailable_envelope());
  auto content = fs_.read_file(entry_path, kMaxEntryReadBytes);
  // The content travels as text in the answer, so an entry that is not valid UTF-8 is refused.
  if (!content || !is_valid_utf8(*content)) return make_err(engine_unavailable_envelope());
  SheetsSaveResult out = step_result(input);
  BriskoSheetsEntryChunk chunk;
  chunk.name = input.read_entry->name;
  // The entry always goes out whole, as chunk 0 of 1, whatever its size up to the read limit.
  chunk.chunk_index = 0;
  chunk.total_chunks = 1;
  chunk.content_sha256 = blake3_hex(*content);
  chunk.content = std::move(*content);
  out.chunk = std::move(chunk);
  return out;
}

// The versions must be equal, not merely close: expecting 4 while 5 is stored is a conflict, and
// so is expecting 6. A workbook without a stored version counts as 0, which is what the client
// must send for a first save.
Status<ErrorEnvelope> SaveService::check_client_version(const BriskoSheetsSaveInput& input) {
  const std::int64_t stored = host_.stored_workbook_version(input.workbook_id).value_or(0);
  if (input.expected_workbook_version == stored) return Unit{};
  return refuse(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::workbook_has_newer_version_not_saved),
                user_message(SpreadsheetHostMessageKey::reopen_to_load_latest_then_save));
}

// Picks one of four routes. A workbook with neither binding nor complete file goes to first_save,
// and then only as a save-as; a rescue request stores existing bytes; uploads are assembled into
// the current package; and without uploads the editing session is exported. The last two meet
// again in commit_tail.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::commit(const BriskoSheetsSaveInput& input, SaveMode mode,
                                                            const CallState& state) {
  const bool has_file = host_.has_complete_xlsx(input.workbook_id);
  if (!state.binding && !has_file) {
    if (mode == SaveMode::SaveAs) return first_save(input, state.dialogs);
    return refuse(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_has_no_authoritative_version),
                  user_message(SpreadsheetHostMessageKey::reopen_or_save_as_copy));
  }
  if (!input.commit) return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_commit_payload), user_message(SpreadsheetHostMessageKey::provide_journal_commit));
  const BriskoSheetsSaveCommit& payload = *input.commit;
  // A rescue is recognised before the check for work, because it stores bytes that already exist
  // and need not list any edits.
  if (auto source = rescue_source_of(payload.save_request)) return rescue(input, *source, mode, state.dialogs);
  if (!save_request_has_work(payload.save_request)) {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::save_request_has_no_operation), user_message(SpreadsheetHostMessageKey::submit_edit_or_save_as));
  }
  // A save built on an older version than the stored one would replace a
  // newer write (an assistant's, say) with stale content.
  if (auto current = check_client_version(input); !current) return make_err(std::move(current).error());

  // Taken only after the version check, so a conflict leaves the uploads staged. Once taken they
  // are gone from the map, whatever happens later in this commit.
  auto uploads = staging_.take_complete(state.key);
  if (!uploads) return make_err(std::move(uploads).error());
  std::string package;
  if (uploads->empty()) {
    // Nothing uploaded: the edits live in the editing session only, so the
    // session is exported rather than the unchanged file stored again.
    auto exported = export_session(input.workbook_id);
    if (!exported) return make_err(std::move(exported).error());
    package = std::move(exported).value();
  } else {
    // Checked before assembly, so a refused part never reaches the engine.
    if (auto label = detect_unsupported_package_parts(unsupported_check_names(payload, *uploads))) {
      return make_err(unsupported_content_envelope(*label));
    }
    // The bound session's source is preferred; run_save_request has already made sure that it
    // equals the authoritative path whenever both exist.
    const std::optional<std::string> source =
        state.binding ? std::optional<std::string>(state.binding->source_path) : state.authoritative_path;
    if (!source) return make_err(engine_unavailable_envelope());
    auto assembled =
        assemble(*source, without_removed(std::move(uploads).value(), payload.removals), payload, input.workbook_id);
    if (!assembled) return make_err(std::move(assembled).error());
    package = std::move(assembled).value();
  }
  return commit_tail(input, mode, state.dialogs, package, payload.save_request);
}

// The order limits what a failure can change. The package is proven before the user is asked for a
// target, and the outside copy is written before the workbook is committed, so a target that
// cannot be written leaves the stored version alone.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::commit_tail(const BriskoSheetsSaveInput& input, SaveMode mode,
                                                                 const SaveDialogs& dialogs, const std::string& package,
                                                                 const json& save_request) {
  const std::string origin = mode == SaveMode::Save ? "save" : "save_as";
  if (auto proven = prove(package, input.workbook_id, origin, &save_request); !proven) {
    return make_err(std::move(proven).error());
  }
  if (mode == SaveMode::SaveAs) {
    auto chosen = dialogs.choose_target ? dialogs.choose_target(user_message(SpreadsheetHostMessageKey::save_as_xlsx_title), proposed_file_name(host_, input.workbook_id))
                                         : std::nullopt;
    // Closing the dialog, or having no dialog at all, ends the save as not saved. Nothing has been
    // written or committed at this point.
    if (!chosen) return not_saved_result(input);
    if (!chosen->is_absolute() || !write_save_as_target(fs_, *chosen, package, unix_millis(clock_))) {
      return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::save_as_failed_cannot_write_target),
                    user_message(SpreadsheetHostMessageKey::check_target_or_save_elsewhere_workbook_kept));
    }
  }
  const AuthoritativeTarget target{input.workbook_id, input.expected_workbook_version, origin};
  auto committed = host_.commit_authoritative_xlsx(target, package);
  if (!committed) return make_err(save_failure_envelope(committed.error()));
  // Draft, sessions and cached version are dropped only after the commit succeeded; until then
  // they may hold the only copy of the edits. All of them describe the state before this version.
  discard_draft_quietly(input.workbook_id);
  forget_workbook_state(input.workbook_id);
  return saved_result(input, static_cast<std::int64_t>(committed->workbook_version));
}

// Gives a workbook without a complete file its first one: the session is exported, proven, written
// where the user chooses, opened in the engine and only then stored as the workbook's version.
// Unlike commit_tail it leaves the editing session open and binds the newly opened file.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::first_save(const BriskoSheetsSaveInput& input,
                                                                const SaveDialogs& dialogs) {
  if (auto current = check_client_version(input); !current) return make_err(std::move(current).error());
  const std::int64_t expected = input.expected_workbook_version;
  auto exported = export_session(input.workbook_id);
  // Whatever the export reports, the user is told that the session is not ready.
  if (!exported) return make_err(session_not_ready());
  if (auto proven = prove(*exported, input.workbook_id, "save_as", nullptr); !proven) {
    return make_err(std::move(proven).error());
  }
  auto chosen = dialogs.choose_target ? dialogs.choose_target(user_message(SpreadsheetHostMessageKey::save_xlsx_title), proposed_file_name(host_, input.workbook_id))
                                       : std::nullopt;
  // Here a closed dialog is a refusal, whereas commit_tail answers with a result marked as not
  // saved.
  if (!chosen) return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::save_cancelled), user_message(SpreadsheetHostMessageKey::choose_target_again_to_save));
  const auto write_failed = [] {
    return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::save_failed_cannot_write_target), user_message(SpreadsheetHostMessageKey::check_target_or_save_elsewhere));
  };
  if (!chosen->is_absolute()) return write_failed();
  const fs::path temp = first_save_temporary(*chosen);
  (void)fs_.remove_file(temp);
  // The target changes only through the rename, so a failed write leaves an existing file under
  // the chosen name as it was.
  if (!write_new_file(fs_, temp, *exported) || !fs_.rename(temp, *chosen)) {
    // Nothing of a failed write stays beside the user's files.
    (void)fs_.remove_file(temp);
    return write_failed();
  }
  if (!fs_.sync_directory(chosen->parent_path())) return write_failed();
  const std::string chosen_text = replace_invalid_utf8(chosen->string());
  auto opened = sessions_.open_making_room(SidecarMethod::Open, open_workbook_params(chosen_text, "zh"),
                                           input.workbook_id);
  if (!opened) {
    // Asked first because it has a more exact message; every other failure to open becomes the
    // general engine refusal below.
    if (auto over_limit = sessions_over_limit_error(opened.error())) return make_err(std::move(*over_limit));
  }
  if (auto refusal = engine_unavailable_error(opened)) return make_err(std::move(*refusal));
  const json& result = opened.value().result;
  const auto session = result.find("sessionId");
  // A missing session id is kept as empty text and does not fail the save; close_source_session
  // skips such an id.
  std::string session_id = session != result.end() && session->is_string() ? session->get<std::string>() : "";

  auto stored = host_.store_saved_xlsx(input.workbook_id, "xlsx-" + std::to_string(now_nanos()), "save_as", expected,
                                       *exported);
  if (!stored) {
    // The session just opened is not in the bindings yet, so nothing else would close it when the
    // version cannot be stored.
    close_source_session(SourceBinding{session_id, chosen_text, opened.value().generation});
    return make_err(save_failure_envelope(stored.error() == FileStepFailure::RegistryStep ? SaveFailureKind::Database
                                                                                         : SaveFailureKind::Io));
  }
  // Recorded only after the version was stored. The engine generation goes along, so the binding
  // is not used with a later engine process.
  bindings_.remember(input.workbook_id, SourceBinding{session_id, chosen_text, opened.value().generation});
  discard_draft_quietly(input.workbook_id);
  return saved_result(input, stored->workbook_version);
}

Result<std::string, ErrorEnvelope> SaveService::assemble(const std::string& source_path, Replacements replacements,
                                                         const BriskoSheetsSaveCommit& payload,
                                                         std::string_view workbook_id) {
  // Added entries reach the package only as uploads replacing what the
  // source holds; the engine is handed no additions. The journal's formulas
  // are recalculated in the assembled package, the private copy the engine
  // wrote, so the uploads cannot overwrite their results and the engine is
  // never pointed at a file the workbook keeps.
  const auto recalculate = [&](const fs::path& assembled) {
    recalc_journal_formulas(sessions_, assembled, workbook_id, payload.save_request);
  };
  auto assembled = assemble_saved_package(sessions_.engine(), source_path,
                                          EntryChangeSet{std::move(replacements), {}, payload.removals},
                                          posix_file_system(), recalculate);
  if (!assembled) return make_err(save_failure_envelope(assembled.error()));
  return std::move(assembled).value();
}

Result<std::string, ErrorEnvelope> SaveService::export_session(std::string_view workbook_id) {
  return export_session_to_xlsx(host_, sessions_, workbook_id, fs_);
}

Status<ErrorEnvelope> SaveService::prove(std::string_view package, std::string_view workbook_id,
                                         std::string_view origin, const json* save_request) {
  return prove_session_export(sessions_, package, workbook_id, origin, save_request);
}

// Drops everything held for the workbook's previous content: the editing session, the source
// session with its binding, and the cached version.
void SaveService::forget_workbook_state(std::string_view workbook_id) {
  sessions_.close_workbook_session(workbook_id);
  drop_binding(workbook_id);
  host_.forget_cached_version(workbook_id);
}

// The binding leaves the map before its session is closed, so it is gone even if the close request
// fails.
void SaveService::drop_binding(std::string_view workbook_id) {
  if (auto binding = bindings_.take(workbook_id)) close_source_session(*binding);
}

void SaveService::close_source_session(const SourceBinding& binding) {
  // A session of an engine process that has since ended went with it.
  if (binding.session_id.empty() || binding.generation != sessions_.engine().generation()) return;
  (void)sessions_.engine().request(SidecarMethod::Close, session_id_params(binding.session_id));
}

// The save has already succeeded when this runs, so a draft that cannot be deleted must not turn
// it into a failure.
void SaveService::discard_draft_quietly(std::string_view workbook_id) {
  if (const auto root = host_.data_root()) (void)discard_recovery_draft(*root, workbook_id);
}

// ---- recovery ------------------------------------------------------------------

Result<SheetsSaveResult, ErrorEnvelope> SaveService::write_draft(const BriskoSheetsSaveInput& input,
                                                                 const CallState& state) {
  // Read before the package is built. If another version is stored in the meantime, the draft
  // keeps the older base and restore_draft refuses it as superseded, instead of overwriting the
  // newer version.
  const auto stored = host_.stored_workbook_version(input.workbook_id);
  const auto root = host_.data_root();
  if (!root) return make_err(engine_unavailable_envelope());
  std::optional<std::string> package;
  if (state.binding && input.commit && save_request_has_work(input.commit->save_request)) {
    auto uploads = staging_.take_complete(state.key);
    // Assembly from uploads is only the first attempt. Incomplete chunks, a refused part or a
    // failed assembly are not reported; the draft then falls back to an export of the editing
    // session, since some draft is better than none.
    if (uploads && !uploads->empty() &&
        !detect_unsupported_package_parts(unsupported_check_names(*input.commit, *uploads))) {
      auto assembled = assemble(state.binding->source_path,
                                without_removed(std::move(uploads).value(), input.commit->removals), *input.commit,
                                input.workbook_id);
      if (assembled) package = std::move(assembled).value();
    }
  }
  if (!package) {
    auto exported = export_session(input.workbook_id);
    if (!exported) {
      return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::recovery_draft_cannot_make_xlsx), user_message(SpreadsheetHostMessageKey::retry_draft_and_workbook_kept));
    }
    package = std::move(exported).value();
  }
  // Without a stored version the base stays empty and is written as null in the metadata.
  const std::optional<std::uint64_t> base =
      stored ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*stored)) : std::nullopt;
  if (!write_recovery_draft(fs_, *root, input.workbook_id, *package, base, unix_millis(clock_))) {
    return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::recovery_draft_write_failed), user_message(SpreadsheetHostMessageKey::retry_draft_and_workbook_kept));
  }
  return step_result(input);
}

// Makes the draft the workbook's next version, but only when it is verified, unchanged since that
// check and based on the version now stored. Each refusal returns before the draft is discarded,
// so it is still there for a copy.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::restore_draft(const BriskoSheetsSaveInput& input) {
  const auto root = host_.data_root();
  if (!root) return make_err(engine_unavailable_envelope());
  const RecoveryDraftRead read = read_recovery_draft(fs_, *root, input.workbook_id);
  if (std::holds_alternative<DraftAbsent>(read)) {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::no_recoverable_draft), user_message(SpreadsheetHostMessageKey::reopen_workbook));
  }
  // The package can be read but its record does not vouch for it, so the user is pointed to saving
  // a copy or discarding. rescue accepts such a package.
  if (std::holds_alternative<DraftUnusable>(read)) {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::draft_metadata_incomplete), user_message(SpreadsheetHostMessageKey::save_as_new_or_discard_draft));
  }
  if (std::holds_alternative<DraftFailed>(read)) {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::draft_damaged), user_message(SpreadsheetHostMessageKey::discard_draft_and_reopen));
  }
  const auto& verified = std::get<DraftVerified>(read);
  auto bytes = fs_.read_file(verified.package, kMaxWorkbookFileBytes);
  // Read again, so also compared again: the file may have changed since.
  if (!bytes || blake3_hex(*bytes) != verified.meta.blake3) {
    return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::recovery_cannot_read_draft), user_message(SpreadsheetHostMessageKey::retry_current_version_kept));
  }
  // A draft without a base counts as 0, like a workbook without a stored version, so those two
  // match. A draft based on 3 is refused once 4 is stored.
  const std::int64_t base = static_cast<std::int64_t>(verified.meta.base_complete_version.value_or(0));
  if (base != host_.stored_workbook_version(input.workbook_id).value_or(0)) {
    return refuse(StableErrorCode::WorkbookWriteConflict, user_message(SpreadsheetHostMessageKey::draft_version_superseded),
                  user_message(SpreadsheetHostMessageKey::save_as_new_or_discard_current_kept));
  }
  if (auto refusal = describe_fidelity_violations(check_exported_style_pool(*bytes))) {
    return make_err(std::move(*refusal));
  }
  auto committed = host_.commit_authoritative_xlsx(AuthoritativeTarget{input.workbook_id, base, "save"}, *bytes);
  if (!committed) return make_err(save_failure_envelope(committed.error()));
  // The draft goes only after its content has been committed; before that it may be the only copy.
  discard_draft_quietly(input.workbook_id);
  forget_workbook_state(input.workbook_id);
  return saved_result(input, static_cast<std::int64_t>(committed->workbook_version));
}

// An absent draft counts as discarded. The workbook's sessions and cached version are dropped as
// well, but only if the deletion succeeded.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::discard_draft(const BriskoSheetsSaveInput& input) {
  const auto root = host_.data_root();
  if (!root) return make_err(engine_unavailable_envelope());
  if (!discard_recovery_draft(*root, input.workbook_id)) {
    return refuse(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::discard_draft_failed), user_message(SpreadsheetHostMessageKey::retry_draft_and_workbook_unchanged));
  }
  forget_workbook_state(input.workbook_id);
  return step_result(input);
}

// Stores bytes that already exist, from the draft or from the last complete version, as a new
// version of the workbook. Nothing is assembled or exported, and the staged uploads are not
// touched.
Result<SheetsSaveResult, ErrorEnvelope> SaveService::rescue(const BriskoSheetsSaveInput& input, std::string_view source,
                                                            SaveMode mode, const SaveDialogs& dialogs) {
  if (!host_.has_cached_version(input.workbook_id)) return make_err(session_not_ready());
  const auto root = host_.data_root();
  if (!root) return make_err(engine_unavailable_envelope());
  std::string bytes;
  if (source == "draft") {
    const RecoveryDraftRead read = read_recovery_draft(fs_, *root, input.workbook_id);
    std::optional<fs::path> package;
    if (const auto* verified = std::get_if<DraftVerified>(&read)) package = verified->package;
    // An unusable draft is accepted too: this is the way to keep a package whose metadata is
    // missing or does not match.
    if (const auto* unusable = std::get_if<DraftUnusable>(&read)) package = unusable->package;
    if (!package) return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::no_draft_to_save_as), user_message(SpreadsheetHostMessageKey::reopen_workbook));
    auto read_bytes = save_as_draft_read_error(fs_.read_file(*package, kMaxWorkbookFileBytes));
    if (!read_bytes) return make_err(std::move(read_bytes).error());
    bytes = std::move(read_bytes).value();
  } else if (source == "last_complete") {
    auto loaded = host_.load_authoritative_xlsx(input.workbook_id);
    if (!loaded) return make_err(save_failure_envelope(loaded.error()));
    if (!*loaded) return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::no_complete_version_to_save_as), user_message(SpreadsheetHostMessageKey::save_workbook_first));
    bytes = std::move((*loaded)->bytes);
  } else {
    return refuse(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::rescue_source_unsupported), user_message(SpreadsheetHostMessageKey::use_last_complete_or_draft));
  }
  if (auto current = check_client_version(input); !current) return make_err(std::move(current).error());

  const ExportFidelityVerdict verdict = check_exported_style_pool(bytes);
  if (!is_proven(verdict)) {
    // A package no reader can open would leave the workbook unopenable, so
    // the user is not asked to keep it.
    if (mode == SaveMode::Save || is_unreadable(verdict)) return make_err(*describe_fidelity_violations(verdict));
    // Without a confirm dialog the answer is no, so an unproven package is never stored unasked.
    const bool confirmed =
        dialogs.confirm && dialogs.confirm(user_message(SpreadsheetHostMessageKey::export_copy_may_lack_styles),
                                             user_message(SpreadsheetHostMessageKey::export_copy_lacks_styles_confirm));
    log_event(EventLevel::Warn, "rescue export with unproven style fidelity",
              {{"target", "spreadsheet_host::export_fidelity"},
               {"origin", "rescue_save_as"},
               {"verdict", verdict_debug_text(verdict)},
               {"outcome", confirmed ? "Confirmed" : "Cancelled"}});
    if (!confirmed) return not_saved_result(input);
  }
  const AuthoritativeTarget target{input.workbook_id, input.expected_workbook_version,
                                   mode == SaveMode::SaveAs ? "save_as" : "save"};
  auto committed = host_.commit_authoritative_xlsx(target, bytes);
  if (!committed) return make_err(save_failure_envelope(committed.error()));
  // With "last_complete" the draft was not what got stored, so it stays available.
  if (source == "draft") discard_draft_quietly(input.workbook_id);
  return saved_result(input, static_cast<std::int64_t>(committed->workbook_version));
}

std::uint64_t sweep_drafts_at_startup(SheetsHost& host) {
  const auto root = host.data_root();
  if (!root) return 0;
  // Only a definite "not found" allows a folder to be removed. Any other lookup error, such as a
  // database that cannot answer, is passed on as unknown, and the sweep then keeps the draft.
  return sweep_recovery_drafts(*root, [&host](std::string_view workbook_id) -> std::optional<bool> {
    auto found = host.require_workbook(workbook_id);
    if (found) return true;
    if (found.error().error_code == StableErrorCode::WorkbookNotFound) return false;
    return std::nullopt;
  });
}

SheetsSaveAsResult to_save_as_result(SheetsSaveResult step) {
  SheetsSaveAsResult out;
  out.workbook_id = std::move(step.workbook_id);
  out.operation_id = std::move(step.operation_id);
  out.phase = step.phase;
  out.manifest = std::move(step.manifest);
  out.chunk = std::move(step.chunk);
  out.chunks_received = step.chunks_received;
  out.saved = step.saved;
  // An explicit false comes from a cancelled phase, a closed dialog or a declined confirmation,
  // and the save-as answer reports it as canceled.
  if (step.saved == false) out.canceled = true;
  out.workbook_version = step.workbook_version;
  out.content_version = step.content_version;
  return out;
}

}  // namespace ombrix::spreadsheet_host
