// Chunk ids and the fixed character windows used without a chat model.

#include "knowledge/ingest/char_chunking.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <string>

#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// A text of `chars` distinct-looking characters, so that no two windows
// share their text by accident.
std::string numbered_text(std::size_t chars) {
  std::string out;
  for (std::size_t i = 0; out.size() < chars; ++i) out += std::to_string(i % 10);
  return out;
}

TEST(MakeChunkIdTest, LevelIndexAndDigestPrefix) {
  const struct {
    std::uint32_t level;
    std::size_t index;
    std::string_view text;
    std::string_view id;
  } cases[] = {
      {2, 0, "abc", "l2-0-ba7816bf8f01"},
      {1, 0, "", "l1-0-e3b0c44298fc"},
      {3, 17, "abc", "l3-17-ba7816bf8f01"},
      {1, 18446744073709551615u, "abc", "l1-18446744073709551615-ba7816bf8f01"},
      {2, 5, "中文", "l2-5-72726d8818f6"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_chunk_id(c.level, c.index, c.text), c.id) << c.text;
}

TEST(CharWindowsTest, CountsCharactersAndSkipsBlankWindows) {
  const struct {
    std::string name;
    std::string text;
    std::size_t window;
    std::vector<std::size_t> chars;
  } cases[] = {
      {"empty", "", 1200, {}},
      {"1300 characters share the last two windows", repeat("a", 1300), 1200, {650, 650}},
      {"a blank last window is left out", repeat("a", 1200) + repeat(" ", 100), 1200, {1200}},
      {"a blank window in the middle is left out", "ab  \n\tcd", 2, {2, 2}},
      {"windows are not trimmed", " a  b ", 3, {3, 3}},
      {"Chinese counts per character", repeat("中", 1200), 1200, {1200}},
      {"astral characters count once", repeat("😀", 601), 600, {301, 300}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> chars;
    std::string joined;
    for (const auto window : char_windows(c.text, c.window)) {
      chars.push_back(count_chars(window));
      joined += window;
    }
    EXPECT_EQ(chars, c.chars) << c.name;
    if (c.name == "windows are not trimmed") {
      EXPECT_EQ(joined, c.text);
    }
  }
}

TEST(CharChunkRecordsTest, ThreeLevelsInBuildOrder) {
  // 2500 characters: two level-1 windows would leave 100 at the end, so
  // the last 1300 are shared; each 650 shares its level-2 and level-3
  // windows the same way.
  const auto records = build_char_chunk_records(numbered_text(2500));
  ASSERT_EQ(records.size(), 21u);
  std::vector<std::pair<std::uint32_t, std::size_t>> shape;
  for (const auto& record : records) shape.emplace_back(record.level, count_chars(record.text));
  const std::vector<std::pair<std::uint32_t, std::size_t>> expected = {
      {1, 1200}, {2, 600}, {3, 300}, {3, 300}, {2, 600}, {3, 300}, {3, 300},
      {1, 650},  {2, 325}, {3, 163}, {3, 162}, {2, 325}, {3, 163}, {3, 162},
      {1, 650},  {2, 325}, {3, 163}, {3, 162}, {2, 325}, {3, 163}, {3, 162}};
  EXPECT_EQ(shape, expected);

  std::string parent_of_level[4];
  std::string parent_text_of_level[4];
  for (const auto& record : records) {
    EXPECT_TRUE(record.tags.empty());
    EXPECT_FALSE(record.source_locator);
    if (record.level == 1) {
      EXPECT_FALSE(record.parent_chunk_id);
    } else {
      EXPECT_EQ(record.parent_chunk_id, parent_of_level[record.level - 1]) << record.chunk_id;
      EXPECT_TRUE(parent_text_of_level[record.level - 1].find(record.text) != std::string::npos)
          << "a child lies in its parent";
    }
    parent_of_level[record.level] = record.chunk_id;
    parent_text_of_level[record.level] = record.text;
  }
  EXPECT_EQ(records[7].chunk_id, make_chunk_id(1, 1, records[7].text));
  EXPECT_EQ(records[8].chunk_id, make_chunk_id(2, 2, records[8].text)) << "level-2 indexes run over the document";
  EXPECT_EQ(records[16].chunk_id, make_chunk_id(3, 8, records[16].text));

  const auto [parents, leaves] = partition_blocks_by_kind(numbered_text(2500));
  EXPECT_EQ(parents.size(), 9u);
  EXPECT_EQ(leaves.size(), 12u);
  EXPECT_EQ(parents[1].parent_chunk_id, parents[0].chunk_id);
  EXPECT_EQ(leaves[0].parent_chunk_id, parents[1].chunk_id);
}

TEST(CharChunkRecordsTest, ExactlyOneLevelOneWindow) {
  const auto [parents, leaves] = partition_blocks_by_kind(repeat("中", 1200));
  EXPECT_EQ(parents.size(), 3u);
  EXPECT_EQ(leaves.size(), 4u);
  const auto [no_parents, no_leaves] = partition_blocks_by_kind("");
  EXPECT_TRUE(no_parents.empty());
  EXPECT_TRUE(no_leaves.empty());
}

// The index writer keys chunks by id: two chunks with one id would overwrite
// each other and orphan the children of the first.
TEST(CharChunkRecordsTest, RepeatedTextNeverSharesAnId) {
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"the same 1200 characters twice", repeat(numbered_text(1200), 2)},
      {"one character throughout", repeat("a", 5000)},
      {"repeated Chinese", repeat("重复的句子。", 900)},
  };
  for (const auto& c : cases) {
    std::set<std::string> ids;
    const auto records = build_char_chunk_records(c.text);
    for (const auto& record : records) EXPECT_TRUE(ids.insert(record.chunk_id).second) << c.name << " " << record.chunk_id;
  }
}

std::string without_white_space(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ' && c != '\n') out += c;
  }
  return out;
}

// Windows that end early at a word boundary must still tile their parent:
// every non-blank character once, in order, at every level, and no window
// over its count.
TEST(CharChunkRecordsTest, PropertyEveryLevelTilesItsParentWithinItsCount) {
  std::mt19937 rng(7103);
  const std::vector<std::string> units = {"a", "b7", "中", "😀", " ", "\n", "é", "  \n\n  ", "。", "word "};
  for (int round = 0; round < 100; ++round) {
    std::string text;
    const auto length = std::uniform_int_distribution<int>(0, 3000)(rng);
    for (int i = 0; i < length; ++i) text += units[std::uniform_int_distribution<std::size_t>(0, units.size() - 1)(rng)];
    const auto records = build_char_chunk_records(text);
    std::map<std::string, std::string> text_of;
    std::map<std::string, std::string> children_of;
    std::map<std::string, std::vector<std::size_t>> child_chars;
    std::string level_one;
    std::vector<std::size_t> level_one_chars;
    for (const auto& record : records) {
      const std::size_t window = record.level == 1 ? 1200u : record.level == 2 ? 600u : 300u;
      EXPECT_LE(count_chars(record.text), window);
      text_of[record.chunk_id] = record.text;
      if (record.parent_chunk_id) {
        children_of[*record.parent_chunk_id] += record.text;
        child_chars[*record.parent_chunk_id].push_back(count_chars(record.text) * 4 / window);
      }
      if (record.level == 1) {
        level_one += record.text;
        level_one_chars.push_back(count_chars(record.text) * 4 / 1200);
      }
    }
    EXPECT_EQ(without_white_space(level_one), without_white_space(text)) << "round " << round;
    for (const auto& [parent, children] : children_of) {
      EXPECT_EQ(without_white_space(children), without_white_space(text_of[parent])) << "round " << round;
    }
    // Quarters of a window: 0 is a sliver, allowed only as the whole text.
    child_chars["document"] = level_one_chars;
    for (const auto& [parent, quarters] : child_chars) {
      if (quarters.size() < 2) continue;
      for (const auto quarter : quarters) EXPECT_GE(quarter, 1u) << "round " << round << " under " << parent;
    }
  }
}

// A window ends where a word ends when one lies within 64 characters before
// its count; a CJK character is a word of its own; a run with no boundary
// is still cut at the count.
TEST(CharWindowsTest, WindowsEndAtAWordBoundaryNearTheirCount) {
  const struct {
    std::string name;
    std::string text;
    std::vector<std::string> windows;
  } cases[] = {
      {"word across the count", repeat("a", 290) + " zq1k22x669648 tail", {repeat("a", 290) + " ", "zq1k22x669648 tail"}},
      {"number with a point", repeat("x", 295) + " 3.14159", {repeat("x", 295) + " ", "3.14159"}},
      {"Chinese before a Latin word", repeat("中", 296) + "Token9 next", {repeat("中", 296), "Token9 next"}},
      {"boundary out of reach", repeat("a", 200) + " " + repeat("b", 150), {repeat("a", 200) + " " + repeat("b", 99),
                                                                            repeat("b", 51)}},
      {"no boundary at all", repeat("c", 350), {repeat("c", 300), repeat("c", 50)}},
      {"count already at a boundary", repeat("d", 300) + " e", {repeat("d", 300), " e"}},
  };
  // A long tail keeps the end of the text out of reach, so each first
  // window ends where its word does.
  const std::string tail = " " + repeat("t", 400);
  for (const auto& c : cases) {
    EXPECT_EQ(first_char_window(c.text + tail, 300), c.windows[0]) << c.name;
  }
}

// A window that would leave a few characters at the end ("the", " of") as
// a chunk of their own shares the rest with them instead; a text shorter
// than a quarter window is still one window, and a blank rest is still
// left out.
TEST(CharWindowsTest, NoSliverAtTheEnd) {
  const struct {
    std::string name;
    std::string text;
    std::size_t window;
    std::vector<std::size_t> chars;
  } cases[] = {
      {"words of eight characters", repeat("abcdefg ", 75), 300, {296, 152, 152}},
      {"a short word after the count", repeat("a", 290) + " zq1k22x669648 tail", 300, {155, 154}},
      {"no boundary at all", repeat("c", 350), 300, {175, 175}},
      {"Chinese", repeat("中", 1250), 1200, {625, 625}},
      {"a tail of exactly a quarter stays", repeat("e", 375), 300, {300, 75}},
      {"a tail one under a quarter is shared", repeat("e", 374), 300, {187, 187}},
      {"a text shorter than a quarter", "the", 300, {3}},
      {"a blank rest", repeat("a", 1200) + repeat(" ", 100), 1200, {1200}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> chars;
    for (const auto window : char_windows(c.text, c.window)) chars.push_back(count_chars(window));
    EXPECT_EQ(chars, c.chars) << c.name;
  }

  // The level-3 chunks of 600 characters of eight-character words.
  std::vector<std::size_t> leaves;
  for (const auto& record : build_char_chunk_records(repeat("abcdefg ", 75))) {
    if (record.level == 3) leaves.push_back(count_chars(record.text));
  }
  EXPECT_EQ(leaves, (std::vector<std::size_t>{296, 152, 152}));
}

}  // namespace
}  // namespace ombrix::knowledge
