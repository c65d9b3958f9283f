// Edits over the engine's standard streams, as the host sends them: the
// apply and history answers read as the host reads them, the revision and
// undo flags move as batches are applied, refused, undone and redone, and
// an export carries the edits.

#include <gtest/gtest.h>

#include "wire_records/engine_records.h"
#include "spreadsheet_engine/tests/fixtures.h"
#include "spreadsheet_engine/tests/sidecar_process.h"
#include "spreadsheet_engine/workbook_loader.h"

namespace ombrix::spreadsheet_engine::testing {
namespace {

using nlohmann::json;

// GoogleTest builds a new fixture object for each test, so each gets its own engine and session,
// and revisions and history start afresh.
class EngineEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
    const json opened = engine_.result_of("engine_open", {{"path", (fixture_set().dir / "features.xlsx").string()},
                                                          {"locale", "zh"}});
    session_ = opened["sessionId"].get<std::string>();
  }

  // Returns the whole response, refusals included, so a test can look at the error. The batch is
  // sent as atomic and addressed to sheet 1.
  json apply(const json& operations) {
    return engine_.call("engine_apply", {{"sessionId", session_}, {"sheetId", "1"}, {"atomic", true},
                                         {"operations", operations}});
  }

  // For batches that must be accepted. The result is parsed into the typed record, so a field of
  // the wrong shape fails here; a default record is then returned because ASSERT macros cannot be
  // used in a function that returns a value.
  EngineApplyResult applied(const json& operations) {
    const json response = apply(operations);
    EXPECT_EQ(response["ok"], true) << response.dump();
    auto record = from_json_value<EngineApplyResult>(response["result"]);
    EXPECT_TRUE(record.ok()) << response.dump();
    return record ? *record : EngineApplyResult{};
  }

  // Only for steps that must succeed; the tests send undo or redo steps they expect to be refused
  // through engine_.call instead.
  EngineHistoryResult history(const std::string& action) {
    const json result = engine_.result_of("engine_history", {{"sessionId", session_}, {"action", action}});
    auto record = from_json_value<EngineHistoryResult>(result);
    EXPECT_TRUE(record.ok()) << result.dump();
    return record ? *record : EngineHistoryResult{};
  }

  // Rows and columns count from 0 with both ends included, so this range is the one cell A1. An
  // empty answer becomes a JSON null, which equals none of the expected texts.
  json a1() {
    const json read = engine_.result_of("engine_read", {{"sessionId", session_}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 0}}}});
    return read["cells"].empty() ? json() : read["cells"][0]["value"];
  }

  SidecarProcess engine_;
  std::string session_;
};

TEST_F(EngineEdits, RevisionAndUndoFlagsFollowBatchesAndHistory) {
  EngineApplyResult first = applied(json::parse(R"([{"type":"cell.set","range":"A1","value":"=1+1"},
      {"type":"range.style","range":"A1:B2","style":{"bold":false}}])"));
  EXPECT_EQ(first.revision, 1u);
  // Cells are counted per operation: one for cell.set and four for A1:B2 make 5, although A1 is in
  // both.
  EXPECT_EQ(first.affected_cells, 5u);
  EXPECT_EQ(first.applied_operations, 2u);
  EXPECT_TRUE(first.can_undo);
  EXPECT_FALSE(first.can_redo);
  EXPECT_EQ(first.journal_pushed, true);
  // cell.set keeps the text as given, so it reads back as "=1+1" and not 2; formula.set, used in
  // the next test, is what yields computed values.
  EXPECT_EQ(a1(), "=1+1");

  // A refused batch changes nothing, the revision included.
  const json refused = apply(json::parse(R"([{"type":"cell.set","range":"A1","value":1},
      {"type":"range.sort","spec":{"range":[0,0,3,3],"hasHeader":false,"keys":[]}}])"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "invalid_request");
  // The first operation of the refused batch was valid by itself, so A1 would read 1 here if the
  // batch had been applied in part.
  EXPECT_EQ(a1(), "=1+1");
  const json unreadable = apply(json::parse(R"([{"type":"cell.paint","range":"A1"}])"));
  EXPECT_EQ(unreadable["error"]["code"], "invalid_request");

  EngineHistoryResult undone = history("undo");
  // An undo moves the revision forward, not back. Going from 1 to 2 also shows that the two
  // refused batches above did not use up a number.
  EXPECT_EQ(undone.revision, 2u);
  EXPECT_FALSE(undone.can_undo);
  EXPECT_TRUE(undone.can_redo);
  EXPECT_EQ(a1(), "Name");
  // Undo with an empty history and an unknown action are both refused as bad requests, and the
  // redo below still gets revision 3, the next number.
  const json nothing = engine_.call("engine_history", {{"sessionId", session_}, {"action", "undo"}});
  EXPECT_EQ(nothing["ok"], false);
  EXPECT_EQ(nothing["error"]["code"], "invalid_request");
  EXPECT_EQ(engine_.call("engine_history", {{"sessionId", session_}, {"action", "again"}})["error"]["code"],
            "invalid_request");

  EngineHistoryResult redone = history("redo");
  EXPECT_EQ(redone.revision, 3u);
  EXPECT_TRUE(redone.can_undo);
  EXPECT_FALSE(redone.can_redo);
  EXPECT_EQ(a1(), "=1+1");

  // A lone history operation sent through the edit path is one history step.
  EngineApplyResult via_apply = applied(json::parse(R"([{"type":"history.undo"}])"));
  EXPECT_EQ(via_apply.revision, 4u);
  EXPECT_TRUE(via_apply.can_redo);
  // The step moves along the existing history and adds no entry to it, unlike the first batch,
  // which reported true.
  EXPECT_EQ(via_apply.journal_pushed, false);
  EXPECT_EQ(a1(), "Name");

  // A new batch forgets what could be redone.
  EngineApplyResult second = applied(json::parse(R"([{"type":"cell.set","range":"A1","value":3}])"));
  EXPECT_TRUE(second.can_undo);
  EXPECT_FALSE(second.can_redo);

  // The process id in the path keeps test runs going on at the same time from writing over each
  // other's export.
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_edit_protocol" / std::to_string(::getpid());
  fs::create_directories(dir);
  const json exported = engine_.result_of("engine_export_archive", {{"sessionId", session_},
      {"sourcePath", (fixture_set().dir / "features.xlsx").string()}, {"targetPath", (dir / "out.xlsx").string()}});
  EXPECT_EQ(exported["exported"], true);
  auto workbook = load_workbook(read_file(dir / "out.xlsx"));
  ASSERT_TRUE(workbook);
  // Relies on A1 being the first cell the loader lists for the sheet. The value 3 comes from the
  // last batch, so the export reflects the session's current state and not the source file.
  const Cell& first_cell = workbook->sheets[0].cells.front();
  EXPECT_EQ(first_cell.kind, CellKind::Number);
  EXPECT_EQ(first_cell.value.number, 3);
  fs::remove_all(dir);
}

// Malformed and impossible edits are the caller's request refused, with
// the engine's reason, never an engine failure; the engine serves on.
TEST_F(EngineEdits, ImpossibleEditsAreRefusedAsRequests) {
  // One character past what spreadsheet programs take, and one function
  // level deeper.
  std::string too_long = "=";
  // 4096 pairs and the closing 1 make 8,193 characters after the equals sign, so the limit of
  // 8,192 does not count that sign.
  for (int i = 0; i < 4096; ++i) too_long += "1+";
  too_long += "1";
  std::string too_many_functions = "=";
  for (int i = 0; i < 65; ++i) too_many_functions += "ABS(";
  too_many_functions += "1" + std::string(65, ')');
  // Bare parentheses add no function level, so this one is refused for its nesting and not by the
  // limit of 64 functions.
  const std::string nested = "=" + std::string(300, '(') + "1" + std::string(300, ')');
  // As many arguments as one function takes, and one more.
  std::string arguments = "=SUM(1";
  // The 1 already there and 254 more make 255 arguments. The text is left open so that both the
  // accepted and the refused formula can be built from it.
  for (int i = 0; i < 254; ++i) arguments += ",1";
  const std::string too_many_arguments = arguments + ",1)";
  arguments += ")";
  std::string wide_arguments = "=SUM(1";
  // 255 arguments in 2,801 characters keep within both limits, so only the number of copies can
  // get this formula refused.
  for (int i = 0; i < 254; ++i) wide_arguments += ",1000000000";
  wide_arguments += ")";
  const auto formula = [](const std::string& text) {
    return json::array({{{"type", "formula.set"}, {"range", "B2"}, {"formula", text}}});
  };
  const auto rename = [](const std::string& name) {
    return json::array({{{"type", "sheet.rename"}, {"sheetId", "1"}, {"name", name}}});
  };
  const auto cell = [](const std::string& range) {
    return json::array({{{"type", "cell.set"}, {"range", range}, {"value", 1}}});
  };
  // The addresses lie just outside the grid, whose last cell is XFD1048576. In the two-operation
  // batches the first is fine alone and the second fails because of it: both merges cover E21, and
  // a value in the last row leaves an inserted row nowhere to push it. U+0001 and U+FFFE cannot be
  // written in XML 1.0, the format of a workbook's parts.
  const std::vector<json> cases = {
      cell("A0"), cell("A1048577"), cell("XFE1"), cell("Nowhere!A1"),
      formula("=SUM(A1:"), formula("=1+"), formula("=A1+*2"), formula("=1+1+"), formula("=)"), formula("=(1+)"),
      formula("=SUM(1,+)"), formula(nested), formula("=\"a\u0001b\""),
      rename("a/b"), rename("a:b"), rename("a[b"), rename("a]b"), rename("a*b"), rename("a?b"), rename("'ab"),
      rename("Table 表"), rename("a\uFFFEb"),
      json::array({{{"type", "sheet.rename"}, {"sheetId", "99"}, {"name", "x"}}}),
      json::array({{{"type", "range.merge"}, {"range", "D20:E21"}}, {{"type", "range.merge"}, {"range", "E21:F22"}}}),
      json::array({{{"type", "cell.set"}, {"range", "A1048576"}, {"value", 1}}, {{"type", "row.insert"}, {"at", 5}}}),
      json::array({{{"type", "row.insert"}, {"at", 1048575}, {"count", 2}}}),
      json::array({{{"type", "range.style"}, {"range", "A1"}, {"style", {{"fontFamily", "Cal\u0001bri"}}}}}),
      // Copied into 200,000 cells, a long formula would be gigabytes.
      json::array({{{"type", "formula.set"}, {"range", "A1:A200000"}, {"formula", wide_arguments}}}),
  };
  for (const json& operations : cases) {
    // Cut to 200 characters, since some of these formulas run to thousands.
    SCOPED_TRACE(operations.dump().substr(0, 200));
    const json refused = apply(operations);
    EXPECT_EQ(refused["ok"], false);
    EXPECT_EQ(refused["error"]["code"], "invalid_request");
    EXPECT_FALSE(refused["error"]["message"].get<std::string>().empty());
  }
  // A refusal for size names the limit.
  for (const auto& [text, limit] : {std::pair{too_long, "8192"}, std::pair{too_many_functions, "64"},
                                    std::pair{too_many_arguments, "255"}}) {
    const json refused = apply(formula(text));
    EXPECT_EQ(refused["error"]["code"], "invalid_request");
    EXPECT_NE(refused["error"]["message"].get<std::string>().find(limit), std::string::npos) << refused.dump();
  }
  // No refused batch may leave a trace: A1 still holds the fixture's text, and the undo below
  // finds nothing to take back.
  EXPECT_EQ(a1(), "Name");
  const json nothing = engine_.call("engine_history", {{"sessionId", session_}, {"action", "undo"}});
  EXPECT_EQ(nothing["error"]["code"], "invalid_request");

  // What spreadsheet programs take is stored and computed: a flat chain
  // of 8,001 characters, 64 functions within one another, 255 arguments to
  // one function, unions.
  std::string long_chain = "=";
  for (int i = 0; i < 4000; ++i) long_chain += "1+";
  long_chain += "1";
  std::string deep_functions = "=";
  // Exactly 64 levels, one fewer than the refused formula. The innermost ABS turns -1 into 1 and
  // the others leave it so.
  for (int i = 0; i < 64; ++i) deep_functions += "ABS(";
  deep_functions += "-1" + std::string(64, ')');
  // Column L: H2:H3 holds an array formula, which changes only whole.
  applied(json::array({{{"type", "formula.set"}, {"range", "L1"}, {"formula", long_chain}},
                       {{"type", "formula.set"}, {"range", "L2"}, {"formula", arguments}},
                       {{"type", "formula.set"}, {"range", "L3"}, {"formula", deep_functions}},
                       {{"type", "formula.set"}, {"range", "L4"}, {"formula", "=SUM((A1,B1))"}},
                       {{"type", "formula.set"}, {"range", "L5"}, {"formula", "=SUM(A:XFD)+COUNT(A1:XFD1048576)"}}}));
  // Column 11 is L and rows 0 to 2 are L1 to L3. The formulas in L4 and L5 need only be accepted,
  // so their values are not read.
  const json read = engine_.result_of("engine_read", {{"sessionId", session_}, {"sheetId", "1"},
      {"range", {{"startRow", 0}, {"endRow", 2}, {"startColumn", 11}, {"endColumn", 11}}}});
  ASSERT_EQ(read["cells"].size(), 3u) << read.dump();
  // 4,000 ones from the loop and the closing 1 add up to 4001; the 255 below is likewise a sum of
  // ones, one for each argument.
  EXPECT_EQ(read["cells"][0]["value"], 4001);
  EXPECT_EQ(read["cells"][1]["value"], 255);
  EXPECT_EQ(read["cells"][2]["value"], 1);
}

}  // namespace
}  // namespace ombrix::spreadsheet_engine::testing
