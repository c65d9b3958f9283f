/*
 * Checks the two parts that in-memory filtering rests on: a dictionary that turns texts into dense
 * ids and back, and the joining of two column sets that were built apart. The dictionary is held
 * against a plain std::map fed with the same texts in the same order. For the join, a helper
 * builds head and tail columns with dictionaries of their own, the tail is appended to the head,
 * and every row is decoded again and compared with the inputs it came from.
 */
#include "knowledge/table_sqlite/memory_filter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace ombrix::knowledge {
namespace {

using namespace std::string_literals;

// Ids must come out as a plain map would give them (first seen, first id),
// whatever the texts share and however often the table grows underneath.
TEST(TextDictionary, GivesEachTextOneIdAndTheSameTextBack) {
  std::vector<std::string> texts = {
      "",  "a", "ab", "abc", "b", "a\0b"s, "a\0c"s, "\0"s, "文档-1", "文档-1:l3-0", std::string(300, 'x'),
      std::string(301, 'x'),
  };
  // Enough chunk-id-like keys to grow the table many times over.
  for (int i = 0; i < 50000; ++i) texts.push_back("6a8e9a58-" + std::to_string(i % 997) + ":l3-" + std::to_string(i));
  TextDictionary dictionary;
  // The map's size before an insertion is the next id, so "" gets 0 and "a" gets 1. On the second
  // pass emplace leaves the stored id alone, and intern must return that same id instead of adding
  // a text.
  std::map<std::string, std::uint32_t> expected;
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& text : texts) {
      const auto first = expected.emplace(text, static_cast<std::uint32_t>(expected.size())).first->second;
      ASSERT_EQ(dictionary.intern(text), first) << text;
    }
  }
  ASSERT_EQ(dictionary.size(), expected.size());
  for (const auto& [text, id] : expected) {
    EXPECT_EQ(dictionary.text(id), text);
    EXPECT_EQ(dictionary.find(text), id) << text;
  }
  // Near misses of stored texts: one byte longer ("abcd"), cut off after an embedded NUL, one x
  // short of 300, and the key the loop would have made next, since 50000 % 997 is 150 and i stops
  // at 49999.
  for (const auto& absent : {"abcd"s, "a\0"s, "x"s, std::string(299, 'x'), "6a8e9a58-0:l3-50000"s, "文档"s}) {
    EXPECT_EQ(dictionary.find(absent), std::nullopt) << absent;
  }
  EXPECT_EQ(TextDictionary{}.find(""), std::nullopt);
}

MemoryColumns text_and_list_columns(const std::vector<std::string>& keys,
                                    const std::vector<std::vector<std::string>>& tags) {
  MemoryColumns columns;
  columns.fields.resize(2);
  columns.prefix_field = 0;
  MemoryTextColumn text;
  MemoryListColumn list;
  for (std::size_t row = 0; row < keys.size(); ++row) {
    text.ids.push_back(text.dictionary.intern(keys[row]));
    const auto colon = keys[row].find(':');
    columns.prefix.ids.push_back(colon == std::string::npos ? kNoPrefix
                                                            : columns.prefix.dictionary.intern(keys[row].substr(0, colon)));
    for (const auto& tag : tags[row]) list.items.push_back(list.dictionary.intern(tag));
    // Only the end of a row is pushed, so offsets must already hold the leading 0. The head's tags
    // give 0, 1, 1, 3, 4: row 1 has no tags and its start equals its end.
    list.offsets.push_back(static_cast<std::uint32_t>(list.items.size()));
  }
  columns.fields[0] = std::move(text);
  columns.fields[1] = std::move(list);
  return columns;
}

// Appended rows carry their own dictionaries: every row must still read its
// own text, prefix and tags once the ids are mapped into the first part's.
TEST(MemoryColumns, AppendedRowsKeepTheirTextsPrefixesAndTags) {
  const std::vector<std::string> head_keys = {"d1:a", "d2:b", "nokey", "d1:c"};
  const std::vector<std::vector<std::string>> head_tags = {{"x"}, {}, {"y", "x"}, {"z"}};
  const std::vector<std::string> tail_keys = {"d3:a", "d1:a", "other", "d2:d"};
  const std::vector<std::vector<std::string>> tail_tags = {{"y"}, {"w", "x"}, {}, {"x"}};
  // The same tag has different ids in the two parts: the head numbers x, y, z as 0, 1, 2 and the
  // tail numbers y, w, x as 0, 1, 2. Unmapped, the tail's first row would read x instead of y.
  MemoryColumns columns = text_and_list_columns(head_keys, head_tags);
  append_memory_columns(columns, text_and_list_columns(tail_keys, tail_tags));

  std::vector<std::string> keys = head_keys;
  keys.insert(keys.end(), tail_keys.begin(), tail_keys.end());
  std::vector<std::vector<std::string>> tags = head_tags;
  tags.insert(tags.end(), tail_tags.begin(), tail_tags.end());
  const auto& text = std::get<MemoryTextColumn>(columns.fields[0]);
  const auto& list = std::get<MemoryListColumn>(columns.fields[1]);
  ASSERT_EQ(text.ids.size(), keys.size());
  ASSERT_EQ(columns.prefix.ids.size(), keys.size());
  ASSERT_EQ(list.offsets.size(), keys.size() + 1);
  for (std::size_t row = 0; row < keys.size(); ++row) {
    SCOPED_TRACE(keys[row]);
    EXPECT_EQ(text.dictionary.text(text.ids[row]), keys[row]);
    const auto colon = keys[row].find(':');
    if (colon == std::string::npos) {
      EXPECT_EQ(columns.prefix.ids[row], kNoPrefix);
    } else {
      EXPECT_EQ(columns.prefix.dictionary.text(columns.prefix.ids[row]), keys[row].substr(0, colon));
    }
    std::vector<std::string> row_tags;
    for (auto i = list.offsets[row]; i < list.offsets[row + 1]; ++i) {
      row_tags.emplace_back(list.dictionary.text(list.items[i]));
    }
    EXPECT_EQ(row_tags, tags[row]);
  }
  // One id per distinct text across both parts.
  EXPECT_EQ(text.dictionary.size(), 7u);
  // The prefixes are d1, d2 and d3, as "nokey" and "other" add none; the tags are x, y, z and w.
  EXPECT_EQ(columns.prefix.dictionary.size(), 3u);
  EXPECT_EQ(list.dictionary.size(), 4u);
}

}  // namespace
}  // namespace ombrix::knowledge
