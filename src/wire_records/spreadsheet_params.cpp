#include "wire_records/spreadsheet_params.h"

#include "wire_records/result_writing.h"

namespace ombrix {

const RecordSpec<Range>& Range::record_spec() {
  using R = Range;
  static const RecordSpec<R> spec{"Range",
                                  {required_field<&R::start_row>("startRow"),
                                   required_field<&R::start_col>("startCol"),
                                   required_field<&R::end_row>("endRow"),
                                   required_field<&R::end_col>("endCol")}};
  return spec;
}

const RecordSpec<BorderEdge>& BorderEdge::record_spec() {
  using R = BorderEdge;
  static const RecordSpec<R> spec{
      "BorderEdge", {required_field<&R::style>("style"), defaulted_field<&R::color>("color")}};
  return spec;
}

const RecordSpec<Border>& Border::record_spec() {
  using R = Border;
  static const RecordSpec<R> spec{"Border",
                                  {defaulted_field<&R::top>("top"),
                                   defaulted_field<&R::right>("right"),
                                   defaulted_field<&R::bottom>("bottom"),
                                   defaulted_field<&R::left>("left")}};
  return spec;
}

const RecordSpec<CellStyle>& CellStyle::record_spec() {
  using R = CellStyle;
  static const RecordSpec<R> spec{"CellStyle",
                                  {defaulted_field<&R::bold>("bold"),
                                   defaulted_field<&R::italic>("italic"),
                                   defaulted_field<&R::font_size>("fontSize"),
                                   defaulted_field<&R::font_family>("fontFamily"),
                                   defaulted_field<&R::text_color>("textColor"),
                                   defaulted_field<&R::background_color>("backgroundColor"),
                                   defaulted_field<&R::horizontal_align>("horizontalAlign"),
                                   defaulted_field<&R::vertical_align>("verticalAlign"),
                                   defaulted_field<&R::wrap>("wrap"),
                                   defaulted_field<&R::border>("border")}};
  return spec;
}

const RecordSpec<FilterCondition>& FilterCondition::record_spec() {
  using R = FilterCondition;
  static const RecordSpec<R> spec{"FilterCondition",
                                  {required_field<&R::column_offset>("columnOffset"),
                                   required_field<&R::op>("operator"),
                                   defaulted_field<&R::value>("value"),
                                   defaulted_field<&R::case_sensitive>("caseSensitive")}};
  return spec;
}

const RecordSpec<FilterSpec>& FilterSpec::record_spec() {
  using R = FilterSpec;
  static const RecordSpec<R> spec{"FilterSpec",
                                  {required_field<&R::range>("range"),
                                   required_field<&R::has_header>("hasHeader"),
                                   required_field<&R::conditions>("conditions")}};
  return spec;
}

const RecordSpec<SortKey>& SortKey::record_spec() {
  using R = SortKey;
  static const RecordSpec<R> spec{"SortKey",
                                  {required_field<&R::column_offset>("columnOffset"),
                                   required_field<&R::direction>("direction")}};
  return spec;
}

const RecordSpec<SortSpec>& SortSpec::record_spec() {
  using R = SortSpec;
  static const RecordSpec<R> spec{"SortSpec",
                                  {required_field<&R::range>("range"),
                                   required_field<&R::has_header>("hasHeader"),
                                   required_field<&R::keys>("keys"),
                                   defaulted_field<&R::locale>("locale")}};
  return spec;
}

const RecordSpec<DedupeSpec>& DedupeSpec::record_spec() {
  using R = DedupeSpec;
  static const RecordSpec<R> spec{"DedupeSpec",
                                  {required_field<&R::range>("range"),
                                   required_field<&R::has_header>("hasHeader"),
                                   required_field<&R::key_column_offsets>("keyColumnOffsets"),
                                   required_field<&R::keep>("keep")}};
  return spec;
}

void write_json(JsonWriter& writer, const Range& range) {
  writer.begin_object();
  write_member(writer, "startRow", range.start_row);
  write_member(writer, "startCol", range.start_col);
  write_member(writer, "endRow", range.end_row);
  write_member(writer, "endCol", range.end_col);
  writer.end_object();
}

void write_json(JsonWriter& writer, const BorderEdge& edge) {
  writer.begin_object();
  write_member(writer, "style", edge.style);
  write_optional_member(writer, "color", edge.color);
  writer.end_object();
}

void write_json(JsonWriter& writer, const Border& border) {
  writer.begin_object();
  write_optional_member(writer, "top", border.top);
  write_optional_member(writer, "right", border.right);
  write_optional_member(writer, "bottom", border.bottom);
  write_optional_member(writer, "left", border.left);
  writer.end_object();
}

void write_json(JsonWriter& writer, const CellStyle& style) {
  writer.begin_object();
  write_optional_member(writer, "bold", style.bold);
  write_optional_member(writer, "italic", style.italic);
  if (style.font_size) writer.key("fontSize").number(*style.font_size);
  write_optional_member(writer, "fontFamily", style.font_family);
  write_optional_member(writer, "textColor", style.text_color);
  write_optional_member(writer, "backgroundColor", style.background_color);
  write_optional_member(writer, "horizontalAlign", style.horizontal_align);
  write_optional_member(writer, "verticalAlign", style.vertical_align);
  write_optional_member(writer, "wrap", style.wrap);
  write_optional_member(writer, "border", style.border);
  writer.end_object();
}

void write_json(JsonWriter& writer, const FilterCondition& condition) {
  writer.begin_object();
  write_member(writer, "columnOffset", condition.column_offset);
  write_member(writer, "operator", condition.op);
  write_optional_member(writer, "value", condition.value);
  write_optional_member(writer, "caseSensitive", condition.case_sensitive);
  writer.end_object();
}

void write_json(JsonWriter& writer, const FilterSpec& spec) {
  writer.begin_object();
  write_member(writer, "range", spec.range);
  write_member(writer, "hasHeader", spec.has_header);
  write_member(writer, "conditions", spec.conditions);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SortKey& key) {
  writer.begin_object();
  write_member(writer, "columnOffset", key.column_offset);
  write_member(writer, "direction", key.direction);
  writer.end_object();
}

void write_json(JsonWriter& writer, const SortSpec& spec) {
  writer.begin_object();
  write_member(writer, "range", spec.range);
  write_member(writer, "hasHeader", spec.has_header);
  write_member(writer, "keys", spec.keys);
  write_optional_member(writer, "locale", spec.locale);
  writer.end_object();
}

void write_json(JsonWriter& writer, const DedupeSpec& spec) {
  writer.begin_object();
  write_member(writer, "range", spec.range);
  write_member(writer, "hasHeader", spec.has_header);
  write_member(writer, "keyColumnOffsets", spec.key_column_offsets);
  write_member(writer, "keep", spec.keep);
  writer.end_object();
}

}  // namespace ombrix
