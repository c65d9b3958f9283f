#include "spreadsheet_host/edit_application.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "spreadsheet_host/blank_workbook.h"
#include "spreadsheet_host/sheets_host.h"
#include "spreadsheet_host/tests/engine_stand_in.h"
#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

json cell_set(std::string range, json value) { return {{"type", "cell.set"}, {"range", range}, {"value", value}}; }

// One call of the application's emit callback, with the payload parsed so that tests compare JSON
// members and not the text's layout.
struct Emitted {
  std::string event;
  json payload;
};

class EditApplicationTest : public ::testing::Test {
 protected:
  // Leaves "wb1" stored and cached at version 1, which is why first batches in the tests expect 1.
  void SetUp() override {
    host_.attach_database(test::open_store(root_.path()));
    host_.set_data_root(root_.path());
    ASSERT_EQ(host_.create_workbook_from_xlsx("wb1", "Budget", "xlsx-wb1", blank_workbook_package(), "create").value(),
              1);
    // Creating the workbook stores it; this call gives the host its cached version. Without one a
    // batch is refused as not ready, as "wb-never" shows further down.
    host_.record_created_version("wb1", 1);
    host_.changes().set_listener([this](const SheetChangeEvent& event) { viewer_events_.push_back(event); });
  }

  // Submits a batch for "wb1" through app_, so its lease wait is the fixture's 300 ms. Tests that
  // must queue for longer build an EditApplication of their own.
  Result<EditsApplyResult, ErrorEnvelope> apply(std::string operation_id, std::int64_t expected, std::vector<json> ops,
                                                std::optional<std::string> sheet = {}) {
    return apply_workbook_edits(app_, BriskoSheetsEditsApplyInput{"wb1", std::move(operation_id), expected,
                                                                  std::move(sheet), std::move(ops)});
  }
  // Reads back what the engine was asked, by command name. An empty list for "engine_apply" is how
  // the tests prove that a refusal came before the engine.
  std::vector<json> requests(std::string_view command) const {
    return test::stand_in_requests_of(root_.path(), command);
  }
  // Waits until `count` writers queue for the workbook's lease.
  void await_queue(std::size_t count) const {
    // Polls up to 500 times at 10 ms, so about five seconds at most. The assertion afterwards asks
    // for the exact count, so an unexpected extra writer fails the test as well as a missing one.
    for (int i = 0; i < 500 && host_.coordinator().queued_requests("wb1") < count; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(host_.coordinator().queued_requests("wb1"), count);
  }

  // Declaration order matters from here down: engine_ is built from root_.path() and the address
  // of clock_, sessions_ from engine_ and host_, and app_ from the members before it. Destruction
  // runs in reverse, so app_ goes first and the directory last.
  test::TempRoot root_;
  SheetsHost host_;
  // Time for the engine supervisor moves only when a test advances this clock, so the restart
  // back-off can be passed without sleeping.
  ManualClock clock_{1'000'000};
  EngineSupervisor engine_{EngineSupervisorOptions{
      .executable = test::write_stand_in_engine(root_.path(), test::domain_db_path(root_.path())), .clock = &clock_}};
  EngineSessions sessions_{engine_, host_};
  EditOperationJournal journal_;
  std::vector<Emitted> emitted_;
  std::vector<SheetChangeEvent> viewer_events_;
  // The last argument is the longest wait for a write lease. At 300 ms a batch facing a held lease
  // is refused quickly, which keeps the busy test short.
  EditApplication app_{host_, sessions_, journal_,
                       [this](std::string_view event, std::string_view payload) {
                         emitted_.push_back({std::string(event), json::parse(payload)});
                       },
                       300ms};
};

TEST_F(EditApplicationTest, EachBatchRaisesTheVersionByOneAndIsPublishedOnce) {
  // The sheet id is given with blanks around it, and the engine request below must carry it
  // trimmed as "sheet-1".
  auto first = apply("op-1", 1, {cell_set("B2", 5), cell_set("D4", "x")}, " sheet-1 ");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_EQ(first->workbook_version, 2);
  EXPECT_TRUE(first->applied);
  EXPECT_EQ(first->can_undo, true);
  EXPECT_EQ(first->can_redo, false);
  auto second = apply("op-2", 2, {cell_set("A1", true)});
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_EQ(second->workbook_version, 3);
  EXPECT_EQ(host_.cached_version("wb1"), 3);
  EXPECT_EQ(host_.stored_workbook_version("wb1"), 1);  // the registry's version moves only with a save

  // Two batches make two engine requests: the two cells of op-1 travel together in one atomic
  // request, not one request per operation.
  const auto applies = requests("engine_apply");
  ASSERT_EQ(applies.size(), 2u);
  EXPECT_EQ(applies[0]["sheetId"], "sheet-1");
  EXPECT_EQ(applies[0]["atomic"], true);
  EXPECT_EQ(applies[0]["operations"],
            json::parse(R"([{"range":"B2","type":"cell.set","value":5},{"range":"D4","type":"cell.set","value":"x"}])"));

  ASSERT_EQ(emitted_.size(), 2u);
  EXPECT_EQ(emitted_[0].event, "brisko-sheets-content-updated");
  EXPECT_EQ(emitted_[0].payload, json::parse(R"({"workbookId":"wb1","operationId":"op-1","contentVersion":2})"));
  EXPECT_EQ(emitted_[1].payload["contentVersion"], 3);

  ASSERT_EQ(viewer_events_.size(), 2u);
  // The viewers get one region covering the whole batch, in zero-based rows and columns: B2 is
  // (1,1) and D4 is (3,3), so the box is {1, 1, 3, 3}, although only two cells in it changed.
  EXPECT_EQ(viewer_events_[0], (SheetChangeEvent{"sheet-1", "wb1", "op-1", "cells", "user", {1, 1, 3, 3}}));
  // The pending change recorded for a batch has to be consumed when it is published; one left
  // behind would still be waiting when the next batch runs.
  EXPECT_EQ(host_.changes().pending_count(), 0u);
}

TEST_F(EditApplicationTest, ARepeatedBatchGetsTheFirstAnswerWithoutReachingTheEngineAgain) {
  auto first = apply("op-1", 1, {json{{"value", 1}, {"range", "A1"}, {"type", "cell.set"}}});
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Member order differs and the expected version is stale: still the same batch.
  auto again = apply("op-1", 7, {cell_set("A1", 1)});
  ASSERT_TRUE(again.ok()) << again.error().message;
  // The second call expected version 7 while the workbook stands at 2, yet it gets the first
  // answer. The journal therefore has to be asked before the versions are compared, or a client
  // repeating a lost request would meet a conflict.
  EXPECT_EQ(again->workbook_version, first->workbook_version);
  EXPECT_EQ(requests("engine_apply").size(), 1u);
  EXPECT_EQ(emitted_.size(), 1u);

  // The expected version is the current one, so only the payload can cause this refusal: the
  // journal holds the integer 1 for this id, and 1.0 counts as a different value.
  auto other = apply("op-1", 2, {cell_set("A1", 1.0)});
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message, "相同 operationId 已被使用但 payload 不一致");
  EXPECT_EQ(requests("engine_apply").size(), 1u);
}

TEST_F(EditApplicationTest, UndoAndRedoAreBatchesOfTheirOwn) {
  ASSERT_TRUE(apply("op-1", 1, {cell_set("A1", 1)}).ok());
  // Undo takes the version forward from 2 to 3, not back to 1. The version counts applied batches,
  // so a client still holding 2 is seen as out of date after an undo too.
  auto undone = apply("op-2", 2, {{{"type", "history.undo"}}});
  ASSERT_TRUE(undone.ok()) << undone.error().message;
  EXPECT_EQ(undone->workbook_version, 3);
  EXPECT_EQ(undone->can_undo, false);
  EXPECT_EQ(undone->can_redo, true);
  auto redone = apply("op-3", 3, {{{"type", "history.redo"}}});
  ASSERT_TRUE(redone.ok()) << redone.error().message;
  EXPECT_EQ(redone->workbook_version, 4);
  EXPECT_EQ(redone->can_undo, true);
  EXPECT_EQ(redone->can_redo, false);
  EXPECT_EQ(requests("engine_apply").back()["operations"], json::parse(R"([{"type":"history.redo"}])"));

  // Expected version 4 is current, so the refusal comes from mixing a history step with a cell
  // write in one batch.
  auto mixed = apply("op-4", 4, {{{"type", "history.undo"}}, cell_set("A1", 2)});
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().message, "history/sheet.create 必须单独或作为纯 create 批次提交");
  // The refused batch gave its lease back: the next writer gets in at once.
  auto next = apply("op-5", 4, {cell_set("A1", 3)});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->workbook_version, 5);
}

// Walks refusals that must be decided before the engine sees an edit. Each case has its own
// operation id, so no answer can come from the journal.
TEST_F(EditApplicationTest, RefusalsBeforeTheEngineChangeNothing) {
  struct Case {
    std::string name;
    std::int64_t expected;
    std::vector<json> ops;
    std::optional<std::string> sheet;
    StableErrorCode code;
    std::string message;
  };
  // The rows cover different stages. A stale or negative version is a conflict, and a sheet other
  // than the default is an invalid argument. A bare number passes the early precheck and is
  // refused when the items are read as operations, while an unknown type is already refused by the
  // precheck, which quotes it in its message.
  const Case cases[] = {
      {"stale version", 0, {cell_set("A1", 1)}, {}, StableErrorCode::WorkbookWriteConflict, "工作簿版本已变化"},
      {"negative version", -1, {cell_set("A1", 1)}, {}, StableErrorCode::WorkbookWriteConflict, "工作簿版本已变化"},
      {"second sheet", 1, {cell_set("A1", 1)}, "sheet-2", StableErrorCode::InvalidArgument, "P0 仅允许默认工作表"},
      {"not an operation", 1, {json(7)}, {}, StableErrorCode::InvalidArgument, "请求载荷字段无效"},
      {"array cell", 1, {cell_set("A1", json::array({1}))}, {}, StableErrorCode::InvalidArgument,
       "单元格值类型不受支持"},
      {"unknown type", 1, {{{"type", "range.sort"}}}, {}, StableErrorCode::InvalidArgument,
       "未知操作类型 Some(String(\"range.sort\"))：operations 必须是 SheetsMutationPort 翻译产物"},
  };
  for (const auto& c : cases) {
    auto refused = apply("op-" + c.name, c.expected, c.ops, c.sheet);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().error_code, c.code) << c.name;
    EXPECT_EQ(refused.error().message, c.message) << c.name;
    // The error must also tell the caller that no data was touched, since the batch never reached
    // the engine.
    EXPECT_FALSE(refused.error().data_affected) << c.name;
  }
  EXPECT_TRUE(requests("engine_apply").empty());
  EXPECT_EQ(host_.cached_version("wb1"), 1);
  EXPECT_TRUE(emitted_.empty());

  // No version was ever recorded for this workbook id, so the host has nothing to compare the
  // expected version with and answers that the session is not ready.
  auto unopened = apply_workbook_edits(app_, BriskoSheetsEditsApplyInput{"wb-never", "op", 1, {}, {cell_set("A1", 1)}});
  ASSERT_FALSE(unopened.ok());
  EXPECT_EQ(unopened.error().message, "工作簿会话尚未就绪");
}

TEST_F(EditApplicationTest, EngineFailuresLeaveTheVersionAndSendNoUndo) {
  struct Case {
    std::string value;
    StableErrorCode code;
    std::string message;
  };
  const Case cases[] = {
      {"refuse", StableErrorCode::InvalidArgument, "表格引擎拒绝了应用编辑请求"},
      {"garbled", StableErrorCode::InvalidArgument, "表格引擎返回了无法解析的编辑结果"},
      {"exit", StableErrorCode::RuntimeNotReady, "表格引擎不可用"},
  };
  for (const auto& c : cases) {
    // A pending change of another workbook is planted before each failure. The count must be 0
    // afterwards and no viewer event may appear, so a failed batch drops the whole pending list
    // without publishing it, not just its own entry.
    host_.changes().add_pending(PendingSheetChange{"other-workbook", "s", {}, WriteSource::User, {}});
    auto refused = apply("op-" + c.value, 1, {cell_set("A1", c.value)});
    ASSERT_FALSE(refused.ok()) << c.value;
    EXPECT_EQ(refused.error().error_code, c.code) << c.value;
    EXPECT_EQ(refused.error().message, c.message) << c.value;
    EXPECT_EQ(host_.changes().pending_count(), 0u) << c.value;
  }
  EXPECT_EQ(host_.cached_version("wb1"), 1);
  // No undo may follow these failures. The host has no confirmed edit to take back, and an undo
  // could hit an earlier step instead.
  EXPECT_TRUE(requests("engine_history").empty());
  EXPECT_TRUE(emitted_.empty());
  EXPECT_TRUE(viewer_events_.empty());

  // Once the back-off has passed, the next request starts a new engine,
  // which does not know the old session; the batch after that reopens the
  // workbook. The lease of every failed batch was given back.
  clock_.advance(11'000);
  EXPECT_FALSE(apply("op-on-the-old-session", 1, {cell_set("A1", 1)}).ok());
  auto after = apply("op-after", 1, {cell_set("A1", 1)});
  ASSERT_TRUE(after.ok()) << after.error().message;
  EXPECT_EQ(after->workbook_version, 2);
  EXPECT_EQ(engine_.generation(), 2u);
}

// Here the engine has applied the batch but the host cannot record the new version. One undo
// brings the engine's content back in line with the cached version, which stays at 1.
TEST_F(EditApplicationTest, AFailedVersionStepTakesAJournalledBatchBack) {
  // The registry becomes unreadable while the engine applies, so the
  // version step after it fails.
  auto refused = apply("op-1", 1, {cell_set("A1", "drop-registry")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::InternalError) << refused.error().message;
  const auto history = requests("engine_history");
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["action"], "undo");
  EXPECT_EQ(host_.cached_version("wb1"), 1);

}

// The "no-journal" value makes the engine apply the batch without an entry in its undo history. An
// undo would then take back some earlier step, so none may be sent even though the version step
// failed.
TEST_F(EditApplicationTest, AFailedVersionStepSendsNoUndoForABatchOffTheJournal) {
  auto refused = apply("op-1", 1, {cell_set("A1", "drop-registry"), cell_set("A2", "no-journal")});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::InternalError) << refused.error().message;
  EXPECT_EQ(requests("engine_apply").size(), 1u);
  EXPECT_TRUE(requests("engine_history").empty());
}

TEST_F(EditApplicationTest, ABusyWorkbookIsRefusedAfterTheLeaseWait) {
  // The session is opened beforehand, so the batch below has only the lease left to wait for.
  ASSERT_TRUE(sessions_.ensure_engine_session("wb1").ok());
  // In a WriteRequest the fourth member is the version the writer expects and the last one marks
  // an AI write. This holder is an ordinary writer that keeps its lease until the end of the test.
  auto held = host_.coordinator().acquire_write_lease(WriteRequest{"wb1", "other", std::nullopt, 1, false}, 1s);
  ASSERT_TRUE(held.ok());
  auto refused = apply("op-1", 1, {cell_set("A1", 1)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::WorkbookBusy);
  EXPECT_EQ(refused.error().message, "工作簿正在被其他操作写入");
  EXPECT_TRUE(requests("engine_apply").empty());
  // The first holder can still release its lease, so the refused batch neither took it over nor
  // released it.
  ASSERT_TRUE(host_.coordinator().release_write_lease(held->lease_id).ok());
}

TEST_F(EditApplicationTest, ABatchWhoseLeaseFailsItsCheckGivesTheLeaseBack) {
  // An AI write under the same operation id was taken back by a stop before
  // it began, so the check of any lease for that id answers cancelled.
  const Coordinator& coordinator = host_.coordinator();
  auto ai = coordinator.acquire_write_lease(WriteRequest{"wb1", "op-1", std::nullopt, 1, true}, 0ms);
  ASSERT_TRUE(ai.ok());
  // The AI lease was acquired but never checked, so its write does not count as begun and the stop
  // cancels it outright. Had check_write_lease run first, the stop would have to wait for it, as
  // in the stop cycle test below.
  ASSERT_EQ(coordinator.pause_ai_writes("wb1").value().cancelled_count, 1u);

  auto refused = apply("op-1", 1, {cell_set("A1", 1)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::OperationCancelled);
  EXPECT_EQ(refused.error().message, "该写入操作已被用户停止，尚未开始执行");
  EXPECT_TRUE(requests("engine_apply").empty());
  EXPECT_EQ(host_.cached_version("wb1"), 1);
  // A lease kept by the refused batch would make this one wait and be refused as busy.
  auto next = apply("op-2", 1, {cell_set("A1", 1)});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->workbook_version, 2);
}

TEST_F(EditApplicationTest, OfTwoBatchesBasedOnOneVersionOnlyTheFirstToHoldTheLeaseApplies) {
  ASSERT_TRUE(sessions_.ensure_engine_session("wb1").ok());
  const Coordinator& coordinator = host_.coordinator();
  // This lease keeps both batches in the queue until each has made its first version comparison.
  auto held = coordinator.acquire_write_lease(WriteRequest{"wb1", "other", std::nullopt, 1, false}, 0ms);
  ASSERT_TRUE(held.ok());
  // Both pass the first comparison against version 1, then queue in turn.
  const EditApplication patient{host_, sessions_, journal_, app_.emit, 10s};
  auto submit = [&](std::string operation_id, std::string value) {
    // The id and value are captured by copy, as submit returns before the thread is done with
    // them. patient is captured by reference: it is declared before the futures, and the
    // destructor of a std::async future waits for its thread.
    return std::async(std::launch::async, [&patient, operation_id, value] {
      return apply_workbook_edits(patient,
                                  BriskoSheetsEditsApplyInput{"wb1", operation_id, 1, {}, {cell_set("A1", value)}});
    });
  };
  auto first = submit("op-a", "a");
  // Waiting for the first writer to queue before starting the second fixes their order, so op-a
  // gets the lease before op-b.
  await_queue(1);
  auto second = submit("op-b", "b");
  await_queue(2);
  // op-a now takes the lease and raises the version to 2. op-b gets it next, still expecting 1,
  // and only a second comparison under the lease can refuse it. Without that comparison it would
  // overwrite "a" unseen.
  ASSERT_TRUE(coordinator.release_write_lease(held->lease_id).ok());

  auto applied = first.get();
  auto refused = second.get();
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(applied->workbook_version, 2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().error_code, StableErrorCode::WorkbookWriteConflict);
  EXPECT_EQ(refused.error().message, "工作簿版本已变化");
  const auto applies = requests("engine_apply");
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_EQ(applies[0]["operations"][0]["value"], "a");
  // Read only after both get() calls, so the batch threads are done appending to the list.
  EXPECT_EQ(emitted_.size(), 1u);
  // The refused batch gave its lease back.
  auto next = apply("op-c", 2, {cell_set("A1", "c")});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->workbook_version, 3);
}

TEST_F(EditApplicationTest, ABatchWhoseSessionAWriteClosedGoesAgainOnTheSessionOpenNow) {
  auto taken = sessions_.ensure_engine_session("wb1");
  ASSERT_TRUE(taken.ok());
  const Coordinator& coordinator = host_.coordinator();
  auto held = coordinator.acquire_write_lease(WriteRequest{"wb1", "ai-write", std::nullopt, 1, true}, 0ms);
  ASSERT_TRUE(held.ok());
  const EditApplication patient{host_, sessions_, journal_, app_.emit, 10s};
  auto batch = std::async(std::launch::async, [&patient] {
    return apply_workbook_edits(patient, BriskoSheetsEditsApplyInput{"wb1", "op-1", 1, {}, {cell_set("A1", "x")}});
  });
  // The batch took the session and waits for the lease; the AI write that
  // holds it closes that session, as it does once its version is stored.
  await_queue(1);
  // The batch is already queued with the old session id in hand. When it gets the lease it must
  // notice that the session is gone and start over with a new one, not fail.
  sessions_.close_workbook_session("wb1");
  ASSERT_TRUE(coordinator.release_write_lease(held->lease_id).ok());

  auto applied = batch.get();
  ASSERT_TRUE(applied.ok()) << applied.error().message;
  EXPECT_EQ(applied->workbook_version, 2);
  const auto applies = requests("engine_apply");
  // One request in total, and on the new session: the attempt that held the closed session never
  // got as far as an engine apply.
  ASSERT_EQ(applies.size(), 1u);
  EXPECT_NE(applies[0]["sessionId"], taken->session_id);
  EXPECT_EQ(applies[0]["sessionId"], sessions_.registry().get("wb1", engine_.generation())->session_id);
  EXPECT_EQ(emitted_.size(), 1u);
  // The first attempt gave its lease back and ended no stop cycle.
  EXPECT_FALSE(coordinator.stop_cycle_report("wb1").has_value());
  auto next = apply("op-2", 2, {cell_set("A1", "y")});
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(next->workbook_version, 3);
}

TEST_F(EditApplicationTest, AStopCycleAwaitingTheBatchsOperationLearnsHowItEnded) {
  // A stop cycle awaits only the AI write that was running when AI writes
  // were stopped; here a user batch carries that write's operation id.
  const Coordinator& coordinator = host_.coordinator();
  // Leaves a stop cycle waiting for operation_id. The lease check marks the AI write as begun, so
  // the pause reports Stopping and not an immediate cancellation. The lease is then released
  // without an outcome being reported, which leaves that to the batch that follows.
  auto stop_while_running = [&](const std::string& operation_id) {
    auto ai = coordinator.acquire_write_lease(WriteRequest{"wb1", operation_id, std::nullopt, 1, true}, 0ms);
    ASSERT_TRUE(ai.ok());
    ASSERT_TRUE(coordinator.check_write_lease(ai->lease_id, "wb1", operation_id).ok());
    ASSERT_EQ(coordinator.pause_ai_writes("wb1").value().phase, StopPhase::Stopping);
    ASSERT_TRUE(coordinator.release_write_lease(ai->lease_id).ok());
    (void)coordinator.resume_ai_writes("wb1");  // the cycle stays; the next pause starts a new one
  };
  // awaited is the id the stop cycle waits for and operation_id the one the batch is sent with;
  // phase is the state expected once the batch has ended.
  struct Case {
    std::string awaited;
    std::string operation_id;
    std::string value;
    bool applied;
    StopPhase phase;
  };
  // A successful batch ends the cycle as Stopped, and a failed one as StoppedWithRollback, matched
  // although its id is sent with blanks around it. A batch under another id leaves the cycle at
  // Stopping.
  const Case cases[] = {
      {"op-ai-1", "op-ai-1", "x", true, StopPhase::Stopped},
      {"op-ai-2", " op-ai-2 ", "refuse", false, StopPhase::StoppedWithRollback},
      {"op-ai-3", "op-user", "y", true, StopPhase::Stopping},
  };
  for (const auto& c : cases) {
    stop_while_running(c.awaited);
    // The expected version is read afresh each time because the cases build on each other: the
    // first moves it from 1 to 2, the refused one leaves it at 2 and the last moves it to 3.
    auto outcome = apply(c.operation_id, host_.cached_version("wb1").value(), {cell_set("A1", c.value)});
    EXPECT_EQ(outcome.ok(), c.applied) << c.operation_id;
    EXPECT_EQ(coordinator.stop_cycle_report("wb1").value().phase, c.phase) << c.operation_id;
  }
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
