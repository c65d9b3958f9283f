/*
 * Checks the steps that turn a client's operations into what the engine receives. An editor's
 * batch is read, counted and translated to engine objects, and the cells it touches are summed up
 * for viewers. An AI client's batch is also filtered to the public kinds, and its formula texts
 * are split out into formula.set operations, which can make the batch longer. The last tests hold
 * the AI client's single check to the same results as the chain of separate checks written out in
 * checked_as_a_payload.
 */
#include "spreadsheet_host/edit_operations.h"

#include "spreadsheet_host/edit_application.h"

#include <gtest/gtest.h>

#include "core/utf8.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

// The default id is padded with blanks so that the trimming done by the check can be seen.
BriskoSheetsEditsApplyInput editor_batch(std::vector<json> items, std::string op_id = "  op-1 ",
                                         std::int64_t version = 4) {
  return BriskoSheetsEditsApplyInput{"wb1", std::move(op_id), version, std::nullopt, std::move(items)};
}

// For operations known to be well formed: value() is taken without looking, so a list that cannot
// be read is a mistake in the test itself.
std::vector<ApplyOp> ops(const char* text) { return read_apply_op_list(json::parse(text)).value(); }

TEST(EditOperationsTest, TheEditorsBatchIsCheckedInOrder) {
  const std::vector<json> one = {json::parse(R"({"type":"cell.set","range":"A1","value":1})")};
  struct Case {
    std::vector<json> items;
    std::string message;
  };
  const std::string rows = "range.write 行数不在允许范围";
  // Items are first read as operations, so an unknown kind, a cell.set without a value and a bare
  // string all give the same field error. Then the number of operations is judged, then the rows
  // of each range.write. An empty tsv with no values counts as zero rows, which is as much out of
  // range as 1001.
  const Case cases[] = {
      {{json::parse(R"({"type":"cell.nope"})")}, "请求载荷字段无效"},
      {{json::parse(R"({"type":"cell.set","range":"A1"})")}, "请求载荷字段无效"},
      {{json("text")}, "请求载荷字段无效"},
      {{}, "operations 数量不在允许范围"},
      {{json::parse(R"({"type":"range.write","range":"A1","tsv":""})")}, rows},
      {{json{{"type", "range.write"}, {"range", "A1"}, {"values", std::vector<json>(1001, json::array({1}))}}}, rows},
  };
  for (const auto& c : cases) {
    auto refused = check_editor_batch(editor_batch(c.items));
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument);
  }
  auto checked = check_editor_batch(editor_batch(one, "  op-1 ", 9));
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->operation_id, "op-1");
  EXPECT_EQ(checked->expected_workbook_version, 9);
  EXPECT_EQ(checked->operations.size(), 1u);
  EXPECT_EQ(checked->source, WriteSource::User);
  // A long paste in tsv form passes this check; the translation counts its rows.
  EXPECT_TRUE(check_editor_batch(editor_batch({json::parse(R"({"type":"range.write","range":"A1","tsv":"1"})")})).ok());
}

// The default sheet is the first in the engine's list. Leaving the id out, or sending only blanks,
// means that sheet.
TEST(EditOperationsTest, OnlyTheDefaultSheetMayBeNamed) {
  const std::vector<EngineSheetInfo> sheets = {{.id = "s1", .name = "A"}, {.id = "s2", .name = "B"}};
  EXPECT_EQ(check_default_sheet_only(sheets, std::nullopt, "读取").value(), "s1");
  EXPECT_EQ(check_default_sheet_only(sheets, "  ", "读取").value(), "s1");
  EXPECT_EQ(check_default_sheet_only(sheets, " s1\t", "读取").value(), "s1");
  auto other = check_default_sheet_only(sheets, "s2", "读取");
  EXPECT_EQ(other.error().message, "P0 仅允许默认工作表");
  EXPECT_EQ(other.error().next_step, "读取请求的 sheetId “s2”不是默认工作表“s1”；请省略 sheetId 或改用默认工作表后重试");
  // The caller's id comes back on one bounded line.
  auto odd = check_default_sheet_only(sheets, "a\nb" + std::string(100, 'x'), "应用编辑");
  // The line break becomes a space and the id is cut after 64 characters: "a b" makes 3 and 61 of
  // the 100 x's follow, then the ellipsis.
  EXPECT_EQ(odd.error().next_step, "应用编辑请求的 sheetId “a b" + std::string(61, 'x') +
                                       "…”不是默认工作表“s1”；请省略 sheetId 或改用默认工作表后重试");
  // With no sheets there is no default to compare with, so this is reported as a session that is
  // not ready and not as a wrong sheet id.
  auto empty = check_default_sheet_only({}, std::nullopt, "读取");
  EXPECT_EQ(empty.error().error_code, StableErrorCode::WorkbookSessionNotReady);
  EXPECT_EQ(empty.error().message, "表格引擎会话尚未就绪");
}

TEST(EditOperationsTest, OperationsBecomeEngineObjects) {
  struct Case {
    const char* operations;
    const char* engine;
  };
  // A blank or null sheet name is dropped, leaving the naming to the engine. The integer
  // 9007199254740993 is expected as 9007199254740992.0, the nearest value a double can hold. When
  // a write has both tsv and values, the tsv wins: "1", "TRUE" and a quoted x become 1, true and
  // "x", and the empty last cell becomes null. A null count is passed on as null.
  const Case cases[] = {
      {R"([{"type":"history.undo"}])", R"([{"type":"history.undo"}])"},
      {R"([{"type":"sheet.create","name":"A"},{"type":"sheet.create","name":"  "},{"type":"sheet.create","name":null}])",
       R"([{"type":"sheet.create","name":"A"},{"type":"sheet.create"},{"type":"sheet.create"}])"},
      {R"([{"type":"cell.set","range":"A1","value":3.0},{"type":"cell.set","range":"A2","value":2.5},
          {"type":"cell.set","range":"A3","value":9007199254740993},{"type":"cell.set","range":"A4","value":null}])",
       R"([{"type":"cell.set","range":"A1","value":3},{"type":"cell.set","range":"A2","value":2.5},
           {"type":"cell.set","range":"A3","value":9007199254740992.0},{"type":"cell.set","range":"A4","value":null}])"},
      {R"([{"type":"range.write","range":"B2","tsv":"1\tTRUE\n\"x\"\t","values":[[9]]}])",
       R"([{"type":"range.write","range":"B2","values":[[1,true],["x",null]]}])"},
      {R"([{"type":"row.insert","at":2,"count":null},{"type":"column.delete","at":1,"count":3},
          {"type":"sheet.freeze","frozenRows":1,"frozenColumns":0},{"type":"range.autofill","sourceRange":"A1","targetRange":"A2:A5"},
          {"type":"filter.clear"},{"type":"formula.set","range":"C1","formula":"=A1"}])",
       R"([{"type":"row.insert","at":2,"count":null},{"type":"column.delete","at":1,"count":3},
           {"type":"sheet.freeze","frozenRows":1,"frozenColumns":0},{"type":"range.autofill","sourceRange":"A1","targetRange":"A2:A5"},
           {"type":"filter.clear"},{"type":"formula.set","range":"C1","formula":"=A1"}])"},
      {R"([{"type":"range.style","range":"A1","style":{"bold":true,"textColor":"#FF0000"}}])",
       R"([{"type":"range.style","range":"A1","style":{"bold":true,"textColor":"#FF0000"}}])"},
  };
  for (const auto& c : cases) {
    auto translated = translate_operations_to_engine_ops(ops(c.operations));
    ASSERT_TRUE(translated.ok()) << c.operations << ": " << translated.error().message;
    EXPECT_EQ(json(translated.value()), json::parse(c.engine)) << c.operations;
  }
  // One byte over the limit, the shortest text that must be refused.
  const std::string too_long(kMaxCellTextBytes + 1, 'x');
  std::string tsv_1001;
  for (int i = 0; i < 1001; ++i) tsv_1001 += "1\n";
  const std::string mixed = "history/sheet.create 必须单独或作为纯 create 批次提交";
  struct Refusal {
    json operations;
    std::string message;
  };
  // Two history steps may not share a batch, and sheet.create may only be joined by other
  // sheet.create operations. A range.write with neither values nor tsv can still be read as an
  // operation and is refused here, in the translation.
  const Refusal refusals[] = {
      {json::parse(R"([{"type":"history.undo"},{"type":"history.redo"}])"), mixed},
      {json::parse(R"([{"type":"sheet.create","name":"A"},{"type":"cell.clear","range":"A1"}])"), mixed},
      {json::parse(R"([{"type":"range.write","range":"A1"}])"), "range.write 缺少 values"},
      {json::parse(R"([{"type":"cell.set","range":"A1","value":{"a":1}}])"), "单元格值类型不受支持"},
      {json{{{"type", "cell.set"}, {"range", "A1"}, {"value", too_long}}}, "单元格文本超过上限"},
      // A paste of more than 1000 lines is held to the limit its values form has.
      {json{{{"type", "range.write"}, {"range", "A1"}, {"tsv", tsv_1001}}}, "range.write 行数不在允许范围"},
  };
  for (const auto& r : refusals) {
    auto refused = translate_operations_to_engine_ops(read_apply_op_list(r.operations).value());
    ASSERT_FALSE(refused.ok()) << r.message;
    EXPECT_EQ(refused.error().message, r.message);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument);
  }
  std::string tsv_1000;
  // The text ends with a line break after its last row. It still counts as 1000 rows and passes,
  // so a trailing break adds no empty row.
  for (int i = 0; i < 1000; ++i) tsv_1000 += "1\n";
  EXPECT_TRUE(translate_operations_to_engine_ops(
                  read_apply_op_list(json{{{"type", "range.write"}, {"range", "A1"}, {"tsv", tsv_1000}}}).value())
                  .ok());
}

// A batch is reported to viewers as one box around its ranges, while the kind is taken from the
// first operation alone.
TEST(EditOperationsTest, AppliedBatchesAreSummedUpAsOneRegionAndTheFirstKind) {
  struct Case {
    const char* operations;
    grid::CellRange range;
    SheetChangeKind kind;
  };
  // Ranges are first row, first column, last row, last column, all zero-based. The rename names no
  // cells and counts as A1, which stretches D4 to {0, 0, 3, 3}. Inserting 3 rows at 5 covers rows
  // 5 to 7. A count of 0 still covers one column, and 4294967290 plus 100 rows stops at 4294967295
  // where 32 bits would wrap round. B2:C3 with E9 gives {1, 1, 8, 4}. An unreadable range becomes
  // {0, 0, 0, 0}, and an autofill reports its target, not its source.
  const Case cases[] = {
      {R"([{"type":"cell.set","range":"D4","value":1},{"type":"sheet.rename","sheetId":"s","name":"n"}])", {0, 0, 3, 3},
       SheetChangeKind::Cells},
      {R"([{"type":"row.insert","at":5,"count":3}])", {5, 0, 7, 0}, SheetChangeKind::Rows},
      {R"([{"type":"column.delete","at":4294967295,"count":0}])", {0, 4294967295u, 0, 4294967295u},
       SheetChangeKind::Columns},
      {R"([{"type":"row.delete","at":4294967290,"count":100}])", {4294967290u, 0, 4294967295u, 0},
       SheetChangeKind::Rows},
      {R"([{"type":"range.style","range":"B2:C3","style":{}},{"type":"cell.clear","range":"E9"}])", {1, 1, 8, 4},
       SheetChangeKind::Style},
      {R"([{"type":"range.merge","range":"bad"}])", {0, 0, 0, 0}, SheetChangeKind::Structure},
      {R"([{"type":"range.autofill","sourceRange":"A1","targetRange":"B3:B6"}])", {2, 1, 5, 1}, SheetChangeKind::Cells},
      {R"([{"type":"history.redo"}])", {0, 0, 0, 0}, SheetChangeKind::Cells},
  };
  for (const auto& c : cases) {
    const auto change = collect_operation_ranges("wb1", "s1", ops(c.operations), WriteSource::Mcp);
    EXPECT_EQ(change, (PendingSheetChange{"wb1", "s1", c.range, WriteSource::Mcp, c.kind})) << c.operations;
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

// AI clients may use only part of the operation kinds; one other kind anywhere in the batch
// refuses all of it, as the second case shows.
TEST(McpOperationFilterTest, OnlyThePublicKindsPass) {
  const char* refused = "MCP 仅允许十五个公开操作类型";
  struct Case {
    const char* operations;
    bool passes;
  };
  const Case cases[] = {
      {R"j([{"type":"cell.set","range":"A1","value":1},{"type":"sheet.remove","sheetId":"s2"},
           {"type":"column.delete","at":1}])j",
       true},
      {R"j([{"type":"cell.set","range":"A1","value":1},{"type":"range.sort","spec":{"range":[0,0,1,1],"hasHeader":false,"keys":[]}}])j",
       false},
      {R"j([{"type":"history.undo"}])j", false},
      {R"j([{"type":"filter.clear"}])j", false},
  };
  for (const auto& c : cases) {
    auto checked = check_mcp_apply_request(McpApplyRequest{"req-1", "mcp-1", "wb1", ops(c.operations), std::nullopt, 1});
    // Only the message about kinds counts as a refusal here, so a batch turned down by a later
    // check would still show that its kinds passed.
    const bool kind_refused = !checked.ok() && checked.error().message == refused;
    EXPECT_EQ(!kind_refused, c.passes) << c.operations;
    if (kind_refused) {
      EXPECT_EQ(checked.error().next_step, "请改用 tools/list inputSchema 列出的操作形状后重试");
    }
  }
  // Each public name is a kind of ApplyOp, and an operation of that kind is
  // public.
  ASSERT_EQ(ApplyOp::public_names().size(), 15u);
  // Guards against the public list and the kinds drifting apart: a misspelt or removed name would
  // fail the lookup.
  for (const std::string_view name : ApplyOp::public_names()) {
    const auto kind = ApplyOp::variant_from_name(name);
    ASSERT_TRUE(kind.ok()) << name;
  }
  EXPECT_TRUE(ops(R"j([{"type":"sheet.create"}])j").front().is_public());
  EXPECT_FALSE(ops(R"j([{"type":"range.autofill","sourceRange":"A1","targetRange":"A2"}])j").front().is_public());
}

// Builds a batch as it stands after the earlier checks and before the formula expansion, without
// running either.
CheckedBatch batch_of(const char* operations) {
  return CheckedBatch{"op-1", read_apply_op_list(json::parse(operations)).value(), std::nullopt, 1, WriteSource::Mcp};
}

TEST(FormulaExpansionTest, FormulaTextsBecomeFormulaOperations) {
  struct Case {
    const char* operations;
    const char* expanded;
  };
  const Case cases[] = {
      {R"j([{"type":"cell.set","range":"A1","value":"=SUM(A1:A2)"}])j",
       R"j([{"type":"formula.set","range":"A1","formula":"=SUM(A1:A2)"}])j"},
      // A lone "=" and a text starting with a blank stay text.
      {R"j([{"type":"cell.set","range":"A1","value":"="},{"type":"cell.set","range":"A2","value":" =1"}])j",
       R"j([{"type":"cell.set","range":"A1","value":"="},{"type":"cell.set","range":"A2","value":" =1"}])j"},
      {R"j([{"type":"range.write","range":"B2:C3","values":[["x","=A1"],[1,2]]}])j",
       R"j([{"type":"range.write","range":"B2:C3","values":[["x",null],[1,2]]},
           {"type":"formula.set","range":"C2","formula":"=A1"}])j"},
      // Corners in reverse order: offsets count from the top-left cell.
      {R"j([{"type":"range.write","range":"C3:B2","values":[["=1"],[null,"=2"]]}])j",
       R"j([{"type":"range.write","range":"C3:B2","values":[[null],[null,null]]},
           {"type":"formula.set","range":"B2","formula":"=1"},{"type":"formula.set","range":"C3","formula":"=2"}])j"},
      // Tab-separated text is read as a grid and written as values.
      {"[{\"type\":\"range.write\",\"range\":\"A1\",\"tsv\":\"a\\t=B9\\n2\"}]",
       R"j([{"type":"range.write","range":"A1","values":[["a",null],[2,null]]},
           {"type":"formula.set","range":"B1","formula":"=B9"}])j"},
      // No formula: the write goes on exactly as received.
      {"[{\"type\":\"range.write\",\"range\":\"A1\",\"tsv\":\"a\\tb\"}]",
       "[{\"type\":\"range.write\",\"range\":\"A1\",\"tsv\":\"a\\tb\"}]"},
  };
  for (const auto& c : cases) {
    auto expanded = check_operation_batch_limits(batch_of(c.operations));
    ASSERT_TRUE(expanded.ok()) << c.operations << ": " << expanded.error().message;
    // The expected batch is read from text and not expanded, so the comparison is with literal
    // operations.
    const CheckedBatch want = batch_of(c.expanded);
    EXPECT_EQ(expanded->operations, want.operations) << c.operations;
    EXPECT_EQ(expanded->operation_id, "op-1");
  }
}

// The limit of 1000 operations applies to the batch after expansion, not only as it was received.
TEST(FormulaExpansionTest, ExpandedBatchesStayWithinTheirLimits) {
  const auto cell_sets = [](std::size_t n) {
    json ops = json::array();
    for (std::size_t i = 0; i < n; ++i) ops.push_back({{"type", "cell.set"}, {"range", "A1"}, {"value", 1}});
    return ops;
  };
  // json::array is spelled out because a braced list of pairs that start with a string would be
  // read as an object, here {"=1": "=2"}, and not as a row of cells.
  const json two_formulas = {{"type", "range.write"}, {"range", "A1"}, {"values", json::array({json::array({"=1", "=2"})})}};
  // 998 cell writes and one range.write are 999 operations as received, but the two formulas add
  // two more and make 1001. Starting from 997 gives 997 + 1 + 2 = 1000, which just fits.
  json too_many = cell_sets(998);
  too_many.push_back(two_formulas);
  json just_fits = cell_sets(997);
  just_fits.push_back(two_formulas);
  // XFD is the last column of an xlsx sheet, so the second value, a formula, would land one column
  // past the edge. The expansion must work out each formula's cell and refuse one outside the
  // sheet, just as it refuses the unreadable range A0.
  json last_column = json::array({{{"type", "range.write"}, {"range", "XFD1"}, {"values", json::array({json::array({1, "=1"})})}}});
  json bad_range = json::array({{{"type", "range.write"}, {"range", "A0"}, {"values", json::array({json::array({"=1"})})}}});

  const auto run = [](const json& ops) {
    return check_operation_batch_limits(
        CheckedBatch{"op", read_apply_op_list(ops).value(), std::nullopt, 1, WriteSource::Mcp});
  };
  auto refused = run(too_many);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "公式展开后批次操作数超过上限");
  auto fits = run(just_fits);
  ASSERT_TRUE(fits.ok());
  EXPECT_EQ(fits->operations.size(), 1000u);
  for (const json& ops : {last_column, bad_range}) {
    auto wrong = run(ops);
    ASSERT_FALSE(wrong.ok()) << ops.dump();
    EXPECT_EQ(wrong.error().message, "表格请求参数无效");
    EXPECT_EQ(wrong.error().next_step, "请检查范围或公式后重试");
  }
}

// Two operations go in and three are counted: the cell.set becomes one formula.set, and the
// range.write becomes a write plus a formula.set. The version in the receipt is the one passed in,
// 4, and not the request's expected 3.
TEST(ApplyReceiptTest, CarriesTheExpandedCountAndTheTrimmedOperationId) {
  auto batch = check_mcp_apply_request(McpApplyRequest{
      "req-9", " op-1 ", "wb1",
      read_apply_op_list(json::array({json{{"type", "cell.set"}, {"range", "A1"}, {"value", "=1"}},
                                      json{{"type", "range.write"}, {"range", "A2"},
                                           {"values", json::array({json::array({"=2", 3})})}}}))
          .value(),
      std::nullopt, 3});
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  EXPECT_EQ(build_apply_receipt(*batch, "lease-7", 4, "unsaved"),
            (ApplyReceipt{"lease-7", 3, "op-1", "req-9", "unsaved", "wb1", 4}));
}

// The checks an AI client's batch went through before it had a check of its
// own: the public-kind filter, the write request's id check, the checks of
// the editor's batch and the formula expansion.
Result<CheckedBatch, ErrorEnvelope> checked_as_a_payload(const McpApplyRequest& request, const std::vector<json>& items) {
  const auto listed = ApplyOp::public_names();
  // Looks only at items that have a text as their type. Anything else is left to
  // check_editor_batch, which refuses it as an invalid field.
  for (const json& item : items) {
    if (item.is_object() && item.contains("type") && item["type"].is_string() &&
        std::find(listed.begin(), listed.end(), item["type"].get<std::string>()) == listed.end())
      return make_err(ErrorEnvelope::make(StableErrorCode::InvalidArgument, "MCP 仅允许十五个公开操作类型",
                                          "请改用 tools/list inputSchema 列出的操作形状后重试"));
  }
  if (trim_unicode_white_space(request.operation_id).empty()) return make_err(missing_write_fields());
  auto validated = check_editor_batch(BriskoSheetsEditsApplyInput{
      request.workbook_id, request.operation_id, request.expected_workbook_version, request.sheet_id, items});
  if (!validated) return validated;
  // check_editor_batch marks its batches as coming from the user, so the source has to be set
  // afterwards, before the batch is handed on.
  validated->source = WriteSource::Mcp;
  return check_operation_batch_limits(std::move(validated).value());
}

// Each bad request goes through both the single check and the older chain, and the two must give
// the same error, so moving a check inside check_mcp_apply_request can change which refusal wins
// and fail here.
TEST(McpBatchCheckTest, RefusesWithTheRecordsOfThePayloadChecks) {
  const json set = {{"type", "cell.set"}, {"range", "A1"}, {"value", 1}};
  const json formula_row = json::array({json::array({"=1", "=2"})});
  // Exactly 1000 operations as received, so the first count passes. The two formulas in the last
  // one bring it to 1002, and only the count after expansion refuses it.
  std::vector<json> past_expansion(999, json{{"type", "cell.clear"}, {"range", "A1"}});
  past_expansion.push_back({{"type", "range.write"}, {"range", "A1"}, {"values", formula_row}});
  struct Case {
    const char* label;
    std::vector<json> items;
    std::string operation_id;
    std::string message;
  };
  const Case cases[] = {
      {"engine-only kind",
       {set, json::parse(R"j({"type":"range.sort","spec":{"range":{"startRow":0,"startCol":0,"endRow":1,"endCol":1},
                              "hasHeader":false,"keys":[]}})j")},
       "mcp-1", "MCP 仅允许十五个公开操作类型"},
      {"history", {json{{"type", "history.undo"}}}, "mcp-1", "MCP 仅允许十五个公开操作类型"},
      // The kind is judged before the id, as the filter ran first.
      {"engine-only kind, blank id", {json{{"type", "filter.clear"}}}, " ", "MCP 仅允许十五个公开操作类型"},
      {"blank id", {set}, " \t", "写入请求缺少 operationId、source 或 expectedWorkbookVersion"},
      {"no operations", {}, "mcp-1", "operations 数量不在允许范围"},
      {"1001 operations", std::vector<json>(1001, set), "mcp-1", "operations 数量不在允许范围"},
      {"empty values", {json{{"type", "range.write"}, {"range", "A1"}, {"values", json::array()}}}, "mcp-1",
       "range.write 行数不在允许范围"},
      {"1001 rows",
       {json{{"type", "range.write"}, {"range", "A1"}, {"values", std::vector<json>(1001, json::array({1}))}}},
       "mcp-1", "range.write 行数不在允许范围"},
      {"neither values nor tsv", {json{{"type", "range.write"}, {"range", "A1"}, {"tsv", ""}}}, "mcp-1",
       "range.write 行数不在允许范围"},
      {"too many after expansion", past_expansion, "mcp-1", "公式展开后批次操作数超过上限"},
      {"formula write on a bad range",
       {json{{"type", "range.write"}, {"range", "A1:"}, {"values", formula_row}}}, "mcp-1", "表格请求参数无效"},
  };
  for (const auto& c : cases) {
    const McpApplyRequest request{"req-1", c.operation_id, "wb1", read_apply_op_list(json(c.items)).value(),
                                  std::nullopt, 2};
    auto refused = check_mcp_apply_request(request);
    ASSERT_FALSE(refused.ok()) << c.label;
    EXPECT_EQ(refused.error().message, c.message) << c.label;
    auto before = checked_as_a_payload(request, c.items);
    ASSERT_FALSE(before.ok()) << c.label;
    // Compares the whole error as JSON, so the code and the next step have to agree as well as the
    // message checked above.
    EXPECT_EQ(refused.error().to_json_value(), before.error().to_json_value()) << c.label;
  }
}

// The accepting side of the comparison: operations, origins and sheet id must equal what the chain
// of checks produces, and the ids, version and source must come from the request.
TEST(McpBatchCheckTest, APassingBatchIsThePayloadChecksBatch) {
  // The tsv puts a formula in the second column of its first row, at C2, so this write is split in
  // two. The cell.set turns into a formula.set one for one, and the style and rename stay as they
  // are: four operations become five.
  const std::vector<json> items =
      json::parse(R"j([{"type":"range.write","range":"B2","tsv":"a\t=A1\n2"},
                      {"type":"cell.set","range":"C1","value":"=SUM(A1:A2)"},
                      {"type":"range.style","range":"A1","style":{"bold":true,"border":{"top":{"style":"thin"}}}},
                      {"type":"sheet.rename","sheetId":"s2","name":"Q1"}])j")
          .get<std::vector<json>>();
  const McpApplyRequest request{"req-1", "  mcp-1 ", "wb1", read_apply_op_list(json(items)).value(), "s1", 7};
  auto batch = check_mcp_apply_request(request);
  ASSERT_TRUE(batch.ok()) << batch.error().message;
  auto before = checked_as_a_payload(request, items);
  ASSERT_TRUE(before.ok()) << before.error().message;
  EXPECT_EQ(batch->request_id, "req-1");
  EXPECT_EQ(batch->workbook_id, "wb1");
  EXPECT_EQ(batch->checked.operation_id, "mcp-1");
  EXPECT_EQ(batch->checked.operations, before->operations);
  EXPECT_EQ(batch->checked.origins, before->origins);
  EXPECT_EQ(batch->checked.sheet_id, before->sheet_id);
  EXPECT_EQ(batch->checked.expected_workbook_version, 7);
  EXPECT_EQ(batch->checked.source, WriteSource::Mcp);
  // The write with a formula became a write and a formula.set, both of the
  // write's origin.
  ASSERT_EQ(batch->checked.operations.size(), 5u);
  // An origin holds the position and kind of the operation as received. The formula.set at index 1
  // points back to item 0, the range.write, and from there on positions in the expanded list run
  // one ahead: index 2 comes from item 1.
  EXPECT_EQ(batch->checked.origins[1], (OperationOrigin{0, "range.write"}));
  EXPECT_EQ(batch->checked.origins[2], (OperationOrigin{1, "cell.set"}));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
