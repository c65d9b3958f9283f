#pragma once
// Grids of a range read: one row per row number of the range, one entry per
// column number, each entry taken from the engine's cell at that position or
// a default. The builders apply no limit: callers bound the range first.

#include <cstdint>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "sheet_projections/sheet_projections.h"

#include "wire_records/engine_records.h"

namespace ombrix::spreadsheet_host {

// Zero-based, both ends inclusive.
struct CellRange {
  std::uint32_t start_row = 0;
  std::uint32_t start_column = 0;
  std::uint32_t end_row = 0;
  std::uint32_t end_column = 0;
};

// Borrows the cells; of several cells at one position the last one counts.
using CellIndex = std::unordered_map<std::uint64_t, const EngineReadCell*>;

CellIndex index_cells_by_position(std::span<const EngineReadCell> cells);

using JsonGrid = std::vector<std::vector<nlohmann::json>>;

// Formatted texts; "" where no cell is.
std::vector<std::vector<std::string>> build_display_text_grid(const CellIndex& index, const CellRange& range);
// Copies of `value`, `style` and `formula` (as a string); null where absent.
JsonGrid build_value_grid(const CellIndex& index, const CellRange& range);
JsonGrid build_style_grid(const CellIndex& index, const CellRange& range);
JsonGrid build_formula_grid(const CellIndex& index, const CellRange& range);
// The style reduced to what the read-only viewer draws; {} where absent.
JsonGrid build_viewer_style_grid(const CellIndex& index, const CellRange& range);

// The viewer's reduced style of one cell (see sheet_projections).
using sheet_projections::filter_supported_cell_style;

}  // namespace ombrix::spreadsheet_host
