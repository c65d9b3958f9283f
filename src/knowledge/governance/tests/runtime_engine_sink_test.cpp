/*
 * Drives RuntimeEngineSink against a scripted runtime and engine, then runs the ingest and delete
 * pipeline through the same sink. The sink takes the engine from the runtime, hands the runtime an
 * ingest as a task named after the document, and turns the engine's answer into a governance
 * status plus an outcome code. A delete stops the document's tasks, marks the document failed in
 * the engine and asks the engine to delete it. Tests set the flags on the fakes first, hold an
 * ingest where they need it, and wait for `ingest_calls` before they interfere. Both fakes are
 * shared between the test thread and the runner, so their methods lock.
 */
#include "knowledge/governance/runtime_engine_sink.h"

#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "core/event_log.h"
#include "knowledge/governance/tests/governance_fixture.h"
#include "platform/task.h"

namespace ombrix::knowledge {
namespace {

using testing::eventually;
using testing::run_on;

// The runtime's side as the sink uses it: a task registry, task outcomes
// and the admission flag, over real tasks that can be aborted.
class FakeRuntime final : public SinkRuntime {
 public:
  explicit FakeRuntime(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  std::shared_ptr<SinkEngine> current_engine() override {
    std::lock_guard lock(mutex_);
    return engine;
  }
  // A refused job is dropped before it starts, since an awaitable runs nothing until it is
  // spawned. The handle is stored under the lock that unregister_task also takes, so a job that
  // ends at once on another thread cannot remove its entry before it exists and leave a finished
  // task listed.
  bool admit_task(const std::string& name, boost::asio::awaitable<void> job) override {
    std::lock_guard lock(mutex_);
    if (!accepting) return false;
    registry[name] = spawn_task(executor_, std::move(job));
    return true;
  }
  void unregister_task(const std::string& name) override {
    std::lock_guard lock(mutex_);
    registry.erase(name);
  }
  void record_task_outcome(const std::string& name, std::uint8_t code) override {
    std::lock_guard lock(mutex_);
    outcomes[name] = code;
  }
  // The "#" closes the document id within the task name: "doc-1" becomes the prefix "doc-1#",
  // which matches "doc-1#..." and leaves "doc-10#..." alone. Returns how many tasks were stopped,
  // zero when the document has none.
  std::size_t abort_tasks_with_prefix(std::string_view doc_id) override {
    std::lock_guard lock(mutex_);
    const std::string prefix = std::string(doc_id) + "#";
    std::size_t stopped = 0;
    for (auto it = registry.begin(); it != registry.end();) {
      if (it->first.starts_with(prefix)) {
        it->second.abort();
        // An aborted job gets the code 2, the same one the tests expect for an ingest that the
        // engine answered with an error.
        outcomes[it->first] = 2;
        // erase returns the next entry, so the loop advances only in the other branch; advancing
        // here too would skip a task.
        it = registry.erase(it);
        ++stopped;
      } else {
        ++it;
      }
    }
    return stopped;
  }

  // Returns a copy taken under the lock, so a test can look at the names while jobs still register
  // and unregister.
  std::vector<std::string> registered() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, task] : registry) names.push_back(name);
    return names;
  }
  std::map<std::string, std::uint8_t> recorded() {
    std::lock_guard lock(mutex_);
    return outcomes;
  }

  bool shutting_down() const override { return stopping.load(); }

  // Guards the members that the methods read. Tests also set `engine` and `accepting` directly,
  // which works because they do so before they start the coroutine that reads them.
  std::mutex mutex_;
  std::shared_ptr<SinkEngine> engine;
  // Consulted by admit_task alone, so it closes ingests while deletes still pass.
  bool accepting = true;
  // Atomic because a test raises it while an ingest is already running on the runner, without
  // taking the mutex.
  std::atomic<bool> stopping{false};
  std::map<std::string, TaskHandle> registry;
  std::map<std::string, std::uint8_t> outcomes;

 private:
  boost::asio::any_io_executor executor_;
};

// An engine whose ingests can be held until released (or aborted) and whose
// answers are scripted.
class FakeEngine final : public SinkEngine {
 public:
  // Notes the request, marks the document as processing, waits if held, then unmarks it and gives
  // the scripted answer. An aborted wait leaves by exception before the unmarking, so the document
  // still counts as processing afterwards. That is the state a delete has to clear through
  // set_document_failed.
  boost::asio::awaitable<Result<std::string, RagError>> ingest(IngestRequest request) override {
    const std::string doc_id = request.doc_id.value_or("");
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
      // The lock ends with this block and is not kept across the timed waits, where it would block
      // release() and the delete. The one co_await inside it only fetches the executor and does
      // not suspend.
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      processing.insert(doc_id);
      if (hold) timer = std::make_shared<boost::asio::steady_timer>(co_await boost::asio::this_coro::executor);
    }
    // Counted after the request is stored and the document marked, so a test that has seen the
    // count rise can rely on both.
    ingest_calls.fetch_add(1);
    // Held in short waits until released: a release may come before the
    // first wait has begun, and the timer is only ever touched here.
    while (timer) {
      timer->expires_after(std::chrono::milliseconds(5));
      // Takes a cancelled wait as an error code instead of an exception, which lets the code below
      // look at the release flag first. A job that is both released and cancelled therefore still
      // finishes normally.
      boost::system::error_code waited;
      co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, waited));
      std::lock_guard lock(mutex_);
      if (released_) break;
      // Not released: the job was aborted where it waited.
      if (waited) throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    std::lock_guard lock(mutex_);
    processing.erase(doc_id);
    // The scripted answers have a fixed precedence: scripted_failure, then ingest_refused, then
    // ingest_error, then the status. A document reaches `stored` only when none of the three
    // failures is set, and it does so for a status such as "partial" too.
    if (scripted_failure) co_return make_err(*scripted_failure);
    // A refusal carries no code and has its last field set; the sink reports it as ParseFailed,
    // while the coded error on the next line comes out as EngineFailed.
    if (ingest_refused) co_return make_err(RagError{"", "package part word/document.xml is an archive bomb", true});
    if (ingest_error) co_return make_err(RagError::coded("151003", "document exceeds 200MB"));
    stored.insert(doc_id);
    co_return ingest_status;
  }

  // Each call is counted, then uses up one scripted code if there is one. With two codes of 143001
  // queued, the first two calls are refused and the third finds the queue empty and goes on to the
  // processing check.
  boost::asio::awaitable<Status<RagError>> delete_document(std::string doc_id) override {
    std::lock_guard lock(mutex_);
    delete_calls += 1;
    if (!delete_codes.empty()) {
      auto code = delete_codes.front();
      delete_codes.pop_front();
      co_return make_err(RagError{code.value_or(""), "refused"});
    }
    // An ingest that was aborted but not marked failed blocks the delete here with 143001, the
    // code on which the sink tries again.
    if (processing.count(doc_id) > 0) {
      co_return make_err(RagError::coded("143001", "document is already processing: doc_id=" + doc_id));
    }
    stored.erase(doc_id);
    co_return Unit{};
  }

  // The id is noted before the scripted failure is checked, so a failed attempt shows in
  // `dead_lettered` too. On failure the document stays in `processing`, and later deletes keep
  // being refused.
  boost::asio::awaitable<Status<RagError>> set_document_failed(std::string doc_id) override {
    std::lock_guard lock(mutex_);
    dead_lettered.push_back(doc_id);
    if (fail_dead_letter) co_return make_err(RagError::internal("metadata store locked"));
    processing.erase(doc_id);
    co_return Unit{};
  }

  // Only sets the flag; the held ingest sees it after its current wait of at most about 5 ms. The
  // flag is not lowered again, so later ingests on this engine wait once and go on even with
  // `hold` set.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
  }

  std::mutex mutex_;
  // Read once when an ingest begins. Clearing it later does not free an ingest that is already
  // waiting; release() does.
  bool hold = false;
  bool ingest_error = false;
  bool ingest_refused = false;
  bool fail_dead_letter = false;
  std::optional<RagError> scripted_failure;
  std::string ingest_status = "completed";
  std::atomic<int> ingest_calls{0};
  int delete_calls = 0;
  // Answers for the coming deletes, one per call from the front. An empty optional means a refusal
  // without a code.
  std::deque<std::optional<std::string>> delete_codes;
  std::vector<IngestRequest> requests;
  std::set<std::string> processing;
  std::set<std::string> stored;
  std::vector<std::string> dead_lettered;
  bool released_ = false;
};

// Each test gets its own runner, engine, runtime and sink. Declaration order matters: the runtime
// is built from the runner's executor and the sink from the runtime, and destruction goes the
// other way, so the runner outlives what was built on it.
class RuntimeEngineSinkTest : public ::testing::Test {
 protected:
  RuntimeEngineSinkTest() {
    runtime->engine = engine;
  }
  GovernanceStatus ingest(const std::string& doc_id) { return run_on(runner, sink->ingest(doc_id, "a.md", "bytes")); }
  GovernanceStatus remove(const std::string& doc_id) { return run_on(runner, sink->delete_document(doc_id)); }
  // Checks the three parts of an engine-side failure. The ASSERT leaves only this helper, which
  // keeps error() from being read on a success while the calling test carries on.
  static void expect_summary(const GovernanceStatus& status, std::string_view summary) {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind, KnowledgeGovernanceError::Kind::Engine);
    EXPECT_EQ(status.error().category, IngestFailureCategory::EngineFailed);
    EXPECT_EQ(status.error().summary, summary);
  }

  test_support::IoRunner runner{2};
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::shared_ptr<FakeRuntime> runtime = std::make_shared<FakeRuntime>(runner.executor());
  std::shared_ptr<RuntimeEngineSink> sink = std::make_shared<RuntimeEngineSink>(runtime);
};

// With no engine to call, the sink stops before it registers a task, so there is no outcome to
// record either.
TEST_F(RuntimeEngineSinkTest, NoEnginePublished) {
  runtime->engine.reset();
  expect_summary(ingest("d1"), "engine not ready");
  expect_summary(remove("d1"), "engine not ready");
  EXPECT_TRUE(runtime->registered().empty());
  EXPECT_TRUE(runtime->recorded().empty());
}

// Admission guards only new ingest tasks. The delete still reaches the engine exactly once, so a
// document can be removed while ingests are refused.
TEST_F(RuntimeEngineSinkTest, ClosedAdmissionRefusesIngestsButNotDeletes) {
  runtime->accepting = false;
  expect_summary(ingest("d1"), "knowledge admission is closed during shutdown");
  EXPECT_EQ(engine->ingest_calls.load(), 0);
  EXPECT_TRUE(runtime->registered().empty());
  EXPECT_TRUE(remove("d1"));
  EXPECT_EQ(engine->delete_calls, 1);
}

TEST_F(RuntimeEngineSinkTest, IngestRunsAsANamedJobAndRecordsItsOutcome) {
  engine->hold = true;
  auto pending = testing::start_on(runner, sink->ingest("doc-1", "Plan.pdf", "%PDF"));
  // Until the engine has been called, the task might not be registered yet and the name list below
  // could still be empty.
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 1; }));
  auto names = runtime->registered();
  ASSERT_EQ(names.size(), 1u);
  const std::string name = names[0];
  // The six characters of "doc-1#" plus 36 more make a name of 42. The part after "#" is not
  // fixed, so the test reads the name back and uses it below.
  EXPECT_EQ(name.size(), std::string("doc-1#").size() + 36);
  EXPECT_TRUE(name.starts_with("doc-1#"));

  engine->release();
  EXPECT_TRUE(pending.get());
  // Checked right after the result arrives, so the sink has to unregister the task and record its
  // outcome before it answers its caller.
  EXPECT_TRUE(runtime->registered().empty());
  EXPECT_EQ(runtime->recorded(), (std::map<std::string, std::uint8_t>{{name, 0}}));

  const auto& request = engine->requests.at(0);
  EXPECT_EQ(request.content, "%PDF");
  EXPECT_EQ(request.filename, "Plan.pdf");
  EXPECT_EQ(request.doc_id, "doc-1");
  // The fields from here to the end are not among the caller's arguments; the sink fills them with
  // fixed values or leaves them empty.
  EXPECT_EQ(request.platform, "knowledge");
  EXPECT_EQ(request.source, "library");
  EXPECT_TRUE(request.tags.empty());
  EXPECT_EQ(request.org_id, "local");
  EXPECT_EQ(request.user_id, "local");
  EXPECT_FALSE(request.title);
  EXPECT_FALSE(request.url);
  EXPECT_FALSE(request.language);
  EXPECT_FALSE(request.is_public);
  // The sink judges the ingest by the returned status, so the request asks the engine to answer
  // once the work is done.
  EXPECT_TRUE(request.wait_for_completion);
}

TEST_F(RuntimeEngineSinkTest, IncompleteReportsAndEngineErrors) {
  struct Case {
    std::string status;
    bool error;
    std::uint8_t outcome;
  };
  // Only the exact word "completed" counts as success: "partial" and the capitalised "Completed"
  // both give outcome 1. The last case sets an engine error as well, which wins over the good
  // status and gives 2.
  const Case cases[] = {{"partial", false, 1}, {"Completed", false, 1}, {"completed", true, 2}};
  int n = 0;
  for (const auto& c : cases) {
    engine->ingest_status = c.status;
    engine->ingest_error = c.error;
    // A new id per case keeps the outcomes apart, since those of earlier cases stay recorded: the
    // second case looks for "doc-1#" and cannot match the entry of "doc-0".
    const std::string doc = "doc-" + std::to_string(n++);
    expect_summary(ingest(doc), "engine ingest did not complete");
    bool found = false;
    for (const auto& [name, code] : runtime->recorded()) {
      if (name.starts_with(doc + "#")) {
        EXPECT_EQ(code, c.outcome) << c.status;
        found = true;
      }
    }
    // Without this, a missing outcome would go unnoticed, because the loop would simply compare
    // nothing.
    EXPECT_TRUE(found);
  }
  // A document the engine refused is a parse failure, not one to retry; its
  // reason stays with the engine.
  engine->ingest_error = false;
  engine->ingest_refused = true;
  auto refused = ingest("doc-refused");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, KnowledgeGovernanceError::Kind::Engine);
  EXPECT_EQ(refused.error().category, IngestFailureCategory::ParseFailed);
  EXPECT_EQ(refused.error().summary, "engine refused the document");
}

TEST_F(RuntimeEngineSinkTest, DeleteStopsTheRunningIngestOfItsDocument) {
  engine->hold = true;
  auto pending = testing::start_on(runner, sink->ingest("doc-1", "a.md", "x"));
  auto other = testing::start_on(runner, sink->ingest("doc-10", "b.md", "y"));
  // Both ingests must be held before the delete, otherwise there might be no task to stop yet and
  // the delete would prove nothing.
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 2; }));

  EXPECT_TRUE(remove("doc-1"));
  expect_summary(pending.get(), "engine ingest interrupted");
  EXPECT_EQ(engine->dead_lettered, std::vector<std::string>{"doc-1"});
  // One call is enough because marking the document failed has already cleared it from
  // `processing`. Had the delete been asked first, it would have met 143001 and needed a retry.
  EXPECT_EQ(engine->delete_calls, 1);
  // Only the document's own jobs: "doc-10" is not stopped by "doc-1".
  auto names = runtime->registered();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("doc-10#"));
  for (const auto& [name, code] : runtime->recorded()) {
    if (name.starts_with("doc-1#")) {
      EXPECT_EQ(code, 2);
    }
  }
  engine->release();
  EXPECT_TRUE(other.get());
}

TEST_F(RuntimeEngineSinkTest, DeleteRetriesWhileTheEngineStillCountsTheDocumentAsProcessing) {
  struct Case {
    std::deque<std::optional<std::string>> codes;
    bool succeeds;
    int calls;
  };
  // The sink asks at most three times, and again only after 143001. Three such codes use up the
  // attempts; two leave the third call to succeed. Another code, or none at all, ends the delete
  // after one call.
  const Case cases[] = {
      {{"143001", "143001", "143001"}, false, 3},
      {{"143001", "143001"}, true, 3},
      {{"999999"}, false, 1},
      {{std::nullopt}, false, 1},
  };
  for (const auto& c : cases) {
    engine->delete_calls = 0;
    engine->delete_codes = c.codes;
    auto removed = remove("doc-1");
    if (c.succeeds) {
      EXPECT_TRUE(removed);
    } else {
      expect_summary(removed, "engine delete failed");
    }
    EXPECT_EQ(engine->delete_calls, c.calls);
  }
}

TEST_F(RuntimeEngineSinkTest, AFailedDeadLetterIsLoggedAndTheDeleteStillAsked) {
  engine->hold = true;
  engine->fail_dead_letter = true;
  auto pending = testing::start_on(runner, sink->ingest("doc-1", "a.md", "x"));
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 1; }));
  std::vector<InternalEvent> events;
  std::mutex mutex;
  auto previous = set_event_sink([&](const InternalEvent& event) {
    // The event may be logged from the runner's thread while this vector belongs to the test,
    // hence the lock.
    std::lock_guard lock(mutex);
    events.push_back(event);
  });
  // The engine keeps the aborted document "processing", so every attempt
  // meets 143001 and the attempts run out.
  expect_summary(remove("doc-1"), "engine delete failed");
  // Restored before `events` and `mutex` go out of scope, as the installed callback refers to
  // both. The check above returns only from its helper when it fails, so this line is still
  // reached.
  set_event_sink(previous);
  EXPECT_EQ(engine->delete_calls, 3);
  // One event for three delete attempts: the document is marked failed once, and only the delete
  // is repeated.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "dead-letter interrupted ingest failed");
  expect_summary(pending.get(), "engine ingest interrupted");
}

// The pipeline's task is cut off while the engine works: nothing is
// recorded, so the document stays pending for the next start, and the
// engine job itself runs on to its end.
TEST_F(RuntimeEngineSinkTest, CancelledWaiterRecordsNothing) {
  testing::GovernanceFixture f;
  auto doc = f.pending_document("cut off", "being indexed");
  engine->hold = true;
  // Two tasks are in play from here: this one, which runs the pipeline and waits, and the engine
  // job that the sink registers with the runtime. The abort below hits only the first.
  TaskHandle task = spawn_task(runner.executor(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink));
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 1; }));
  task.abort();
  ASSERT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
  // The journal reads as status, failure category and a count: no category and 0 here, against
  // "failed|engine_failed|1" after one failed run.
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "pending||0");
  EXPECT_EQ(runtime->registered().size(), 1u);
  engine->release();
  ASSERT_TRUE(eventually([&] { return runtime->registered().empty(); }));
  // Checked again after the engine job has ended, since its late success must not reach the store
  // once the waiter is gone.
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
}

// Shutdown stops the engine's ingest, which then ends with an error: the
// pipeline records nothing, so the next start's recovery resumes the
// document.
TEST_F(RuntimeEngineSinkTest, AnIngestStoppedByShutdownLeavesItsDocumentPending) {
  testing::GovernanceFixture f;
  auto doc = f.pending_document("large", "being indexed when the program exits");
  engine->hold = true;
  TaskHandle task = spawn_task(runner.executor(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink));
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 1; }));
  // Raised before the ingest is let go, so the pipeline already sees the shutdown when the error
  // comes back. The other way round, the error could be taken for an ordinary engine failure and
  // the document recorded as failed.
  runtime->stopping = true;
  // A plain bool, yet visible to the held ingest: it is written before release() takes the mutex,
  // and the ingest reads it only after seeing the release under that same mutex.
  engine->ingest_error = true;
  engine->release();
  ASSERT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "pending||0");
}

// A document that waits for the engine while the program stops (no engine
// published any more, or admission closed) or while the engine is built
// again for a switch (admission closed, no stop) is not failed: it stays
// pending for the next engine or the next start, its journal untouched.
TEST_F(RuntimeEngineSinkTest, ADocumentReachingTheEngineWhileTheProgramStopsStaysPending) {
  struct Case {
    const char* what;
    bool engine_published;
    bool accepting;
    bool stopping;
  };
  // The third case has no shutdown flag, so there the closed admission alone has to keep the
  // document pending.
  for (const Case& stop : {Case{"engine already released", false, true, true},
                           Case{"admission closed", true, false, true},
                           Case{"engine built again for a switch", true, false, false}}) {
    SCOPED_TRACE(stop.what);
    testing::GovernanceFixture f;
    auto doc = f.pending_document("waiting", "queued behind a long import");
    runtime->stopping = stop.stopping;
    runtime->accepting = stop.accepting;
    if (!stop.engine_published) runtime->engine.reset();
    TaskHandle task = spawn_task(runner.executor(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink));
    ASSERT_TRUE(task.wait_blocking(std::chrono::seconds(5)));
    EXPECT_EQ(f.doc_status(doc.doc_id), "pending");
    EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "pending||0");
    // The engine is not called in any of the three cases, so the pending state comes from the
    // refusal and not from an interrupted run.
    EXPECT_EQ(engine->ingest_calls.load(), 0);
    // The first case withdraws the engine; the next rounds need it published again.
    runtime->engine = engine;
  }
}

// A file refused because the program ended while converting it is not
// listed as unreadable: the failure is the engine's, with the reason that
// names the step retrying it. Any other refusal stays the file's own.
TEST_F(RuntimeEngineSinkTest, AFileThatEndedTheProgramIsNotTakenInWithTheReasonThatSaysHowToRetry) {
  testing::GovernanceFixture f;
  auto doc = f.pending_document("crashing", "converted while the program went down twice");
  // The last argument is the text that ends up as the document's failure_reason; the message
  // "ended twice" does not appear there.
  engine->scripted_failure = RagError::refusal(std::string(kConversionEndedProgramCode), "ended twice", "retry with reindex");
  ASSERT_FALSE(run_on(runner, f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink)));
  EXPECT_EQ(f.doc_status(doc.doc_id), "failed");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "failed|engine_failed|1");
  EXPECT_EQ(f.store().find_document(doc.doc_id).value()->failure_reason, "retry with reindex");

  auto refused = f.pending_document("bomb", "inflates far");
  // Built the same way but without the code, and that alone moves the category from engine_failed
  // to parse_failed. In both cases the reason is kept and the count is 1.
  engine->scripted_failure = RagError::refusal("", "archive bomb", "部件 word/document.xml 压缩比超过上限");
  ASSERT_FALSE(run_on(runner, f.store().process_pending_ingest(refused.doc_id, refused.staged_path, sink)));
  EXPECT_EQ(f.journal(refused.doc_id, "ingest"), "failed|parse_failed|1");
  EXPECT_EQ(f.store().find_document(refused.doc_id).value()->failure_reason, "部件 word/document.xml 压缩比超过上限");
}

// The whole way through the product's sink: a document removed while the
// engine is indexing it leaves no row, no journal entry, no staged file and
// nothing in the engine.
TEST_F(RuntimeEngineSinkTest, PipelineDeleteDuringIngestLeavesNothing) {
  testing::GovernanceFixture f;
  auto doc = f.pending_document("racing", "being indexed");
  engine->hold = true;
  auto background = boost::asio::co_spawn(
      runner.context(), run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink), boost::asio::use_future);
  ASSERT_TRUE(eventually([&] { return engine->ingest_calls.load() == 1; }));

  // The document is marked as deleting before the delete runs, while its ingest is still held in
  // the engine.
  ASSERT_TRUE(f.store().mark_document_deleting(doc.doc_id));
  ASSERT_TRUE(run_on(runner, f.store().process_pending_delete(doc.doc_id, sink)));
  // Waits for the pipeline's own coroutine, so the checks below see the state after both sides
  // have ended. An exception from it would be rethrown here and fail the test.
  background.get();
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_ingest_journal"), "0");
  EXPECT_TRUE(f.staged_names().empty());
  // The aborted ingest leaves the fake engine before the line that adds to `stored`, so even a
  // late finish puts nothing back.
  EXPECT_TRUE(engine->stored.empty());
  EXPECT_TRUE(runtime->registered().empty());
}

}  // namespace
}  // namespace ombrix::knowledge
