/*
 * Turns workbook and sheet-session records into JSON and builds the sheet list reported for an
 * opened workbook. Each write_json overload opens and closes one object in the same call, so a
 * record can stand alone or be the value of a member in a larger one, as a workbook summary does
 * inside an open result. The order of the calls is the order of the keys. write_member is used for
 * keys that are always present, write_optional_member for those that may be missing; no overload
 * checks the values it writes.
 */
#include "wire_records/workbook_records.h"

namespace ombrix {

namespace {

// The extent reported for every sheet of a workbook opened from an XLSX file
// (columns A to Z), independent of the sheet's used range.
constexpr std::int32_t kOpenedSheetRows = 1000;
constexpr std::int32_t kOpenedSheetColumns = 26;

}  // namespace

// Copies id and name and leaves the optional properties unset, so a sheet with id "s1" and name
// "Data" is later written as `{"id":"s1","name":"Data","rowCount":1000,"columnCount":26}`. An
// empty span gives an empty vector.
std::vector<SheetDescription> sheet_descriptions_from_engine(
    std::span<const EngineSheetInfo> sheets) {
  std::vector<SheetDescription> descriptions;
  descriptions.reserve(sheets.size());
  for (const auto& sheet : sheets) {
    SheetDescription description;
    description.id = sheet.id;
    description.name = sheet.name;
    description.row_count = kOpenedSheetRows;
    description.column_count = kOpenedSheetColumns;
    // The description is local to this pass of the loop, so its strings can be moved out; the
    // engine's sheets are const and stay unchanged.
    descriptions.push_back(std::move(description));
  }
  return descriptions;
}

void write_json(JsonWriter& writer, const WorkbookSummary& summary) {
  writer.begin_object();
  write_member(writer, "workbookId", summary.workbook_id);
  write_member(writer, "displayName", summary.display_name);
  write_member(writer, "workbookVersion", summary.workbook_version);
  write_member(writer, "updatedAt", summary.updated_at);
  // Without a save state the object ends after `updatedAt`, so a reader of the JSON must accept
  // four keys as well as five.
  write_optional_member(writer, "saveState", summary.save_state);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetDescription& sheet) {
  writer.begin_object();
  write_member(writer, "id", sheet.id);
  write_member(writer, "name", sheet.name);
  write_member(writer, "rowCount", sheet.row_count);
  write_member(writer, "columnCount", sheet.column_count);
  // From here on a missing key means the property was not set, which differs from a set value of
  // false or 0: `hidden` holding false is written as `"hidden":false`, while an empty `hidden`
  // writes nothing.
  write_optional_member(writer, "columnWidths", sheet.column_widths);
  write_optional_member(writer, "defaultRowHeight", sheet.default_row_height);
  write_optional_member(writer, "defaultRowHeightFixed", sheet.default_row_height_fixed);
  write_optional_member(writer, "defaultColumnWidth", sheet.default_column_width);
  write_optional_member(writer, "baseColumnWidth", sheet.base_column_width);
  write_optional_member(writer, "freeze", sheet.freeze);
  write_optional_member(writer, "hidden", sheet.hidden);
  write_optional_member(writer, "tabColor", sheet.tab_color);
  write_optional_member(writer, "showGridLines", sheet.show_grid_lines);
  write_optional_member(writer, "showFormulas", sheet.show_formulas);
  write_optional_member(writer, "showRowColHeaders", sheet.show_row_col_headers);
  write_optional_member(writer, "rightToLeft", sheet.right_to_left);
  writer.end_object();
}

// Index, total and digest go out as held: the digest is not computed from `content` here, so
// whoever fills the chunk must keep them consistent.
void write_json(JsonWriter& writer, const BriskoSheetsEntryChunk& chunk) {
  writer.begin_object();
  write_member(writer, "name", chunk.name);
  write_member(writer, "chunkIndex", chunk.chunk_index);
  write_member(writer, "totalChunks", chunk.total_chunks);
  write_member(writer, "content", chunk.content);
  write_member(writer, "contentSha256", chunk.content_sha256);
  writer.end_object();
}

// The names and lengths become two parallel arrays matched by position: names `["a","b"]` with
// lengths `[10,20]` give "b" 20 bytes. Their sizes are not compared here, so the code that fills
// the manifest must keep them equal.
void write_json(JsonWriter& writer, const PackageManifest& manifest) {
  writer.begin_object();
  write_member(writer, "entryNames", manifest.entry_names);
  write_member(writer, "entryByteLengths", manifest.entry_byte_lengths);
  write_member(writer, "sourceSha256", manifest.source_sha256);
  writer.end_object();
}

void write_json(JsonWriter& writer, const FormulaCell& cell) {
  writer.begin_object();
  write_member(writer, "cell", cell.cell);
  write_member(writer, "formula", cell.formula);
  // A value that was never assigned is JSON null, and the key is still written, as `"value":null`.
  write_member(writer, "value", cell.value);
  writer.end_object();
}

void write_json(JsonWriter& writer, const WorkbookListResult& result) {
  writer.begin_object();
  // An empty registry still produces the `workbooks` key, with an empty array.
  write_member(writer, "workbooks", result.workbooks);
  writer.end_object();
}

void write_json(JsonWriter& writer, const WorkbookOpenResult& result) {
  writer.begin_object();
  write_member(writer, "workbook", result.workbook);
  write_member(writer, "sessionReady", result.session_ready);
  writer.end_object();
}

void write_json(JsonWriter& writer, const WorkbookResult& result) {
  writer.begin_object();
  write_member(writer, "workbook", result.workbook);
  writer.end_object();
}

void write_json(JsonWriter& writer, const WorkbookDeleteResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  writer.end_object();
}

void write_json(JsonWriter& writer, const WorkbookDeletePrepareResult& result) {
  writer.begin_object();
  write_member(writer, "confirmationHandle", result.confirmation_handle);
  write_member(writer, "expiresInSecs", result.expires_in_secs);
  writer.end_object();
}

// The workbook id appears twice, at the top level and inside the nested `workbook` object. The two
// come from separate members that are not compared, so the caller must set both to the same id.
void write_json(JsonWriter& writer, const SheetsSessionOpenResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "workbook", result.workbook);
  write_member(writer, "sessionReady", result.session_ready);
  write_member(writer, "contentVersion", result.content_version);
  write_member(writer, "engine", result.engine);
  write_member(writer, "fileSessionReady", result.file_session_ready);
  write_member(writer, "hasAuthoritativeVersion", result.has_authoritative_version);
  write_member(writer, "recoveryDraftAvailable", result.recovery_draft_available);
  write_member(writer, "recoveryDraftRestorable", result.recovery_draft_restorable);
  write_optional_member(writer, "activeSheetId", result.active_sheet_id);
  write_member(writer, "aiWritePaused", result.ai_write_paused);
  write_member(writer, "aiWriteActive", result.ai_write_active);
  write_optional_member(writer, "phase", result.phase);
  write_member(writer, "sheets", result.sheets);
  // Undo and redo are independent: `can_undo` set to true with `can_redo` empty gives
  // `"canUndo":true` and no `canRedo` key.
  write_optional_member(writer, "canUndo", result.can_undo);
  write_optional_member(writer, "canRedo", result.can_redo);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetsSessionCloseResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "closed", result.closed);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetsSessionUpdateResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  // `state` starts as Dirty in the record, so a result whose state was never assigned reports that
  // state rather than leaving the key out.
  write_member(writer, "state", result.state);
  writer.end_object();
}

// The four optional keys are decided one by one, so a result with just the first two members set
// is `{"workbookId":"w1","paused":true}`. A `cancelled_count` of 0 is still written, which keeps
// "none cancelled" apart from "no count given".
void write_json(JsonWriter& writer, const AiWriteStopResult& result) {
  writer.begin_object();
  write_member(writer, "workbookId", result.workbook_id);
  write_member(writer, "paused", result.paused);
  write_optional_member(writer, "cycleId", result.cycle_id);
  write_optional_member(writer, "phase", result.phase);
  write_optional_member(writer, "cutoffSeq", result.cutoff_seq);
  write_optional_member(writer, "cancelledCount", result.cancelled_count);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetsContentUpdated& payload) {
  writer.begin_object();
  write_member(writer, "workbookId", payload.workbook_id);
  write_member(writer, "operationId", payload.operation_id);
  write_member(writer, "contentVersion", payload.content_version);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SheetsExternalChange& payload) {
  writer.begin_object();
  write_member(writer, "workbookId", payload.workbook_id);
  write_member(writer, "contentVersion", payload.content_version);
  write_member(writer, "kind", payload.kind);
  // Without a sheet id the payload has three keys and names no sheet, so a receiver cannot count
  // on `sheetId` being there.
  write_optional_member(writer, "sheetId", payload.sheet_id);
  writer.end_object();
}

}  // namespace ombrix
