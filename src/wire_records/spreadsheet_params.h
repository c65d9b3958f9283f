#pragma once
// Parameter records of spreadsheet operations: a range of cells, a cell style
// with its border, and the filter, sort and dedupe settings. They are
// read out of operations (always from an operation's buffered rest, so a
// surplus array element is refused with "N elements in sequence" and an
// enumeration's single-key object may carry an empty object) and written
// back, same keys, into the operations sent to the engine.
// Unknown keys are skipped. Nothing here checks colours, sizes or the order
// of range bounds: the engine judges them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "core/wire_text.h"
#include "wire_records/record_reader.h"

namespace ombrix {

enum class HorizontalAlign : std::uint8_t { Left, Center, Right };
enum class VerticalAlign : std::uint8_t { Top, Middle, Bottom };
enum class BorderStyle : std::uint8_t { Thin, Medium, Thick, Dashed };
enum class FilterOperator : std::uint8_t {
  Equals, NotEquals, Contains, GreaterThan, LessThan, IsBlank, NotBlank
};
enum class SortDirection : std::uint8_t { Asc, Desc };
// One member only: of each group of duplicate rows the first stays.
enum class DedupeKeep : std::uint8_t { First };

template <>
struct WireTexts<HorizontalAlign> {
  static constexpr std::string_view type_name = "HorizontalAlign";
  static constexpr auto texts = std::to_array<std::string_view>({"left", "center", "right"});
};
template <>
struct WireTexts<VerticalAlign> {
  static constexpr std::string_view type_name = "VerticalAlign";
  static constexpr auto texts = std::to_array<std::string_view>({"top", "middle", "bottom"});
};
template <>
struct WireTexts<BorderStyle> {
  static constexpr std::string_view type_name = "BorderStyle";
  static constexpr auto texts =
      std::to_array<std::string_view>({"thin", "medium", "thick", "dashed"});
};
template <>
struct WireTexts<FilterOperator> {
  static constexpr std::string_view type_name = "FilterOperator";
  static constexpr auto texts = std::to_array<std::string_view>(
      {"equals", "notEquals", "contains", "greaterThan", "lessThan", "isBlank", "notBlank"});
};
template <>
struct WireTexts<SortDirection> {
  static constexpr std::string_view type_name = "SortDirection";
  static constexpr auto texts = std::to_array<std::string_view>({"asc", "desc"});
};
template <>
struct WireTexts<DedupeKeep> {
  static constexpr std::string_view type_name = "DedupeKeep";
  static constexpr auto texts = std::to_array<std::string_view>({"first"});
};

// A rectangle of cells by row and column numbers (base and order are the
// engine's).
struct Range {
  std::uint32_t start_row = 0;
  std::uint32_t start_col = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_col = 0;

  static const RecordSpec<Range>& record_spec();
  bool operator==(const Range&) const = default;
};

// One side of a cell border: its line style and colour. An edit names the
// style by BorderStyle; the engine's style scan passes on the style text the
// workbook holds (BorderLine<std::string>), so the two share one record.
template <typename Style>
struct BorderLine {
  Style style{};
  std::optional<std::string> color;

  static const RecordSpec<BorderLine>& record_spec();
  bool operator==(const BorderLine&) const = default;
};

// Every side optional; an array form may stop after any side.
template <typename Edge>
struct BorderSides {
  std::optional<Edge> top;
  std::optional<Edge> right;
  std::optional<Edge> bottom;
  std::optional<Edge> left;

  static const RecordSpec<BorderSides>& record_spec();
  bool operator==(const BorderSides&) const = default;
};

// The border of an edit's cell style ("struct BorderEdge", "struct Border"
// in refusals).
using BorderEdge = BorderLine<BorderStyle>;
using Border = BorderSides<BorderEdge>;
// The border of a scanned style ("struct EngineScanEdge", "struct
// EngineScanBorder" in refusals).
using EngineScanEdge = BorderLine<std::string>;
using EngineScanBorder = BorderSides<EngineScanEdge>;

template <>
const RecordSpec<BorderEdge>& BorderEdge::record_spec();
template <>
const RecordSpec<Border>& Border::record_spec();
template <>
const RecordSpec<EngineScanEdge>& EngineScanEdge::record_spec();
template <>
const RecordSpec<EngineScanBorder>& EngineScanBorder::record_spec();

// Every member optional; colours are carried as given ("#RRGGBB" is what the
// front end and the tools send). A "numberFormat" key is not part of it.
struct CellStyle {
  std::optional<bool> bold;
  std::optional<bool> italic;
  std::optional<double> font_size;
  std::optional<std::string> font_family;
  std::optional<std::string> text_color;
  std::optional<std::string> background_color;
  std::optional<HorizontalAlign> horizontal_align;
  std::optional<VerticalAlign> vertical_align;
  std::optional<bool> wrap;
  std::optional<Border> border;

  static const RecordSpec<CellStyle>& record_spec();
  bool operator==(const CellStyle&) const = default;
};

// `column_offset` counts from the first column of the filtered range.
struct FilterCondition {
  std::uint32_t column_offset = 0;
  FilterOperator op = FilterOperator::Equals;
  std::optional<nlohmann::json> value;
  std::optional<bool> case_sensitive;

  static const RecordSpec<FilterCondition>& record_spec();
  bool operator==(const FilterCondition&) const = default;
};

struct FilterSpec {
  Range range;
  bool has_header = false;
  std::vector<FilterCondition> conditions;

  static const RecordSpec<FilterSpec>& record_spec();
  bool operator==(const FilterSpec&) const = default;
};

struct SortKey {
  std::uint32_t column_offset = 0;
  SortDirection direction = SortDirection::Asc;

  static const RecordSpec<SortKey>& record_spec();
  bool operator==(const SortKey&) const = default;
};

struct SortSpec {
  Range range;
  bool has_header = false;
  std::vector<SortKey> keys;  // in priority order
  std::optional<std::string> locale;

  static const RecordSpec<SortSpec>& record_spec();
  bool operator==(const SortSpec&) const = default;
};

struct DedupeSpec {
  Range range;
  bool has_header = false;
  std::vector<std::uint32_t> key_column_offsets;
  DedupeKeep keep = DedupeKeep::First;

  static const RecordSpec<DedupeSpec>& record_spec();
  bool operator==(const DedupeSpec&) const = default;
};

// Writers: the record's keys in declaration order, absent optional members
// left out. "fontSize" is written by JsonWriter::number (11.0 as 11, 10.5 as
// 10.5, beyond 2^53 - 1 as a float, not finite as null).
void write_json(JsonWriter& writer, const Range& range);
void write_json(JsonWriter& writer, const BorderEdge& edge);
void write_json(JsonWriter& writer, const Border& border);
void write_json(JsonWriter& writer, const CellStyle& style);
void write_json(JsonWriter& writer, const FilterCondition& condition);
void write_json(JsonWriter& writer, const FilterSpec& spec);
void write_json(JsonWriter& writer, const SortKey& key);
void write_json(JsonWriter& writer, const SortSpec& spec);
void write_json(JsonWriter& writer, const DedupeSpec& spec);

// The same records as JSON values, for a caller that sends them inside a
// larger JSON value: the keys and values the writers above give, numbers of
// the same kind, so the value's text differs from the writers' only where
// the enclosing writer orders object keys its own way.
nlohmann::json to_json_value(const Range& range);
nlohmann::json to_json_value(const BorderEdge& edge);
nlohmann::json to_json_value(const Border& border);
nlohmann::json to_json_value(const CellStyle& style);
nlohmann::json to_json_value(const FilterCondition& condition);
nlohmann::json to_json_value(const FilterSpec& spec);
nlohmann::json to_json_value(const SortKey& key);
nlohmann::json to_json_value(const SortSpec& spec);
nlohmann::json to_json_value(const DedupeSpec& spec);

// A number as JsonWriter::number writes it: an integer when it is integral
// and within +/-(2^53 - 1) (negative zero as 0), else the double itself.
nlohmann::json number_value(double value);

}  // namespace ombrix
