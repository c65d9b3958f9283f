// Names from a file shown in a reason: whatever they hold, the reason stays
// one line of valid UTF-8 that reads in the order it was written, within
// its bound, the name's two ends kept.

#include "core/reason_text.h"

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"

namespace ombrix {
namespace {

TEST(ReasonText, LineBreaksAndDirectionControlsFromAFileNeverReachTheReason) {
  const struct {
    const char* label;
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain", "word/document.xml", "word/document.xml"},
      {"Chinese", "工作表一", "工作表一"},
      {"line separator", "a\u2028b", "a b"},
      {"paragraph separator", "a\u2029b", "a b"},
      {"next line", "a\u0085b", "a b"},
      {"C1 control", "a\u009bb", "a b"},
      {"C0 controls and DEL", "a\nb\rc\td\x7f" "e", "a b c d e"},
      {"right-to-left override", "txt.\u202Eexe", "txt.exe"},
      {"isolates and marks", "\u2066a\u2067b\u2068c\u2069\u200Fd\u200E\u061C", "abcd"},
      {"embeddings", "\u202Aa\u202Bb\u202Cc\u202Dd", "abcd"},
      {"ill-formed bytes", "a\xff" "b\xe4\xb8", "a\uFFFDb\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(one_line_text(c.name), c.shown) << c.label;
    EXPECT_EQ(name_for_reason(c.name, 160), c.shown) << c.label;
  }
}

TEST(ReasonText, LongNamesKeepBothEndsWithinTheBound) {
  std::string chinese;
  while (chinese.size() < (1u << 20)) chinese += "表";
  const std::string many_controls(300000, '\x85');
  const struct {
    const char* label;
    std::string name;
  } cases[] = {
      {"40,000 letters", "word/" + std::string(40000, 'a') + ".xml"},
      {"1 MB of three-byte characters", chinese + "end.xml"},
      {"controls throughout", "word/" + std::string(5000, '\n') + "\u202E" + std::string(5000, 'b') + ".xml"},
      {"all direction controls", std::string(10000, 'x') + [] {
         std::string marks;
         for (int i = 0; i < 5000; ++i) marks += "\u202E";
         return marks;
       }() + "tail.xml"},
      {"C1 bytes that are no UTF-8", many_controls},
  };
  for (const auto& c : cases) {
    for (const std::size_t bound : {16u, 80u, 160u}) {
      const std::string shown = name_for_reason(c.name, bound);
      EXPECT_LE(shown.size(), bound) << c.label;
      EXPECT_TRUE(is_valid_utf8(shown)) << c.label;
      EXPECT_EQ(shown, one_line_text(shown)) << c.label << ": not one plain line";
      EXPECT_NE(shown.find("…"), std::string::npos) << c.label;
    }
  }
  EXPECT_TRUE(name_for_reason(cases[0].name, 160).starts_with("word/aaa"));
  EXPECT_TRUE(name_for_reason(cases[0].name, 160).ends_with("aaa.xml"));
  EXPECT_TRUE(name_for_reason(cases[1].name, 160).ends_with("表end.xml"));
  EXPECT_TRUE(name_for_reason(cases[3].name, 160).ends_with("tail.xml"));
}

}  // namespace
}  // namespace ombrix
