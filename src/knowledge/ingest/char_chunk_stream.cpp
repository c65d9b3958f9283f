#include "knowledge/ingest/char_chunk_stream.h"

#include <algorithm>
#include <utility>

#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

constexpr std::size_t kLevelOneChars = 1200;
// A level-1 window and the quarter window after it (which tells whether
// the text ends in a sliver), at four bytes a character at most: text this
// far ahead no later piece can change.
constexpr std::size_t kLookaheadBytes = (kLevelOneChars + kLevelOneChars / 4 + 2) * 4;
// Consumed text is dropped once this much of it has gathered, so the
// buffer is moved a bounded number of times per byte.
constexpr std::size_t kReleaseBytes = std::size_t{1} << 20;

}  // namespace

void CharChunkStream::begin_segment(SourceLocator locator) {
  const std::size_t end = buffer_base_ + buffer_.size();
  if (open_) {
    spans_.back().end = end;
    buffer_.push_back('\n');
  }
  spans_.push_back(SegmentSpan{buffer_base_ + buffer_.size(), buffer_base_ + buffer_.size(), std::move(locator)});
  open_ = true;
  located_ = true;
  cut_windows(false);
}

void CharChunkStream::append(std::string_view piece) {
  buffer_.append(piece);
  if (open_) spans_.back().end = buffer_base_ + buffer_.size();
  cut_windows(false);
}

CharChunkBatch CharChunkStream::take_ready() { return std::exchange(ready_, {}); }

CharChunkBatch CharChunkStream::finish() {
  cut_windows(true);
  return take_ready();
}

// The merge of the locators of the spans overlapping [start, end), as
// locator_for_range gives it; an open span reaches at least the text's end.
void CharChunkStream::locate(ChunkRecord& record, std::size_t& cursor) {
  if (!located_) return;
  const std::string_view text(buffer_);
  auto found = text.find(record.text, cursor - buffer_base_);
  // Not reached: the record's own window lies after the cursor.
  if (found == std::string_view::npos) {
    record.source_locator = SourceLocator{};
    return;
  }
  const std::size_t start = buffer_base_ + found;
  const std::size_t end = start + record.text.size();
  cursor = start;
  auto span = std::partition_point(spans_.begin(), spans_.end(),
                                   [start](const SegmentSpan& candidate) { return candidate.end <= start; });
  std::optional<SourceLocator> merged;
  for (; span != spans_.end() && span->start < end; ++span) {
    if (!(start < span->end)) continue;
    merged = merged ? SourceLocator::merge(*merged, span->locator) : span->locator;
  }
  record.source_locator = merged.value_or(SourceLocator{});
}

void CharChunkStream::cut_windows(bool final) {
  for (;;) {
    const std::size_t end = buffer_base_ + buffer_.size();
    if (next_start_ >= end) break;
    if (!final && end - next_start_ < kLookaheadBytes) break;
    const std::string_view rest = std::string_view(buffer_).substr(next_start_ - buffer_base_);
    const auto window = first_char_window(rest, kLevelOneChars);
    const std::size_t window_start = next_start_;
    next_start_ += window.size();
    if (trim_unicode_white_space(window).empty()) continue;
    // A search lagging further than the bound starts at this window.
    for (auto* cursor : {&parent_cursor_, &leaf_cursor_}) {
      if (window_start - *cursor > kMaxLocatorLagBytes) *cursor = window_start;
    }
    std::vector<ChunkRecord> records;
    append_level_one_window(records, counters_, window);
    for (auto& record : records) {
      const bool leaf = record.level == 3;
      locate(record, leaf ? leaf_cursor_ : parent_cursor_);
      (leaf ? ready_.leaves : ready_.parents).push_back(std::move(record));
      ++(leaf ? leaves_cut_ : parents_cut_);
    }
  }
  release_consumed();
}

void CharChunkStream::release_consumed() {
  const std::size_t keep = std::min({parent_cursor_, leaf_cursor_, next_start_});
  while (spans_.size() > 1 && spans_.front().end <= keep) spans_.pop_front();
  if (keep - buffer_base_ < kReleaseBytes) return;
  buffer_.erase(0, keep - buffer_base_);
  buffer_base_ = keep;
}

}  // namespace ombrix::knowledge
