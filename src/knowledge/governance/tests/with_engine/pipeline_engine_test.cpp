// The ingest pipeline end to end over the real knowledge engine and its
// stores: governance store, product sink, engine, all on one io_context.

#include <algorithm>
#include <chrono>

#include <gtest/gtest.h>

#include "knowledge/engine/tests/engine_test_support.h"
#include "knowledge/governance/runtime_engine_sink.h"
#include "knowledge/governance/tests/governance_fixture.h"
#include "platform/task.h"
#include "zip/zip_writer.h"

namespace ombrix::knowledge {
namespace {

// The engine behind the sink's interface, as the application binds it.
class EnginePort final : public SinkEngine {
 public:
  explicit EnginePort(std::shared_ptr<RagEngine> engine) : engine_(std::move(engine)) {}

  // Reduces the engine's outcome to its status text, which is what the sink judges; an error is
  // passed on unchanged.
  boost::asio::awaitable<Result<std::string, RagError>> ingest(IngestRequest request) override {
    auto outcome = co_await engine_->ingest_document(std::move(request));
    if (!outcome) co_return make_err(outcome.error());
    co_return outcome->status;
  }
  boost::asio::awaitable<Status<RagError>> delete_document(std::string doc_id) override {
    auto removed = co_await engine_->delete_document(std::move(doc_id));
    if (!removed) co_return make_err(removed.error());
    co_return Unit{};
  }
  // Writes the status straight into the engine's document store instead of calling an ingest or
  // delete, and converts the store's error into the type the sink expects.
  boost::asio::awaitable<Status<RagError>> set_document_failed(std::string doc_id) override {
    auto updated = engine_->stores().documents->update_status(doc_id, "failed");
    if (!updated) co_return make_err(to_rag_error(std::move(updated).error()));
    co_return Unit{};
  }

 private:
  std::shared_ptr<RagEngine> engine_;
};

// A task registry with the runtime's admission rules.
class Registry final : public SinkRuntime {
 public:
  Registry(boost::asio::any_io_executor executor, std::shared_ptr<SinkEngine> engine)
      : executor_(std::move(executor)), engine_(std::move(engine)) {}
  // Needs no lock, as the pointer is set in the constructor and not changed afterwards.
  std::shared_ptr<SinkEngine> current_engine() override { return engine_; }
  // Admits each job. The handle is stored under the lock, so the job's own unregister_task cannot
  // come before its entry exists.
  bool admit_task(const std::string& name, boost::asio::awaitable<void> job) override {
    std::lock_guard lock(mutex_);
    tasks_[name] = spawn_task(executor_, std::move(job));
    return true;
  }
  void unregister_task(const std::string& name) override {
    std::lock_guard lock(mutex_);
    tasks_.erase(name);
  }
  // Outcome codes are dropped because these tests judge the result by the governance store and the
  // engine's own rows.
  void record_task_outcome(const std::string&, std::uint8_t) override {}
  // Aborting asks the job to stop, and its coroutine unwinds only when the context runs again.
  // Tests that call this directly therefore run the context for a while before they look at the
  // result.
  std::size_t abort_tasks_with_prefix(std::string_view doc_id) override {
    std::lock_guard lock(mutex_);
    std::size_t stopped = 0;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->first.starts_with(std::string(doc_id) + "#")) {
        it->second.abort();
        it = tasks_.erase(it);
        ++stopped;
      } else {
        ++it;
      }
    }
    return stopped;
  }

 private:
  std::mutex mutex_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<SinkEngine> engine_;
  std::map<std::string, TaskHandle> tasks_;
};

// Puts the real engine under the sink: the sink holds the registry, the registry holds the port
// and the port holds the engine. Nothing runs in the background; coroutines move on only while a
// test drives the harness, so a test decides exactly when an ingest is interrupted.
class PipelineEngineTest : public ::testing::Test {
 protected:
  PipelineEngineTest() {
    auto created = harness.create_engine();
    // A constructor cannot use the ASSERT macros, so a failed set-up is thrown, which gtest
    // reports as a failure of the test.
    if (!created) throw std::runtime_error(created.error().display());
    engine = std::move(created).value();
    registry = std::make_shared<Registry>(harness.context_->get_executor(), std::make_shared<EnginePort>(engine));
    sink = std::make_shared<RuntimeEngineSink>(registry);
  }
  ~PipelineEngineTest() override {
    // Released from the user down to what it uses. The engine is also held through the registry's
    // port, so letting go of `engine` alone would not end it while the harness still has its
    // context.
    sink.reset();
    registry.reset();
    engine.reset();
  }

  // Takes the path a user's file takes: a grant is issued for the source file, then redeemed,
  // which copies it to staging and yields the pending document. Throws on failure, since a
  // function that returns a value cannot use ASSERT.
  StagedDocument import(const std::string& name, const std::string& content) {
    const std::string lib = f.library();
    auto grant = f.store().issue_file_grant(lib, f.source(name, content));
    auto staged = f.store().redeem_file_grant(lib, *grant);
    if (!staged) throw std::runtime_error(staged.error().display());
    return std::move(staged).value();
  }
  // Runs `work` on the engine's context until it has ended.
  template <typename T>
  T finish(boost::asio::awaitable<T> work) {
    // Starts empty and is filled when the coroutine ends, so has_value() doubles as the sign that
    // it is done. The coroutine's result is written into this local, so the function has to drive
    // the context until then.
    std::optional<T> out;
    harness.start(std::move(work), out);
    EXPECT_TRUE(harness.run_until([&] { return out.has_value(); }));
    return std::move(*out);
  }

  testing::EngineHarness harness;
  testing::GovernanceFixture f;
  std::shared_ptr<RagEngine> engine;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<RuntimeEngineSink> sink;
};

TEST_F(PipelineEngineTest, ImportedFileBecomesAnActiveIndexedDocument) {
  auto doc = import("refunds.md", testing::kNotes);
  auto done = finish(f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
  ASSERT_TRUE(done) << done.error().display();
  // The governance store and the engine each keep a status of their own; `f` reads the first and
  // `harness` the second, and both must say active.
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "completed||0");
  EXPECT_EQ(harness.status(doc.doc_id), "active");
  EXPECT_TRUE(harness.data_present(doc.doc_id));

  // The document is marked first, and process_pending_delete then removes it from the engine, the
  // store and the staging folder.
  ASSERT_TRUE(f.store().mark_document_deleting(doc.doc_id));
  ASSERT_TRUE(finish(f.store().process_pending_delete(doc.doc_id, sink)));
  EXPECT_TRUE(harness.data_gone(doc.doc_id));
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_TRUE(f.staged_names().empty());
}

TEST_F(PipelineEngineTest, DeleteWhileTheEngineIndexesLeavesNothingBehind) {
  auto doc = import("refunds.md", testing::kNotes);
  // Holds the ingest inside the embedding step, when the engine has begun its work but not
  // finished it.
  harness.embedder->hold = true;
  std::optional<GovernanceStatus> ingest_result;
  harness.start(f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink), ingest_result);
  ASSERT_TRUE(harness.run_until([&] { return harness.embedder->held.load(); }));

  ASSERT_TRUE(f.store().mark_document_deleting(doc.doc_id));
  std::optional<GovernanceStatus> delete_result;
  // Both coroutines now share one context, and neither has to end first, so the loop below waits
  // for both results.
  harness.start(f.store().process_pending_delete(doc.doc_id, sink), delete_result);
  ASSERT_TRUE(harness.run_until([&] { return delete_result.has_value() && ingest_result.has_value(); }));
  harness.embedder->hold = false;
  // Gives anything left of the aborted ingest time to run now that the embedder is free. A late
  // write would then show up in the data_gone check.
  harness.run_for(std::chrono::milliseconds(50));

  EXPECT_TRUE(*delete_result) << delete_result->error().display();
  ASSERT_FALSE(*ingest_result);
  // The ingest fails with the interruption as its reason, yet no failed document remains, because
  // the delete takes the row and the journal entry away.
  EXPECT_EQ(ingest_result->error().summary, "engine ingest interrupted");
  EXPECT_EQ(f.doc_status(doc.doc_id), "<none>");
  EXPECT_EQ(f.scalar("SELECT count(*) FROM knowledge_ingest_journal"), "0");
  EXPECT_TRUE(f.staged_names().empty());
  EXPECT_TRUE(harness.data_gone(doc.doc_id));
}

// A DOCX whose main part inflates 100 MiB of one letter from about 100 KB,
// as a bomb in the knowledge path would: refused on the part's directory
// entry, run once, and recorded as a parse failure, which is not offered
// for retry.
TEST_F(PipelineEngineTest, AnArchiveBombIsRefusedOnceAndAtOnce) {
  ZipWriter writer;
  ASSERT_TRUE(writer.add_entry("_rels/.rels",
                               R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
                               R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
                               R"(relationships/officeDocument" Target="word/document.xml"/></Relationships>)"));
  // 100u << 20 is 104,857,600 characters between the opening and closing tags, all the same
  // letter, which is why the part packs so small.
  const std::string body = R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main">)"
                           R"(<w:body><w:p><w:r><w:t>)" +
                           std::string(100u << 20, 'a') + "</w:t></w:r></w:p></w:body></w:document>";
  ASSERT_TRUE(writer.add_entry("word/document.xml", body));
  auto bomb = writer.finish();
  ASSERT_TRUE(bomb);
  // Under 1 MiB as stored, so the limit on the size of an imported file cannot be what refuses it.
  ASSERT_LT(bomb->size(), 1u << 20);
  auto doc = import("bomb.docx", *bomb);

  const auto started = std::chrono::steady_clock::now();
  auto done = finish(f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(done);
  // A time bound on top of the result: a refusal that came only after retries with waiting in
  // between would overrun it.
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(done.error().category, IngestFailureCategory::ParseFailed);
  EXPECT_EQ(f.doc_status(doc.doc_id), "failed");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "failed|parse_failed|1");
  EXPECT_EQ(harness.status(doc.doc_id), "failed");
  // A count of 1 and a single failure event show one run; the check on the backoff event makes
  // sure that no second one was planned.
  EXPECT_EQ(harness.row(doc.doc_id)->retry_count, 1);
  EXPECT_NE(harness.row(doc.doc_id)->error_summary.value_or("").find("archive bomb"), std::string::npos);
  EXPECT_EQ(harness.events_named("rag async ingestion task failed").size(), 1u);
  EXPECT_TRUE(harness.events_named("ingest failed; retrying with backoff").empty());
  // The refusal comes before any text is embedded, so the embedder has seen no call at all.
  EXPECT_EQ(harness.embedder->calls, 0);
}

// Office files refused for what they hold, not for damage: a workbook
// whose sheet inflates far beyond its stored size, a document with a
// document type declaration, and one nested 100,000 elements deep. Each
// keeps the fixed category and is listed with the limit or the construct
// that refused it.
TEST_F(PipelineEngineTest, RefusedFilesAreListedWithTheirReasons) {
  // Builds an Office package from pairs of part name and content. The check inside is an EXPECT
  // because a lambda that returns a value cannot use ASSERT.
  const auto package = [](const std::vector<std::pair<std::string, std::string>>& parts) {
    ZipWriter writer;
    for (const auto& [name, data] : parts) EXPECT_TRUE(writer.add_entry(name, data));
    return std::move(writer.finish()).value();
  };
  const std::string document_rels =
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/)"
      R"(relationships/officeDocument" Target="word/document.xml"/></Relationships>)";
  const std::string wordml = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";
  // Identical rows are added until the sheet reaches 100 MiB, so it compresses far better than an
  // ordinary sheet would.
  std::string sheet = R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)";
  const std::string row = R"(<row><c t="inlineStr"><is><t>aaaaaaaaaaaaaaaa</t></is></c></row>)";
  while (sheet.size() < (100u << 20)) sheet += row;
  sheet += "</sheetData></worksheet>";
  std::string nested = "<w:document " + wordml + "><w:body>";
  // The 100,000 elements are opened and not closed. The expected reason names the depth limit of
  // 1024, so the parser has to stop at the limit, long before it reaches the end tag that does not
  // match.
  for (int i = 0; i < 100000; ++i) nested += "<w:sdt>";
  nested += "</w:body></w:document>";
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // `reason` holds the beginning of the expected text, not all of it. The first one ends just
  // before the part that goes on to describe the sizes, which is checked separately further down.
  const std::vector<Case> cases = {
      {"wide.xlsx",
       package({{"xl/workbook.xml", R"(<workbook><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)"},
                {"xl/_rels/workbook.xml.rels",
                 R"(<Relationships><Relationship Id="rId1" Type="t/worksheet" Target="worksheets/sheet1.xml"/>)"
                 R"(</Relationships>)"},
                {"xl/worksheets/sheet1.xml", sheet}}),
       "部件 xl/worksheets/sheet1.xml 由 "},
      {"declared.docx",
       package({{"_rels/.rels", document_rels},
                {"word/document.xml", R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY x "y">]>)"
                                      "<w:document " + wordml + "><w:body><w:p><w:r><w:t>&x;</w:t></w:r></w:p>"
                                      "</w:body></w:document>"}}),
       "文件含有文档类型声明（DOCTYPE），出于安全原因不读取含此声明的文件"},
      {"deep.docx", package({{"_rels/.rels", document_rels}, {"word/document.xml", nested}}),
       "元素嵌套超过 1024 层的上限"},
  };
  for (const Case& c : cases) {
    auto doc = import(c.name, c.bytes);
    auto done = finish(f.store().process_pending_ingest(doc.doc_id, doc.staged_path, sink));
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().category, IngestFailureCategory::ParseFailed) << c.name;
    // A refusal does not stop the next file: the cases run one after another through the same
    // store and engine, and each keeps its own journal entry.
    EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "failed|parse_failed|1") << c.name;
  }
  auto listed = f.store().list_documents(0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), cases.size());
  for (const Case& c : cases) {
    // Looked up by display name, so the test does not depend on the order in which the store lists
    // documents.
    const auto entry = std::find_if(listed->begin(), listed->end(),
                                    [&](const KnowledgeDocumentEntry& e) { return e.display_name == c.name; });
    ASSERT_NE(entry, listed->end()) << c.name;
    EXPECT_EQ(entry->failure_category, "parse_failed") << c.name;
    ASSERT_TRUE(entry->failure_reason) << c.name;
    // rfind with position 0 finds the text only at the very start, so this means "begins with".
    EXPECT_EQ(entry->failure_reason->rfind(c.reason, 0), 0u) << c.name << ": " << *entry->failure_reason;
  }
  const auto wide = std::find_if(listed->begin(), listed->end(),
                                 [](const KnowledgeDocumentEntry& e) { return e.display_name == "wide.xlsx"; });
  // The rest of the workbook's reason must name the compression ratio as the limit it exceeded.
  EXPECT_NE(wide->failure_reason->find("压缩比超过上限"), std::string::npos) << *wide->failure_reason;

  // Indexed again, a document has no reason until it is refused again.
  const std::string refused_id = listed->front().doc_id;
  // The reason is cleared by this call itself: no ingest runs between it and the lookup below.
  ASSERT_TRUE(f.store().retry_failed_ingest(refused_id));
  auto again = f.store().find_document(refused_id);
  // Two checks in one: the lookup succeeded, and it found a document.
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->failure_reason, std::nullopt);
}

// The ingest's tasks are cut off while the engine embeds the document, and
// the next start opens a new engine over the same stores and a new
// governance store; the start-up recovery finishes the ingest.
TEST_F(PipelineEngineTest, RestartMidIngestResumesIt) {
  auto doc = import("refunds.md", testing::kNotes);
  harness.embedder->hold = true;
  TaskHandle task = spawn_task(harness.context_->get_executor(),
                               run_background_ingest(doc.doc_id, doc.staged_path, f.shared(), sink));
  // The interruption has to fall in the middle of the work, so the test waits until the embedder
  // is holding the document.
  ASSERT_TRUE(harness.run_until([&] { return harness.embedder->held.load(); }));
  // The background task first, so that it records nothing, then the engine
  // job.
  task.abort();
  // The pipeline task must have ended before the engine job is stopped. If it were still waiting,
  // it would receive the interrupted ingest as a failure.
  ASSERT_TRUE(harness.run_until([&] { return task.is_finished(); }));
  registry->abort_tasks_with_prefix(doc.doc_id);
  // Lets the aborted engine job unwind on the old engine before that engine is released.
  harness.run_for(std::chrono::milliseconds(20));
  // Cleared before the restart, because the embedder belongs to the harness and would hold the
  // recovered ingest as well.
  harness.embedder->hold = false;
  EXPECT_EQ(f.doc_status(doc.doc_id), "pending");

  // All three are let go before the new engine opens the same stores; a sink or registry kept here
  // would keep the old engine alive beside it.
  sink.reset();
  registry.reset();
  engine.reset();
  auto restarted = harness.create_engine();
  ASSERT_TRUE(restarted);
  engine = std::move(restarted).value();
  registry = std::make_shared<Registry>(harness.context_->get_executor(), std::make_shared<EnginePort>(engine));
  sink = std::make_shared<RuntimeEngineSink>(registry);
  // Opens the governance store anew, so the recovery works from what was written to disk and not
  // from state kept in memory.
  f.reopen();

  // Recovery finds the journal entry still pending and runs the ingest to its end before it
  // returns, so the checks below need no further waiting. The count stays at 0: the interrupted
  // run was not recorded as a failure.
  ASSERT_TRUE(finish(f.store().recover_journal(sink)));
  EXPECT_EQ(f.doc_status(doc.doc_id), "active");
  EXPECT_EQ(f.journal(doc.doc_id, "ingest"), "completed||0");
  EXPECT_EQ(harness.status(doc.doc_id), "active");
  EXPECT_TRUE(harness.data_present(doc.doc_id));
}

}  // namespace
}  // namespace ombrix::knowledge
