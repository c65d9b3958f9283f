#include "core/user_messages.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "core/utf8.h"

namespace ombrix {
namespace {

// Two keys spelling one text would let the same message drift apart again.
TEST(UserMessages, EveryTextIsNonEmptyValidUtf8AndStoredUnderOneKey) {
  std::map<std::string_view, std::size_t> first_row_of_text;
  for (std::size_t row = 0; row < kUserMessageCount; ++row) {
    const std::string_view text = kUserMessages[row].text;
    EXPECT_FALSE(text.empty()) << "row " << row;
    EXPECT_TRUE(is_valid_utf8(text)) << "row " << row;
    const auto [seen, inserted] = first_row_of_text.emplace(text, row);
    EXPECT_TRUE(inserted) << "rows " << seen->second << " and " << row << " both say " << text;
  }
  EXPECT_EQ(first_row_of_text.size(), kUserMessageCount);
}

TEST(UserMessages, LookupReturnsTheRowOfItsKey) {
  for (std::size_t row = 0; row < kUserMessageCount; ++row) {
    EXPECT_EQ(user_message(kUserMessages[row].key), kUserMessages[row].text) << "row " << row;
  }
}

// Callers keep building messages with `+` and constants as they did with the
// literal, so the lookup must stay a constant expression of the same text.
TEST(UserMessages, LookupsComposeLikeTheLiteralsTheyReplace) {
  constexpr std::string_view kMissing = user_message(MessageKey::missing_workbook_id);
  static_assert(!kMissing.empty());
  struct Case {
    std::string composed;
    std::string expected;
  };
  const Case cases[] = {
      {std::string(kMissing), "缺少 workbookId"},
      {user_message(MessageKey::sheet_not_found_prefix) + std::string("Sheet2"), "工作表不存在：Sheet2"},
      {std::string(user_message(MessageKey::cancelled)), "已取消"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.composed, c.expected);
  EXPECT_NE(std::string_view(user_message(MessageKey::ask_user_to_resume_ai_writes)).find("\u201c允许 AI 继续写入\u201d"),
            std::string_view::npos);
}

}  // namespace
}  // namespace ombrix
