#include "knowledge/ingest/char_chunking.h"

#include <array>
#include <span>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

constexpr std::array<std::size_t, 3> kWindowChars{1200, 600, 300};

struct LevelCounters {
  std::array<std::size_t, 3> next_index{};
};

ChunkRecord make_record(std::uint32_t level, LevelCounters& counters, std::string_view text,
                        const std::optional<std::string>& parent) {
  const auto index = counters.next_index[level - 1]++;
  return ChunkRecord{make_chunk_id(level, index, text), std::string(text), {}, parent, std::nullopt, level};
}

void append_windows(std::vector<ChunkRecord>& records, LevelCounters& counters, std::string_view text,
                    std::uint32_t level, const std::optional<std::string>& parent) {
  for (const auto window : char_windows(text, kWindowChars[level - 1])) {
    records.push_back(make_record(level, counters, window, parent));
    if (level < kWindowChars.size()) {
      const auto id = records.back().chunk_id;
      append_windows(records, counters, window, level + 1, id);
    }
  }
}

}  // namespace

std::string make_chunk_id(std::uint32_t level, std::size_t index, std::string_view text) {
  const auto digest = sha256(text);
  std::string id = "l" + std::to_string(level) + "-" + std::to_string(index) + "-";
  append_lower_hex(id, std::span<const std::uint8_t>(digest.data(), 6));
  return id;
}

std::vector<std::string_view> char_windows(std::string_view text, std::size_t window_chars) {
  std::vector<std::string_view> windows;
  if (window_chars == 0) return windows;
  for (std::size_t start = 0; start < text.size();) {
    const auto window = take_chars(text.substr(start), window_chars);
    if (!trim_unicode_white_space(window).empty()) windows.push_back(window);
    start += window.size();
  }
  return windows;
}

std::vector<ChunkRecord> build_char_chunk_records(std::string_view text) {
  std::vector<ChunkRecord> records;
  LevelCounters counters;
  append_windows(records, counters, text, 1, std::nullopt);
  return records;
}

std::pair<std::vector<ChunkRecord>, std::vector<ChunkRecord>> partition_blocks_by_kind(std::string_view text) {
  std::pair<std::vector<ChunkRecord>, std::vector<ChunkRecord>> lists;
  for (auto& record : build_char_chunk_records(text)) {
    (record.level == 3 ? lists.second : lists.first).push_back(std::move(record));
  }
  return lists;
}

}  // namespace ombrix::knowledge
