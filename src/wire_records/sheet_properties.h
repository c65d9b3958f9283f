#pragma once
// Sheet property records that pass from the spreadsheet engine to the front
// end: runs of columns, single rows, the frozen pane and merged areas. They
// are read from the engine's free-form JSON values (unknown keys skipped; in
// the array form every position must be given, null for an absent optional)
// and written to the front end with the same keys in the same order, absent
// optional members left out. The values pass through unchanged; units and
// index bases are the engine's.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_writer.h"
#include "wire_records/record_reader.h"

namespace ombrix {

struct BriskoSheetsColumnWidth {
  std::int32_t start_column = 0;
  std::int32_t end_column = 0;
  std::optional<double> width;
  bool hidden = false;
  std::optional<std::int32_t> outline_level;
  std::optional<bool> collapsed;
  std::optional<std::int32_t> style_index;

  static const RecordSpec<BriskoSheetsColumnWidth>& record_spec();
  bool operator==(const BriskoSheetsColumnWidth&) const = default;
};

struct BriskoSheetsRowProperty {
  std::int32_t row = 0;
  std::optional<double> height;
  std::optional<bool> custom_height;
  bool hidden = false;
  std::optional<std::int32_t> outline_level;
  std::optional<bool> collapsed;

  static const RecordSpec<BriskoSheetsRowProperty>& record_spec();
  bool operator==(const BriskoSheetsRowProperty&) const = default;
};

struct BriskoSheetsFreezePane {
  std::int32_t frozen_columns = 0;
  std::int32_t frozen_rows = 0;

  static const RecordSpec<BriskoSheetsFreezePane>& record_spec();
  bool operator==(const BriskoSheetsFreezePane&) const = default;
};

struct BriskoSheetsCellArea {
  std::int32_t start_row = 0;
  std::int32_t start_column = 0;
  std::int32_t end_row = 0;
  std::int32_t end_column = 0;

  static const RecordSpec<BriskoSheetsCellArea>& record_spec();
  bool operator==(const BriskoSheetsCellArea&) const = default;
};

// The elements of an engine list that read as T, in order; an element that
// does not read (wrong kind, missing key, integer out of range) is dropped
// without a word.
template <RecordType T>
std::vector<T> read_each_that_reads(std::span<const nlohmann::json> elements) {
  std::vector<T> kept;
  for (const auto& element : elements) {
    auto read = from_json_value<T>(element);
    if (read) kept.push_back(std::move(read).value());
  }
  return kept;
}

// The frozen pane of an engine sheet description's "freeze" value; none when
// absent or when it does not read.
std::optional<BriskoSheetsFreezePane> freeze_pane_from_engine(
    const std::optional<nlohmann::json>& freeze);

// Writers: keys in declaration order, absent optionals left out; a width or
// height that is not finite is written as null.
void write_json(JsonWriter& writer, const BriskoSheetsColumnWidth& columns);
void write_json(JsonWriter& writer, const BriskoSheetsRowProperty& row);
void write_json(JsonWriter& writer, const BriskoSheetsFreezePane& pane);
void write_json(JsonWriter& writer, const BriskoSheetsCellArea& area);

}  // namespace ombrix
