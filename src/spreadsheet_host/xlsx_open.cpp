/*
 * Opens a workbook for editing, either by its id or from a file the user picks. A picked file is
 * read once, inspected as a ZIP package, checked again through the engine's manifest, matched
 * against earlier opens, and only then adopted as a new workbook. An id leads to reopen_workbook
 * when the host has a cached version, else to open_registered_workbook. Two kinds of engine
 * session are involved: a source session on the file itself, remembered in `context.bindings` with
 * its engine generation, and the editing session from ensure_session_for_command. Successful paths
 * end in build_sheet_session_state.
 */
#include "spreadsheet_host/xlsx_open.h"

#include <cerrno>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/utf8.h"
#include "grid/grid_messages.h"
#include "ooxml/encrypted_package.h"
#include "ooxml/workbook_package.h"
#include "spreadsheet_host/authoritative_xlsx.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/recovery_drafts.h"
#include "spreadsheet_host/save_pipeline.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "spreadsheet_host/workbook_error.h"
#include "spreadsheet_host/workbook_naming.h"
#include "zip/zip_reader.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDefaultName = user_message(SpreadsheetHostMessageKey::imported_workbook_name);
constexpr std::size_t kMaxNameChars = 100;
// Identifies only the container. inspect_external_xlsx still has to tell a password-protected
// workbook from a legacy one, since both begin with these bytes.
constexpr std::string_view kCompoundFileSignature{"\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8};

bool is_blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

ErrorEnvelope refuse(StableErrorCode code, std::string message, std::string next_step) {
  return ErrorEnvelope::make(code, std::move(message), std::move(next_step));
}

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return refuse(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

ErrorEnvelope unreadable_choice() { return invalid(user_message(SpreadsheetHostMessageKey::cannot_read_chosen_xlsx), user_message(SpreadsheetHostMessageKey::check_file_readable)); }

// The next step leads with what is wrong with the file, when that is known.
ErrorEnvelope not_a_workbook(std::string_view reason = {}) {
  const std::string advice = user_message(SpreadsheetHostMessageKey::confirm_file_is_complete_xlsx);
  return invalid(user_message(SpreadsheetHostMessageKey::chosen_file_not_openable_xlsx),
                 reason.empty() ? advice : user_message_with(SpreadsheetHostMessageKey::reason_then_advice, {reason, advice}));
}

ErrorEnvelope package_too_large() {
  return refuse(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::chosen_xlsx_over_size_limit),
                user_message(SpreadsheetHostMessageKey::split_workbook_or_remove_content));
}

ErrorEnvelope session_not_ready() {
  return refuse(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_session_not_ready), user_message(SpreadsheetHostMessageKey::reimport_xlsx));
}

// Changes only A to Z, whatever the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are.
std::string lower_ascii(std::string_view text) {
  std::string lowered(text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lowered;
}

// The text goes into JSON requests, and nlohmann::json throws by default when it serialises
// invalid UTF-8. Bindings use the same text, so a path picked twice compares equal.
std::string path_text(const fs::path& path) { return replace_invalid_utf8(path.native()); }

// ---- inspection ---------------------------------------------------------

// A name that a writer extracting the package could follow out of its
// folder. Some producers write backslashes between folders, so one counts
// as a separator here rather than as a refusal of its own.
bool is_unsafe_entry_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return true;
  if (name.find('\0') != std::string_view::npos) return true;
  // A drive prefix such as "C:" makes a name absolute on Windows even without a leading separator.
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
    return true;
  // Compares whole segments, so "xl/../a.xml" is refused while "a..b.xml" passes. A missing
  // separator makes `end` the name's length, which lets the last segment be checked too: in
  // "xl/.." the second round starts at 3, ends at 5 and finds "..". The loop then stops, because
  // `start` becomes 6.
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// Part names compare without regard to ASCII case, so "XL/a.xml" and
// "xl/a.xml" are one part written twice.
Status<ErrorEnvelope> check_entry_names(const std::vector<ZipEntryInfo>& entries) {
  // insert() reports false in `second` for a name already present, so the second spelling of a
  // part refuses the whole package.
  std::set<std::string> seen;
  for (const ZipEntryInfo& entry : entries) {
    if (is_unsafe_entry_name(entry.name) || !seen.insert(lower_ascii(entry.name)).second)
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::xlsx_unsafe_or_duplicate_entry_names),
                              user_message(SpreadsheetHostMessageKey::confirm_trusted_or_resave_in_excel)));
  }
  return Unit{};
}

// Works on the sizes the entries declare, before anything is unpacked. A value equal to its limit
// passes. Testing the sum after each addition stops early and keeps it from growing far past the
// limit: with 100 per entry and 250 in total, sizes 100, 100 and 60 are refused at the third, when
// the sum reaches 260.
Status<ErrorEnvelope> check_entry_sizes(const std::vector<ZipEntryInfo>& entries, const XlsxPackageLimits& limits) {
  if (entries.size() > limits.entries) return make_err(package_too_large());
  std::uint64_t total = 0;
  for (const ZipEntryInfo& entry : entries) {
    if (entry.uncompressed_size > limits.entry_bytes) return make_err(package_too_large());
    total += entry.uncompressed_size;
    if (total > limits.total_bytes) return make_err(package_too_large());
  }
  return Unit{};
}

// One encrypted entry, or one with an unsupported compression method, refuses the whole package,
// even if the other entries could be read.
Status<ErrorEnvelope> check_entry_methods(const std::vector<ZipEntryInfo>& entries) {
  for (const ZipEntryInfo& entry : entries) {
    if (entry.encrypted() || !zip_method_supported(entry.method))
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::xlsx_encrypted_or_unpackable_entries), user_message(SpreadsheetHostMessageKey::resave_in_excel_then_open)));
  }
  return Unit{};
}

ErrorEnvelope unsupported_content(std::string_view label) {
  return invalid(user_message_with(SpreadsheetHostMessageKey::workbook_has_unsupported_content, {label}),
                 user_message(SpreadsheetHostMessageKey::save_simplified_copy_without_content));
}

// ---- engine answers -------------------------------------------------------

// Failures that say something about the chosen file get a refusal that
// says so; a crash, a time-out or anything else is the engine's.
ErrorEnvelope chosen_file_engine_error(const SidecarError& error) {
  // `code` is consulted only for errors the engine itself reported; other kinds say nothing about
  // the file.
  if (error.kind != SidecarError::Kind::Engine) return engine_unavailable_envelope();
  // Asked before the codes below, so that a session limit keeps its own message and is not
  // reported as a problem with the file.
  if (auto over_limit = sessions_over_limit_error(error)) return std::move(*over_limit);
  if (error.code == "file_unreadable") return unreadable_choice();
  if (error.code == "package_too_large" || error.code == "limit_exceeded") return package_too_large();
  if (error.code == "package_unreadable" || error.code == "part_malformed")
    return not_a_workbook(engine_refusal_detail(error, {}));
  return engine_unavailable_envelope();
}

// Tolerates an answer of the wrong shape: entries without a text name are skipped, and a missing
// list gives an empty result, in which detect_unsupported_package_parts finds nothing. The names
// read from the ZIP itself have been through that check by then.
std::vector<std::string> manifest_entry_names(const json& result) {
  std::vector<std::string> names;
  const auto entries = result.is_object() ? result.find("entries") : result.end();
  if (!result.is_object() || entries == result.end() || !entries->is_array()) return names;
  for (const json& entry : *entries) {
    if (!entry.is_object()) continue;
    const auto name = entry.find("name");
    if (name != entry.end() && name->is_string()) names.push_back(name->get<std::string>());
  }
  return names;
}

// What the "open" answer gave. The id is meaningful only together with `generation`, since a
// restarted engine does not know the sessions of the one before.
struct SourceSession {
  std::string session_id;
  std::uint64_t generation = 0;
  bool has_sheets = false;
};

// "open" on the file itself; an answer without a text session id counts as
// an engine failure.
Result<SourceSession, SidecarError> open_source_session(EngineSessions& sessions, const std::string& path,
                                                        std::string_view workbook_id = {}) {
  // `workbook_id` is empty when a picked file is opened, because no workbook exists for it yet.
  auto answer = sessions.open_making_room(SidecarMethod::Open, json{{"locale", "zh"}, {"path", path}}, workbook_id);
  if (!answer) return make_err(std::move(answer).error());
  const json& result = answer.value().result;
  const auto id = result.is_object() ? result.find("sessionId") : result.end();
  if (!result.is_object() || id == result.end() || !id->is_string())
    return make_err(SidecarError::engine("no_session"));
  // A missing, non-array or empty "sheets" is not an error here. The session is open by now, so a
  // caller that refuses a file without sheets must also close it.
  const auto sheets = result.find("sheets");
  const bool has_sheets = sheets != result.end() && sheets->is_array() && !sheets->empty();
  return SourceSession{id->get<std::string>(), answer.value().generation, has_sheets};
}

// Best effort: the engine's answer is dropped, so a failed close does not replace the error or
// result the caller is about to return.
void close_source_session(EngineSessions& sessions, const std::string& session_id) {
  if (session_id.empty()) return;  // let go already
  (void)sessions.engine().request(SidecarMethod::Close, json{{"sessionId", session_id}});
}

// ---- session state ---------------------------------------------------------

struct Recovery {
  // Both stay false for a workbook just created from a picked file, which has no earlier draft to
  // look for.
  bool available = false;
  bool restorable = false;
};

WorkbookSummary fresh_summary(SheetsHost& host, std::string_view workbook_id, std::string_view display_name) {
  return WorkbookSummary{std::string(workbook_id), std::string(display_name),
                         host.cached_version(workbook_id).value_or(0), "", std::nullopt};
}

// Purges what an interrupted save left, remembers the source session and
// opens (or reuses) the editing session.
Result<SheetsSessionOpenResult, ErrorEnvelope> bind_opened_xlsx_session(XlsxOpenContext& context,
                                                                        std::string_view workbook_id,
                                                                        std::string_view display_name,
                                                                        SourceBinding binding, Recovery recovery) {
  (void)context.host.purge_uncommitted_xlsx_files(workbook_id);
  // A source session the binding replaces would otherwise stay open in the
  // engine, which holds a bounded number of them.
  if (auto replaced = context.bindings.get(workbook_id, binding.generation);
      replaced && replaced->session_id != binding.session_id)
    close_source_session(context.sessions, replaced->session_id);
  // Must follow the lookup above: remembering replaces the old entry, whose session id is needed
  // to close it, and the move empties `binding`. The id comparison above keeps the session being
  // bound now from being closed.
  context.bindings.remember(workbook_id, std::move(binding));
  auto session = ensure_session_for_command(context.host, context.sessions, workbook_id);
  if (!session) return make_err(std::move(session).error());
  return build_sheet_session_state(context.host, context.sessions,
                                   fresh_summary(context.host, workbook_id, display_name), session.value(),
                                   {true, recovery.available, recovery.restorable});
}

// Keeps only the two flags. open_registered_workbook calls the probe itself because it also needs
// the draft's package path.
Recovery probe_recovery(XlsxOpenContext& context, std::string_view workbook_id) {
  const RecoveryDraftProbe probe = probe_recovery_draft(context.fs, context.host.data_root(), workbook_id);
  return {probe.available, probe.restorable};
}

// ---- repeat open -------------------------------------------------------------

// Opens a new source session on the stored file when the current engine
// process has none; silent on every failure.
bool rebind_source_session(XlsxOpenContext& context, std::string_view workbook_id) {
  if (!context.host.has_cached_version(workbook_id)) return false;
  auto stored = context.host.load_authoritative_xlsx(workbook_id);
  if (!stored || !stored.value()) return false;
  // The new binding names the stored copy, not the file the user once picked, so a later pick of
  // that file may have to be recognised by name and bytes instead of by path.
  const std::string path = path_text(stored.value()->path);
  auto opened = open_source_session(context.sessions, path, workbook_id);
  if (!opened) return false;
  context.bindings.remember(workbook_id, SourceBinding{opened->session_id, path, opened->generation});
  return true;
}

// For a workbook whose version the host already has cached. The editing session is required, but
// the source session is not: if it cannot be reopened, the result still succeeds with `bound`
// false.
Result<SheetsSessionOpenResult, ErrorEnvelope> reopen_workbook(XlsxOpenContext& context,
                                                               std::string_view workbook_id) {
  auto opened = context.host.open_workbook(workbook_id);
  if (!opened) return make_err(std::move(opened).error());
  auto session = ensure_session_for_command(context.host, context.sessions, workbook_id);
  if (!session) return make_err(std::move(session).error());
  // Looks up the binding under the engine's current generation, so one made with an earlier engine
  // process counts as none and leads to a rebind when a complete file exists.
  bool bound = context.bindings.get(workbook_id, context.sessions.engine().generation()).has_value();
  if (!bound && context.host.has_complete_xlsx(workbook_id)) bound = rebind_source_session(context, workbook_id);
  const Recovery recovery = probe_recovery(context, workbook_id);
  SheetsSessionOpenResult state = build_sheet_session_state(context.host, context.sessions, opened.value().workbook,
                                                            session.value(), {bound, recovery.available,
                                                                              recovery.restorable});
  // Replaces the value set by build_sheet_session_state with the host's own answer from
  // open_workbook.
  state.session_ready = opened.value().session_ready;
  return state;
}

// ---- first open ----------------------------------------------------------------

// Another open of the workbook finished first: no new source session.
Result<SheetsSessionOpenResult, ErrorEnvelope> join_finished_open(XlsxOpenContext& context,
                                                                  std::string_view workbook_id) {
  auto opened = context.host.open_workbook(workbook_id);
  if (!opened) return make_err(std::move(opened).error());
  if (auto writable = context.host.ensure_session_writable(workbook_id); !writable)
    return make_err(std::move(writable).error());
  // Taken before the editing session is ensured and reported as content_version below, so the
  // result carries the version found at this point.
  const std::int64_t version = context.host.cached_version(workbook_id).value_or(0);
  auto session = ensure_session_for_command(context.host, context.sessions, workbook_id);
  if (!session) return make_err(std::move(session).error());
  const bool bound = context.bindings.get(workbook_id, context.sessions.engine().generation()).has_value();
  const Recovery recovery = probe_recovery(context, workbook_id);
  SheetsSessionOpenResult state = build_sheet_session_state(context.host, context.sessions, opened.value().workbook,
                                                            session.value(), {bound, recovery.available,
                                                                              recovery.restorable});
  state.session_ready = opened.value().session_ready;
  state.content_version = version;
  return state;
}

Result<SheetsSessionOpenResult, ErrorEnvelope> open_registered_workbook(XlsxOpenContext& context,
                                                                        std::string_view workbook_id) {
  // Checked again although the entry point has looked already: another open may have finished in
  // the meantime, and a second source session for the same workbook would be wasted.
  if (context.host.has_cached_version(workbook_id)) return join_finished_open(context, workbook_id);
  const RecoveryDraftProbe probe = probe_recovery_draft(context.fs, context.host.data_root(), workbook_id);
  const Recovery recovery{probe.available, probe.restorable};
  auto stored = context.host.load_authoritative_xlsx(workbook_id);
  if (!stored) return make_err(engine_unavailable_envelope());
  std::optional<fs::path> source;
  // The authoritative file wins. The recovery draft's package is used only when the load succeeded
  // but found no stored file.
  if (stored.value()) source = stored.value()->path;
  else if (probe.package) source = *probe.package;

  const std::optional<std::string> name = context.host.workbook_display_name(workbook_id);
  if (!source) {
    // Without a source there are two cases. If the catalogue has a complete file, or the workbook
    // has no name, opening is refused, so that a file which could not be found is not shown as an
    // empty workbook. Otherwise the workbook has no file yet and gets an editing session with no
    // source bound.
    if (context.host.has_complete_xlsx(workbook_id) || !name) return make_err(session_not_ready());
    auto session = ensure_session_for_command(context.host, context.sessions, workbook_id);
    if (!session) return make_err(std::move(session).error());
    return build_sheet_session_state(context.host, context.sessions, fresh_summary(context.host, workbook_id, *name),
                                     session.value(), {false, recovery.available, recovery.restorable});
  }
  const std::string path = path_text(*source);
  auto opened = open_source_session(context.sessions, path, workbook_id);
  // The file is the application's own copy here, so the refusals that blame a chosen file do not
  // fit. Only the session limit keeps its own message.
  if (!opened) return make_err(sessions_over_limit_error(opened.error()).value_or(engine_unavailable_envelope()));
  if (!opened->has_sheets) {
    close_source_session(context.sessions, opened->session_id);
    return make_err(engine_unavailable_envelope());
  }
  const std::string display_name = name.value_or(user_message(SpreadsheetHostMessageKey::default_workbook_name));
  return bind_opened_xlsx_session(context, workbook_id, display_name,
                                  SourceBinding{opened->session_id, path, opened->generation}, recovery);
}

// ---- dialog open -----------------------------------------------------------------

// The first `count` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  // Each round takes one lead byte and then its continuation bytes, those of the form 10xxxxxx, so
  // a character is not cut in half. For the bytes C3 A9 31 and a count of 1, `i` goes to 1, then
  // 2, and the result is the two bytes of "é". It counts code points, so a combining mark uses up
  // one of its own.
  std::size_t i = 0;
  for (std::size_t taken = 0; i < text.size() && taken < count; ++taken) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The file name without its last extension, at most 100 characters, or the
// default when nothing is left after trimming.
std::string display_name_of(const fs::path& chosen) {
  const std::string stem = replace_invalid_utf8(chosen.stem().native());
  // Trimmed twice: first so that leading spaces do not use up the 100 characters, then because the
  // cut itself can end on a space. With 99 letters, a space and more text, the cut keeps 100
  // characters and the second trim leaves 99.
  const std::string name(trim_unicode_white_space(first_chars(trim_unicode_white_space(stem), kMaxNameChars)));
  return name.empty() ? std::string(kDefaultName) : name;
}

// The workbook an earlier open made from this very file, still holding
// exactly these bytes as its latest version: bound to the same path in
// this process, or named after the file. A file changed since, inside or
// outside the application, is a new workbook.
std::optional<std::string> earlier_open_of(XlsxOpenContext& context, const std::string& path,
                                           const std::string& name, std::string_view bytes) {
  const auto holds_bytes = [&](const std::string& workbook_id) {
    auto stored = context.host.load_authoritative_xlsx(workbook_id);
    return stored && stored.value() && stored.value()->bytes == bytes;
  };
  // The path is tried first because it needs no listing. A bound workbook whose stored bytes
  // differ is not accepted, and the search goes on by name.
  if (auto bound = context.bindings.workbook_bound_to(path); bound && holds_bytes(*bound)) return bound;
  auto listed = context.host.list_workbooks();
  // A failed listing counts as no match, so the file is opened as a new workbook instead of being
  // refused.
  if (!listed) return std::nullopt;
  for (const WorkbookSummary& workbook : listed.value())
    if (workbook.display_name == name && holds_bytes(workbook.workbook_id)) return workbook.workbook_id;
  return std::nullopt;
}

Result<std::string, ErrorEnvelope> read_chosen_file(XlsxOpenContext& context, const fs::path& chosen) {
  // A relative path would depend on the process's working directory.
  if (!chosen.is_absolute()) return make_err(unreadable_choice());
  auto bytes = context.fs.read_file(chosen, static_cast<std::size_t>(context.limits.file_bytes));
  // The reader gets the size limit, so an oversized file fails with EFBIG and is reported as too
  // large, not as unreadable.
  if (!bytes) return make_err(bytes.error().errno_value == EFBIG ? package_too_large() : unreadable_choice());
  return std::move(bytes).value();
}

Result<SheetsSessionOpenResult, ErrorEnvelope> open_xlsx_into_workbook(XlsxOpenContext& context,
                                                                       const XlsxOpenPicker& pick_file) {
  // No picker at all is treated like a cancelled dialog.
  const std::optional<fs::path> chosen = pick_file ? pick_file() : std::nullopt;
  if (!chosen) return make_err(invalid(user_message(SpreadsheetHostMessageKey::open_cancelled), user_message(SpreadsheetHostMessageKey::choose_file_again_to_open)));
  const std::string path = path_text(*chosen);
  // Read once, before the engine is asked: what was inspected is what gets
  // stored.
  auto bytes = read_chosen_file(context, *chosen);
  if (!bytes) return make_err(std::move(bytes).error());
  if (auto inspected = inspect_external_xlsx(bytes.value(), context.limits); !inspected)
    return make_err(std::move(inspected).error());

  // Runs after the inspection, so a package refused there does not reach the engine. The engine's
  // own list of parts then goes through the same check for unsupported content.
  auto manifest = context.sessions.engine().request(SidecarMethod::ArchiveManifest, json{{"path", path}});
  if (!manifest) return make_err(chosen_file_engine_error(manifest.error()));
  if (auto label = detect_unsupported_package_parts(manifest_entry_names(manifest.value().result)))
    return make_err(unsupported_content(*label));

  const std::string wanted_name = display_name_of(*chosen);
  if (auto earlier = earlier_open_of(context, path, wanted_name, bytes.value())) {
    // The same file again: its workbook is opened and bound to it anew
    // rather than registered twice.
    if (context.host.has_cached_version(*earlier)) return reopen_workbook(context, *earlier);
    return open_registered_workbook(context, *earlier);
  }

  // From here on the engine holds a session for the file, so each refusal below closes it before
  // returning. The refusals above had nothing to undo.
  auto opened = open_source_session(context.sessions, path);
  if (!opened) return make_err(chosen_file_engine_error(opened.error()));
  if (!opened->has_sheets) {
    close_source_session(context.sessions, opened->session_id);
    return make_err(invalid(user_message(GridMessageKey::workbook_has_no_sheets), user_message(SpreadsheetHostMessageKey::choose_xlsx_with_sheet)));
  }
  // May differ from `wanted_name` when that is taken. The check does not reserve the name, which
  // is why a failed adoption asks about it again.
  auto name = free_workbook_display_name(context.host, wanted_name);
  if (!name) {
    close_source_session(context.sessions, opened->session_id);
    return make_err(std::move(name).error());
  }
  const std::string workbook_id = next_workbook_id();
  const std::string file_id = next_xlsx_file_id();
  auto adopted = context.host.adopt_opened_xlsx(workbook_id, name.value(), file_id, bytes.value());
  if (!adopted) {
    close_source_session(context.sessions, opened->session_id);
    // A closed host returns at once, without the discard that the other failures need.
    if (adopted.error() == FileStepFailure::Closed)
      return make_err(workbook_error_to_user_error(WorkbookError::of(WorkbookErrorKind::Closed)));
    context.host.discard_first_xlsx(workbook_id, file_id);
    // Another workbook took the name between the check and the insert.
    if (auto taken = name_taken_refusal(context.host, name.value())) return make_err(std::move(*taken));
    return make_err(engine_unavailable_envelope());
  }
  // Must come before the bind, which reads the host's cached version for the summary it returns. A
  // workbook adopted from a file starts at version 1.
  context.host.record_created_version(workbook_id, 1);
  // Binds the path the user picked, which is what lets earlier_open_of recognise the same file
  // later in this process.
  return bind_opened_xlsx_session(context, workbook_id, name.value(),
                                  SourceBinding{opened->session_id, path, opened->generation}, {});
}

}  // namespace

// Returns the label of the first match only, in the order of the names given. Names are lowered
// first, so the patterns must be written in lower case: "xl/vbaProject.bin" matches
// "/vbaproject.bin".
std::optional<std::string> detect_unsupported_package_parts(const std::vector<std::string>& part_names) {
  for (const std::string& original : part_names) {
    const std::string name = lower_ascii(original);
    if (name.ends_with("/vbaproject.bin")) return user_message(SpreadsheetHostMessageKey::vba_project_part_label);
    if (name.ends_with("/connections.xml")) return user_message(SpreadsheetHostMessageKey::external_connections_label);
    if (name.find("querytable") != std::string::npos && name.ends_with(".xml")) return user_message(SpreadsheetHostMessageKey::external_query_tables_label);
    // The second test catches link parts kept outside the usual folder, such as
    // "custom/externalLink1.xml".
    if (name.starts_with("xl/externallinks/") || name.find("/externallink") != std::string::npos) return user_message(SpreadsheetHostMessageKey::external_links_label);
    // Excel 4.0 macro sheets run their macros as the workbook opens, as
    // VBA projects do.
    if (name.starts_with("xl/macrosheets/")) return user_message(SpreadsheetHostMessageKey::excel_4_macro_sheets_label);
  }
  return std::nullopt;
}

Status<ErrorEnvelope> inspect_external_xlsx(std::string_view bytes, const XlsxPackageLimits& limits) {
  // read_chosen_file applies the same limit while reading; repeating it here makes the check hold
  // for bytes from other callers too.
  if (bytes.size() > limits.file_bytes) return make_err(package_too_large());
  auto archive = ZipReader::open(bytes);
  if (!archive) {
    // Excel stores a password-protected workbook as an encrypted compound
    // file rather than a ZIP package; any other compound file is an
    // Excel 97-2003 workbook under an .xlsx name.
    if (bytes.starts_with(kCompoundFileSignature)) {
      // Password protection is tested first because its advice differs: remove the password, as
      // opposed to saving the old format as .xlsx.
      if (ooxml::is_encrypted_office_package(bytes))
        return make_err(invalid(user_message(SpreadsheetHostMessageKey::chosen_xlsx_password_protected), user_message(SpreadsheetHostMessageKey::remove_password_in_excel)));
      return make_err(invalid(user_message(SpreadsheetHostMessageKey::chosen_file_is_legacy_xls), user_message(SpreadsheetHostMessageKey::resave_legacy_xls_as_xlsx)));
    }
    return make_err(not_a_workbook(ooxml::zip_damage_reason(archive.error())));
  }
  const std::vector<ZipEntryInfo>& entries = archive.value().entries();
  // The order is cheapest first: counts and declared sizes bound the work before the later checks
  // go through the entries. It also decides which refusal a file with several problems gets.
  if (auto sized = check_entry_sizes(entries, limits); !sized) return sized;
  if (auto bomb = ooxml::package_inflation_refusal(archive.value()))
    return make_err(refuse(StableErrorCode::PayloadTooLarge, std::move(*bomb),
                           user_message(SpreadsheetHostMessageKey::open_compressed_file_from_trusted_source)));
  if (auto named = check_entry_names(entries); !named) return named;
  if (auto methods = check_entry_methods(entries); !methods) return methods;
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (const ZipEntryInfo& entry : entries) names.push_back(entry.name);
  if (auto label = detect_unsupported_package_parts(names)) return make_err(unsupported_content(*label));
  return Unit{};
}

Result<SheetsSessionOpenResult, ErrorEnvelope> brisko_sheets_session_open(XlsxOpenContext context,
                                                                         const BriskoSheetsSessionOpenInput& input,
                                                                         const XlsxOpenPicker& pick_file) {
  // The dialog flag wins: a workbook id sent along with it is ignored.
  if (input.open_xlsx_dialog.value_or(false)) return open_xlsx_into_workbook(context, pick_file);
  if (!input.workbook_id)
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::missing_workbook_id_or_dialog), user_message(SpreadsheetHostMessageKey::choose_workbook_or_open_dialog)));
  if (is_blank(*input.workbook_id)) return make_err(invalid(user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::choose_valid_workbook)));
  // A cached version means the workbook is already open in this host, so the stored file need not
  // be loaded first. Without one, the source has to be found and opened before the editing
  // session.
  if (context.host.has_cached_version(*input.workbook_id)) return reopen_workbook(context, *input.workbook_id);
  return open_registered_workbook(context, *input.workbook_id);
}

}  // namespace ombrix::spreadsheet_host
