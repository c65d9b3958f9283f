/*
 * Checks how a flat list of reported cells becomes rectangular grids of values, display texts,
 * formulas and styles. Each test indexes its cells by position once and then asks the builders for
 * a range, so the lookup and the grids' defaults are tested together. The last test checks on its
 * own the filter that cuts a style down to the viewer's keys.
 */
#include "spreadsheet_host/range_grids.h"

#include <gtest/gtest.h>

#include <limits>

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

EngineReadCell cell(std::uint32_t row, std::uint32_t column) {
  EngineReadCell c;
  c.row = row;
  c.column = column;
  return c;
}

TEST(RangeGridsTest, EmptyPositionsTakeEachGridsDefault) {
  EngineReadCell seven = cell(1, 0);
  seven.formatted = "7";
  seven.value = 7;
  // Indexed but outside the range asked for, so "far" must not show up in a grid.
  EngineReadCell outside = cell(5, 5);
  outside.value = "far";
  const std::vector<EngineReadCell> cells{seven, outside};
  const auto index = index_cells_by_position(cells);
  // First row, first column, last row, last column, both ends included: 0,0,1,1 gives two rows of
  // two.
  const CellRange range{0, 0, 1, 1};
  EXPECT_EQ(build_value_grid(index, range), (JsonGrid{{nullptr, nullptr}, {7, nullptr}}));
  EXPECT_EQ(build_display_text_grid(index, range),
            (std::vector<std::vector<std::string>>{{"", ""}, {"7", ""}}));
  EXPECT_EQ(build_formula_grid(index, range), (JsonGrid{{nullptr, nullptr}, {nullptr, nullptr}}));
  EXPECT_EQ(build_viewer_style_grid(index, range), (JsonGrid{{json::object(), json::object()},
                                                             {json::object(), json::object()}}));
}

TEST(RangeGridsTest, TheLastCellReportedForAPositionWins) {
  EngineReadCell first = cell(0, 0);
  first.value = 1;
  first.formula = "=A2";
  EngineReadCell second = cell(0, 0);
  second.formatted = "2";
  second.value = 2.0;
  second.style = "plain";
  const std::vector<EngineReadCell> cells{first, second};
  const auto index = index_cells_by_position(cells);
  const CellRange one{0, 0, 0, 0};
  // Compared as text because the JSON library treats 2 and 2.0 as equal; the dump shows that the
  // floating-point type survived.
  EXPECT_EQ(build_value_grid(index, one)[0][0].dump(), "2.0");
  // The later cell replaces the earlier one whole: "=A2" is not carried over into the cell that
  // has no formula.
  EXPECT_EQ(build_formula_grid(index, one)[0][0], nullptr);
  EXPECT_EQ(build_style_grid(index, one)[0][0], "plain");
  EXPECT_EQ(build_viewer_style_grid(index, one)[0][0], json::object());
}

TEST(RangeGridsTest, ReversedAndExtremeRanges) {
  EngineReadCell corner = cell(std::numeric_limits<std::uint32_t>::max(), 0);
  corner.formula = "";
  const std::vector<EngineReadCell> cells{corner};
  const auto index = index_cells_by_position(cells);
  const auto max = std::numeric_limits<std::uint32_t>::max();
  EXPECT_TRUE(build_value_grid(index, {5, 0, 4, 0}).empty());
  EXPECT_EQ(build_value_grid(index, {0, 3, 1, 2}), (JsonGrid{{}, {}}));
  // The last row is the largest 32-bit number, so a row counter of that width would wrap to 0
  // before passing it. The empty formula text stays "" and does not turn into null.
  const auto edge = build_formula_grid(index, {max - 1, 0, max, 0});
  EXPECT_EQ(edge, (JsonGrid{{nullptr}, {""}}));
}

TEST(RangeGridsTest, ViewerStylesKeepOnlyWhatTheViewerDraws) {
  // Keys are kept by type and value, not by truth: italic false stays, while bold "yes", an empty
  // colour and "justify" are dropped. A style that is not an object reduces to an empty object.
  const std::pair<json, json> cases[] = {
      {{{"bold", true}, {"italic", false}, {"fontSize", 12}}, {{"bold", true}, {"italic", false}}},
      {{{"bold", "yes"}, {"horizontalAlign", "justify"}, {"backgroundColor", ""}}, json::object()},
      {{{"horizontalAlign", "center"}, {"backgroundColor", "#FF0000"}},
       {{"horizontalAlign", "center"}, {"backgroundColor", "#FF0000"}}},
      {{{"bold", true}, {"textColor", "#FFFFFF"}, {"backgroundColor", "#1E3A8A"}, {"fontFamily", "Calibri"}},
       {{"bold", true}, {"textColor", "#FFFFFF"}, {"backgroundColor", "#1E3A8A"}}},
      {{{"textColor", ""}, {"backgroundColor", 3}}, json::object()},
      {json::array({1}), json::object()},
      {nullptr, json::object()},
  };
  for (const auto& [style, reduced] : cases) EXPECT_EQ(filter_supported_cell_style(style), reduced) << style;
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
