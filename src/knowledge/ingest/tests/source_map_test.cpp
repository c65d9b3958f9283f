/*
 * Follows source places from parsed input through to chunks. Lines, CSV records and PDF pages
 * become segments, each with its own locator. Joining the segments puts a line feed between them
 * and records the byte span of each, and a range of the joined text then gets the merge of the
 * locators it overlaps. Chunks are placed by searching for their text, so their order matters. The
 * file also covers page text read from small PDF files built in memory, and a scanner that hands
 * out the same segments in stretches.
 */
#include "knowledge/ingest/source_map.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace ombrix::knowledge {
namespace {

struct Expected {
  std::string text;
  SourceLocator locator;
};

void expect_segments(const std::vector<ParsedSegment>& got, const std::vector<Expected>& want,
                     std::string_view input) {
  // A fatal check leaves only this helper, which is enough to keep the loop below from indexing
  // past the shorter list.
  ASSERT_EQ(got.size(), want.size()) << input;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].text, want[i].text) << input << " segment " << i;
    EXPECT_EQ(got[i].locator, want[i].locator) << input << " segment " << i;
  }
}

// A text with n line feeds gives n + 1 segments, so a closing line feed adds an empty last line.
// Only the carriage return directly before a line feed belongs to the line ending: "a\r\r\nb"
// keeps one in its first line, and a lone one does not split at all.
TEST(TextLineSegmentsTest, OneSegmentPerLine) {
  const struct {
    std::string_view text;
    std::vector<Expected> segments;
  } cases[] = {
      {"", {{"", TextLinesLocator{1, 1}}}},
      {"a\nb\n", {{"a", TextLinesLocator{1, 1}}, {"b", TextLinesLocator{2, 2}}, {"", TextLinesLocator{3, 3}}}},
      {"a\r\nb\r\n", {{"a", TextLinesLocator{1, 1}}, {"b", TextLinesLocator{2, 2}}, {"", TextLinesLocator{3, 3}}}},
      {"a\rb", {{"a\rb", TextLinesLocator{1, 1}}}},
      {"a\r\r\nb", {{"a\r", TextLinesLocator{1, 1}}, {"b", TextLinesLocator{2, 2}}}},
      {"\n\n", {{"", TextLinesLocator{1, 1}}, {"", TextLinesLocator{2, 2}}, {"", TextLinesLocator{3, 3}}}},
      {"中文\n😀", {{"中文", TextLinesLocator{1, 1}}, {"😀", TextLinesLocator{2, 2}}}},
  };
  for (const auto& c : cases) expect_segments(text_line_segments(c.text), c.segments, c.text);
}

TEST(TextLineSegmentsTest, JoiningGivesBackTheNormalisedText) {
  std::mt19937 rng(7);
  const std::string_view pieces[] = {"a", "\n", "\r\n", "\r", "中", " ", "𝄞"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    for (int n = rng() % 12; n > 0; --n) text += pieces[rng() % std::size(pieces)];
    const auto segments = text_line_segments(text);
    std::string normalised;
    // This works out the expected text on its own by dropping each carriage return that has a line
    // feed right after it. The random pieces "\r" and "\n" can also meet and form such a pair.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) normalised.push_back(text[i]);
    }
    EXPECT_EQ(join_segments_with_source_spans(segments).text, normalised);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto n = static_cast<std::uint32_t>(i + 1);
      EXPECT_EQ(segments[i].locator, SourceLocator(TextLinesLocator{n, n}));
    }
  }
}

// Unlike a text line, a record is not opened by the closing line ending, so "a,b\nc,d\n" has two
// records and a lone "\n" has one empty one. A blank row in the middle still takes a number. Line
// endings inside quotes stay in the record, the outer quotes are kept and a doubled quote becomes
// one. A quote left open runs to the end of the input.
TEST(CsvRowSegmentsTest, OneSegmentPerRecord) {
  const struct {
    std::string_view text;
    std::vector<Expected> segments;
  } cases[] = {
      {"", {{"", CsvRowsLocator{1, 1}}}},
      {"a,\"x\ny\"\"z\"\n", {{"a,\"x\ny\"z\"", CsvRowsLocator{1, 1}}}},
      {"a,b\nc,d\n", {{"a,b", CsvRowsLocator{1, 1}}, {"c,d", CsvRowsLocator{2, 2}}}},
      {"a\n\nb", {{"a", CsvRowsLocator{1, 1}}, {"", CsvRowsLocator{2, 2}}, {"b", CsvRowsLocator{3, 3}}}},
      {"a\r\nb\rc\r", {{"a", CsvRowsLocator{1, 1}}, {"b", CsvRowsLocator{2, 2}}, {"c", CsvRowsLocator{3, 3}}}},
      {"\"a\r\n\"\r\n", {{"\"a\r\n\"", CsvRowsLocator{1, 1}}}},
      {"\"open\nrest", {{"\"open\nrest", CsvRowsLocator{1, 1}}}},
      {"\n", {{"", CsvRowsLocator{1, 1}}}},
      {"名,值\n张,3", {{"名,值", CsvRowsLocator{1, 1}}, {"张,3", CsvRowsLocator{2, 2}}}},
  };
  for (const auto& c : cases) expect_segments(csv_row_segments(c.text), c.segments, c.text);
}

// A blank page keeps its segment, since leaving it out would shift the numbers of the pages after
// it. A file without pages still gives one empty segment, with no place to point to.
TEST(PdfPageSegmentsTest, OnePerPageBlankPagesIncluded) {
  expect_segments(pdf_page_segments({}), {{"", UnavailableLocator{}}}, "no pages");
  expect_segments(pdf_page_segments({"a", "", "c"}),
                  {{"a", PdfPagesLocator{1, 1}}, {"", PdfPagesLocator{2, 2}}, {"c", PdfPagesLocator{3, 3}}}, "three");
}

// Pages 9 to 9 appear in no expected result, so a chunk that an assignment skipped would show up.
ChunkRecord chunk_with_text(std::string text) {
  ChunkRecord record;
  record.text = std::move(text);
  record.source_locator = PdfPagesLocator{9, 9};  // replaced by every assignment
  return record;
}

TEST(LocatorForRangeTest, MergesOverlappingSegments) {
  // "l1\nl2\nl3\nl4": lines 1 to 4 at [0,2) [3,5) [6,8) [9,11).
  const auto joined = join_segments_with_source_spans(text_line_segments("l1\nl2\nl3\nl4"));
  EXPECT_EQ(joined.text, "l1\nl2\nl3\nl4");
  const struct {
    std::size_t start, end;
    SourceLocator expected;
  } cases[] = {
      {7, 10, TextLinesLocator{3, 4}},
      {8, 9, UnavailableLocator{}},
      {0, 11, TextLinesLocator{1, 4}},
      {1, 1, TextLinesLocator{1, 1}},
      {0, 0, UnavailableLocator{}},
      {2, 2, UnavailableLocator{}},
      {4, 4, TextLinesLocator{2, 2}},
      {11, 20, UnavailableLocator{}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(locator_for_range(joined.spans, c.start, c.end), c.expected) << c.start << ".." << c.end;
  }
  // The range covers a line and a CSV row, whose kinds cannot be merged.
  const std::vector<SegmentSpan> mixed = {{0, 2, TextLinesLocator{1, 1}}, {3, 5, CsvRowsLocator{1, 1}}};
  EXPECT_TRUE(locator_for_range(mixed, 0, 5).is_unavailable());
}

// The merge over every overlapping span, walking them all.
SourceLocator locator_by_full_walk(const std::vector<SegmentSpan>& spans, std::size_t start, std::size_t end) {
  // The empty optional means that no span has matched yet. Starting from an unavailable locator
  // instead would make every merge unavailable.
  std::optional<SourceLocator> merged;
  for (const auto& span : spans) {
    if (span.start < end && start < span.end) merged = merged ? SourceLocator::merge(*merged, span.locator) : span.locator;
  }
  return merged.value_or(SourceLocator{});
}

TEST(LocatorForRangeTest, PropertyAgreesWithAFullWalk) {
  std::mt19937 rng(7107);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::string> lines(std::uniform_int_distribution<int>(1, 30)(rng));
    // Lengths start at 0, so some spans are empty. An empty span counts only when the query starts
    // before it and ends after it, a case that a search by position can easily miss.
    for (auto& line : lines) line.assign(std::uniform_int_distribution<std::size_t>(0, 4)(rng), 'x');
    std::vector<ParsedSegment> segments;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto n = static_cast<std::uint32_t>(i + 1);
      // Every fifth segment is a CSV row, so ranges that cross one must turn unavailable, while a
      // range that touches nothing but the row keeps its row locator.
      segments.push_back({lines[i], i % 5 == 4 ? SourceLocator(CsvRowsLocator{n, n}) : TextLinesLocator{n, n}});
    }
    const auto joined = join_segments_with_source_spans(segments);
    for (int query = 0; query < 20; ++query) {
      // Offsets go one past the end of the text, which must simply match no span there. The swap
      // below keeps the start from passing the end.
      auto start = std::uniform_int_distribution<std::size_t>(0, joined.text.size() + 1)(rng);
      auto end = std::uniform_int_distribution<std::size_t>(0, joined.text.size() + 1)(rng);
      if (start > end) std::swap(start, end);
      EXPECT_EQ(locator_for_range(joined.spans, start, end), locator_by_full_walk(joined.spans, start, end))
          << start << ".." << end;
    }
  }
}

// Every chunk of a document asks for its locator, and a 200 MB file of
// short lines has millions of segments: assigning the locators must cost
// about what making the segments did, not that times the segment count.
TEST(LocatorForRangeTest, ManySegmentsAndChunksStayCheap) {
  std::string text;
  for (int line = 0; line < 200000; ++line) text += std::to_string(line) + "\n";
  // The work of making the segments serves as the yardstick, measured in the same run, so no fixed
  // time limit depends on the speed of the machine.
  const auto made = std::chrono::steady_clock::now();
  const auto joined = join_segments_with_source_spans(text_line_segments(text));
  const auto making = std::chrono::steady_clock::now() - made;
  std::vector<ChunkRecord> chunks;
  // The text has 1288890 bytes, which makes 4296 chunks of 300; the shorter rest is left out.
  for (std::size_t at = 0; at + 300 <= joined.text.size(); at += 300) {
    chunks.push_back(chunk_with_text(joined.text.substr(at, 300)));
  }
  const auto assigned = std::chrono::steady_clock::now();
  assign_chunk_locators(chunks, joined.text, joined.spans);
  const auto assigning = std::chrono::steady_clock::now() - assigned;
  // A walk over every segment per chunk takes over ten times as long.
  EXPECT_LT(assigning, making) << "assigning took "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(assigning).count()
                                << " ms, making the segments "
                                << std::chrono::duration_cast<std::chrono::milliseconds>(making).count() << " ms";
  // The full walk is slow, so only every 997th chunk is compared, five in all. A chunk holds many
  // whole numbers in a row, so its text occurs once and the search finds its true place.
  for (std::size_t i = 0; i < chunks.size(); i += 997) {
    const auto at = joined.text.find(chunks[i].text);
    EXPECT_EQ(chunks[i].source_locator, locator_by_full_walk(joined.spans, at, at + chunks[i].text.size()));
  }
}

TEST(TrimmedSpanBoundsTest, NarrowsToContent) {
  // The bytes are: two spaces at 0, "ab" at 2, a space at 4, the three-byte U+3000 at 5, a line
  // feed at 8, "cd" at 9 and the two-byte no-break space at 11. The content is thus 2..11, and
  // 4..9 is white space throughout. Empty ranges and ranges past the end give no bounds.
  const std::string text = "  ab \u3000\ncd\u00a0";
  using Bounds = std::optional<std::pair<std::size_t, std::size_t>>;
  EXPECT_EQ(trimmed_span_bounds(text, 0, text.size()), (Bounds{{2, 11}}));
  EXPECT_EQ(trimmed_span_bounds(text, 4, 9), Bounds{});
  EXPECT_EQ(trimmed_span_bounds(text, 3, 3), Bounds{});
  EXPECT_EQ(trimmed_span_bounds(text, 3, text.size() + 1), Bounds{});
  EXPECT_EQ(trimmed_span_bounds(text, 3, 4), (Bounds{{3, 4}}));
}

// A PDF file from object bodies numbered from 1, in order.
std::string pdf(const std::vector<std::string>& bodies) {
  // The trailer names object 1 as the root, so the first body has to be the catalog in a valid
  // file. The file has no cross-reference table, so objects must be found by their "obj" and
  // "endobj" marks.
  std::string out = "%PDF-1.4\n";
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    out += std::to_string(i + 1) + " 0 obj\n" + bodies[i] + "\nendobj\n";
  }
  return out + "trailer\n<< /Root 1 0 R >>\n%%EOF\n";
}

std::string stream(std::string_view data, std::string_view dictionary = "") {
  return "<< /Length " + std::to_string(data.size()) + std::string(dictionary) + " >>\nstream\n" + std::string(data) +
         "\nendstream";
}

// Only strings in parentheses are read, so the hex string leaves nothing. A backslash is dropped
// and the next character taken as it stands, which turns \101 into 101 and \n into n, and the byte
// E9 becomes é. Runs of white space shrink to one space. A string that is never closed runs to the
// end of its stream, which is how "Tj ET" gets into the second page.
TEST(ExtractPdfPageTextsTest, ReadsLiteralStringsPerPage) {
  const auto file = pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 >>",
      "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources 9 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Contents [6 0 R 7 0 R] >>",
      stream("BT (Hello)Tj ( world  \\) again) Tj ET"),
      stream("BT (caf\xE9\\101\\n) Tj <48656c6c6f> Tj ET"),
      stream("BT (   ) Tj (tail Tj ET"),
  });
  const auto pages = extract_pdf_page_texts(file);
  ASSERT_TRUE(pages);
  EXPECT_EQ(*pages, (std::vector<std::string>{"Hello world ) again", "café101n tail Tj ET"}));
}

// Pages come in the order of the tree, not of the object numbers: object 4 is listed first and
// leads to page 5, whose stream has no string and gives an empty text. Page 3 follows with
// "second".
TEST(ExtractPdfPageTextsTest, NestedTreesAndBlankPages) {
  const auto file = pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [4 0 R 3 0 R] >>",
      "<< /Type /Page /Contents 6 0 R >>",
      "<< /Type /Pages /Kids [5 0 R] >>",
      "<< /Type /Page /Contents 7 0 R >>",
      stream("(second)"),
      stream("1 0 0 rg"),
  });
  EXPECT_EQ(extract_pdf_page_texts(file), (std::vector<std::string>{"", "second"}));
}

// Each row breaks one thing in a small file, and the whole extraction must fail rather than return
// the pages that could be read. The catalog and the page tree root are shared, so object 3 is the
// page and object 4 its stream in most rows.
TEST(ExtractPdfPageTextsTest, RefusesWhatItCannotRead) {
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>";
  const std::string one_page = "<< /Type /Pages /Kids [3 0 R] >>";
  const struct {
    std::string_view name;
    std::string bytes;
  } cases[] = {
      {"not a PDF", "PDF-1.4 1 0 obj << >> endobj"},
      {"no objects", "%PDF-1.4\n"},
      {"object without endobj", "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >>"},
      {"no catalog", pdf({"<< /Type /Pages /Kids [] >>"})},
      {"compressed stream",
       pdf({catalog, one_page, "<< /Type /Page /Contents 4 0 R >>", stream("x", " /Filter /FlateDecode")})},
      {"missing page object", pdf({catalog, "<< /Type /Pages /Kids [9 0 R] >>"})},
      {"page without contents", pdf({catalog, one_page, "<< /Type /Page >>"})},
      {"missing stream", pdf({catalog, one_page, "<< /Type /Page /Contents 8 0 R >>"})},
      {"stream without endstream", pdf({catalog, one_page, "<< /Type /Page /Contents 4 0 R >>", "<< >> stream\n(x)"})},
      {"empty page tree", pdf({catalog, "<< /Type /Pages /Kids [] >>"})},
      {"kids without bracket", pdf({catalog, "<< /Type /Pages /Kids 3 0 R >>"})},
      {"cyclic tree", pdf({catalog, "<< /Type /Pages /Kids [2 0 R] >>"})},
      {"root of another type", pdf({catalog, "<< /Type /Font >>"})},
  };
  for (const auto& c : cases) EXPECT_FALSE(extract_pdf_page_texts(c.bytes)) << c.name;
}

// Without brackets, /Contents holds one reference. Gathering every reference that follows it would
// also pull in object 5 and add "resources" to the page.
TEST(ExtractPdfPageTextsTest, SingleContentsUsesOnlyTheFirstReference) {
  const auto file = pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] >>",
      "<< /Type /Page /Contents 4 0 R /Resources 5 0 R >>",
      stream("(first)"),
      stream("(resources)"),
  });
  EXPECT_EQ(extract_pdf_page_texts(file), (std::vector<std::string>{"first"}));
}

TEST(ExtractPdfPageTextsTest, SharedNodesCannotMultiplyTheOutput) {
  // Each level names the next twice: 2^30 pages from a few hundred bytes.
  std::vector<std::string> bodies = {"<< /Type /Catalog /Pages 2 0 R >>"};
  // Level 0 is object 2 and names object 3, up to object 31, which names the page at 32. No node
  // leads back to itself, so a check for cycles alone would not stop the walk.
  for (int level = 0; level < 30; ++level) {
    const auto next = std::to_string(level + 3);
    bodies.push_back("<< /Type /Pages /Kids [" + next + " 0 R " + next + " 0 R] >>");
  }
  bodies.push_back("<< /Type /Page /Contents " + std::to_string(bodies.size() + 2) + " 0 R >>");
  bodies.push_back(stream("(x)"));
  EXPECT_FALSE(extract_pdf_page_texts(pdf(bodies)));

  // Here there is a single page, but it names a stream of 10002 bytes 2000 times, about 20 million
  // bytes to go through. The page count stays at one, so the refusal has to come from the amount
  // of content.
  std::string refs;
  for (int i = 0; i < 2000; ++i) refs += "4 0 R ";
  const auto repeated = pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>",
                             "<< /Type /Page /Contents [" + refs + "] >>", stream(std::string(5000, 'x') + "(" +
                                                                                   std::string(5000, 'y') + ")")});
  EXPECT_FALSE(extract_pdf_page_texts(repeated));
}

// The search for a chunk begins at the start of the previous match, not at its end, so a child
// that opens at the same place as its parent is still found. After "gamma" at 11, "beta" is found
// at 17 and not at 6. A miss is tried again from the beginning of the text. Starting at the last
// match also means that two equal chunks in a row both get the first place.
TEST(AssignChunkLocatorsTest, FindsEachChunkFromThePreviousMatch) {
  const auto joined = join_segments_with_source_spans(text_line_segments("alpha\nbeta\ngamma\nbeta\ndelta"));
  const struct {
    std::string name;
    std::vector<std::string> chunks;
    std::vector<SourceLocator> locators;
  } cases[] = {
      {"in order", {"alpha", "gamma"}, {TextLinesLocator{1, 1}, TextLinesLocator{3, 3}}},
      {"a chunk and its first child start at one place",
       {"alpha\nbeta", "alpha", "beta"},
       {TextLinesLocator{1, 2}, TextLinesLocator{1, 1}, TextLinesLocator{2, 2}}},
      {"a repeat after the cursor is the later place", {"gamma", "beta"}, {TextLinesLocator{3, 3}, TextLinesLocator{4, 4}}},
      {"behind the cursor: searched from the start", {"delta", "alpha", "delta"},
       {TextLinesLocator{5, 5}, TextLinesLocator{1, 1}, TextLinesLocator{5, 5}}},
      {"identical chunks in a row share the first place", {"beta", "beta"},
       {TextLinesLocator{2, 2}, TextLinesLocator{2, 2}}},
      {"not in the document", {"omega"}, {UnavailableLocator{}}},
      {"only the line feed between segments", {"\n"}, {UnavailableLocator{}}},
  };
  for (const auto& c : cases) {
    std::vector<ChunkRecord> records;
    for (const auto& text : c.chunks) records.push_back(chunk_with_text(text));
    assign_chunk_locators(records, joined.text, joined.spans);
    ASSERT_EQ(records.size(), c.locators.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].source_locator, c.locators[i]) << c.name << " chunk " << i;
    }
  }
}

// The text itself is found, but without spans nothing can say where it came from. The locator set
// beforehand must still be replaced.
TEST(AssignChunkLocatorsTest, NoSegmentsGiveUnavailable) {
  std::vector<ChunkRecord> records{chunk_with_text("alpha")};
  assign_chunk_locators(records, "alpha", {});
  EXPECT_EQ(records[0].source_locator, SourceLocator{});
}

}  // namespace
}  // namespace ombrix::knowledge

namespace ombrix::knowledge {
namespace {

// Gathers what a scanner hands out so that it can be compared with a whole cut. Each begin_segment
// opens a segment with its locator, and any number of append calls then extend the text of the
// last one.
class CollectedSegments final : public SegmentSink {
 public:
  void begin_segment(SourceLocator locator) override { segments.push_back({std::string(), std::move(locator)}); }
  void append(std::string_view piece) override {
    // A piece that comes before any segment is reported here, since back() on an empty vector is
    // undefined.
    ASSERT_FALSE(segments.empty());
    segments.back().text.append(piece);
  }
  std::vector<ParsedSegment> segments;
};

// The scanner hands out, stretch by stretch, the very segments the whole
// cut gives: every line-ending and quoting case, cut at every budget.
TEST(TextSegmentScannerTest, GivesTheWholeCutsSegmentsAtAnyStretch) {
  // Several inputs put a carriage return, a quote or both at the very end, where the scanner
  // cannot look ahead to decide what they mean. The last input has 10005 bytes and needs several
  // calls even at a stretch of 4096.
  const std::string inputs[] = {
      "",
      "\n",
      "a,b\r\nc,d\r\n",
      "a,\"quoted\nline\",b\nnext\rlone cr\r\n\r\nafter empty",
      "x,\"doubled \"\"quote\"\" stays\"\",y\n\"\"\n",
      "open,\"quote then returns\r\r",
      "open,\"returns inside\r\rthen text\"\r\nend",
      "\"\r\n\"\r",
      "trailing cr\r",
      "知识库,\"第一行\n第二行\"\n中文,行\n",
      std::string(5000, 'w') + "\n" + std::string(3000, ',') + "\r\n\"" + std::string(2000, 'q') + "\"",
  };
  for (const auto& input : inputs) {
    for (const auto kind : {TextSegmentScanner::Kind::CsvRows, TextSegmentScanner::Kind::TextLines}) {
      const auto whole = kind == TextSegmentScanner::Kind::CsvRows ? csv_row_segments(input) : text_line_segments(input);
      // The smallest stretches can place a cut between CR and LF or between the two marks of a
      // doubled quote. The largest exceeds every input here.
      for (const std::size_t stretch : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, std::size_t{4096},
                                        std::size_t{1} << 20}) {
        SCOPED_TRACE(::testing::Message() << "input of " << input.size() << " bytes, stretch " << stretch << ", "
                                          << (kind == TextSegmentScanner::Kind::CsvRows ? "csv" : "lines"));
        CollectedSegments collected;
        TextSegmentScanner scanner(input, kind);
        // Bounds the loop, so a scanner that stops advancing fails the test instead of hanging it.
        // Even at a stretch of 1 it may ask for more at most one time beyond the length of the
        // input.
        std::size_t calls = 0;
        while (scanner.scan(collected, stretch)) ASSERT_LT(++calls, input.size() + 2);
        // A finished scanner must stay finished; anything handed out by this extra call would
        // upset the comparison of sizes below.
        EXPECT_FALSE(scanner.scan(collected, stretch));
        ASSERT_EQ(collected.segments.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
          EXPECT_EQ(collected.segments[i].text, whole[i].text) << "segment " << i;
          EXPECT_EQ(collected.segments[i].locator, whole[i].locator) << "segment " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
