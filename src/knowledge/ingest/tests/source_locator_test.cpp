/*
 * Pins down the JSON form of source locators and the rules for merging two of them. A locator is
 * written as an object with its kind first, while reading also takes other key orders and a
 * positional array. Merging widens the range when both sides are of one kind and otherwise falls
 * to unavailable. The last test wraps a locator in the span form stored with a chunk, where an
 * unreadable text comes back as a failed result.
 */
#include "knowledge/ingest/source_locator.h"

#include <gtest/gtest.h>

#include <random>

namespace ombrix::knowledge {
namespace {

// Reads text that is expected to be valid. A refusal is recorded as a failure here and the default
// locator is returned, so a table loop can go on to its next row. The default equals the
// unavailable locator, which is why the check on the result is needed as well as the caller's
// comparison.
SourceLocator read(std::string_view text) {
  auto result = SourceLocator::from_json_content(text);
  EXPECT_TRUE(result) << text << ": " << (result ? "" : result.error().message);
  return result ? *result : SourceLocator{};
}

// Each row is used in both directions: the locator must give exactly this text, and the text must
// read back as an equal locator. 4294967295 is the largest 32-bit unsigned value, so it must
// survive without wrapping.
TEST(SourceLocatorTest, WritesCompactKindFirst) {
  const struct {
    SourceLocator locator;
    std::string_view json;
  } cases[] = {
      {PdfPagesLocator{3, 4}, R"({"kind":"pdf_pages","start":3,"end":4})"},
      {DocxLocator{12, 15, {"Introduction", "Scope"}},
       R"({"kind":"docx","paragraph_start":12,"paragraph_end":15,"heading_path":["Introduction","Scope"]})"},
      {DocxLocator{1, 1, {}}, R"({"kind":"docx","paragraph_start":1,"paragraph_end":1,"heading_path":[]})"},
      {TextLinesLocator{7, 9}, R"({"kind":"text_lines","start":7,"end":9})"},
      {CsvRowsLocator{1, 4294967295u}, R"({"kind":"csv_rows","start":1,"end":4294967295})"},
      {XlsxRowsLocator{"Sales", 2, 40}, R"({"kind":"xlsx_rows","sheet":"Sales","start":2,"end":40})"},
      {UnavailableLocator{}, R"({"kind":"unavailable"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.locator.serialize(), c.json);
    EXPECT_EQ(read(c.json), c.locator) << c.json;
  }
}

// Keys that the kind does not use are skipped without a check of their type: a docx locator may
// carry "start":"x" and a sheet locator a null heading_path. In the array form the kind comes
// first and the fields follow in their written order. Zero is a valid bound for the reader,
// although the segment makers count from 1.
TEST(SourceLocatorTest, ReadsAcceptedForms) {
  const struct {
    std::string_view json;
    SourceLocator expected;
  } cases[] = {
      {R"({"end":4,"note":"x","start":3,"kind":"pdf_pages"})", PdfPagesLocator{3, 4}},
      {R"({"kind":"unavailable","start":1})", UnavailableLocator{}},
      {R"(["unavailable"])", UnavailableLocator{}},
      {R"(["csv_rows",2,5])", CsvRowsLocator{2, 5}},
      {R"(["docx",1,2,["A"]])", DocxLocator{1, 2, {"A"}}},
      {R"(["xlsx_rows","S",1,2])", XlsxRowsLocator{"S", 1, 2}},
      {R"({"kind":"docx","paragraph_start":0,"paragraph_end":0,"heading_path":[],"start":"x"})", DocxLocator{}},
      {R"({"kind":"text_lines","start":0,"end":4294967295})", TextLinesLocator{0, 4294967295u}},
      {R"({"kind":"xlsx_rows","sheet":"","start":1,"end":1,"heading_path":null})", XlsxRowsLocator{"", 1, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.json), c.expected) << c.json;
}

// Numbers must be written as plain integers that fit 32 bits, so 1.0 and 1e0 are refused although
// they equal 1, and 4294967296 is refused for being one too large. A key given twice is an error
// even when both values agree. The array form must have exactly the fields of its kind, neither
// fewer nor more, and nothing may follow the JSON value.
TEST(SourceLocatorTest, RefusesMalformedLocators) {
  const std::string_view cases[] = {
      R"({"kind":"PDF_PAGES","start":1,"end":1})",
      R"({"kind":"pdf_pages","start":1})",
      R"({"kind":"text_lines","start":1,"start":2,"end":3})",
      R"({"kind":"csv_rows","start":-1,"end":1})",
      R"({"kind":"csv_rows","start":1.0,"end":1})",
      R"({"kind":"csv_rows","start":1e0,"end":1})",
      R"({"kind":"csv_rows","start":4294967296,"end":1})",
      R"({"kind":"csv_rows","start":"1","end":1})",
      R"({"kind":"csv_rows","start":null,"end":1})",
      R"({"kind":"docx","paragraph_start":1,"paragraph_end":1})",
      R"({"kind":"docx","paragraph_start":1,"paragraph_end":1,"heading_path":["a",1]})",
      R"({"kind":"docx","paragraph_start":1,"paragraph_end":1,"heading_path":null})",
      R"({"kind":"xlsx_rows","sheet":1,"start":1,"end":1})",
      R"({"kind":"unavailable","kind":"unavailable"})",
      R"({"kind":1})",
      R"({"start":1,"end":1})",
      R"({"kind":"page","start":1,"end":1})",
      R"([])",
      R"(["unavailable",1])",
      R"(["csv_rows",2])",
      R"(["csv_rows",2,5,6])",
      R"([1,2,5])",
      R"("pdf_pages")",
      R"(3)",
      R"(true)",
      R"(null)",
      R"({"kind":"unavailable"} x)",
      "",
  };
  for (const auto text : cases) EXPECT_FALSE(SourceLocator::from_json_content(text)) << text;
}

TEST(SourceLocatorTest, UnknownKindListsTheSixNamesInOrder) {
  const auto result = SourceLocator::from_json_content(R"({"kind":"Docx"})");
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find("`pdf_pages`, `docx`, `text_lines`, `csv_rows`, `xlsx_rows`, `unavailable`"),
            std::string::npos)
      << result.error().message;
}

// The brackets balance and sit under a key that the reader would otherwise skip, so the depth is
// the one reason left to refuse this text. A parser that called itself for each of the 100000
// levels could exhaust the stack.
TEST(SourceLocatorTest, DeepNestingIsRefusedNotRecursed) {
  const std::string deep = R"({"kind":"unavailable","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(SourceLocator::from_json_content(deep));
}

TEST(SourceLocatorTest, RoundTripsTextsThatNeedEscaping) {
  std::mt19937 rng(22);
  // The pieces mix characters that JSON must escape, such as quotes, backslashes and control
  // characters, with ones that may stand as they are, such as DEL, U+2028 and multi-byte text.
  const std::string_view pieces[] = {"\"", "\\", "\n", "\t", "\x01", "\x7f", "表", "😀", "a", "/", "\u2028"};
  for (int round = 0; round < 200; ++round) {
    auto random_text = [&] {
      std::string text;
      for (int n = rng() % 8; n > 0; --n) text += pieces[rng() % std::size(pieces)];
      return text;
    };
    std::vector<std::string> path;
    for (int n = rng() % 4; n > 0; --n) path.push_back(random_text());
    // The two numbers are drawn apart, so the start may be greater than the end. Reading and
    // writing keep such a pair as it is; neither puts the bounds in order.
    const SourceLocator docx = DocxLocator{static_cast<std::uint32_t>(rng()), static_cast<std::uint32_t>(rng()), path};
    const SourceLocator sheet = XlsxRowsLocator{random_text(), static_cast<std::uint32_t>(rng()), 7};
    EXPECT_EQ(read(docx.serialize()), docx);
    EXPECT_EQ(read(sheet.serialize()), sheet);
  }
}

TEST(SourceLocatorTest, MergeCoversBothOrGivesUnavailable) {
  const struct {
    SourceLocator a, b, expected;
  } cases[] = {
      {PdfPagesLocator{5, 6}, PdfPagesLocator{2, 3}, PdfPagesLocator{2, 6}},
      {TextLinesLocator{1, 1}, TextLinesLocator{9, 9}, TextLinesLocator{1, 9}},
      {CsvRowsLocator{4, 4}, CsvRowsLocator{1, 4294967295u}, CsvRowsLocator{1, 4294967295u}},
      {TextLinesLocator{1, 1}, CsvRowsLocator{1, 1}, UnavailableLocator{}},
      {XlsxRowsLocator{"A", 1, 2}, XlsxRowsLocator{"B", 3, 4}, UnavailableLocator{}},
      {XlsxRowsLocator{"A", 9, 9}, XlsxRowsLocator{"A", 2, 3}, XlsxRowsLocator{"A", 2, 9}},
      {XlsxRowsLocator{"a", 1, 1}, XlsxRowsLocator{"A", 1, 1}, UnavailableLocator{}},
      {DocxLocator{1, 2, {"A", "B"}}, DocxLocator{5, 9, {"A", "C"}}, DocxLocator{1, 9, {"A"}}},
      {DocxLocator{1, 2, {"A", "B"}}, DocxLocator{3, 3, {"A", "B", "C"}}, DocxLocator{1, 3, {"A", "B"}}},
      {DocxLocator{1, 2, {"X"}}, DocxLocator{3, 3, {"Y"}}, DocxLocator{1, 3, {}}},
      {UnavailableLocator{}, UnavailableLocator{}, UnavailableLocator{}},
  };
  // Both orders are tried because the result must not depend on which side comes first.
  for (const auto& c : cases) {
    EXPECT_EQ(SourceLocator::merge(c.a, c.b), c.expected) << c.a.serialize() << " + " << c.b.serialize();
    EXPECT_EQ(SourceLocator::merge(c.b, c.a), c.expected) << c.b.serialize() << " + " << c.a.serialize();
  }
  const SourceLocator everything[] = {PdfPagesLocator{1, 2}, DocxLocator{1, 1, {"H"}}, TextLinesLocator{1, 1},
                                      CsvRowsLocator{1, 1},  XlsxRowsLocator{"S", 1, 1}};
  // Unavailable absorbs every other kind. Once one part of a range has no known place, further
  // merges cannot bring a place back.
  for (const auto& locator : everything) {
    EXPECT_TRUE(SourceLocator::merge(locator, UnavailableLocator{}).is_unavailable());
    EXPECT_TRUE(SourceLocator::merge(UnavailableLocator{}, locator).is_unavailable());
  }
}

// An absent locator is stored as an empty string, while an unavailable one is written out in full,
// so the two stay distinct in storage. Reading takes the object form or an array holding just the
// locator, and refuses a missing, null or repeated locator.
TEST(ChunkSourceSpanTest, WritesAndReadsTheStoredForm) {
  EXPECT_EQ(ChunkSourceSpan::to_json(std::nullopt), "");
  EXPECT_EQ(ChunkSourceSpan::to_json(SourceLocator{}), R"({"locator":{"kind":"unavailable"}})");
  EXPECT_EQ(ChunkSourceSpan::to_json(TextLinesLocator{7, 9}), R"({"locator":{"kind":"text_lines","start":7,"end":9}})");

  const struct {
    std::string_view json;
    std::optional<SourceLocator> expected;
  } cases[] = {
      {R"({"locator":{"kind":"text_lines","start":7,"end":9}})", TextLinesLocator{7, 9}},
      {R"({"x":1,"locator":["pdf_pages",1,2]})", PdfPagesLocator{1, 2}},
      {R"([{"kind":"csv_rows","start":2,"end":2}])", CsvRowsLocator{2, 2}},
      {R"({})", std::nullopt},
      {R"({"locator":{"kind":"unavailable"},"locator":{"kind":"unavailable"}})", std::nullopt},
      {R"({"locator":null})", std::nullopt},
      {R"({"locator":{"kind":"nowhere"}})", std::nullopt},
      {R"([])", std::nullopt},
      {R"([{"kind":"unavailable"},{"kind":"unavailable"}])", std::nullopt},
      {R"("text")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto span = ChunkSourceSpan::from_json_content(c.json);
    ASSERT_EQ(static_cast<bool>(span), c.expected.has_value()) << c.json;
    // The expected refusals pass the check above with no span to look into, so the locator may be
    // compared only behind this test.
    if (span) {
      EXPECT_EQ(span->locator, *c.expected) << c.json;
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
