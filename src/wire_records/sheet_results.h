#pragma once
// Results of the sheet read, edit, chunked save, CSV and clipboard commands.
// Write them with result_json_text(); keys come in member order and an
// absent optional member is left out. Grids are lists of rows, each a list of
// cells in column order; a cell held as a JSON value is written as held.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error_envelope.h"
#include "core/json_writer.h"
#include "wire_records/result_writing.h"
#include "wire_records/save_inputs.h"
#include "wire_records/sheet_properties.h"
#include "wire_records/workbook_records.h"
#include "wire_records/sheet_states.h"

namespace ombrix {

using JsonGrid = std::vector<std::vector<nlohmann::json>>;
using TextGrid = std::vector<std::vector<std::string>>;

// brisko_sheets_range_read.
struct RangeReadResult {
  std::string workbook_id;
  std::string sheet_id;
  std::string range;
  JsonGrid values;
  std::optional<TextGrid> display_texts;
  std::optional<JsonGrid> styles;
  std::optional<JsonGrid> formulas;
  std::optional<std::vector<BriskoSheetsCellArea>> merges;
  std::optional<std::vector<BriskoSheetsRowProperty>> rows;
  std::int64_t content_version = 0;
  std::optional<bool> can_undo;
  std::optional<bool> can_redo;
};

// brisko_sheets_read_formula_cells.
struct FormulaCellsResult {
  std::string workbook_id;
  std::string sheet_id;
  std::string range;
  std::vector<FormulaCell> cells;
  bool indexing_complete = false;
  bool truncated = false;
  std::int64_t content_version = 0;
};

// brisko_sheets_edits_apply.
struct EditsApplyResult {
  std::string workbook_id;
  std::string operation_id;
  std::int64_t workbook_version = 0;
  bool applied = false;
  std::optional<bool> can_undo;
  std::optional<bool> can_redo;
};

// One step of brisko_sheets_save; the save protocol decides which optional
// members a step fills.
struct SheetsSaveResult {
  std::string workbook_id;
  std::string operation_id;
  BriskoSheetsSavePhase phase = BriskoSheetsSavePhase::Begin;
  std::optional<PackageManifest> manifest;
  std::optional<BriskoSheetsEntryChunk> chunk;
  std::optional<std::int32_t> chunks_received;
  std::optional<bool> saved;
  std::optional<std::int64_t> workbook_version;
  std::optional<std::int64_t> content_version;
};

// One step of brisko_sheets_save_as: the save step's keys plus "canceled"
// (one "l"), written right after "saved".
struct SheetsSaveAsResult {
  std::string workbook_id;
  std::string operation_id;
  BriskoSheetsSavePhase phase = BriskoSheetsSavePhase::Begin;
  std::optional<PackageManifest> manifest;
  std::optional<BriskoSheetsEntryChunk> chunk;
  std::optional<std::int32_t> chunks_received;
  std::optional<bool> saved;
  std::optional<bool> canceled;
  std::optional<std::int64_t> workbook_version;
  std::optional<std::int64_t> content_version;
};

// brisko_sheets_export_csv.
struct CsvExportResult {
  bool exported = false;
  std::optional<std::string> file_name;
  std::optional<std::int64_t> byte_length;
  std::optional<std::int64_t> session_version;
  std::optional<ErrorEnvelope> error;
};

// brisko_sheets_import_csv.
struct CsvImportResult {
  WorkbookSummary workbook;
  std::int64_t content_version = 0;
  std::vector<SheetDescription> sheets;
};

// brisko_sheets_clipboard_parse.
struct ClipboardParseResult {
  std::int32_t rows = 0;
  std::int32_t cols = 0;
  TextGrid values;
  std::vector<nlohmann::json> operations;
};

// The one operation of a clipboard parse: {"range", "tsv", "type":
// "range.write"}, "range" being null without a target range.
nlohmann::json clipboard_write_operation(const std::optional<std::string>& target_range,
                                         const std::string& tsv);

// brisko_sheets_clipboard_format. `byte_length` is the UTF-8 length of
// `text`.
struct ClipboardFormatResult {
  std::string text;
  std::int32_t byte_length = 0;
};

void write_json(JsonWriter& writer, const RangeReadResult& result);
void write_json(JsonWriter& writer, const FormulaCellsResult& result);
void write_json(JsonWriter& writer, const EditsApplyResult& result);
void write_json(JsonWriter& writer, const SheetsSaveResult& result);
void write_json(JsonWriter& writer, const SheetsSaveAsResult& result);
void write_json(JsonWriter& writer, const CsvExportResult& result);
void write_json(JsonWriter& writer, const CsvImportResult& result);
void write_json(JsonWriter& writer, const ClipboardParseResult& result);
void write_json(JsonWriter& writer, const ClipboardFormatResult& result);

}  // namespace ombrix
