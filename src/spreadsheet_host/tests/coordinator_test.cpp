/*
 * Exercises the Coordinator, which lends one write lease at a time for a workbook and queues
 * further writers in order of arrival. A write goes through acquire_write_lease(), then
 * check_write_lease(), which marks it as begun, then release_write_lease(), which lets the next
 * waiter in. The middle step matters throughout: pausing AI writes, detaching a holder and closing
 * all stop a lease whose write has not begun, but let a running write finish. Waiting writers run
 * on their own threads, and await_queue() settles their order before a test goes on.
 */
#include "spreadsheet_host/coordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace ombrix::spreadsheet_host {
namespace {

using namespace std::chrono_literals;

// Long enough never to run out on a loaded sanitizer build; the tests end
// their waits by releasing, not by the limit.
constexpr auto kPatient = 20s;

// The 3 comes back as base_version in the granted lease.
WriteRequest request(const std::string& operation_id, bool ai = false,
                     std::optional<std::string> holder = std::nullopt) {
  return WriteRequest{"wb", operation_id, std::move(holder), 3, ai};
}

// Waits (bounded) until `count` writers queue on "wb".
void await_queue(const Coordinator& coordinator, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + kPatient;
  // Polls for the exact count. Threads start in no fixed order, so a test waits here after each
  // writer whose place in the queue matters. The assert leaves this helper, not the calling test.
  while (coordinator.queued_requests("wb") != count) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "writers never queued";
    std::this_thread::sleep_for(1ms);
  }
}

using Outcome = Result<WriteLease, WorkbookError>;

std::future<Outcome> acquire_async(const Coordinator& coordinator, WriteRequest req,
                                   std::chrono::milliseconds limit = kPatient) {
  // The launch policy makes the call run at once on a thread of its own. The coordinator is
  // captured by reference, so it must be declared before the future: a future from std::async
  // waits for its thread when destroyed, which can take up to the limit if a test ends early.
  return std::async(std::launch::async, [&coordinator, req = std::move(req), limit] {
    return coordinator.acquire_write_lease(req, limit);
  });
}

WorkbookErrorKind kind_of(const Outcome& outcome) {
  EXPECT_FALSE(outcome.ok());
  // An unexpected success is reported above and then answered with Storage, a kind no test here
  // expects, so the caller's comparison fails as well.
  return outcome.ok() ? WorkbookErrorKind::Storage : outcome.error().kind;
}

TEST(CoordinatorTest, RefusesBlankIdsBeforeAnythingElse) {
  Coordinator coordinator;
  // Both ids are blank here and the error names the workbook, so that id is checked first. A limit
  // of 0ms asks for an answer without waiting.
  auto empty_workbook = coordinator.acquire_write_lease({"", "", std::nullopt, 0, false}, 0ms);
  EXPECT_EQ(empty_workbook.error(), WorkbookError::invalid("workbook id is empty"));
  auto empty_operation = coordinator.acquire_write_lease({"wb", "", std::nullopt, 0, false}, 0ms);
  EXPECT_EQ(empty_operation.error(), WorkbookError::invalid("operation id is empty"));
  EXPECT_EQ(coordinator.pause_ai_writes("").error(), WorkbookError::invalid("workbook id is empty"));
  // Questions about a workbook the coordinator has not seen are answered with false or an empty
  // report, not with an error.
  EXPECT_FALSE(coordinator.is_ai_write_paused("wb"));
  EXPECT_FALSE(coordinator.is_ai_write_active("wb"));
  EXPECT_FALSE(coordinator.is_restricted("wb"));
  EXPECT_FALSE(coordinator.stop_cycle_report("wb"));
  EXPECT_FALSE(coordinator.cancel_holder("wb", "h"));
  EXPECT_EQ(coordinator.check_write_lease("x", "wb", "op").error(),
            WorkbookError::invalid("write lease is missing"));
}

TEST(CoordinatorTest, WaitersAreServedInArrivalOrderSkippingThoseOutOfTime) {
  Coordinator coordinator;
  auto first = coordinator.acquire_write_lease(request("op0"), 0ms);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->lease_id.size(), 36u);
  // Index 14 is where the 36-character text form of a UUID has its version digit.
  EXPECT_EQ(first->lease_id[14], '4');
  EXPECT_EQ(first->base_version, 3u);

  auto a = acquire_async(coordinator, request("opA"));
  await_queue(coordinator, 1);
  auto b = acquire_async(coordinator, request("opB"), 30ms);
  await_queue(coordinator, 2);
  auto c = acquire_async(coordinator, request("opC"));
  // B runs out of time while it is still behind A: it fails and leaves.
  EXPECT_EQ(kind_of(b.get()), WorkbookErrorKind::Busy);
  // C may not have queued yet when B gives up. Waiting for two makes sure that A and C are both in
  // line before the release.
  await_queue(coordinator, 2);

  ASSERT_TRUE(coordinator.release_write_lease(first->lease_id).ok());
  auto lease_a = a.get();
  ASSERT_TRUE(lease_a.ok());
  EXPECT_EQ(lease_a->operation_id, "opA");
  EXPECT_NE(lease_a->lease_id, first->lease_id);
  ASSERT_TRUE(coordinator.release_write_lease(lease_a->lease_id).ok());
  auto lease_c = c.get();
  ASSERT_TRUE(lease_c.ok());
  EXPECT_EQ(lease_c->operation_id, "opC");
  EXPECT_EQ(coordinator.queued_requests("wb"), 0u);
}

// Requests are withdrawn by operation id, not one by one: when the 20ms request gives up, the one
// with 500ms left and the same id fails with Busy too.
TEST(CoordinatorTest, ATimedOutRequestWithdrawsEveryRequestOfItsOperation) {
  Coordinator coordinator;
  auto held = coordinator.acquire_write_lease(request("held"), 0ms);
  ASSERT_TRUE(held.ok());
  auto patient = acquire_async(coordinator, request("same"), 500ms);
  await_queue(coordinator, 1);
  auto hasty = acquire_async(coordinator, request("same"), 20ms);
  EXPECT_EQ(kind_of(hasty.get()), WorkbookErrorKind::Busy);
  EXPECT_EQ(coordinator.queued_requests("wb"), 0u);
  EXPECT_EQ(kind_of(patient.get()), WorkbookErrorKind::Busy);
  // Nobody is left to receive the lease after the release.
  ASSERT_TRUE(coordinator.release_write_lease(held->lease_id).ok());
  EXPECT_TRUE(coordinator.acquire_write_lease(request("next"), 0ms).ok());
}

// Grants that race with the time limit must reach their writer or the next
// one; a lease left on a book nobody holds would block it forever.
TEST(CoordinatorTest, NoLeaseIsLostWhenGrantsRaceTheTimeLimit) {
  Coordinator coordinator;
  constexpr int kWriters = 8;
  constexpr int kRounds = 40;
  std::atomic<int> granted{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        // Limits of 0, 1 and 2 ms make timeouts fall close to grants. The operation ids are
        // unique, as in "w3-17", because a timeout would otherwise withdraw the requests of other
        // threads as well.
        auto lease = coordinator.acquire_write_lease(
            request("w" + std::to_string(w) + "-" + std::to_string(round)), std::chrono::milliseconds(round % 3));
        if (!lease) continue;
        ++granted;
        EXPECT_TRUE(coordinator.release_write_lease(lease->lease_id).ok());
      }
    });
  }
  for (auto& writer : writers) writer.join();
  EXPECT_GT(granted.load(), 0);
  EXPECT_EQ(coordinator.queued_requests("wb"), 0u);
  // With a 0ms limit this succeeds only if no lease was left behind by the threads above.
  EXPECT_TRUE(coordinator.acquire_write_lease(request("after"), 0ms).ok());
}

TEST(CoordinatorTest, CheckAndReleaseRefusals) {
  Coordinator coordinator;
  auto lease = coordinator.acquire_write_lease(request("op1"), 0ms).value();
  // A check that fails on the operation id does not begin the write, so the correct check that
  // follows still succeeds.
  EXPECT_EQ(coordinator.check_write_lease(lease.lease_id, "wb", "other").error(),
            WorkbookError::invalid("write lease does not match the workbook or operation"));
  // The check changes state: it marks the write as begun. That is why any_write_in_flight() turns
  // true and a second check with the same ids is refused as Busy.
  ASSERT_TRUE(coordinator.check_write_lease(lease.lease_id, "wb", "op1").ok());
  EXPECT_TRUE(coordinator.any_write_in_flight());
  EXPECT_EQ(coordinator.check_write_lease(lease.lease_id, "wb", "op1").error().kind, WorkbookErrorKind::Busy);
  EXPECT_EQ(coordinator.release_write_lease(lease.lease_id).value(), lease);
  EXPECT_FALSE(coordinator.any_write_in_flight());
  // After the release the two calls answer differently: releasing again says the lease is missing,
  // while checking says it does not match.
  EXPECT_EQ(coordinator.release_write_lease(lease.lease_id).error(),
            WorkbookError::invalid("write lease is missing"));
  EXPECT_FALSE(coordinator.try_release_write_lease("unknown"));
  EXPECT_EQ(coordinator.check_write_lease(lease.lease_id, "wb", "op1").error(),
            WorkbookError::invalid("write lease does not match the workbook or operation"));

  auto next = coordinator.acquire_write_lease(request("op2"), 0ms).value();
  // Naming the current operation is not enough; with the lease id of the earlier write the check
  // is refused.
  EXPECT_EQ(coordinator.check_write_lease(lease.lease_id, "wb", "op2").error().kind, WorkbookErrorKind::Busy);
  {
    WriteLeaseGuard guard(next, coordinator);
    // The moved-to guard is destroyed first and the moved-from one after it. The 0ms request below
    // shows that the lease was given back by the end of the block.
    WriteLeaseGuard moved(std::move(guard));
  }
  EXPECT_TRUE(coordinator.acquire_write_lease(request("op3"), 0ms).ok());
}

TEST(CoordinatorTest, PauseCancelsQueuedAiRequestsAndKeepsTheOthers) {
  Coordinator coordinator;
  auto held = coordinator.acquire_write_lease(request("user-held"), 0ms).value();
  auto ai1 = acquire_async(coordinator, request("ai1", true));
  await_queue(coordinator, 1);
  auto user = acquire_async(coordinator, request("user2"));
  await_queue(coordinator, 2);
  auto ai2 = acquire_async(coordinator, request("ai2", true));
  await_queue(coordinator, 3);
  // Queued AI requests count as active even though a user holds the lease.
  EXPECT_TRUE(coordinator.is_ai_write_active("wb"));

  auto report = coordinator.pause_ai_writes("wb").value();
  EXPECT_EQ(report.cancelled_count, 2u);
  EXPECT_EQ(report.phase, StopPhase::Stopped);
  // Sequence numbers go by arrival: user-held 1, ai1 2, user2 3, ai2 4. The cutoff is the last one
  // given out.
  EXPECT_EQ(report.cutoff_seq, 4u);
  EXPECT_TRUE(report.paused);
  EXPECT_EQ(kind_of(ai1.get()), WorkbookErrorKind::Cancelled);
  EXPECT_EQ(kind_of(ai2.get()), WorkbookErrorKind::Cancelled);
  EXPECT_EQ(coordinator.queued_requests("wb"), 1u);
  EXPECT_FALSE(coordinator.is_ai_write_active("wb"));

  // The pause is tested before the lease: the book is still held, yet the answer is AiWritePaused
  // and not Busy.
  EXPECT_EQ(coordinator.acquire_write_lease(request("ai3", true), 0ms).error().kind,
            WorkbookErrorKind::AiWritePaused);
  ASSERT_TRUE(coordinator.release_write_lease(held.lease_id).ok());
  EXPECT_EQ(user.get().value().operation_id, "user2");

  // Pausing again answers the cycle in force; after a resume a new one starts.
  auto again = coordinator.pause_ai_writes("wb").value();
  EXPECT_EQ(again, report);
  EXPECT_TRUE(coordinator.resume_ai_writes("wb"));
  // Resuming returns true only when a pause was in force. The report of the old cycle stays
  // readable with paused set to false.
  EXPECT_FALSE(coordinator.resume_ai_writes("wb"));
  EXPECT_FALSE(coordinator.stop_cycle_report("wb")->paused);
  auto fresh = coordinator.pause_ai_writes("wb").value();
  EXPECT_NE(fresh.cycle_id, report.cycle_id);
  // The refused AI request took no sequence number.
  EXPECT_EQ(fresh.cutoff_seq, 4u);
  EXPECT_EQ(fresh.cancelled_count, 0u);
}

// The AI lease was granted but not checked, so the pause counts it as cancelled and passes the
// book straight to the waiting user. The old lease id then gets Cancelled from a check, but counts
// as missing on release.
TEST(CoordinatorTest, PauseTakesBackAnAiLeaseWhoseWriteHasNotStarted) {
  Coordinator coordinator;
  auto ai = coordinator.acquire_write_lease(request("ai-op", true), 0ms).value();
  auto user = acquire_async(coordinator, request("user-op"));
  await_queue(coordinator, 1);
  auto report = coordinator.pause_ai_writes("wb").value();
  EXPECT_EQ(report.cancelled_count, 1u);
  EXPECT_EQ(report.phase, StopPhase::Stopped);
  auto handed = user.get();
  ASSERT_TRUE(handed.ok());
  EXPECT_EQ(handed->operation_id, "user-op");
  EXPECT_EQ(coordinator.check_write_lease(ai.lease_id, "wb", "ai-op").error().kind,
            WorkbookErrorKind::Cancelled);
  EXPECT_EQ(coordinator.release_write_lease(ai.lease_id).error(),
            WorkbookError::invalid("write lease is missing"));
}

TEST(CoordinatorTest, PauseDuringARunningAiWriteStopsWhenThatWriteFinishes) {
  for (const bool rolled_back : {false, true}) {
    SCOPED_TRACE(rolled_back);
    Coordinator coordinator;
    auto ai = coordinator.acquire_write_lease(request("ai-op", true), 0ms).value();
    ASSERT_TRUE(coordinator.check_write_lease(ai.lease_id, "wb", "ai-op").ok());
    auto report = coordinator.pause_ai_writes("wb").value();
    EXPECT_EQ(report.phase, StopPhase::Stopping);
    EXPECT_EQ(report.cancelled_count, 0u);
    ASSERT_TRUE(coordinator.release_write_lease(ai.lease_id).ok());
    // Giving back the lease does not end the stop cycle. AI writing stays active until
    // finish_stop_cycle() is called with the operation that was running; another operation id
    // changes nothing.
    EXPECT_TRUE(coordinator.is_ai_write_active("wb"));
    coordinator.finish_stop_cycle("wb", "another-op", rolled_back);
    EXPECT_EQ(coordinator.stop_cycle_report("wb")->phase, StopPhase::Stopping);
    coordinator.finish_stop_cycle("wb", "ai-op", rolled_back);
    EXPECT_EQ(coordinator.stop_cycle_report("wb")->phase,
              rolled_back ? StopPhase::StoppedWithRollback : StopPhase::Stopped);
    EXPECT_FALSE(coordinator.is_ai_write_active("wb"));
  }
}

TEST(CoordinatorTest, OnlyTheLatest64TakenBackOperationsAnswerCancelled) {
  Coordinator coordinator;
  for (int i = 0; i < 65; ++i) {
    ASSERT_TRUE(coordinator.acquire_write_lease(request("ai-" + std::to_string(i), true), 0ms).ok());
    ASSERT_EQ(coordinator.pause_ai_writes("wb").value().cancelled_count, 1u);
    // Without the resume the next AI request would be refused, and the next pause would answer
    // with the old cycle.
    coordinator.resume_ai_writes("wb");
  }
  // The 65 operations are ai-0 to ai-64. With room for 64, ai-0 has been forgotten and can write
  // again, while ai-1 is the oldest still remembered.
  auto held = coordinator.acquire_write_lease(request("ai-0"), 0ms).value();
  EXPECT_TRUE(coordinator.check_write_lease(held.lease_id, "wb", "ai-0").ok());
  // The lease id is made up and the book is in use, yet the answer is Cancelled: remembered
  // operations are looked up before the lease is compared.
  EXPECT_EQ(coordinator.check_write_lease("any", "wb", "ai-1").error().kind, WorkbookErrorKind::Cancelled);
}

TEST(CoordinatorTest, ADetachingHolderLosesItsQueuedRequestsButNotALeaseInUse) {
  Coordinator coordinator;
  auto in_use = coordinator.acquire_write_lease(request("viewer-op", false, "browser-1"), 0ms).value();
  ASSERT_TRUE(coordinator.check_write_lease(in_use.lease_id, "wb", "viewer-op").ok());
  auto queued = acquire_async(coordinator, request("viewer-op2", false, "browser-1"));
  await_queue(coordinator, 1);
  EXPECT_TRUE(coordinator.cancel_holder("wb", "browser-1"));
  // A request dropped with its holder ends in an invalid error, unlike the Cancelled kind that a
  // pause gives.
  EXPECT_EQ(queued.get().error(), WorkbookError::invalid("write request was cancelled"));
  EXPECT_TRUE(coordinator.any_write_in_flight());
  // The lease in use does not count as something to cancel, so with the queue empty the answer is
  // false.
  EXPECT_FALSE(coordinator.cancel_holder("wb", "browser-1"));

  ASSERT_TRUE(coordinator.release_write_lease(in_use.lease_id).ok());
  auto idle = coordinator.acquire_write_lease(request("idle", false, "mcp-7"), 0ms).value();
  // This lease was granted but its write has not begun, so detaching takes it back and there is
  // nothing left to release.
  EXPECT_TRUE(coordinator.cancel_holder("wb", "mcp-7"));
  EXPECT_FALSE(coordinator.try_release_write_lease(idle.lease_id));
}

// Two workbooks show both sides: on "a" a write has begun, on "wb" one lease is granted and one
// request waits.
TEST(CoordinatorTest, ClosingRefusesEveryWriteThatHasNotBegun) {
  Coordinator coordinator;
  auto running = coordinator.acquire_write_lease({"a", "running", std::nullopt, 0, false}, 0ms).value();
  ASSERT_TRUE(coordinator.check_write_lease(running.lease_id, "a", "running").ok());
  auto granted = coordinator.acquire_write_lease(request("granted"), 0ms).value();
  auto queued = acquire_async(coordinator, request("queued"));
  await_queue(coordinator, 1);

  coordinator.close_for_writes();
  // Closing wakes the waiting writer at once instead of leaving it to its 20 second limit.
  EXPECT_EQ(kind_of(queued.get()), WorkbookErrorKind::Closed);
  EXPECT_EQ(coordinator.acquire_write_lease(request("late"), 0ms).error().kind, WorkbookErrorKind::Closed);
  // The granted lease is refused at the check, the last step before a write begins.
  EXPECT_EQ(coordinator.check_write_lease(granted.lease_id, "wb", "granted").error().kind,
            WorkbookErrorKind::Closed);
  EXPECT_TRUE(coordinator.any_write_in_flight());
  // Releasing still works after closing, so a caller can wait for any_write_in_flight() to turn
  // false.
  ASSERT_TRUE(coordinator.release_write_lease(running.lease_id).ok());
  EXPECT_FALSE(coordinator.any_write_in_flight());
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
