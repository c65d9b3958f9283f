#include "core/core_messages.h"
#include "spreadsheet_host/mcp_workbook_adapter.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <span>

#include "core/utf8.h"
#include "grid/a1_reference.h"
#include "spreadsheet_host/spreadsheet_host_messages.h"
#include "wire_records/result_writing.h"
#include "wire_records/workbook_records.h"
#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/edit_application.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_errors.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/range_grids.h"
#include "spreadsheet_host/session_fidelity.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/workbook_error.h"
#include "spreadsheet_host/workbook_naming.h"

namespace ombrix::spreadsheet_host {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

ErrorEnvelope refusal(StableErrorCode code, std::string message, std::string next_step, bool data_affected = false) {
  ErrorEnvelope error = ErrorEnvelope::make(code, std::move(message), std::move(next_step));
  error.data_affected = data_affected;
  return error;
}

ErrorEnvelope read_too_large() {
  return refusal(StableErrorCode::PayloadTooLarge, user_message(SpreadsheetHostMessageKey::read_range_too_large), user_message(SpreadsheetHostMessageKey::narrow_range_or_read_in_parts));
}

std::int64_t now_ms(const Clock& clock) { return std::max<std::int64_t>(clock.now_epoch_ms(), 0); }

// The session as a package on top of `source`, read back into memory; the
// temporary export is removed whatever happens.
Result<std::string, ErrorEnvelope> export_package(EngineSessions& sessions, FileSystem& fs, RandomSource& random,
                                                  const EngineSessionEntry& session, const fs::path& source) {
  const fs::path target = fs::temp_directory_path() / ("ombrix-engine-export-" + uuid_v4(random) + ".xlsx");
  auto exported = sessions.export_session_archive(session, source, target);
  if (!exported) {
    (void)fs.remove_file(target);
    return make_err(std::move(exported).error());
  }
  auto bytes = fs.read_file(target, kMaxWorkbookFileBytes);
  (void)fs.remove_file(target);
  if (!bytes) {
    return make_err(refusal(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::write_failed_cannot_read_exported_xlsx),
                            user_message(SpreadsheetHostMessageKey::committed_in_memory_retry_save), true));
  }
  return std::move(bytes).value();
}

// The rows a cell or style batch wrote in its sheet; nothing for a batch
// that moves, inserts or removes rows or columns or changes the sheet.
std::optional<EditedRows> edited_rows_of(std::string_view workbook_id, std::string_view sheet_id,
                                         const CheckedBatch& batch) {
  const PendingSheetChange change = collect_operation_ranges(workbook_id, sheet_id, batch.operations, WriteSource::Mcp);
  if (change.kind != SheetChangeKind::Cells && change.kind != SheetChangeKind::Style) return std::nullopt;
  for (const ApplyOp& operation : batch.operations) {
    if (collect_operation_ranges(workbook_id, sheet_id, std::span(&operation, 1), WriteSource::Mcp).kind != change.kind) {
      return std::nullopt;
    }
  }
  return EditedRows{std::string(sheet_id), change.range.start_row, change.range.end_row};
}

std::uint64_t grid_bytes(std::uint64_t rows, std::uint64_t columns, std::uint64_t cell_bytes) {
  // "[" row ("," row)* "]", each row "[" cell ("," cell)* "]".
  const std::uint64_t row_bytes = 2 + columns * cell_bytes + (columns > 0 ? columns - 1 : 0);
  return 2 + rows * row_bytes + (rows > 0 ? rows - 1 : 0);
}

bool one_of(const json& value, std::initializer_list<std::string_view> allowed) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(allowed.begin(), allowed.end(), text) != allowed.end();
}

json border_edge(const json& edge) {
  if (!edge.is_object()) return nullptr;
  const auto style = edge.find("style");
  if (style == edge.end() || !one_of(*style, {"thin", "medium", "thick", "dashed"})) return nullptr;
  json kept = {{"style", *style}};
  if (const auto color = edge.find("color"); color != edge.end() && color->is_string()) kept["color"] = *color;
  return kept;
}

}  // namespace

json mcp_cell_style(const json& engine_style) {
  if (!engine_style.is_object()) return nullptr;
  json kept = json::object();
  const auto copy_if = [&](const char* key, auto&& accepts) {
    const auto found = engine_style.find(key);
    if (found != engine_style.end() && accepts(*found)) kept[key] = *found;
  };
  const auto is_bool = [](const json& v) { return v.is_boolean(); };
  const auto is_number = [](const json& v) { return v.is_number(); };
  const auto is_text = [](const json& v) { return v.is_string(); };
  copy_if("bold", is_bool);
  copy_if("italic", is_bool);
  copy_if("wrap", is_bool);
  copy_if("fontSize", is_number);
  copy_if("fontFamily", is_text);
  copy_if("textColor", is_text);
  copy_if("backgroundColor", is_text);
  copy_if("horizontalAlign", [](const json& v) { return one_of(v, {"left", "center", "right"}); });
  // Files store the tools' "middle" as "center", which is what the engine reports.
  if (const auto vertical = engine_style.find("verticalAlign"); vertical != engine_style.end()) {
    if (*vertical == "center") {
      kept["verticalAlign"] = "middle";
    } else if (one_of(*vertical, {"top", "middle", "bottom"})) {
      kept["verticalAlign"] = *vertical;
    }
  }
  if (const auto border = engine_style.find("border"); border != engine_style.end() && border->is_object()) {
    json edges = json::object();
    for (const char* side : {"top", "right", "bottom", "left"}) {
      if (const auto edge = border->find(side); edge != border->end()) {
        if (json kept_edge = border_edge(*edge); !kept_edge.is_null()) edges[side] = std::move(kept_edge);
      }
    }
    if (!edges.empty()) kept["border"] = std::move(edges);
  }
  if (kept.empty()) return nullptr;
  return kept;
}

json published_style_grid(std::vector<std::vector<json>> engine_styles, const std::optional<json>& default_style) {
  const json plain = mcp_cell_style(default_style.value_or(json(nullptr)));
  for (auto& row : engine_styles) {
    for (auto& style : row) {
      style = mcp_cell_style(style);
      if (style == plain) style = nullptr;
    }
  }
  return engine_styles;
}

std::uint64_t minimal_read_result_bytes(std::uint64_t rows, std::uint64_t columns, bool include_formulas,
                                        bool include_styles) {
  // A value can be one digit; a formula entry is null or a quoted text of
  // at least two characters; a style entry is null or an object.
  std::uint64_t total = grid_bytes(rows, columns, 1);
  if (include_formulas) total += grid_bytes(rows, columns, 4);
  if (include_styles) total += grid_bytes(rows, columns, 2);
  return total;
}

// One batch between its lease step and its store step: what the engine
// step sends and what the clean-up and the roll-back need.
struct SheetsWorkbookAdapter::LeasedBatch : LeasedSession {
  const McpEditBatch& batch;
};

namespace {

using LeasedBatch = SheetsWorkbookAdapter::LeasedBatch;

// The write of a batch that stored nothing, for the host to end.
AbandonedWrite abandoned(const LeasedBatch& leased, bool rolled_back,
                         std::optional<std::int64_t> cached_version = std::nullopt) {
  return AbandonedWrite{leased.batch.workbook_id, leased.batch.checked.operation_id, leased.lease.lease_id,
                        rolled_back, cached_version};
}

bool roll_back(EngineSessions& sessions, const LeasedBatch& leased, std::optional<bool> journal_pushed) {
  auto undone = sessions.undo_if_journal_pushed(leased.session, journal_pushed);
  return undone && undone->has_value();
}

// The version an AI client is shown is the one its next batch must name:
// the host's cached version, which counts the front end's edits that no
// stored file holds yet, where the host caches one; the registry's stored
// version otherwise. The registry's alone would send a client that lists
// after a front-end edit into a version conflict.
std::int64_t version_to_name(const std::map<std::string, std::int64_t, std::less<>>& cached,
                             const WorkbookSummary& summary) {
  const auto found = cached.find(summary.workbook_id);
  return found == cached.end() ? summary.workbook_version : found->second;
}

std::vector<McpWorkbookEntry> entries_of(const SheetsHost& host, std::vector<WorkbookSummary> summaries) {
  const auto cached = host.cached_versions();
  std::vector<McpWorkbookEntry> entries;
  entries.reserve(summaries.size());
  for (auto& summary : summaries) {
    summary.workbook_version = version_to_name(cached, summary);
    entries.push_back(sheet_projections::workbook_entry_with_save_state(std::move(summary)));
  }
  return entries;
}

}  // namespace

SheetsWorkbookAdapter::SheetsWorkbookAdapter(std::shared_ptr<SheetsHost> host, std::shared_ptr<EngineSessions> sessions,
                                             SheetsWorkbookAdapterOptions options)
    : host_(std::move(host)), sessions_(std::move(sessions)), options_(std::move(options)) {
  if (options_.clock == nullptr) options_.clock = &system_clock();
  if (options_.random == nullptr) options_.random = &os_random_source();
  if (options_.fs == nullptr) options_.fs = &posix_file_system();
}

Result<std::vector<McpWorkbookEntry>, ErrorEnvelope> SheetsWorkbookAdapter::list() {
  auto summaries = host_->list_workbooks();
  if (!summaries) return make_err(std::move(summaries).error());
  return entries_of(*host_, std::move(summaries).value());
}

std::optional<std::vector<McpWorkbookEntry>> SheetsWorkbookAdapter::list_without_blocking() {
  auto summaries = host_->list_workbooks_if_unchanged();
  if (!summaries) return std::nullopt;
  return entries_of(*host_, std::move(*summaries));
}

Result<OpenedWorkbook, ErrorEnvelope> SheetsWorkbookAdapter::open(std::string_view workbook_id) {
  auto opened = host_->open_workbook(workbook_id);
  if (!opened) return make_err(std::move(opened).error());
  if (auto session = sessions_->acquire_engine_session(workbook_id); !session) {
    return make_err(std::move(session).error());
  }
  OpenedWorkbook result;
  const std::optional<std::int64_t> cached = host_->cached_version(workbook_id);
  result.content_version = cached.value_or(0);
  // As in the listing: the version the next batch must name.
  WorkbookSummary summary = std::move(opened->workbook);
  if (cached) summary.workbook_version = *cached;
  result.workbook = sheet_projections::workbook_entry_with_save_state(std::move(summary));
  result.session_ready = cached.has_value() ||
                         sessions_->registry().contains(workbook_id, sessions_->engine().generation());
  return result;
}

Result<json, ErrorEnvelope> SheetsWorkbookAdapter::read(const RangeReadRequest& request) {
  if (auto known = host_->require_workbook(request.workbook_id); !known) return make_err(std::move(known).error());
  if (auto writable = host_->ensure_session_writable(request.workbook_id); !writable) {
    return make_err(std::move(writable).error());
  }
  if (request.row_limit && (*request.row_limit < 1 || *request.row_limit > static_cast<std::int64_t>(kMaxReadRows))) {
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::row_limit_out_of_range), user_message(SpreadsheetHostMessageKey::lower_row_limit)));
  }
  auto parsed = grid::parse_a1_range(request.range);
  if (!parsed) return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::invalid_sheet_request), user_message(SpreadsheetHostMessageKey::check_range_or_formula)));
  const std::uint64_t rows = std::uint64_t{parsed->end_row} - parsed->start_row + 1;
  const std::uint64_t columns = std::uint64_t{parsed->end_column} - parsed->start_column + 1;
  if (rows > kMaxReadRows || (request.row_limit && rows > static_cast<std::uint64_t>(*request.row_limit))) {
    return make_err(read_too_large());
  }
  // A range whose answer cannot fit whatever its cells hold is refused
  // before the engine is asked for millions of cells.
  if (minimal_read_result_bytes(rows, columns, request.include_formulas, request.include_styles) >
      kMaxReadResultBytes) {
    return make_err(read_too_large());
  }
  // The version is read after the session is taken: an MCP write stores
  // its version before it closes the session it wrote, so the answer is
  // never older than a write acknowledged before the read began. The
  // content gate keeps the version and the cells of one moment.
  struct SessionRead {
    std::int64_t version = 0;
    EngineReadResult answer;
  };
  const json range_json = {{"startRow", parsed->start_row},
                           {"endRow", parsed->end_row},
                           {"startColumn", parsed->start_column},
                           {"endColumn", parsed->end_column}};
  auto read = sessions_->read_on_current_session(
      request.workbook_id,
      [&](const std::optional<EngineSessionEntry>& session) -> Result<SessionRead, ErrorEnvelope> {
        if (!session) return make_err(engine_session_not_ready_envelope());
        const auto content_hold = host_->content_gates().hold_for_read(request.workbook_id);
        const std::int64_t version = host_->cached_version_or_load(request.workbook_id);
        auto sheet_id = check_default_sheet_only(session->sheets, request.sheet_id, user_message(SpreadsheetHostMessageKey::read_label));
        if (!sheet_id) return make_err(std::move(sheet_id).error());
        auto answer = sessions_->engine_read_range(*session, *sheet_id, range_json);
        if (!answer) return make_err(std::move(answer).error());
        return SessionRead{version, std::move(answer).value()};
      });
  if (!read) return make_err(std::move(read).error());
  const std::int64_t version = read->version;
  const EngineReadResult* answer = &read->answer;

  const CellIndex index = index_cells_by_position(answer->cells);
  const CellRange window{parsed->start_row, parsed->start_column, parsed->end_row, parsed->end_column};
  json result = {{"workbookId", request.workbook_id},
                 {"workbookVersion", version},
                 {"range", request.range},
                 {"values", build_value_grid(index, window)}};
  if (request.include_formulas) result["formulas"] = build_formula_grid(index, window);
  if (request.include_styles) {
    result["styles"] = published_style_grid(build_style_grid(index, window), answer->default_style);
  }
  try {
    if (result.dump().size() > kMaxReadResultBytes) return make_err(read_too_large());
  } catch (const json::exception&) {
    return make_err(refusal(StableErrorCode::InternalError, user_message(SpreadsheetHostMessageKey::engine_processing_failed), user_message(SpreadsheetHostMessageKey::retry_or_see_diagnostics)));
  }
  return result;
}

Result<McpWorkbookEntry, ErrorEnvelope> SheetsWorkbookAdapter::create(std::string_view display_name) {
  if (host_->engine_state() == EngineState::SessionNotReady) return make_err(engine_session_not_ready_envelope());
  const std::string workbook_id = uuid_v4(*options_.random);
  if (auto writable = host_->ensure_session_writable(workbook_id); !writable) {
    return make_err(std::move(writable).error());
  }
  auto name = validate_workbook_display_name(display_name);
  if (!name) return make_err(std::move(name).error());
  const std::int64_t created_ms = now_ms(*options_.clock);
  auto taken = host_->display_name_taken(*name);
  if (!taken) return make_err(std::move(taken).error());
  if (*taken) {
    return make_err(refusal(StableErrorCode::InvalidArgument, user_message(SpreadsheetHostMessageKey::workbook_name_taken), user_message(SpreadsheetHostMessageKey::choose_unique_name)));
  }

  const auto initial_file_failed = [] {
    return make_err(refusal(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::new_workbook_initial_file_failed),
                            user_message(CoreMessageKey::retry_or_restart_app)));
  };
  auto session = sessions_->ensure_engine_session(workbook_id);
  if (!session) {
    // A full engine is not a failed file: the user can make room.
    if (refused_for_session_limit(session.error())) return make_err(std::move(session).error());
    return initial_file_failed();
  }
  auto blank = locate_blank_template(*host_, workbook_id);
  if (!blank) return initial_file_failed();
  auto exported = export_package(*sessions_, *options_.fs, *options_.random, *session, *blank);
  if (!exported) return initial_file_failed();
  const std::string* bytes = &*exported;
  if (auto proven = prove_session_export(*sessions_, *bytes, workbook_id, "create", nullptr); !proven) {
    ErrorEnvelope error = std::move(proven).error();
    error.data_affected = false;
    return make_err(std::move(error));
  }

  // The creation time alone would give two workbooks created within one
  // millisecond the same file id, and the second would fail to register.
  const std::string file_id = next_xlsx_file_id();
  auto created = host_->create_workbook_from_xlsx(workbook_id, *name, file_id, *bytes, "create");
  if (!created) {
    if (created.error() == FileStepFailure::Closed) {
      return make_err(workbook_error_to_user_error(WorkbookError::of(WorkbookErrorKind::Closed)));
    }
    host_->discard_first_xlsx(workbook_id, file_id);
    // Another workbook took the name between the check and the insert.
    if (auto taken = name_taken_refusal(*host_, *name)) return make_err(std::move(*taken));
    return make_err(refusal(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::new_workbook_initial_version_failed),
                            user_message(SpreadsheetHostMessageKey::retry_or_check_disk_space)));
  }
  host_->record_created_version(workbook_id, *created);
  // The session was opened on the blank template, on which alone the engine
  // will export it; the next access opens it on the file just registered,
  // which every later export and save builds on.
  sessions_->close_workbook_session(workbook_id);
  return McpWorkbookEntry{workbook_id, *name, millis_to_utc_datetime(created_ms), *created, "ready"};
}

Result<McpApplyOutcome, ErrorEnvelope> SheetsWorkbookAdapter::apply_operations(const McpEditBatch& batch,
                                                                               ApplyGates gates) {
  if (!gates.ai_connection_enabled) {
    return make_err(refusal(StableErrorCode::AiConnectionDisabled, user_message(SpreadsheetHostMessageKey::ai_connection_off_no_workbook_writes),
                            user_message(SpreadsheetHostMessageKey::enable_ai_connection)));
  }
  if (!gates.runtime_ready) {
    return make_err(refusal(StableErrorCode::RuntimeNotReady, user_message(SpreadsheetHostMessageKey::local_mcp_not_ready), user_message(SpreadsheetHostMessageKey::wait_for_runtime)));
  }
  if (auto writable = host_->require_writable_workbook(batch.workbook_id); !writable) {
    return make_err(std::move(writable).error());
  }
  auto leased = lease_batch(batch);
  if (!leased) return make_err(std::move(leased).error());

  // Readers wait from here until the new version is stored and published,
  // or the batch taken back: none sees the batch's cells under the version
  // before it, nor a version that is never stored.
  std::optional<ContentGates::WriteHold> content_hold(host_->content_gates().hold_for_write(batch.workbook_id));
  auto applied = apply_in_engine(*leased);
  if (!applied) return make_err(std::move(applied).error());
  if (auto stored = store_next_version(*leased, *applied); !stored) return make_err(std::move(stored).error());
  // The session stays open on the package it was opened on, which every
  // export of it builds on: opening the version just stored again would
  // cost a load of the whole workbook per batch. It now holds nothing the
  // stored version lacks, so it may be let go to make room.
  sessions_->registry().mark_stored(batch.workbook_id, leased->session.session_id);
  // Readers may go on now: the session holds the stored version's cells.
  content_hold.reset();

  const std::string& operation_id = batch.checked.operation_id;
  const ApplyReceipt receipt = build_apply_receipt(batch, leased->lease.lease_id, leased->version + 1, "saved");
  host_->coordinator().finish_stored_write(receipt.lease_id, batch.workbook_id, operation_id);
  host_->changes().publish_content_update(operation_id, WriteSource::Mcp);
  if (options_.emit) {
    options_.emit(kSheetsContentUpdatedEvent,
                  result_json_text(SheetsContentUpdated{batch.workbook_id, operation_id, receipt.workbook_version}));
  }
  return McpApplyOutcome{receipt.request_id, receipt.workbook_id, receipt.workbook_version, receipt.operation_count,
                         receipt.save_state};
}

Result<LeasedBatch, ErrorEnvelope> SheetsWorkbookAdapter::lease_batch(const McpEditBatch& batch) const {
  auto leased = sessions_->lease_session_for_batch(batch.workbook_id, batch.checked, options_.lease_wait);
  if (!leased) return make_err(std::move(leased).error());
  return LeasedBatch{{std::move(leased).value()}, batch};
}

Result<EngineApplyResult, ErrorEnvelope> SheetsWorkbookAdapter::apply_in_engine(LeasedBatch& leased) const {
  const CheckedBatch& checked = leased.batch.checked;
  const std::string& workbook_id = leased.batch.workbook_id;
  auto applied = sessions_->engine_apply(workbook_id, leased.session, leased.sheet_id,
                                         std::move(leased.engine_operations), checked);
  if (!applied) {
    host_->abandon_write(abandoned(leased, false));
    return make_err(std::move(applied).error());
  }
  const OperationMeta meta{checked.operation_id, workbook_id, checked.expected_workbook_version,
                           static_cast<std::int64_t>(checked.operations.size()), WriteSource::Mcp};
  if (auto committed = host_->check_edit_target(meta); !committed) {
    host_->abandon_write(abandoned(leased, roll_back(*sessions_, leased, applied->journal_pushed)));
    ErrorEnvelope error = std::move(committed).error();
    if (error.message.empty()) error = refusal(StableErrorCode::InternalError, user_message(SpreadsheetHostMessageKey::write_failed), user_message(SpreadsheetHostMessageKey::retry));
    return make_err(std::move(error));
  }
  host_->changes().add_pending(
      collect_operation_ranges(workbook_id, leased.sheet_id, checked.operations, WriteSource::Mcp));
  return applied;
}

// The engine builds the export on the very package the session was opened
// on (it refuses any other), which after the first MCP batch is no longer
// the workbook's latest stored file. It writes the export straight where
// the version is kept, so the bytes reach the disk once; they are flushed
// while they are proven.
Status<ErrorEnvelope> SheetsWorkbookAdapter::store_next_version(const LeasedBatch& leased,
                                                                const EngineApplyResult& applied) const {
  const std::string& workbook_id = leased.batch.workbook_id;
  const std::int64_t next_version = leased.version + 1;
  const auto not_on_disk = [] {
    return make_err(refusal(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::write_failed_workbook_not_on_disk),
                            user_message(SpreadsheetHostMessageKey::committed_in_memory_retry_save_may_be_lost), true));
  };
  auto stored = [&]() -> Status<ErrorEnvelope> {
    const auto staged = host_->stage_next_version(workbook_id);
    if (!staged) return not_on_disk();
    auto exported = sessions_->export_session_archive(leased.session, leased.session.path, staged->path);
    if (!exported) {
      (void)options_.fs->remove_file(staged->path);
      return make_err(std::move(exported).error());
    }
    auto file = StagedXlsxFile::open(*options_.fs, staged->path);
    if (!file) {
      return make_err(refusal(StableErrorCode::SnapshotSaveFailed, user_message(SpreadsheetHostMessageKey::write_failed_cannot_read_exported_xlsx),
                              user_message(SpreadsheetHostMessageKey::committed_in_memory_retry_save), true));
    }
    const auto edit = edited_rows_of(workbook_id, leased.sheet_id, leased.batch.checked);
    const auto& pieces = exported->worksheet_pieces;
    if (auto proven = prove_session_edit_export(*sessions_, *proven_, (*file)->bytes(), pieces ? &*pieces : nullptr,
                                                workbook_id, "mcp", edit);
        !proven) {
      ErrorEnvelope error = std::move(proven).error();
      error.data_affected = true;
      return make_err(std::move(error));
    }
    if (!host_->store_staged_version(*staged, **file, next_version)) return not_on_disk();
    return Unit{};
  }();
  if (!stored) {
    // What the session holds now is no version's content: nothing is carried.
    (void)proven_->take(workbook_id);
    const bool rolled_back = roll_back(*sessions_, leased, applied.journal_pushed);
    // A batch left in the engine is content no version names yet: it takes
    // the next number, as a front-end edit would, until a save stores it.
    host_->abandon_write(abandoned(leased, rolled_back, rolled_back ? std::nullopt : std::optional(next_version)));
    return stored;
  }
  return Unit{};
}

}  // namespace ombrix::spreadsheet_host
