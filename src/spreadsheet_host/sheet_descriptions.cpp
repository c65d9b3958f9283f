/*
 * Turns the engine's sheet records into the descriptions the front end shows. The row budget is
 * worked out once from the number of sheets, then each record is copied into its own description,
 * with the display properties added last. Nothing is kept between calls.
 */
#include "spreadsheet_host/sheet_descriptions.h"

#include <algorithm>

#include "wire_records/record_reader.h"

namespace ombrix::spreadsheet_host {

namespace {

constexpr std::int32_t kBudgetCells = 45000;
constexpr std::int32_t kColumns = 26;
constexpr std::int32_t kMaxRows = 1000;

// Splits the cells evenly over 26 columns and the sheet count, then holds the result to 1 to 1000.
// One sheet gives 1730, cut to 1000; three give 576; 1731 or more give 0, raised to 1. An empty
// list counts as one sheet, which avoids a division by zero.
std::int32_t row_budget(std::size_t sheet_count) {
  const auto sheets = static_cast<std::int64_t>(std::max<std::size_t>(sheet_count, 1));
  const std::int64_t budget = kBudgetCells / (kColumns * sheets);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(budget, 1, kMaxRows));
}

void take_properties(const EngineSheetInfo& sheet, SheetDescription& view) {
  view.default_row_height = sheet.default_row_height;
  view.default_row_height_fixed = sheet.default_row_height_fixed;
  view.default_column_width = sheet.default_column_width;
  view.base_column_width = sheet.base_column_width;
  view.hidden = sheet.hidden;
  view.tab_color = sheet.tab_color;
  view.show_grid_lines = sheet.show_grid_lines;
  view.show_formulas = sheet.show_formulas;
  view.show_row_col_headers = sheet.show_row_col_headers;
  view.right_to_left = sheet.right_to_left;
  if (sheet.column_widths) {
    std::vector<BriskoSheetsColumnWidth> widths;
    for (const auto& element : *sheet.column_widths) {
      if (auto width = read_value<BriskoSheetsColumnWidth>(element)) widths.push_back(std::move(width).value());
    }
    view.column_widths = std::move(widths);
  }
  if (sheet.freeze) {
    if (auto freeze = read_value<BriskoSheetsFreezePane>(*sheet.freeze)) view.freeze = std::move(freeze).value();
  }
}

}  // namespace

std::vector<SheetDescription> map_sheet_views(std::span<const EngineSheetInfo> sheets) {
  const std::int32_t budget = row_budget(sheets.size());
  std::vector<SheetDescription> views;
  views.reserve(sheets.size());
  for (const auto& sheet : sheets) {
    SheetDescription view;
    view.id = sheet.id;
    view.name = sheet.name;
    // The budget is a floor, not a cap: with three sheets, a 20-row sheet gets 576 rows and a
    // 900-row sheet keeps 900.
    view.row_count = std::max(budget, std::clamp(sheet.row_count, 1, kMaxRows));
    view.column_count = kColumns;
    if (sheet.show_grid_lines) take_properties(sheet, view);
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace ombrix::spreadsheet_host
