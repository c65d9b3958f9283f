/*
 * Ties the JSON keys of the engine's answers to the members of the record structs, and offers
 * plain functions that read single values or lists of them. Each record_spec() names its record
 * and lists its keys, marked as required or defaulted, and the generic reader works from such
 * specs. The functions at the end only pick the type for read_value and pass its Result on, with
 * either the value or a RecordReadError. The specs are the one state kept here, and callers get
 * them as const references.
 */
#include "wire_records/engine_records.h"

namespace ombrix {

// Only id, name and index are marked required; the size, layout and display keys are defaulted.
// The compiler checks the member pointer of a field but not its key text, so a misspelt member
// fails to build while a misspelt key builds and simply names another key. Renaming a member
// leaves the wire key as it is.
const RecordSpec<EngineSheetInfo>& EngineSheetInfo::record_spec() {
  using R = EngineSheetInfo;
  // A function-local static is built on the first call, once even when threads race for it, and
  // lives on to the end of the program, so the returned reference stays valid. The other specs
  // here are held the same way.
  static const RecordSpec<R> spec{
      "EngineSheetInfo",
      {required_field<&R::id>("id"), required_field<&R::name>("name"),
       required_field<&R::index>("index"), defaulted_field<&R::row_count>("rowCount"),
       defaulted_field<&R::column_count>("columnCount"),
       defaulted_field<&R::column_widths>("columnWidths"),
       defaulted_field<&R::default_row_height>("defaultRowHeight"),
       defaulted_field<&R::default_row_height_fixed>("defaultRowHeightFixed"),
       defaulted_field<&R::default_column_width>("defaultColumnWidth"),
       defaulted_field<&R::base_column_width>("baseColumnWidth"),
       defaulted_field<&R::freeze>("freeze"), defaulted_field<&R::hidden>("hidden"),
       defaulted_field<&R::tab_color>("tabColor"),
       defaulted_field<&R::show_grid_lines>("showGridLines"),
       defaulted_field<&R::show_formulas>("showFormulas"),
       defaulted_field<&R::show_row_col_headers>("showRowColHeaders"),
       defaulted_field<&R::right_to_left>("rightToLeft")}};
  return spec;
}

// All five keys are required. revision, canUndo and canRedo appear under the same names in the
// apply and history results, so a change to one of these keys concerns three specs.
const RecordSpec<EngineOpenResult>& EngineOpenResult::record_spec() {
  using R = EngineOpenResult;
  static const RecordSpec<R> spec{"EngineOpenResult",
                                  {required_field<&R::session_id>("sessionId"),
                                   required_field<&R::revision>("revision"),
                                   required_field<&R::sheets>("sheets"),
                                   required_field<&R::can_undo>("canUndo"),
                                   required_field<&R::can_redo>("canRedo")}};
  return spec;
}

// The counts, the revision and the undo flags are required; warnings and journalPushed are
// defaulted, so code that uses those two must cope with their default values.
const RecordSpec<EngineApplyResult>& EngineApplyResult::record_spec() {
  using R = EngineApplyResult;
  static const RecordSpec<R> spec{"EngineApplyResult",
                                  {required_field<&R::revision>("revision"),
                                   required_field<&R::affected_cells>("affectedCells"),
                                   required_field<&R::applied_operations>("appliedOperations"),
                                   required_field<&R::can_undo>("canUndo"),
                                   required_field<&R::can_redo>("canRedo"),
                                   defaulted_field<&R::warnings>("warnings"),
                                   defaulted_field<&R::journal_pushed>("journalPushed")}};
  return spec;
}

// Position, shown text and isFormula are required, the rest defaulted. A cell such as
// {"sheet":0,"row":2,"column":1,"formatted":"7","isFormula":false} therefore names every required
// key. isFormula and formula are separate fields, and the spec does not tie one to the other.
const RecordSpec<EngineReadCell>& EngineReadCell::record_spec() {
  using R = EngineReadCell;
  static const RecordSpec<R> spec{
      "EngineReadCell",
      {required_field<&R::sheet>("sheet"), required_field<&R::row>("row"),
       required_field<&R::column>("column"), required_field<&R::formatted>("formatted"),
       defaulted_field<&R::number>("number"), required_field<&R::is_formula>("isFormula"),
       defaulted_field<&R::formula>("formula"), defaulted_field<&R::style>("style"),
       defaulted_field<&R::value>("value"), defaulted_field<&R::kind>("kind")}};
  return spec;
}

// Only revision and cells are required. The filter, merges, rows and default style are defaulted,
// so an answer with cells alone has every required key.
const RecordSpec<EngineReadResult>& EngineReadResult::record_spec() {
  using R = EngineReadResult;
  static const RecordSpec<R> spec{"EngineReadResult",
                                  {required_field<&R::revision>("revision"),
                                   required_field<&R::cells>("cells"),
                                   defaulted_field<&R::filter>("filter"),
                                   defaulted_field<&R::merges>("merges"),
                                   defaulted_field<&R::rows>("rows"),
                                   defaulted_field<&R::default_style>("defaultStyle")}};
  return spec;
}

// The part of EngineApplyResult that concerns revision and undo state, without its counts; no key
// here is defaulted.
const RecordSpec<EngineHistoryResult>& EngineHistoryResult::record_spec() {
  using R = EngineHistoryResult;
  static const RecordSpec<R> spec{"EngineHistoryResult",
                                  {required_field<&R::revision>("revision"),
                                   required_field<&R::can_undo>("canUndo"),
                                   required_field<&R::can_redo>("canRedo")}};
  return spec;
}

// exported and entryCount are required, while the finer breakdown of entries and worksheet pieces
// is defaulted. A defaulted value there does not by itself show that the engine sent one.
const RecordSpec<EngineExportArchiveResult>& EngineExportArchiveResult::record_spec() {
  using R = EngineExportArchiveResult;
  static const RecordSpec<R> spec{"EngineExportArchiveResult",
                                  {required_field<&R::exported>("exported"),
                                   required_field<&R::entry_count>("entryCount"),
                                   defaulted_field<&R::replaced_entries>("replacedEntries"),
                                   defaulted_field<&R::added_entries>("addedEntries"),
                                   defaulted_field<&R::preserved_entries>("preservedEntries"),
                                   defaulted_field<&R::worksheet_pieces>("worksheetPieces")}};
  return spec;
}

// No key is required, so {"bold":true} and even {} lack nothing the spec asks for. Code that uses
// a style must handle each attribute at its default.
const RecordSpec<EngineScanStyle>& EngineScanStyle::record_spec() {
  using R = EngineScanStyle;
  static const RecordSpec<R> spec{"EngineScanStyle",
                                  {defaulted_field<&R::schema>("schema"),
                                   defaulted_field<&R::bold>("bold"),
                                   defaulted_field<&R::italic>("italic"),
                                   defaulted_field<&R::font_size>("fontSize"),
                                   defaulted_field<&R::font_family>("fontFamily"),
                                   defaulted_field<&R::text_color>("textColor"),
                                   defaulted_field<&R::background_color>("backgroundColor"),
                                   defaulted_field<&R::horizontal_align>("horizontalAlign"),
                                   defaulted_field<&R::vertical_align>("verticalAlign"),
                                   defaulted_field<&R::wrap>("wrap"),
                                   defaulted_field<&R::border>("border"),
                                   defaulted_field<&R::number_format>("numberFormat")}};
  return spec;
}

// All three keys are required, so a width comes with both ends of its column span. The spec itself
// sets no order between startColumn and endColumn.
const RecordSpec<EngineScanColumn>& EngineScanColumn::record_spec() {
  using R = EngineScanColumn;
  static const RecordSpec<R> spec{"EngineScanColumn",
                                  {required_field<&R::start_column>("startColumn"),
                                   required_field<&R::end_column>("endColumn"),
                                   required_field<&R::width>("width")}};
  return spec;
}

// Both axes are required: a freeze of rows alone still has to name frozenColumns.
const RecordSpec<EngineScanFreeze>& EngineScanFreeze::record_spec() {
  using R = EngineScanFreeze;
  static const RecordSpec<R> spec{"EngineScanFreeze",
                                  {required_field<&R::frozen_columns>("frozenColumns"),
                                   required_field<&R::frozen_rows>("frozenRows")}};
  return spec;
}

// Like EngineReadResult it requires revision and cells only. The style table, merges, row and
// column data and the freeze are defaulted. The column data goes by the key "cols" here, not by
// the "columnWidths" of EngineSheetInfo.
const RecordSpec<EngineStyleScanResult>& EngineStyleScanResult::record_spec() {
  using R = EngineStyleScanResult;
  static const RecordSpec<R> spec{"EngineStyleScanResult",
                                  {required_field<&R::revision>("revision"),
                                   required_field<&R::cells>("cells"),
                                   defaulted_field<&R::style_table>("styleTable"),
                                   defaulted_field<&R::merges>("merges"),
                                   defaulted_field<&R::rows>("rows"),
                                   defaulted_field<&R::cols>("cols"),
                                   defaulted_field<&R::freeze>("freeze")}};
  return spec;
}

// Reads one entry, where read_style_cell_entries takes an array of them. A failure comes back in
// the Result, so the caller must test it before taking the value.
Result<StyleCellEntry, RecordReadError> read_style_cell_entry(const nlohmann::json& entry) {
  return read_value<StyleCellEntry>(entry);
}

// The Result holds either the whole list or one error, so a caller does not get the entries that
// came before a bad one.
Result<std::vector<StyleCellEntry>, RecordReadError> read_style_cell_entries(
    const nlohmann::json& array) {
  return read_value<std::vector<StyleCellEntry>>(array);
}

// The elements stay raw JSON, so their shape is not judged here; the caller has to check each one
// before using it as a record.
Result<std::vector<nlohmann::json>, RecordReadError> read_json_value_list(
    const nlohmann::json& array) {
  return read_value<std::vector<nlohmann::json>>(array);
}

Result<std::vector<std::string>, RecordReadError> read_text_list(const nlohmann::json& array) {
  return read_value<std::vector<std::string>>(array);
}

// Takes the bare array of cells, without the object that carries the revision in EngineReadResult.
// A caller that needs the revision must get it elsewhere.
Result<std::vector<EngineReadCell>, RecordReadError> read_engine_read_cells(
    const nlohmann::json& array) {
  return read_value<std::vector<EngineReadCell>>(array);
}

// EngineScanStyle has no required key, so an empty object in the array is not refused for a
// missing one.
Result<std::vector<EngineScanStyle>, RecordReadError> read_engine_scan_styles(
    const nlohmann::json& array) {
  return read_value<std::vector<EngineScanStyle>>(array);
}

Result<std::vector<EngineSheetInfo>, RecordReadError> read_engine_sheet_infos(
    const nlohmann::json& array) {
  return read_value<std::vector<EngineSheetInfo>>(array);
}

// Takes column spans on their own, apart from a whole EngineStyleScanResult; the keys of an
// element are those of EngineScanColumn::record_spec().
Result<std::vector<EngineScanColumn>, RecordReadError> read_engine_scan_columns(
    const nlohmann::json& array) {
  return read_value<std::vector<EngineScanColumn>>(array);
}

}  // namespace ombrix
