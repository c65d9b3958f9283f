/*
 * Runs documents through ingest, delete and journal recovery against a fake engine that records
 * its calls and can be told to refuse or hold them. A test puts a pending document in place,
 * drives a store coroutine on the runner, then compares document status, journal entry, staged
 * files and the calls the sink saw. Answers are queued before the call that uses them up; with
 * none queued, the sink accepts. Reopening the fixture and then recovering the journal plays the
 * part of a restart, while the sink lives on and keeps its records.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core/event_log.h"
#include "platform/task.h"
#include "knowledge/governance/knowledge_governance.h"
#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::knowledge {
namespace {

using testing::engine_failure;
using testing::eventually;
using testing::FakeSink;
using testing::GovernanceFixture;
using testing::run_on;
using Kind = KnowledgeGovernanceError::Kind;
namespace fs = std::filesystem;

// Wraps the store's coroutines in blocking calls, so that a test can check state as soon as one
// returns.
class IngestPipelineTest : public ::testing::Test {
 protected:
  GovernanceStatus ingest(const StagedDocument& doc) {
    return run_on(runner, f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
  }
  GovernanceStatus remove(const std::string& doc_id) {
    // The delete step works on a document already marked as deleting. If marking fails, that error
    // is returned and the engine is never called.
    if (auto marked = f.store().mark_document_deleting(doc_id); !marked) return marked;
    return run_on(runner, f.store().process_pending_delete(doc_id, sink));
  }
  GovernanceStatus recover() { return run_on(runner, f.store().recover_journal(sink)); }

  // The runner goes last: the sink's timers must go before its context.
  test_support::IoRunner runner{2};
  GovernanceFixture f;
  // Shared because coroutines hold it while they run. Being the last member it is released first,
  // before the store and the runner.
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
};

TEST_F(IngestPipelineTest, ImportedDocumentBecomesActiveAndKeepsItsSnapshot) {
  const std::string lib = f.library();
  auto grant = *f.store().issue_file_grant(lib, f.source("Plan.md", "# plan\nship it"));
  auto doc = *f.store().redeem_file_grant(lib, grant);
  ASSERT_TRUE(ingest(doc));
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  // The last number counts failed attempts, so a first run that succeeds leaves it at 0.
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "completed||0");
  ASSERT_EQ(sink->ingests.size(), 1u);
  EXPECT_EQ(sink->ingests[0].display_name, "Plan.md");
  EXPECT_EQ(sink->ingests[0].bytes, "# plan\nship it");
  // The staged files outlive a successful ingest; they go when the document is removed.
  EXPECT_EQ(f.staged_names().size(), 3u);
  // Nothing left to do: a second run does not call the engine again.
  ASSERT_TRUE(ingest(doc));
  EXPECT_EQ(sink->ingests.size(), 1u);
}

TEST_F(IngestPipelineTest, StagingReadFailuresLeaveTheDocumentPendingAndAreLogged) {
  struct Case {
    std::string removed_suffix;
    std::string summary;
  };
  // An empty suffix removes the data file itself. The suffix also goes into name and text, which
  // keeps the second round from being a duplicate of the first.
  const Case cases[] = {{".basename", "staging basename missing"}, {"", "staging snapshot missing"}};
  for (const auto& c : cases) {
    auto doc = f.pending_document("doc" + c.removed_suffix, "text" + c.removed_suffix);
    fs::remove(f.staging() / (doc.doc_id + c.removed_suffix));
    std::vector<InternalEvent> events;
    std::mutex mutex;
    auto previous = set_event_sink([&](const InternalEvent& event) {
      std::lock_guard lock(mutex);
      events.push_back(event);
    });
    // The background variant returns no status; its failure shows up as one logged event with the
    // document id and the error summary.
    run_on(runner, run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink));
    // The handler refers to locals of this loop round, so it has to be taken out before they go
    // out of scope.
    set_event_sink(previous);

    EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
    // A staged file that cannot be read is not the engine's refusal: no category is recorded and
    // no attempt is counted.
    EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "pending||0");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].message, "background ingest failed");
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].value, doc.doc_id);
    EXPECT_EQ(events[0].fields[1].value, c.summary);
  }
  EXPECT_TRUE(sink->ingests.empty());
}

TEST_F(IngestPipelineTest, ConcurrentRunsOfOneIngestCallTheEngineOnce) {
  auto doc = f.pending_document("once", "only once");
  sink->hold_ingests = true;
  auto first = testing::start_on(runner, f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
  // Waits until the first run is inside the engine, so that the second is sure to meet an ingest
  // under way.
  ASSERT_TRUE(eventually([&] { return sink->started.load() == 1; }));
  auto second = testing::start_on(runner, f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
  // The timeout is the expected result: the second run neither fails nor returns early, but waits
  // for the first. After the release it succeeds without a call of its own, so started stays at 1.
  EXPECT_EQ(second.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  sink->release_all();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(sink->started.load(), 1);
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
}

TEST_F(IngestPipelineTest, RefusedIngestFailsAndAReindexQueuesItAgain) {
  auto doc = f.pending_document("refused", "bytes");
  // Whatever the sink's category, the journal records "engine_failed".
  sink->ingest_answers.push_back(
      KnowledgeGovernanceError::engine(IngestFailureCategory::ProviderBlocked, "engine ingest did not complete"));
  auto failed = ingest(doc);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().summary, "engine ingest did not complete");
  EXPECT_EQ(f.doc_status(doc.doc_id), "failed");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "failed|engine_failed|1");

  // Puts the failed document back in the queue and returns the path of its staged data, so no new
  // import is needed.
  auto path = f.store().retry_failed_ingest(doc.doc_id);
  ASSERT_TRUE(path);
  run_on(runner, run_background_ingest(doc.doc_id, *path, f.shared(), sink));
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  // Success clears the failure category but keeps the count of the earlier failed attempt.
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "completed||1");
  EXPECT_EQ(sink->ingests.size(), 2u);
}

// No engine could take the document (it starts, no embedder yet): it stays
// pending, nothing failed, and the journal's next run takes it up.
TEST_F(IngestPipelineTest, ADocumentNoEngineCouldTakeStaysPendingForTheNextOne) {
  auto doc = f.pending_document("early", "written before any model");
  auto unavailable = engine_failure("engine not ready");
  // The flag marks the refusal as one to wait out. In contrast to the refused ingest above, the
  // status stays pending and the attempt count 0, which lets recovery pick the document up.
  unavailable.engine_not_ready = true;
  sink->ingest_answers.push_back(unavailable);
  ASSERT_FALSE(ingest(doc));
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "pending||0");
  ASSERT_TRUE(recover());
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  EXPECT_EQ(sink->ingests.size(), 2u);
}

// A changed file under a name already in the library replaces the older
// versions once it is active (the engine has retired them): one entry per
// name, another name untouched, a failed older version gone too.
TEST_F(IngestPipelineTest, ANewerVersionUnderTheSameNameReplacesTheOlderOnes) {
  auto first = f.pending_document("notes", "version one");
  ASSERT_TRUE(ingest(first));
  auto failed = f.pending_document("notes", "version two, refused");
  // Queued just before the ingest it is meant for; any other ingest run in between would use up
  // the refusal instead.
  sink->ingest_answers.push_back(engine_failure("engine ingest did not complete"));
  ASSERT_FALSE(ingest(failed));
  auto other = f.pending_document("other", "another file");
  ASSERT_TRUE(ingest(other));
  auto latest = f.pending_document("notes", "version three");
  ASSERT_TRUE(ingest(latest));

  EXPECT_EQ(f.doc_status(latest.doc_id), "active");
  EXPECT_EQ(f.doc_status(other.doc_id), "active");
  EXPECT_EQ(f.doc_status(first.doc_id), "<none>");
  EXPECT_EQ(f.doc_status(failed.doc_id), "<none>");
  auto deleted = sink->deletes;
  // Both lists are sorted because the ids have no known order and the order of the deletes does
  // not matter here.
  std::sort(deleted.begin(), deleted.end());
  std::vector<std::string> replaced{first.doc_id, failed.doc_id};
  std::sort(replaced.begin(), replaced.end());
  EXPECT_EQ(deleted, replaced);
  EXPECT_EQ(*f.store().count_documents(), 2);
}

TEST_F(IngestPipelineTest, RemovingAnActiveDocumentLeavesNothing) {
  auto doc = f.pending_document("gone", "to be removed");
  ASSERT_TRUE(ingest(doc));
  ASSERT_TRUE(remove(doc.doc_id));
  // The deletes list is the log of calls, while indexed holds what the fake engine still has.
  EXPECT_EQ(sink->deletes, std::vector<std::string>{doc.doc_id});
  EXPECT_TRUE(sink->indexed.empty());
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_ingest_journal"), "0");
  EXPECT_TRUE(f.staged_names().empty());
}

TEST_F(IngestPipelineTest, FailedEngineDeleteWaitsForTheNextStart) {
  auto doc = f.pending_document("stubborn", "bytes");
  ASSERT_TRUE(ingest(doc));
  sink->delete_answers.push_back(engine_failure("engine not ready"));
  auto removed = remove(doc.doc_id);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().summary, "engine not ready");
  EXPECT_EQ(f.doc_status(doc.doc_id), "deleting");
  EXPECT_EQ(f.journal(doc.doc_id, "delete"), "deleting|engine_failed|1");
  // The files and the row stay until the engine has confirmed the delete, so that a later run can
  // repeat it. The document count leaves it out already.
  EXPECT_EQ(f.staged_names().size(), 3u);
  EXPECT_EQ(*f.store().count_documents(), 0);

  f.reopen();
  ASSERT_TRUE(recover());
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_TRUE(f.staged_names().empty());
  EXPECT_TRUE(sink->indexed.empty());
}

TEST_F(IngestPipelineTest, RecoveryRunsEveryUnfinishedEntry) {
  auto pending = f.pending_document("pending", "never ingested");
  auto both = f.pending_document("both", "removed before its ingest ran");
  ASSERT_TRUE(f.store().mark_document_deleting(both.doc_id));
  auto finished = f.pending_document("finished", "already active");
  ASSERT_TRUE(ingest(finished));
  // Drops the record of the ingest just made, so that the check below sees the calls made by
  // recovery alone.
  sink->ingests.clear();

  f.reopen();
  ASSERT_TRUE(recover());
  EXPECT_EQ(f.doc_status(pending.doc_id), "active");
  EXPECT_EQ(f.doc_status(both.doc_id), "<none>");
  EXPECT_EQ(f.doc_status(finished.doc_id), "active");
  // The removed document was deleted, never fed to the engine first.
  ASSERT_EQ(sink->ingests.size(), 1u);
  EXPECT_EQ(sink->ingests[0].doc_id, pending.doc_id);
  EXPECT_EQ(sink->deletes, std::vector<std::string>{both.doc_id});
  // Three files each for the pending and the finished document; those of the removed one are gone.
  EXPECT_EQ(f.staged_names().size(), 6u);
}

TEST_F(IngestPipelineTest, RecoveryFailuresDoNotStopTheLoop) {
  auto a = f.pending_document("a", "first");
  auto b = f.pending_document("b", "second");
  fs::remove(f.staging() / (a.doc_id + ".basename"));
  // An empty answer means acceptance. The first document fails on its missing name before it
  // reaches the engine, so this answer is left for the second.
  sink->ingest_answers.push_back(std::nullopt);
  // Recovery reports success although one entry failed; that entry simply stays pending.
  ASSERT_TRUE(recover());
  EXPECT_EQ(f.doc_status(a.doc_id), "pending");
  EXPECT_EQ(f.doc_status(b.doc_id), "active");
}

// The process dies while the engine works on a document: the task is cut
// off inside the engine, the journal still says pending, and the next start
// finishes the ingest.
TEST_F(IngestPipelineTest, RestartMidIngestResumesIt) {
  auto doc = f.pending_document("interrupted", "long document");
  // The interrupted call gets a sink of its own, so the count on the shared one covers the
  // recovered ingest alone.
  auto held = std::make_shared<FakeSink>();
  held->hold_ingests = true;
  TaskHandle task = spawn_task(runner.executor(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), held));
  ASSERT_TRUE(eventually([&] { return held->started.load() == 1; }));
  task.abort();
  // The task works on the store that reopen is about to replace, so it must have ended before
  // that.
  ASSERT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
  EXPECT_TRUE(held->indexed.empty());

  f.reopen();
  ASSERT_TRUE(recover());
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "completed||0");
  EXPECT_EQ(sink->ingests.size(), 1u);
}

TEST_F(IngestPipelineTest, DeleteDuringAnIngestLeavesNothingBehind) {
  auto doc = f.pending_document("racing", "being indexed");
  sink->hold_ingests = true;
  auto background = boost::asio::co_spawn(
      runner.context(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return sink->started.load() == 1; }));

  // The ingest is still held at this point, as release_all is not called in this test, so the
  // delete has to cope with a run in progress.
  ASSERT_TRUE(remove(doc.doc_id));
  // Waits for the background run to end before looking for leftovers; until then it might still
  // change the row, the journal or the index.
  background.get();
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_ingest_journal"), "0");
  EXPECT_TRUE(f.staged_names().empty());
  EXPECT_TRUE(sink->indexed.empty());
  EXPECT_EQ(*f.store().count_documents(), 0);
}

}  // namespace
}  // namespace ombrix::knowledge
