#include "core/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace ombrix {
namespace {

TEST(Utf8, ValidityFollowsTheWellFormedTable) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xE4\xB8\xAD\xE6\x96\x87", true},    // 中文
      {"\xF0\x9F\x98\x80", true},             // U+1F600
      {"\xC0\xAF", false},                    // overlong '/'
      {"\xE0\x80\xAF", false},                // overlong, three bytes
      {"\xED\xA0\x80", false},                // surrogate U+D800
      {"\xF4\x90\x80\x80", false},            // above U+10FFFF
      {"\xE4\xB8", false},                    // truncated
      {"\x80", false},                        // lone continuation
      {std::string("a\0b", 3), true},         // NUL is a scalar value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text.size() << " bytes";
  }
}

// The unchecked count agrees with the checked one on UTF-8 and, on other
// bytes, counts every byte that is not a continuation byte.
TEST(Utf8, CountedCodePointsOfWellFormedAndIllFormedText) {
  struct Case {
    std::string text;
    std::size_t code_points;
  };
  const Case cases[] = {
      {"", 0},
      {"plain ascii", 11},
      {"\xE4\xB8\xAD\xE6\x96\x87", 2},              // 中文
      {"a\xC3\xA9\xF0\x9F\x98\x80", 3},              // a, U+00E9, U+1F600
      {std::string("a\0b", 3), 3},
      {"\xE4\xB8", 1},                              // truncated: the lead counts
      {"\x80\xBF", 0},                              // lone continuations count none
      {"\xC0\xAF", 1},                              // overlong: its lead counts
      {"\xFF\xFEx", 3},                             // bytes that start nothing count one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(count_code_points(c.text), c.code_points) << c.text.size() << " bytes";
    if (is_valid_utf8(c.text)) {
      EXPECT_EQ(utf8_code_points(c.text), c.code_points) << c.text.size() << " bytes";
    }
  }
}

TEST(Utf8, DecodeAdvancesOnlyOverWellFormedSequences) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80\xFF";
  std::size_t i = 0;
  EXPECT_EQ(decode_utf8_at(text, i), U'a');
  EXPECT_EQ(decode_utf8_at(text, i), U'\u00E9');
  EXPECT_EQ(decode_utf8_at(text, i), U'\U0001F600');
  EXPECT_EQ(i, 7u);
  EXPECT_EQ(decode_utf8_at(text, i), std::nullopt);
  EXPECT_EQ(i, 7u);
}

TEST(Utf8, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_white_space("\xE3\x80\x80 \t x y \xC2\xA0\n"), "x y");
  EXPECT_EQ(trim_unicode_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // ZWSP is not White_Space
  EXPECT_EQ(trim_unicode_white_space(" \xFF "), "\xFF");
  EXPECT_EQ(trim_unicode_white_space("   "), "");
}

}  // namespace
}  // namespace ombrix
