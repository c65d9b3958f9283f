// The spreadsheet tool group over a scripted adapter: the frame's order
// (switch, input check, reading, the tool's own rules, output check), what
// each tool hands to the adapter, and adapter refusals passed on unchanged.

#include "mcp/spreadsheet_tools.h"

#include <gtest/gtest.h>

#include "mcp/audit.h"
#include "test_support/run_to_end.h"

namespace ombrix::mcp {
namespace {

using nlohmann::json;

using test_support::run_to_end;

// The test double builds its answers from this entry: it leads the scripted listing, comes back
// from every successful open, and is the base of a created workbook. Tests spell its values out in
// their expected JSON, so a change here has to be made there too.
const spreadsheet_host::McpWorkbookEntry kBudget{"wb-1", "Budget", "2026-01-01T00:00:00.000Z", 3, "saved"};

// The five methods that return a Result count themselves in calls before they look at refusal, so
// a refused call still counts and calls == 0 proves the tool stopped before reaching them. What a
// call was given is recorded only after the refusal check, so a refused call leaves opened,
// last_read and last_apply untouched.
class ScriptedAdapter final : public spreadsheet_host::WorkbookAdapter {
 public:
  Result<std::vector<spreadsheet_host::McpWorkbookEntry>, ErrorEnvelope> list() override {
    ++calls;
    if (refusal) return make_err(*refusal);
    return listing();
  }
  // An unset kept means no listing can be had without blocking, while a set but empty vector is a
  // real listing of no workbooks. This method ignores refusal, so a test that wants a listing
  // refused must leave kept unset.
  std::optional<std::vector<spreadsheet_host::McpWorkbookEntry>> list_without_blocking() override {
    ++immediate_calls;
    if (!kept) return std::nullopt;
    return *kept;
  }
  static std::vector<spreadsheet_host::McpWorkbookEntry> listing() {
    // The second entry has no save state, so one listing covers both the entry with the optional
    // field and the one without it.
    return {kBudget, {"wb-2", "Plain", "2026-01-02T00:00:00.000Z", 1, {}}};
  }
  Result<spreadsheet_host::OpenedWorkbook, ErrorEnvelope> open(std::string_view workbook_id) override {
    ++calls;
    if (refusal) return make_err(*refusal);
    opened.emplace_back(workbook_id);
    // The answer describes wb-1 whatever id was asked for; the id that really arrived is found in
    // opened.
    return spreadsheet_host::OpenedWorkbook{kBudget, 3, true};
  }
  Result<json, ErrorEnvelope> read(const spreadsheet_host::RangeReadRequest& request) override {
    ++calls;
    if (refusal) return make_err(*refusal);
    last_read = request;
    // The answer does not depend on the request. That lets a test script an answer that breaks the
    // output contract and see what the tool does with it.
    return read_answer;
  }
  Result<spreadsheet_host::McpWorkbookEntry, ErrorEnvelope> create(std::string_view display_name) override {
    ++calls;
    if (refusal) return make_err(*refusal);
    // Only the name differs from the base entry, and it is stored exactly as received, so a test
    // can see whether the tool altered it on the way.
    spreadsheet_host::McpWorkbookEntry entry = kBudget;
    entry.display_name = std::string(display_name);
    return entry;
  }
  Result<spreadsheet_host::McpApplyOutcome, ErrorEnvelope> apply_operations(const spreadsheet_host::McpEditBatch& request,
                                                                  spreadsheet_host::ApplyGates gates) override {
    ++calls;
    if (refusal) return make_err(*refusal);
    last_apply = request;
    last_gates = gates;
    // The ids are echoed from the request and the version is the expected one plus one, so a batch
    // sent against version 3 answers 4. A wrong id, version or item count handed over by the tool
    // therefore shows up in its answer.
    return spreadsheet_host::McpApplyOutcome{request.request_id, request.workbook_id,
                                   request.checked.expected_workbook_version + 1,
                                   static_cast<std::int64_t>(request.checked.operations.size()), "saved"};
  }

  int calls = 0;
  int immediate_calls = 0;
  std::optional<std::vector<spreadsheet_host::McpWorkbookEntry>> kept;
  std::optional<ErrorEnvelope> refusal;
  std::vector<std::string> opened;
  std::optional<spreadsheet_host::RangeReadRequest> last_read;
  // This default has to pass the tool's output check by itself, because the read test adds only
  // styles to it and blames the refusal on that key.
  json read_answer = {{"workbookId", "wb-1"}, {"workbookVersion", 3}, {"range", "A1"}, {"values", {{1}}}};
  std::optional<spreadsheet_host::McpEditBatch> last_apply;
  std::optional<spreadsheet_host::ApplyGates> last_gates;
};

// The apply test repeats this id literally in its expected JSON and also looks for it inside the
// operation id.
constexpr const char* kRequestId = "00000000-0000-4000-8000-000000000007";
// The link checks accept this run of 64 lower-case letters; the last test shows that 64 upper-case
// ones are refused.
const std::string kNonce(64, 'a');

// Each call builds a new tool group over the same adapter and switch. Counters and recorded
// requests therefore add up across calls, while anything a group keeps for itself is lost between
// them. Fields changed between two calls take effect on the next one.
struct Tools {
  std::shared_ptr<std::atomic<bool>> switch_on = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ScriptedAdapter> adapter = std::make_shared<ScriptedAdapter>();
  // The issuer reads this when a link is asked for and dereferences it without a check, so it must
  // hold a value whenever with_issuer is true.
  std::optional<std::string> issued_url = "http://127.0.0.1:17688/sheets/open?nonce=" + kNonce;
  std::vector<std::string> link_requests;
  // When false, the group receives a default-constructed issuer, which stands for a browser
  // service that is not there yet.
  bool with_issuer = true;

  Result<ToolCallOutput, HubError> raw(const std::string& tool, json arguments) {
    BrowserLinkIssuer issuer;
    if (with_issuer) {
      // The lambda records the workbook id before it answers, so an empty link_requests proves
      // that no link was asked for.
      issuer = [this](const std::string& workbook_id) -> Result<std::string, ErrorEnvelope> {
        link_requests.push_back(workbook_id);
        return *issued_url;
      };
    }
    auto tools = std::make_shared<SpreadsheetTools>(adapter, switch_on, std::nullopt, std::move(issuer));
    ToolCallRequest request{kRequestId, "spreadsheet", tool, std::move(arguments), {}};
    return run_to_end(tools->call_tool(std::move(request)));
  }
  // The structured output, read back from the result's text when the tool
  // wrote it.
  std::pair<bool, json> call(const std::string& tool, json arguments) {
    auto output = raw(tool, std::move(arguments));
    // A hub error, such as an unknown tool name, has no structured output to return, so it ends
    // the test here. A test that expects one has to use raw.
    if (!output) throw std::runtime_error("hub error");
    // A tool may answer with the finished result text or with a structured value; both are brought
    // to the same shape here, so tests need not know which path was taken. If the text lacked the
    // key, the lookup would give null rather than throw.
    if (output->result_text) return {output->is_error, json::parse(*output->result_text)["structuredContent"]};
    return {output->is_error, output->structured};
  }
  // The check is non-fatal because GoogleTest's fatal assertions cannot be used in a function that
  // returns a value. After a mismatch the test goes on with whatever value came back.
  json ok(const std::string& tool, json arguments) {
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_FALSE(is_error) << tool << ": " << value.dump();
    return value;
  }
  json failed(const std::string& tool, json arguments) {
    auto [is_error, value] = call(tool, std::move(arguments));
    EXPECT_TRUE(is_error) << tool << ": " << value.dump();
    return value;
  }
};

// The atomic argument is JSON rather than bool so that tests can also send strings: "true" is
// accepted, while "TRUE" and false are refused. Version 3 is the one the scripted entry carries.
json apply_args(json operations, json atomic = true) {
  return {{"workbookId", "wb-1"}, {"expectedWorkbookVersion", 3}, {"atomic", atomic}, {"operations", operations}};
}

// Gives n rows of one cell each, so rows(2) is [[1],[1]]. The vector converts to a JSON array on
// return.
json rows(std::size_t n) { return std::vector<json>(n, json::array({1})); }

TEST(SpreadsheetToolsTest, TheSwitchIsCheckedBeforeAnythingElse) {
  Tools tools;
  tools.switch_on->store(false);
  // The extra key x would be refused by the input check as well, so getting the disabled code
  // shows that the switch is looked at first.
  const json refused = tools.failed("list", {{"x", 1}});
  EXPECT_EQ(refused["errorCode"], "AI_CONNECTION_DISABLED");
  EXPECT_EQ(refused["message"], "AI 连接未开启，无法调用表格工具");
  EXPECT_EQ(refused["nextStep"], "请在运行 Ombrix Quarve 的电脑上执行 ombrix invoke ai_connection_enable '{\"input\":{\"enabled\":true}}' 开启 AI 连接后重试");
  EXPECT_EQ(tools.adapter->calls, 0);

  // The switch is still off here, yet the answer is a hub error and not the disabled result: the
  // tool name is resolved before the switch is consulted.
  auto unknown = tools.raw("delete", json::object());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().code, HubErrorCode::ToolNotFound);
}

TEST(SpreadsheetToolsTest, ArgumentsOutsideTheSchemaNeverReachTheAdapter) {
  // A valid item, reused where the fault lies elsewhere, so that the atomic cases and the
  // 1001-item case cannot fail because of the item itself.
  const json set = {{"type", "cell.set"}, {"range", "A1"}, {"value", 1}};
  // Parses one item and wraps it in the array that the operations argument needs.
  const auto op = [](const char* text) { return json::array({json::parse(text)}); };
  struct Case {
    const char* label;
    std::string tool;
    json arguments;
  };
  // Several cases sit just outside a limit: a 101-character name, row limits 0 and 1001, and
  // column 16385, where XFD is column 24*676 + 6*26 + 4 = 16384.
  const Case cases[] = {
      {"unknown list key", "list", {{"a", 1}}},
      {"long name", "create", {{"displayName", std::string(101, 'x')}}},
      {"empty name", "create", {{"displayName", ""}}},
      {"open without id", "open", json::object()},
      {"rowLimit 0", "read", {{"workbookId", "wb-1"}, {"range", "A1"}, {"rowLimit", 0}}},
      {"rowLimit 1001", "read", {{"workbookId", "wb-1"}, {"range", "A1"}, {"rowLimit", 1001}}},
      {"atomic TRUE", "apply_operations", apply_args(json::array({set}), "TRUE")},
      {"atomic false", "apply_operations", apply_args(json::array({set}), false)},
      {"no operations", "apply_operations", apply_args(json::array())},
      {"1001 operations", "apply_operations", apply_args(std::vector<json>(1001, set))},
      {"engine-only kind", "apply_operations", apply_args(op(R"j({"type":"range.sort","range":"A1"})j"))},
      {"write without data", "apply_operations", apply_args(op(R"j({"type":"range.write","range":"A1"})j"))},
      {"empty tsv", "apply_operations", apply_args(op(R"j({"type":"range.write","range":"A1","tsv":""})j"))},
      {"empty values", "apply_operations", apply_args(op(R"j({"type":"range.write","range":"A1","values":[]})j"))},
      {"1001 rows", "apply_operations",
       apply_args(json::array({{{"type", "range.write"}, {"range", "A1"}, {"values", rows(1001)}}}))},
      {"formula without =", "apply_operations",
       apply_args(op(R"j({"type":"formula.set","range":"A1","formula":"SUM(A2)"})j"))},
      {"count 0", "apply_operations", apply_args(op(R"j({"type":"row.insert","at":1,"count":0})j"))},
      {"fractional at", "apply_operations", apply_args(op(R"j({"type":"column.insert","at":1.5})j"))},
      {"column past XFD", "apply_operations", apply_args(op(R"j({"type":"column.delete","at":16385})j"))},
      {"short colour", "apply_operations",
       apply_args(op(R"j({"type":"range.style","range":"A1","style":{"textColor":"#FFF"}})j"))},
      {"edge without style", "apply_operations",
       apply_args(op(R"j({"type":"range.style","range":"A1","style":{"border":{"top":{"color":"#000000"}}}})j"))},
      {"unknown item key", "apply_operations", apply_args(op(R"j({"type":"cell.clear","range":"A1","x":1})j"))},
      {"long sheet name", "apply_operations",
       apply_args(op(R"j({"type":"sheet.create","name":"0123456789012345678901234567890123"})j"))},
  };
  for (const auto& c : cases) {
    // A new fixture per case starts the call counter at zero, so the check below speaks for this
    // case alone.
    Tools tools;
    const json refused = tools.failed(c.tool, c.arguments);
    EXPECT_EQ(refused["errorCode"], "INVALID_ARGUMENT") << c.label;
    EXPECT_EQ(refused["nextStep"], "请按 tools/list 返回的 inputSchema 修正对应字段后重试") << c.label;
    EXPECT_EQ(tools.adapter->calls, 0) << c.label;
  }
}

TEST(SpreadsheetToolsTest, ApplyHandsTheItemsOnUnderTheCallsOperationId) {
  Tools tools;
  // The tool lets these items through as they are: a write with both values and tsv, a negative
  // font size, the row number 1048576 and an object as a cell value. Tightening the input check
  // for one of them would break this test.
  const json items = json::parse(R"j([
    {"type":"range.write","range":"A1","values":[[1]],"tsv":"a\tb"},
    {"type":"range.style","range":"A1","style":{"fontSize":-3,"bold":true,
      "border":{"left":{"style":"dashed"}}}},
    {"type":"row.insert","at":1048576},
    {"type":"cell.set","range":"B1","value":{"not":"a cell value"}}])j");
  // The string "true" is accepted for atomic just like the boolean.
  const json answer = tools.ok("apply_operations", apply_args(items, "true"));
  // The two fours have different sources: operationCount is the number of items, and
  // workbookVersion is the expected 3 plus one.
  EXPECT_EQ(answer, json::parse(R"j({"operationCount":4,"requestId":"00000000-0000-4000-8000-000000000007",
                                   "saveState":"saved","workbookId":"wb-1","workbookVersion":4})j"));
  ASSERT_TRUE(tools.adapter->last_apply);
  // This refers into the adapter, and the second apply call below overwrites last_apply. Checks on
  // this request have to stay above that call.
  const auto& request = *tools.adapter->last_apply;
  EXPECT_EQ(request.checked.operation_id, std::string("mcp-") + kRequestId);
  EXPECT_EQ(request.checked.expected_workbook_version, 3);
  // The same items are read a second time outside the tool, so the comparison fails if the tool
  // drops, reorders or changes one.
  EXPECT_EQ(request.checked.operations, read_apply_op_list(items).value());
  // The arguments carried no sheet id, and the tool must leave it unset rather than fill one in.
  EXPECT_FALSE(request.checked.sheet_id);
  EXPECT_TRUE(tools.adapter->last_gates->ai_connection_enabled);
  EXPECT_TRUE(tools.adapter->last_gates->runtime_ready);

  // A batch of blank-named sheet creations passes the tool; the adapter
  // judges what may be mixed.
  EXPECT_FALSE(tools.call("apply_operations",
                          apply_args(json::parse(R"j([{"type":"sheet.create","name":"  "},{"type":"sheet.create"}])j")))
                   .first);
}

TEST(SpreadsheetToolsTest, AdapterRefusalsReachTheClientUnchanged) {
  ErrorEnvelope stored = ErrorEnvelope::make(StableErrorCode::SnapshotSaveFailed, "写入失败：工作簿未能落盘",
                                             "工作簿内容已在内存提交；请重试保存，重启前可能丢失");
  stored.data_affected = true;
  const ErrorEnvelope conflict =
      ErrorEnvelope::make(StableErrorCode::WorkbookWriteConflict, "工作簿版本已变化", "请重新读取后重试");
  const ErrorEnvelope missing =
      ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, "未找到指定工作簿", "请确认工作簿后重试");
  struct Case {
    std::string tool;
    json arguments;
    ErrorEnvelope refusal;
  };
  const json set = json::array({{{"type", "cell.set"}, {"range", "A1"}, {"value", 1}}});
  const Case cases[] = {
      {"apply_operations", apply_args(set), stored},
      {"apply_operations", apply_args(set), conflict},
      {"open", {{"workbookId", "nope"}}, missing},
      {"read", {{"workbookId", "nope"}, {"range", "A1"}}, missing},
      {"list", json::object(), ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, "工作簿存储尚未就绪",
                                                   "请等待运行时就绪后重试")},
  };
  for (const auto& c : cases) {
    Tools tools;
    // For the list case kept stays unset, so the tool falls through to the blocking listing, which
    // is where the refusal is given.
    tools.adapter->refusal = c.refusal;
    const json refused = tools.failed(c.tool, c.arguments);
    // The whole envelope is compared, not just its code, so rewording a message or dropping a
    // field on the way out fails.
    EXPECT_EQ(refused, c.refusal.to_json_value()) << c.tool;
  }
}

TEST(SpreadsheetToolsTest, ListCreateAndOpenAnswerTheirShapes) {
  Tools tools;
  const json listed = tools.ok("list", json::object());
  // Fatal on purpose: indexing a constant JSON array past its end is not checked, so the lines
  // below need both entries to exist.
  ASSERT_EQ(listed["workbooks"].size(), 2u);
  EXPECT_EQ(listed["workbooks"][0],
            json::parse(R"j({"displayName":"Budget","saveState":"saved","updatedAt":"2026-01-01T00:00:00.000Z",
                            "workbookId":"wb-1","workbookVersion":3})j"));
  // A missing save state leaves the key out altogether; it is not written as null.
  EXPECT_FALSE(listed["workbooks"][1].contains("saveState"));
  // The blanks on both sides survive, so the tool does not trim a name.
  EXPECT_EQ(tools.ok("create", {{"displayName", "  x  "}})["workbook"]["displayName"], "  x  ");
  const json opened = tools.ok("open", {{"workbookId", "wb-1"}});
  EXPECT_EQ(opened["sessionReady"], true);
  EXPECT_EQ(opened["workbook"]["workbookId"], "wb-1");
}

// A listing the adapter can give without blocking is answered from it, in
// the shape and with the checks of the blocking one; without one, the
// blocking listing answers.
TEST(SpreadsheetToolsTest, AListingGivenWithoutBlockingAnswersAsTheBlockingOne) {
  Tools blocking;
  const json read = blocking.ok("list", json::object());
  EXPECT_EQ(blocking.adapter->calls, 1);
  // One call to each method shows the order: the listing without blocking is tried first, and the
  // blocking one only when that gives nothing.
  EXPECT_EQ(blocking.adapter->immediate_calls, 1);

  Tools immediate;
  immediate.adapter->kept = ScriptedAdapter::listing();
  EXPECT_EQ(immediate.ok("list", json::object()), read);
  EXPECT_EQ(immediate.adapter->calls, 0);
  EXPECT_EQ(immediate.adapter->immediate_calls, 1);

  // The input is checked before either listing is asked for.
  const json refused = blocking.failed("list", {{"extra", 1}});
  EXPECT_EQ(immediate.failed("list", {{"extra", 1}}), refused);
  // The count is still the 1 from the successful listing above, so the refused call did not ask
  // again.
  EXPECT_EQ(immediate.adapter->immediate_calls, 1);
}

// One group answers listings of unchanged entries from the text it kept;
// each change of the entries (a rename, another save state, a version, a
// workbook gone) answers the new listing, never the kept one, and every
// answer is the result the hub writes for the blocking listing's value.
TEST(SpreadsheetToolsTest, AKeptListingAnswersOnlyTheSameEntries) {
  // The group is built by hand because the Tools fixture makes a new one for each call, and a kept
  // text would not survive from one listing to the next.
  auto adapter = std::make_shared<ScriptedAdapter>();
  auto tools = std::make_shared<SpreadsheetTools>(adapter, std::make_shared<std::atomic<bool>>(true));
  const auto list = [&] {
    auto output = run_to_end(tools->call_tool(ToolCallRequest{kRequestId, "spreadsheet", "list", json::object(), {}}));
    EXPECT_TRUE(output.ok());
    EXPECT_FALSE(output->is_error);
    // The raw text is returned unparsed so that the comparisons below cover the exact bytes, key
    // order and escaping included.
    return output->result_text;
  };
  // Builds the wanted text from the entries alone, without the tool. The order in which keys are
  // added here does not matter, because nlohmann's default object type sorts them.
  const auto expected = [](std::vector<spreadsheet_host::McpWorkbookEntry> entries) {
    json workbooks = json::array();
    for (const auto& entry : entries) {
      json object = {{"workbookId", entry.workbook_id},
                     {"displayName", entry.display_name},
                     {"workbookVersion", entry.workbook_version},
                     {"updatedAt", entry.updated_at}};
      if (entry.save_state) object["saveState"] = *entry.save_state;
      workbooks.push_back(std::move(object));
    }
    return build_tool_call_result(json{{"workbooks", std::move(workbooks)}}, {}, false).to_json_text();
  };

  adapter->kept = ScriptedAdapter::listing();
  const auto first = list();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, expected(*adapter->kept));
  EXPECT_EQ(list(), first);  // the kept text itself

  // Each edit starts from a fresh base listing, so the changes do not pile up: the version case
  // still has the original name and save state.
  const auto change = [](auto edit) {
    auto entries = ScriptedAdapter::listing();
    edit(entries);
    return entries;
  };
  using Entries = std::vector<spreadsheet_host::McpWorkbookEntry>;
  // The order matters, since each listing is asked for right after the one before it. The quoted
  // name needs JSON escaping, the empty listing must not be taken for "nothing available", and the
  // base listing at the end has to be answered again after other entries came between.
  const Entries changed[] = {
      change([](Entries& e) { e[1].display_name = "Plain \"2\" \u8868"; }),
      change([](Entries& e) { e[0].save_state = "restricted"; }),
      change([](Entries& e) { e[1].save_state.reset(); e[0].save_state.reset(); }),
      change([](Entries& e) { e[0].workbook_version = 4; }),
      change([](Entries& e) { e[0].updated_at = "2026-01-03T00:00:00.000Z"; }),
      change([](Entries& e) { e.pop_back(); }),
      Entries{},
      ScriptedAdapter::listing(),
  };
  for (const Entries& entries : changed) {
    adapter->kept = entries;
    const auto answered = list();
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, expected(entries)) << *answered;
  }
  // Even the empty listing was answered without turning to the blocking method.
  EXPECT_EQ(adapter->calls, 0);
}

TEST(SpreadsheetToolsTest, ReadPassesItsProjectionAndItsAnswerIsChecked) {
  Tools tools;
  // The range has blanks around it and its corners reversed, and it must arrive exactly so: the
  // tool neither trims nor reorders it. Formulas are not mentioned, which has to reach the adapter
  // as false.
  tools.ok("read", {{"workbookId", "wb-1"}, {"range", " B5:A1 "}, {"rowLimit", 5}, {"includeStyles", true},
                    {"sheetId", "s1"}});
  ASSERT_TRUE(tools.adapter->last_read);
  const auto& request = *tools.adapter->last_read;
  EXPECT_EQ(request.range, " B5:A1 ");
  EXPECT_EQ(request.row_limit, 5);
  EXPECT_EQ(request.sheet_id, "s1");
  EXPECT_TRUE(request.include_styles);
  EXPECT_FALSE(request.include_formulas);

  // An answer the published contract does not allow is withheld whole.
  tools.adapter->read_answer["styles"] = json::parse(R"j([[{"bold":true,"numberFormat":"0.00"}]])j");
  // The adapter succeeded here; the failure comes from the output check, so the client gets an
  // internal error and none of the values.
  const json withheld = tools.failed("read", {{"workbookId", "wb-1"}, {"range", "A1"}});
  EXPECT_EQ(withheld["errorCode"], "INTERNAL_ERROR");
  EXPECT_EQ(withheld["message"], "工具输出不符合公开契约，已拒绝返回");
  // Bold was also in the withheld answer and passes now, so it was numberFormat that broke the
  // contract. A null is allowed for a cell without a style.
  tools.adapter->read_answer["styles"] =
      json::parse(R"j([[{"bold":true,"border":{"top":{"style":"thin","color":"#000000"}}}, null]])j");
  tools.ok("read", {{"workbookId", "wb-1"}, {"range", "A1:B1"}});
}

TEST(SpreadsheetToolsTest, OpenBrowserIssuesALinkOnlyForAnOpenedWorkbook) {
  {
    Tools tools;
    const json answer = tools.ok("open_browser", {{"workbookId", "wb-1"}});
    // The extra parentheses keep the preprocessor from splitting the braced list into several
    // macro arguments at its commas.
    EXPECT_EQ(answer, (json{{"browserUrl", *tools.issued_url}, {"displayName", "Budget"}, {"workbookId", "wb-1"}}));
    EXPECT_EQ(tools.link_requests, std::vector<std::string>{"wb-1"});
    // Besides the loopback address, an https link on a public host name is accepted too.
    tools.issued_url = "https://quiet-lake.example.com/sheets/open?nonce=" + kNonce;
    EXPECT_FALSE(tools.call("open_browser", {{"workbookId", "wb-1"}}).first);
  }
  {
    Tools tools;
    tools.with_issuer = false;
    const json refused = tools.failed("open_browser", {{"workbookId", "wb-1"}});
    EXPECT_EQ(refused["errorCode"], "RUNTIME_NOT_READY");
    EXPECT_EQ(refused["message"], "浏览器查看服务尚未就绪");
    EXPECT_EQ(tools.adapter->opened, std::vector<std::string>{"wb-1"});  // loaded first
  }
  {
    Tools tools;
    tools.adapter->refusal =
        ErrorEnvelope::make(StableErrorCode::WorkbookNotFound, "未找到指定工作簿", "请确认工作簿后重试");
    EXPECT_EQ(tools.failed("open_browser", {{"workbookId", "nope"}})["errorCode"], "WORKBOOK_NOT_FOUND");
    // Opening comes before issuing, so a workbook that cannot be opened never leads to a link.
    EXPECT_TRUE(tools.link_requests.empty());
  }
  // Each link differs from an accepted one in a single part: another port, an upper-case nonce, a
  // host label that begins with a hyphen.
  for (const std::string& url : {"http://127.0.0.1:9999/sheets/open?nonce=" + kNonce,
                                "http://127.0.0.1:17688/sheets/open?nonce=" + std::string(64, 'A'),
                                "https://-bad.example.com/sheets/open?nonce=" + kNonce}) {
    Tools tools;
    tools.issued_url = url;
    // The issuer reported success each time, so it is the tool's own check of the link that turns
    // the answer into an error.
    EXPECT_EQ(tools.failed("open_browser", {{"workbookId", "wb-1"}})["errorCode"], "INTERNAL_ERROR") << url;
  }
}

}  // namespace
}  // namespace ombrix::mcp
