/*
 * Checks how a file path and a chunk's text become a short source excerpt for display. The path
 * gives a display name, the text gives a preview, and the locator arrives either as a value or
 * inside a stored JSON span. A span that cannot be read ends in the unavailable locator with its
 * flag set, not in an error.
 */
#include "knowledge/ingest/source_excerpt.h"

#include <gtest/gtest.h>

#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

// NUL characters are dropped before the cut to 255 characters, so 200 of them ahead of 255 letters
// do not shorten the name. "document" stands in when no segment has a name, but a last segment
// made of NULs alone gives an empty name.
TEST(DisplayFilenameTest, TakesTheLastNamedSegment) {
  const struct {
    std::string path, expected;
  } cases[] = {
      {"C:\\docs\\report.pdf", "report.pdf"},
      {"/a/b/", "b"},
      {"", "document"},
      {"///", "document"},
      {"\\\\", "document"},
      {"name.txt", "name.txt"},
      {"/x/" + std::string(300, 'n'), std::string(255, 'n')},
      {std::string("a/r\0e\0p", 7), "rep"},
      {std::string("a/\0\0", 4), ""},
      {"dir/" + std::string(200, '\0') + std::string(255, 'k') + "tail", std::string(255, 'k')},
  };
  for (const auto& c : cases) EXPECT_EQ(display_filename_from_path(c.path), c.expected) << c.path;
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "😀";
  EXPECT_EQ(count_chars(display_filename_from_path(wide)), 255u);
}

TEST(SourceExcerptTest, PreviewCountsCharactersNotBytes) {
  // 𝄞 takes four bytes in UTF-8, so 240 of them fill 960 bytes; a cut by bytes would keep only 60.
  std::string astral;
  for (int i = 0; i < 241; ++i) astral += "𝄞";
  const struct {
    std::string text, preview;
  } cases[] = {
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(241, 'x'), std::string(240, 'x') + "…"},
      {astral.substr(0, 240 * 4), astral.substr(0, 240 * 4)},
      {astral, astral.substr(0, 240 * 4) + "…"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const auto excerpt = build_source_excerpt("dir/a.md", TextLinesLocator{1, 2}, c.text);
    EXPECT_EQ(excerpt.preview, c.preview);
    EXPECT_EQ(excerpt.display_name, "a.md");
    EXPECT_EQ(excerpt.locator, SourceLocator(TextLinesLocator{1, 2}));
    EXPECT_FALSE(excerpt.locator_unavailable);
  }
}

TEST(SourceExcerptTest, UnreadableSpansGiveUnavailable) {
  for (const std::string_view span : {"", "{}", R"({"locator":{"kind":"page","start":1,"end":1}})", "not json"}) {
    const auto excerpt = build_source_excerpt_from_span("p", span, "t");
    EXPECT_TRUE(excerpt.locator.is_unavailable()) << span;
    EXPECT_TRUE(excerpt.locator_unavailable) << span;
  }
  const auto excerpt = build_source_excerpt_from_span("p", R"({"locator":{"kind":"pdf_pages","start":3,"end":4}})", "t");
  EXPECT_EQ(excerpt.locator, SourceLocator(PdfPagesLocator{3, 4}));
  EXPECT_FALSE(excerpt.locator_unavailable);
}

}  // namespace
}  // namespace ombrix::knowledge
