/*
 * Holds the two halves of the JSON form of the spreadsheet parameter records: the field tables
 * they are read by, and the code that writes them back. A table is a static inside its
 * record_spec(), built on the first call and then shared by reference. For writing, write_json and
 * to_json_value both run the record's write_members and differ only in the sink they pass, one
 * feeding a JsonWriter, the other building a JSON value. Keys are spelled in the table and again
 * in write_members, so a renamed or added key has to be changed in both.
 */
#include "wire_records/spreadsheet_params.h"

#include <cmath>
#include <type_traits>

#include "wire_records/result_writing.h"

namespace ombrix {

// The entries follow the struct's declaration order, as do the other tables here and the
// write_members below. Records may also arrive in an array form, which has no keys to go by, so
// keep that order when adding a field.
const RecordSpec<Range>& Range::record_spec() {
  using R = Range;
  static const RecordSpec<R> spec{"Range",
                                  {required_field<&R::start_row>("startRow"),
                                   required_field<&R::start_col>("startCol"),
                                   required_field<&R::end_row>("endRow"),
                                   required_field<&R::end_col>("endCol")}};
  return spec;
}

namespace {

// The key tables of both borders, named as each family names its records.
template <typename Edge>
const RecordSpec<Edge>& border_line_spec(std::string_view name) {
  // There is one static per Edge type, and `name` is used only when that type's table is first
  // built. A later call with another name would still return the first table, so each Edge type
  // must keep to a single name.
  static const RecordSpec<Edge> spec{
      name, {required_field<&Edge::style>("style"), defaulted_field<&Edge::color>("color")}};
  return spec;
}

template <typename Sides>
const RecordSpec<Sides>& border_sides_spec(std::string_view name) {
  // As with the edge table, the first call for a Sides type fixes its name. All four sides are
  // defaulted, so a border may give any subset of them.
  static const RecordSpec<Sides> spec{name,
                                      {defaulted_field<&Sides::top>("top"),
                                       defaulted_field<&Sides::right>("right"),
                                       defaulted_field<&Sides::bottom>("bottom"),
                                       defaulted_field<&Sides::left>("left")}};
  return spec;
}

}  // namespace

// The class template only declares record_spec(), so each BorderLine or BorderSides type in use
// needs a specialization like this one. Using another style type without one fails at link time.
template <>
const RecordSpec<BorderEdge>& BorderEdge::record_spec() {
  return border_line_spec<BorderEdge>("BorderEdge");
}

template <>
const RecordSpec<Border>& Border::record_spec() {
  return border_sides_spec<Border>("Border");
}

// Style is a plain std::string here, so this record can hold a style text that BorderStyle has no
// member for.
template <>
const RecordSpec<EngineScanEdge>& EngineScanEdge::record_spec() {
  return border_line_spec<EngineScanEdge>("EngineScanEdge");
}

template <>
const RecordSpec<EngineScanBorder>& EngineScanBorder::record_spec() {
  return border_sides_spec<EngineScanBorder>("EngineScanBorder");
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

// The `op` member travels under the key "operator", which C++ reserves as a keyword. "value" is
// not tied to the operator: the table accepts a condition without it whichever operator is named.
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

// "keep" is required although DedupeKeep has a single member, so a spec has to state it.
const RecordSpec<DedupeSpec>& DedupeSpec::record_spec() {
  using R = DedupeSpec;
  static const RecordSpec<R> spec{"DedupeSpec",
                                  {required_field<&R::range>("range"),
                                   required_field<&R::has_header>("hasHeader"),
                                   required_field<&R::key_column_offsets>("keyColumnOffsets"),
                                   required_field<&R::keep>("keep")}};
  return spec;
}

namespace {

// Each record's members are listed once, in writing order, and written
// through one of two sinks: as JSON text, or as a JSON value to be sent
// inside a larger one. Both give the same keys, values and numbers.
class TextSink {
 public:
  // Only a reference is kept: the writer must outlive the sink, and write_text must already have
  // opened the object the members go into.
  explicit TextSink(JsonWriter& writer) : writer_(writer) {}
  template <typename T>
  void member(std::string_view key, const T& value) {
    write_member(writer_, key, value);
  }
  template <typename T>
  void optional(std::string_view key, const std::optional<T>& value) {
    write_optional_member(writer_, key, value);
  }
  void number(std::string_view key, const std::optional<double>& value) {
    // Tests presence, not the number: a size of 0.0 is still written, while an empty optional
    // leaves out the key as well.
    if (value) writer_.key(key).number(*value);
  }

 private:
  JsonWriter& writer_;
};

// Collects members into a nlohmann object, which keeps its keys sorted, so the listing order is
// lost: a Range dumps as endCol, endRow, startCol, startRow.
class ValueSink {
 public:
  template <typename T>
  void member(std::string_view key, const T& value) {
    out_[std::string(key)] = value_of(value);
  }
  template <typename T>
  void optional(std::string_view key, const std::optional<T>& value) {
    if (value) member(key, *value);
  }
  void number(std::string_view key, const std::optional<double>& value) {
    // Doubles need this path, since value_of has no branch that takes one: it would fall through
    // to to_json_value, which has no overload for double.
    if (value) out_[std::string(key)] = number_value(*value);
  }
  // Moves the object out, so call it once, after the last member.
  nlohmann::json take() { return std::move(out_); }

 private:
  template <typename T>
  static nlohmann::json value_of(const T& value) {
    // These types must be caught before the begin() test, because std::string and nlohmann::json
    // have begin() too. The text "A1" would otherwise become the array [65, 49]. A json value,
    // such as a condition's "value", is passed on unchanged.
    if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::string> || std::is_integral_v<T> ||
                  std::is_same_v<T, nlohmann::json>) {
      return value;
    } else if constexpr (std::is_enum_v<T>) {
      return std::string(wire_text(value));
    } else if constexpr (requires { value.begin(); }) {
      // Starting from an explicit array makes an empty vector come out as [] and not as null.
      nlohmann::json items = nlohmann::json::array();
      for (const auto& item : value) items.push_back(value_of(item));
      return items;
    } else {
      // A nested record goes back through its public overload, which fills a fresh ValueSink. A
      // style's border thus becomes an object holding one object per side present.
      return to_json_value(value);
    }
  }

  // Starts as an object so that a record with no members set, such as an empty CellStyle, gives {}
  // and not null.
  nlohmann::json out_ = nlohmann::json::object();
};

template <typename Sink>
void write_members(Sink& sink, const Range& range) {
  sink.member("startRow", range.start_row);
  sink.member("startCol", range.start_col);
  sink.member("endRow", range.end_row);
  sink.member("endCol", range.end_col);
}

template <typename Sink>
void write_members(Sink& sink, const BorderEdge& edge) {
  sink.member("style", edge.style);
  sink.optional("color", edge.color);
}

// A border that is present but has no sides still yields an empty object, so it stays distinct
// from a style without a border.
template <typename Sink>
void write_members(Sink& sink, const Border& border) {
  sink.optional("top", border.top);
  sink.optional("right", border.right);
  sink.optional("bottom", border.bottom);
  sink.optional("left", border.left);
}

template <typename Sink>
void write_members(Sink& sink, const CellStyle& style) {
  sink.optional("bold", style.bold);
  sink.optional("italic", style.italic);
  // Goes through number() so that both sinks apply the same integer-or-float rule to the size.
  sink.number("fontSize", style.font_size);
  sink.optional("fontFamily", style.font_family);
  sink.optional("textColor", style.text_color);
  sink.optional("backgroundColor", style.background_color);
  sink.optional("horizontalAlign", style.horizontal_align);
  sink.optional("verticalAlign", style.vertical_align);
  sink.optional("wrap", style.wrap);
  sink.optional("border", style.border);
}

template <typename Sink>
void write_members(Sink& sink, const FilterCondition& condition) {
  sink.member("columnOffset", condition.column_offset);
  sink.member("operator", condition.op);
  sink.optional("value", condition.value);
  sink.optional("caseSensitive", condition.case_sensitive);
}

template <typename Sink>
void write_members(Sink& sink, const FilterSpec& spec) {
  sink.member("range", spec.range);
  sink.member("hasHeader", spec.has_header);
  sink.member("conditions", spec.conditions);
}

template <typename Sink>
void write_members(Sink& sink, const SortKey& key) {
  sink.member("columnOffset", key.column_offset);
  sink.member("direction", key.direction);
}

template <typename Sink>
void write_members(Sink& sink, const SortSpec& spec) {
  sink.member("range", spec.range);
  sink.member("hasHeader", spec.has_header);
  // Array order carries the sort priority, and the sinks must keep it.
  sink.member("keys", spec.keys);
  sink.optional("locale", spec.locale);
}

template <typename Sink>
void write_members(Sink& sink, const DedupeSpec& spec) {
  sink.member("range", spec.range);
  sink.member("hasHeader", spec.has_header);
  sink.member("keyColumnOffsets", spec.key_column_offsets);
  sink.member("keep", spec.keep);
}

// write_members emits members only, so the braces are written here, around it.
template <typename Record>
void write_text(JsonWriter& writer, const Record& record) {
  writer.begin_object();
  TextSink sink(writer);
  write_members(sink, record);
  writer.end_object();
}

template <typename Record>
nlohmann::json json_value(const Record& record) {
  ValueSink sink;
  write_members(sink, record);
  return sink.take();
}

}  // namespace

// Without the conversion nlohmann would dump 11.0 as "11.0", where the text writer gives 11. The
// range test also keeps the cast defined: 9007199254740991.0 becomes an integer, while
// 9007199254740992.0, 10.5 and NaN stay doubles.
nlohmann::json number_value(double value) {
  constexpr double kMaxSafeInteger = 9007199254740991.0;
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) <= kMaxSafeInteger)
    return static_cast<std::int64_t>(value);
  return value;
}

// The templates above are local to this file, so these plain overloads are what other files link
// to. A new record needs a write_members and an overload in both groups.
void write_json(JsonWriter& writer, const Range& range) { write_text(writer, range); }
void write_json(JsonWriter& writer, const BorderEdge& edge) { write_text(writer, edge); }
void write_json(JsonWriter& writer, const Border& border) { write_text(writer, border); }
void write_json(JsonWriter& writer, const CellStyle& style) { write_text(writer, style); }
void write_json(JsonWriter& writer, const FilterCondition& condition) { write_text(writer, condition); }
void write_json(JsonWriter& writer, const FilterSpec& spec) { write_text(writer, spec); }
void write_json(JsonWriter& writer, const SortKey& key) { write_text(writer, key); }
void write_json(JsonWriter& writer, const SortSpec& spec) { write_text(writer, spec); }
void write_json(JsonWriter& writer, const DedupeSpec& spec) { write_text(writer, spec); }

// These serve outside callers and also ValueSink::value_of, which picks the overload by the nested
// record's type.
nlohmann::json to_json_value(const Range& range) { return json_value(range); }
nlohmann::json to_json_value(const BorderEdge& edge) { return json_value(edge); }
nlohmann::json to_json_value(const Border& border) { return json_value(border); }
nlohmann::json to_json_value(const CellStyle& style) { return json_value(style); }
nlohmann::json to_json_value(const FilterCondition& condition) { return json_value(condition); }
nlohmann::json to_json_value(const FilterSpec& spec) { return json_value(spec); }
nlohmann::json to_json_value(const SortKey& key) { return json_value(key); }
nlohmann::json to_json_value(const SortSpec& spec) { return json_value(spec); }
nlohmann::json to_json_value(const DedupeSpec& spec) { return json_value(spec); }

}  // namespace ombrix
