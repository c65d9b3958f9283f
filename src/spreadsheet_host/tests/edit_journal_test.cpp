/*
 * Covers what happens to an edit batch around the engine call: the precheck that refuses malformed
 * or oversized batches, and the journal that answers repeated ones. The precheck tests run with an
 * engine path that does not exist, so a batch that passes shows the verdict needs no running
 * engine. The journal tests cover the JSON comparison that decides whether a repeated id carries
 * the same batch, and then the recall, clash and eviction rules built on it.
 */
#include "spreadsheet_host/edit_journal.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"

namespace ombrix::spreadsheet_host {
namespace {

using nlohmann::json;

class EditPrecheckTest : public ::testing::Test {
 protected:
  // Version 3 matches the expected version that check() sends, so a refusal in these tests does
  // not come from a version difference.
  void SetUp() override { host_.record_created_version("wb1", 3); }
  // Runs the precheck on one batch. The default ids are valid, so a test passing only operations
  // sees verdicts about the operations.
  Status<ErrorEnvelope> check(std::vector<json> ops, std::string workbook = "wb1", std::string op_id = "op") {
    return precheck_edit_batch(host_, sessions_,
                               BriskoSheetsEditsApplyInput{std::move(workbook), std::move(op_id), 3, {}, std::move(ops)});
  }

  SheetsHost host_;
  // Nothing exists at this path. A precheck that tried to start the engine would fail the cases
  // below that are meant to pass.
  EngineSupervisor engine_{EngineSupervisorOptions{.executable = "/nonexistent/xlsx-sidecar"}};
  EngineSessions sessions_{engine_, host_};
};

// The type is written last, so it wins over a "type" among the given members.
json op(std::string type, json members = json::object()) {
  members["type"] = std::move(type);
  return members;
}

// The order of the checks is the point here: ids first, then whether the workbook is open, then
// the operations.
TEST_F(EditPrecheckTest, IdsAndTheOpenedWorkbookComeFirst) {
  struct Case {
    std::string workbook;
    std::string op_id;
    StableErrorCode code;
    std::string message;
  };
  // The ideographic space U+3000 counts as blank, so an id made of blanks is a missing id. A blank
  // next to real text is not trimmed away: " wb1" is looked up as it stands and finds no open
  // workbook.
  const Case cases[] = {
      {" \u3000", "op", StableErrorCode::InvalidArgument, "缺少 workbookId"},
      {"wb1", "\t", StableErrorCode::InvalidArgument, "缺少 operationId"},
      {"wb-registered-elsewhere", "op", StableErrorCode::WorkbookSessionNotReady, "工作簿会话尚未就绪"},
      {" wb1", "op", StableErrorCode::WorkbookSessionNotReady, "工作簿会话尚未就绪"},
  };
  for (const auto& c : cases) {
    // range.sort is itself refused by the precheck as an unknown type, so seeing the id or
    // workbook message proves that those checks come before it.
    auto refused = check({op("range.sort")}, c.workbook, c.op_id);
    ASSERT_FALSE(refused.ok()) << c.workbook;
    EXPECT_EQ(refused.error().error_code, c.code) << c.workbook;
    EXPECT_EQ(refused.error().message, c.message) << c.workbook;
  }
}

TEST_F(EditPrecheckTest, BatchSizeIsCountedAndMeasured) {
  const std::string too_many = "单次提交操作数超出上限 (最大 1000 个操作)";
  // An empty batch gets the same message as one that is too long: both fall outside the allowed 1
  // to 1000 operations.
  EXPECT_EQ(check({}).error().message, too_many);
  EXPECT_TRUE(check(std::vector<json>(1000, op("filter.clear"))).ok());
  EXPECT_EQ(check(std::vector<json>(1001, op("filter.clear"))).error().message, too_many);

  // ["…"] is the text plus four bytes of brackets and quotes.
  auto sized = [](std::size_t bytes) { return std::vector<json>{json(std::string(bytes - 4, 'x'))}; };
  // The limit is inclusive: a batch of exactly kMaxBatchJsonBytes passes and one byte more is
  // refused. The item is a bare string, which the type check lets through, so only the size
  // decides.
  EXPECT_TRUE(check(sized(kMaxBatchJsonBytes)).ok());
  auto refused = check(sized(kMaxBatchJsonBytes + 1));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::PayloadTooLarge);
  EXPECT_EQ(refused.error().message, "单次提交请求体超出上限 (最大 1 MiB)");
}

// The three limits have separate messages: how many rows an operation touches, how high a row
// number it names, and how many rows of values it carries.
TEST_F(EditPrecheckTest, OperationTypesAndRowLimits) {
  const std::string affected = "单个操作影响行数超出上限 (最大 1000 行)";
  const std::string index = "单个操作行号超出上限 (最大 1000 行)";
  const std::string rows = "单个操作行数超出上限 (最大 1000 行)";
  auto unknown = [](std::string shown) {
    return "未知操作类型 " + shown + "：operations 必须是 SheetsMutationPort 翻译产物";
  };
  // Rows in this form are zero-based and the end is included, so span(0, 1000) covers 1001 rows.
  auto span = [](json start, json end) { return json{{"startRow", start}, {"endRow", end}}; };
  struct Case {
    json operation;
    std::string message;  // empty: passes
  };
  // The row count is judged before the row number. A1:A1001 has 1001 rows and fails on the count;
  // A2:A1001 has 1000 and fails only because its last zero-based row is 1000, past the highest
  // allowed 999. In the same way span(999, 1000) is two rows but ends too far down. Reversed,
  // negative or fractional bounds are not measured and pass this check, as does an item that is
  // not an object.
  const Case cases[] = {
      {op("range.sort"), unknown("Some(String(\"range.sort\"))")},
      {json{{"range", "A1"}}, unknown("None")},
      {json{{"type", 12}}, unknown("Some(Number(12))")},
      {json{{"type", json::array({"a\"b", nullptr, 1.5})}}, unknown("Some(Array [String(\"a\\\"b\"), Null, Number(1.5)])")},
      {json(42), ""},
      {op("cell.set", {{"range", "A1:Z1000"}}), ""},
      {op("cell.set", {{"range", "A1:A1001"}}), affected},
      {op("cell.set", {{"range", "A2:A1001"}}), index},
      {op("cell.set", {{"range", "A1:"}}), "无效单元格范围: Invalid range: \"A1:\""},
      {op("cell.set", {{"range", span(0, 1000)}}), affected},
      {op("filter.apply", {{"spec", {{"range", span(999, 1000)}}}}), index},
      {op("cell.clear", span(5, 2)), ""},
      {op("cell.clear", span(-1, 5000)), ""},
      {op("cell.clear", span(1.5, 5000)), ""},
      {op("row.insert", {{"count", 1000}}), ""},
      {op("row.insert", {{"count", 1001}}), affected},
      {op("row.delete", {{"start", 0}, {"end", 999}}), ""},
      {op("row.delete", {{"start", 0}, {"end", 1000}}), affected},
      {op("range.write", {{"values", json::array()}}), ""},
      {op("range.write", {{"values", std::vector<json>(1001, json::array())}}), rows},
      {op("range.write", {{"rowCount", 1001}}), affected},
      {op("cell.set", {{"row", 999}}), ""},
      {op("cell.set", {{"row", 1000}}), index},
  };
  for (const auto& c : cases) {
    auto result = check({c.operation});
    if (c.message.empty()) {
      // The streamed text is evaluated only when the assertion fails, so error() is not called on
      // a successful result.
      EXPECT_TRUE(result.ok()) << c.operation.dump() << ": " << result.error().message;
    } else {
      ASSERT_FALSE(result.ok()) << c.operation.dump();
      EXPECT_EQ(result.error().message, c.message) << c.operation.dump();
    }
  }
  // The second operation's row limit is answered even though the first
  // would fail the later validation.
  auto second = check({op("cell.set"), op("cell.set", {{"row", 5000}})});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message, index);
}

// json's own == treats 1 and 1.0 as equal, so the journal needs a comparison of its own; with the
// plain one, a batch that changed 1 to 1.0 would be answered as a repeat.
TEST(EditJournalTest, EqualityTellsIntegersFromFractionsAndIgnoresMemberOrder) {
  const auto parse = [](const char* text) { return json::parse(text); };
  EXPECT_TRUE(json_values_equal(parse(R"({"a":1,"b":[true,null,"x"]})"), parse(R"({"b":[true,null,"x"],"a":1})")));
  EXPECT_FALSE(json_values_equal(parse("1"), parse("1.0")));
  EXPECT_TRUE(json_values_equal(parse("-3"), parse("-3")));
  // The parser stores 3 as unsigned and the constructor here as signed. How an integer is stored
  // must not make two batches differ.
  EXPECT_TRUE(json_values_equal(parse("3"), json(std::int64_t{3})));
  EXPECT_TRUE(json_values_equal(parse("2.5"), parse("25e-1")));
  EXPECT_FALSE(json_values_equal(parse("[1,2]"), parse("[2,1]")));
  EXPECT_FALSE(json_values_equal(parse(R"({"a":1})"), parse(R"({"a":1,"b":2})")));
  EXPECT_FALSE(json_values_equal(parse("\"1\""), parse("1")));
}

// A lookup has three outcomes: nothing for an unknown key, the stored answer for the same
// operations, and an error for the same key with different ones.
TEST(EditJournalTest, AnswersAreRecalledByKeyAndTheOldestIsForgottenPast512) {
  EditOperationJournal journal;
  const std::vector<json> ops = {op("cell.set", {{"value", 1}})};
  const EditsApplyResult answer{"wb1", "op-0", 2, true, true, false};
  // The key joins both ids exactly as given, blanks included. A caller wanting " op" and "op" to
  // be the same operation has to trim before building the key.
  EXPECT_EQ(edit_journal_key(" wb1", "op-0 "), " wb1:op-0 ");
  const std::string first = edit_journal_key("wb1", "op-0");
  EXPECT_FALSE(journal.lookup(first, ops));
  journal.record(first, ops, answer);
  auto found = journal.lookup(first, ops);
  ASSERT_TRUE(found && found->ok());
  EXPECT_EQ(found->value().workbook_version, answer.workbook_version);
  EXPECT_EQ(found->value().operation_id, answer.operation_id);
  EXPECT_EQ(found->value().can_undo, answer.can_undo);
  auto clash = journal.lookup(first, {op("cell.set", {{"value", 1.0}})});
  ASSERT_TRUE(clash && !clash->ok());
  EXPECT_EQ(clash->error().message, "相同 operationId 已被使用但 payload 不一致");
  EXPECT_EQ(clash->error().next_step, "请生成新的 operationId 重新提交");

  // Together with op-0 recorded above, these 511 entries fill the journal to its 512.
  for (int i = 1; i < 512; ++i) journal.record(edit_journal_key("wb1", "op-" + std::to_string(i)), ops, answer);
  // Recording a held key again keeps its place at the front.
  journal.record(first, ops, EditsApplyResult{"wb1", "op-0", 9, true, {}, {}});
  EXPECT_EQ(journal.lookup(first, ops)->value().workbook_version, 9);
  // The 513th key pushes out the oldest one. That is still op-0, because recording it again
  // replaced its answer with version 9 but did not renew its age; op-1 stays.
  journal.record(edit_journal_key("wb1", "op-512"), ops, answer);
  EXPECT_FALSE(journal.lookup(first, ops));
  EXPECT_TRUE(journal.lookup(edit_journal_key("wb1", "op-1"), ops));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
