/*
 * Builds a new workbook from CSV text by filling a temporary engine session and registering what
 * it exports. Source, name and records are settled first, so bad input is refused before a session
 * is opened. One new workbook id then ties the later steps together: the session opened under it
 * takes the cells in batches, its export is proven, and the host registers the package under the
 * same id. A failed step returns its error at once, and a guard object closes the session on the
 * way out, after success as well.
 */
#include "spreadsheet_host/import_csv.h"

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/random.h"
#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "grid/a1_reference.h"
#include "grid/text_grid.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "wire_records/engine_records.h"
#include "spreadsheet_host/authoritative_xlsx.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/session_commands.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/workbook_error.h"
#include "spreadsheet_host/workbook_naming.h"

namespace ombrix::spreadsheet_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kDefaultLabel = user_message(SpreadsheetHostMessageKey::imported_csv_name);
// Counted in code points, not bytes: 100 characters of three bytes each are 300 bytes and still
// fit.
constexpr std::size_t kMaxNameChars = 100;

ErrorEnvelope invalid(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::InvalidArgument, std::move(message), std::move(next_step));
}

// Shared by both size checks: the limited read of a picked file and the length check on the text
// itself.
ErrorEnvelope too_large() {
  return ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::csv_source_over_1_mib), user_message(SpreadsheetHostMessageKey::split_csv_and_import_in_batches));
}

// Stands for several failures that the user cannot cure by changing the CSV: a column that gets no
// letters, a session without sheets, a refused edit claim and an exported file that cannot be read
// back.
ErrorEnvelope engine_unavailable() {
  return ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::engine_unavailable),
                             user_message(DiagnosticsMessageKey::restart_app_or_reinstall));
}

// The label is only a fallback for the workbook's name, used when the request carries none.
struct CsvSource {
  std::string text;
  std::string label;
};

// The file name without its last extension; a name whose only dot leads
// it is its own stem.
std::string label_of(const fs::path& path) {
  const std::string stem = path.stem().string();
  if (stem.empty()) return std::string(kDefaultLabel);
  // A file name may hold bytes that are not UTF-8, while the label can become the workbook's name,
  // whose code points are counted later.
  return replace_invalid_utf8(stem);
}

Result<CsvSource, ErrorEnvelope> read_source(const BriskoSheetsImportCsvInput& input, const CsvOpenPicker& pick_file,
                                             FileSystem& fs) {
  // Text in the request wins even when the dialog flag is set too, so the picker is not shown
  // then.
  if (input.csv_text) return CsvSource{*input.csv_text, std::string(kDefaultLabel)};
  // A missing flag counts as false: a request with neither source is refused without opening a
  // dialog.
  if (!input.from_open_dialog.value_or(false)) {
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::missing_csv_source), user_message(SpreadsheetHostMessageKey::give_csv_text_or_open_dialog)));
  }
  const auto path = pick_file();
  if (!path) return make_err(invalid(user_message(SpreadsheetHostMessageKey::import_cancelled), user_message(SpreadsheetHostMessageKey::choose_file_again_to_import)));
  // The limit is part of the read, so an oversized file is refused there. EFBIG is the one read
  // error reported as a size problem; others say the file cannot be read.
  auto bytes = fs.read_file(*path, kMaxCsvImportBytes);
  if (!bytes) {
    if (bytes.error().errno_value == EFBIG) return make_err(too_large());
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::cannot_read_chosen_file), user_message(SpreadsheetHostMessageKey::check_file_readable)));
  }
  if (!is_valid_utf8(bytes.value())) {
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::csv_not_utf8), user_message(SpreadsheetHostMessageKey::convert_file_to_utf8)));
  }
  return CsvSource{std::move(bytes).value(), label_of(*path)};
}

// The name the user gave, refused when another workbook has it, as a
// create refuses it; without one, the source's label, numbered "label (2)"
// when taken: two texts imported without a name, or two files of one name
// from different folders, are two workbooks.
Result<std::string, ErrorEnvelope> import_display_name(SheetsHost& host, const BriskoSheetsImportCsvInput& input,
                                                       std::string_view label) {
  const std::string_view trimmed = trim_unicode_white_space(input.display_name ? *input.display_name : label);
  const auto chars = utf8_code_points(trimmed);
  // The rule also holds for a name taken from the file: a stem of 101 code points is refused, not
  // shortened. A name of white space alone is empty after trimming and is refused as well.
  if (!chars || *chars == 0 || *chars > kMaxNameChars) {
    return make_err(invalid(user_message(SpreadsheetHostMessageKey::workbook_name_length), user_message(SpreadsheetHostMessageKey::trim_name_to_1_to_100)));
  }
  if (!input.display_name) return free_workbook_display_name(host, trimmed);
  if (auto free = require_free_workbook_name(host, trimmed); !free) return make_err(std::move(free).error());
  return std::string(trimmed);
}

// Every field goes to the engine as a JSON string: the import itself never
// turns a field into a number, a date or a formula.
Result<std::vector<json>, ErrorEnvelope> cell_operations(const grid::CsvRecords& records) {
  // Records may differ in length. A short one gives operations only for the fields it has, while
  // an empty field still gives one, with an empty string as its value.
  std::vector<json> operations;
  for (std::size_t r = 0; r < records.size(); ++r) {
    for (std::size_t c = 0; c < records[r].size(); ++c) {
      // The clamp keeps the cast from wrapping: an index of 2^32 would otherwise turn into 0 and
      // land in the first column.
      auto letters = grid::column_letters_checked(static_cast<std::uint32_t>(std::min<std::size_t>(c, UINT32_MAX)));
      if (!letters) return make_err(engine_unavailable());
      json op = json::object();
      op["type"] = "cell.set";
      // Records count from 0 and sheet rows from 1, so the record at r = 0 is written to row 1.
      op["range"] = letters.value() + std::to_string(r + 1);
      op["value"] = records[r][c];
      operations.push_back(std::move(op));
    }
  }
  return operations;
}

// Sends the operations in order, one request per batch: 2500 of them go as 0-999, 1000-1999 and
// 2000-2499, and an empty list sends nothing. The atomic flag covers a single request, so a
// failure in the third batch leaves the first two in the session; the caller must then give the
// session up, not export it.
Status<ErrorEnvelope> apply_in_batches(EngineSessions& sessions, const EngineSessionEntry& session,
                                       const std::string& sheet_id, const std::vector<json>& operations) {
  for (std::size_t start = 0; start < operations.size(); start += kCsvImportBatch) {
    const std::size_t end = std::min(start + kCsvImportBatch, operations.size());
    json batch = json::array();
    for (std::size_t i = start; i < end; ++i) batch.push_back(operations[i]);
    auto answer = sessions.engine().request(
        SidecarMethod::EngineApply,
        {{"atomic", true}, {"operations", std::move(batch)}, {"sessionId", session.session_id}, {"sheetId", sheet_id}});
    if (!answer) return make_err(engine_error_to_user_error(sessions.registry(), session, answer.error(), user_message(SpreadsheetHostMessageKey::apply_edits_label)));
    auto applied = from_json_value<EngineApplyResult>(answer->result);
    if (!applied) return make_err(invalid(user_message(SpreadsheetHostMessageKey::engine_edit_result_unreadable), user_message(SpreadsheetHostMessageKey::retry_batch)));
    // Noted after each batch, so the registry keeps the flags of the last batch that went through
    // even if a later one fails.
    sessions.registry().remember_flags(session.session_id, UndoRedoFlags{applied->can_undo, applied->can_redo});
  }
  return Unit{};
}

// The session as a package, on top of the blank template the session was
// opened on (a new workbook has no file of its own yet).
Result<std::string, ErrorEnvelope> export_new_session(SheetsHost& host, EngineSessions& sessions,
                                                      const EngineSessionEntry& session, std::string_view workbook_id,
                                                      FileSystem& fs) {
  auto source = locate_blank_template(host, workbook_id);
  if (!source) return make_err(std::move(source).error());
  // The random part of the name keeps two imports running at the same time from writing to one
  // file.
  const fs::path target = fs::temp_directory_path() / ("ombrix-csv-import-" + uuid_v4() + ".xlsx");
  auto exported = sessions.export_session_archive(session, source.value(), target);
  // A failed export may have left part of a file behind, so the target is removed here too. The
  // result of the removal is ignored, as the import does not depend on it.
  if (!exported) {
    (void)fs.remove_file(target);
    return make_err(std::move(exported).error());
  }
  auto bytes = fs.read_file(target, kMaxWorkbookFileBytes);
  (void)fs.remove_file(target);
  // Looked at only after the removal, so a failed read does not leave the temporary file behind.
  if (!bytes) return make_err(engine_unavailable());
  return std::move(bytes).value();
}

// Closes the workbook's session when the scope ends, whichever return is taken. It holds
// references, so the id and the sessions object must outlive it; the id is therefore declared
// before the guard. Copying is disabled because each copy would close the session once more.
struct ClosedAtEnd {
  EngineSessions& sessions;
  const std::string& workbook_id;
  ClosedAtEnd(EngineSessions& s, const std::string& id) : sessions(s), workbook_id(id) {}
  ClosedAtEnd(const ClosedAtEnd&) = delete;
  ClosedAtEnd& operator=(const ClosedAtEnd&) = delete;
  ~ClosedAtEnd() { sessions.close_workbook_session(workbook_id); }
};

}  // namespace

Result<CsvImportResult, ErrorEnvelope> brisko_sheets_import_csv(SheetsHost& host, EngineSessions& sessions,
                                                                const BriskoSheetsImportCsvInput& input,
                                                                const CsvOpenPicker& pick_file, FileSystem& fs) {
  auto source = read_source(input, pick_file, fs);
  if (!source) return make_err(std::move(source).error());
  const std::string& text = source.value().text;
  if (text.empty()) return make_err(invalid(user_message(SpreadsheetHostMessageKey::csv_empty), user_message(SpreadsheetHostMessageKey::choose_non_empty_csv)));
  // Matters for text given in the request, since a picked file was already limited while being
  // read. A text of exactly 1,048,576 bytes passes.
  if (text.size() > kMaxCsvImportBytes) return make_err(too_large());
  auto name = import_display_name(host, input, source.value().label);
  if (!name) return make_err(std::move(name).error());

  auto records = grid::parse_csv_records(text);
  if (!records) {
    return make_err(invalid(user_message_with(SpreadsheetHostMessageKey::csv_parse_failed_because, {records.error()}), user_message(SpreadsheetHostMessageKey::check_csv_format)));
  }
  // The longest record sets the reported column count: records of 3, 5 and 2 fields give 5.
  std::size_t widest = 0;
  for (const auto& record : records.value()) widest = std::max(widest, record.size());
  auto operations = cell_operations(records.value());
  if (!operations) return make_err(std::move(operations).error());

  const std::string workbook_id = next_workbook_id();
  auto session = ensure_session_for_command(host, sessions, workbook_id);
  if (!session) return make_err(std::move(session).error());
  // The session is on the blank template, for a workbook that at the end
  // either has its stored version (on which the next access opens it) or
  // does not exist. Kept, it would hold one of the engine's sessions, pinned
  // by its edits, for as long as the program runs.
  const ClosedAtEnd closed_at_end{sessions, workbook_id};
  if (session.value().sheets.empty()) return make_err(engine_unavailable());
  const EngineSheetInfo first = session.value().sheets.front();

  // The claim comes before the first batch, so an import that cannot get it writes no cells.
  if (!sessions.claim_for_edit(workbook_id, session.value())) return make_err(engine_unavailable());
  if (auto applied = apply_in_batches(sessions, session.value(), first.id, operations.value()); !applied) {
    return make_err(std::move(applied).error());
  }
  auto package = export_new_session(host, sessions, session.value(), workbook_id, fs);
  if (!package) return make_err(std::move(package).error());
  // The proof must stay ahead of the registration: a package that fails it never reaches the host.
  if (auto proven = prove_session_export(sessions, package.value(), workbook_id, "import", nullptr); !proven) {
    return make_err(std::move(proven).error());
  }

  // Kept in a variable because a failed create needs the same id again to discard its file.
  const std::string file_id = "xlsx-csv-" + next_import_token();
  auto created = host.create_workbook_from_xlsx(workbook_id, name.value(), file_id, package.value(), "import");
  if (!created) {
    // A closed host is reported at once; the discard and the name lookup below would both call
    // that same host.
    if (created.error() == FileStepFailure::Closed) {
      return make_err(workbook_error_to_user_error(WorkbookError::of(WorkbookErrorKind::Closed)));
    }
    // Done before the cause is looked for, so that both error returns below leave the file
    // discarded.
    host.discard_first_xlsx(workbook_id, file_id);
    // Another workbook took the name between the check and the insert.
    if (auto taken = name_taken_refusal(host, name.value())) return make_err(std::move(*taken));
    return make_err(ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::csv_import_initial_version_failed),
                                        user_message(SpreadsheetHostMessageKey::retry_or_check_disk_space)));
  }
  // The session opened before the workbook existed cached version 0; the
  // edits that follow must start from the version just stored.
  host.record_created_version(workbook_id, created.value());

  CsvImportResult result;
  result.workbook = WorkbookSummary{workbook_id, name.value(), 1, "", std::nullopt};
  // Read back from the host's cache, so it has to follow the recording of the created version
  // above; 0 is reported if the host caches none.
  result.content_version = host.cached_version(workbook_id).value_or(0);
  SheetDescription sheet;
  sheet.id = first.id;
  sheet.name = first.name;
  // At least one row and one column are reported, even if the parser found no records. The counts
  // fit in 32 bits because the text is limited to 1 MiB.
  sheet.row_count = static_cast<std::int32_t>(std::max<std::size_t>(records.value().size(), 1));
  sheet.column_count = static_cast<std::int32_t>(std::max<std::size_t>(widest, 1));
  result.sheets.push_back(std::move(sheet));
  return result;
}

}  // namespace ombrix::spreadsheet_host
