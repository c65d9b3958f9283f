#pragma once
// The three-level character chunks of a document whose joined text arrives
// in pieces, so a long file is chunked without holding its text, spans or
// chunks whole. The records, their ids and their locators are those the
// whole-text path gives (build_char_chunk_records, then the locators of
// parents and of leaves assigned from the document), in the same order.
//
// The locator of a chunk comes from the first place its text occurs at or
// after the previous chunk's place, as on the whole text; in text that
// repeats, that place may lag behind the chunk's own. The text from the
// lagging place is kept, up to kMaxLocatorLagBytes: past that the search
// starts at the chunk's own window, which then names the chunk's own rows.
//
// Not thread-safe: one caller feeds and takes.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/char_chunking.h"
#include "knowledge/ingest/chunk_record.h"
#include "knowledge/ingest/source_map.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kMaxLocatorLagBytes = std::size_t{16} << 20;

// Records that became final, each list in the whole-text path's order.
struct CharChunkBatch {
  std::vector<ChunkRecord> parents;  // level 1, each followed by its level 2
  std::vector<ChunkRecord> leaves;   // level 3
};

class CharChunkStream final : public SegmentSink {
 public:
  // Starts the next segment at the end of the text so far, after the line
  // feed that joins it to the one before. Without any segment, records get
  // no locator.
  void begin_segment(SourceLocator locator) override;
  // Appends text to the current segment (to the text alone before the
  // first segment).
  void append(std::string_view piece) override;
  // The records whose text and locator no later piece can change.
  CharChunkBatch take_ready();
  // Ends the text: every record not taken yet. Nothing may be fed after.
  CharChunkBatch finish();

  std::size_t parents_cut() const { return parents_cut_; }
  std::size_t leaves_cut() const { return leaves_cut_; }
  // The text held for windows still to cut and locators still to find.
  std::size_t buffered_bytes() const { return buffer_.size(); }

 private:
  void cut_windows(bool final);
  void locate(ChunkRecord& record, std::size_t& cursor);
  void release_consumed();

  std::string buffer_;         // the text from `buffer_base_` on
  std::size_t buffer_base_ = 0;
  std::deque<SegmentSpan> spans_;  // the last one is open while `open_`
  bool open_ = false;
  bool located_ = false;
  std::size_t next_start_ = 0;  // where the next level-1 window starts
  std::size_t parent_cursor_ = 0;
  std::size_t leaf_cursor_ = 0;
  CharChunkCounters counters_;
  CharChunkBatch ready_;
  std::size_t parents_cut_ = 0;
  std::size_t leaves_cut_ = 0;
};

}  // namespace ombrix::knowledge
