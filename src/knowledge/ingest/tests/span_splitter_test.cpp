// The local splitter: break rules, the cut loop, the small-section merge,
// the model's block ranges as spans, and random documents.

#include "knowledge/ingest/span_splitter.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

// The count is of units, not bytes: 1000 times "中" is 3000 bytes but 1000 characters.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Gives lengths in characters, the unit of the splitter's limits, whereas the start and end of a
// span are byte offsets.
std::vector<std::size_t> span_chars(const std::vector<TextSpan>& spans) {
  std::vector<std::size_t> out;
  for (const auto& span : spans) out.push_back(count_chars(span.text));
  return out;
}

// Positions are byte offsets, so the mark after a Chinese character is at 3. An ASCII mark ends a
// sentence only before white space or the end of the text, which keeps 3.14 whole. The full-width
// marks need nothing after them, and commas of either sort never count. The no-break space literal
// is split in two because the b would otherwise be read as part of the hex escape.
TEST(BreakRulesTest, SentenceEnds) {
  const struct {
    std::string_view text;
    std::size_t position;
    bool expected;
  } cases[] = {
      {"a. b", 1, true},        {"a.", 1, true},           {"a.\nb", 1, true},     {"wait!\tyes", 4, true},
      {"why? no", 3, true},     {"x; y", 1, true},         {"3.14", 1, false},     {"a.b", 1, false},
      {"x;y", 1, false},        {"a, b", 1, false},        {"a.\xC2\xA0" "b", 1, true},  // no-break space
      {"中。文", 3, true},      {"好！x", 3, true},        {"吗？", 3, true},      {"甲；乙", 3, true},
      {"中，文", 3, false},     {"a", 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_sentence_end(c.text, c.position), c.expected) << c.text;
}

// The position is that of the line feed, and the line after it decides. A # needs no space behind
// it, but a list mark needs a real space: a tab after "1." does not count, nor does an indented
// number. A rule must have exactly three marks, so "----" opens nothing, and a line feed at the
// end of the text has no line to open.
TEST(BreakRulesTest, StructuralBreaksAreLineFeedsOpeningABlock) {
  const struct {
    std::string_view text;
    bool expected;
  } cases[] = {
      {"a\n\nb", true},       {"a\n#b", true},      {"a\n# b", true},     {"a\n- x", true},   {"a\n* x", true},
      {"a\n+ x", true},       {"a\n---\nb", true},  {"a\n***", true},     {"a\n___\r\nb", true},
      {"a\n12. x", true},     {"a\n1) x", true},    {"a\n-x", false},     {"a\n----", false}, {"a\n1.x", false},
      {"a\n1.\tx", false},    {"a\n 1. x", false},  {"a\n\r\nb", false},  {"a\n", false},     {"a\nb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_structural_break(c.text, 1), c.expected) << c.text;
  EXPECT_FALSE(is_structural_break("ab\n\n", 0)) << "only a line feed can start a break";
}

// Only the first line of the text is judged, with the spaces around it and a carriage return at
// its end ignored. That is why "x\n---" fails although its second line is a rule.
TEST(BreakRulesTest, ThematicBreakLines) {
  const struct {
    std::string_view text;
    bool expected;
  } cases[] = {
      {"---", true},     {"  ***  ", true}, {"___\r\nrest", true}, {"---\nrest", true}, {"----", false},
      {"- - -", false},  {"--", false},     {"", false},           {"x\n---", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_thematic_break_line(c.text), c.expected) << c.text;
}

// The budget is 1200 characters, counted after leading white space. A blank line wins over a
// sentence end that lies closer to the limit: with breaks at 900 and 1102, the cut is at 900. In
// the row with 250 letters the break comes too early, so the first span takes 250 + 2 + 948
// characters and leaves 552. Tails below 500 then fold back, which turns 1200 + 100 into one span
// of 1300.
TEST(SplitLocalSpansTest, CutsAtTheBestBreak) {
  const struct {
    std::string name;
    std::string text;
    std::vector<std::size_t> chars;
  } cases[] = {
      {"empty", "", {}},
      {"white space only", "  \n\t \r\n\xE3\x80\x80", {}},
      {"exactly 1200 after leading white space", "\n  " + repeat("a", 1200), {1200}},
      {"1201 without breaks: the 1-character tail folds back", repeat("a", 1201), {1201}},
      {"1300 without breaks", repeat("x", 1300), {1300}},
      {"blank line at 900 beats a nearer sentence end",
       repeat("a", 900) + "\n\n" + repeat("b", 200) + ". " + repeat("b", 800), {900, 1002}},
      {"a blank line in the first 300 characters is not used",
       repeat("a", 250) + "\n\n" + repeat("b", 1500), {1200, 552}},
      {"a break beyond the limit lengthens the span", repeat("a", 1350) + "\n\n" + repeat("b", 700), {1350, 700}},
      {"Chinese is cut after the ideographic full stop", repeat("中", 1000) + "。" + repeat("文", 800), {1001, 800}},
      {"a short tail folds into a long span", repeat("a", 1400) + "\n\n" + repeat("b", 450), {1852}},
      {"astral characters count once", repeat("😀", 1300), {1300}},
  };
  for (const auto& c : cases) {
    const auto spans = split_local_spans(c.text);
    EXPECT_EQ(span_chars(spans), c.chars) << c.name;
  }
}

TEST(SplitLocalSpansTest, SpansKeepTheBoundsOfTheirCuts) {
  // The letters a fill bytes 2 to 902, the two line feeds follow, and the letters b run from 904
  // to 1604, with one more line feed making the size 1605.
  const std::string text = "  " + repeat("a", 900) + "\n\n" + repeat("b", 700) + "\n";
  const auto spans = split_local_spans(text);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].start, 2u);
  EXPECT_EQ(spans[0].end, 902u) << "the cut falls before the blank line's line feed";
  EXPECT_EQ(spans[1].start, 904u);
  EXPECT_EQ(spans[1].end, text.size()) << "the last cut keeps its trailing line feed in range";
  // The text is trimmed although the range is not, so a caller must not expect the two to have the
  // same length at the end of a span.
  EXPECT_EQ(spans[1].text, repeat("b", 700));
}

// The cases work out to a window of 600 characters and a smallest remainder of 150, a quarter of
// it. In the first row the cut falls at 100 + 2 + 498, which leaves 400. A run of 700 would leave
// 100 after a cut at 600, so it is halved into 350 and 350. The break at 620 of 661 would leave 40
// and is passed over for the middle, giving 331 and 330. The break at 400 of 621 leaves 220 and is
// kept.
TEST(SplitSpanToLimitTest, PiecesOfTheRange) {
  const struct {
    std::string name;
    std::string text;
    std::vector<std::size_t> chars;
  } cases[] = {
      {"a blank line in the first 150 characters is ignored",
       repeat("中", 100) + "\n\n" + repeat("文", 898), {600, 400}},
      {"else the first white space within 300 after the limit",
       repeat("中", 100) + "\n\n" + repeat("文", 598) + " " + repeat("字", 299), {700, 299}},
      {"a sentence end before the limit", repeat("a", 400) + ". " + repeat("b", 500), {401, 500}},
      {"white space only", " \n\t ", {}},
      // A cut that would leave a few characters alone moves to the middle.
      {"a sentence end just before the end", repeat("a", 640) + ". " + "The end.", {325, 325}},
      {"a run without breaks", repeat("中", 700), {350, 350}},
      {"a break after the middle is taken", repeat("a", 400) + " " + repeat("b", 220), {400, 220}},
      {"a forward break that would leave a sliver is passed over",
       repeat("x", 620) + " " + repeat("y", 40), {331, 330}},
      {"a range shorter than a quarter is one piece", "Short.", {6}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(span_chars(split_span_to_limit(c.text, 0, c.text.size(), kLevelTwoWindowChars)), c.chars) << c.name;
  }
}

TEST(SplitSpanToLimitTest, NeverReachesBeyondTheRange) {
  // The letters a fill bytes 2 to 800 and the only inner space is at 800. With the range ending at
  // 760, the first cut falls at 2 + 600, and the rest of 158 characters is just long enough not to
  // move the cut to the middle.
  const std::string text = "  " + repeat("a", 798) + " " + repeat("z", 100);
  const auto pieces = split_span_to_limit(text, 0, 760, kLevelTwoWindowChars);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].start, 2u);
  EXPECT_EQ(pieces[0].end, 602u) << "the forward break at 801 lies outside the range";
  EXPECT_EQ(pieces[1].start, 602u);
  EXPECT_EQ(pieces[1].end, 760u);
  // A reversed range and a range past the end both give no pieces; neither is clamped to something
  // usable.
  EXPECT_TRUE(split_span_to_limit(text, 10, 5, 600).empty());
  EXPECT_TRUE(split_span_to_limit(text, 0, text.size() + 1, 600).empty());
}

// Paragraphs of the given lengths, a blank line apart, each its own span.
struct Paragraphs {
  std::string text;
  std::vector<TextSpan> spans;
};

Paragraphs paragraphs(const std::vector<std::size_t>& lengths) {
  Paragraphs out;
  for (const auto length : lengths) {
    // The separator lies between the spans and belongs to none of them, but it counts once they
    // are merged.
    if (!out.text.empty()) out.text += "\n\n";
    const auto start = out.text.size();
    out.text += repeat("p", length);
    out.spans.push_back({repeat("p", length), start, out.text.size()});
  }
  return out;
}

// A span under 500 characters joins the one before it, and the blank line between them is counted:
// 600 + 2 + 100 + 2 + 100 makes 804. At 500 a span stands alone, so 1400 and 499 become 1901 while
// 1400 and 500 stay apart.
TEST(MergeSmallSectionsTest, JoinsSmallSpansAndFoldsAShortTail) {
  const struct {
    std::vector<std::size_t> lengths;
    std::vector<std::size_t> merged_chars;
  } cases[] = {
      {{600, 100, 100}, {804}},
      {{100, 600}, {100, 600}},  // a small first span has nothing to join
      {{1000, 499, 1000}, {1501, 1000}},
      {{1000, 501, 1000}, {1000, 501, 1000}},
      {{1400, 450}, {1852}},  // no size check for the tail
      {{1400, 499}, {1901}},
      {{1400, 500}, {1400, 500}},
      {{300}, {300}},
  };
  for (const auto& c : cases) {
    const auto input = paragraphs(c.lengths);
    const auto merged = merge_small_sections(input.text, input.spans);
    EXPECT_EQ(span_chars(merged), c.merged_chars) << ::testing::PrintToString(c.lengths);
    // The merged text must be cut anew from the document. Putting the texts of the parts together
    // would lose the blank lines between them.
    for (const auto& span : merged) {
      EXPECT_EQ(span.text, std::string(trim_unicode_white_space(
                               std::string_view(input.text).substr(span.start, span.end - span.start))));
    }
  }
}

// Six prose blocks of more than 1500 characters, so the merges keep them apart.
struct SixBlocks {
  std::string text;
  std::vector<MarkdownBlock> blocks;
};

SixBlocks six_blocks() {
  SixBlocks out;
  // A letter and a space, 800 times over, make 1599 characters once trimmed, and the blank line
  // ends the block.
  for (int i = 0; i < 6; ++i) out.text += repeat(std::string(1, static_cast<char>('a' + i)) + " ", 800) + "\n\n";
  out.blocks = segment_markdown_blocks(out.text);
  return out;
}

// Ranges are taken in order, and blocks that no range names form spans of their own, so no text is
// lost. A range that starts inside an earlier one begins after it: 1 to 5 and then 3 to 6 leaves
// just block 6. Labels past the end mean the last block, so B009 to B012 becomes 6 to 6 with 1 to
// 5 as the gap. Ranges that are reversed or unreadable are dropped, and with none left the whole
// document is one span, not split again by size.
TEST(SpansFromBoundariesTest, RangesBecomeSpans) {
  const auto doc = six_blocks();
  ASSERT_EQ(doc.blocks.size(), 6u);
  const struct {
    std::string name;
    std::vector<BlockLabelRange> ranges;
    std::vector<std::pair<int, int>> expected;  // first and last block of each span, from 1
  } cases[] = {
      {"gaps become spans", {{"B001", "B002"}, {"B005", "B006"}}, {{1, 2}, {3, 4}, {5, 6}}},
      {"overlaps are clamped", {{"B001", "B005"}, {"B003", "B006"}}, {{1, 5}, {6, 6}}},
      {"beyond the end", {{"B009", "B012"}}, {{1, 5}, {6, 6}}},
      {"reversed range ignored", {{"B004", "B002"}}, {{1, 6}}},
      {"no ranges", {}, {{1, 6}}},
      {"unreadable labels", {{"B0", "block3"}, {"[B001]", "B2"}}, {{1, 6}}},
      {"lenient labels", {{" b1 ", "B+2"}}, {{1, 2}, {3, 6}}},
  };
  for (const auto& c : cases) {
    const auto spans = spans_from_boundaries(doc.text, doc.blocks, c.ranges);
    ASSERT_EQ(spans.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      // The table counts blocks from 1, as the labels do, while the vector counts from 0. The
      // bounds must be those of the blocks themselves.
      EXPECT_EQ(spans[i].start, doc.blocks[c.expected[i].first - 1].start) << c.name << " span " << i;
      EXPECT_EQ(spans[i].end, doc.blocks[c.expected[i].second - 1].end) << c.name << " span " << i;
    }
  }
}

TEST(SpansFromBoundariesTest, SmallRangesAreMergedAndNoBlocksFallBackToTheLocalSplit) {
  const std::string text = "# Title\n\nFirst paragraph.\n\nSecond paragraph.\n";
  const auto blocks = segment_markdown_blocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  // Each block gets a range of its own, yet all three are far below the size for standing alone,
  // so the merge joins them into one span.
  const auto spans = spans_from_boundaries(text, blocks, {{"B001", "B001"}, {"B002", "B002"}, {"B003", "B003"}});
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text, "# Title\n\nFirst paragraph.\n\nSecond paragraph.");

  // With no blocks, the labels have nothing to name and the ranges have no effect. 1300 letters
  // come back as one span, as in the local split.
  const std::string prose = repeat("z", 1300);
  EXPECT_EQ(span_chars(spans_from_boundaries(prose, {}, {{"B001", "B002"}})), std::vector<std::size_t>{1300});
}

// Random Markdown of Latin, CJK and astral words, headings, lists, sentence
// marks, CR LF and blank lines.
std::string random_markdown(std::mt19937& rng) {
  static const std::vector<std::string> words = {
      "alpha", "beta", "数据", "中文字符", "😀", "𝒜𝒷", "x", "3.14", "段落", "ok.", "好。", "问？", "\xE3\x80\x80"};
  // The repeated entries act as weights: three in ten paragraphs open with no mark, and below,
  // three in ten words are followed by a plain space.
  static const std::vector<std::string> openers = {"", "", "", "# ", "## ", "- ", "* ", "1. ", "2) ", "---\n"};
  static const std::vector<std::string> joints = {" ", " ", " ", "", "\n", "\r\n", "\n\n", "\t", ". ", "。"};
  std::string text;
  // The count may be 0, so the empty document is tested too.
  const auto paragraph_count = std::uniform_int_distribution<int>(0, 14)(rng);
  for (int p = 0; p < paragraph_count; ++p) {
    text += openers[std::uniform_int_distribution<std::size_t>(0, openers.size() - 1)(rng)];
    const auto word_count = std::uniform_int_distribution<int>(1, 400)(rng);
    for (int w = 0; w < word_count; ++w) {
      text += words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
      text += joints[std::uniform_int_distribution<std::size_t>(0, joints.size() - 1)(rng)];
    }
    text += std::uniform_int_distribution<int>(0, 1)(rng) ? "\n\n" : "\r\n\r\n";
  }
  return text;
}

// A UTF-8 byte of the form 10xxxxxx continues a character, so any other byte starts one. The end
// of the text counts as a boundary, and anything beyond it does not.
bool on_char_boundary(std::string_view text, std::size_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

// Spans in order, apart, on character boundaries, each the trimmed slice of
// its range, and together covering every non-white-space character of
// [from, to).
void expect_sound_spans(std::string_view text, std::size_t from, std::size_t to, const std::vector<TextSpan>& spans,
                        std::size_t max_chars, const std::string& context) {
  std::vector<bool> covered(text.size(), false);
  // Starting from the lower bound holds the first span to the range as well. The check below lets
  // spans touch but not overlap.
  std::size_t previous_end = from;
  for (const auto& span : spans) {
    ASSERT_LE(previous_end, span.start) << context;
    ASSERT_LT(span.start, span.end) << context;
    ASSERT_LE(span.end, to) << context;
    // This has to pass before the text is compared, because a cut inside a character would make
    // both the trimming and the count of characters meaningless.
    ASSERT_TRUE(on_char_boundary(text, span.start) && on_char_boundary(text, span.end)) << context;
    EXPECT_EQ(span.text, trim_unicode_white_space(text.substr(span.start, span.end - span.start))) << context;
    EXPECT_LE(count_chars(span.text), max_chars) << context;
    for (auto i = span.start; i < span.end; ++i) covered[i] = true;
    previous_end = span.end;
  }
  for (std::size_t i = from; i < to;) {
    std::size_t next = i;
    // The decoder moves next past the character it reads. White space may lie between spans, so
    // only other characters have to be covered.
    const auto scalar = decode_utf8_at(text, next);
    ASSERT_TRUE(scalar) << context;
    if (!is_unicode_white_space(*scalar)) {
      // Looking at the first byte is enough, since the spans were shown above to start and end on
      // character boundaries.
      ASSERT_TRUE(covered[i]) << context << " character at " << i;
    }
    i = next;
  }
}

TEST(SplitterPropertyTest, RandomDocumentsSplitSoundly) {
  // The seed fixes the engine's numbers, but standard libraries may turn them into distributions
  // differently. The round named in a failure can be repeated only with the same library.
  std::mt19937 rng(7105);
  for (int round = 0; round < 200; ++round) {
    const auto text = random_markdown(rng);
    const auto context = "round " + std::to_string(round);
    const auto sections = split_local_spans(text);
    // A cut may reach 300 past its budget, the small merges fold up to
    // 1500 + 499, and the chrome passes join up to 3000.
    expect_sound_spans(text, 0, text.size(), sections, 3000, context);
    for (const auto& section : sections) {
      // The second split works on the range of each section within the full text, so its offsets
      // can be checked against the same document.
      const auto pieces = split_span_to_limit(text, section.start, section.end, kLevelTwoWindowChars);
      // 900 is the window of 600 plus the 300 characters that a forward break may reach past it.
      expect_sound_spans(text, section.start, section.end, pieces, 900, context + " pieces");
      for (const auto& piece : pieces) {
        // Pieces differ from sections here: a section's range may include white space at its end,
        // while the range of a piece must match its text exactly.
        EXPECT_EQ(piece.text, text.substr(piece.start, piece.end - piece.start)) << "pieces have trimmed bounds";
        // A single piece may be as short as its section. The lower limit holds only where a cut
        // was made.
        if (pieces.size() > 1) {
          EXPECT_GE(count_chars(piece.text), kLevelTwoWindowChars / 4) << context << " sliver";
        }
      }
    }
  }
}

TEST(SplitterPropertyTest, RandomModelRangesNeverLoseText) {
  std::mt19937 rng(7108);
  for (int round = 0; round < 100; ++round) {
    const auto text = random_markdown(rng);
    const auto blocks = segment_markdown_blocks(text);
    std::vector<BlockLabelRange> ranges;
    const auto count = std::uniform_int_distribution<int>(0, 6)(rng);
    for (int i = 0; i < count; ++i) {
      // The labels run from B0 to B20 and each is drawn on its own, so ranges may be reversed,
      // overlap or name blocks beyond the last one.
      const auto label = [&] { return "B" + std::to_string(std::uniform_int_distribution<int>(0, 20)(rng)); };
      ranges.push_back({label(), label()});
    }
    // The checks that follow use the size in bytes as the limit in characters. A text never has
    // more characters than bytes, so that limit cannot fail.
    const auto spans = spans_from_boundaries(text, blocks, ranges);
    // A model range may cover the whole document, so no size bound here.
    expect_sound_spans(text, 0, text.size(), spans, text.size(), "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace ombrix::knowledge
