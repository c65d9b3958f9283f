#pragma once
// Helpers over the engine's lists of sheet properties: typed records for the
// range read, the viewer's fixed window, texts of row heights and cell
// areas, and the names and sizes of an archive manifest. They keep the
// input order, never fail, and skip an entry that does not fit.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "wire_records/engine_records.h"
#include "wire_records/sheet_properties.h"

namespace ombrix::sheet_projections {

// Rows 0-999 and columns A-Z: the window of the viewer's style scan.
inline constexpr std::uint64_t kViewerRows = 1000;
inline constexpr std::uint32_t kViewerColumns = 26;

std::vector<BriskoSheetsRowProperty> collect_row_properties(std::span<const nlohmann::json> values);
std::vector<BriskoSheetsCellArea> collect_cell_areas(std::span<const nlohmann::json> values);

// {"height": float, "row": n} for entries whose `row` is a non-negative
// integer of at most 999 and whose `height` is a number.
std::vector<nlohmann::json> collect_viewer_row_heights(std::span<const nlohmann::json> rows);

// {"endColumn", "startColumn", "width"} for runs starting before column 26,
// cut at column 25.
std::vector<nlohmann::json> collect_viewer_column_widths(std::span<const EngineScanColumn> runs);

// (row, height text) of every entry with a non-negative integer `row` that
// is not hidden: a height within 1e-9 of a whole number as that integer,
// any other with four decimals, no height as "".
std::vector<std::pair<std::uint64_t, std::string>> row_height_texts(
    std::span<const nlohmann::json> rows);

// "A1:B2" for every entry whose four corners are non-negative integers; both
// corners are always written (a single cell as "C3:C3") and not reordered.
std::vector<std::string> area_texts(std::span<const nlohmann::json> areas);

// The string `name` of each manifest entry that has one.
std::vector<std::string> manifest_entry_names(std::span<const nlohmann::json> entries);

// One size per manifest entry: its `uncompressedSize` when that is a
// non-negative integer that fits 32 bits, else 0.
std::vector<std::uint32_t> manifest_entry_sizes(std::span<const nlohmann::json> entries);

}  // namespace ombrix::sheet_projections
