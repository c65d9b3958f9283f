/*
 * Pins how tool inputs from an AI client are read: spreadsheet and paragraph operations, the
 * records that carry them, and the lookup of an operation's schema. Whole records go through the
 * shared table helpers, while single operations go through item_refusal and read_item, which call
 * the type's own from_json_value. Unknown keys are mostly refused here, and arrays must give a
 * place to each field, with null for an absent optional.
 */
#include "wire_records/mcp_tool_inputs.h"

#include "wire_records/tests/read_cases.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;
using ombrix::testing::expect_reads;
using ombrix::testing::expect_refusals;
using ombrix::testing::parse_text;

// Gives the refusal text, or "<read>" when the value is accepted, so a case that wrongly reads
// shows up as a plain string mismatch. It calls the type's static reader, not the free
// from_json_value that refusal_of uses.
template <typename T>
std::string item_refusal(std::string_view text) {
  auto read = T::from_json_value(parse_text(text));
  return read ? "<read>" : read.error().message;
}

// A refusal is recorded as a failure with its message, then a default T is returned so the
// remaining cases in a loop still run. T must therefore be default constructible.
template <typename T>
T read_item(std::string_view text) {
  auto read = T::from_json_value(parse_text(text));
  EXPECT_TRUE(read.ok()) << text << ": " << (read ? "" : read.error().message);
  return read ? std::move(read).value() : T{};
}

// An AI client's items are read into ApplyOp by its public reader.
struct McpItem {
  // Carries the name item_refusal looks for, so that template can be used with the public reader.
  // ApplyOp's other ways of reading are not exercised through it.
  static Result<ApplyOp, RecordReadError> from_json_value(const nlohmann::json& value) {
    return ApplyOp::from_public_json_value(value);
  }
};

std::string public_item_refusal(std::string_view text) { return item_refusal<McpItem>(text); }

// Separate from read_item because that returns its template argument, which would be McpItem here
// instead of the ApplyOp the cases compare.
ApplyOp read_public_item(std::string_view text) {
  auto read = ApplyOp::from_public_json_value(parse_text(text));
  EXPECT_TRUE(read.ok()) << text << ": " << (read ? "" : read.error().message);
  return read ? std::move(read).value() : ApplyOp{};
}

// The kinds in the order the refusal lists them. Adding, removing or reordering a public kind
// changes this text in each unknown-variant message below.
constexpr std::string_view kFifteen =
    "one of `cell.set`, `cell.clear`, `range.write`, `formula.set`, `range.style`, "
    "`range.merge`, `range.unmerge`, `sheet.freeze`, `row.insert`, `row.delete`, "
    "`column.insert`, `column.delete`, `sheet.rename`, `sheet.create`, `sheet.remove`";

TEST(McpOperation, ReadsThePublicKindsWithTheEngineKeys) {
  // The type key may stand anywhere in an object, as the cell.set case shows with `range` first.
  // In an array the type is the first element and the fields follow. An optional left out, such as
  // the count of row.insert, stays nullopt. The formula case needs the raw string delimiter j
  // because its text contains a closing parenthesis followed by a quote.
  const std::pair<std::string_view, ApplyOp> cases[] = {
      {R"(["cell.clear", "A1:B2"])", {sheet_op::CellClear{"A1:B2"}}},
      {R"j({"range": "A1", "type": "cell.set", "value": "=SUM(1)"})j",
       {sheet_op::CellSet{"A1", "=SUM(1)"}}},
      {R"({"type": "range.write", "range": "A1", "tsv": "a\tb"})",
       {sheet_op::RangeWrite{"A1", std::nullopt, "a\tb"}}},
      {R"({"type": "sheet.create"})", {sheet_op::SheetCreate{std::nullopt}}},
      {R"({"type": "row.insert", "at": 4})", {sheet_op::RowInsert{4, std::nullopt}}},
      {R"({"type": "range.style", "range": "A1", "style": {"textColor": "#112233"}})",
       {sheet_op::RangeStyle{"A1", CellStyle{.text_color = "#112233"}}}},
      {R"(["sheet.remove", "s9"])", {sheet_op::SheetRemove{"s9"}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_public_item(text), expected);
  // name() gives back the same dotted text that selected the kind.
  EXPECT_EQ(read_public_item(R"(["sheet.rename", "s1", "x"])").name(), "sheet.rename");
}

TEST(McpOperation, RefusesUnknownKeysAndEngineOnlyKinds) {
  // Messages are std::string because some are joined from a literal and kFifteen. Lengths leave
  // out the type element: ["row.insert", 1] has length 1 of 2, although the object form may omit
  // `count`. A known engine kind outside the public list gets the same unknown-variant refusal as
  // a misspelt one.
  const std::pair<std::string_view, std::string> cases[] = {
      {R"({"type": "cell.set", "range": "A1"})", "missing field `value`"},
      {R"({"type": "cell.clear", "range": "A1", "note": 1})",
       "unknown field `note`, expected `range`"},
      {R"({"type": "row.insert", "at": 1, "Count": 2})",
       "unknown field `Count`, expected `at` or `count`"},
      {R"({"type": "filter.apply", "spec": {}})",
       "unknown variant `filter.apply`, expected " + std::string(kFifteen)},
      {R"({"type": "cell.sett", "range": "A1"})",
       "unknown variant `cell.sett`, expected " + std::string(kFifteen)},
      {"5", "invalid type: integer `5`, expected internally tagged enum McpOperation"},
      {R"(["row.insert", 1])",
       "invalid length 1, expected struct variant McpOperation::RowInsert with 2 elements"},
      {R"(["cell.clear", "A1", "B2"])", "invalid length 2, expected 1 element in sequence"},
      // The cell style keeps its own policy: unknown style keys are skipped.
      {R"({"type": "range.style", "range": "A1", "style": {"numberFormat": "0", "bold": 1}})",
       "invalid type: integer `1`, expected a boolean"},
  };
  // Streams the input after each comparison, since several cases share nearly the same message and
  // would be hard to tell apart.
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(public_item_refusal(text), message) << text;
  }
}

TEST(InputOperation, ReadsParagraphOperations) {
  InputStyle bold;
  bold.bold = true;
  // A missing style is nullopt, but {} is an engaged style with nothing set, and the two compare
  // unequal. As an array a style needs all nine places, so bold alone is true followed by eight
  // nulls. The paragraph index 18446744073709551615 is the largest 64-bit value and must survive
  // exactly.
  const std::pair<std::string_view, InputOperation> cases[] = {
      {R"({"type": "document.append_paragraph", "text": "hi"})",
       {input_op::AppendParagraph{"hi", std::nullopt}}},
      {R"({"type": "document.append_paragraph", "text": "hi", "style": {}})",
       {input_op::AppendParagraph{"hi", InputStyle{}}}},
      {R"(["document.append_paragraph", "hi", [true, null, null, null, null, null, null, null, null]])",
       {input_op::AppendParagraph{"hi", bold}}},
      {R"({"type": "document.replace_range", "from_paragraph": 0, "to_paragraph": 18446744073709551615,
           "text": ""})",
       {input_op::ReplaceRange{0, 18446744073709551615u, "", std::nullopt}}},
      {R"(["document.insert_text", 2, 5, "x"])", {input_op::InsertText{2, 5, "x"}}},
      {R"({"type": "document.clear"})", {input_op::Clear{}}},
      {R"({"type": "document.clear", "text": "ignored"})", {input_op::Clear{}}},
      {R"(["document.clear"])", {input_op::Clear{}}},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(read_item<InputOperation>(text), expected);

  // document.clear has no fields: its object form skips extra keys, yet its array form refuses any
  // extra element. The other operations refuse unknown keys, and so does the nested style, unlike
  // the cell style above. A negative index is an invalid value, because it is an integer outside
  // the range of usize.
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"null", "invalid type: null, expected internally tagged enum InputOperation"},
      {R"(["document.clear", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"type": "document.Clear"})",
       "unknown variant `document.Clear`, expected one of `document.append_paragraph`, "
       "`document.replace_range`, `document.insert_text`, `document.clear`"},
      {R"(["document.append_paragraph", "hi"])",
       "invalid length 1, expected struct variant InputOperation::AppendParagraph with 2 elements"},
      {R"(["document.replace_range", 0, 1, "t"])",
       "invalid length 3, expected struct variant InputOperation::ReplaceRange with 4 elements"},
      {R"({"type": "document.insert_text", "paragraph_index": -1, "offset": 0, "text": ""})",
       "invalid value: integer `-1`, expected usize"},
      {R"({"type": "document.insert_text", "paragraph_index": 1, "offset": 0, "text": "",
           "style": {}})",
       "unknown field `style`, expected one of `paragraph_index`, `offset`, `text`"},
      {R"({"type": "document.append_paragraph", "text": "t", "style": {"size": "12"}})",
       "invalid type: string \"12\", expected f64"},
      {R"({"type": "document.append_paragraph", "text": "t", "style": {"underlined": true}})",
       "unknown field `underlined`, expected one of `bold`, `italic`, `underline`, `strikeout`, "
       "`size`, `font`, `color`, `highlight`, `rowFlex`"},
      {R"(["document.append_paragraph", "t", [true]])",
       "invalid length 1, expected struct InputStyle with 9 elements"},
  };
  for (const auto& [text, message] : refusals) {
    EXPECT_EQ(item_refusal<InputOperation>(text), message) << text;
  }
}

TEST(McpToolInputs, SpreadsheetRecords) {
  expect_reads<spreadsheet::CreateInput>({{R"({"displayName": "Q3"})", {"Q3"}}, {R"(["Q3"])", {"Q3"}}});
  expect_refusals<spreadsheet::CreateInput>({
      {"[]", "invalid length 0, expected struct CreateInput with 1 element"},
      {R"(["Q3", 1])", "invalid length 2, expected fewer elements in array"},
  });
  expect_refusals<spreadsheet::OpenInput>({
      {R"({"workbookId": "w1", "title": "x"})", "unknown field `title`, expected `workbookId`"},
  });
  expect_refusals<spreadsheet::OpenBrowserInput>({
      {R"("w1")", "invalid type: string \"w1\", expected struct OpenBrowserInput"},
  });

  // The record that the next two texts must both give, one by position with nulls and one by key
  // with members left out.
  const spreadsheet::ReadInput plain{"w1", std::nullopt, "A1:C10", {}, {}, {}};
  // The reader checks types and integer width, not meaning, so a row limit of -1 is accepted here.
  // Code that uses the limit cannot assume it is positive.
  expect_reads<spreadsheet::ReadInput>({
      {R"(["w1", null, "A1:C10", null, null, null])", plain},
      {R"({"workbookId": "w1", "range": "A1:C10", "rowLimit": null})", plain},
      {R"({"workbookId": "w1", "range": "A1", "rowLimit": -1, "includeStyles": true})",
       {"w1", std::nullopt, "A1", -1, std::nullopt, true}},
  });
  // 2147483648 is 2^31, one above the i32 maximum. The key `workbookid` is refused as unknown, and
  // that is reported ahead of the `workbookId` that is then missing.
  expect_refusals<spreadsheet::ReadInput>({
      {R"(["w1", null, "A1:C10"])", "invalid length 3, expected struct ReadInput with 6 elements"},
      {R"({"workbookId": "w1", "range": "A1", "rowLimit": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {R"({"workbookid": "w1", "range": "A1"})",
       "unknown field `workbookid`, expected one of `workbookId`, `sheetId`, `range`, `rowLimit`, "
       "`includeFormulas`, `includeStyles`"},
  });

  // Operations may use the array or object form whatever form the record around them takes. An
  // empty operation list and a version of -1 are both read as given.
  expect_reads<spreadsheet::ApplyInput>({
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 4, "atomic": true,
           "operations": [["cell.clear", "A1"]]})",
       {"w1", std::nullopt, 4, true, {ApplyOp{sheet_op::CellClear{"A1"}}}}},
      {R"(["w1", "s1", -1, false, []])", {"w1", "s1", -1, false, {}}},
  });
  // One bad operation refuses the whole input: cell.clear is valid, but history.undo after it
  // fails the record. The message lists the public kinds, which shows that nested operations pass
  // through the public reader. The version must be an integer, so 3.0 is refused, and null cannot
  // stand in for a required field.
  expect_refusals<spreadsheet::ApplyInput>({
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 3.0, "atomic": true, "operations": []})",
       "invalid type: floating point `3.0`, expected i64"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": null, "atomic": true, "operations": []})",
       "invalid type: null, expected i64"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 1, "atomic": "true", "operations": []})",
       "invalid type: string \"true\", expected a boolean"},
      {R"({"workbookId": "w1", "expectedWorkbookVersion": 1, "atomic": true, "operations": null})",
       "invalid type: null, expected a sequence"},
      {R"(["w1", null, 1, true, [["cell.clear", "A1"], ["history.undo"]]])",
       "unknown variant `history.undo`, expected " + std::string(kFifteen)},
      {R"(["w1", null, 1, true])", "invalid length 4, expected struct ApplyInput with 5 elements"},
  });
}

TEST(McpToolInputs, DocumentRecords) {
  expect_reads<document::CreateInput>({{R"({"displayName": "Memo"})", {"Memo"}}});
  expect_refusals<document::IdInput>({
      {"[]", "invalid length 0, expected struct IdInput with 1 element"},
      {R"({"documentId": "d", "id": "d"})", "unknown field `id`, expected `documentId`"},
  });
  // Both paragraph bounds are unsigned 64-bit optionals, so 0 is a real start and differs from an
  // absent one.
  expect_reads<document::ReadInput>({
      {R"({"documentId": "d", "startParagraph": 0})", {"d", 0u, std::nullopt}},
      {R"(["d", null, 18446744073709551615])", {"d", std::nullopt, 18446744073709551615u}},
  });
  // ["d"] is refused although both bounds are optional, while an object holding just `documentId`
  // and one bound reads.
  expect_refusals<document::ReadInput>({
      {R"({"documentId": "d", "startParagraph": -1})", "invalid value: integer `-1`, expected u64"},
      {R"(["d"])", "invalid length 1, expected struct ReadInput with 3 elements"},
  });
  expect_reads<document::ApplyInput>({
      {R"({"documentId": "d", "expectedContentVersion": 2, "atomic": true,
           "operations": [{"type": "document.clear"}]})",
       {"d", 2, true, {InputOperation{input_op::Clear{}}}}},
  });
  // The array form is held to exactly four elements: five get the surplus message and three the
  // one naming the struct.
  expect_refusals<document::ApplyInput>({
      {R"(["d", 2, true, [["document.clear"]], 5])", "invalid length 5, expected fewer elements in array"},
      {R"(["d", 2, true])", "invalid length 3, expected struct ApplyInput with 4 elements"},
  });
  // A record without fields still accepts both empty shapes, {} and []. Any key or element is
  // refused, and so is null, which does not count as empty input.
  EXPECT_EQ(testing::refusal_of<EmptyInput>("{}"), "<read>");
  EXPECT_EQ(testing::refusal_of<EmptyInput>("[]"), "<read>");
  EXPECT_EQ(testing::refusal_of<EmptyInput>(R"({"a": 1})"), "unknown field `a`, there are no fields");
  EXPECT_EQ(testing::refusal_of<EmptyInput>("[1, 2]"), "invalid length 2, expected fewer elements in array");
  EXPECT_EQ(testing::refusal_of<EmptyInput>("null"), "invalid type: null, expected struct EmptyInput");
}

TEST(McpToolInputs, KnowledgeRecords) {
  expect_reads<knowledge::ListInput>({
      {R"({"offset": 0})", {0, std::nullopt}},
      {R"([5, 10])", {5, 10}},
  });
  // `offset` has no default, so leaving it out and giving null are both refused, with different
  // messages.
  expect_refusals<knowledge::ListInput>({
      {R"({"limit": 10})", "missing field `offset`"},
      {R"({"offset": null})", "invalid type: null, expected i32"},
  });
  expect_reads<knowledge::SearchInput>({{R"({"query": "q"})", {"q", std::nullopt}}});
  expect_refusals<knowledge::SearchInput>({
      {R"(["q"])", "invalid length 1, expected struct SearchInput with 2 elements"},
  });
  // Lines are the last two of eight fields, hence the run of empty places before 3 and 9. These
  // keys use underscores, unlike those of the spreadsheet and document records.
  expect_reads<knowledge::ReadInput>({
      {R"({"doc_id": "d", "start_line": 3, "end_line": 9})",
       {"d", {}, {}, {}, {}, {}, 3, 9}},
  });
  expect_refusals<knowledge::ReadInput>({
      {R"({"doc_id": "d1", "page": 2})",
       "unknown field `page`, expected one of `doc_id`, `start_page`, `page_limit`, "
       "`start_paragraph`, `paragraph_limit`, `char_limit`, `start_line`, `end_line`"},
      {R"(["d1"])", "invalid length 1, expected struct ReadInput with 8 elements"},
  });
  expect_refusals<knowledge::DeleteInput>({
      {"[]", "invalid length 0, expected struct DeleteInput with 1 element"},
  });
}

// The input has no type key; its shape decides between a path and a title with content. When
// neither shape reads, one general message replaces the reason each shape gave.
TEST(IngestInput, TheFirstShapeThatReadsWins) {
  using knowledge::IngestInput;
  const IngestInput path{IngestInput::Path{"a.md"}};
  const IngestInput content{IngestInput::Content{"t", "c"}};
  EXPECT_EQ(read_item<IngestInput>(R"({"path": "a.md"})"), path);
  EXPECT_EQ(read_item<IngestInput>(R"({"title": "t", "content": "c"})"), content);
  // The first text holds both shapes at once and still matches neither, so each shape must refuse
  // keys it does not know. The others lack a field, have a wrong type or are not objects.
  const std::string_view mismatches[] = {
      R"({"path": "a.md", "title": "t", "content": "c"})",
      R"({"title": "t"})",
      R"({"path": 5})",
      R"("a.md")",
      "null",
  };
  for (auto text : mismatches) {
    EXPECT_EQ(item_refusal<IngestInput>(text),
              "data did not match any variant of untagged enum IngestInput")
        << text;
  }
}

TEST(McpToolInputs, FindsTheSchemaAlternativeOfAnItem) {
  // The entries cover a const type, an enum of types, a repeated row.delete, an entry without a
  // type and one that is not an object. The lookup has to pass over the last two without failing.
  const json alternatives = json::parse(R"([
    {"properties": {"type": {"const": "cell.set"}}},
    {"properties": {"type": {"enum": ["row.insert", "row.delete"]}}},
    {"properties": {"type": {"const": "row.delete"}}},
    {"properties": {}},
    "not a schema"
  ])");
  // The span views the elements held by `alternatives`, and the lookup returns pointers into it,
  // so the array must outlive both and not be resized.
  const std::span<const json> list(&alternatives[0], alternatives.size());
  EXPECT_EQ(find_operation_schema_alternative(list, "cell.set"), &alternatives[0]);
  // Both the enum at index 1 and the const at index 2 allow row.delete; the earlier entry wins.
  EXPECT_EQ(find_operation_schema_alternative(list, "row.delete"), &alternatives[1]);
  // Matching respects case, and a search that reaches the end gives nullptr.
  EXPECT_EQ(find_operation_schema_alternative(list, "Cell.set"), nullptr);
  EXPECT_EQ(find_operation_schema_alternative({}, "cell.set"), nullptr);
}

}  // namespace
}  // namespace ombrix::mcp
