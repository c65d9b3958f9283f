/*
 * Checks the operations of a spreadsheet edit batch: how each is read from an object or from an
 * array led by its name, how it is refused, and how it is written back. The helpers op_refusal and
 * read_op turn one text into a message or an operation, and the tables compare those with exact
 * expectations. Later tests move outward to the batch payload and the range read payload, then to
 * the text written for styles, filters, sorts and dedupes. Messages are compared in full, so
 * variant order and element counts are part of what is checked.
 */
#include "wire_records/spreadsheet_ops.h"

#include "wire_records/result_writing.h"
#include "wire_records/tests/read_cases.h"

namespace ombrix {
namespace {

using nlohmann::json;
using testing::expect_reads;
using testing::expect_refusals;
using testing::parse_text;

// Returns the refusal text, or `<read>` when the operation read after all, so an unexpected
// success fails the comparison and does not ask a good result for its error.
std::string op_refusal(std::string_view text) {
  auto read = ApplyOp::from_json_value(parse_text(text));
  return read ? "<read>" : read.error().message;
}

// Reads an operation that is expected to be good. A refusal is recorded as a failure with its text
// and message, and a default operation is returned so that the remaining table rows still run.
ApplyOp read_op(std::string_view text) {
  auto read = ApplyOp::from_json_value(parse_text(text));
  EXPECT_TRUE(read.ok()) << text << ": " << (read ? "" : read.error().message);
  return read ? std::move(read).value() : ApplyOp{};
}

// Each call uses its own writer, so the text of one record cannot run into the next.
template <typename T>
std::string json_text(const T& record) {
  JsonWriter writer;
  write_json(writer, record);
  return writer.take();
}

// The tail of the unknown-variant message, shared by several tests. The order matters because
// messages are compared as whole strings; a new kind has to be added here at the same place as in
// the reader's list.
constexpr std::string_view kAllNames =
    "one of `cell.set`, `cell.clear`, `range.write`, `formula.set`, `range.style`, "
    "`range.merge`, `range.unmerge`, `sheet.freeze`, `sheet.rename`, `sheet.remove`, "
    "`sheet.create`, `row.insert`, `row.delete`, `column.insert`, `column.delete`, "
    "`filter.apply`, `filter.clear`, `range.sort`, `range.dedupe`, `range.autofill`, "
    "`history.undo`, `history.redo`";

TEST(ApplyOp, ReadsEveryKindInBothForms) {
  // One operation in three shapes: both texts have to read as exactly the expected value.
  struct Case {
    std::string_view object_form;
    std::string_view array_form;
    ApplyOp expected;
  };
  // The type key may stand anywhere in an object, and unknown keys are skipped, even inside a
  // style. In an array the name comes first and members follow by position. A null cell value is a
  // real value, json(), not an absent one. range.write may drop its trailing optionals, but
  // row.insert needs null in place of a missing count. 4294967295 is the largest u32, so it is the
  // highest freeze count that reads.
  const Case cases[] = {
      {R"({"value": [1, {"b": 1, "a": 2}], "type": "cell.set", "range": "A1", "x": []})",
       R"(["cell.set", "A1", [1, {"b": 1, "a": 2}]])",
       {sheet_op::CellSet{"A1", json::parse(R"([1, {"a": 2, "b": 1}])")}}},
      {R"({"type": "cell.set", "range": "A1", "value": null})", R"(["cell.set", "A1", null])",
       {sheet_op::CellSet{"A1", json()}}},
      {R"({"type": "cell.clear", "range": "B2"})", R"(["cell.clear", "B2"])",
       {sheet_op::CellClear{"B2"}}},
      {R"({"type": "range.write", "range": "A1"})", R"(["range.write", "A1"])",
       {sheet_op::RangeWrite{"A1", std::nullopt, std::nullopt}}},
      {R"({"type": "range.write", "range": "A1", "values": [[1, null], []], "tsv": "a\tb"})",
       R"(["range.write", "A1", [[1, null], []], "a\tb"])",
       {sheet_op::RangeWrite{"A1", sheet_op::ValueRows{{1, nullptr}, {}}, "a\tb"}}},
      {R"({"type": "formula.set", "range": "C3", "formula": "=1+1"})",
       R"(["formula.set", "C3", "=1+1"])", {sheet_op::FormulaSet{"C3", "=1+1"}}},
      {R"({"type": "range.style", "range": "A1", "style": {"bold": true, "numberFormat": "0"}})",
       R"(["range.style", "A1", [true]])",
       {sheet_op::RangeStyle{"A1", CellStyle{.bold = true}}}},
      {R"({"type": "range.merge", "range": "A1:B2"})", R"(["range.merge", "A1:B2"])",
       {sheet_op::RangeMerge{"A1:B2"}}},
      {R"({"type": "range.unmerge", "range": "A1:B2"})", R"(["range.unmerge", "A1:B2"])",
       {sheet_op::RangeUnmerge{"A1:B2"}}},
      {R"({"type": "sheet.freeze", "frozenRows": 1, "frozenColumns": 4294967295})",
       R"(["sheet.freeze", 1, 4294967295])", {sheet_op::SheetFreeze{1, 4294967295u}}},
      {R"({"type": "sheet.rename", "sheetId": "s1", "name": "Q3"})",
       R"(["sheet.rename", "s1", "Q3"])", {sheet_op::SheetRename{"s1", "Q3"}}},
      {R"({"type": "sheet.remove", "sheetId": "s2"})", R"(["sheet.remove", "s2"])",
       {sheet_op::SheetRemove{"s2"}}},
      {R"({"type": "sheet.create"})", R"(["sheet.create", null])",
       {sheet_op::SheetCreate{std::nullopt}}},
      {R"({"type": "row.insert", "at": 3})", R"(["row.insert", 3, null])",
       {sheet_op::RowInsert{3, std::nullopt}}},
      {R"({"type": "row.delete", "at": 3, "count": 2})", R"(["row.delete", 3, 2])",
       {sheet_op::RowDelete{3, 2u}}},
      {R"({"type": "column.insert", "at": 0, "count": null})", R"(["column.insert", 0, null])",
       {sheet_op::ColumnInsert{0, std::nullopt}}},
      {R"({"type": "column.delete", "at": 7})", R"(["column.delete", 7, null])",
       {sheet_op::ColumnDelete{7, std::nullopt}}},
      {R"({"type": "filter.apply", "spec": {"range": [0, 0, 99, 3], "hasHeader": true,
           "conditions": [[2, "contains"]]}})",
       R"(["filter.apply", [{"startRow": 0, "startCol": 0, "endRow": 99, "endCol": 3}, true,
           [{"columnOffset": 2, "operator": "contains"}]]])",
       {sheet_op::FilterApply{FilterSpec{{0, 0, 99, 3}, true, {{2, FilterOperator::Contains}}}}}},
      {R"({"type": "filter.clear", "anything": {"x": 1}})", R"(["filter.clear"])",
       {sheet_op::FilterClear{}}},
      {R"({"type": "range.sort", "spec": {"range": [0, 0, 9, 1], "hasHeader": false,
           "keys": [[1, "desc"]], "locale": null}})",
       R"(["range.sort", [[0, 0, 9, 1], false, [{"direction": "desc", "columnOffset": 1}]]])",
       {sheet_op::RangeSort{SortSpec{{0, 0, 9, 1}, false, {{1, SortDirection::Desc}}, {}}}}},
      {R"({"type": "range.dedupe", "spec": {"range": [0, 0, 9, 1], "hasHeader": true,
           "keyColumnOffsets": [0, 1], "keep": {"first": null}}})",
       R"(["range.dedupe", [[0, 0, 9, 1], true, [0, 1], "first"]])",
       {sheet_op::RangeDedupe{DedupeSpec{{0, 0, 9, 1}, true, {0, 1}, DedupeKeep::First}}}},
      {R"({"type": "range.autofill", "sourceRange": "A1", "targetRange": "A1:A9"})",
       R"(["range.autofill", "A1", "A1:A9"])", {sheet_op::RangeAutofill{"A1", "A1:A9"}}},
      {R"({"type": "history.undo", "more": {"a": 1}})", R"(["history.undo"])",
       {sheet_op::Undo{}}},
      {R"({"type": "history.redo"})", R"(["history.redo"])", {sheet_op::Redo{}}},
  };
  // Each row is checked three times. The last check writes the expected value to JSON and reads it
  // again, so a key that is written under one name and read under another would fail here.
  for (const auto& c : cases) {
    EXPECT_EQ(read_op(c.object_form), c.expected) << c.object_form;
    EXPECT_EQ(read_op(c.array_form), c.expected) << c.array_form;
    // The object each kind writes of itself is read back as the same kind.
    EXPECT_EQ(read_op(c.expected.to_json_value().dump()), c.expected) << c.object_form;
  }
  // The name follows the kind held, whichever form it was read from.
  EXPECT_EQ(read_op(R"(["cell.clear", "B2"])").name(), "cell.clear");
  EXPECT_EQ(read_op(R"({"type": "history.redo"})").name(), "history.redo");
}

TEST(ApplyOp, EachKindWritesItsKeysAndNamesItsCallers) {
  const ApplyOp insert{sheet_op::RowInsert{3, std::nullopt}};
  // Here an absent count is written as null, unlike the records passed through json_text, which
  // leave absent members out. Keys come out sorted, so type is last in this object.
  EXPECT_EQ(insert.to_json_value().dump(), R"({"at":3,"count":null,"type":"row.insert"})");
  const ApplyOp freeze{sheet_op::SheetFreeze{1, 0}};
  EXPECT_EQ(freeze.to_json_value().dump(), R"({"frozenColumns":0,"frozenRows":1,"type":"sheet.freeze"})");
  const ApplyOp clear{sheet_op::FilterClear{}};
  EXPECT_EQ(clear.to_json_value().dump(), R"({"type":"filter.clear"})");

  // Public names are a shorter list with an order of its own: sheet.rename, sheet.create and
  // sheet.remove come at the end. Filter, sort, dedupe, autofill and history kinds are not in it.
  const auto public_names = ApplyOp::public_names();
  EXPECT_EQ(std::vector<std::string_view>(public_names.begin(), public_names.end()),
            (std::vector<std::string_view>{"cell.set", "cell.clear", "range.write", "formula.set", "range.style",
                                           "range.merge", "range.unmerge", "sheet.freeze", "row.insert",
                                           "row.delete", "column.insert", "column.delete", "sheet.rename",
                                           "sheet.create", "sheet.remove"}));
  // Collects the known kinds that the editor does not send. The result follows the order of
  // names(), so reordering that list would change this expectation. The filter and history kinds
  // count as editor names although they are not public.
  std::vector<std::string_view> not_from_the_editor;
  for (const auto name : ApplyOp::names()) {
    if (!ApplyOp::is_editor_name(name)) not_from_the_editor.push_back(name);
  }
  EXPECT_EQ(not_from_the_editor, (std::vector<std::string_view>{"range.sort", "range.dedupe", "range.autofill"}));
  // Names are matched exactly; a trailing space is enough to fail.
  EXPECT_FALSE(ApplyOp::is_editor_name("cell.set "));
}

TEST(ApplyOp, RefusalsNameTheFirstFault) {
  // With two faults in an object, byte order decides: frozenRows 1.0 and frozenColumns -1 are both
  // wrong, but "frozenColumns" sorts before "frozenRows", so the -1 is reported. In the same way
  // conditions is judged before hasHeader and range. Arrays are judged by position instead. Counts
  // leave out the leading name: ["row.insert", 3] has length 1 of 2, and ["range.write", "A1",
  // null, null, 1] has length 4 where 3 were taken.
  const std::pair<std::string_view, std::string> cases[] = {
      // Shape and name come first.
      {"null", "invalid type: null, expected internally tagged enum ApplyOp"},
      {R"("cell.set")", "invalid type: string \"cell.set\", expected internally tagged enum ApplyOp"},
      {"[]", "missing field `type`"},
      {R"({"sheetId": "s1", "cell": "A1"})", "missing field `type`"},
      {R"({"type": 3})", "invalid type: integer `3`, expected variant identifier"},
      {"[0]", "invalid type: integer `0`, expected variant identifier"},
      {R"({"type": "Cell.set"})", "unknown variant `Cell.set`, expected " + std::string(kAllNames)},
      {R"({"type": " cell.set"})", "unknown variant ` cell.set`, expected " + std::string(kAllNames)},
      // Then the member's record: first faulty key in byte order, then the
      // first missing key in declaration order.
      {R"({"type": "cell.set", "range": "A1"})", "missing field `value`"},
      {R"({"type": "cell.set"})", "missing field `range`"},
      {R"({"type": "cell.set", "range": 5, "value": 1})",
       "invalid type: integer `5`, expected a string"},
      {R"({"type": "sheet.freeze", "frozenRows": 4294967296, "frozenColumns": 0})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "sheet.freeze", "frozenRows": 1.0, "frozenColumns": -1})",
       "invalid value: integer `-1`, expected u32"},
      {R"({"type": "row.insert", "at": 2.0})", "invalid type: floating point `2.0`, expected u32"},
      // Array form: short arrays name the elements present after the name.
      {R"(["row.insert", 3])",
       "invalid length 1, expected struct variant ApplyOp::RowInsert with 2 elements"},
      {R"(["sheet.create"])",
       "invalid length 0, expected struct variant ApplyOp::SheetCreate with 1 element"},
      {R"(["cell.set", "A1"])",
       "invalid length 1, expected struct variant ApplyOp::CellSet with 2 elements"},
      {R"(["range.write"])",
       "invalid length 0, expected struct variant ApplyOp::RangeWrite with 3 elements"},
      // Surplus elements of a buffered rest name how many were taken.
      {R"(["range.write", "A1", null, null, 1])", "invalid length 4, expected 3 elements in sequence"},
      {R"(["cell.clear", "A1", 2])", "invalid length 2, expected 1 element in sequence"},
      {R"(["history.undo", 1])", "invalid length 1, expected 0 elements in sequence"},
      // Nested filter, sort and dedupe settings.
      {R"({"type": "filter.apply", "spec": {"range": [0, 0, 9, 3], "conditions": []}})",
       "missing field `hasHeader`"},
      {R"({"type": "filter.apply", "spec": {"range": [0, 0, 9, 3]}})", "missing field `hasHeader`"},
      {R"({"type": "filter.apply", "spec": {"range": [0, 0, 9], "hasHeader": 1, "conditions": {}}})",
       "invalid type: map, expected a sequence"},
      {R"(["filter.apply", [[0, 0, 9, 3], null, []]])", "invalid type: null, expected a boolean"},
      {R"(["filter.apply", [[0, 0, 9], true, []]])",
       "invalid length 3, expected struct Range with 4 elements"},
      {R"(["filter.apply", [[0, 0, 9, 3, 1], true, []]])",
       "invalid length 5, expected 4 elements in sequence"},
      {R"(["filter.apply", [[0, 0, 9, 3], true, [[2]]]])",
       "invalid length 1, expected struct FilterCondition with 4 elements"},
      {R"(["filter.apply", [[0, 0, 9, 3], true, [[2, "isBlank", null, null, 1]]]])",
       "invalid length 5, expected 4 elements in sequence"},
      {R"(["filter.apply", [[0, 0, 9, 3], true, [[2, "startsWith"]]]])",
       "unknown variant `startsWith`, expected one of `equals`, `notEquals`, `contains`, "
       "`greaterThan`, `lessThan`, `isBlank`, `notBlank`"},
      {R"(["filter.apply", [[0, 0, 9, 3], true, [[2, "equals"]], 1]])",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type": "filter.apply", "spec": {"range": {"startRow": 0, "startColumn": 0,
           "endRow": 9, "endColumn": 3}, "hasHeader": true, "conditions": []}})",
       "missing field `startCol`"},
      {R"(["filter.apply", 5])", "invalid type: integer `5`, expected struct FilterSpec"},
      {R"(["range.sort", [[0, 0, 9, 1], true, [[0, "DESC"]]]])",
       "unknown variant `DESC`, expected `asc` or `desc`"},
      {R"(["range.sort", [[0, 0, 9, 1], true, [{"columnOffset": 0}]]])",
       "missing field `direction`"},
      {R"(["range.sort", [[0, 0, 9, 1], true, [[0, "desc", true]]]])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["range.dedupe", [[0, 0, 9, 1], true, [0], "last"]])",
       "unknown variant `last`, expected `first`"},
      {R"(["range.dedupe", [[0, 0, 9, 1], true, [0, -1], "first"]])",
       "invalid value: integer `-1`, expected u32"},
      {R"(["range.dedupe", [[0, 0, 9, 1], true, 3, "first"]])",
       "invalid type: integer `3`, expected a sequence"},
      {R"({"type": "range.dedupe", "spec": {"range": [0, 0, 9, 1], "hasHeader": true,
           "keyColumnOffsets": []}})",
       "missing field `keep`"},
      {R"(["range.style", "A1", {"verticalAlign": "center"}])",
       "unknown variant `center`, expected one of `top`, `middle`, `bottom`"},
      {R"(["range.style", "A1", {"horizontalAlign": {"left": 1}}])",
       "invalid type: integer `1`, expected unit"},
      {R"(["range.style", "A1", {"horizontalAlign": {"left": null, "right": null}}])",
       "invalid value: map, expected map with a single key"},
      {R"(["range.style", "A1", {"horizontalAlign": 1}])",
       "invalid type: integer `1`, expected string or map"},
      {R"(["range.style", "A1", {"border": {"top": {"color": "#000000"}}}])",
       "missing field `style`"},
      {R"(["range.style", "A1", {"border": {"top": ["thin", null, 3]}}])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["range.style", "A1", [null, null, null, null, null, null, null, null, null, null, 1]])",
       "invalid length 11, expected 10 elements in sequence"},
  };
  // The text is added to a failure because many rows share similar messages.
  for (const auto& [text, message] : cases) EXPECT_EQ(op_refusal(text), message) << text;
}

TEST(ApplyOp, StyleEnumerationsAcceptTheBufferedUnitForms) {
  // Extracts the style from a range.style text. std::get throws if the operation holds another
  // kind, so the helper fits only texts that name range.style.
  const auto style_of = [](std::string_view text) {
    const auto op = read_op(text);
    return std::get<sheet_op::RangeStyle>(op.value).style;
  };
  const CellStyle left{.horizontal_align = HorizontalAlign::Left};
  // Three spellings of one alignment must give equal styles: the plain string, a map with a null
  // value, and a map with an empty object as its value.
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"horizontalAlign": "left"}])"), left);
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"horizontalAlign": {"left": null}}])"), left);
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"horizontalAlign": {"left": {}}}])"), left);
  // Outside a buffered rest only null is a unit.
  EXPECT_EQ(testing::refusal_of<CellStyle>(R"({"horizontalAlign": {"left": {}}})"),
            "invalid type: map, expected unit");

  // A null edge and a missing edge are the same: top is given as null here and simply has no value
  // in the result. An edge needs a style but not a color.
  const CellStyle edges{.border = Border{.top = std::nullopt,
                                         .left = BorderEdge{BorderStyle::Thin, std::nullopt}}};
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"border": {"top": null, "left": {"style": "thin"}}}])"),
            edges);
  // When a key is repeated, the later value wins, so bold ends up false.
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"bold": true, "bold": false}])"),
            CellStyle{.bold = false});
  const CellStyle dashed{.border = Border{.left = BorderEdge{BorderStyle::Dashed, std::nullopt}}};
  // An edge in array form may stop after its style, leaving the color absent.
  EXPECT_EQ(style_of(R"(["range.style", "A1", {"border": {"left": ["dashed"]}}])"), dashed);
  // A style array may even be empty, since no member of a style is required; the upper limit is 10
  // elements.
  EXPECT_EQ(style_of(R"(["range.style", "A1", []])"), CellStyle{});
}

TEST(ApplyOp, BatchRemovalOfASheetIsFoundByExactId) {
  // The removal is placed second so that the search has to go beyond the first operation.
  std::vector<ApplyOp> batch = {read_op(R"(["cell.clear", "A1"])"),
                                read_op(R"(["sheet.remove", "Sheet1"])")};
  EXPECT_TRUE(batch_removes_sheet(batch, "Sheet1"));
  // Ids are compared with case, so "sheet1" does not match "Sheet1". An empty batch removes
  // nothing.
  EXPECT_FALSE(batch_removes_sheet(batch, "sheet1"));
  EXPECT_FALSE(batch_removes_sheet({}, "Sheet1"));
  EXPECT_TRUE(ApplyOp::variant_from_name("range.autofill").ok());
  // A lookup by name alone gives the same refusal as reading an operation with that unknown type.
  EXPECT_EQ(ApplyOp::variant_from_name("Range.autofill").error().message,
            "unknown variant `Range.autofill`, expected " + std::string(kAllNames));
}

TEST(ApplyPayload, ReadsTheBatchStrictly) {
  // Shared by the object case without sheetId and the array case with null, which must read alike.
  const ApplyPayload empty_batch{"w1", std::nullopt, 3, true, {}};
  // The array order is workbookId, sheetId, expectedWorkbookVersion, atomic, operations. Within
  // one batch, operations may mix the array and object forms.
  expect_reads<ApplyPayload>({
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 3, "atomic": true, "operations": []})",
       empty_batch},
      {R"(["w1", null, 3, true, []])", empty_batch},
      {R"(["w1", "s1", -1, false, [["history.undo"], {"type": "cell.clear", "range": "A1"}]])",
       {"w1", "s1", -1, false, {{sheet_op::Undo{}}, {sheet_op::CellClear{"A1"}}}}},
  });
  // Unlike the operations themselves, the payload refuses unknown keys. Keys are judged in sorted
  // order, so {"atomic": 1, "zzz": 0} is refused for the value of atomic before zzz is reached.
  // When both atomic and operations are missing, atomic is named. One bad operation refuses the
  // whole payload, and its message does not say which position failed: ["nope"] sits between two
  // good operations and only its name appears.
  expect_refusals<ApplyPayload>({
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 3, "atomic": true, "operations": [],
           "comment": "x"})",
       "unknown field `comment`, expected one of `workbookId`, `sheetId`, "
       "`expectedWorkbookVersion`, `atomic`, `operations`"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 3})", "missing field `atomic`"},
      {R"({"atomic": 1, "zzz": 0})", "invalid type: integer `1`, expected a boolean"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"(["w1", null, 3, true])", "invalid length 4, expected struct ApplyPayload with 5 elements"},
      {R"(["w1", null, 3, true, [], 6])", "invalid length 6, expected fewer elements in array"},
      {R"(["w1", null, 3, true, [["cell.clear", "A1"], ["nope"], ["history.undo"]]])",
       "unknown variant `nope`, expected " + std::string(kAllNames)},
      {R"(["w1", null, 3, true, null])", "invalid type: null, expected a sequence"},
      {"7", "invalid type: integer `7`, expected struct ApplyPayload"},
  });
}

TEST(ReadRangePayload, OnlyTheRangeIsRequired) {
  // Every member but the range is absent; an object, an object with an unknown key and a
  // two-element array must all arrive at this value.
  const ReadRangePayload range_only{std::nullopt, "A1:B2", {}, {}, {}, {}};
  expect_reads<ReadRangePayload>({
      {R"({"range": "A1:B2"})", range_only},
      {R"({"sheetId": null, "range": "A1:B2", "extra": {"x": [1]}})", range_only},
      {R"([null, "A1:B2"])", range_only},
      {R"(["s1", "A1:B2"])", {"s1", "A1:B2", {}, {}, {}, {}}},
      {R"(["s1", "A1", "raw", true, false, null])", {"s1", "A1", "raw", true, false, {}}},
  });
  // A single element fills the sheetId position, so ["A1"] still has no range. The empty array
  // gets the same message, with length 1, so that number cannot be taken as the count of elements
  // sent.
  expect_refusals<ReadRangePayload>({
      {R"({"sheetId": "s1"})", "missing field `range`"},
      {R"(["A1"])", "invalid length 1, expected struct ReadRangePayload with 6 elements"},
      {"[]", "invalid length 1, expected struct ReadRangePayload with 6 elements"},
      {R"({"range": "A1", "includeMeta": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
  });
}

TEST(SpreadsheetParams, WriteBackTheReadShapeWithoutAbsentMembers) {
  // Sets members of different kinds and leaves others unset, so the written text shows both the
  // fixed key order and the gaps.
  const CellStyle style{.bold = true,
                        .font_size = 11.0,
                        .text_color = "#FF0000",
                        .horizontal_align = HorizontalAlign::Center,
                        .wrap = false,
                        .border = Border{.left = BorderEdge{BorderStyle::Thin, std::nullopt}}};
  // Absent optionals are left out, but an empty list is present and is written, as in
  // "conditions":[]. A whole font size loses its decimal, 11.0 becoming 11, while 10.5 stays as it
  // is and 9007199254740992.0, which is 2^53, keeps its ".0". Record keys follow a fixed order
  // that is not alphabetical, whereas a raw JSON value inside a filter condition has its keys
  // sorted: b, a is written as a, b.
  const std::pair<std::string, std::string_view> cases[] = {
      {json_text(Range{0, 1, 9, 3}), R"({"startRow":0,"startCol":1,"endRow":9,"endCol":3})"},
      {json_text(CellStyle{}), "{}"},
      {json_text(style),
       R"({"bold":true,"fontSize":11,"textColor":"#FF0000","horizontalAlign":"center",)"
       R"("wrap":false,"border":{"left":{"style":"thin"}}})"},
      {json_text(CellStyle{.font_size = 10.5}), R"({"fontSize":10.5})"},
      {json_text(CellStyle{.font_size = 9007199254740992.0}), R"({"fontSize":9007199254740992.0})"},
      {json_text(BorderEdge{BorderStyle::Dashed, "#00ff00"}), R"({"style":"dashed","color":"#00ff00"})"},
      {json_text(FilterCondition{2, FilterOperator::NotBlank, std::nullopt, std::nullopt}),
       R"({"columnOffset":2,"operator":"notBlank"})"},
      {json_text(FilterCondition{0, FilterOperator::Equals, json::parse(R"({"b":1,"a":"x"})"), true}),
       R"({"columnOffset":0,"operator":"equals","value":{"a":"x","b":1},"caseSensitive":true})"},
      {json_text(FilterSpec{{0, 0, 1, 1}, true, {}}),
       R"({"range":{"startRow":0,"startCol":0,"endRow":1,"endCol":1},"hasHeader":true,"conditions":[]})"},
      {json_text(SortSpec{{0, 0, 1, 1}, false, {{1, SortDirection::Desc}}, "zh-CN"}),
       R"({"range":{"startRow":0,"startCol":0,"endRow":1,"endCol":1},"hasHeader":false,)"
       R"("keys":[{"columnOffset":1,"direction":"desc"}],"locale":"zh-CN"})"},
      {json_text(DedupeSpec{{0, 0, 1, 1}, true, {0, 2}, DedupeKeep::First}),
       R"({"range":{"startRow":0,"startCol":0,"endRow":1,"endCol":1},"hasHeader":true,)"
       R"("keyColumnOffsets":[0,2],"keep":"first"})"},
  };
  for (const auto& [written, expected] : cases) EXPECT_EQ(written, expected);
}

}  // namespace
}  // namespace ombrix
