#pragma once
// Ties each piece of a document's text to the place it came from: the
// segment makers for text, CSV and PDF pages, the built-in reader of simple
// PDF files, and the locator of a range of the joined document text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "knowledge/ingest/chunk_record.h"
#include "knowledge/ingest/source_locator.h"

namespace ombrix::knowledge {

struct ParsedSegment {
  std::string text;  // may be empty
  SourceLocator locator;
};

// Byte range of one segment's text inside the joined document text.
struct SegmentSpan {
  std::size_t start = 0;
  std::size_t end = 0;
  SourceLocator locator;
};

struct JoinedSegments {
  std::string text;
  std::vector<SegmentSpan> spans;
};

// The segment texts with one line feed between neighbours, and the range
// each occupies; the line feeds belong to no span.
JoinedSegments join_segments_with_source_spans(const std::vector<ParsedSegment>& segments);
// Its two halves alone, for callers that need one: a long file's text and
// its spans are each as large as the file.
std::string joined_segment_text(const std::vector<ParsedSegment>& segments);
std::vector<SegmentSpan> segment_spans(const std::vector<ParsedSegment>& segments);

// One segment per line (CR LF read as LF, a lone CR kept), `TextLines` n to
// n; a final line feed gives a final empty segment. Never empty.
std::vector<ParsedSegment> text_line_segments(std::string_view text);

// One segment per CSV record, quoted line breaks kept inside the record and
// quotes left in place, `CsvRows` n to n. Never empty.
std::vector<ParsedSegment> csv_row_segments(std::string_view text);

// Where a scan hands the segments of a text, in order: each segment's start,
// then its text in one or more pieces.
class SegmentSink {
 public:
  virtual ~SegmentSink() = default;
  virtual void begin_segment(SourceLocator locator) = 0;
  virtual void append(std::string_view piece) = 0;
};

// The segments text_line_segments or csv_row_segments give, handed out a
// stretch of the text at a time, so a long file's segments are never held
// at once. The text must outlive the scanner. Not thread-safe.
class TextSegmentScanner {
 public:
  enum class Kind { TextLines, CsvRows };
  TextSegmentScanner(std::string_view text, Kind kind) : text_(text), kind_(kind) {}
  // Hands out the segments of about `bytes` more of the text; false once
  // the text is all handed out.
  bool scan(SegmentSink& sink, std::size_t bytes);
  // How far into the text the scan has gone.
  std::size_t scanned() const { return at_; }

 private:
  void scan_lines(SegmentSink& sink, std::size_t until);
  void scan_csv(SegmentSink& sink, std::size_t until);
  void start_row(SegmentSink& sink);

  std::string_view text_;
  Kind kind_;
  std::size_t at_ = 0;
  std::uint32_t number_ = 0;
  bool started_ = false;  // the current segment has begun
  bool any_ = false;      // a segment has begun
  bool quoted_ = false;
  std::size_t held_returns_ = 0;  // carriage returns that may end the text
  bool done_ = false;
};

// One segment per page text, `PdfPages` i to i; no pages give one empty
// `Unavailable` segment.
std::vector<ParsedSegment> pdf_page_segments(const std::vector<std::string>& page_texts);

// The literal-string text of each page of an uncompressed PDF, in page
// order; nothing when any part of the file is outside what this reader
// understands (compressed streams, missing objects, odd page trees).
std::optional<std::vector<std::string>> extract_pdf_page_texts(std::string_view bytes);

// The merge of the locators of every span overlapping [start, end), or
// `Unavailable` when none does. `spans` are in document order and do not
// overlap, as join_segments_with_source_spans makes them.
SourceLocator locator_for_range(const std::vector<SegmentSpan>& spans, std::size_t start, std::size_t end);

// [start, end) narrowed to its first and last non-white-space characters;
// nothing when the range is invalid or holds only white space.
std::optional<std::pair<std::size_t, std::size_t>> trimmed_span_bounds(std::string_view text, std::size_t start,
                                                                       std::size_t end);

// Sets each record's locator from where its text is found in the document:
// searched from the previous match's start (so a chunk and its children,
// which begin at the same place, are all found), then from the document's
// start, else `Unavailable`. Replaces any locator the records held.
void assign_chunk_locators(std::vector<ChunkRecord>& chunks, std::string_view text,
                           const std::vector<SegmentSpan>& spans);

}  // namespace ombrix::knowledge
