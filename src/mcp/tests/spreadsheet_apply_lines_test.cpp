// What an AI client's edit batch becomes, end to end on this side of the
// engine: the answer the client reads (refusals included) and the exact
// engine_apply line a passing batch puts on the engine's pipe. The adapter
// here does what the real one does before the engine answers: the sheet is
// judged first, then the operations are translated for the engine.

#include <gtest/gtest.h>

#include "mcp/spreadsheet_tools.h"
#include "spreadsheet_host/edit_operations.h"
#include "spreadsheet_host/engine_protocol.h"
#include "test_support/run_to_end.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;

using test_support::run_to_end;

// Writes nothing anywhere: it keeps the line the engine would be sent.
class LineRecordingAdapter final : public spreadsheet_host::WorkbookAdapter {
 public:
  // The stubs that return a Result all hand back the same InternalError, so a call that strays
  // from apply_operations shows up as an error in the compared text and not as plausible made-up
  // data.
  Result<std::vector<spreadsheet_host::McpWorkbookEntry>, ErrorEnvelope> list() override { return make_err(unused()); }
  // The return type is an optional with no room for an ErrorEnvelope, so nullopt stands in for the
  // error that the other stubs give.
  std::optional<std::vector<spreadsheet_host::McpWorkbookEntry>> list_without_blocking() override {
    return std::nullopt;
  }
  Result<spreadsheet_host::OpenedWorkbook, ErrorEnvelope> open(std::string_view) override { return make_err(unused()); }
  Result<json, ErrorEnvelope> read(const spreadsheet_host::RangeReadRequest&) override { return make_err(unused()); }
  Result<spreadsheet_host::McpWorkbookEntry, ErrorEnvelope> create(std::string_view) override { return make_err(unused()); }
  // The batch arrives with its operations already in batch.checked. This method resolves the
  // sheet, translates the operations, stores the resulting line and then reports a save, with no
  // engine behind it. The gates argument is left unnamed because the outcome here does not depend
  // on it.
  Result<spreadsheet_host::McpApplyOutcome, ErrorEnvelope> apply_operations(const spreadsheet_host::McpEditBatch& batch,
                                                                           spreadsheet_host::ApplyGates) override {
    // The workbook is fixed at two sheets. The cases rely on s1 being the default: a request
    // without a sheetId must produce a line with "sheetId":"s1", a request for s2 is refused, and
    // s2 is the sheet that may be renamed or removed. Changing these ids or their order changes
    // the expected texts.
    const std::vector<EngineSheetInfo> sheets = {EngineSheetInfo{.id = "s1", .name = "Sheet1"},
                                                 EngineSheetInfo{.id = "s2", .name = "Other", .index = 1}};
    // One call returns two separate results, the resolved sheet id and the translated operations.
    // Each can hold its own error, so both are tested before either value is used.
    auto prepared = spreadsheet_host::prepare_engine_batch(sheets, batch.checked);
    // The sheet's error is returned first, so when both results have failed the client reads the
    // sheet refusal and not the translation one. Swapping this check with the next would change
    // which message wins.
    if (!prepared.sheet_id) return make_err(prepared.sheet_id.error());
    if (!prepared.engine_operations) return make_err(prepared.engine_operations.error());
    // Key order in this initializer does not matter, because nlohmann::json keeps object keys
    // sorted. The sheetId is the one resolved above and not the client's raw argument, which is
    // why the line names s1 even when the request named no sheet. The operations are moved out of
    // prepared, so prepared.engine_operations must not be read after this point.
    const json params = {{"atomic", true},
                         {"operations", std::move(prepared.engine_operations).value()},
                         {"sessionId", "S-1"},
                         {"sheetId", *prepared.sheet_id}};
    // The line is stored only after both checks have passed, so a refused batch leaves it empty.
    // The engine request id is the constant "rq-1", separate from the client's request id, which
    // keeps the expected line the same on each run.
    line = spreadsheet_host::build_request_line(spreadsheet_host::SidecarMethod::EngineApply, "rq-1", params).value();
    // The new version is the expected one plus one, so the 3 sent by answer_and_line comes back as
    // 4. The count is taken from the checked operations, which can outnumber what the client sent:
    // one range.write over B2:C3 with "=A1" in its top right cell counts as 2, the write itself
    // plus a formula.set on C2.
    return spreadsheet_host::McpApplyOutcome{batch.request_id, batch.workbook_id,
                                            batch.checked.expected_workbook_version + 1,
                                            static_cast<std::int64_t>(batch.checked.operations.size()), "saved"};
  }

  // Public so that answer_and_line can read it after the call. Empty means that no batch got as
  // far as being written.
  std::string line;

 private:
  static ErrorEnvelope unused() {
    return ErrorEnvelope::make(StableErrorCode::InternalError, "not used here", "not used here");
  }
};

// The answer's structured content, then the engine line ("-" when none).
std::string answer_and_line(json operations, json sheet_id = nullptr) {
  // A fresh adapter for each call keeps one case's line from showing up in the next, so a refusal
  // cannot appear to have written something. The local shared_ptr also keeps the adapter reachable
  // once the tools object holds its own copy.
  auto adapter = std::make_shared<LineRecordingAdapter>();
  auto tools = std::make_shared<SpreadsheetTools>(adapter, std::make_shared<std::atomic<bool>>(true));
  // nlohmann::json reads a braced list as an object when each element is a pair that starts with a
  // string, which is what turns these pairs into named arguments. The expected version 3 is tied
  // to the "workbookVersion":4 in the ok answers.
  json arguments = {{"workbookId", "wb-1"}, {"expectedWorkbookVersion", 3}, {"atomic", true},
                    {"operations", std::move(operations)}};
  // The key is added only when a sheet was given. A null sheetId would be a different request from
  // one that leaves the field out, and most cases are about the latter.
  if (!sheet_id.is_null()) arguments["sheetId"] = sheet_id;
  // The request id is fixed because a successful answer repeats it as requestId, and the texts are
  // compared character by character. The name "apply_operations" sends the call through the tool's
  // own argument checks before the adapter sees a batch.
  auto output = run_to_end(tools->call_tool(
      ToolCallRequest{"00000000-0000-4000-8000-000000000007", "spreadsheet", "apply_operations", arguments, {}}));
  // Without an output there is nothing to dereference below. The returned text matches no expected
  // value, so such a case fails with a readable difference.
  if (!output) return "hub error";
  // The answer can come in two forms. The structured field is taken first, and if a result text is
  // present, the structuredContent inside that text replaces it, so the comparison uses what the
  // text carries. A text that is not valid JSON makes parse throw, and an object without that key
  // yields null.
  json structured = output->structured;
  if (output->result_text) structured = json::parse(*output->result_text)["structuredContent"];
  // dump() writes compact JSON with sorted keys and leaves non-ASCII characters unescaped, which
  // is why the expected answers hold the Chinese messages as they are. The engine line is appended
  // untouched, so its own spacing, key order and number format are compared too.
  return std::string(output->is_error ? "error " : "ok ") + structured.dump() + "\n" +
         (adapter->line.empty() ? "-" : adapter->line);
}

// The table below fills these members by position, so a new or reordered member means touching
// each row. They point at string literals, which live for the whole program.
struct Case {
  const char* label;
  // JSON text inside a C++ literal, so escapes are doubled: "\\t" reaches the parser as \t and
  // becomes a tab. In the tsv case this gives three rows of two cells: "a" and 1, then 2.5 and
  // =B1, then true and an empty cell. The empty cell becomes null, and the formula leaves a null
  // in its place and returns as a formula.set on B2.
  const char* operations;
  // A null pointer means the request carries no sheetId at all.
  const char* sheet_id;
  // Number forms are part of the contract: 1.0 is written as 1, -0.0 as 0, and
  // 12345678901234567890 as 1.2345678901234567e19. A missing count is sent as null, a blank sheet
  // name is dropped, and a lone "=" stays text. In refusals, positions are the client's own: the
  // removal after a range.write holding two formulas is still operation 3. A removed default sheet
  // or a mixed-in sheet.create is reported ahead of an unsupported value that stands before it.
  const char* expected;
};

// Every public kind, the forms a value can take, and refusals from each
// step (schema, reading, batch check, sheet rule, translation), alone and
// with another wrong operation after them.
const Case kCases[] = {
    {"cell.set values", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":1.0},{\"type\":\"cell.set\",\"range\":\"A2\",\"value\":2.5},{\"type\":\"cell.set\",\"range\":\"A3\",\"value\":\"text é汉\"},{\"type\":\"cell.set\",\"range\":\"A4\",\"value\":true},{\"type\":\"cell.set\",\"range\":\"A5\",\"value\":null},{\"type\":\"cell.set\",\"range\":\"A6\",\"value\":-0.0},{\"type\":\"cell.set\",\"range\":\"A7\",\"value\":12345678901234567890},{\"type\":\"cell.set\",\"range\":\"A8\",\"value\":\"=SUM(B1:B2)\"},{\"type\":\"cell.set\",\"range\":\"A9\",\"value\":\"=\"}]", nullptr,
     "ok {\"operationCount\":9,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1\",\"type\":\"cell.set\",\"value\":1},{\"range\":\"A2\",\"type\":\"cell.set\",\"value\":2.5},{\"range\":\"A3\",\"type\":\"cell.set\",\"value\":\"text é汉\"},{\"range\":\"A4\",\"type\":\"cell.set\",\"value\":true},{\"range\":\"A5\",\"type\":\"cell.set\",\"value\":null},{\"range\":\"A6\",\"type\":\"cell.set\",\"value\":0},{\"range\":\"A7\",\"type\":\"cell.set\",\"value\":1.2345678901234567e19},{\"formula\":\"=SUM(B1:B2)\",\"range\":\"A8\",\"type\":\"formula.set\"},{\"range\":\"A9\",\"type\":\"cell.set\",\"value\":\"=\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"cell.clear", "[{\"type\":\"cell.clear\",\"range\":\"B2:C3\"}]", nullptr,
     "ok {\"operationCount\":1,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"B2:C3\",\"type\":\"cell.clear\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"range.write values with formulas", "[{\"type\":\"range.write\",\"range\":\"B2:C3\",\"values\":[[\"x\",\"=A1\"],[1.0,null]]}]", nullptr,
     "ok {\"operationCount\":2,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"B2:C3\",\"type\":\"range.write\",\"values\":[[\"x\",null],[1,null]]},{\"formula\":\"=A1\",\"range\":\"C2\",\"type\":\"formula.set\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"range.write tsv", "[{\"type\":\"range.write\",\"range\":\"A1\",\"tsv\":\"a\\t1\\n2.5\\t=B1\\nTRUE\\t\"}]", nullptr,
     "ok {\"operationCount\":2,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1\",\"type\":\"range.write\",\"values\":[[\"a\",1],[2.5,null],[true,null]]},{\"formula\":\"=B1\",\"range\":\"B2\",\"type\":\"formula.set\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"range.write tsv over values", "[{\"type\":\"range.write\",\"range\":\"A1\",\"values\":[[1]],\"tsv\":\"z\"}]", nullptr,
     "ok {\"operationCount\":1,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1\",\"type\":\"range.write\",\"values\":[[\"z\"]]}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"formula.set", "[{\"type\":\"formula.set\",\"range\":\"D4\",\"formula\":\"=A1*2\"}]", nullptr,
     "ok {\"operationCount\":1,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"formula\":\"=A1*2\",\"range\":\"D4\",\"type\":\"formula.set\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"range.style", "[{\"type\":\"range.style\",\"range\":\"A1:B2\",\"style\":{\"bold\":true,\"italic\":false,\"fontSize\":11.0,\"fontFamily\":\"Arial\",\"textColor\":\"#FF0000\",\"backgroundColor\":\"#00FF00\",\"horizontalAlign\":\"center\",\"verticalAlign\":\"middle\",\"wrap\":true,\"border\":{\"top\":{\"style\":\"thin\",\"color\":\"#000000\"},\"left\":{\"style\":\"dashed\"}}}},{\"type\":\"range.style\",\"range\":\"C1\",\"style\":{\"fontSize\":10.5}},{\"type\":\"range.style\",\"range\":\"C2\",\"style\":{}}]", nullptr,
     "ok {\"operationCount\":3,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1:B2\",\"style\":{\"backgroundColor\":\"#00FF00\",\"bold\":true,\"border\":{\"left\":{\"style\":\"dashed\"},\"top\":{\"color\":\"#000000\",\"style\":\"thin\"}},\"fontFamily\":\"Arial\",\"fontSize\":11,\"horizontalAlign\":\"center\",\"italic\":false,\"textColor\":\"#FF0000\",\"verticalAlign\":\"middle\",\"wrap\":true},\"type\":\"range.style\"},{\"range\":\"C1\",\"style\":{\"fontSize\":10.5},\"type\":\"range.style\"},{\"range\":\"C2\",\"style\":{},\"type\":\"range.style\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"merge and unmerge", "[{\"type\":\"range.merge\",\"range\":\"A1:B1\"},{\"type\":\"range.unmerge\",\"range\":\"A1:B1\"}]", nullptr,
     "ok {\"operationCount\":2,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1:B1\",\"type\":\"range.merge\"},{\"range\":\"A1:B1\",\"type\":\"range.unmerge\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"sheet.freeze", "[{\"type\":\"sheet.freeze\",\"frozenRows\":1,\"frozenColumns\":0}]", nullptr,
     "ok {\"operationCount\":1,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"frozenColumns\":0,\"frozenRows\":1,\"type\":\"sheet.freeze\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"rows and columns", "[{\"type\":\"row.insert\",\"at\":2,\"count\":3},{\"type\":\"row.delete\",\"at\":5},{\"type\":\"column.insert\",\"at\":1,\"count\":1},{\"type\":\"column.delete\",\"at\":0}]", nullptr,
     "ok {\"operationCount\":4,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"at\":2,\"count\":3,\"type\":\"row.insert\"},{\"at\":5,\"count\":null,\"type\":\"row.delete\"},{\"at\":1,\"count\":1,\"type\":\"column.insert\"},{\"at\":0,\"count\":null,\"type\":\"column.delete\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"sheet.rename and remove", "[{\"type\":\"sheet.rename\",\"sheetId\":\"s2\",\"name\":\"Q1\"},{\"type\":\"sheet.remove\",\"sheetId\":\"s2\"}]", nullptr,
     "ok {\"operationCount\":2,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"name\":\"Q1\",\"sheetId\":\"s2\",\"type\":\"sheet.rename\"},{\"sheetId\":\"s2\",\"type\":\"sheet.remove\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"sheet.create batch", "[{\"type\":\"sheet.create\",\"name\":\"New\"},{\"type\":\"sheet.create\"},{\"type\":\"sheet.create\",\"name\":\"  \"}]", nullptr,
     "ok {\"operationCount\":3,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"name\":\"New\",\"type\":\"sheet.create\"},{\"type\":\"sheet.create\"},{\"type\":\"sheet.create\"}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"default sheet named", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":1}]", "s1",
     "ok {\"operationCount\":1,\"requestId\":\"00000000-0000-4000-8000-000000000007\",\"saveState\":\"saved\",\"workbookId\":\"wb-1\",\"workbookVersion\":4}\n"
     "{\"version\":1,\"requestId\":\"rq-1\",\"command\":\"engine_apply\",\"atomic\":true,\"operations\":[{\"range\":\"A1\",\"type\":\"cell.set\",\"value\":1}],\"sessionId\":\"S-1\",\"sheetId\":\"s1\"}"},
    {"another sheet", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":1}]", "s2",
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"P0 仅允许默认工作表\",\"nextStep\":\"应用编辑请求的 sheetId “s2”不是默认工作表“s1”；请省略 sheetId 或改用默认工作表后重试\"}\n"
     "-"},
    {"engine-only kind", "[{\"type\":\"range.sort\",\"spec\":{}}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 的 operation 类型不支持：range.sort\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
    {"history", "[{\"type\":\"history.undo\"}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 的 operation 类型不支持：history.undo\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
    {"unknown key", "[{\"type\":\"cell.clear\",\"range\":\"A1\",\"x\":1}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 包含未知字段 x\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
    {"object value", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":{\"a\":1}}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"单元格值类型不受支持\",\"nextStep\":\"请使用字符串、数字、布尔或空值\"}\n"
     "-"},
    {"array value", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":[1]}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"单元格值类型不受支持\",\"nextStep\":\"请使用字符串、数字、布尔或空值\"}\n"
     "-"},
    {"object in values", "[{\"type\":\"range.write\",\"range\":\"A1\",\"values\":[[{\"a\":1}]]}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"单元格值类型不受支持\",\"nextStep\":\"请使用字符串、数字、布尔或空值\"}\n"
     "-"},
    {"create mixed in", "[{\"type\":\"sheet.create\"},{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":1}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"history/sheet.create 必须单独或作为纯 create 批次提交\",\"nextStep\":\"请将撤销、重做或新建工作表作为单独操作（或仅含新建的批次）提交\"}\n"
     "-"},
    {"default sheet removed", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":1},{\"type\":\"range.write\",\"range\":\"A2\",\"values\":[[\"=1\",\"=2\"]]},{\"type\":\"sheet.remove\",\"sheetId\":\"s1\"}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"不允许删除默认（第一张）工作表\",\"nextStep\":\"第 3 个操作（sheet.remove）：不允许删除默认（第一张）工作表；请改为清空默认表内容，或删除非默认工作表\"}\n"
     "-"},
    {"two wrong: value then removal", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":{\"a\":1}},{\"type\":\"sheet.remove\",\"sheetId\":\"s1\"}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"不允许删除默认（第一张）工作表\",\"nextStep\":\"第 2 个操作（sheet.remove）：不允许删除默认（第一张）工作表；请改为清空默认表内容，或删除非默认工作表\"}\n"
     "-"},
    {"two wrong: value then mixed create", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":[1]},{\"type\":\"sheet.create\"}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"history/sheet.create 必须单独或作为纯 create 批次提交\",\"nextStep\":\"请将撤销、重做或新建工作表作为单独操作（或仅含新建的批次）提交\"}\n"
     "-"},
    {"two wrong: object then array", "[{\"type\":\"cell.set\",\"range\":\"A1\",\"value\":{\"a\":1}},{\"type\":\"cell.set\",\"range\":\"A2\",\"value\":[2]}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"单元格值类型不受支持\",\"nextStep\":\"请使用字符串、数字、布尔或空值\"}\n"
     "-"},
    {"formula write on a bad range", "[{\"type\":\"range.write\",\"range\":\"A1:\",\"values\":[[\"=1\"]]}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"表格请求参数无效\",\"nextStep\":\"请检查范围或公式后重试\"}\n"
     "-"},
    {"formula write past the last column", "[{\"type\":\"range.write\",\"range\":\"XFD1\",\"values\":[[1,\"=1\"]]}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"表格请求参数无效\",\"nextStep\":\"请检查范围或公式后重试\"}\n"
     "-"},
    {"no values nor tsv", "[{\"type\":\"range.write\",\"range\":\"A1\"}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 的字段  类型或格式无效\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
    {"not an object", "[\"cell.set\"]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 缺少必填字段 type\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
    {"missing range", "[{\"type\":\"cell.set\",\"value\":1}]", nullptr,
     "error {\"dataAffected\":false,\"errorCode\":\"INVALID_ARGUMENT\",\"message\":\"参数 /operations/0 缺少必填字段 range\",\"nextStep\":\"请按 tools/list 返回的 inputSchema 修正对应字段后重试\"}\n"
     "-"},
};

// The whole table runs inside one test, so a filter cannot pick a single case; the label in the
// failure message tells them apart.
TEST(SpreadsheetApplyLines, EachBatchAnswersAndWritesTheEngineLineItAlwaysHas) {
  for (const auto& c : kCases) {
    // Both arms must be json, and the pointer has to be tested first, because building a json
    // string from a null char pointer is undefined. The empty json() is null, which
    // answer_and_line takes as no sheet. A typing mistake in a row's operations makes parse throw,
    // and that ends the loop before the later cases run.
    const std::string got = answer_and_line(json::parse(c.operations), c.sheet_id ? json(c.sheet_id) : json());
    // EXPECT_EQ records a mismatch and goes on, so one run shows all the rows that differ. The
    // operations are printed as well, since the answer alone does not show what was sent.
    EXPECT_EQ(got, c.expected) << c.label << "\n" << c.operations;
  }
}

}  // namespace
}  // namespace ombrix::mcp
