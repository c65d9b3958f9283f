#include "documents/paragraph_operations.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "documents/tests/docx_test_support.h"
#include "documents/text_insertion.h"

namespace ombrix::documents {
namespace {

using testing_support::document_xml;

std::string para(std::string_view text) { return "<w:p><w:r><w:t>" + std::string(text) + "</w:t></w:r></w:p>"; }
std::string fresh(std::string_view text) {
  return "<w:p><w:r><w:t xml:space=\"preserve\">" + std::string(text) + "</w:t></w:r></w:p>";
}

const std::string kTable = "<w:tbl><w:tr><w:tc><w:p/></w:tc></w:tr></w:tbl>";
const std::string kSectPr = "<w:sectPr/>";

ParagraphProjection project(std::string_view body) {
  auto projection = project_paragraphs(document_xml(body));
  EXPECT_TRUE(projection.ok());
  return projection.ok() ? std::move(projection).value() : ParagraphProjection{};
}

// The body content after the operations, or the error kind's name.
std::string body_after(std::string_view body, const std::vector<InputOperation>& operations) {
  ParagraphProjection projection = project(body);
  for (const InputOperation& operation : operations) {
    auto applied = apply_operation(projection, operation);
    if (!applied) return std::string(doc_store_error_name(applied.error()));
  }
  std::string xml = serialize_projection(projection);
  std::string head = projection.head;
  return xml.substr(head.size(), xml.size() - head.size() - projection.tail.size());
}

std::vector<std::string> texts(const ParagraphProjection& projection) {
  std::vector<std::string> out;
  for (const ProjectedBlock& block : projection.blocks) {
    if (block.is_paragraph()) out.push_back(block.text);
  }
  return out;
}

TEST(ParagraphOperations, AppendSplitsLinesAfterTheLastBlock) {
  EXPECT_EQ(body_after("", {AppendParagraph{"a\nb"}}), "<w:p/>" + fresh("a") + fresh("b"));
  EXPECT_EQ(body_after(para("p") + kSectPr, {AppendParagraph{"x\r\ny\rz"}}),
            para("p") + fresh("x") + fresh("y") + fresh("z") + kSectPr);
  EXPECT_EQ(body_after(para("p"), {AppendParagraph{""}}), para("p") + fresh(""));
  EXPECT_EQ(body_after(para("p"), {AppendParagraph{"end\n"}}), para("p") + fresh("end") + fresh(""));
  EXPECT_EQ(body_after(kTable, {AppendParagraph{"after"}}), kTable + fresh("after"));
  EXPECT_EQ(body_after(para("p"), {AppendParagraph{"b", InputStyle{.bold = true}}}),
            para("p") + "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">b</w:t></w:r></w:p>");
  EXPECT_EQ(body_after(para("p"), {AppendParagraph{"x", InputStyle{.size = 0}}}), "InvalidArgument");
}

TEST(ParagraphOperations, CharactersXmlForbidsAreRefused) {
  using namespace std::string_literals;
  for (const std::string& value : {"bell\x07"s, "nul\0x"s, "ff\x0c"s, "\xef\xbf\xbe"s, "\xef\xbf\xbf"s, "bad\xff"s}) {
    EXPECT_EQ(body_after(para("p"), {AppendParagraph{value}}), "InvalidArgument");
    EXPECT_EQ(body_after(para("p"), {ReplaceRange{value, std::nullopt, 0, 0}}), "InvalidArgument");
    EXPECT_EQ(body_after(para("p"), {InsertText{0, 0, value}}), "InvalidArgument");
  }
  EXPECT_EQ(body_after(para("p"), {AppendParagraph{"tab\tok"}}), para("p") + fresh("tab\tok"));
}

TEST(ParagraphOperations, ReplaceRange) {
  std::string five = para("P0") + para("P1") + para("P2") + para("P3") + para("P4");
  EXPECT_EQ(body_after(five, {ReplaceRange{"new", std::nullopt, 1, 3}}), para("P0") + fresh("new") + para("P4"));
  EXPECT_EQ(body_after(five, {ReplaceRange{"x", std::nullopt, 2, 1}}), "InvalidArgument");
  EXPECT_EQ(body_after(five, {ReplaceRange{"x", std::nullopt, 4, 4}}),
            para("P0") + para("P1") + para("P2") + para("P3") + fresh("x"));
  EXPECT_EQ(body_after(five, {ReplaceRange{"x", std::nullopt, 0, 5}}), "InvalidArgument");
  EXPECT_EQ(body_after(five, {ReplaceRange{"", std::nullopt, 0, 4}}), fresh(""));

  std::string with_table = para("P0") + kTable + para("P1");
  EXPECT_EQ(body_after(with_table, {ReplaceRange{"a", std::nullopt, 0, 0}}), fresh("a") + kTable + para("P1"));
  EXPECT_EQ(body_after(with_table, {ReplaceRange{"b", std::nullopt, 1, 1}}), para("P0") + kTable + fresh("b"));
  EXPECT_EQ(body_after(with_table, {ReplaceRange{"c", std::nullopt, 0, 1}}), "InvalidArgument");
  EXPECT_EQ(body_after(para("P0"), {ReplaceRange{"c", InputStyle{.color = "red"}, 0, 0}}), "InvalidArgument");
  // On an empty body the range is the one paragraph ensure_paragraph adds.
  EXPECT_EQ(body_after("", {ReplaceRange{"only", std::nullopt, 0, 0}}), fresh("only"));
  // A paragraph holding a drawing counts as editable and is replaced whole.
  std::string drawing = "<w:p><w:r><w:drawing/></w:r></w:p>";
  EXPECT_EQ(body_after(drawing + para("x"), {ReplaceRange{"d", std::nullopt, 0, 0}}), fresh("d") + para("x"));
}

TEST(ParagraphOperations, ClearAndOrdering) {
  EXPECT_EQ(body_after(para("a") + para("b") + kSectPr, {Clear{}}), "<w:p/>" + kSectPr);
  EXPECT_EQ(body_after("", {Clear{}}), "<w:p/>");
  EXPECT_EQ(body_after(para("a") + kTable, {Clear{}}), "InvalidArgument");
  EXPECT_EQ(body_after(para("a") + "<w:p><w:bookmarkStart/></w:p>", {Clear{}}), "InvalidArgument");
  EXPECT_EQ(body_after(para("a") + kSectPr, {Clear{}, AppendParagraph{"x"}}), "<w:p/>" + fresh("x") + kSectPr);
  // Later operations count the paragraphs the earlier ones left.
  EXPECT_EQ(body_after("", {AppendParagraph{"a"}, ReplaceRange{"b", std::nullopt, 0, 0}}), fresh("b") + fresh("a"));
}

// The paragraph of the insertion examples: "Hello " in a bold run, then
// "world" without run properties.
const std::string kTwoRuns =
    "<w:p w14:paraId=\"1A2B\" w:rsidR=\"00AB\" w:other=\"keep\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
    "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Hello </w:t></w:r>"
    "<w:r><w:t>world</w:t></w:r></w:p>";

TEST(TextInsertion, OffsetsAndRunBorders) {
  struct Case {
    std::uint64_t offset;
    const char* expected_text;  // nullptr: refused
  };
  const Case cases[] = {{0, "XHello world"}, {3, "HelXlo world"}, {6, nullptr},
                        {7, "Hello wXorld"}, {11, "Hello worldX"}, {12, nullptr}};
  for (const Case& c : cases) {
    ParagraphProjection projection = project(kTwoRuns);
    auto applied = apply_operation(projection, InsertText{0, c.offset, "X"});
    if (c.expected_text == nullptr) {
      EXPECT_FALSE(applied.ok()) << c.offset;
      continue;
    }
    ASSERT_TRUE(applied.ok()) << c.offset;
    EXPECT_EQ(texts(projection), std::vector<std::string>{c.expected_text}) << c.offset;
  }
  ParagraphProjection projection = project(kTwoRuns);
  ASSERT_TRUE(apply_operation(projection, InsertText{0, 3, "X"}).ok());
  EXPECT_EQ(projection.blocks[0].xml,
            "<w:p w14:paraId=\"1A2B\" w:rsidR=\"00AB\" w:other=\"keep\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
            "<w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">HelXlo </w:t></w:r>"
            "<w:r><w:t xml:space=\"preserve\">world</w:t></w:r></w:p>");

  // Runs formatted alike: the border belongs to the start of the second.
  std::string alike = "<w:p><w:r><w:rPr><w:i/></w:rPr><w:t>ab</w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>cd</w:t></w:r></w:p>";
  ParagraphProjection same = project(alike);
  ASSERT_TRUE(apply_operation(same, InsertText{0, 2, "X"}).ok());
  EXPECT_NE(same.blocks[0].xml.find("<w:t xml:space=\"preserve\">Xcd</w:t>"), std::string::npos);
}

TEST(TextInsertion, EmptyParagraphBecomesAWriterParagraph) {
  ParagraphProjection projection = project("<w:p/>");
  ASSERT_TRUE(apply_operation(projection, InsertText{0, 0, "abc"}).ok());
  EXPECT_EQ(projection.blocks[0].xml, write_paragraph("abc", std::nullopt));
  EXPECT_EQ(projection.blocks[0].text, "abc");
  ParagraphProjection empty_body = project("");
  ASSERT_TRUE(apply_operation(empty_body, InsertText{0, 0, "abc"}).ok());
  EXPECT_EQ(empty_body.blocks[0].xml, write_paragraph("abc", std::nullopt));
  EXPECT_FALSE(apply_operation(empty_body, InsertText{1, 0, "x"}).ok());
}

TEST(TextInsertion, CountsCodePoints) {
  ParagraphProjection projection = project(para("\xf0\x9f\x98\x80" "a"));
  ASSERT_TRUE(apply_operation(projection, InsertText{0, 1, "|"}).ok());
  EXPECT_EQ(projection.blocks[0].text, "\xf0\x9f\x98\x80|a");
}

TEST(TextInsertion, LineFeedsSplitTheParagraph) {
  std::string paragraph = "<w:p w14:paraId=\"1A2B\" w:rsidR=\"00AB\"><w:pPr><w:jc w:val=\"center\"/></w:pPr>"
                          "<w:r w:rsidRPr=\"0011\"><w:t>abcd</w:t></w:r></w:p>";
  ParagraphProjection projection = project(paragraph);
  ASSERT_TRUE(apply_operation(projection, InsertText{0, 2, "X\nY"}).ok());
  ASSERT_EQ(projection.blocks.size(), 2u);
  EXPECT_EQ(projection.blocks[0].xml,
            "<w:p w14:paraId=\"1A2B\" w:rsidR=\"00AB\"><w:pPr><w:jc w:val=\"center\"/></w:pPr>"
            "<w:r w:rsidRPr=\"0011\"><w:t xml:space=\"preserve\">abX</w:t></w:r></w:p>");
  EXPECT_EQ(projection.blocks[1].xml,
            "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr><w:r><w:t xml:space=\"preserve\">Ycd</w:t></w:r></w:p>");

  std::string three = "<w:p><w:r><w:t>aa</w:t></w:r><w:r><w:rPr><w:b/></w:rPr><w:t>bbbb</w:t></w:r>"
                      "<w:r><w:t>cc</w:t></w:r></w:p>";
  ParagraphProjection split = project(three);
  ASSERT_TRUE(apply_operation(split, InsertText{0, 4, "1\n2\n3"}).ok());
  EXPECT_EQ(texts(split), (std::vector<std::string>{"aabb1", "2", "3bbcc"}));
  EXPECT_EQ(split.blocks[1].xml,
            "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">2</w:t></w:r></w:p>");

  ParagraphProjection at_end = project(kTwoRuns);
  ASSERT_TRUE(apply_operation(at_end, InsertText{0, 11, "\n"}).ok());
  EXPECT_EQ(texts(at_end), (std::vector<std::string>{"Hello world", ""}));
  EXPECT_EQ(at_end.blocks[1].xml,
            "<w:p w:other=\"keep\"><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
            "<w:r><w:t xml:space=\"preserve\"></w:t></w:r></w:p>");
}

TEST(TextInsertion, RefusesParagraphsItCannotRewriteFaithfully) {
  struct Case {
    const char* label;
    std::string paragraph;
  };
  const Case cases[] = {
      {"hyperlink", "<w:p><w:r><w:t>a</w:t></w:r><w:hyperlink><w:r><w:t>b</w:t></w:r></w:hyperlink></w:p>"},
      {"bookmark", "<w:p><w:bookmarkStart w:id=\"1\"/><w:r><w:t>a</w:t></w:r></w:p>"},
      {"tab", "<w:p><w:r><w:tab/><w:t>a</w:t></w:r></w:p>"},
      {"line break", "<w:p><w:r><w:t>a</w:t><w:br/></w:r></w:p>"},
      {"drawing in a run", "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:drawing/></w:r></w:p>"},
      {"unknown entity", "<w:p><w:r><w:t>a&nbsp;b</w:t></w:r></w:p>"},
      {"malformed reference", "<w:p><w:r><w:t>a&#xZZ;b</w:t></w:r></w:p>"},
      {"reference to a forbidden character", "<w:p><w:r><w:t>a&#1;b</w:t></w:r></w:p>"},
      {"comment inside the text", "<w:p><w:r><w:t>a<!-- c -->b</w:t></w:r></w:p>"},
      {"CDATA inside the text", "<w:p><w:r><w:t>a<![CDATA[<b>]]></w:t></w:r></w:p>"},
      {"edge space not preserved", "<w:p><w:r><w:t> lead</w:t></w:r></w:p>"},
      {"content after a stray end tag", "<w:p><w:r><w:t>a</w:t></w:r></w:x><w:bookmarkStart/></w:p>"},
      {"content after a stray end tag in a run", "<w:p><w:r><w:t>a</w:t></w:y><w:tab/></w:r></w:p>"},
  };
  for (const Case& c : cases) {
    ParagraphProjection projection = project(c.paragraph);
    ASSERT_EQ(projection.blocks.size(), 1u) << c.label;
    // Force the paragraph through the editable gate so that insertion's own
    // checks are what refuse it.
    projection.blocks[0].editable = true;
    auto applied = apply_operation(projection, InsertText{0, 0, "X"});
    ASSERT_FALSE(applied.ok()) << c.label;
    EXPECT_EQ(applied.error(), DocStoreError::InvalidArgument) << c.label;
  }
  // Untouched runs keep their text when it decodes faithfully.
  ParagraphProjection ok = project("<w:p><w:r><w:t>a&amp;b &lt;&#65;&gt; \"q\"</w:t></w:r></w:p>");
  ASSERT_TRUE(apply_operation(ok, InsertText{0, 0, "X"}).ok());
  EXPECT_EQ(ok.blocks[0].xml,
            "<w:p><w:r><w:t xml:space=\"preserve\">Xa&amp;b &lt;A&gt; \"q\"</w:t></w:r></w:p>");
  // Not editable: refused before anything else.
  ParagraphProjection closed = project("<w:p><w:r><w:t>a</w:t></w:r><w:permStart w:id=\"1\"/></w:p>");
  EXPECT_FALSE(apply_operation(closed, InsertText{0, 0, "X"}).ok());
}

// Readers keep edge spaces only under xml:space="preserve"; a w:t under
// "default" is treated as one without the attribute, so the inserted spaces
// stay visible in what is written.
TEST(TextInsertion, OnlyPreserveKeepsEdgeSpaces) {
  struct Case {
    const char* label;
    std::string paragraph;
    const char* expected;
  };
  const Case cases[] = {
      {"default becomes preserve", "<w:p><w:r><w:t xml:space=\"default\">ab</w:t></w:r></w:p>",
       "<w:p><w:r><w:t xml:space=\"preserve\"> X ab</w:t></w:r></w:p>"},
      {"single quotes", "<w:p><w:r><w:t xml:space='default'>ab</w:t></w:r></w:p>",
       "<w:p><w:r><w:t xml:space='preserve'> X ab</w:t></w:r></w:p>"},
      {"preserve stays", "<w:p><w:r><w:t xml:space=\"preserve\"> ab</w:t></w:r></w:p>",
       "<w:p><w:r><w:t xml:space=\"preserve\"> X  ab</w:t></w:r></w:p>"},
      {"default with an edge space is refused", "<w:p><w:r><w:t xml:space=\"default\">ab </w:t></w:r></w:p>",
       "InvalidArgument"},
      {"unreadable attribute is refused", "<w:p><w:r><w:t xml:space = \"default\">ab</w:t></w:r></w:p>",
       "InvalidArgument"},
  };
  for (const Case& c : cases) {
    ParagraphProjection projection = project(c.paragraph);
    auto applied = apply_operation(projection, InsertText{0, 0, " X "});
    std::string got = applied.ok() ? projection.blocks[0].xml : std::string(doc_store_error_name(applied.error()));
    EXPECT_EQ(got, c.expected) << c.label;
  }
}

TEST(TextInsertion, RendersOneParagraphPropertiesFirst) {
  std::string paragraph = "<w:p><w:r><w:t>a</w:t></w:r><w:pPr><w:jc w:val=\"left\"/></w:pPr>"
                          "<w:pPr><w:jc w:val=\"right\"/></w:pPr></w:p>";
  ParagraphProjection projection = project(paragraph);
  ASSERT_TRUE(apply_operation(projection, InsertText{0, 1, "b"}).ok());
  EXPECT_EQ(projection.blocks[0].xml,
            "<w:p><w:pPr><w:jc w:val=\"right\"/></w:pPr><w:r><w:t xml:space=\"preserve\">ab</w:t></w:r></w:p>");
  ParagraphProjection empty_text = project(para("z"));
  ASSERT_TRUE(apply_operation(empty_text, InsertText{0, 0, ""}).ok());
  EXPECT_EQ(empty_text.blocks[0].xml, fresh("z"));
}

TEST(TextInsertion, Helpers) {
  EXPECT_EQ(strip_identity_attributes(" <w:p  w14:paraId=\"1\" w14:textId='2'\tw:rsidR=\"3\" w:rsidRDefault=\"4\" "
                                      "w:rsidP=\"5\" w:rsidRPr=\"6\" w:rsidDel=\"7\" w:rsidSect=\"8\" cid=\"9\" "
                                      "w:keep = \"x\" > "),
            "<w:p w:keep=\"x\">");
  EXPECT_EQ(strip_identity_attributes("<w:r/>"), "<w:r/>");
  EXPECT_EQ(open_element_tags("<w:p/>", "", "p"), std::make_pair(std::string("<w:p>"), std::string("</w:p>")));
  EXPECT_EQ(open_element_tags("<p a=\"1\"/>", "", "p"), std::make_pair(std::string("<p a=\"1\">"), std::string("</p>")));
  EXPECT_EQ(open_element_tags("<w:r>", "</w:r>", "r"), std::make_pair(std::string("<w:r>"), std::string("</w:r>")));
}

}  // namespace
}  // namespace ombrix::documents
