/*
 * Covers the checks a document passes before parsing, then the local parsing of text and CSV
 * files. The gate tests go through check_parse_gates, which looks at the language hint, the file
 * suffix and the PDF page count and refuses with a coded error. Some refusals also log an event,
 * which EventCapture collects by swapping the event sink for the length of a scope. The parsing
 * tests check segments, their locators and the joined text, along with the wording of UTF-8
 * errors.
 */
#include "knowledge/ingest/document_parser.h"

#include <gtest/gtest.h>

#include "core/event_log.h"

namespace ombrix::knowledge {
namespace {

// Captures the events logged while it lives.
class EventCapture {
 public:
  // The installed sink writes through this, so a capture has to stay at its address while it is
  // active. The call returns the sink it replaced, which the destructor puts back before the event
  // list is destroyed.
  EventCapture() : previous_(set_event_sink([this](const InternalEvent& e) { events.push_back(e); })) {}
  ~EventCapture() { set_event_sink(previous_); }
  // Must stay declared before previous_: members are built in declaration order, and the
  // initialiser of previous_ already installs a sink that appends here.
  std::vector<InternalEvent> events;

 private:
  EventSink previous_;
};

// Returns the first field of that name. The marker keeps a missing field apart from an empty one,
// which matters for the "" language hint, where the logged value is itself empty.
std::string field(const InternalEvent& event, std::string_view name) {
  for (const auto& f : event.fields) {
    if (f.name == name) return f.value;
  }
  return "<absent>";
}

constexpr std::string_view kTypeGate =
    "first-release Knowledge parsers accept PDF, DOCX, XLSX, PPTX, EPUB, Markdown, TXT, and CSV only";

// Matching is exact and case-sensitive: "zh" becomes "ch", but "ZH" and "zh-CN" are refused. No
// hint at all means "ch", while an empty hint is an error.
TEST(DocumentParserTest, LanguageHints) {
  const struct {
    std::optional<std::string> hint;
    std::optional<std::string> language;
  } cases[] = {
      {std::nullopt, "ch"}, {"zh", "ch"},         {"ch", "ch"},         {"en", "en"},
      {"EN", std::nullopt}, {"ZH", std::nullopt}, {"", std::nullopt},   {"zh-CN", std::nullopt},
  };
  for (const auto& c : cases) {
    // A new capture for each hint keeps the expected event count at one per refusal.
    EventCapture capture;
    const auto result = normalize_mineru_language(c.hint);
    ASSERT_EQ(result.ok(), c.language.has_value()) << c.hint.value_or("<none>");
    if (result) {
      EXPECT_EQ(*result, *c.language);
      EXPECT_TRUE(capture.events.empty());
      continue;
    }
    EXPECT_EQ(result.error().code, "141004");
    EXPECT_EQ(result.error().message, "unsupported MinerU language");
    ASSERT_EQ(capture.events.size(), 1u);
    EXPECT_EQ(capture.events[0].level, EventLevel::Warn);
    // Accepted hints have left the loop body by now, and each refused case in the table holds a
    // hint, so the dereference is defined.
    EXPECT_EQ(field(capture.events[0], "language_validation_failed"), *c.hint);
    EXPECT_EQ(field(capture.events[0], "target"), "rag_engine::ingestion::parser");
  }
}

// The text after the last dot decides, in any letter case, so "report.pdf.bak" is refused for its
// "bak". A bare "md" has no dot and fails, yet ".docx" passes here.
TEST(DocumentParserTest, TypeGate) {
  const struct {
    std::string_view name;
    bool supported, text;
  } cases[] = {
      {"Report.PDF", true, false},  {"notes.Markdown", true, true}, {"notes.TXT", true, true},
      {"a.csv", true, true},        {"x.md", true, true},           {"deck.pptx", true, false},
      {"book.epub", true, false},   {"s.XLSX", true, false},        {".docx", true, false},
      {"report.pdf.bak", false, false}, {"slides.ppt", false, false}, {"book.doc", false, false},
      {"t.xls", false, false},      {"page.html", false, false},    {"README", false, false},
      {"md", false, false},         {"", false, false},             {"报告.PDF", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_document_name(c.name), c.supported) << c.name;
    EXPECT_EQ(is_text_document_name(c.name), c.text) << c.name;
    // Empty bytes hold no page objects and an absent hint is accepted, so only the name can cause
    // a refusal.
    const auto gates = check_parse_gates("", c.name, std::nullopt);
    ASSERT_EQ(gates.ok(), c.supported) << c.name;
    if (!gates) {
      EXPECT_EQ(gates.error().code, "151002");
      EXPECT_EQ(gates.error().message, kTypeGate);
    }
  }
}

// Both the hint and the name are bad here. Getting 141004 rather than 151002 fixes the order of
// the gates.
TEST(DocumentParserTest, LanguageGateRunsFirst) {
  const auto result = check_parse_gates("", "slides.ppt", "EN");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "141004");
}

// The header carries a "/Type /Pages" entry that must not be counted, so asking for 3 pages has to
// give 3 and not 4.
std::string pdf_with_pages(std::size_t pages, std::string_view type = "/Type /Page") {
  std::string bytes = "%PDF-1.4\n1 0 obj << /Type /Pages /Kids [] >> endobj\n";
  for (std::size_t i = 0; i < pages; ++i) bytes += "<< " + std::string(type) + " >>\n";
  return bytes;
}

// At most one space may stand between the two names. A letter right after "/Page" rules the match
// out, as in "/PageLabel", while a digit, a slash or the end of the input does not.
TEST(DocumentParserTest, CountsPageObjects) {
  const struct {
    std::string bytes;
    std::size_t pages;
  } cases[] = {
      {pdf_with_pages(3), 3},
      {pdf_with_pages(3, "/Type/Page"), 3},
      {pdf_with_pages(3, "/Type  /Page"), 0},
      {pdf_with_pages(3, "/Type /PageLabel"), 0},
      {pdf_with_pages(3, "/Type /Page/Parent 1 0 R"), 3},
      {pdf_with_pages(3, "/Type /Page2"), 3},
      {"%PDF /Type /Page", 1},
      {"/Type/Page", 1},
      {"/Type/Pag", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(count_pdf_pages(c.bytes), c.pages) << c.bytes;
}

TEST(DocumentParserTest, PdfPageLimit) {
  EXPECT_TRUE(check_parse_gates(pdf_with_pages(500), "a.pdf", std::nullopt));
  // The same 501 pages pass under a .txt name, because the limit applies to PDF names only. The
  // limit itself is inclusive: 500 pages are accepted.
  EXPECT_TRUE(check_parse_gates(pdf_with_pages(501), "a.txt", std::nullopt));

  EventCapture capture;
  const auto refused = check_parse_gates(pdf_with_pages(501), "A.Pdf", "en");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "141003");
  EXPECT_EQ(refused.error().message, "PDF has 501 pages, max 500");
  ASSERT_EQ(capture.events.size(), 1u);
  EXPECT_EQ(capture.events[0].message, "PDF exceeds page limit");
  EXPECT_EQ(field(capture.events[0], "pages"), "501");
  EXPECT_EQ(field(capture.events[0], "max"), "500");
}

TEST(DocumentParserTest, TextDocumentsBySuffix) {
  const auto csv = parse_text_document("a,b\n\"x\ny\",2\n", "DATA.CSV", "ch");
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->parse_engine, "local");
  EXPECT_EQ(csv->language, "ch");
  ASSERT_EQ(csv->segments.size(), 2u);
  // CSV locators count records, not lines: the quoted field holds a line feed, so record 2 covers
  // two physical lines and is still {2, 2}.
  EXPECT_EQ(csv->segments[1].locator, SourceLocator(CsvRowsLocator{2, 2}));
  EXPECT_EQ(csv->text, "a,b\n\"x\ny\",2");

  const auto text = parse_text_document("第一行\r\n第二行😀\n", "notes.Markdown", "en");
  ASSERT_TRUE(text);
  // The final line feed opens a third, empty segment. Joining the segments with "\n" then restores
  // that feed, while the CR of the first line is gone.
  ASSERT_EQ(text->segments.size(), 3u);
  EXPECT_EQ(text->segments[1].text, "第二行😀");
  EXPECT_EQ(text->segments[1].locator, SourceLocator(TextLinesLocator{2, 2}));
  EXPECT_EQ(text->text, "第一行\n第二行😀\n");
  EXPECT_EQ(text->language, "en");

  const auto empty = parse_text_document("", "e.txt", "ch");
  ASSERT_TRUE(empty);
  // Even an empty file yields one segment, so callers can read segments[0] of a successful parse.
  ASSERT_EQ(empty->segments.size(), 1u);
  EXPECT_EQ(empty->text, "");
}

// The index counts bytes, so the stray byte after "中" is at 3. The length covers the bytes that
// formed a valid start: "\xf0\x9f\x98" gives 3 before the "x" breaks it, while "\xed\xa0" gives 1
// because a surrogate already fails at its second byte. Input that stops inside a character is
// called incomplete instead.
TEST(DocumentParserTest, InvalidUtf8IsAPlainError) {
  const struct {
    std::string bytes;
    std::string_view description;
  } cases[] = {
      {"ab\xff", "invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xe4\xb8", "incomplete utf-8 byte sequence from index 0"},
      {"ok \xe4\x41", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"\xf0\x9f\x98x", "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xed\xa0\x80", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xc0\xaf", "invalid utf-8 sequence of 1 bytes from index 0"},
      {"中\x80", "invalid utf-8 sequence of 1 bytes from index 3"},
  };
  for (const auto& c : cases) {
    for (const auto name : {"x.md", "x.csv"}) {
      const auto result = parse_text_document(c.bytes, name, "ch");
      ASSERT_FALSE(result) << name;
      // The error carries no code of its own; code_or_internal() supplies "INTERNAL" in its place.
      EXPECT_FALSE(result.error().code);
      EXPECT_EQ(result.error().code_or_internal(), "INTERNAL");
      EXPECT_EQ(result.error().message, "text document is not valid UTF-8: " + std::string(c.description));
    }
  }
}

TEST(DocumentParserTest, LowercaseExtension) {
  EXPECT_EQ(lowercase_extension("Report.PDF"), "pdf");
  EXPECT_EQ(lowercase_extension("a.tar.GZ"), "gz");
  EXPECT_EQ(lowercase_extension("README"), "");
  EXPECT_EQ(lowercase_extension("trailing."), "");
}

TEST(DocumentParserTest, JoinedTextHasOneFeedBetweenSegments) {
  const auto document = ParsedDocument::make(
      {{"a", TextLinesLocator{1, 1}}, {"", TextLinesLocator{2, 2}}, {"c", TextLinesLocator{3, 3}}}, "local", "ch");
  // The empty middle segment still gets its separator, which is why two feeds stand in a row.
  EXPECT_EQ(document.text, "a\n\nc");
  EXPECT_EQ(ParsedDocument::make({}, "local", "ch").segments.size(), 1u);
}

}  // namespace
}  // namespace ombrix::knowledge
