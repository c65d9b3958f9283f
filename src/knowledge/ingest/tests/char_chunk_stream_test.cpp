// Character chunks of a text fed in pieces against the whole-text path.

#include "knowledge/ingest/char_chunk_stream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/ingest/document_parser.h"

namespace ombrix::knowledge {
namespace {

// Both chunking paths return this shape, so parents and leaves are compared as two ordered lists.
struct Chunked {
  std::vector<ChunkRecord> parents;
  std::vector<ChunkRecord> leaves;
};

// What the writer has always stored: every record cut from the joined
// text, parents and leaves each located from the document start.
Chunked whole_text_chunks(const std::vector<ParsedSegment>& segments) {
  const auto joined = join_segments_with_source_spans(segments);
  auto [parents, leaves] = partition_blocks_by_kind(joined.text);
  assign_chunk_locators(parents, joined.text, joined.spans);
  assign_chunk_locators(leaves, joined.text, joined.spans);
  // Structured bindings are not moved implicitly; without std::move both vectors would be copied.
  return {std::move(parents), std::move(leaves)};
}

// Appending at the end keeps the records in the order in which their batches came.
void take(CharChunkBatch batch, Chunked& into) {
  for (auto& record : batch.parents) into.parents.push_back(std::move(record));
  for (auto& record : batch.leaves) into.leaves.push_back(std::move(record));
}

// Drains the stream after each slice of `piece` bytes, so records leave as early as the stream
// allows. An empty segment is still announced, though nothing is appended for it. `piece` must not
// be zero, or the loop over a non-empty text would not end.
Chunked streamed_chunks(const std::vector<ParsedSegment>& segments, std::size_t piece) {
  CharChunkStream stream;
  Chunked out;
  for (const auto& segment : segments) {
    stream.begin_segment(segment.locator);
    const std::string_view text(segment.text);
    for (std::size_t at = 0; at < text.size(); at += piece) {
      // Slices count bytes, so a three-byte Chinese character may arrive split over several
      // appends; substr clamps the last slice.
      stream.append(text.substr(at, piece));
      take(stream.take_ready(), out);
    }
  }
  // Delivers what take_ready still held back, so it has to follow the last append.
  take(stream.finish(), out);
  return out;
}

// Repeatable filler: the same count and seed give the same text, with unsigned wrap-around mixing
// the seed.
std::string words(std::size_t count, std::uint32_t seed) {
  static const char* syllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "to", "vi", "ze", "qu"};
  std::string out;
  for (std::size_t w = 0; w < count; ++w) {
    std::uint32_t n = seed * 2654435761U + static_cast<std::uint32_t>(w) * 40503U;
    // The bound is read again after n shrinks. With seed 0 and w 1, n is 40503: "ne" is added, n
    // becomes 4050 and "ka" is added, then 405 allows two syllables and the word ends as "neka".
    for (int s = 0; s < 1 + static_cast<int>(n % 4); ++s, n /= 10) out += syllables[n % 10];
    out += ' ';
  }
  return out;
}

std::vector<ParsedSegment> csv_with_quoted_line_breaks() {
  std::string csv = "id,name,note\r\n";
  for (int row = 0; row < 900; ++row) {
    // The second field holds doubled quotes around a comma and the third a bare line feed, so
    // neither character ends a field or record there.
    csv += std::to_string(row) + ",\"" + words(3, row) + "\"\",\"\" said\",\"line one\nline two " + words(4, row + 1) +
           "\"\r\n";
    if (row % 97 == 0) csv += "\n";  // an empty record
  }
  return parse_text_document(csv, "t.csv", "en").value().segments;
}

std::vector<ParsedSegment> one_line_csv() {
  std::string line;
  for (int field = 0; line.size() < 200000; ++field) line += std::to_string(field) + "," + words(2, field) + ",";
  return parse_text_document(line, "one.csv", "en").value().segments;
}

std::vector<ParsedSegment> chinese_lines() {
  const std::string sentence = "知识库把文件切成三级片段，每一级都记得它来自哪一行。";
  std::string text;
  for (int line = 0; line < 400; ++line) {
    // The prefix takes 6 to 72 bytes in steps of two three-byte characters, so it ends on a
    // character boundary and shifts the text from line to line.
    text += sentence.substr(0, (line % 12 + 1) * 3 * 2) + std::to_string(line) + " mixed English " + sentence + "\n";
  }
  return parse_text_document(text, "zh.txt", "ch").value().segments;
}

// Rows that repeat: the search for a chunk's text finds an earlier copy.
std::vector<ParsedSegment> repeated_rows() {
  std::string csv;
  for (int row = 0; row < 3000; ++row) csv += "same,row,again,\"" + std::to_string(row % 7) + "\"\n";
  return parse_text_document(csv, "r.csv", "en").value().segments;
}

// Pages as a converter gives them: empty ones, white-space runs longer than
// a window, four-byte characters on window edges.
std::vector<ParsedSegment> pages_with_gaps() {
  std::vector<ParsedSegment> pages;
  for (std::uint32_t page = 1; page <= 40; ++page) {
    std::string text;
    if (page % 5 == 0) text = std::string(3000, ' ');
    // Pages 7, 14, 21 and 28 stay empty, and page 35 holds only its 3000 spaces.
    if (page % 7 != 0) text += words(200 + page * 13, page) + "😀😀 " + words(50, page + 100);
    pages.push_back({std::move(text), PdfPagesLocator{page, page}});
  }
  return pages;
}

TEST(CharChunkStreamTest, PiecesGiveTheWholeTextRecordsIdsAndLocators) {
  const struct {
    const char* name;
    std::vector<ParsedSegment> segments;
  } inputs[] = {
      {"csv with quoted line breaks", csv_with_quoted_line_breaks()},
      {"one-line csv", one_line_csv()},
      {"chinese lines", chinese_lines()},
      {"repeated rows", repeated_rows()},
      {"pages with gaps", pages_with_gaps()},
      {"one empty segment", {ParsedSegment{}}},
  };
  for (const auto& input : inputs) {
    const auto whole = whole_text_chunks(input.segments);
    // 5 and 4093 are multiples of neither 3 nor 4, so slice edges drift through multi-byte
    // characters; the last size exceeds each input.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{5}, std::size_t{4093}, std::size_t{1} << 20}) {
      // One append per byte would be slow on the long inputs.
      if (piece == 1 && joined_segment_text(input.segments).size() > 100000) continue;
      SCOPED_TRACE(std::string(input.name) + ", pieces of " + std::to_string(piece));
      const auto streamed = streamed_chunks(input.segments, piece);
      ASSERT_EQ(streamed.parents.size(), whole.parents.size());
      ASSERT_EQ(streamed.leaves.size(), whole.leaves.size());
      EXPECT_EQ(streamed.parents, whole.parents);
      EXPECT_EQ(streamed.leaves, whole.leaves);
    }
  }
}

// A single 6 MB record streamed in 64 KiB pieces is chunked while it
// arrives, and the stream never holds more than a little past one piece.
TEST(CharChunkStreamTest, ALongRecordIsChunkedAsItArrives) {
  constexpr std::size_t kPiece = 64 << 10;
  CharChunkStream stream;
  stream.begin_segment(CsvRowsLocator{1, 1});
  std::size_t leaves = 0;
  int field = 0;
  for (int piece = 0; piece < 96; ++piece) {
    std::string text;
    // `field` runs on across pieces, and each piece ends after a whole field, at or just past 64
    // KiB.
    for (; text.size() < kPiece; ++field) text += std::to_string(field) + "," + words(3, field) + ",";
    stream.append(text);
    auto batch = stream.take_ready();
    leaves += batch.leaves.size();
    for (const auto& leaf : batch.leaves) EXPECT_EQ(leaf.source_locator, SourceLocator(CsvRowsLocator{1, 1}));
    // The bound is 1179648 bytes, against more than 6 MiB fed in total.
    EXPECT_LE(stream.buffered_bytes(), (std::size_t{1} << 20) + 2 * kPiece);
    // The first piece may yield nothing yet; each later one has to release leaves.
    if (piece > 0) {
      EXPECT_GT(batch.leaves.size(), 0u);
    }
  }
  leaves += stream.finish().leaves.size();
  EXPECT_EQ(leaves, stream.leaves_cut());
  // The floor is 6291456 / 1200 = 5242 leaves, one per 1200 characters of this ASCII text.
  EXPECT_GT(leaves, 96u * kPiece / 1200u);
}

}  // namespace
}  // namespace ombrix::knowledge
