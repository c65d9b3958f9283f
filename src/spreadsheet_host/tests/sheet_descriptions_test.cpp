/*
 * Checks how map_sheet_views turns the engine's sheet records into views. Row windows depend on
 * the sheet's own row count and on how many sheets there are, while the column count stays at 26.
 * Optional properties are carried over only for a sheet that reports its grid-line setting, and
 * unreadable parts are dropped one by one.
 */
#include "spreadsheet_host/sheet_descriptions.h"

#include <gtest/gtest.h>

namespace ombrix::spreadsheet_host {
namespace {

EngineSheetInfo sheet(std::string id, std::int32_t rows) {
  EngineSheetInfo info;
  info.id = id;
  info.name = "Name " + id;
  info.row_count = rows;
  return info;
}

// Returns the row windows in sheet order and checks the column count of each view on the way.
std::vector<std::int32_t> windows(const std::vector<EngineSheetInfo>& sheets) {
  std::vector<std::int32_t> rows;
  for (const auto& view : map_sheet_views(sheets)) {
    EXPECT_EQ(view.column_count, 26);
    rows.push_back(view.row_count);
  }
  return rows;
}

// The 10-row sheet gets 1000 rows alone, 865 beside one other sheet and 576 beside two, while "b"
// keeps its own 950 throughout.
TEST(SheetViewsTest, RowWindowsShareABudgetAcrossSheets) {
  EXPECT_EQ(windows({sheet("a", 10)}), (std::vector<std::int32_t>{1000}));
  EXPECT_EQ(windows({sheet("a", 10), sheet("b", 950)}), (std::vector<std::int32_t>{865, 950}));
  EXPECT_EQ(windows({sheet("a", 10), sheet("b", 950), sheet("c", 10)}),
            (std::vector<std::int32_t>{576, 950, 576}));
  // With 2000 sheets the shared part no longer lifts any window checked here: 5000 is capped at
  // 1000, 0 and -3 are raised to 1, and 40 stays.
  std::vector<EngineSheetInfo> many(2000, sheet("x", 0));
  many[1].row_count = 5000;
  many[2].row_count = -3;
  many[3].row_count = 40;
  const auto rows = windows(many);
  EXPECT_EQ(rows[0], 1);
  EXPECT_EQ(rows[1], 1000);
  EXPECT_EQ(rows[2], 1);
  EXPECT_EQ(rows[3], 40);
  EXPECT_TRUE(map_sheet_views({}).empty());
}

TEST(SheetViewsTest, PropertiesOnlyWithGridLinesAndOnlyWhatReads) {
  EngineSheetInfo bare = sheet("a", 1);
  bare.hidden = true;
  bare.tab_color = "#FF0000";
  bare.freeze = nlohmann::json{{"frozenColumns", 1}, {"frozenRows", 2}};
  EngineSheetInfo described = bare;
  // Being set is what counts; false still lets the other properties through.
  described.show_grid_lines = false;
  // The string entry is skipped and the rest close up, so the third entry lands at index 1. It is
  // kept although it has no width.
  described.column_widths = std::vector<nlohmann::json>{
      {{"startColumn", 0}, {"endColumn", 1}, {"width", 12.5}, {"hidden", false}},
      "bad",
      {{"startColumn", 3}, {"endColumn", 3}, {"hidden", true}}};
  EngineSheetInfo bad_freeze = described;
  // Without frozenRows the freeze is dropped, but the tab colour survives.
  bad_freeze.freeze = nlohmann::json{{"frozenColumns", 1}};

  const std::vector<EngineSheetInfo> sheets{bare, described, bad_freeze};
  const auto views = map_sheet_views(sheets);
  // The key must be absent from the JSON, not written as null or false.
  EXPECT_EQ(result_json_text(views[0]).find("hidden"), std::string::npos);
  EXPECT_FALSE(views[0].freeze);
  EXPECT_EQ(views[1].hidden, true);
  EXPECT_EQ(views[1].tab_color, "#FF0000");
  EXPECT_EQ(views[1].show_grid_lines, false);
  ASSERT_TRUE(views[1].freeze);
  EXPECT_EQ(views[1].freeze->frozen_rows, 2);
  ASSERT_TRUE(views[1].column_widths);
  ASSERT_EQ(views[1].column_widths->size(), 2u);
  EXPECT_EQ((*views[1].column_widths)[1].start_column, 3);
  EXPECT_FALSE(views[2].freeze);
  EXPECT_EQ(views[2].tab_color, "#FF0000");
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
