// A conversion's stored form read back over its text: every kind of
// locator as it was, and nothing over another text, a damaged form, or a
// locator that would not read back.

#include <gtest/gtest.h>

#include "knowledge/index/stored_conversion.h"

namespace ombrix::knowledge {
namespace {

ConvertedDocument sample() {
  ConvertedDocument converted;
  converted.text = "Page one\nChapter \"1\" 账目\nrow a\nrow b\nline\n";
  converted.spans = {
      {0, 8, PdfPagesLocator{1, 1}},
      {9, 26, DocxLocator{3, 4, {"Part \"A\"\nof two", "账目 \\ notes"}}},
      {27, 32, XlsxRowsLocator{"Sheet 1", 2, 3}},
      {33, 38, CsvRowsLocator{4, 4}},
      {39, 43, TextLinesLocator{7, 7}},
      {44, 44, UnavailableLocator{}},
  };
  converted.locator_kind = LocatorKind::Unavailable;
  converted.parse_engine = "native";
  converted.language = "en";
  return converted;
}

bool same(const ConvertedDocument& a, const ConvertedDocument& b) {
  if (a.spans.size() != b.spans.size()) return false;
  for (std::size_t i = 0; i < a.spans.size(); ++i) {
    if (a.spans[i].start != b.spans[i].start || a.spans[i].end != b.spans[i].end ||
        !(a.spans[i].locator == b.spans[i].locator)) {
      return false;
    }
  }
  return a.text == b.text && a.locator_kind == b.locator_kind && a.parse_engine == b.parse_engine &&
         a.language == b.language;
}

TEST(StoredConversion, ReadsBackOverItsOwnTextOnly) {
  const auto converted = sample();
  const auto stored = encode_conversion(converted);
  ASSERT_TRUE(stored);
  const auto read = decode_conversion(*stored, converted.text);
  ASSERT_TRUE(read);
  EXPECT_TRUE(same(*read, converted));

  ConvertedDocument no_spans = sample();
  no_spans.spans.clear();
  no_spans.locator_kind = LocatorKind::Docx;
  const auto plain = decode_conversion(encode_conversion(no_spans).value(), no_spans.text);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(same(*plain, no_spans));

  struct Case {
    const char* name;
    std::string stored;
    std::string text;
  };
  std::string other_text = converted.text;
  other_text[3] = 'E';
  std::string extra_span = *stored + "0 1 {\"kind\":\"unavailable\"}\n";
  std::string bad_count = *stored;
  bad_count.replace(bad_count.find("\n6\n"), 3, "\n7\n");
  const std::vector<Case> cases = {
      {"another text of the same length", *stored, other_text},
      {"a longer text", *stored, converted.text + "x"},
      {"cut short", stored->substr(0, stored->size() - 5), converted.text},
      {"a span too many", extra_span, converted.text},
      {"a count past the spans", bad_count, converted.text},
      {"another form", "conversion 0" + stored->substr(12), converted.text},
      {"empty", "", converted.text},
  };
  for (const auto& c : cases) EXPECT_FALSE(decode_conversion(c.stored, c.text)) << c.name;
}

TEST(StoredConversion, NothingIsKeptThatWouldNotReadBack) {
  ConvertedDocument past_the_text = sample();
  past_the_text.spans.back().end = past_the_text.text.size() + 1;
  EXPECT_FALSE(encode_conversion(past_the_text));
  ConvertedDocument engine_on_two_lines = sample();
  engine_on_two_lines.parse_engine = "native\nother";
  EXPECT_FALSE(encode_conversion(engine_on_two_lines));
}

}  // namespace
}  // namespace ombrix::knowledge

namespace ombrix::knowledge {
namespace {

// The note a start reads to tell how many runs began converting a file:
// what it wrote reads back, and a damaged note counts one run, never none
// (none would let a file that ends the program be converted at every start).
TEST(ConversionRunsNote, WrittenRunsReadBackAndDamageCountsOne) {
  for (const unsigned runs : {1u, 2u, 7u}) EXPECT_EQ(conversion_runs_in_note(conversion_runs_note(runs)), runs);
  for (const std::string_view damaged : {"", "runs ", "runs 0", "runs -1", "runs 2x", "runs 99999999999", "2"}) {
    EXPECT_EQ(conversion_runs_in_note(damaged), 1u) << damaged;
  }
}

}  // namespace
}  // namespace ombrix::knowledge
