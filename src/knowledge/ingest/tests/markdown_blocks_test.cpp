/*
 * Follows Markdown through a round trip: the text is cut into labelled blocks, the blocks are
 * rendered for a prompt, a JSON object is picked out of an answer, and ranges of labels are turned
 * back into spans of the text. Offsets are bytes into the original string, so blocks and spans
 * have meaning only together with the text they came from. Tables of cases fix the individual
 * rules. Two randomised tests check that no content is lost or put out of order, one for the
 * blocks and one for the spans.
 */
#include "knowledge/ingest/markdown_blocks.h"

#include <gtest/gtest.h>

#include <random>

#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

std::vector<std::string> block_texts(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& block : segment_markdown_blocks(text)) out.push_back(block.text);
  return out;
}

using Texts = std::vector<std::string>;

// Some rules are looser than usual Markdown. A fence closes at a fence line even if that names a
// language, and front matter opened by "***" may close with "___". Unclosed fences and HTML run to
// the end of the text, but unclosed front matter shrinks to a lone break. After a blank line, two
// spaces of indent keep a list going and one space ends it.
TEST(SegmentMarkdownBlocksTest, BlockKinds) {
  const struct {
    std::string_view name;
    std::string text;
    Texts blocks;
  } cases[] = {
      {"front matter", "---\ntitle: x\ndate: y\n---\nBody", {"---\ntitle: x\ndate: y\n---", "Body"}},
      {"front matter closed by another form", "***\na: 1\n___\nBody", {"***\na: 1\n___", "Body"}},
      {"unclosed front matter is a break", "---\na\nb", {"---", "a\nb"}},
      {"unclosed fence", "p\n\n```\ncode\n\n# not heading", {"p", "```\ncode\n\n# not heading"}},
      {"fence closed by fence with language", "```\na\n```python\nafter", {"```\na\n```python", "after"}},
      {"tilde fence", "~~~\nx\n~~~\ny", {"~~~\nx\n~~~", "y"}},
      {"html runs to a closing line", "<video src=a></video>\ntext\n</div>\nafter",
       {"<video src=a></video>\ntext\n</div>", "after"}},
      {"unclosed html", "<div>\na\n\nb", {"<div>\na\n\nb"}},
      {"headings and breaks", "# A\npara\n## B\n---\n####### seven\n#nospace",
       {"# A", "para", "## B", "---", "####### seven\n#nospace"}},
      {"table with separator", "| a | b |\n|---|---|\n| 1 | 2 |\nafter", {"| a | b |\n|---|---|\n| 1 | 2 |", "after"}},
      {"single pipe is paragraph", "|\ntext", {"|\ntext"}},
      {"list with blank and indented line", "- a\n- b\n\n  more\nnext", {"- a\n- b\n\n  more", "next"}},
      {"list ended by one-space line", "1. a\n2) b\n\n x", {"1. a\n2) b", "x"}},
      {"list then heading", "* a\n# H", {"* a", "# H"}},
      {"paragraph stops at list", "text\n+ item", {"text", "+ item"}},
      {"crlf lines", "# 标题\r\n\r\n正文一\r\n正文二\r\n", {"# 标题", "正文一\r\n正文二"}},
      {"ideographic space is blank", "a\n\u3000\nb", {"a", "b"}},
      {"empty", "", {}},
      {"only blanks", " \n\t\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(block_texts(c.text), c.blocks) << c.name;
}

// By bytes, "# A\r\n" is 0 to 5, the blank "\r\n" 5 to 7, "para\n" 7 to 12 and the list starts at
// 12. Ends include the line break, although the block's text is trimmed, and the blank line
// between the first two blocks belongs to neither.
TEST(SegmentMarkdownBlocksTest, BoundsCoverWholeLines) {
  const std::string text = "# A\r\n\r\npara\n- x\n\n";
  const auto blocks = segment_markdown_blocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].id, "B001");
  EXPECT_EQ(blocks[0].start, 0u);
  EXPECT_EQ(blocks[0].end, 5u);
  EXPECT_EQ(blocks[1].start, 7u);
  EXPECT_EQ(blocks[1].end, 12u);
  EXPECT_EQ(blocks[2].start, 12u);
  EXPECT_EQ(blocks[2].end, text.size());  // trailing blank line taken into the list
}

// Three digits are a minimum width, not a limit: index 998 is B999 and index 999 is B1000. Labels
// therefore do not sort correctly as strings once there are a thousand blocks.
TEST(SegmentMarkdownBlocksTest, IdsWidenPastThreeDigits) {
  std::string text;
  for (int i = 0; i < 1200; ++i) text += "# h\n";
  const auto blocks = segment_markdown_blocks(text);
  ASSERT_EQ(blocks.size(), 1200u);
  EXPECT_EQ(blocks[0].id, "B001");
  EXPECT_EQ(blocks[98].id, "B099");
  EXPECT_EQ(blocks[998].id, "B999");
  EXPECT_EQ(blocks[999].id, "B1000");
  EXPECT_EQ(blocks[1199].id, "B1200");
}

// Random Markdown with CJK, astral characters and CR LF: blocks are ordered,
// disjoint, trimmed slices of whole lines, and lose no non-blank line.
TEST(SegmentMarkdownBlocksTest, PropertyBlocksPartitionTheText) {
  // The fixed seed repeats the same 500 texts on each run, so a failure can be reproduced.
  std::mt19937 rng(108);
  const std::string_view lines[] = {"", "   ", "# 标题", "## Head", "段落文字。", "plain text", "- 项目", "1. one",
                                    "  indented", "\tTab", "| a | b |", "|---|", "```", "~~~", "<div>", "</div>",
                                    "---", "***", "😀 𝄞", "\u3000", ">", "#", "2)x"};
  for (int round = 0; round < 500; ++round) {
    std::string text;
    for (int n = rng() % 20; n > 0; --n) {
      text += lines[rng() % std::size(lines)];
      text += rng() % 4 == 0 ? "\r\n" : "\n";
    }
    // About half the rounds add a last line without a line break, to exercise blocks that end at
    // the end of the text.
    if (rng() % 2) text += lines[rng() % std::size(lines)];
    const auto blocks = segment_markdown_blocks(text);
    std::size_t previous_end = 0;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
      const auto& b = blocks[i];
      // Equality is allowed because adjacent blocks touch; a gap may hold only blank lines, which
      // the scan below confirms.
      ASSERT_LE(previous_end, b.start) << text;
      ASSERT_LT(b.start, b.end);
      ASSERT_LE(b.end, text.size());
      EXPECT_TRUE(b.start == 0 || text[b.start - 1] == '\n');
      EXPECT_TRUE(b.end == text.size() || text[b.end - 1] == '\n');
      EXPECT_FALSE(b.text.empty());
      // Ties text to the offsets: the slice from start to end, once trimmed, must be the stored
      // text.
      EXPECT_EQ(b.text, trim_unicode_white_space(std::string_view(text).substr(b.start, b.end - b.start)));
      // Labels count from one and parse_block_id returns a zero-based index, so "B001" has to give
      // 0.
      EXPECT_EQ(parse_block_id(b.id), i);
      previous_end = b.end;
    }
    // Every non-blank line lies inside a block.
    std::size_t line_start = 0;
    while (line_start < text.size()) {
      auto feed = text.find('\n', line_start);
      // The end includes the line feed, to match how a block's end is counted. Otherwise the cover
      // check could not see a block that stops short of the line break.
      const auto line_end = feed == std::string::npos ? text.size() : feed + 1;
      if (!trim_unicode_white_space(std::string_view(text).substr(line_start, line_end - line_start)).empty()) {
        const bool covered = std::any_of(blocks.begin(), blocks.end(), [&](const MarkdownBlock& b) {
          return b.start <= line_start && line_end <= b.end;
        });
        EXPECT_TRUE(covered) << "line at " << line_start << " of " << text;
      }
      line_start = line_end;
    }
  }
}

// "中文😀" is ten bytes but renders as chars=3, since characters are counted. Blocks are separated by
// a blank line, with none after the last.
TEST(RenderBlocksForPromptTest, LabelsAndCharacterCounts) {
  const std::vector<MarkdownBlock> blocks = {{"B001", "Intro", 0, 5}, {"B002", "中文😀", 6, 16}};
  EXPECT_EQ(render_blocks_for_prompt(blocks), "[B001] chars=5\nIntro\n\n[B002] chars=3\n中文😀");
  EXPECT_EQ(render_blocks_for_prompt({}), "");
}

// Text around the braces is dropped, with or without a fence. If there is no opening brace
// followed by a closing one, the trimmed answer comes back, less its fence: "} backwards {" is
// unchanged, and the fenced "nothing" loses its marks.
TEST(ExtractJsonObjectTextTest, FindsTheObject) {
  const struct {
    std::string_view answer, expected;
  } cases[] = {
      {"```json\n{\"chunks\":[]}\n```", "{\"chunks\":[]}"},
      {"```\n{\"a\":1}\n```\ntrailing", "{\"a\":1}"},
      {"```json {\"a\":1}```", "{\"a\":1}"},
      {"Here you go: {\"a\":{\"b\":2}} hope it helps", "{\"a\":{\"b\":2}}"},
      {"  no braces here \n", "no braces here"},
      {"} backwards {", "} backwards {"},
      {"```JSON\n{\"a\":1}\n```", "{\"a\":1}"},
      {"```json\nnothing\n```", "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_json_object_text(c.answer), c.expected) << c.answer;
}

// Accepts either case of the letter, outer spaces, a plus sign and leading zeros, then subtracts
// one: " B003 " gives 2. B0 is refused, as no index lies before the first block. The largest
// 64-bit number still parses, while the next one overflows and is refused instead of wrapping
// round.
TEST(ParseBlockIdTest, Labels) {
  const struct {
    std::string_view label;
    std::optional<std::size_t> index;
  } cases[] = {
      {"b3", 2},           {" B003 ", 2},         {"B+3", 2},         {"B007", 6},
      {"B1", 0},           {"B0", std::nullopt},  {"B-1", std::nullopt}, {"3", std::nullopt},
      {"Block3", std::nullopt}, {"B", std::nullopt}, {"B+", std::nullopt}, {"B 3", std::nullopt},
      {"B18446744073709551615", 18446744073709551614u}, {"B18446744073709551616", std::nullopt},
      {"B3x", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_block_id(c.label), c.index) << c.label;
}

// Fills the caller's string because the offsets of the returned blocks refer to it, and
// block_range_spans needs both. The check is an EXPECT since a fatal ASSERT cannot be used in a
// function that returns a value.
std::vector<MarkdownBlock> six_blocks(std::string& text) {
  text = "one\n\ntwo\n\nthree\n\nfour\n\nfive\n\nsix\n";
  auto blocks = segment_markdown_blocks(text);
  EXPECT_EQ(blocks.size(), 6u);
  return blocks;
}

Texts span_texts(const std::vector<TextSpan>& spans) {
  Texts out;
  for (const auto& span : spans) out.push_back(span.text);
  return out;
}

// Spans come out in text order whatever the ranges say. With B001-B003 and then B002-B005, the
// second range is moved up to start at block 4, giving 1-3 and 4-5, and the uncovered block 6
// becomes a span of its own.
TEST(BlockRangeSpansTest, ClampsOverlapsAndFillsGaps) {
  std::string text;
  const auto blocks = six_blocks(text);
  const struct {
    std::string_view name;
    std::vector<BlockLabelRange> boundaries;
    Texts spans;
  } cases[] = {
      {"overlap clamped, tail kept", {{"B001", "B003"}, {"B002", "B005"}},
       {"one\n\ntwo\n\nthree", "four\n\nfive", "six"}},
      {"gap before", {{"B004", "B006"}}, {"one\n\ntwo\n\nthree", "four\n\nfive\n\nsix"}},
      {"reversed skipped", {{"B003", "B002"}}, {"one\n\ntwo\n\nthree\n\nfour\n\nfive\n\nsix"}},
      {"start beyond the end collapses", {{"B001", "B001"}, {"B009", "B012"}},
       {"one", "two\n\nthree\n\nfour\n\nfive", "six"}},
      {"unparsable labels", {{"x", "y"}, {"B0", "B2"}}, {"one\n\ntwo\n\nthree\n\nfour\n\nfive\n\nsix"}},
      {"later boundaries ignored", {{"B001", "B006"}, {"B001", "B002"}},
       {"one\n\ntwo\n\nthree\n\nfour\n\nfive\n\nsix"}},
      {"repeat of covered range clamps to next", {{"B001", "B002"}, {"B001", "B002"}, {"B001", "B004"}},
       {"one\n\ntwo", "three\n\nfour", "five\n\nsix"}},
  };
  // More traces: after B001-B001, the range B009-B012 is pulled back to block 6, and blocks 2-5
  // fill the gap. A repeated B001-B002 would have to start at 3 and end at 2, so it adds nothing,
  // and the following B001-B004 becomes 3-4.
  for (const auto& c : cases) EXPECT_EQ(span_texts(block_range_spans(text, blocks, c.boundaries)), c.spans) << c.name;
  // Without blocks there is nothing to cover, so even a well-formed range gives no span.
  EXPECT_TRUE(block_range_spans("", {}, {{"B001", "B002"}}).empty());
}

TEST(BlockRangeSpansTest, PropertyNeverLosesOrReordersBlocks) {
  std::mt19937 rng(1108);
  std::string text;
  const auto blocks = six_blocks(text);
  for (int round = 0; round < 500; ++round) {
    std::vector<BlockLabelRange> boundaries;
    for (int n = rng() % 5; n > 0; --n) {
      // Numbers run from 0 to 8 against six blocks, so the ranges include the unparsable zero,
      // labels past the end and reversed pairs. The lower-case "b" also checks that case is
      // ignored.
      boundaries.push_back({"B" + std::to_string(rng() % 9), "b" + std::to_string(rng() % 9)});
    }
    const auto spans = block_range_spans(text, blocks, boundaries);
    std::size_t previous_end = 0;
    for (const auto& span : spans) {
      EXPECT_LE(previous_end, span.start);
      previous_end = span.end;
    }
    for (const auto& block : blocks) {
      // A block must lie whole inside a single span; being split between two neighbours would not
      // count.
      const bool covered = std::any_of(spans.begin(), spans.end(), [&](const TextSpan& s) {
        return s.start <= block.start && block.end <= s.end;
      });
      EXPECT_TRUE(covered) << block.id;
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
