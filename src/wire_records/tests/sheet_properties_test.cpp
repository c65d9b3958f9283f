/*
 * Checks reading and writing of sheet layout records: column widths, row properties, freeze panes
 * and cell areas. Reading is tested in two ways: strictly, where a fault yields an exact refusal,
 * and leniently for engine data, where elements that do not read are dropped. Writing goes through
 * json_text, which returns the text a JsonWriter produced so that key order and number format can
 * be compared exactly.
 */
#include "wire_records/sheet_properties.h"

#include "wire_records/result_writing.h"
#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::expect_reads;
using testing::expect_refusals;
using testing::parse_text;

template <typename T>
std::string json_text(const T& record) {
  JsonWriter writer;
  write_json(writer, record);
  return writer.take();
}

// Splits an array text into unread elements, so that one faulty element can sit beside good ones.
std::vector<json> elements(std::string_view array_text) {
  return parse_text(array_text).get<std::vector<json>>();
}

TEST(SheetProperties, ReadInBothFormsWithEveryPositionGiven) {
  // Column numbers are signed and -1 is accepted. Of the five members after the two columns only
  // hidden is required in object form; the array needs all 7 positions.
  expect_reads<BriskoSheetsColumnWidth>({
      {R"({"startColumn": -1, "endColumn": 3, "hidden": false, "unknown": [1]})",
       {-1, 3, std::nullopt, false, std::nullopt, std::nullopt, std::nullopt}},
      {"[0, 3, 12, true, 1, false, 7]", {0, 3, 12.0, true, 1, false, 7}},
  });
  // 2147483648 is 2^31, one above the largest i32. It is reported although endColumn and hidden
  // are missing too.
  expect_refusals<BriskoSheetsColumnWidth>({
      {R"({"startColumn": 0, "endColumn": 3})", "missing field `hidden`"},
      {"[0, 3, null, true]", "invalid length 4, expected struct BriskoSheetsColumnWidth with 7 elements"},
      {R"({"startColumn": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
  });
  // Position one is the columns and position two the rows: [1, 2] equals frozenColumns 1 and
  // frozenRows 2, whatever order the object lists them in.
  expect_reads<BriskoSheetsFreezePane>({
      {"[1, 2]", {1, 2}},
      {R"({"frozenRows": 2, "frozenColumns": 1, "extra": true})", {1, 2}},
  });
  expect_refusals<BriskoSheetsFreezePane>({{R"({"frozenColumns": 1})", "missing field `frozenRows`"}});
  expect_reads<BriskoSheetsCellArea>({{"[0, 0, 1, 2]", {0, 0, 1, 2}}});
  expect_refusals<BriskoSheetsCellArea>({
      {"[0, 0, 1]", "invalid length 3, expected struct BriskoSheetsCellArea with 4 elements"},
      {"5", "invalid type: integer `5`, expected struct BriskoSheetsCellArea"},
  });
  expect_reads<BriskoSheetsRowProperty>({
      {R"({"row": 4, "hidden": false, "height": 30})", {4, 30.0, std::nullopt, false, {}, {}}},
  });
  expect_refusals<BriskoSheetsRowProperty>({
      {"[4, 30, null, false]", "invalid length 4, expected struct BriskoSheetsRowProperty with 6 elements"},
  });
}

TEST(SheetProperties, EngineListsKeepOnlyTheElementsThatRead) {
  // Only the first and last elements survive: the second lacks hidden, the third has a column
  // outside i32 and the fourth is a string. The last one therefore becomes widths[1], so positions
  // in the result do not match those in the input.
  const auto widths = read_each_that_reads<BriskoSheetsColumnWidth>(elements(R"([
      {"startColumn": 0, "endColumn": 0, "hidden": false},
      {"startColumn": 1, "endColumn": 1},
      {"startColumn": 2147483648, "endColumn": 2, "hidden": false},
      "text",
      [2, 2, 9.5, true, null, null, null]])"));
  ASSERT_EQ(widths.size(), 2u);
  EXPECT_EQ(widths[0].start_column, 0);
  EXPECT_EQ(widths[1].width, 9.5);

  // A value that does not read and a value that is absent both give nullopt, so the caller cannot
  // tell them apart from the result.
  EXPECT_EQ(freeze_pane_from_engine(json::parse("[1, 2]")), (BriskoSheetsFreezePane{1, 2}));
  EXPECT_EQ(freeze_pane_from_engine(json::parse(R"({"frozenColumns": 1})")), std::nullopt);
  EXPECT_EQ(freeze_pane_from_engine(std::nullopt), std::nullopt);
}

TEST(SheetProperties, WrittenWithoutAbsentOptionals) {
  // An absent optional leaves out its key, while a present NaN width is written as null, since
  // JSON has no NaN. A whole height keeps its decimal, 30.0, and false is written because it is
  // present.
  const std::pair<std::string, std::string_view> cases[] = {
      {json_text(BriskoSheetsRowProperty{4, 30.0, std::nullopt, false, {}, {}}),
       R"({"row":4,"height":30.0,"hidden":false})"},
      {json_text(BriskoSheetsRowProperty{4, 12.5, true, true, 2, false}),
       R"({"row":4,"height":12.5,"customHeight":true,"hidden":true,"outlineLevel":2,"collapsed":false})"},
      {json_text(BriskoSheetsColumnWidth{0, 3, std::nullopt, false, {}, {}, {}}),
       R"({"startColumn":0,"endColumn":3,"hidden":false})"},
      {json_text(BriskoSheetsColumnWidth{0, 3, std::nan(""), true, 1, true, 4}),
       R"({"startColumn":0,"endColumn":3,"width":null,"hidden":true,"outlineLevel":1,"collapsed":true,"styleIndex":4})"},
      {json_text(BriskoSheetsFreezePane{1, 2}), R"({"frozenColumns":1,"frozenRows":2})"},
      {json_text(BriskoSheetsCellArea{0, 1, 2, 3}),
       R"({"startRow":0,"startColumn":1,"endRow":2,"endColumn":3})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace ombrix
