#pragma once
// Input records of the spreadsheet session, read, edit, clipboard, AI-write
// and CSV commands. Edit operations are read into engine operations here, at
// the door (EditorOperations); clipboard cells are kept as parsed JSON
// values, their reading belonging to the clipboard commands.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/document_states.h"
#include "wire_records/editor_operations.h"
#include "wire_records/record_reader.h"

namespace ombrix {

// brisko_sheets_session_open: a workbook, or the request to pick an XLSX
// file. Both keys may be left out (array form: 0 to 2 elements).
struct BriskoSheetsSessionOpenInput {
  std::optional<std::string> workbook_id;
  std::optional<bool> open_xlsx_dialog;

  static const RecordSpec<BriskoSheetsSessionOpenInput>& record_spec();
  bool operator==(const BriskoSheetsSessionOpenInput&) const = default;
};

// brisko_sheets_session_close. An absent `discard_unsaved` is not false.
struct BriskoSheetsSessionCloseInput {
  std::string workbook_id;
  std::optional<bool> discard_unsaved;

  static const RecordSpec<BriskoSheetsSessionCloseInput>& record_spec();
  bool operator==(const BriskoSheetsSessionCloseInput&) const = default;
};

// brisko_sheets_session_update.
struct BriskoSheetsSessionUpdateInput {
  std::string workbook_id;
  DocumentSessionState state = DocumentSessionState::Dirty;
  std::optional<std::int64_t> expected_workbook_version;

  static const RecordSpec<BriskoSheetsSessionUpdateInput>& record_spec();
  bool operator==(const BriskoSheetsSessionUpdateInput&) const = default;
};

// brisko_sheets_range_read. In the array form `sheet_id` must be given (null
// for none).
struct BriskoSheetsRangeReadInput {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::string range;

  static const RecordSpec<BriskoSheetsRangeReadInput>& record_spec();
  bool operator==(const BriskoSheetsRangeReadInput&) const = default;
};

// brisko_sheets_read_formula_cells. Same keys as the range read, but
// `sheet_id` carries a default; since `range` follows it, the array form
// still needs three elements.
struct BriskoSheetsFormulaCellsInput {
  std::string workbook_id;
  std::optional<std::string> sheet_id;
  std::string range;

  static const RecordSpec<BriskoSheetsFormulaCellsInput>& record_spec();
  bool operator==(const BriskoSheetsFormulaCellsInput&) const = default;
};

// brisko_sheets_ai_write_stop: pause (true) or resume (false) AI writes.
struct BriskoSheetsAiWriteStopInput {
  std::string workbook_id;
  bool paused = false;

  static const RecordSpec<BriskoSheetsAiWriteStopInput>& record_spec();
  bool operator==(const BriskoSheetsAiWriteStopInput&) const = default;
};

// brisko_sheets_edits_apply: one edit batch, its operations read as engine
// operations on arrival.
struct BriskoSheetsEditsApplyInput {
  std::string workbook_id;
  std::string operation_id;
  std::int64_t expected_workbook_version = 0;
  std::optional<std::string> sheet_id;
  EditorOperations operations;

  static const RecordSpec<BriskoSheetsEditsApplyInput>& record_spec();
  bool operator==(const BriskoSheetsEditsApplyInput&) const = default;
};

// brisko_sheets_clipboard_parse.
struct BriskoSheetsClipboardParseInput {
  std::string text;
  std::optional<std::string> target_range;

  static const RecordSpec<BriskoSheetsClipboardParseInput>& record_spec();
  bool operator==(const BriskoSheetsClipboardParseInput&) const = default;
};

// brisko_sheets_clipboard_format: rows of cells, each cell any JSON value;
// rows may be empty and of different lengths.
struct BriskoSheetsClipboardFormatInput {
  std::vector<std::vector<nlohmann::json>> values;

  static const RecordSpec<BriskoSheetsClipboardFormatInput>& record_spec();
  bool operator==(const BriskoSheetsClipboardFormatInput&) const = default;
};

// brisko_sheets_import_csv: CSV text, or the request to pick a CSV file, and
// an optional display name. All three may be left out.
struct BriskoSheetsImportCsvInput {
  std::optional<std::string> csv_text;
  std::optional<bool> from_open_dialog;
  std::optional<std::string> display_name;

  static const RecordSpec<BriskoSheetsImportCsvInput>& record_spec();
  bool operator==(const BriskoSheetsImportCsvInput&) const = default;
};

// brisko_sheets_export_csv.
struct BriskoSheetsExportCsvInput {
  std::string workbook_id;
  std::optional<std::string> suggested_file_name;

  static const RecordSpec<BriskoSheetsExportCsvInput>& record_spec();
  bool operator==(const BriskoSheetsExportCsvInput&) const = default;
};

}  // namespace ombrix
