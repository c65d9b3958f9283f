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

}  // namespace
}  // namespace ombrix::app
