// AI imports through the governed library over the real governance store: a
// new document carries the origin "ai" and its staged copy, the same content
// again answers the document that holds it, and a title the store refuses as
// a staged name comes back as an invalid grant.

#include "app/knowledge_tool_backend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

#include "knowledge/governance/tests/governance_fixture.h"
#include "knowledge/service/governance_library.h"
#include "test_support/io_runner.h"

namespace ombrix::app {
namespace {

TEST(KnowledgeToolBackend, AiImportsAreStagedOnceWithTheirOrigin) {
  knowledge::testing::GovernanceFixture fixture;
  test_support::IoRunner runner(1);
  knowledge::GovernanceLibrary backend(fixture.shared(), std::make_shared<knowledge::testing::FakeSink>(),
                                       runner.executor());
  const std::string library = fixture.library();

  auto first = backend.stage_ai_content_import(library, "notes.md", "the harbour opens at dawn");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->staged_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*first->staged_path));
  auto listed = fixture.store().list_documents(0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].origin, "ai");

  auto again = backend.stage_ai_content_import(library, "other title", "the harbour opens at dawn");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->doc_id, first->doc_id);
  EXPECT_FALSE(again->staged_path);

  auto by_path = backend.stage_ai_path_import(library, fixture.source("plan.txt", "a plan"));
  ASSERT_TRUE(by_path);
  EXPECT_NE(by_path->doc_id, first->doc_id);
  ASSERT_TRUE(by_path->staged_path);

  for (const std::string& title : std::vector<std::string>{" padded", "two\nlines"}) {
    auto refused = backend.stage_ai_content_import(library, title, "content of " + title);
    ASSERT_FALSE(refused) << title;
    EXPECT_EQ(refused.error().kind, knowledge::LibraryErrorKind::InvalidGrant) << title;
  }
  // The longest title an AI client may send, in Chinese, is more bytes
  // than a file name holds: it is staged under a shortened name.
  std::string title;
  for (int i = 0; i < 200; ++i) title += "标";
  auto long_title = backend.stage_ai_content_import(library, title, "content of a long title");
  ASSERT_TRUE(long_title);
  ASSERT_TRUE(long_title->staged_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*long_title->staged_path));
}

// Texts an AI client adds in a burst reach the engine two at a time, the
// first ones first; the rest wait holding no file, and every one is indexed.
TEST(KnowledgeToolBackend, BackgroundIngestsAreBoundedAndQueuedInOrder) {
  knowledge::testing::GovernanceFixture fixture;
  test_support::IoRunner runner(4);
  auto sink = std::make_shared<knowledge::testing::FakeSink>();
  sink->hold_ingests = true;
  knowledge::GovernanceLibrary library(fixture.shared(), sink, runner.executor());
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) {
    auto staged = fixture.pending_document("note " + std::to_string(i), "text number " + std::to_string(i));
    ids.push_back(staged.doc_id);
    library.spawn_background_ingest(staged.doc_id, staged.staged_path);
  }
  ASSERT_TRUE(knowledge::testing::eventually([&] { return sink->started.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(sink->started.load(), 2);
  EXPECT_EQ(library.background_ingests(), (std::pair<std::size_t, std::size_t>{2, 4}));
  {
    std::lock_guard lock(sink->mutex_);
    std::set<std::string> first;
    for (const auto& call : sink->ingests) first.insert(call.doc_id);
    EXPECT_EQ(first, (std::set<std::string>{ids[0], ids[1]}));
  }

  {
    std::lock_guard lock(sink->mutex_);
    sink->hold_ingests = false;
  }
  sink->release_all();
  ASSERT_TRUE(knowledge::testing::eventually([&] { return library.background_ingests().first == 0; }));
  EXPECT_EQ(library.background_ingests(), (std::pair<std::size_t, std::size_t>{0, 0}));
  std::vector<std::string> order;
  {
    std::lock_guard lock(sink->mutex_);
    for (const auto& call : sink->ingests) order.push_back(call.doc_id);
  }
  std::sort(order.begin(), order.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(order, ids) << "each text reaches the engine once";
  for (const auto& id : ids) EXPECT_EQ(fixture.doc_status(id), "active") << id;
}

// Each import step of the library starts the background ingest of the
// document it registered, once it is registered, and of a new one only: the
// same content again, a refused grant or a document that is not failed
// starts nothing. A file's refusal says which step refused it.
TEST(KnowledgeToolBackend, ImportStepsIngestTheDocumentsTheyRegisterOnly) {
  knowledge::testing::GovernanceFixture fixture;
  test_support::IoRunner runner(1);
  auto sink = std::make_shared<knowledge::testing::FakeSink>();
  // The first ingest fails, so that its document can be retried.
  sink->ingest_answers.push_back(knowledge::testing::engine_failure("engine ingest did not complete"));
  knowledge::GovernanceLibrary library(fixture.shared(), sink, runner.executor());
  const std::string lib = fixture.library();
  const auto settled = [&](int count) {
    return knowledge::testing::eventually(
        [&] { return sink->started.load() == count && library.background_ingests().first == 0; });
  };

  auto imported = library.import_file(lib, fixture.source("plan.md", "# plan"));
  ASSERT_TRUE(imported);
  ASSERT_TRUE(imported->doc_id);
  EXPECT_FALSE(imported->grant_id.empty());
  ASSERT_TRUE(settled(1));
  const std::string doc_id = *imported->doc_id;
  EXPECT_EQ(fixture.doc_status(doc_id), "failed");
  ASSERT_TRUE(library.retry_failed_ingest(doc_id));
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(fixture.doc_status(doc_id), "active");
  auto not_failed = library.retry_failed_ingest(doc_id);
  ASSERT_FALSE(not_failed);
  EXPECT_EQ(not_failed.error().kind, knowledge::LibraryErrorKind::NotFound);

  auto same_content = library.import_file(lib, fixture.source("copy.md", "# plan"));
  ASSERT_TRUE(same_content) << same_content.error().error.display();
  EXPECT_FALSE(same_content->grant_id.empty());
  EXPECT_FALSE(same_content->doc_id);
  const std::pair<std::filesystem::path, knowledge::FileImportError::Step> refusals[] = {
      {"/tmp/a..b.txt", knowledge::FileImportError::Step::IssueGrant},
      {fixture.source_dir() / "vanished.md", knowledge::FileImportError::Step::RedeemGrant},
  };
  for (const auto& [path, step] : refusals) {
    auto refused = library.import_file(lib, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().step, step) << path;
  }

  auto ai = library.ingest_ai_content("notes.md", "the harbour opens at dawn");
  ASSERT_TRUE(ai);
  ASSERT_TRUE(ai->staged_path);
  ASSERT_TRUE(settled(3));
  auto ai_again = library.ingest_ai_path(fixture.source("notes.txt", "the harbour opens at dawn"));
  ASSERT_TRUE(ai_again);
  EXPECT_EQ(ai_again->doc_id, ai->doc_id);
  EXPECT_FALSE(ai_again->staged_path);

  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> ingested;
  {
    std::lock_guard lock(sink->mutex_);
    for (const auto& call : sink->ingests) ingested.push_back(call.doc_id);
  }
  EXPECT_EQ(ingested, (std::vector<std::string>{doc_id, doc_id, ai->doc_id}));
}

// The same content added again after its import failed, by the user or by
// an AI client, is imported again: its document goes back to pending and
// reaches the engine, and the answer names it.
TEST(KnowledgeToolBackend, AFailedFileAddedAgainIsImportedAgain) {
  knowledge::testing::GovernanceFixture fixture;
  test_support::IoRunner runner(1);
  auto sink = std::make_shared<knowledge::testing::FakeSink>();
  knowledge::GovernanceLibrary library(fixture.shared(), sink, runner.executor());
  const std::string lib = fixture.library();
  const auto settled = [&](int count) {
    return knowledge::testing::eventually(
        [&] { return sink->started.load() == count && library.background_ingests().first == 0; });
  };

  sink->ingest_answers.push_back(knowledge::testing::engine_failure("engine ingest did not complete"));
  auto imported = library.import_file(lib, fixture.source("plan.md", "# plan"));
  ASSERT_TRUE(imported && imported->doc_id);
  ASSERT_TRUE(settled(1));
  ASSERT_EQ(fixture.doc_status(*imported->doc_id), "failed");
  auto again = library.import_file(lib, fixture.source("plan again.md", "# plan"));
  ASSERT_TRUE(again) << again.error().error.display();
  EXPECT_EQ(again->doc_id, imported->doc_id);
  ASSERT_TRUE(settled(2));
  EXPECT_EQ(fixture.doc_status(*imported->doc_id), "active");

  sink->ingest_answers.push_back(knowledge::testing::engine_failure("engine ingest did not complete"));
  auto note = library.ingest_ai_content("notes.md", "the harbour opens at dawn");
  ASSERT_TRUE(note && note->staged_path);
  ASSERT_TRUE(settled(3));
  ASSERT_EQ(fixture.doc_status(note->doc_id), "failed");
  auto note_again = library.ingest_ai_content("notes again.md", "the harbour opens at dawn");
  ASSERT_TRUE(note_again);
  EXPECT_EQ(note_again->doc_id, note->doc_id);
  EXPECT_TRUE(note_again->staged_path) << "a failed note added again is not pending";
  ASSERT_TRUE(settled(4));
  EXPECT_EQ(fixture.doc_status(note->doc_id), "active");
}

class AnsweringConfirmer final : public knowledge::RemovalConfirmer {
 public:
  knowledge::ServiceResult<knowledge::RemovalAnswer> answer = knowledge::RemovalAnswer::Confirmed;
  std::string asked;
  knowledge::ServiceResult<knowledge::RemovalAnswer> confirm_removal(const std::string& display_name) override {
    asked = display_name;
    return answer;
  }
};

TEST(KnowledgeToolBackend, DeleteDialogAnswersFollowTheDesktopConfirmation) {
  auto confirmer = std::make_shared<AnsweringConfirmer>();
  RemovalDeletePrompter prompter(confirmer);
  const std::pair<knowledge::RemovalAnswer, mcp::DeleteDecision> cases[] = {
      {knowledge::RemovalAnswer::Confirmed, mcp::DeleteDecision::Confirmed},
      {knowledge::RemovalAnswer::Cancelled, mcp::DeleteDecision::Cancelled},
      {knowledge::RemovalAnswer::InteractionRequired, mcp::DeleteDecision::InteractionRequired},
  };
  for (const auto& [answer, decision] : cases) {
    confirmer->answer = answer;
    auto decided = prompter.confirm_delete("plan.docx");
    ASSERT_TRUE(decided);
    EXPECT_EQ(*decided, decision);
  }
  EXPECT_EQ(confirmer->asked, "plan.docx");
  confirmer->answer = make_err(ErrorEnvelope::make(StableErrorCode::InternalError, "x", "y"));
  EXPECT_FALSE(prompter.confirm_delete("plan.docx"));
}

// Without a display nothing is asked and the delete needs an interactive
// desktop; with one, the removal dialog's answer decides.
TEST(KnowledgeToolBackend, DesktopConfirmerAsksOnlyWithADisplay) {
  auto dialogs = std::make_shared<platform::ScriptedDialogService>();
  bool display = false;
  DesktopRemovalConfirmer confirmer(dialogs, [&display] { return display; });
  auto headless = confirmer.confirm_removal("报告.pdf");
  ASSERT_TRUE(headless);
  EXPECT_EQ(*headless, knowledge::RemovalAnswer::InteractionRequired);
  EXPECT_TRUE(dialogs->requests().empty());

  display = true;
  const std::pair<platform::Confirmation, knowledge::RemovalAnswer> cases[] = {
      {platform::Confirmation::yes, knowledge::RemovalAnswer::Confirmed},
      {platform::Confirmation::no, knowledge::RemovalAnswer::Cancelled},
      {platform::Confirmation::cancelled, knowledge::RemovalAnswer::Cancelled},
  };
  for (const auto& [dialog_answer, removal_answer] : cases) {
    dialogs->script_confirm(dialog_answer);
    auto answered = confirmer.confirm_removal("报告.pdf");
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, removal_answer);
  }
  const auto requests = dialogs->requests();
  ASSERT_EQ(requests.size(), 3u);
  const auto* asked = std::get_if<platform::ConfirmDialog>(&requests[0]);
  ASSERT_NE(asked, nullptr);
  EXPECT_EQ(asked->title, "移除“报告.pdf”？");
}

}  // namespace
}  // namespace ombrix::app
