/*
 * Checks how answers from the spreadsheet engine are read into typed records: session results,
 * cells, sheet descriptions and style scans. Each record can arrive as an object or as an array in
 * field order, and many tables give both forms for one expected value. A recurring theme is what
 * may be left out: some fields accept null, others may be absent but refuse null, and the required
 * ones must be present. Refusal messages are compared in full, and errors inside nested records
 * surface with the nested record's own wording.
 */
#include "wire_records/engine_records.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::expect_reads;
using testing::expect_refusals;
using testing::parse_text;

// Builds a sheet with only its three required fields set, leaving the others at their defaults.
// That is the value expected when an engine sends nothing more.
EngineSheetInfo bare_sheet(std::string id, std::string name, std::uint32_t index) {
  EngineSheetInfo sheet;
  sheet.id = std::move(id);
  sheet.name = std::move(name);
  sheet.index = index;
  return sheet;
}

TEST(EngineSessionResults, OpenResultReadsItsSheets) {
  // One expected value serves both forms below. The array form nests as well: the sheet inside it
  // is itself an array.
  EngineOpenResult opened{"sess", 7, {bare_sheet("s1", "Sheet1", 0)}, true, false};
  expect_reads<EngineOpenResult>({
      {R"({"sessionId": "sess", "revision": 7, "sheets": [{"id": "s1", "name": "Sheet1", "index": 0}],
           "canUndo": true, "canRedo": false, "extra": {"nested": [null]}})",
       opened},
      {R"(["sess", 7, [["s1", "Sheet1", 0]], true, false])", opened},
  });
  // A value that cannot be read stops the read at once, so {"revision": -1} is refused for the
  // negative number and not for its missing sessionId.
  expect_refusals<EngineOpenResult>({
      {R"({"sessionId": "sess", "revision": 7, "canUndo": true, "canRedo": false})",
       "missing field `sheets`"},
      {R"({"revision": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"sessionId": "s", "revision": 1, "sheets": ["x"], "canUndo": true, "canRedo": true})",
       "invalid type: string \"x\", expected struct EngineSheetInfo"},
      {R"(["sess", 7, [], true])", "invalid length 4, expected struct EngineOpenResult with 5 elements"},
      {"null", "invalid type: null, expected struct EngineOpenResult"},
  });
}

TEST(EngineSessionResults, DefaultedFieldsMayBeLeftOff) {
  // The last two of the seven fields may be absent. A missing warnings list reads as empty, and
  // the final flag reads as nullopt whether it is missing or null.
  expect_reads<EngineApplyResult>({
      {R"({"revision": 2, "affectedCells": 4, "appliedOperations": 1, "canUndo": true,
           "canRedo": false})",
       {2, 4, 1, true, false, {}, std::nullopt}},
      {R"([2, 4, 1, true, false, ["w"], true])", {2, 4, 1, true, false, {"w"}, true}},
      {R"([2, 4, 1, true, false, [], null])", {2, 4, 1, true, false, {}, std::nullopt}},
  });
  // Absent and null are not the same for warnings: leaving it out gives an empty list, but null is
  // refused because a sequence is expected. An array that is too long is refused too, instead of
  // having its tail ignored.
  expect_refusals<EngineApplyResult>({
      {R"({"revision": 2, "affectedCells": 4, "appliedOperations": 1, "canUndo": true,
           "canRedo": false, "warnings": null})",
       "invalid type: null, expected a sequence"},
      {"[2, 4]", "invalid length 2, expected struct EngineApplyResult with 7 elements"},
      {"[2, 4, 1, true, false, [], null, 8]", "invalid length 8, expected fewer elements in array"},
  });

  // The expected cell for three spellings of the same data. The JSON number 3 is an integer, yet
  // it reads into the floating-point number field as 3.0; the reverse, 3.0 into the integer row,
  // is refused further down.
  EngineReadCell three;
  three.sheet = "s";
  three.row = 1;
  three.column = 2;
  three.formatted = "3";
  three.number = 3.0;
  expect_reads<EngineReadCell>({
      {R"({"sheet": "s", "row": 1, "column": 2, "formatted": "3", "number": 3, "isFormula": false,
           "value": null, "style": null})",
       three},
      {R"(["s", 1, 2, "3", 3, false])", three},
      {R"(["s", 1, 2, "3", 3, false, null, null, null, ""])", three},
  });
  // The length in a refusal can exceed the number of elements sent. With ["s", 1, 2, "3"] the
  // fifth slot, number, may be absent and is passed over; the sixth, isFormula, is required, so
  // reading stops with five slots behind it and reports 5. 4294967296 is 2^32, one past the
  // largest u32.
  expect_refusals<EngineReadCell>({
      {R"({"sheet": "s", "row": 1, "column": 2, "formatted": "", "isFormula": false, "kind": null})",
       "invalid type: null, expected a string"},
      {R"({"row": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"row": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"(["s", 1, 2, "3"])", "invalid length 5, expected struct EngineReadCell with 10 elements"},
      {R"(["s", 1, 2, "3", null])", "invalid length 5, expected struct EngineReadCell with 10 elements"},
  });

  // A held value of null is no value at all.
  auto cell = from_json_value<EngineReadCell>(
      parse_text(R"({"sheet": "s", "row": 0, "column": 0, "formatted": "", "isFormula": true,
                     "formula": "=A2", "value": {"b": 1, "a": 2}, "kind": "n"})"));
  // The ASSERT guards the dereferences below, since a refused read holds no cell.
  ASSERT_TRUE(cell.ok());
  EXPECT_EQ(cell->formula, "=A2");
  // A held value is kept as raw JSON, and object equality ignores the order in which the keys were
  // written.
  EXPECT_EQ(cell->value, json::parse(R"({"a": 2, "b": 1})"));
  EXPECT_EQ(cell->kind, "n");

  // The third to sixth fields are optional. The array case stops after five elements, and
  // defaultStyle is then simply absent. Style, merge-like and similar payloads are kept as raw
  // JSON, unchecked beyond the outer list.
  expect_reads<EngineReadResult>({
      {R"({"revision": 1, "cells": []})", {1, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt}},
      {R"([1, [], {"on": true}, [[0, 0, 1, 2]], null])",
       {1, {}, json::parse(R"({"on": true})"), std::vector<json>{json::parse("[0, 0, 1, 2]")},
        std::nullopt, std::nullopt}},
      {R"({"revision": 2, "cells": [], "defaultStyle": {"fontSize": 11}})",
       {2, {}, std::nullopt, std::nullopt, std::nullopt, json::parse(R"({"fontSize": 11})")}},
  });
  // The first case also lacks revision, but the incomplete cell is met earlier, so its missing row
  // is what gets reported.
  expect_refusals<EngineReadResult>({
      {R"({"cells": [{"sheet": "s"}]})", "missing field `row`"},
      {"[1]", "invalid length 1, expected struct EngineReadResult with 6 elements"},
  });

  expect_reads<EngineHistoryResult>({{"[7, true, false]", {7, true, false}}});
  expect_refusals<EngineHistoryResult>({
      {"[7, true]", "invalid length 2, expected struct EngineHistoryResult with 3 elements"},
      {"[7, true, false, 1]", "invalid length 4, expected fewer elements in array"},
  });

  // Only the first two of the six fields are required; the lists after them default to empty.
  // "Exported" differs in case from the real key, so it is skipped as unknown and its value 1 is
  // not checked as a boolean.
  expect_reads<EngineExportArchiveResult>({
      {"[true, 3]", {true, 3, {}, {}, {}}},
      {R"({"exported": true, "entryCount": 3, "addedEntries": ["a"], "Exported": 1})",
       {true, 3, {}, {"a"}, {}}},
  });
  expect_refusals<EngineExportArchiveResult>({
      {"[true]", "invalid length 1, expected struct EngineExportArchiveResult with 6 elements"},
      {R"([true, 3, ["x", 3]])", "invalid type: integer `3`, expected a string"},
  });
}

TEST(EngineSheetInfo, ReadsIdentityAndOptionalViewFields) {
  // Sheets need only id, name and index. A null tabColor reads as absent, and the miscased
  // "ShowGridLines" is ignored despite its number.
  expect_reads<EngineSheetInfo>({
      {R"({"id": "s1", "name": "A", "index": 0})", bare_sheet("s1", "A", 0)},
      {R"(["s1", "A", 0])", bare_sheet("s1", "A", 0)},
      {R"({"id": "s1", "name": "A", "index": 0, "tabColor": null, "ShowGridLines": 5})",
       bare_sheet("s1", "A", 0)},
  });
  // Fills all 17 slots in order, so a field moved within the record would shift the values checked
  // below. columnWidths and freeze take arbitrary JSON here: a list mixing null, a number and an
  // object, and a plain string.
  auto full = from_json_value<EngineSheetInfo>(parse_text(
      R"(["s", "n", 2, -1, 30, [null, 1, {"x": 1}], 15, true, 8.43, 8, "freeze-text", false,
          "FF0000", true, false, true, false])"));
  ASSERT_TRUE(full.ok()) << full.error().message;
  // Negative counts are accepted; the field is a signed 32-bit integer with no lower limit of its
  // own.
  EXPECT_EQ(full->row_count, -1);
  EXPECT_EQ(full->column_widths->size(), 3u);
  EXPECT_EQ(full->default_row_height, 15.0);
  EXPECT_EQ(full->freeze, json("freeze-text"));
  EXPECT_EQ(full->show_grid_lines, true);
  EXPECT_EQ(full->right_to_left, false);

  // The eighteen-element case is one longer than the record. 2147483648 is 2^31, one past the
  // largest i32. rowCount may be left out but refuses null, unlike tabColor above.
  expect_refusals<EngineSheetInfo>({
      {"[]", "invalid length 0, expected struct EngineSheetInfo with 17 elements"},
      {R"(["s", "n"])", "invalid length 2, expected struct EngineSheetInfo with 17 elements"},
      {R"(["s", "n", 0, 0, 0, null, null, null, null, null, null, null, null, null, null, null, null, 1])",
       "invalid length 18, expected fewer elements in array"},
      {"{}", "missing field `id`"},
      {R"({"id": "s", "name": "n"})", "missing field `index`"},
      {R"({"id": "s", "name": "n", "index": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"id": "s", "name": "n", "index": 0, "rowCount": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"id": "s", "name": "n", "index": 0, "rowCount": null})", "invalid type: null, expected i32"},
      {R"({"id": "s", "name": "n", "index": 0, "columnWidths": {}})",
       "invalid type: map, expected a sequence"},
      {R"({"id": "s", "name": "n", "index": 0, "hidden": 1})",
       "invalid type: integer `1`, expected a boolean"},
  });
}

TEST(EngineStyleScan, ReadsStylesCellsAndLayout) {
  // Stands for a scan that found nothing. The cases below reach it by leaving fields out, by a
  // short array and by explicit nulls.
  const EngineStyleScanResult empty{7, {}, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // In the last case the second style is an array, so its slots map to schema = 2 and bold = true.
  // The column entry [0, 3, 9] reads its width as 9.0, and every field not sent stays at its
  // default.
  expect_reads<EngineStyleScanResult>({
      {R"({"revision": 7, "cells": []})", empty},
      {"[7, []]", empty},
      {R"({"revision": 7, "cells": [], "merges": null, "rows": null, "cols": null, "freeze": null})",
       empty},
      {R"({"revision": 7, "cells": [[0, 1, 2]], "styleTable": [{}, [2, true]], "cols": [[0, 3, 9]],
           "freeze": [1, 2]})",
       {7,
        {{0, 1, 2}},
        {EngineScanStyle{}, EngineScanStyle{.schema = 2, .bold = true}},
        std::nullopt,
        std::nullopt,
        std::vector<EngineScanColumn>{{0, 3, 9.0}},
        EngineScanFreeze{1, 2}}},
  });
  // Cell entries are fixed triples rather than records, which is why their refusals speak of "an
  // array of length 3" and name no struct. styleTable refuses null, whereas merges, rows, cols and
  // freeze accept it.
  expect_refusals<EngineStyleScanResult>({
      {"[7]", "invalid length 1, expected struct EngineStyleScanResult with 7 elements"},
      {"[]", "invalid length 0, expected struct EngineStyleScanResult with 7 elements"},
      {"[7, [], [], null, null, null, null, 8]", "invalid length 8, expected fewer elements in array"},
      {"{}", "missing field `revision`"},
      {R"({"Revision": 7, "cells": []})", "missing field `revision`"},
      {R"({"revision": 7, "cells": [], "styleTable": null})", "invalid type: null, expected a sequence"},
      {R"({"revision": 7, "cells": [[1, 2]]})", "invalid length 2, expected an array of length 3"},
      {R"({"revision": 7, "cells": [[1, 2, 3, 4]]})", "invalid length 4, expected fewer elements in array"},
      {R"({"revision": 7, "cells": [[1, -2, 3]]})", "invalid value: integer `-2`, expected u32"},
      {R"({"revision": 7, "cells": [[1, 2.0, 3]]})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"revision": 7, "cells": [5]})", "invalid type: integer `5`, expected an array of length 3"},
      {R"({"revision": 7, "cells": [], "freeze": {"frozenColumns": 1}})", "missing field `frozenRows`"},
      {R"({"revision": 7, "cells": [], "cols": [{"startColumn": 0, "endColumn": 1}]})",
       "missing field `width`"},
  });

  // Every style field has a default, so "{}" and "[]" both read as a plain style. An empty border
  // object still yields a border that is present but has no edges, which is not equal to a style
  // without one.
  expect_reads<EngineScanStyle>({
      {"{}", {}},
      {"[]", {}},
      {R"({"bold": null, "fontSize": 11, "border": {}})",
       {.font_size = 11.0, .border = EngineScanBorder{}}},
      {R"({"border": {"top": ["thin"]}})",
       {.border = EngineScanBorder{.top = EngineScanEdge{"thin", std::nullopt}}}},
      // A scan reports a package's own border styles and spelling, beyond
      // the four an operation may set.
      {R"({"border": {"bottom": {"style": "double", "color": "#0000FF"}, "left": ["Hair"]}})",
       {.border = EngineScanBorder{.bottom = EngineScanEdge{"double", "#0000FF"},
                                   .left = EngineScanEdge{"Hair", std::nullopt}}}},
  });
  // schema refuses null although bold accepts it. The array holds 13 elements against 12 fields,
  // and an edge that is given must name its style even when it has a color.
  expect_refusals<EngineScanStyle>({
      {R"({"schema": null})", "invalid type: null, expected u32"},
      {R"({"bold": "true"})", "invalid type: string \"true\", expected a boolean"},
      {"[0, null, null, null, null, null, null, null, null, null, null, null, 1]",
       "invalid length 13, expected fewer elements in array"},
      {R"({"border": {"top": {"color": "#000"}}})", "missing field `style`"},
  });

  // The list readers can be called on their own. One bad entry refuses the whole list, so the
  // valid [1, 2, 3] before it is not returned.
  auto cells = read_style_cell_entries(parse_text("[[1, 2, 3], [4, 5]]"));
  ASSERT_FALSE(cells.ok());
  EXPECT_EQ(cells.error().message, "invalid length 2, expected an array of length 3");
  EXPECT_EQ(read_text_list(parse_text(R"(["a", 3])")).error().message,
            "invalid type: integer `3`, expected a string");
  // An empty list is a successful read, not a refusal.
  EXPECT_EQ(read_json_value_list(parse_text("[]"))->size(), 0u);
}

}  // namespace
}  // namespace ombrix
