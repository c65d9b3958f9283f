/*
 * Checks the path of an edit batch step by step: the write request's check, the default-sheet
 * rule, the translation into engine operations, and the summary of what changed. Most tests are
 * tables of inputs with the expected output or the exact message, so a changed wording fails here
 * too. The helpers build a request that passes, and a case then spoils one part of it. No engine
 * runs; the functions are called directly.
 */
#include "sheets/edit_operations.h"

#include <gtest/gtest.h>

namespace ombrix::sheets {
namespace {

using nlohmann::json;

// Defaults agree with those of envelope() (workbook wb1, version 4, atomic), so a case only states
// the field it wants to differ.
json payload(json operations, json workbook = "wb1", json version = 4, json atomic = true) {
  return {{"workbookId", workbook}, {"sheetId", nullptr}, {"expectedWorkbookVersion", version}, {"atomic", atomic},
          {"operations", operations}};
}

// The operation id is padded with blanks by default, so that trimming is exercised by each case
// that doesn't override it. Passing std::nullopt as the body makes a request without a payload.
WriteEnvelope envelope(std::optional<json> body, std::optional<std::string> op_id = "  op-1 ",
                       std::optional<std::int64_t> version = 4) {
  return WriteEnvelope{version, "op-1", "wb1", std::move(op_id), std::move(body), WriteSource::User};
}

// Reads the operations through read_apply_op_list, so a text that can't be read fails at value()
// and not in the function under test.
std::vector<ApplyOp> ops(const char* text) { return read_apply_op_list(json::parse(text)).value(); }

// Where a request has two faults, the expected message shows which check comes first. The case
// with version 5 and an empty operation list expects the version message, so versions are compared
// before operations are counted.
TEST(EditOperationsTest, TheWriteRequestIsCheckedInOrder) {
  const json one = json::parse(R"([{"type":"cell.set","range":"A1","value":1}])");
  struct Case {
    WriteEnvelope envelope;
    std::string message;
  };
  // envelope() always sets a source, so the case without one has to clear it afterwards.
  WriteEnvelope no_source = envelope(payload(one));
  no_source.source.reset();
  const std::string rows = "range.write 行数不在允许范围";
  const Case cases[] = {
      {envelope(payload(one), "   "), "写入请求缺少 operationId、source 或 expectedWorkbookVersion"},
      {no_source, "写入请求缺少 operationId、source 或 expectedWorkbookVersion"},
      {envelope(std::nullopt), "请求缺少有效载荷"},
      {envelope(json("text")), "请求载荷字段无效"},
      {envelope(payload(json::parse(R"([{"type":"cell.nope"}])"))), "请求载荷字段无效"},
      {envelope(payload(one, "wb1", 4, false)), "apply_operations 必须 atomic=true"},
      {envelope(payload(one, "wb1 ")), "信封与载荷的 workbookId 不一致"},
      {envelope(payload(json::array(), "wb1", 5)), "信封与载荷的 expectedWorkbookVersion 不一致"},
      {envelope(payload(json::array())), "operations 数量不在允许范围"},
      {envelope(payload(json::parse(R"([{"type":"range.write","range":"A1","tsv":""}])"))), rows},
      {envelope(payload(json{{{"type", "range.write"}, {"range", "A1"}, {"values", std::vector<json>(1001, json::array({1}))}}})),
       rows},
  };
  for (const auto& c : cases) {
    auto refused = validate_apply_payload(c.envelope);
    ASSERT_FALSE(refused.ok()) << c.message;
    EXPECT_EQ(refused.error().message, c.message);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument);
  }
  // Without a version in the envelope there is nothing to compare, and the payload's 9 is taken
  // over. The padded id comes back as "op-1".
  auto checked = validate_apply_payload(envelope(payload(one, "wb1", 9), "  op-1 ", std::nullopt));
  ASSERT_TRUE(checked.ok()) << checked.error().message;
  EXPECT_EQ(checked->operation_id, "op-1");
  EXPECT_EQ(checked->expected_workbook_version, 9);
  EXPECT_EQ(checked->operations.size(), 1u);
  // A long paste in tsv form passes this check; the translation counts its rows.
  EXPECT_TRUE(validate_apply_payload(envelope(payload(json::parse(R"([{"type":"range.write","range":"A1","tsv":"1"}])"))))
                  .ok());
}

// A missing name and one of blanks only both mean the first sheet, and " s1\t" is trimmed before
// it is compared. The second sheet exists in the workbook and is refused all the same.
TEST(EditOperationsTest, OnlyTheDefaultSheetMayBeNamed) {
  const std::vector<EngineSheetInfo> sheets = {{.id = "s1", .name = "A"}, {.id = "s2", .name = "B"}};
  EXPECT_EQ(check_default_sheet_only(sheets, std::nullopt).value(), "s1");
  EXPECT_EQ(check_default_sheet_only(sheets, "  ").value(), "s1");
  EXPECT_EQ(check_default_sheet_only(sheets, " s1\t").value(), "s1");
  EXPECT_EQ(check_default_sheet_only(sheets, "s2").error().message, "P0 仅允许默认工作表");
  auto empty = check_default_sheet_only({}, std::nullopt);
  EXPECT_EQ(empty.error().error_code, StableErrorCode::WorkbookSessionNotReady);
  EXPECT_EQ(empty.error().message, "表格引擎会话尚未就绪");
}

// Compares parsed JSON, so key order doesn't matter. Worth noting: a blank or null sheet name is
// left out, 3.0 turns into the integer 3, tsv wins over values when both are given, and the tsv
// text is split into typed cells, with an empty one as null. 9007199254740993 lies just above
// 2^53, where a double can't hold each integer, and comes out as 9007199254740992.0.
TEST(EditOperationsTest, OperationsBecomeEngineObjects) {
  struct Case {
    const char* operations;
    const char* engine;
  };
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
  // One byte over the limit, the smallest text that has to be refused.
  const std::string too_long(kMaxCellTextBytes + 1, 'x');
  std::string tsv_1001;
  // The last line ends in a newline too, and 1001 such lines count as 1001 rows. The accepted case
  // further down shows that the final newline adds no row.
  for (int i = 0; i < 1001; ++i) tsv_1001 += "1\n";
  const std::string mixed = "history/sheet.create 必须单独或作为纯 create 批次提交";
  struct Refusal {
    json operations;
    std::string message;
  };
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
  for (int i = 0; i < 1000; ++i) tsv_1000 += "1\n";
  EXPECT_TRUE(translate_operations_to_engine_ops(
                  read_apply_op_list(json{{{"type", "range.write"}, {"range", "A1"}, {"tsv", tsv_1000}}}).value())
                  .ok());
}

// Ranges are zero-based and list first row, first column, last row, last column. D4 alone would be
// {3,3,3,3}; the rename beside it names no cells, counts as A1 and stretches the box to {0,0,3,3}.
// Inserting 3 rows at 5 covers 5 to 7. A count of 0 still covers one column, and 100 rows from
// 4294967290 stop at 4294967295 instead of wrapping round.
TEST(EditOperationsTest, AppliedBatchesAreSummedUpAsOneRegionAndTheFirstKind) {
  struct Case {
    const char* operations;
    grid::CellRange range;
    SheetChangeKind kind;
  };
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
  // The source and both ids must come through unchanged, so Mcp is used here where the request
  // tests use User.
  for (const auto& c : cases) {
    const auto change = collect_operation_ranges("wb1", "s1", ops(c.operations), WriteSource::Mcp);
    EXPECT_EQ(change, (PendingSheetChange{"wb1", "s1", c.range, WriteSource::Mcp, c.kind})) << c.operations;
  }
}

}  // namespace
}  // namespace ombrix::sheets
