#pragma once
// Records the Sheets app receives about workbooks and their editing
// sessions: the workbook summary, the sheet description, the pieces of the
// chunked save (entry chunk, package manifest), formula cells, the results of
// the workbook and sheet-session commands and the payloads of the two
// workbook events. Write any of them with result_json_text() or, nested,
// write_json(); keys come in the order of the members below and an absent
// optional member is left out.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "wire_records/document_states.h"
#include "wire_records/engine_records.h"
#include "wire_records/result_writing.h"
#include "wire_records/save_inputs.h"
#include "wire_records/sheet_properties.h"
#include "wire_records/sheet_states.h"

namespace ombrix {

struct WorkbookSummary {
  std::string workbook_id;
  std::string display_name;
  std::int64_t workbook_version = 0;
  std::string updated_at;
  std::optional<WorkbookSaveState> save_state;

  bool operator==(const WorkbookSummary&) const = default;
};

// One sheet of a workbook. A plain sheet without stored properties has only
// the first four keys.
struct SheetDescription {
  std::string id;
  std::string name;
  std::int32_t row_count = 0;
  std::int32_t column_count = 0;
  std::optional<std::vector<BriskoSheetsColumnWidth>> column_widths;
  std::optional<double> default_row_height;
  std::optional<bool> default_row_height_fixed;
  std::optional<double> default_column_width;
  std::optional<double> base_column_width;
  std::optional<BriskoSheetsFreezePane> freeze;
  std::optional<bool> hidden;
  std::optional<std::string> tab_color;
  std::optional<bool> show_grid_lines;
  std::optional<bool> show_formulas;
  std::optional<bool> show_row_col_headers;
  std::optional<bool> right_to_left;

  bool operator==(const SheetDescription&) const = default;
};

// The sheets reported after opening a workbook from an XLSX file: the
// engine's sheets in its order, each with only its id and name and the fixed
// extent of 1000 rows by 26 columns, whatever its used range.
std::vector<SheetDescription> sheet_descriptions_from_engine(
    std::span<const EngineSheetInfo> sheets);

// The package entries at the start of a save; `entry_byte_lengths` holds one
// length per name, in the same order.
struct PackageManifest {
  std::vector<std::string> entry_names;
  std::vector<std::uint64_t> entry_byte_lengths;
  std::string source_sha256;

  bool operator==(const PackageManifest&) const = default;
};

struct FormulaCell {
  std::string cell;
  std::string formula;
  nlohmann::json value;  // written as held

  bool operator==(const FormulaCell&) const = default;
};

// workbook_list.
struct WorkbookListResult {
  std::vector<WorkbookSummary> workbooks;
};

// workbook_open.
struct WorkbookOpenResult {
  WorkbookSummary workbook;
  bool session_ready = false;
};

// workbook_create and workbook_rename.
struct WorkbookResult {
  WorkbookSummary workbook;
};

// workbook_delete.
struct WorkbookDeleteResult {
  std::string workbook_id;
};

// workbook_delete_prepare (exactly these two keys).
struct WorkbookDeletePrepareResult {
  std::string confirmation_handle;
  std::int32_t expires_in_secs = 0;
};

// brisko_sheets_session_open: the whole state of an editing session.
struct SheetsSessionOpenResult {
  std::string workbook_id;
  WorkbookSummary workbook;
  bool session_ready = false;
  std::int64_t content_version = 0;
  SheetsEngineId engine = SheetsEngineId::BriskoXlsx;
  bool file_session_ready = false;
  bool has_authoritative_version = false;
  bool recovery_draft_available = false;
  bool recovery_draft_restorable = false;
  std::optional<std::string> active_sheet_id;
  bool ai_write_paused = false;
  bool ai_write_active = false;
  std::optional<AiWriteStopPhase> phase;
  std::vector<SheetDescription> sheets;  // always written, possibly []
  std::optional<bool> can_undo;
  std::optional<bool> can_redo;
};

// brisko_sheets_session_close.
struct SheetsSessionCloseResult {
  std::string workbook_id;
  bool closed = false;
};

// brisko_sheets_session_update.
struct SheetsSessionUpdateResult {
  std::string workbook_id;
  DocumentSessionState state = DocumentSessionState::Dirty;
};

// brisko_sheets_ai_write_stop.
struct AiWriteStopResult {
  std::string workbook_id;
  bool paused = false;
  std::optional<std::string> cycle_id;
  std::optional<AiWriteStopPhase> phase;
  std::optional<std::int64_t> cutoff_seq;
  std::optional<std::int32_t> cancelled_count;
};

// Payload of "brisko-sheets-content-updated".
struct SheetsContentUpdated {
  std::string workbook_id;
  std::string operation_id;
  std::int64_t content_version = 0;
};

// Payload of "brisko-sheets-external-change".
struct SheetsExternalChange {
  std::string workbook_id;
  std::int64_t content_version = 0;
  SheetsChangeKind kind = SheetsChangeKind::ExternalWrite;
  std::optional<std::string> sheet_id;
};

void write_json(JsonWriter& writer, const WorkbookSummary& summary);
void write_json(JsonWriter& writer, const SheetDescription& sheet);
void write_json(JsonWriter& writer, const BriskoSheetsEntryChunk& chunk);
void write_json(JsonWriter& writer, const PackageManifest& manifest);
void write_json(JsonWriter& writer, const FormulaCell& cell);
void write_json(JsonWriter& writer, const WorkbookListResult& result);
void write_json(JsonWriter& writer, const WorkbookOpenResult& result);
void write_json(JsonWriter& writer, const WorkbookResult& result);
void write_json(JsonWriter& writer, const WorkbookDeleteResult& result);
void write_json(JsonWriter& writer, const WorkbookDeletePrepareResult& result);
void write_json(JsonWriter& writer, const SheetsSessionOpenResult& result);
void write_json(JsonWriter& writer, const SheetsSessionCloseResult& result);
void write_json(JsonWriter& writer, const SheetsSessionUpdateResult& result);
void write_json(JsonWriter& writer, const AiWriteStopResult& result);
void write_json(JsonWriter& writer, const SheetsContentUpdated& payload);
void write_json(JsonWriter& writer, const SheetsExternalChange& payload);

}  // namespace ombrix
