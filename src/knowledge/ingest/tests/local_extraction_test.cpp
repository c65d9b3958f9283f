/*
 * Drives extract_document_locally with a converter whose answers are scripted, so no real document
 * has to be converted. The file name selects a format, the converter answers with markdown or
 * blocks, and the tests check the segments, locators and engine label built from that. PDFs get
 * extra cases, since a failed or blank conversion falls back to the text of the pages in
 * hand-built PDF bytes. Errors are checked down to their wording, with a code only for an
 * unsupported extension.
 */
#include "knowledge/ingest/local_extraction.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>

namespace ombrix::knowledge {
namespace {

// A converter that answers what the test scripted for each format.
class ScriptedConverter final : public DocumentConverter {
 public:
  // A format with no entry answers with the error "unscripted", so a test makes a conversion fail
  // simply by leaving it out.
  std::map<DocumentFormat, Result<std::string, ConvertError>> markdown;
  std::map<DocumentFormat, Result<std::vector<DocBlock>, ConvertError>> blocks;

  std::string_view label() const override { return "scripted"; }
  // Lowers the extension itself, because file_extension keeps the case of the name: "a.PDF"
  // arrives as "PDF". The cast to unsigned char is needed because std::tolower is undefined for
  // negative values.
  std::optional<DocumentFormat> format_for_extension(std::string_view extension) const override {
    std::string lowered(extension);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lowered == "pdf") return DocumentFormat::Pdf;
    if (lowered == "docx") return DocumentFormat::Docx;
    if (lowered == "xlsx") return DocumentFormat::Xlsx;
    if (lowered == "pptx") return DocumentFormat::Pptx;
    if (lowered == "epub") return DocumentFormat::Epub;
    return std::nullopt;
  }
  // The bytes are ignored here and in to_blocks, which is why tests of formats other than PDF can
  // pass an empty string.
  Result<std::string, ConvertError> to_markdown(std::string_view, DocumentFormat format) const override {
    const auto found = markdown.find(format);
    return found == markdown.end() ? Result<std::string, ConvertError>(make_err(ConvertError{"unscripted"}))
                                   : found->second;
  }
  Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view, DocumentFormat format) const override {
    const auto found = blocks.find(format);
    return found == blocks.end() ? Result<std::vector<DocBlock>, ConvertError>(make_err(ConvertError{"unscripted"}))
                                 : found->second;
  }
};

// Builds a small PDF with one content stream per page, holding page_text in parentheses. There is
// no cross-reference table, so a reader has to find the objects by scanning.
std::string pdf_bytes(int pages, std::string_view page_text) {
  std::string kids;
  std::string objects;
  for (int i = 0; i < pages; ++i) {
    // Objects 1 and 2 are the catalog and the page tree, and each page takes two numbers: page 0
    // is object 3 with its content in 4, page 1 is object 5 with its content in 6.
    const int page = 3 + 2 * i;
    kids += std::to_string(page) + " 0 R ";
    objects += std::to_string(page) + " 0 obj\n<< /Type /Page /Contents " + std::to_string(page + 1) +
               " 0 R >>\nendobj\n" + std::to_string(page + 1) + " 0 obj\n<< >>\nstream\n(" + std::string(page_text) +
               ")\nendstream\nendobj\n";
  }
  return "%PDF-1.4\n1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n2 0 obj\n<< /Type /Pages /Kids [" + kids +
         "] >>\nendobj\n" + objects;
}

// Only the last path component counts, with either slash as separator, so the dot in
// "dir.v2/notes" is not an extension. A name whose only dot comes first has none either, but
// ".a.pdf" does. Letter case is kept.
TEST(LocalExtractionTest, FileExtension) {
  EXPECT_EQ(file_extension("Report.PDF"), "PDF");
  EXPECT_EQ(file_extension("dir.v2/notes"), std::nullopt);
  EXPECT_EQ(file_extension(".docx"), std::nullopt);
  EXPECT_EQ(file_extension("c:\\x\\.pdf"), std::nullopt);
  EXPECT_EQ(file_extension(".a.pdf"), "pdf");
}

// ".docx" counts as having no extension here, although is_supported_document_name accepts that
// name. Both failures still name the converter by its label.
TEST(LocalExtractionTest, UnknownExtensionIsCoded) {
  const ScriptedConverter converter;
  for (const auto name : {".docx", "a.doc"}) {
    const auto result = extract_document_locally(converter, "", name, "ch");
    ASSERT_FALSE(result) << name;
    EXPECT_EQ(result.error().code, "151002");
    EXPECT_NE(result.error().message.find("scripted"), std::string::npos);
  }
  EXPECT_EQ(extract_document_locally(converter, "", "a.doc", "ch").error().message,
            "scripted converter does not support the extension: doc");
}

TEST(LocalExtractionTest, PdfConversionPlacedOnItsOnlyPage) {
  ScriptedConverter converter;
  converter.markdown.emplace(DocumentFormat::Pdf, std::string("\n# Title\n"));
  const auto one = extract_document_locally(converter, pdf_bytes(1, "x"), "a.PDF", "en");
  ASSERT_TRUE(one);
  ASSERT_EQ(one->segments.size(), 1u);
  EXPECT_EQ(one->segments[0].text, "\n# Title\n");
  // Converted markdown has no page marks, so it can be placed only when the PDF has a single page.
  // With three pages the locator is unavailable.
  EXPECT_EQ(one->segments[0].locator, SourceLocator(PdfPagesLocator{1, 1}));
  EXPECT_EQ(one->parse_engine, "scripted");
  EXPECT_EQ(one->language, "en");

  const auto three = extract_document_locally(converter, pdf_bytes(3, "x"), "a.pdf", "ch");
  ASSERT_TRUE(three);
  EXPECT_TRUE(three->segments[0].locator.is_unavailable());
}

// Runs the fallback for both triggers: a conversion that succeeds with nothing but white space,
// the ideographic space included, and one that fails.
TEST(LocalExtractionTest, BlankPdfConversionFallsBackToPageTexts) {
  for (const bool conversion_fails : {false, true}) {
    ScriptedConverter converter;
    if (!conversion_fails) converter.markdown.emplace(DocumentFormat::Pdf, std::string(" \n\u3000"));
    const auto pages = extract_document_locally(converter, pdf_bytes(2, "page text"), "scan.pdf", "ch");
    ASSERT_TRUE(pages);
    // The engine label changes from the converter's to "local-pdf", and each page becomes a
    // segment with its own page locator.
    EXPECT_EQ(pages->parse_engine, "local-pdf");
    ASSERT_EQ(pages->segments.size(), 2u);
    EXPECT_EQ(pages->segments[1].locator, SourceLocator(PdfPagesLocator{2, 2}));
    EXPECT_EQ(pages->text, "page text\npage text");

    // When the pages are blank too, the error reports what went wrong in the conversion, so its
    // wording differs between the two triggers.
    const auto blank = extract_document_locally(converter, pdf_bytes(2, "  "), "scan.pdf", "ch");
    ASSERT_FALSE(blank);
    EXPECT_FALSE(blank.error().code);
    EXPECT_EQ(blank.error().message,
              conversion_fails ? "scripted PDF parse failed: unscripted" : "scripted PDF parse produced empty text");
  }
}

TEST(LocalExtractionTest, DocxXlsxAndOtherFormats) {
  ScriptedConverter converter;
  converter.blocks.emplace(DocumentFormat::Docx,
                           std::vector<DocBlock>{{HeadingBlock{1, "A"}}, {ParagraphBlock{"text"}}});
  converter.blocks.emplace(DocumentFormat::Xlsx,
                           std::vector<DocBlock>{{HeadingBlock{2, "S"}}, {TableBlock{{{{"a"}}, {{"1"}}}, 1}}});
  converter.markdown.emplace(DocumentFormat::Pptx, std::string(""));

  const auto docx = extract_document_locally(converter, "", "r.docx", "ch");
  ASSERT_TRUE(docx);
  // The paragraph is the second block and carries the path of headings above it, here just "A".
  EXPECT_EQ(docx->segments[1].locator, SourceLocator(DocxLocator{2, 2, {"A"}}));
  EXPECT_EQ(docx->text, "A\ntext");

  const auto xlsx = extract_document_locally(converter, "", "r.XLSX", "ch");
  ASSERT_TRUE(xlsx);
  // The header row is kept as its own line, and the data row is labelled from it, giving "a: 1".
  // The heading before the table supplies the sheet name in the locator.
  EXPECT_EQ(xlsx->text, "a\na: 1");
  EXPECT_EQ(xlsx->segments[1].locator, SourceLocator(XlsxRowsLocator{"S", 2, 2}));

  // Empty markdown is a success for this format, unlike for PDF, and gives one empty segment
  // without a place.
  const auto pptx = extract_document_locally(converter, "", "deck.pptx", "ch");
  ASSERT_TRUE(pptx);
  ASSERT_EQ(pptx->segments.size(), 1u);
  EXPECT_EQ(pptx->segments[0].text, "");
  EXPECT_TRUE(pptx->segments[0].locator.is_unavailable());

  const struct {
    std::string_view name, message;
  } failures[] = {
      {"x.epub", "scripted parse failed: unscripted"},
      {"x.docx", "scripted DOCX parse failed: boom"},
      {"x.xlsx", "scripted XLSX parse failed: boom"},
  };
  // Clearing comes first because emplace on a std::map leaves an existing key alone; the
  // successful DOCX and XLSX answers would otherwise stay. EPUB was never scripted, so it fails
  // with "unscripted".
  converter.blocks.clear();
  converter.blocks.emplace(DocumentFormat::Docx, make_err(ConvertError{"boom"}));
  converter.blocks.emplace(DocumentFormat::Xlsx, make_err(ConvertError{"boom"}));
  for (const auto& f : failures) {
    const auto result = extract_document_locally(converter, "", f.name, "ch");
    ASSERT_FALSE(result) << f.name;
    EXPECT_FALSE(result.error().code);
    EXPECT_EQ(result.error().message, f.message);
  }
}

}  // namespace
}  // namespace ombrix::knowledge
