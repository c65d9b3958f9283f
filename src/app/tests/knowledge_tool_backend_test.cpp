// AI imports through the knowledge tools' backend over the real governance
// store: a new document carries the origin "ai" and its staged copy, the
// same content again answers the document that holds it, and a title the
// store refuses as a staged name comes back as an invalid grant.

#include "app/knowledge_tool_backend.h"

#include <gtest/gtest.h>

#include "knowledge/governance/tests/governance_fixture.h"

namespace ombrix::app {
namespace {

TEST(KnowledgeToolBackend, AiImportsAreStagedOnceWithTheirOrigin) {
  knowledge::testing::GovernanceFixture fixture;
  KnowledgeToolBackendAdapter backend(nullptr, fixture.shared(), nullptr);
  const std::string library = fixture.library();

  auto first = backend.stage_content_import(library, "notes.md", "the harbour opens at dawn");
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->staged_path);
  EXPECT_TRUE(std::filesystem::is_regular_file(*first->staged_path));
  auto listed = fixture.store().list_documents(0, 10);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].origin, "ai");

  auto again = backend.stage_content_import(library, "other title", "the harbour opens at dawn");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->doc_id, first->doc_id);
  EXPECT_FALSE(again->staged_path);

  auto by_path = backend.stage_path_import(library, fixture.source("plan.txt", "a plan"));
  ASSERT_TRUE(by_path);
  EXPECT_NE(by_path->doc_id, first->doc_id);
  ASSERT_TRUE(by_path->staged_path);

  for (const std::string& title : std::vector<std::string>{" padded", "two\nlines", std::string(300, 'x')}) {
    auto refused = backend.stage_content_import(library, title, "content of " + title);
    ASSERT_FALSE(refused) << title;
    EXPECT_EQ(refused.error().kind, knowledge::LibraryErrorKind::InvalidGrant) << title;
  }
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
