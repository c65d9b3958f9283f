/*
 * Checks how the spreadsheet command inputs are read from JSON, in object form with named keys and
 * in array form with fixed positions. Most cases are tables: expect_reads pairs a text with the
 * record it must produce, and expect_refusals pairs a text with its exact message. Inputs that
 * keep raw JSON, such as edit batches and clipboard rows, are read directly and examined member by
 * member. The records differ in whether an array may stop early, so that rule is tested for each
 * record rather than assumed.
 */
#include "wire_records/sheet_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::expect_reads;
using testing::expect_refusals;
using testing::parse_text;

TEST(SheetInputs, SessionRecords) {
  // Both members are optional and the array may stop early: [] leaves both empty and ["w1"] fills
  // only the first. Null and a missing key read alike.
  expect_reads<BriskoSheetsSessionOpenInput>({
      {"{}", {}},
      {R"({"workbookId": null, "openXlsxDialog": null})", {}},
      {"[]", {}},
      {R"(["w1"])", {"w1", std::nullopt}},
      {R"({"openXlsxDialog": false})", {std::nullopt, false}},
  });
  // Booleans are not converted from strings or numbers. Three nulls are refused for their count,
  // one more than the two members.
  expect_refusals<BriskoSheetsSessionOpenInput>({
      {R"({"openXlsxDialog": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"openXlsxDialog": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"([null, null, null])", "invalid length 3, expected fewer elements in array"},
  });

  // Here discardUnsaved may be left out of an object but not out of an array, where null has to
  // hold its place. That is why ["w", null] reads and ["w"] is refused below.
  expect_reads<BriskoSheetsSessionCloseInput>({
      {R"({"workbookId": "w"})", {"w", std::nullopt}},
      {R"({"workbookId": "w", "discardUnsaved": false})", {"w", false}},
      {R"(["w", null])", {"w", std::nullopt}},
  });
  expect_refusals<BriskoSheetsSessionCloseInput>({
      {R"(["w"])", "invalid length 1, expected struct BriskoSheetsSessionCloseInput with 2 elements"},
      {R"({"workbookId": "w", "discardUnsaved": 1})", "invalid type: integer `1`, expected a boolean"},
  });

  // The state takes the plain string or the one-key map, and the version is signed, so -1 is an
  // accepted value and not a sign of absence.
  expect_reads<BriskoSheetsSessionUpdateInput>({
      {R"({"workbookId": "w", "state": "clean"})", {"w", DocumentSessionState::Clean, std::nullopt}},
      {R"({"workbookId": "w", "state": {"detached": null}, "expectedWorkbookVersion": -1})",
       {"w", DocumentSessionState::Detached, -1}},
      {R"(["w", "dirty", null])", {"w", DocumentSessionState::Dirty, std::nullopt}},
  });
  expect_refusals<BriskoSheetsSessionUpdateInput>({
      {R"({"workbookId": "w", "state": "Dirty"})",
       "unknown variant `Dirty`, expected one of `dirty`, `clean`, `detached`"},
      {R"({"workbookId": "w"})", "missing field `state`"},
      {R"(["w", "dirty"])", "invalid length 2, expected struct BriskoSheetsSessionUpdateInput with 3 elements"},
  });
}

TEST(SheetInputs, RangeAndFormulaReadsDifferOnlyInTheArrayForm) {
  // An empty sheetId stays a present, empty string; only null or a missing key gives nullopt. Code
  // that tests for presence must keep the two apart.
  expect_reads<BriskoSheetsRangeReadInput>({
      {R"({"workbookId": "w", "range": "A1:B2", "sheetId": null})", {"w", std::nullopt, "A1:B2"}},
      {R"({"workbookId": "w", "range": "A1", "sheetId": ""})", {"w", "", "A1"}},
      {R"(["w", null, "A1"])", {"w", std::nullopt, "A1"}},
  });
  // With several keys missing, one is named: {"sheetId": "s"} lacks both workbookId and range, and
  // workbookId is reported.
  expect_refusals<BriskoSheetsRangeReadInput>({
      {R"(["w"])", "invalid length 1, expected struct BriskoSheetsRangeReadInput with 3 elements"},
      {R"({"sheetId": "s"})", "missing field `workbookId`"},
      {R"({"workbookId": "w"})", "missing field `range`"},
      {R"("w")", R"(invalid type: string "w", expected struct BriskoSheetsRangeReadInput)"},
  });
  expect_reads<BriskoSheetsFormulaCellsInput>({{R"(["w", null, "A1"])", {"w", std::nullopt, "A1"}}});
  // One element and two elements both give length 2 in this message, whereas the range read above
  // reports length 1 for ["w"]. The two records therefore cannot share one expected text.
  expect_refusals<BriskoSheetsFormulaCellsInput>({
      {R"(["w"])", "invalid length 2, expected struct BriskoSheetsFormulaCellsInput with 3 elements"},
      {R"(["w", "s"])", "invalid length 2, expected struct BriskoSheetsFormulaCellsInput with 3 elements"},
  });
}

TEST(SheetInputs, EditBatchAndAiWriteStop) {
  // The batch record itself reads even when its items are not operations: the items are kept as
  // received, and a failure to read them shows up only in operations().
  auto batch = from_json_value<BriskoSheetsEditsApplyInput>(parse_text(
      R"({"workbookId": "w", "operationId": "o", "expectedWorkbookVersion": 7,
          "operations": [3, "x", {"type": "cell.set", "b": 1, "a": 2}]})"));
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(batch->sheet_id, std::nullopt);
  EXPECT_EQ(batch->expected_workbook_version, 7);
  ASSERT_EQ(batch->operations.size(), 3u);
  EXPECT_EQ(batch->operations.received()[0], json(3));
  EXPECT_EQ(batch->operations.received()[1], json("x"));
  // The keys come back sorted, so an item sent as type, b, a is dumped as a, b, type. Text
  // comparisons must use the sorted order.
  EXPECT_EQ(batch->operations.received()[2].dump(), R"({"a":2,"b":1,"type":"cell.set"})");
  // None of the three is an operation, so the batch holds none.
  EXPECT_EQ(batch->operations.operations(), std::nullopt);
  // No finding does not mean that the items were read: this batch has neither a finding nor
  // operations, so a caller has to look at both.
  EXPECT_EQ(batch->operations.first_finding(), std::nullopt);

  // The operations are read on arrival, in either form, unknown keys of a
  // kind skipped; an item naming no kind the editor sends is found before
  // any reading.
  auto read = from_json_value<BriskoSheetsEditsApplyInput>(parse_text(
      R"({"workbookId": "w", "operationId": "o", "expectedWorkbookVersion": 7,
          "operations": [{"type": "cell.set", "range": "B2", "value": 1, "extra": 0},
                         ["row.insert", 3, null], {"type": "history.undo"}]})"));
  ASSERT_TRUE(read.ok()) << read.error().message;
  ASSERT_TRUE(read->operations.operations().has_value());
  // Object and array items may be mixed in one batch, and their order is kept. The surplus key
  // "extra" leaves no trace in the CellSet.
  EXPECT_EQ(*read->operations.operations(),
            (std::vector<ApplyOp>{ApplyOp{sheet_op::CellSet{"B2", 1}}, ApplyOp{sheet_op::RowInsert{3, std::nullopt}},
                                  ApplyOp{sheet_op::Undo{}}}));
  // Built straight from JSON items, without a surrounding record. The first item is a complete
  // cell.set, so the finding has to come from the second.
  const EditorOperations sorted{json{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}},
                                json{{"type", "range.sort"}}};
  // The finding carries the name wrapped as Some(String("range.sort")), and the whole text is
  // compared, wrapper included.
  EXPECT_EQ(sorted.first_finding(),
            (EditorItemFinding{EditorItemFault::UnknownType, R"(Some(String("range.sort")))"}));
  EXPECT_EQ(sorted.operations(), std::nullopt);  // range.sort has no spec

  // The array order is workbookId, operationId, expectedWorkbookVersion, sheetId, operations, so
  // the null in fourth place is the absent sheet.
  expect_reads<BriskoSheetsEditsApplyInput>({
      {R"(["w", "o", -1, null, []])", {"w", "o", -1, std::nullopt, {}}},
  });
  // A faulty value is reported ahead of missing keys: {"operations": 5} also lacks workbookId, yet
  // the message is about the 5. This lets the cases below test one key without filling in the
  // rest.
  expect_refusals<BriskoSheetsEditsApplyInput>({
      {R"({"workbookId": "w", "operationId": "o", "expectedWorkbookVersion": 1, "operations": null})",
       "invalid type: null, expected a sequence"},
      {R"({"workbookId": "w", "expectedWorkbookVersion": 1})", "missing field `operationId`"},
      {R"({"operations": 5})", "invalid type: integer `5`, expected a sequence"},
      {R"({"expectedWorkbookVersion": 3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"expectedWorkbookVersion": "3"})", R"(invalid type: string "3", expected i64)"},
      {R"({"expectedWorkbookVersion": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["w", "o", 1, null])", "invalid length 4, expected struct BriskoSheetsEditsApplyInput with 5 elements"},
  });

  // The flag is required and null does not stand for false; a caller must send true or false.
  expect_reads<BriskoSheetsAiWriteStopInput>({{R"({"workbookId": "w", "paused": false})", {"w", false}}});
  expect_refusals<BriskoSheetsAiWriteStopInput>({
      {R"({"workbookId": "w"})", "missing field `paused`"},
      {R"({"workbookId": "w", "paused": null})", "invalid type: null, expected a boolean"},
  });
}

TEST(SheetInputs, ClipboardAndCsv) {
  // Cells stay raw JSON of mixed kinds, and rows may differ in length: an empty row is kept as a
  // row, and a null cell still takes its place.
  auto rows = from_json_value<BriskoSheetsClipboardFormatInput>(
      parse_text(R"({"values": [[], [1, "a", null]]})"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->values.size(), 2u);
  EXPECT_TRUE(rows->values[0].empty());
  EXPECT_EQ(rows->values[1], (std::vector<json>{json(1), json("a"), json()}));
  // Each row must itself be an array. A tab-separated string is refused as a row, not split into
  // cells.
  expect_refusals<BriskoSheetsClipboardFormatInput>({
      {R"({"values": [[1], 2]})", "invalid type: integer `2`, expected a sequence"},
      {R"({"values": ["a\tb"]})", R"(invalid type: string "a\tb", expected a sequence)"},
      {"{}", "missing field `values`"},
  });

  // The text alone is not enough in array form: the second position must be present, even if null.
  expect_reads<BriskoSheetsClipboardParseInput>({{R"(["a\tb", null])", {"a\tb", std::nullopt}}});
  expect_refusals<BriskoSheetsClipboardParseInput>({
      {R"(["a"])", "invalid length 1, expected struct BriskoSheetsClipboardParseInput with 2 elements"},
      {R"("text")", R"(invalid type: string "text", expected struct BriskoSheetsClipboardParseInput)"},
  });

  // All three members are optional in both forms. The array order is csvText, fromOpenDialog,
  // displayName, while object keys may come in any order.
  expect_reads<BriskoSheetsImportCsvInput>({
      {"{}", {}},
      {"[]", {}},
      {R"(["a,b", true, "Q3"])", {"a,b", true, "Q3"}},
      {R"({"displayName": "Q3", "csvText": null})", {std::nullopt, std::nullopt, "Q3"}},
  });
  expect_refusals<BriskoSheetsImportCsvInput>({
      {R"({"fromOpenDialog": "true"})", R"(invalid type: string "true", expected a boolean)"},
  });

  // A trailing file name may be dropped from this array, but the workbook may not: [] is refused,
  // and the message still speaks of 2 elements.
  expect_reads<BriskoSheetsExportCsvInput>({
      {R"(["w1"])", {"w1", std::nullopt}},
      {R"(["w1", "out.csv"])", {"w1", "out.csv"}},
  });
  expect_refusals<BriskoSheetsExportCsvInput>({
      {"[]", "invalid length 0, expected struct BriskoSheetsExportCsvInput with 2 elements"},
  });
}

}  // namespace
}  // namespace ombrix
