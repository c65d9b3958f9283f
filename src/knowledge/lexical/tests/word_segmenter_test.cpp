// The word segmenter over jieba's dictionary: the dictionary cut and the
// search cut with byte offsets.

#include <gtest/gtest.h>

#include <map>

#include "knowledge/lexical/word_segmenter.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

// Throws instead of asserting, because gtest's fatal assertions need a void function and this one
// returns a reference. The segmenter is the process-wide one, so the dictionary is loaded once for
// these tests.
const WordSegmenter& segmenter() {
  auto shared = shared_word_segmenter();
  if (!shared) throw std::runtime_error(shared.error());
  return **shared;
}

TEST(WordSegmenter, DictionaryCutKeepsAsciiRunsWholeAndGuessesNothing) {
  struct Case {
    std::string text;
    std::vector<std::string> words;
  };
  // The hyphen in "ERR-504" is neither letter nor digit, so it reaches the dictionary cut as a
  // piece of its own between two whole runs.
  const std::vector<Case> cases = {
      {"我们在北京大学学习", {"我们", "在", "北京大学", "学习"}},
      {"internationalization", {"internationalization"}},
      {"版本2024发布", {"版本", "2024", "发布"}},
      {"ERR-504", {"ERR", "-", "504"}},
      // Not in the dictionary: no guessed word, one character each.
      {"鍀鐽", {"鍀", "鐽"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(segmenter().cut(c.text), c.words) << c.text;
}

TEST(WordSegmenter, InvalidUtf8ComesBackByteByByte) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xffabc" would
  // be read as one oversized escape.
  const std::string text = "中国\xff" "abc";
  EXPECT_EQ(segmenter().cut(text), (std::vector<std::string>{"中国", "\xff", "abc"}));
}

TEST(WordSegmenter, SearchCutGivesEachLongWordItsDictionaryParts) {
  const std::string run = "中华人民共和国成立";
  const auto words = segmenter().cut_for_search(run);
  std::vector<std::string> main_words;
  std::map<std::string, std::vector<std::string>> parts;
  for (const auto& word : words) {
    // Offsets count bytes, not characters: the first word has seven characters of three bytes
    // each, so it spans 0 to 21 and "成立" 21 to 27.
    EXPECT_EQ(run.substr(word.start, word.end - word.start), word.text);
    main_words.push_back(word.text);
    for (const auto& part : word.parts) {
      EXPECT_EQ(run.substr(part.start, part.end - part.start), part.text);
      EXPECT_TRUE(word.start <= part.start && part.end <= word.end) << part.text;
      parts[word.text].push_back(part.text);
    }
  }
  // The words are the dictionary cut's; the parts are shorter words inside.
  EXPECT_EQ(main_words, segmenter().cut(run));
  // "共和" and "共和国" both start at byte 12; the shorter stays first because the sort by start is
  // stable.
  EXPECT_EQ(parts["中华人民共和国"], (std::vector<std::string>{"中华", "华人", "人民", "共和", "共和国"}));
  EXPECT_TRUE(parts["成立"].empty());
}

TEST(WordSegmenter, MissingDictionaryIsAnErrorNotACrash) {
  // The folder is empty, so the readability check on the dictionary fails before cppjieba opens
  // anything.
  test_support::TempDir dir;
  auto loaded = WordSegmenter::load(dir.path());
  ASSERT_FALSE(loaded);
  EXPECT_NE(loaded.error().find("jieba.dict.utf8"), std::string::npos);
}

TEST(WordSegmenter, IdeographRanges) {
  // The ends of the ranges pass; U+33FF and U+2A6E0, one step outside, must not.
  for (char32_t c : {U'\u3400', U'\u4E00', U'\u9FFF', U'\uF900', U'\U00020000', U'\U0002A6DF'}) EXPECT_TRUE(is_cjk_ideograph(c));
  for (char32_t c : {U'a', U'\u3041', U'\uAC00', U'\u33FF', U'\U0002A6E0', U'\u3002'}) EXPECT_FALSE(is_cjk_ideograph(c));
}

}  // namespace
}  // namespace ombrix::knowledge
