#include "spreadsheet_host/viewer_layout.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/engine_stand_in.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

// root_ comes first so that it is destroyed last, after the host has closed the database inside
// it.
class ViewerLayoutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
  }
  test::TempRoot root_;
  SheetsHost host_;
};

TEST_F(ViewerLayoutTest, EverySheetIsLaidOutInTheFixedWindow) {
  // The engine has to open these bytes, so a complete blank package is stored, not a short marker
  // text.
  ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", blank_workbook_package(), "create").value(), 1);
  EngineSupervisor engine(EngineSupervisorOptions{.executable = OMBRIX_SIDECAR_PATH});
  EngineSessions sessions(engine, host_);

  // A workbook without a file is a success holding no layout, not an error. Generation 0 shows
  // that no engine was started to find that out.
  auto none = viewer_style_scan(host_, sessions, "wb-without-file");
  ASSERT_TRUE(none.ok()) << none.error().message;
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(engine.generation(), 0u);
  EXPECT_FALSE(host_.has_cached_version("wb-without-file"));

  auto layout = viewer_style_scan(host_, sessions, "wb1");
  ASSERT_TRUE(layout.ok()) << layout.error().message;
  ASSERT_TRUE(layout->has_value());
  EXPECT_EQ((*layout)->workbook_version, 1);
  ASSERT_EQ((*layout)->sheets.size(), 1u);
  const json& sheet = (*layout)->sheets[0];
  // The window is 1000 rows by 26 columns even though the sheet is blank.
  EXPECT_EQ(sheet["rowCount"], 1000);
  EXPECT_EQ(sheet["columnCount"], 26);
  EXPECT_TRUE(sheet["dimensions"]["columnWidths"].is_array());
  EXPECT_TRUE(sheet["dimensions"]["rowHeights"].is_array());
  EXPECT_TRUE(sheet["dimensions"].contains("defaultColumnWidth"));
  const auto keys = [](const json& object) {
    std::vector<std::string> names;
    for (const auto& [key, value] : object.items()) names.push_back(key);
    return names;
  };
  // Iteration follows sorted keys, and the whole list is compared, so an added field fails here as
  // well as a missing one.
  EXPECT_EQ(keys(sheet), (std::vector<std::string>{"columnCount", "dimensions", "id", "name", "rowCount"}));
}

TEST_F(ViewerLayoutTest, AFailedScanFailsTheWholeLayout) {
  ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", blank_workbook_package(), "create").value(), 1);
  // The stand-in opens two sheets and knows no style scan.
  EngineSupervisor engine(EngineSupervisorOptions{.executable = test::write_stand_in_engine(root_.path())});
  EngineSessions sessions(engine, host_);
  auto failed = viewer_style_scan(host_, sessions, "wb1");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().error_code, StableErrorCode::RuntimeNotReady);
  // One request for two sheets: the first failure ends the scan, with no retry and no partial
  // layout.
  EXPECT_EQ(test::stand_in_requests_of(root_.path(), "engine_style_scan").size(), 1u);
}

TEST(ViewerPayloadTest, ReadRangeParametersAreReadOrRefused) {
  struct Case {
    std::optional<json> params;
    std::string message;  // empty: read
  };
  // An absent value and one of the wrong shape get different messages. An object needs a text
  // range; sheetId alone is not enough, and unknown keys are ignored. An array is read by
  // position.
  const Case cases[] = {
      {std::nullopt, "请求缺少有效载荷"},
      {json("A1:B2"), "请求载荷字段无效"},
      {json(3), "请求载荷字段无效"},
      {json{{"sheetId", "s1"}}, "请求载荷字段无效"},
      {json{{"range", 5}}, "请求载荷字段无效"},
      {json{{"range", "A1:B2"}, {"includeMeta", true}, {"other", 1}}, ""},
      {json::array({"s1", "A1"}), ""},
  };
  for (const auto& c : cases) {
    auto read = read_range_payload_from_value(c.params);
    if (c.message.empty()) {
      EXPECT_TRUE(read.ok()) << (c.params ? c.params->dump() : "none");
      continue;
    }
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().message, c.message);
    EXPECT_EQ(read.error().error_code, StableErrorCode::InvalidArgument);
  }
  EXPECT_EQ(read_range_payload_from_value(json{{"range", "C3"}}).value().range, "C3");
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
