/*
 * Checks the passes that fold page chrome such as image links, breadcrumbs and navigation into
 * neighbouring spans, and the cut that drops trailing recommendations. Most tests are tables:
 * doc() joins pieces into one text with matching byte ranges, a pass runs over it, and texts() or
 * the offsets are compared. merge_adjacent_spans is expected to end with the same kind of cut that
 * cut_trailing_recommendations makes on a single span, so some merged text disappears again. The
 * last tests cover the character pairs and the lowercase mapping with byte origins.
 */
#include "knowledge/ingest/chrome_filter.h"

#include <gtest/gtest.h>

#include <random>

#include "core/utf8.h"

#include "knowledge/ingest/unicode_case.h"

namespace ombrix::knowledge {
namespace {

// A document of the pieces separated by blank lines, one span per piece.
struct Doc {
  // Each span's range indexes into this string, so the two have to be passed on together.
  std::string text;
  std::vector<TextSpan> spans;
};

// For "ab" and "c" the text is "ab", two line feeds, "c", and the spans are [0, 2) and [4, 5): the
// separator belongs to no span.
Doc doc(const std::vector<std::string>& pieces) {
  Doc d;
  for (const auto& piece : pieces) {
    if (!d.text.empty()) d.text += "\n\n";
    const auto start = d.text.size();
    d.text += piece;
    d.spans.push_back({piece, start, d.text.size()});
  }
  return d;
}

// Drops the offsets, so a comparison through this helper says nothing about start and end.
std::vector<std::string> texts(const std::vector<TextSpan>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.text);
  return out;
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

using Texts = std::vector<std::string>;

TEST(MergeAdjacentSpansTest, Passes) {
  const std::string body = repeat("正文内容。", 400);  // 2000 characters
  const std::string content = repeat("Content sentence here. ", 10);
  const std::string image = "![](https://cdn.example/a.png)";
  const std::string relative_image = "![](img/a.png)";
  // Sizes decide some rows. "crawl" plus 2996 characters makes 3001 even before the blank line and
  // stays apart, while the 2000-character body accepts its breadcrumb. The 501 characters of the
  // metadata row are 6 for "crawl " and 495 for the filler.
  const struct {
    std::string_view name;
    std::vector<std::string> pieces;
    // The spans left after both merging and cutting. In the row with one navigation word and one
    // link, the last span is not merged but still loses everything from the marker on, which
    // leaves its first word.
    Texts expected;
  } cases[] = {
      {"breadcrumb path merges into the body", {"首页 › 文档 › 指南", body}, {"首页 › 文档 › 指南\n\n" + body}},
      {"metadata word, any case", {"Source: web\nCRAWL date", "para"}, {"Source: web\nCRAWL date\n\npara"}},
      {"501-character first span is never metadata", {"crawl " + repeat("x", 495), "para"},
       {"crawl " + repeat("x", 495), "para"}},
      {"metadata too big to merge", {"crawl", repeat("长", 2996)}, {"crawl", repeat("长", 2996)}},
      {"single span never merged", {"crawl ›"}, {"crawl ›"}},
      {"absolute image link merges backwards", {content, image, "after"}, {content + "\n\n" + image, "after"}},
      {"relative image link stays", {content, relative_image, "after"}, {content, relative_image, "after"}},
      {"transcript without links stays", {content, "transcript of the talk", "after"},
       {content, "transcript of the talk", "after"}},
      {"chrome first goes forward", {image, "after"}, {image + "\n\n" + "after"}},
      {"run of chrome keeps folding", {"intro", image, "[![](http://a/b)](http://c) videoId", "tail"},
       {"intro\n\n" + image + "\n\n[![](http://a/b)](http://c) videoId", "tail"}},
      {"one navigation word and one link stays, then is cut", {"para", "旧文 上一篇 http://x"}, {"para", "旧文"}},
      {"navigation word with two links merges, then is cut", {"para", "[上一篇](http://x)"}, {"para"}},
      {"recommended with two links merges", {"para", "Recommended: [a](http://x)"},
       {"para\n\nRecommended: [a](http://x)"}},
      {"navigation too large to merge", {repeat("字", 2990), "相关文章 相关推荐 " + repeat("x", 20)},
       {repeat("字", 2990), "相关文章 相关推荐 " + repeat("x", 20)}},
  };
  for (const auto& c : cases) {
    const auto d = doc(c.pieces);
    EXPECT_EQ(texts(merge_adjacent_spans(d.text, d.spans)), c.expected) << c.name;
  }
}

TEST(MergeAdjacentSpansTest, NavigationPairMergesThenIsCut) {
  const auto d = doc({"正文第一段", "正文第二段", "上一篇：旧文\n下一篇：新文"});
  const auto spans = merge_adjacent_spans(d.text, d.spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].text, "正文第二段");
  EXPECT_EQ(spans[1].start, d.spans[1].start);
  // The range ends where the cut line starts, not where the trimmed text ends. The second span
  // starts at byte 17 and its text takes 15 bytes, but its end is 34, past the blank line.
  EXPECT_EQ(d.text.substr(spans[1].end), "上一篇：旧文\n下一篇：新文");
}

TEST(MergeAdjacentSpansTest, MergedSpansCoverTheirRange) {
  const auto d = doc({"intro", "![](http://a/b.png)", "after"});
  const auto spans = merge_adjacent_spans(d.text, d.spans);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 0u);
  // A merged range takes in the separator: "intro" ends at 5, the image link runs from 7 to 26,
  // and the result is [0, 26).
  EXPECT_EQ(spans[0].end, d.spans[1].end);
  EXPECT_EQ(spans[1], d.spans[2]);
}

// Random spans of web-page text in Chinese and English: whatever the passes
// do, the result stays ordered and disjoint and every span is the trimmed
// document slice of its range.
TEST(MergeAdjacentSpansTest, PropertySpansStayTrimmedSlicesInOrder) {
  // The fixed seed makes each run build the same 400 documents, so a failure can be repeated.
  std::mt19937 rng(106);
  const std::string_view pieces[] = {"正文内容。", "Plain words. ", "![](http://a/b.png)", "[x](https://y)",
                                     "上一篇", "下一篇", "Related Articles", "\n", "\n\n", "› ", "crawl ",
                                     "transcript ", "videoId ", "### 您可能还感兴趣\n", "😀", "\u3000", "İ"};
  for (int round = 0; round < 400; ++round) {
    std::vector<std::string> span_texts;
    for (int n = 1 + rng() % 6; n > 0; --n) {
      std::string piece;
      for (int k = 1 + rng() % 8; k > 0; --k) piece += pieces[rng() % std::size(pieces)];
      const auto trimmed = trim_unicode_white_space(piece);
      // Blank pieces are left out, because the passes are given trimmed, non-empty spans here. A
      // round may end up with no span at all.
      if (!trimmed.empty()) span_texts.emplace_back(trimmed);
    }
    const auto d = doc(span_texts);
    const auto spans = merge_adjacent_spans(d.text, d.spans);
    ASSERT_LE(spans.size(), d.spans.size());
    std::size_t previous_end = 0;
    for (const auto& span : spans) {
      // Ranges may touch but not overlap.
      ASSERT_LE(previous_end, span.start) << d.text;
      ASSERT_LT(span.start, span.end);
      ASSERT_LE(span.end, d.text.size());
      EXPECT_FALSE(span.text.empty());
      // The slice is trimmed before comparing, since a cut can leave white space inside the range.
      // The checks above keep substr within the text.
      EXPECT_EQ(span.text, trim_unicode_white_space(std::string_view(d.text).substr(span.start, span.end - span.start)))
          << d.text;
      previous_end = span.end;
    }
  }
}

TEST(CutTrailingRecommendationsTest, CutsAtTheMarkerLine) {
  // Each span text sits after two spaces of the document; `line` is where
  // the cut line starts in the span text.
  const struct {
    std::string_view name;
    std::string span_text;
    // No value means that nothing but white space was left before the marker, so the whole span
    // goes.
    std::optional<std::string> kept;
    std::string_view line;
  } cases[] = {
      {"marker opens the span", "### Related articles\n- a", std::nullopt, ""},
      {"heading marker after a paragraph", "Paragraph one.\n\n### 您可能还感兴趣\n- 列表", "Paragraph one.",
       "### 您可能还感兴趣"},
      {"marker after a sentence on the first line", "A sentence. 上一篇 more", "A sentence.", "上一篇"},
      {"capitals", "Body text\nRELATED ARTICLES\n- x", "Body text", "RELATED"},
      {"earliest line wins", "Body\n下一篇 x\n以上内容有帮助吗", "Body", "下一篇"},
      {"no marker", "纯正文，没有标记。", "纯正文，没有标记。", ""},
      {"only white space before the marker", "\u3000\n上一篇", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    // The padding makes the span's range wider than its text, so an offset counted from the range
    // start instead of the text start would be two bytes off.
    const std::string document = "  " + c.span_text + "\n";
    const TextSpan span{c.span_text, 0, document.size()};
    const auto cut = cut_trailing_recommendations(document, span);
    // Stops on a mismatch, so that reading *c.kept below is valid whenever `cut` holds a span.
    ASSERT_EQ(cut.has_value(), c.kept.has_value()) << c.name;
    if (!cut) continue;
    EXPECT_EQ(cut->text, *c.kept) << c.name;
    EXPECT_EQ(cut->start, 0u);
    // Without a marker the range stays whole. For "Body text" before a capitals line, the marker
    // is at 10 in the span text and the end at 12. After a sentence on the same line, the end is
    // the marker itself, not the line start.
    EXPECT_EQ(cut->end, c.line.empty() ? document.size() : 2 + c.span_text.find(c.line)) << c.name;
  }
}

// Markers are words of ordinary prose too: only a line that is navigation
// (the marker opens it, follows a finished sentence, or shares the line
// with a link) is cut; a user's own sentence that mentions one is kept.
TEST(CutTrailingRecommendationsTest, OnlyNavigationLinesAreCut) {
  // The second line has a sentence end before its later marker, but other words stand between
  // them, so the marker does not count as following the sentence.
  const std::string note = "# 安装指南\n在上一篇文章中，我们介绍了如何安装服务器。本篇继续讲配置，以及如何在下一篇中讨论备份。";
  const std::string wiki = "Backups\nKeep three copies; see Related articles in the wiki for the rotation scheme, "
                           "and ask whether Was this helpful prompts belong in a manual.";
  const struct {
    std::string_view name;
    std::string span_text;
    // In the row with a prose mention first, the same marker occurs twice: the search has to pass
    // over the mention and go on to the navigation line.
    std::optional<std::string> kept;
  } cases[] = {
      {"prose that refers to the previous article", note, note},
      {"prose that names related articles", wiki, wiki},
      {"marker inside a later prose line", "Intro\nWe read 以上内容有帮助吗 aloud.", "Intro\nWe read 以上内容有帮助吗 aloud."},
      {"prose mention, then a real navigation line", "Body mentions 上一篇 here.\n上一篇：旧文", "Body mentions 上一篇 here."},
      {"bullet before the marker", "Body\n- 上一篇：旧文", "Body"},
      {"numbered item before the marker", "Body\n1. Related articles", "Body"},
      {"indented heading marker", "Body\n  ## 你可能还感兴趣\n- a", "Body"},
      {"link opening before the marker", "Body\n[下一篇](next.html)", "Body"},
      {"link on the marker's line", "Body\nRead on: 下一篇 http://x/next", "Body"},
      {"marker after a Chinese sentence", "正文到此结束。 上一篇：旧文", "正文到此结束。"},
      {"marker opening the span", "Was this helpful?\nYes / No", std::nullopt},
  };
  for (const auto& c : cases) {
    const TextSpan span{c.span_text, 0, c.span_text.size()};
    const auto cut = cut_trailing_recommendations(c.span_text, span);
    ASSERT_EQ(cut.has_value(), c.kept.has_value()) << c.name;
    if (cut) {
      EXPECT_EQ(cut->text, *c.kept) << c.name;
    }
  }
}

TEST(CutTrailingRecommendationsTest, PositionsSurviveLoweringThatChangesLength) {
  // U+0130 lowers to two characters (three bytes from two); the cut must
  // still land on the marker's own line in the original text.
  const std::string span_text = "İİİ text\n## Related Articles\nx";
  const TextSpan span{span_text, 0, span_text.size()};
  const auto cut = cut_trailing_recommendations(span_text, span);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->text, "İİİ text");
  // The heading starts at byte 12 here but at 15 in the lowered text. Byte 15 of the original is
  // the "R" of "Related", so an unmapped offset would leave "## " in the range.
  EXPECT_EQ(cut->end, span_text.find("##"));
}

// Pairs are taken over lowered characters after punctuation is dropped, so "Ab-c!" pairs b with c
// across the hyphen. A lone character stands for itself, and repeats collapse: "aaaa" has three
// equal pairs and one entry.
TEST(CharPairFingerprintTest, Pairs) {
  using Set = std::set<std::string>;
  const struct {
    std::string_view text;
    Set expected;
  } cases[] = {
      {"Ab-c!", {"ab", "bc"}},
      {"X", {"x"}},
      {"?!-", {}},
      {"", {}},
      {"ab", {"ab"}},
      {"中文中文", {"中文", "文中"}},
      {"Ⅻ𝐀1", {"ⅻ𝐀", "𝐀1"}},
      {"aaaa", {"aa"}},
      {"İx", {"i\u0307", "\u0307x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(char_pair_fingerprint(c.text), c.expected) << c.text;
}

TEST(UnicodeCaseTest, FullMappingAndOrigins) {
  EXPECT_EQ(lowercase_unicode("ÀB Σ İ"), "àb σ i\u0307");
  const auto lowered = lowercase_with_origins("Aİb");
  EXPECT_EQ(lowered.text, "ai\u0307b");
  // One entry per lowered byte, giving the start of its source character: the three bytes from
  // U+0130 all point to 1, and "b" points to 3.
  EXPECT_EQ(lowered.origin, (std::vector<std::size_t>{0, 1, 1, 1, 3}));
}

}  // namespace
}  // namespace ombrix::knowledge
