/*
 * Turns the flat cells of an engine read into dense row-by-column grids. The cells are first
 * indexed by position; each builder then walks the range through one shared template, supplying
 * the function that makes an entry from a found cell, or from a null pointer at a gap. The index
 * points into the caller's cells, so they must stay alive and in place until the last grid is
 * built.
 */
#include "spreadsheet_host/range_grids.h"

namespace ombrix::spreadsheet_host {

namespace {

// Row in the high 32 bits, column in the low: row 2, column 3 gives 8589934595. The cast must
// precede the shift, since shifting a 32-bit value by 32 is undefined.
std::uint64_t position_key(std::uint32_t row, std::uint32_t column) {
  return (static_cast<std::uint64_t>(row) << 32) | column;
}

// Walks every position of the range; the loops stop on the end value itself,
// so a range ending at the largest 32-bit number never wraps.
template <typename Entry, typename Make>
std::vector<std::vector<Entry>> build_grid(const CellIndex& index, const CellRange& range, Make make) {
  std::vector<std::vector<Entry>> grid;
  // Without this exit a reversed row range would wrap the subtraction below.
  if (range.start_row > range.end_row) return grid;
  grid.reserve(static_cast<std::size_t>(range.end_row - range.start_row) + 1);
  for (std::uint32_t row = range.start_row;; ++row) {
    std::vector<Entry> entries;
    // A reversed column range still yields one empty entry list per row.
    if (range.start_column <= range.end_column) {
      entries.reserve(static_cast<std::size_t>(range.end_column - range.start_column) + 1);
      for (std::uint32_t column = range.start_column;; ++column) {
        auto found = index.find(position_key(row, column));
        entries.push_back(make(found == index.end() ? nullptr : found->second));
        if (column == range.end_column) break;
      }
    }
    grid.push_back(std::move(entries));
    if (row == range.end_row) break;
  }
  return grid;
}

template <typename Member>
nlohmann::json optional_json(const EngineReadCell* cell, Member member) {
  // A missing cell and an unset member both become JSON null.
  if (cell == nullptr || !(cell->*member)) return nullptr;
  return *(cell->*member);
}

}  // namespace

CellIndex index_cells_by_position(std::span<const EngineReadCell> cells) {
  CellIndex index;
  index.reserve(cells.size());
  // The loop variable must be a reference, or the stored pointers would dangle.
  for (const auto& cell : cells) index.insert_or_assign(position_key(cell.row, cell.column), &cell);
  return index;
}

std::vector<std::vector<std::string>> build_display_text_grid(const CellIndex& index, const CellRange& range) {
  return build_grid<std::string>(index, range, [](const EngineReadCell* cell) {
    return cell == nullptr ? std::string() : cell->formatted;
  });
}

JsonGrid build_value_grid(const CellIndex& index, const CellRange& range) {
  return build_grid<nlohmann::json>(
      index, range, [](const EngineReadCell* cell) { return optional_json(cell, &EngineReadCell::value); });
}

JsonGrid build_style_grid(const CellIndex& index, const CellRange& range) {
  return build_grid<nlohmann::json>(
      index, range, [](const EngineReadCell* cell) { return optional_json(cell, &EngineReadCell::style); });
}

JsonGrid build_formula_grid(const CellIndex& index, const CellRange& range) {
  return build_grid<nlohmann::json>(
      index, range, [](const EngineReadCell* cell) { return optional_json(cell, &EngineReadCell::formula); });
}

JsonGrid build_viewer_style_grid(const CellIndex& index, const CellRange& range) {
  return build_grid<nlohmann::json>(index, range, [](const EngineReadCell* cell) {
    // optional_json would give null here instead of an object.
    if (cell == nullptr || !cell->style) return nlohmann::json::object();
    return filter_supported_cell_style(*cell->style);
  });
}

}  // namespace ombrix::spreadsheet_host
