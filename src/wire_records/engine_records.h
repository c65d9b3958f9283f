#pragma once
// Records read from the `result` of the spreadsheet engine's replies: the
// session results (open, apply, read, history, export), the sheet
// description inside the open result and the style scan of one sheet. They
// are only read, never written. Unknown keys are skipped, so the engine may
// send more than listed. Read each with from_json_value<T>() (an object by
// key, an array by position); fields described as defaulted may be left off
// the end of the array form, every other position must be there (null for
// an absent optional). The engine host replaces any refusal with a message
// of its own.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/record_reader.h"
#include "wire_records/spreadsheet_params.h"

namespace ombrix {

// One sheet as the engine describes it in its open result. `row_count` and
// `column_count` default to 0 (null refused); the fields after them default
// to none. `column_widths` and `freeze` are kept in the engine's own shape.
struct EngineSheetInfo {
  std::string id;
  std::string name;
  std::uint32_t index = 0;
  std::int32_t row_count = 0;
  std::int32_t column_count = 0;
  std::optional<std::vector<nlohmann::json>> column_widths;
  std::optional<double> default_row_height;
  std::optional<bool> default_row_height_fixed;
  std::optional<double> default_column_width;
  std::optional<double> base_column_width;
  std::optional<nlohmann::json> freeze;
  std::optional<bool> hidden;
  std::optional<std::string> tab_color;
  std::optional<bool> show_grid_lines;
  std::optional<bool> show_formulas;
  std::optional<bool> show_row_col_headers;
  std::optional<bool> right_to_left;

  static const RecordSpec<EngineSheetInfo>& record_spec();
  bool operator==(const EngineSheetInfo&) const = default;
};

// "engine_open": the session opened for a workbook file.
struct EngineOpenResult {
  std::string session_id;
  std::uint64_t revision = 0;
  std::vector<EngineSheetInfo> sheets;
  bool can_undo = false;
  bool can_redo = false;

  static const RecordSpec<EngineOpenResult>& record_spec();
  bool operator==(const EngineOpenResult&) const = default;
};

// "engine_apply". `warnings` defaults to empty (null refused);
// `journal_pushed` defaults to none.
struct EngineApplyResult {
  std::uint64_t revision = 0;
  std::uint64_t affected_cells = 0;
  std::uint64_t applied_operations = 0;
  bool can_undo = false;
  bool can_redo = false;
  std::vector<std::string> warnings;
  std::optional<bool> journal_pushed;

  static const RecordSpec<EngineApplyResult>& record_spec();
  bool operator==(const EngineApplyResult&) const = default;
};

// One cell of a read result. `number`, `formula`, `style` and `value` default
// to none (a null `value` holds no value at all, not a JSON null); `kind`
// defaults to the empty text (null refused).
struct EngineReadCell {
  std::string sheet;
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  std::string formatted;
  std::optional<double> number;
  bool is_formula = false;
  std::optional<std::string> formula;
  std::optional<nlohmann::json> style;
  std::optional<nlohmann::json> value;
  std::string kind;

  static const RecordSpec<EngineReadCell>& record_spec();
  bool operator==(const EngineReadCell&) const = default;
};

// "engine_read". The three free-form members default to none.
struct EngineReadResult {
  std::uint64_t revision = 0;
  std::vector<EngineReadCell> cells;
  std::optional<nlohmann::json> filter;
  std::optional<std::vector<nlohmann::json>> merges;
  std::optional<std::vector<nlohmann::json>> rows;
  std::optional<nlohmann::json> default_style;  // a cell of the default format's style

  static const RecordSpec<EngineReadResult>& record_spec();
  bool operator==(const EngineReadResult&) const = default;
};

// "engine_history" (undo or redo).
struct EngineHistoryResult {
  std::uint64_t revision = 0;
  bool can_undo = false;
  bool can_redo = false;

  static const RecordSpec<EngineHistoryResult>& record_spec();
  bool operator==(const EngineHistoryResult&) const = default;
};

// "engine_export_archive". The three entry lists default to empty (null
// refused).
struct EngineExportArchiveResult {
  bool exported = false;
  std::uint64_t entry_count = 0;
  std::vector<std::string> replaced_entries;
  std::vector<std::string> added_entries;
  std::vector<std::string> preserved_entries;
  // Each worksheet entry written from the model, by name: its compressed
  // pieces in order, [bytes] for a head or tail, [bytes, first row, last
  // row] for a run of rows. Read by the proof of the export.
  std::optional<nlohmann::json> worksheet_pieces;

  static const RecordSpec<EngineExportArchiveResult>& record_spec();
  bool operator==(const EngineExportArchiveResult&) const = default;
};

// A scanned style's border (EngineScanBorder, of EngineScanEdge sides) is
// the edit style's border record with the engine's style texts; every side
// defaults to none, so an array of 0 to 4 elements reads.

// One distinct style of a scan. Every field defaults: `schema` to 0 (null
// refused), the others to none, so an array of 0 to 12 elements reads.
struct EngineScanStyle {
  std::uint32_t schema = 0;
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<double> font_size;
  std::optional<std::string> font_family;
  std::optional<std::string> text_color;
  std::optional<std::string> background_color;
  std::optional<std::string> horizontal_align;
  std::optional<std::string> vertical_align;
  std::optional<bool> wrap;
  std::optional<EngineScanBorder> border;
  std::optional<std::string> number_format;

  static const RecordSpec<EngineScanStyle>& record_spec();
  bool operator==(const EngineScanStyle&) const = default;
};

// A run of zero-based columns, both ends included, of one width.
struct EngineScanColumn {
  std::uint32_t start_column = 0;
  std::uint32_t end_column = 0;
  double width = 0;

  static const RecordSpec<EngineScanColumn>& record_spec();
  bool operator==(const EngineScanColumn&) const = default;
};

struct EngineScanFreeze {
  std::uint32_t frozen_columns = 0;
  std::uint32_t frozen_rows = 0;

  static const RecordSpec<EngineScanFreeze>& record_spec();
  bool operator==(const EngineScanFreeze&) const = default;
};

// A scanned cell: zero-based row, column and position of its style in the
// style table (a position past the table's end points to no style).
using StyleCellEntry = std::array<std::uint32_t, 3>;

// "engine_style_scan". `style_table` defaults to empty (null refused); the
// layout members default to none (which is not the same as empty).
struct EngineStyleScanResult {
  std::uint64_t revision = 0;
  std::vector<StyleCellEntry> cells;
  std::vector<EngineScanStyle> style_table;
  std::optional<std::vector<nlohmann::json>> merges;
  std::optional<std::vector<nlohmann::json>> rows;
  std::optional<std::vector<EngineScanColumn>> cols;
  std::optional<EngineScanFreeze> freeze;

  static const RecordSpec<EngineStyleScanResult>& record_spec();
  bool operator==(const EngineStyleScanResult&) const = default;
};

// List readers over a JSON array: elements in order, the first refused
// element refusing the list; a non-array is refused with "invalid type: …,
// expected a sequence".
Result<StyleCellEntry, RecordReadError> read_style_cell_entry(const nlohmann::json& entry);
Result<std::vector<StyleCellEntry>, RecordReadError> read_style_cell_entries(
    const nlohmann::json& array);
Result<std::vector<nlohmann::json>, RecordReadError> read_json_value_list(
    const nlohmann::json& array);
Result<std::vector<std::string>, RecordReadError> read_text_list(const nlohmann::json& array);
Result<std::vector<EngineReadCell>, RecordReadError> read_engine_read_cells(
    const nlohmann::json& array);
Result<std::vector<EngineScanStyle>, RecordReadError> read_engine_scan_styles(
    const nlohmann::json& array);
Result<std::vector<EngineSheetInfo>, RecordReadError> read_engine_sheet_infos(
    const nlohmann::json& array);
Result<std::vector<EngineScanColumn>, RecordReadError> read_engine_scan_columns(
    const nlohmann::json& array);

}  // namespace ombrix
