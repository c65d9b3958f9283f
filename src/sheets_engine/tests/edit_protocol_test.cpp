// Edits over the engine's standard streams, as the host sends them: the
// apply and history answers read as the host reads them, the revision and
// undo flags move as batches are applied, refused, undone and redone, and
// an export carries the edits.

#include <gtest/gtest.h>

#include "records/engine_records.h"
#include "sheets_engine/tests/fixtures.h"
#include "sheets_engine/tests/sidecar_process.h"
#include "sheets_engine/workbook_loader.h"

namespace ombrix::sheets_engine::testing {
namespace {

using nlohmann::json;

// Each test gets its own engine process and a session on features.xlsx, since GoogleTest builds a
// new fixture object for every test. Edits and history therefore do not carry over from one test
// to the next.
class EngineEdits : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixture_set().complete) GTEST_SKIP() << fixture_set().skip_reason;
    const json opened = engine_.result_of("engine_open", {{"path", (fixture_set().dir / "features.xlsx").string()},
                                                          {"locale", "zh"}});
    session_ = opened["sessionId"].get<std::string>();
  }

  // Returns the raw answer, so that a test can also look at refusals.
  json apply(const json& operations) {
    return engine_.call("engine_apply", {{"sessionId", session_}, {"sheetId", "1"}, {"atomic", true},
                                         {"operations", operations}});
  }

  // For batches that must succeed. ASSERT macros cannot be used in a function that returns a
  // value, so a failure is recorded with EXPECT and a default record keeps the test running.
  EngineApplyResult applied(const json& operations) {
    const json response = apply(operations);
    EXPECT_EQ(response["ok"], true) << response.dump();
    auto record = from_json_value<EngineApplyResult>(response["result"]);
    EXPECT_TRUE(record.ok()) << response.dump();
    return record ? *record : EngineApplyResult{};
  }

  EngineHistoryResult history(const std::string& action) {
    const json result = engine_.result_of("engine_history", {{"sessionId", session_}, {"action", action}});
    auto record = from_json_value<EngineHistoryResult>(result);
    EXPECT_TRUE(record.ok()) << result.dump();
    return record ? *record : EngineHistoryResult{};
  }

  // Gives JSON null when the read returns no cells.
  json a1() {
    const json read = engine_.result_of("engine_read", {{"sessionId", session_}, {"sheetId", "1"},
        {"range", {{"startRow", 0}, {"endRow", 0}, {"startColumn", 0}, {"endColumn", 0}}}});
    return read["cells"].empty() ? json() : read["cells"][0]["value"];
  }

  SidecarProcess engine_;
  std::string session_;
};

// The revision only counts upwards: the batch makes it 1, undo 2, redo 3 and the undo sent as an
// edit 4. The steps build on each other, so their order matters.
TEST_F(EngineEdits, RevisionAndUndoFlagsFollowBatchesAndHistory) {
  EngineApplyResult first = applied(json::parse(R"([{"type":"cell.set","range":"A1","value":"=1+1"},
      {"type":"range.style","range":"A1:B2","style":{"bold":false}}])"));
  EXPECT_EQ(first.revision, 1u);
  // One cell from cell.set plus four from A1:B2; A1 is counted once for each operation.
  EXPECT_EQ(first.affected_cells, 5u);
  EXPECT_EQ(first.applied_operations, 2u);
  EXPECT_TRUE(first.can_undo);
  EXPECT_FALSE(first.can_redo);
  EXPECT_EQ(first.journal_pushed, true);
  EXPECT_EQ(a1(), "=1+1");

  // A refused batch changes nothing, the revision included.
  const json refused = apply(json::parse(R"([{"type":"cell.set","range":"A1","value":1},
      {"type":"range.sort","spec":{"range":[0,0,3,3],"hasHeader":false,"keys":[]}}])"));
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"]["code"], "unsupported_operation");
  // The first operation of the refused batch was valid by itself and would have put 1 here, so the
  // old formula shows that nothing of the batch was kept.
  EXPECT_EQ(a1(), "=1+1");
  const json unreadable = apply(json::parse(R"([{"type":"cell.paint","range":"A1"}])"));
  EXPECT_EQ(unreadable["error"]["code"], "invalid_request");

  EngineHistoryResult undone = history("undo");
  EXPECT_EQ(undone.revision, 2u);
  EXPECT_FALSE(undone.can_undo);
  EXPECT_TRUE(undone.can_redo);
  EXPECT_EQ(a1(), "Name");
  // Uses call directly because history() expects a successful answer.
  const json nothing = engine_.call("engine_history", {{"sessionId", session_}, {"action", "undo"}});
  EXPECT_EQ(nothing["ok"], false);
  EXPECT_EQ(nothing["error"]["code"], "nothing_to_undo");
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
  // Undoing through the edit path steps back in the history and adds no new entry to it.
  EXPECT_EQ(via_apply.journal_pushed, false);
  EXPECT_EQ(a1(), "Name");

  // A new batch forgets what could be redone.
  EngineApplyResult second = applied(json::parse(R"([{"type":"cell.set","range":"A1","value":3}])"));
  EXPECT_TRUE(second.can_undo);
  EXPECT_FALSE(second.can_redo);

  // The process id in the path keeps test runs at the same time from sharing a directory.
  const fs::path dir = fs::path(OMBRIX_BINARY_DIR) / "sheets_engine_edit_protocol" / std::to_string(::getpid());
  fs::create_directories(dir);
  const json exported = engine_.result_of("engine_export_archive", {{"sessionId", session_},
      {"sourcePath", (fixture_set().dir / "features.xlsx").string()}, {"targetPath", (dir / "out.xlsx").string()}});
  EXPECT_EQ(exported["exported"], true);
  // Reads the exported file back with the loader, so the check covers what was written to disk and
  // not the engine's own state.
  auto workbook = load_workbook(read_file(dir / "out.xlsx"));
  ASSERT_TRUE(workbook);
  // The first cell is A1, which held a formula and then text earlier in the test; the plain number
  // 3 shows that the export carries the latest batch.
  const Cell& first_cell = workbook->sheets[0].cells.front();
  EXPECT_EQ(first_cell.kind, CellKind::Number);
  EXPECT_EQ(first_cell.value.number, 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ombrix::sheets_engine::testing
