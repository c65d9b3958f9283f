/*
 * Reads and writes the column, row, freeze pane and cell area records of a sheet. Each record has
 * a key table for reading and a write_json overload for writing, and the two list the same keys in
 * the same order. They are separate lists, so a new member has to be added to both or it is lost
 * in one direction. The overloads are what write_value falls back on when one of these records is
 * nested in a larger result. A further function turns the engine's loosely held freeze value into
 * the typed pane.
 */
#include "wire_records/sheet_properties.h"

#include "wire_records/result_writing.h"

namespace ombrix {

const RecordSpec<BriskoSheetsColumnWidth>& BriskoSheetsColumnWidth::record_spec() {
  using R = BriskoSheetsColumnWidth;
  // The two column bounds and the hidden flag must be present; the other members may be missing
  // and then stay empty, which keeps "not set" apart from zero or false.
  static const RecordSpec<R> spec{"BriskoSheetsColumnWidth",
                                  {required_field<&R::start_column>("startColumn"),
                                   required_field<&R::end_column>("endColumn"),
                                   optional_field<&R::width>("width"),
                                   required_field<&R::hidden>("hidden"),
                                   optional_field<&R::outline_level>("outlineLevel"),
                                   optional_field<&R::collapsed>("collapsed"),
                                   optional_field<&R::style_index>("styleIndex")}};
  return spec;
}

const RecordSpec<BriskoSheetsRowProperty>& BriskoSheetsRowProperty::record_spec() {
  using R = BriskoSheetsRowProperty;
  static const RecordSpec<R> spec{"BriskoSheetsRowProperty",
                                  {required_field<&R::row>("row"),
                                   optional_field<&R::height>("height"),
                                   optional_field<&R::custom_height>("customHeight"),
                                   required_field<&R::hidden>("hidden"),
                                   optional_field<&R::outline_level>("outlineLevel"),
                                   optional_field<&R::collapsed>("collapsed")}};
  return spec;
}

const RecordSpec<BriskoSheetsFreezePane>& BriskoSheetsFreezePane::record_spec() {
  using R = BriskoSheetsFreezePane;
  static const RecordSpec<R> spec{"BriskoSheetsFreezePane",
                                  {required_field<&R::frozen_columns>("frozenColumns"),
                                   required_field<&R::frozen_rows>("frozenRows")}};
  return spec;
}

const RecordSpec<BriskoSheetsCellArea>& BriskoSheetsCellArea::record_spec() {
  using R = BriskoSheetsCellArea;
  static const RecordSpec<R> spec{"BriskoSheetsCellArea",
                                  {required_field<&R::start_row>("startRow"),
                                   required_field<&R::start_column>("startColumn"),
                                   required_field<&R::end_row>("endRow"),
                                   required_field<&R::end_column>("endColumn")}};
  return spec;
}

// Gives no pane both when the engine holds no value and when the value does not read as a pane, so
// a caller cannot tell these apart. For example, {"frozenColumns":1} gives nothing, because
// frozenRows is required too.
std::optional<BriskoSheetsFreezePane> freeze_pane_from_engine(
    const std::optional<nlohmann::json>& freeze) {
  if (!freeze) return std::nullopt;
  auto read = from_json_value<BriskoSheetsFreezePane>(*freeze);
  if (!read) return std::nullopt;
  // The read result is a local that is not used again, so the pane is moved out of it.
  return std::move(read).value();
}

// Columns 2 to 4, not hidden and with nothing else set, become
// {"startColumn":2,"endColumn":4,"hidden":false}. Unset members are left out, not written as null.
void write_json(JsonWriter& writer, const BriskoSheetsColumnWidth& columns) {
  writer.begin_object();
  write_member(writer, "startColumn", columns.start_column);
  write_member(writer, "endColumn", columns.end_column);
  write_optional_member(writer, "width", columns.width);
  write_member(writer, "hidden", columns.hidden);
  write_optional_member(writer, "outlineLevel", columns.outline_level);
  write_optional_member(writer, "collapsed", columns.collapsed);
  write_optional_member(writer, "styleIndex", columns.style_index);
  writer.end_object();
}

// The hidden flag is written even when false, since the table above requires it on reading; an
// unset height leaves no key.
void write_json(JsonWriter& writer, const BriskoSheetsRowProperty& row) {
  writer.begin_object();
  write_member(writer, "row", row.row);
  write_optional_member(writer, "height", row.height);
  write_optional_member(writer, "customHeight", row.custom_height);
  write_member(writer, "hidden", row.hidden);
  write_optional_member(writer, "outlineLevel", row.outline_level);
  write_optional_member(writer, "collapsed", row.collapsed);
  writer.end_object();
}

void write_json(JsonWriter& writer, const BriskoSheetsFreezePane& pane) {
  writer.begin_object();
  write_member(writer, "frozenColumns", pane.frozen_columns);
  write_member(writer, "frozenRows", pane.frozen_rows);
  writer.end_object();
}

// Rows come before columns in both the start and the end pair, matching the places in the table's
// array form.
void write_json(JsonWriter& writer, const BriskoSheetsCellArea& area) {
  writer.begin_object();
  write_member(writer, "startRow", area.start_row);
  write_member(writer, "startColumn", area.start_column);
  write_member(writer, "endRow", area.end_row);
  write_member(writer, "endColumn", area.end_column);
  writer.end_object();
}

}  // namespace ombrix
