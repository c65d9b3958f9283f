// The writer's readers of a text file's bytes: scanned from a mapping of
// the file, they hold only the stretch they are on, and hand out the same
// joined text and verdicts as the whole-text functions.

#include "knowledge/index/segment_feed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/file_system.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

// Finds the mapping that holds the address in the kernel's per-mapping report and returns its
// resident size in kB, or 0 when no mapping holds it. Only that mapping is counted, so the CSV
// string and other heap memory of the test do not enter the figure.
std::size_t resident_kb(const void* address) {
  std::ifstream maps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(maps, line);) {
    std::uintptr_t begin = 0;
    std::uintptr_t end = 0;
    // Only a mapping's header line starts with two hexadecimal numbers joined by a dash. The
    // attribute lines under it convert fewer than two values and fall through to the Rss check,
    // with `inside` still set from their header.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      inside = at >= begin && at < end;
      continue;
    }
    // stoul skips the padding after the colon and stops at the unit that follows the number.
    if (inside && line.starts_with("Rss:")) return std::stoul(line.substr(4));
  }
  return 0;
}

// Keeps totals instead of text, enough to compare a scan with the whole-text segments without a
// second copy of the file's content.
class CountingSink final : public SegmentSink {
 public:
  void begin_segment(SourceLocator) override { ++segments; }
  void append(std::string_view piece) override { bytes += piece.size(); }
  std::size_t segments = 0;
  std::size_t bytes = 0;
};

FileBytes mapped_file(const test_support::TempDir& dir, const std::string& name, const std::string& content) {
  const auto path = dir.path() / name;
  // The temporary stream is closed at the end of this statement, so all the bytes are in the file
  // before it is mapped.
  std::ofstream(path, std::ios::binary) << content;
  return posix_file_system().map_file(path, content.size() + 1).value();
}

TEST(ScannedSegmentFeed, AScanOfAMappedFileKeepsOnlyItsStretchResident) {
  test_support::TempDir dir;
  std::string csv;
  // Rows are added until the text reaches 24 MiB. Each row has a line break inside quotes, so a
  // scanner that took every line feed as a row end would give too many segments.
  for (std::size_t row = 0; csv.size() < (std::size_t{24} << 20); ++row) {
    csv += std::to_string(row) + ",\"quoted\nline " + std::to_string(row * 31) + "\",plain field text\r\n";
  }
  const FileBytes bytes = mapped_file(dir, "large.csv", csv);
  ASSERT_TRUE(bytes.mapped());

  ScannedSegmentFeed feed(bytes, TextSegmentScanner::Kind::CsvRows);
  CountingSink sink;
  std::size_t peak_kb = 0;
  // The resident size is read after every step, since the bound must hold throughout the scan and
  // not only at its end. The first step runs before `more` is tested, and the last one, which
  // returns false, is measured too.
  for (bool more = true; more;) {
    more = feed.feed(sink);
    peak_kb = std::max(peak_kb, resident_kb(bytes.view().data()));
  }
  // One stretch and the page either side of it, whatever the file's size.
  EXPECT_LE(peak_kb, (2 * kSegmentFeedBytes >> 10) + 16);
  const auto whole = csv_row_segments(csv);
  EXPECT_EQ(sink.segments, whole.size());
  std::size_t text_bytes = 0;
  for (const auto& segment : whole) text_bytes += segment.text.size();
  EXPECT_EQ(sink.bytes, text_bytes);
}

// The cases cover mixed line ends, quoted breaks and doubled quotes, one row longer than three
// stretches, and an empty file.
TEST(FeedSourceText, PiecesJoinToTheWholeTextOfTheSegments) {
  test_support::TempDir dir;
  const struct {
    const char* name;
    std::string content;
    TextSegmentScanner::Kind kind;
  } cases[] = {
      {"lines.txt", "first\r\nsecond\n\nlast line\n", TextSegmentScanner::Kind::TextLines},
      {"rows.csv", "a,\"b\r\nc\"\"d\"\r\ne,f\rg\n", TextSegmentScanner::Kind::CsvRows},
      {"one.csv", std::string(3 * kSegmentFeedBytes + 17, 'x'), TextSegmentScanner::Kind::CsvRows},
      {"empty.txt", "", TextSegmentScanner::Kind::TextLines},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A mapping of zero length is refused by POSIX mmap, so the empty case uses bytes held in a
    // string.
    const FileBytes bytes = c.content.empty() ? FileBytes(std::string()) : mapped_file(dir, c.name, c.content);
    // The text takes a factory rather than a feed, so it can be written more than once. The lambda
    // refers to `bytes` and `c`, which must outlive `text`.
    const FeedSourceText text([&] { return std::make_unique<ScannedSegmentFeed>(bytes, c.kind); });
    const auto expected = joined_segment_text(c.kind == TextSegmentScanner::Kind::CsvRows
                                                  ? csv_row_segments(c.content)
                                                  : text_line_segments(c.content));
    std::string joined;
    for (int pass = 0; pass < 2; ++pass) {  // each write is a pass of its own
      joined.clear();
      ASSERT_TRUE(text.write_to([&](std::string_view piece) -> Status<std::string> {
        joined.append(piece);
        return Unit{};
      }));
      EXPECT_EQ(joined, expected);
    }
    EXPECT_EQ(text.size(), expected.size());
    // A failing writer stops the pass with its failure.
    int calls = 0;
    // The writer refuses the first piece it gets. An empty text has no piece to refuse, so the
    // checks on the failure are made only for the other cases.
    auto stopped = text.write_to([&](std::string_view) -> Status<std::string> {
      ++calls;
      return make_err(std::string("disk full"));
    });
    if (!expected.empty()) {
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error(), "disk full");
      EXPECT_EQ(calls, 1);
    }
  }
}

// The contents place a character or a bad byte at a chosen side of the stretch end. With `edge`
// one byte short of a stretch, the first byte of "知" is the last of one stretch and its other two
// open the next; the four-byte character is split two and two.
TEST(CheckTextUtf8InPieces, AgreesWithTheWholeTextCheckAcrossStretchEnds) {
  test_support::TempDir dir;
  const std::string edge(kSegmentFeedBytes - 1, 'a');
  const struct {
    const char* name;
    std::string content;
  } cases[] = {
      {"a character across the stretch end", edge + "知识" + "z"},
      {"a four-byte character across it", std::string(kSegmentFeedBytes - 2, 'a') + "\xF0\x9F\x98\x80" + "z"},
      {"a cut character at the end", edge + "\xE7\x9F"},
      {"a stray continuation byte after the end", edge + "a\x80" + "z"},
      {"a run of continuation bytes across it", edge + "\xE7\x9F\xA5\x80\x80" + "z"},
      {"an invalid lead byte far on", std::string(2 * kSegmentFeedBytes + 5, 'b') + "\xFF"},
      {"short and valid", "plain 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const FileBytes bytes = mapped_file(dir, "t.txt", c.content);
    auto pieces = check_text_utf8_in_pieces(bytes);
    auto whole = check_text_document_utf8(c.content);
    ASSERT_EQ(pieces.ok(), whole.ok());
    // On failure the messages must agree as well, so checking in pieces cannot change what is
    // reported about the file.
    if (!whole.ok()) {
      EXPECT_EQ(pieces.error().message, whole.error().message);
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
