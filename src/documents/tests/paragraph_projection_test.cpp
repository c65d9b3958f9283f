#include "documents/paragraph_projection.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "documents/tests/docx_test_support.h"

namespace ombrix::documents {
namespace {

using testing_support::document_xml;
using testing_support::kDocumentOpen;
using testing_support::make_package;
using testing_support::minimal_package;

std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }

const std::string kTable = "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
const std::string kSectPr = "<w:sectPr><w:pgSz w:w=\"12240\"/></w:sectPr>";

ParagraphProjection project(std::string_view body) {
  auto projection = project_paragraphs(document_xml(body));
  EXPECT_TRUE(projection.ok()) << body;
  return projection.ok() ? std::move(projection).value() : ParagraphProjection{};
}

TEST(Projection, CutsHeadBlocksSectionAndTail) {
  ParagraphProjection projection = project(para("Hello") + kTable + kSectPr);
  EXPECT_EQ(projection.head, std::string(kDocumentOpen) + "<w:body>");
  EXPECT_EQ(projection.tail, "</w:body></w:document>");
  ASSERT_EQ(projection.blocks.size(), 2u);
  EXPECT_TRUE(projection.blocks[0].is_paragraph());
  EXPECT_EQ(projection.blocks[0].text, "Hello");
  EXPECT_FALSE(projection.blocks[1].is_paragraph());
  EXPECT_EQ(projection.final_section_properties, kSectPr);

  ProjectionSummary summary = summarize_projection(projection);
  ASSERT_EQ(summary.paragraphs.size(), 1u);
  EXPECT_EQ(summary.paragraphs[0].index, 0u);
  EXPECT_EQ(summary.paragraphs[0].text, "Hello");
  EXPECT_EQ(summary.omitted_block_count, 1u);
  EXPECT_FALSE(summary.projection_complete);
  EXPECT_TRUE(summary.writable);
  EXPECT_FALSE(summary.reason.has_value());
}

TEST(Projection, WritesBackByteForByteApartFromWhiteSpaceBetweenChildren) {
  std::string tight = document_xml(para("a") + kTable + para("b") + kSectPr);
  auto projection = project_paragraphs(tight);
  ASSERT_TRUE(projection.ok());
  EXPECT_EQ(serialize_projection(*projection), tight);

  std::string loose = document_xml("\n  " + para("a") + "\n  " + kTable + "\r\n\t" + para("b") + "\n" + kSectPr + "\n");
  auto loose_projection = project_paragraphs(loose);
  ASSERT_TRUE(loose_projection.ok());
  EXPECT_EQ(serialize_projection(*loose_projection), tight);

  std::string with_declaration_and_bom = "\xEF\xBB\xBF" + tight;
  auto bom = project_paragraphs(with_declaration_and_bom);
  ASSERT_TRUE(bom.ok());
  EXPECT_EQ(serialize_projection(*bom), with_declaration_and_bom);
}

TEST(Projection, SummaryOfSpecialBodies) {
  ProjectionSummary empty = summarize_projection(project(""));
  ASSERT_EQ(empty.paragraphs.size(), 1u);
  EXPECT_EQ(empty.paragraphs[0].text, "");
  EXPECT_TRUE(empty.writable);
  EXPECT_TRUE(empty.projection_complete);

  ProjectionSummary table_only = summarize_projection(project(kTable));
  EXPECT_TRUE(table_only.paragraphs.empty());
  EXPECT_EQ(table_only.omitted_block_count, 1u);
  EXPECT_TRUE(table_only.writable);

  // A section-properties element that is not last is an opaque block.
  ProjectionSummary early_section = summarize_projection(project(para("a") + kSectPr + "<!-- c -->"));
  EXPECT_FALSE(early_section.writable);
  EXPECT_EQ(early_section.reason, WritabilityReason::UnsupportedBlock);
  EXPECT_EQ(early_section.detail, "document contains blocks that cannot be edited");
  EXPECT_EQ(early_section.omitted_block_count, 2u);

  ProjectionSummary comment = summarize_projection(project(para("a") + "<!-- note -->" + para("b")));
  EXPECT_FALSE(comment.writable);
  ASSERT_EQ(comment.paragraphs.size(), 2u);
  EXPECT_EQ(comment.paragraphs[1].index, 1u);
}

TEST(Projection, EditableTest) {
  struct Case {
    const char* label;
    std::string paragraph;
    bool editable;
  };
  const Case cases[] = {
      {"empty", "<w:p/>", true},
      {"runs and properties",
       "<w:p w14:paraId=\"1\"><w:pPr><w:jc w:val=\"left\"/><w:ind/><w:rPr/><w:numPr/><w:pStyle w:val=\"x\"/>"
       "<w:spacing/></w:pPr><w:r><w:rPr><w:b/></w:rPr><w:t>a</w:t></w:r><w:r/><w:r><w:t/></w:r></w:p>",
       true},
      {"properties after a run", "<w:p><w:r><w:t>a</w:t></w:r><w:pPr/><w:pPr/></w:p>", true},
      // A flow setting that every piece of a split paragraph keeps.
      {"keepNext", "<w:p><w:pPr><w:keepNext/></w:pPr></w:p>", true},
      {"pageBreakBefore", "<w:p><w:pPr><w:pageBreakBefore/></w:pPr></w:p>", false},
      // Written at the value it has when absent: no formatting.
      {"left to right", "<w:p><w:pPr><w:bidi w:val=\"0\"/></w:pPr></w:p>", true},
      {"right to left", "<w:p><w:pPr><w:bidi w:val=\"1\"/></w:pPr></w:p>", false},
      {"proofing mark", "<w:p><w:proofErr w:type=\"spellStart\"/><w:r><w:t>a</w:t></w:r></w:p>", true},
      {"bookmark", "<w:p><w:bookmarkStart w:id=\"0\" w:name=\"b\"/><w:r><w:t>a</w:t></w:r></w:p>", false},
      {"hyperlink", "<w:p><w:hyperlink r:id=\"r\"><w:r><w:t>a</w:t></w:r></w:hyperlink></w:p>", false},
      {"tab in a run", "<w:p><w:r><w:tab/><w:t>a</w:t></w:r></w:p>", false},
      {"two texts in a run", "<w:p><w:r><w:t>a</w:t><w:t>b</w:t></w:r></w:p>", false},
      {"comment child", "<w:p><!-- x --><w:r><w:t>a</w:t></w:r></w:p>", false},
      {"other prefix", "<x:p><x:r><x:t>a</x:t></x:r></x:p>", false},
      {"run of another prefix", "<w:p><x:r><w:t>a</w:t></x:r></w:p>", false},
      {"drawing fallback", "<w:p><w:r><w:drawing><wp:inline/></w:drawing></w:r><w:bookmarkStart/></w:p>", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(paragraph_editable(c.paragraph), c.editable) << c.label;
    ParagraphProjection projection = project(c.paragraph);
    ASSERT_EQ(projection.blocks.size(), 1u) << c.label;
    EXPECT_TRUE(projection.blocks[0].is_paragraph()) << c.label;
    EXPECT_EQ(summarize_projection(projection).writable, c.editable) << c.label;
  }
}

TEST(Projection, ParagraphText) {
  EXPECT_EQ(paragraph_text("<w:p><w:r><w:t>a&amp;b&#x41;&#66;&#xZZ;&nbsp;</w:t></w:r></w:p>"), "a&bAB&nbsp;");
  EXPECT_EQ(paragraph_text("<w:p><w:r><w:t xml:space=\"preserve\">Hello </w:t></w:r><w:r><w:tab/></w:r>"
                           "<w:r><w:delText>gone</w:delText><w:instrText>PAGE</w:instrText>"
                           "<w:t>world</w:t></w:r></w:p>"),
            "Hello world");
  EXPECT_EQ(paragraph_text("<w:p><x:t>other namespace</x:t><w:t/></w:p>"), "other namespace");
  EXPECT_EQ(paragraph_text("<w:p><w:t>open"), "");
}

TEST(Projection, RefusesWhatCannotBeCut) {
  struct Case {
    const char* label;
    std::string main_part;
  };
  const Case cases[] = {
      {"no body", std::string(kDocumentOpen) + "</w:document>"},
      {"no body end", std::string(kDocumentOpen) + "<w:body><w:p/>"},
      {"empty-element body", std::string(kDocumentOpen) + "<w:body/></w:document>"},
      {"character data between children", document_xml(para("a") + "stray" + para("b"))},
      {"unclosed comment", document_xml(para("a") + "<!-- open")},
      {"processing instruction", document_xml("<?pi x?>" + para("a"))},
      {"CDATA", document_xml("<![CDATA[x]]>")},
      // What follows a stray end tag would belong to no block and vanish on
      // writing back: refused instead.
      {"stray end tag", document_xml(para("a") + "</w:x>" + para("kept?"))},
      {"stray end tag at the end", document_xml(para("a") + "</w:x>")},
  };
  for (const Case& c : cases) {
    auto projection = project_paragraphs(c.main_part);
    ASSERT_FALSE(projection.ok()) << c.label;
    EXPECT_EQ(projection.error(), DocStoreError::InvalidArgument) << c.label;
  }
  // A paragraph of another prefix is still a paragraph.
  ParagraphProjection other = project("<x:p><x:r><x:t>a</x:t></x:r></x:p>");
  EXPECT_TRUE(other.blocks[0].is_paragraph());
}

TEST(Projection, ReadsTheMainPartUnderAnySpelling) {
  std::string package = make_package({{"[Content_Types].xml", "<Types/>"},
                                      {"Word\\Document.xml", document_xml(para("found"))}});
  auto summary = check_projectable(package);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(summary->paragraphs[0].text, "found");

  std::string not_utf8 = make_package({{"word/document.xml", document_xml(para("\xff"))}});
  EXPECT_EQ(read_main_part(not_utf8).error(), DocStoreError::InvalidArgument);
  std::string no_main = make_package({{"word/other.xml", "<x/>"}});
  EXPECT_EQ(read_main_part(no_main).error(), DocStoreError::InvalidArgument);
  EXPECT_EQ(check_projectable("junk").error(), DocStoreError::InvalidArgument);
  EXPECT_EQ(check_projectable(minimal_package("stray text")).error(), DocStoreError::InvalidArgument);
}

TEST(Projection, HostileMainPartsStayFast) {
  const std::size_t size = 1u << 20;
  std::string unmatched_texts = "<w:p>";
  while (unmatched_texts.size() < size) unmatched_texts += "<w:t>x";
  unmatched_texts += "</w:p>";
  std::string lone_brackets(size, '<');
  auto start = std::chrono::steady_clock::now();
  ParagraphProjection projection = project(unmatched_texts);
  ASSERT_EQ(projection.blocks.size(), 1u);
  EXPECT_EQ(projection.blocks[0].text, "");
  EXPECT_FALSE(projection.blocks[0].editable);
  EXPECT_FALSE(project_paragraphs(std::string(kDocumentOpen) + lone_brackets).ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "a quadratic scan would take hours";
}

}  // namespace
}  // namespace ombrix::documents
