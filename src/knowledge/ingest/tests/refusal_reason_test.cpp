// The user's reason for a refused file, built from the refusal's fields: a
// name from the file, of any length and any bytes, is shown shortened to
// its two ends on one line of valid UTF-8, and the reason stays within its
// bound for every kind.

#include <gtest/gtest.h>

#include <string>

#include "core/utf8.h"
#include "knowledge/ingest/refusal_reason.h"

namespace ombrix::knowledge {
namespace {

TEST(RefusalReason, NamesOfAnyLengthAndBytesAreShortenedToOneLineWithinTheBound) {
  const std::string chinese = "工作表";  // three bytes a character
  const std::vector<std::pair<std::string, std::string>> names = {
      {"short", "word/document.xml"},
      {"40,000 letters", "word/" + std::string(40000, 'a') + ".xml"},
      {"1 MB of characters of three bytes", [&] {
         std::string name;
         while (name.size() < (1u << 20)) name += chinese;
         return name;
       }()},
      {"control and broken bytes", "a\nb\r\x01\x7f" + std::string(300, '\xff') + "\xe4\xb8" + "end.xml"},
      {"line, paragraph and direction controls", "word/\u2028\u2029\u0085\u009b\u202e\u2066lmx.xml"},
  };
  for (const auto& [label, name] : names) {
    for (unsigned kind = 0; kind <= static_cast<unsigned>(RefusalKind::ConversionOverTime); ++kind) {
      const std::string reason = document_refusal_reason(
          {.kind = static_cast<RefusalKind>(kind), .subject = name, .limit = ~0ull, .size = ~0ull, .compressed = ~0ull,
           .rows = ~0ull, .columns = ~0ull});
      EXPECT_LE(reason.size(), kMaxRefusalReasonBytes) << label << " kind " << kind;
      EXPECT_TRUE(is_valid_utf8(reason)) << label << " kind " << kind;
      EXPECT_EQ(reason.find_first_of(std::string("\n\r\x01\x7f", 4)), std::string::npos) << label << " kind " << kind;
      for (const char* control : {"\u2028", "\u2029", "\u0085", "\u009b", "\u202e", "\u2066"}) {
        EXPECT_EQ(reason.find(control), std::string::npos) << label << " kind " << kind;
      }
    }
  }
  EXPECT_EQ(document_refusal_reason({.kind = RefusalKind::PartOverBudget, .subject = "word/document.xml", .limit = 65536}),
            "部件 word/document.xml 解压后超过 65536 字节的读取上限");
  const std::string long_name =
      document_refusal_reason({.kind = RefusalKind::PartInflatesTooFar, .subject = names[1].second, .size = 2097152,
                               .compressed = 2048});
  EXPECT_EQ(long_name.rfind("部件 word/aaa", 0), 0u) << long_name;
  EXPECT_TRUE(long_name.ends_with("aaa.xml 由 2048 字节解压为 2097152 字节，压缩比超过上限（疑似压缩炸弹）")) << long_name;
  EXPECT_NE(long_name.find("…"), std::string::npos) << long_name;
  EXPECT_EQ(document_refusal_reason({}), "文件内容无法解析");
}

}  // namespace
}  // namespace ombrix::knowledge
