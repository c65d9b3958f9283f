#include "knowledge/ingest/char_chunking.h"

#include <algorithm>
#include <array>
#include <span>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "core/hex.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

constexpr std::array<std::size_t, 3> kWindowChars{1200, 600, 300};
// How far a window may end before its count to keep a word whole: longer
// than nearly every word, number or identifier, and at most a quarter of
// the window.
constexpr std::size_t kWordBoundaryReachChars = 64;

char32_t scalar_at(std::string_view text, std::size_t position) {
  auto at = position;
  const auto scalar = decode_utf8_at(text, at);
  return scalar ? *scalar : U'\uFFFD';
}

// Characters that stand as words of their own: ideographs, kana and the
// punctuation of CJK text, which is written without spaces.
bool is_cjk(char32_t c) {
  if ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF && !u_isalnum(static_cast<UChar32>(c)))) return true;
  UErrorCode status = U_ZERO_ERROR;
  const auto script = uscript_getScript(static_cast<UChar32>(c), &status);
  if (U_FAILURE(status)) return false;
  return script == USCRIPT_HAN || script == USCRIPT_HIRAGANA || script == USCRIPT_KATAKANA ||
         script == USCRIPT_BOPOMOFO;
}

bool separates(char32_t c) { return is_unicode_white_space(c) || is_cjk(c); }

// The start of the character before byte `position`.
std::size_t previous_char_start(std::string_view text, std::size_t position) {
  auto at = position - 1;
  while (at > 0 && position - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return char_width_at(text, at) == position - at ? at : position - 1;
}

// The latest position at most `reach` characters before `end` (and after
// the text's first character) where a word ends: white space or a CJK
// character on either side. Latin punctuation joins ("3.14", "a-b@c.de"),
// so numbers and addresses stay whole. `end` itself when it is one already
// or none lies within reach.
std::size_t word_boundary_before(std::string_view text, std::size_t end, std::size_t reach) {
  auto at = end;
  for (std::size_t step = 0; step <= reach && at > 0; ++step) {
    const auto before = previous_char_start(text, at);
    if (separates(scalar_at(text, before)) || separates(scalar_at(text, at))) return at;
    at = before;
  }
  return end;
}

// The first `window_chars` characters of `text`, ended early at a word
// boundary within `reach` unless they reach the text's end.
std::string_view word_window(std::string_view text, std::size_t window_chars, std::size_t reach) {
  auto window = take_chars(text, window_chars);
  if (window.size() < text.size()) window = window.substr(0, word_boundary_before(text, window.size(), reach));
  return window;
}

// What follows a window is a sliver when it holds text but fewer than a
// quarter window of characters. Only that many are ever counted, so the
// test costs the same at any place of a long text.
bool is_sliver(std::string_view rest, std::size_t window_chars) {
  const auto quarter = window_chars / 4;
  if (quarter == 0 || take_chars(rest, quarter - 1).size() < rest.size()) return false;
  return !trim_unicode_white_space(rest).empty();
}

ChunkRecord make_record(std::uint32_t level, CharChunkCounters& counters, std::string_view text,
                        const std::optional<std::string>& parent) {
  const auto index = counters.next_index[level - 1]++;
  return ChunkRecord{make_chunk_id(level, index, text), std::string(text), {}, parent, std::nullopt, level};
}

void append_windows(std::vector<ChunkRecord>& records, CharChunkCounters& counters, std::string_view text,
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
    const auto window = first_char_window(text.substr(start), window_chars);
    if (!trim_unicode_white_space(window).empty()) windows.push_back(window);
    start += window.size();
  }
  return windows;
}

std::string_view first_char_window(std::string_view text, std::size_t window_chars) {
  const auto reach = std::min(kWordBoundaryReachChars, window_chars / 4);
  auto window = word_window(text, window_chars, reach);
  const auto rest = text.substr(window.size());
  if (!is_sliver(rest, window_chars)) return window;
  // The two last windows share what is left, so that a few characters cut
  // off at the end never stand as a chunk of their own: each half holds at
  // least a quarter and at most a whole window (the word boundary moves the
  // cut by at most a quarter window).
  const auto half = (count_chars(text) + 1) / 2;
  return word_window(text, half, reach);
}

void append_level_one_window(std::vector<ChunkRecord>& records, CharChunkCounters& counters,
                             std::string_view window) {
  records.push_back(make_record(1, counters, window, std::nullopt));
  const auto id = records.back().chunk_id;
  append_windows(records, counters, window, 2, id);
}

std::vector<ChunkRecord> build_char_chunk_records(std::string_view text) {
  std::vector<ChunkRecord> records;
  CharChunkCounters counters;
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
