// DOCX body shapes that real files carry beyond plain paragraphs.

#include <gtest/gtest.h>

#include "knowledge/ingest/convert/formats.h"
#include "zip/zip_writer.h"

namespace ombrix::knowledge::convert {
namespace {

// Builds the smallest package the tests need, with a main part but no relationships part, so the
// reader must find word/document.xml without one. The namespace names are just "w" and "mc".
std::string docx_with_body(const std::string& body) {
  ZipWriter writer;
  EXPECT_TRUE(writer.add_entry("word/document.xml",
                               R"(<w:document xmlns:w="w" xmlns:mc="mc"><w:body>)" + body + "</w:body></w:document>"));
  return std::move(writer.finish()).value();
}

// Blocks of other kinds, headings included, are dropped, so a test that cares about them has to
// check the block list itself.
std::vector<std::string> paragraph_texts(const std::vector<DocBlock>& blocks) {
  std::vector<std::string> texts;
  for (const auto& block : blocks) {
    if (const auto* paragraph = std::get_if<ParagraphBlock>(&block.value)) texts.push_back(paragraph->text);
  }
  return texts;
}

TEST(DocxStructure, TextBoxesAreReadOnceBesideTheirAnchorParagraph) {
  const std::string body =
      "<w:p><w:r><w:t>Before </w:t></w:r><w:r><mc:AlternateContent>"
      "<mc:Choice><w:drawing><w:txbxContent><w:p><w:r><w:t>In the box</w:t></w:r></w:p></w:txbxContent></w:drawing></mc:Choice>"
      "<mc:Fallback><w:pict><w:txbxContent><w:p><w:r><w:t>In the box</w:t></w:r></w:p></w:txbxContent></w:pict></mc:Fallback>"
      "</mc:AlternateContent></w:r><w:r><w:t>after</w:t></w:r></w:p>"
      "<w:p><w:r><w:t>Next</w:t><w:br/><w:t>line</w:t><w:tab/><w:t>tab</w:t></w:r>"
      "<w:del><w:r><w:delText>gone</w:delText></w:r></w:del></w:p>";
  auto blocks = docx_blocks(docx_with_body(body), {});
  ASSERT_TRUE(blocks) << blocks.error().message;
  // The box's paragraph ends before the one that anchors it, so it comes first, and its copy in
  // the fallback adds nothing. Deleted text is absent, and the anchor's runs join across the box.
  const std::vector<std::string> expected = {"In the box", "Before after", "Next\nline\ttab"};
  EXPECT_EQ(paragraph_texts(*blocks), expected);
}

TEST(DocxStructure, OutlineLevelsMakeHeadingsAndEmptyParagraphsAreSkipped) {
  const std::string body =
      R"(<w:p><w:pPr><w:outlineLvl w:val="1"/></w:pPr><w:r><w:t>Second level</w:t></w:r></w:p>)"
      R"(<w:p/><w:p><w:pPr><w:outlineLvl w:val="9"/></w:pPr><w:r><w:t>Body text</w:t></w:r></w:p>)";
  auto blocks = docx_blocks(docx_with_body(body), {});
  ASSERT_TRUE(blocks) << blocks.error().message;
  // Three paragraphs go in and two blocks come out, because the empty one makes none.
  ASSERT_EQ(blocks->size(), 2u);
  const auto* heading = std::get_if<HeadingBlock>(&(*blocks)[0].value);
  ASSERT_NE(heading, nullptr);
  // Outline values count from zero, so 1 gives level 2, while 9 means body text and yields a plain
  // paragraph.
  EXPECT_EQ(heading->level, 2u);
  EXPECT_EQ(heading->text, "Second level");
  EXPECT_EQ(paragraph_texts(*blocks), std::vector<std::string>{"Body text"});
}

}  // namespace
}  // namespace ombrix::knowledge::convert
