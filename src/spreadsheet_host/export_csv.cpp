/*
 * Turns the top-left block of a workbook's first sheet into CSV text through the engine session
 * and saves it where the user chooses. brisko_sheets_export_csv drives the flow: it checks the
 * input, builds the text twice through build_csv_export_content, compares the results, asks for a
 * path and hands the text to write_csv_export_file. Each build goes through read_under_lease,
 * which takes its own write lease and gives it up on return, so a write can land between the two
 * builds; the comparisons are there to notice it.
 */
#include "spreadsheet_host/export_csv.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/atomic_file.h"
#include "core/random.h"
#include "core/utf8.h"
#include "diagnostics/diagnostics_messages.h"
#include "diagnostics/export_file_name.h"
#include "grid/text_grid.h"
#include "spreadsheet_host/coordinator.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"

namespace ombrix::spreadsheet_host {
namespace {

// Zero-based and inclusive, like kLastColumn: rows 0 to 999 and columns 0 to 25, which is
// A1:Z1000.
constexpr std::uint32_t kLastRow = 999;
constexpr std::uint32_t kLastColumn = 25;
// With 700 rows a window, the block takes two engine reads: rows 0 to 699, then 700 to 999.
constexpr std::uint32_t kWindowRows = 700;
constexpr auto kLeaseWait = std::chrono::seconds(30);
constexpr std::string_view kUnchanged = user_message(SpreadsheetHostMessageKey::export_again_workbook_unchanged);

ErrorEnvelope export_failed(std::string message, std::string next_step) {
  return ErrorEnvelope::make(StableErrorCode::ExportFailed, std::move(message), std::move(next_step));
}

ErrorEnvelope write_failed() {
  return export_failed(user_message(SpreadsheetHostMessageKey::cannot_write_csv_file), user_message(SpreadsheetHostMessageKey::choose_other_location_or_check_disk));
}

// Only a busy workbook gets its own wording. A Restricted refusal does not come here, because
// read_under_lease goes on without a lease in that case.
ErrorEnvelope csv_export_lease_refusal(const WorkbookError& error) {
  if (error.kind == WorkbookErrorKind::Busy) {
    return export_failed(user_message(SpreadsheetHostMessageKey::workbook_busy_cannot_export), user_message(SpreadsheetHostMessageKey::retry_later_workbook_unchanged));
  }
  return export_failed(user_message(SpreadsheetHostMessageKey::cannot_read_sheet_for_csv), user_message(SpreadsheetHostMessageKey::retry_later_workbook_unchanged));
}

// Engine read failures that name a cause the user can act on keep their
// code; anything else is this export's failure.
ErrorEnvelope as_export_failure(ErrorEnvelope error) {
  switch (error.error_code) {
    case StableErrorCode::WorkbookNotFound:
    case StableErrorCode::WorkbookBusy:
    case StableErrorCode::WorkbookSessionNotReady:
    case StableErrorCode::InvalidArgument:
    case StableErrorCode::ExportFailed:
      break;
    default:
      // Only the code is rewritten; the message and next step stay those of the original error.
      error.error_code = StableErrorCode::ExportFailed;
  }
  // Cleared for kept and rewritten codes alike, so no envelope leaves here with a request id.
  error.request_id.reset();
  return error;
}

// Collects the cells window by window and lays them out as one text at the end. A window that
// fails ends the read with its error and drops the cells gathered so far, so a partial sheet is
// not returned.
Result<CsvExportContent, ErrorEnvelope> read_sheet_window_as_csv(EngineSessions& sessions,
                                                                 const EngineSessionEntry& session,
                                                                 std::string_view sheet_id) {
  std::vector<grid::SparseCell> cells;
  for (std::uint32_t start = 0; start <= kLastRow; start += kWindowRows) {
    // The last window is cut to the block: the second start is 700, 700 + 699 would be 1399, and
    // the minimum gives 999. The next start, 1400, ends the loop.
    const std::uint32_t end = std::min(start + kWindowRows - 1, kLastRow);
    const nlohmann::json range = {
        {"startRow", start}, {"endRow", end}, {"startColumn", 0}, {"endColumn", kLastColumn}};
    auto read = sessions.engine_read_range(session, sheet_id, range);
    if (!read) return make_err(std::move(read).error());
    for (auto& cell : read.value().cells) {
      // The engine answers for the window asked; anything outside it is not
      // part of the export.
      if (cell.row > kLastRow || cell.column > kLastColumn) continue;
      cells.push_back({cell.row, cell.column, std::move(cell.value)});
    }
  }
  return CsvExportContent{grid::cells_to_text_grid(cells, kMaxCsvExportBytes)};
}

// True when no write lease should be asked for: the workbook itself is restricted, or the engine
// as a whole is unavailable or restricted.
bool bars_writes(const SheetsHost& host, std::string_view workbook_id) {
  const EngineState state = host.engine_state();
  return host.coordinator().is_restricted(workbook_id) || state == EngineState::Unavailable ||
         state == EngineState::Restricted;
}

// One attempt: the workbook's session, read under the write lease (none
// while writes are barred). A session found closed once the lease is held
// answers as the engine not knowing it, which again_while_replaced
// recognises by `used`.
Result<CsvExportContent, ErrorEnvelope> read_under_lease(SheetsHost& host, EngineSessions& sessions,
                                                         const std::string& id,
                                                         std::optional<EngineSessionEntry>& used) {
  auto session = sessions.ensure_engine_session(id);
  if (!session) return make_err(std::move(session).error());
  // Set before the lease and the later checks, so the caller knows which session was used even
  // when one of them fails.
  used = session.value();
  const std::int64_t version = host.cached_version(id).value_or(0);

  // Declared at function level so that a granted lease is held until the final read has returned;
  // inside the block below it would be released before the read.
  std::optional<WriteLeaseGuard> lease;
  if (!bars_writes(host, id)) {
    // The fresh uuid gives each attempt a request name of its own. The clamp matters because of
    // the cast: a version of -1 would otherwise become 18446744073709551615.
    const WriteRequest request{id, "export-csv-" + uuid_v4(), std::nullopt,
                               static_cast<std::uint64_t>(std::max<std::int64_t>(version, 0)), false};
    auto granted = host.coordinator().acquire_write_lease_guard(request, kLeaseWait);
    if (granted) {
      // A Restricted refusal falls through both branches: the restriction arrived after
      // bars_writes was asked, and the read goes on without a lease as it would have then.
      lease.emplace(std::move(granted).value());
    } else if (granted.error().kind != WorkbookErrorKind::Restricted) {
      return make_err(csv_export_lease_refusal(granted.error()));
    }
  }
  // Asked only after the lease wait, which can last 30 seconds; a check made before it would miss
  // a session replaced in the meantime.
  if (sessions.session_replaced(id, session.value())) return make_err(engine_unavailable_envelope());

  const auto& sheets = session.value().sheets;
  // Must come before front() below, which is undefined on an empty list.
  if (sheets.empty()) {
    return make_err(export_failed(user_message(SpreadsheetHostMessageKey::workbook_has_no_default_sheet_to_export), user_message(SpreadsheetHostMessageKey::open_workbook_with_sheet)));
  }
  return read_sheet_window_as_csv(sessions, session.value(), sheets.front().id);
}

}  // namespace

Result<CsvExportContent, ErrorEnvelope> build_csv_export_content(SheetsHost& host, EngineSessions& sessions,
                                                                 std::string_view workbook_id) {
  const std::string id(trim_unicode_white_space(workbook_id));
  if (id.empty()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::open_workbook_before_export)));
  }
  // An AI write closes the session it stored from while holding the lease
  // this export waits for; the export then reads the session opened on the
  // stored version. The read's own error is judged before it becomes this
  // export's failure.
  auto content = sessions.again_while_replaced(id, [&](std::optional<EngineSessionEntry>& used) {
    return read_under_lease(host, sessions, id, used);
  });
  if (!content) return make_err(as_export_failure(std::move(content).error()));
  return std::move(content).value();
}

Result<CsvExportResult, ErrorEnvelope> write_csv_export_file(FileSystem& fs, std::string_view text,
                                                             const std::filesystem::path& path,
                                                             std::int64_t version) {
  // The limit itself is allowed: 1,048,576 bytes pass and one more is refused. The check stands
  // here too because this function takes text from any caller.
  if (text.size() > kMaxCsvExportBytes) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(DiagnosticsMessageKey::export_over_1_mib),
                                        user_message(SpreadsheetHostMessageKey::shrink_sheet_for_export)));
  }
  auto name = diagnostics::export_file_name(path);
  if (!name) {
    return make_err(export_failed(user_message(DiagnosticsMessageKey::export_file_name_undetermined), user_message(DiagnosticsMessageKey::choose_plain_file_name)));
  }
  // A relative answer would land wherever the process happens to run.
  if (!path.is_absolute() || !path.has_parent_path()) return make_err(write_failed());
  if (!write_file_atomically(fs, path, text, 0644).ok()) return make_err(write_failed());
  return CsvExportResult{true, std::move(name).value(), static_cast<std::int64_t>(text.size()), version, {}};
}

Result<CsvExportResult, ErrorEnvelope> brisko_sheets_export_csv(SheetsHost& host, EngineSessions& sessions,
                                                                const BriskoSheetsExportCsvInput& input,
                                                                const CsvSavePicker& pick_path, FileSystem& fs) {
  // The proposed name is checked first, so a bad one fails before any engine work and before the
  // dialog.
  auto file_name = diagnostics::suggested_export_file_name(input.suggested_file_name, "workbook.csv");
  if (!file_name) return make_err(std::move(file_name).error());
  const std::string id(trim_unicode_white_space(input.workbook_id));
  if (id.empty()) {
    return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::missing_workbook_id), user_message(SpreadsheetHostMessageKey::open_workbook_before_export)));
  }
  if (!host.has_cached_version(id)) {
    return make_err(ErrorEnvelope::make(StableErrorCode::WorkbookSessionNotReady, user_message(SpreadsheetHostMessageKey::workbook_not_open_cannot_export),
                                        user_message(SpreadsheetHostMessageKey::open_workbook_first_then_export)));
  }
  // The version this export stands for: compared after the first build and reported in the result.
  // If it was 7 and reads 8 after that build, the export stops.
  const std::int64_t v0 = host.cached_version(id).value_or(0);
  auto first = build_csv_export_content(host, sessions, id);
  if (!first) return make_err(std::move(first).error());
  if (host.cached_version(id).value_or(0) != v0) {
    return make_err(export_failed(user_message(SpreadsheetHostMessageKey::workbook_changed_during_export), std::string(kUnchanged)));
  }
  auto second = build_csv_export_content(host, sessions, id);
  if (!second) return make_err(std::move(second).error());
  // Two contents without text also compare equal, so a sheet that is too large passes here and is
  // refused after the dialog.
  if (second.value() != first.value()) {
    return make_err(export_failed(user_message(SpreadsheetHostMessageKey::export_inconsistent_with_workbook), std::string(kUnchanged)));
  }
  auto path = pick_path(file_name.value());
  // A closed dialog is not an error: the caller gets a default result. This comes before the size
  // refusal, so closing the dialog on an oversized sheet also ends quietly.
  if (!path) return CsvExportResult{};
  const auto& text = first.value().text;
  if (!text) {
    return make_err(ErrorEnvelope::make(StableErrorCode::PayloadTooLarge, user_message(DiagnosticsMessageKey::export_over_1_mib),
                                        user_message(SpreadsheetHostMessageKey::shrink_sheet_for_export)));
  }
  return write_csv_export_file(fs, *text, *path, v0);
}

}  // namespace ombrix::spreadsheet_host
