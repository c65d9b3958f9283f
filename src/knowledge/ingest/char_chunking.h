#pragma once
// Chunk ids, and the three-level chunking used when no chat model is
// configured: fixed windows of 1200, 600 and 300 characters with no look at
// the document's structure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/ingest/chunk_record.h"

namespace ombrix::knowledge {

// "l" level "-" index "-" and the first 6 bytes of the text's SHA-256 in
// lower-case hex: make_chunk_id(2, 0, "abc") is "l2-0-ba7816bf8f01".
std::string make_chunk_id(std::uint32_t level, std::size_t index, std::string_view text);

// Consecutive windows of `window_chars` characters (the last may be
// shorter), untrimmed, leaving out every window that is white space only.
// No window is shorter than a quarter of `window_chars` unless it is the
// whole text: where the text would end in such a sliver, the last two
// windows share what is left.
std::vector<std::string_view> char_windows(std::string_view text, std::size_t window_chars);

// The first window char_windows cuts from `text`: `window_chars`
// characters, ended early at a word boundary unless it reaches the text's
// end; about half of the text when what follows the window would be a
// sliver. It reads at most a quarter window past the window.
std::string_view first_char_window(std::string_view text, std::size_t window_chars);

// The index each level gives its next record, over the whole document.
struct CharChunkCounters {
  std::array<std::size_t, 3> next_index{};
};

// One level-1 window's record followed by its level-2 and level-3 records,
// in the order build_char_chunk_records gives them.
void append_level_one_window(std::vector<ChunkRecord>& records, CharChunkCounters& counters,
                             std::string_view window);

// Every level-1 window followed by each of its level-2 windows, each of
// those followed by its level-3 windows. Indexes run over the whole
// document within each level, so no two records share an id even where the
// text repeats.
std::vector<ChunkRecord> build_char_chunk_records(std::string_view text);

// The same records as (levels 1 and 2, level 3), each list in build order.
std::pair<std::vector<ChunkRecord>, std::vector<ChunkRecord>> partition_blocks_by_kind(std::string_view text);

}  // namespace ombrix::knowledge
