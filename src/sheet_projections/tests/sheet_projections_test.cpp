#include <gtest/gtest.h>

#include "sheet_projections/sheet_property_lists.h"
#include "sheet_projections/sheet_projections.h"

namespace ombrix::sheet_projections {
namespace {

using nlohmann::json;

TEST(ViewerCellStyle, KeepsOnlyWhatTheViewerRenders) {
  const json style = json::parse(
      R"({"bold":true,"italic":"yes","horizontalAlign":"Left","backgroundColor":"","fontSize":12})");
  EXPECT_EQ(filter_supported_cell_style(style), json::parse(R"({"bold":true})"));
  const json whole = json::parse(R"({"horizontalAlign":"right","backgroundColor":"#FFF000"})");
  EXPECT_EQ(filter_supported_cell_style(whole), whole);
  EXPECT_EQ(filter_supported_cell_style(json::object()), json::object());
  EXPECT_EQ(filter_supported_cell_style(json::array()), json::object());
}

TEST(McpWorkbookEntry, CarriesTheSaveStateText) {
  WorkbookSummary summary{"w1", "Budget", 7, "2024-01-01T00:00:00Z", std::nullopt};
  EXPECT_EQ(workbook_entry_with_save_state(summary),
            (McpWorkbookEntry{"w1", "Budget", "2024-01-01T00:00:00Z", 7, std::nullopt}));
  summary.save_state = WorkbookSaveState::Unsaved;
  EXPECT_EQ(workbook_entry_with_save_state(summary).save_state, "unsaved");
}

TEST(SheetPropertyLists, RecordsReadOrAreDropped) {
  const std::vector<json> rows = {json::parse(R"({"row":1,"hidden":false,"height":20})"),
                                  json::parse(R"({"row":2})"),
                                  json::parse(R"({"row":3,"hidden":true})")};
  const auto read = collect_row_properties(rows);
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0].row, 1);
  EXPECT_EQ(read[0].height, 20.0);
  EXPECT_EQ(read[1].row, 3);
  EXPECT_TRUE(read[1].hidden);
  const std::vector<json> areas = {json::parse("[0,0,2,3]"), json::parse(R"({"startRow":1})")};
  EXPECT_EQ(collect_cell_areas(areas), (std::vector<BriskoSheetsCellArea>{{0, 0, 2, 3}}));
}

TEST(SheetPropertyLists, ViewerWindow) {
  const std::vector<json> rows = {
      json::parse(R"({"row":999,"height":20})"), json::parse(R"({"row":1000,"height":20})"),
      json::parse(R"({"row":5.0,"height":20})"), json::parse(R"({"row":4})"),
      json::parse(R"({"row":-1,"height":20})"), json::parse(R"({"row":3,"height":12.5})")};
  const auto heights = collect_viewer_row_heights(rows);
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_EQ(heights[0].dump(), R"({"height":20.0,"row":999})");
  EXPECT_EQ(heights[1].dump(), R"({"height":12.5,"row":3})");
  const std::vector<EngineScanColumn> runs = {{24, 40, 9.5}, {26, 30, 1.0}, {0, 0, 8.0}};
  const auto widths = collect_viewer_column_widths(runs);
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_EQ(widths[0].dump(), R"({"endColumn":25,"startColumn":24,"width":9.5})");
  EXPECT_EQ(widths[1].dump(), R"({"endColumn":0,"startColumn":0,"width":8.0})");
}

TEST(SheetPropertyLists, TextsAndManifest) {
  const std::vector<json> rows = {
      json::parse(R"({"row":1,"height":15,"hidden":true})"), json::parse(R"({"row":2,"height":15})"),
      json::parse(R"({"row":3,"height":15.25})"), json::parse(R"({"row":4})"),
      json::parse(R"({"row":-1,"height":15})"), json::parse(R"({"row":5,"height":15.0000000001})"),
      json::parse(R"({"row":6,"height":12.34567,"hidden":"yes"})")};
  EXPECT_EQ(row_height_texts(rows),
            (std::vector<std::pair<std::uint64_t, std::string>>{
                {2, "15"}, {3, "15.2500"}, {4, ""}, {5, "15"}, {6, "12.3457"}}));
  const std::vector<json> areas = {
      json::parse(R"({"startRow":0,"startColumn":0,"endRow":1,"endColumn":1})"),
      json::parse(R"({"startRow":2,"startColumn":2,"endRow":2,"endColumn":2})"),
      json::parse(R"({"startRow":1.5,"startColumn":0,"endRow":2,"endColumn":2})"),
      json::parse(R"({"startRow":3,"startColumn":3,"endRow":0,"endColumn":0})")};
  EXPECT_EQ(area_texts(areas), (std::vector<std::string>{"A1:B2", "C3:C3", "D4:A1"}));
  const std::vector<json> manifest = {
      json::parse(R"({"name":"a","uncompressedSize":1234})"), json::parse(R"({"name":"b"})"),
      json::parse(R"({"name":"c","uncompressedSize":-1})"),
      json::parse(R"({"uncompressedSize":12.5})"), json::parse(R"({"name":7,"uncompressedSize":5})")};
  EXPECT_EQ(manifest_entry_names(manifest), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(manifest_entry_sizes(manifest), (std::vector<std::uint32_t>{1234, 0, 0, 0, 5}));
}

}  // namespace
}  // namespace ombrix::sheet_projections
