/*
 * Turns a binary document into segments through a converter chosen by the caller. The file
 * extension selects the path: PDF tries the converter and then the page reader, DOCX and XLSX go
 * through a block tree to get fine locators, and the remaining formats become one Markdown
 * segment. Converter failures are rewrapped as ParseError with their refusal kept, except that a
 * page-limit failure becomes the same refusal the page gate gives.
 */
#include "knowledge/ingest/local_extraction.h"

#include <algorithm>

#include "core/utf8.h"

namespace ombrix::knowledge {
namespace {

constexpr std::string_view kLocalPdfEngine = "local-pdf";

Err<ParseError> plain(std::string message, Refusal refusal = {}) {
  return make_err(ParseError{std::nullopt, std::move(message), std::move(refusal)});
}

// The converter's failure, its refusal kept, under `context` for the log.
Err<ParseError> failed(const std::string& context, ConvertError error) {
  return plain(context + " parse failed: " + error.message, std::move(error.refusal));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool blank(std::string_view text) { return trim_unicode_white_space(text).empty(); }

Result<ParsedDocument, ParseError> extract_pdf(const DocumentConverter& converter, std::string_view bytes,
                                               std::string language) {
  const std::string label(converter.label());
  auto markdown = converter.to_markdown(bytes, DocumentFormat::Pdf);
  // Pages the raw gate could not count (compressed object streams) are
  // refused as the gate refuses them, not read again by the page reader.
  if (!markdown && markdown.error().page_limit) {
    return make_err(pdf_page_limit_refusal(markdown.error().page_limit->pages, markdown.error().page_limit->max_pages));
  }
  // White space alone counts as no text, so such a result goes on to the page reader just as a
  // failed conversion does.
  if (markdown && !blank(*markdown)) {
    // A whole-document conversion can only be placed on a page when there is one.
    SourceLocator locator = count_pdf_pages(bytes) == 1 ? SourceLocator(PdfPagesLocator{1, 1}) : SourceLocator{};
    return ParsedDocument::make({{std::move(*markdown), std::move(locator)}}, label, std::move(language));
  }
  if (auto pages = extract_pdf_page_texts(bytes)) {
    // One page with text is enough to accept the fallback. The full page list is passed on, blank
    // pages included, so each page's position in the list is preserved.
    if (std::any_of(pages->begin(), pages->end(), [](const auto& page) { return !blank(page); })) {
      return ParsedDocument::make(pdf_page_segments(*pages), std::string(kLocalPdfEngine), std::move(language));
    }
  }
  // Both attempts gave no text. A conversion that succeeded but was blank is reported as having no
  // text; otherwise the converter's own error is returned.
  if (markdown) return plain(label + " PDF parse produced empty text", {.kind = RefusalKind::NoText});
  return failed(label + " PDF", std::move(markdown).error());
}

}  // namespace

std::optional<std::string> file_extension(std::string_view file_name) {
  const auto slash = file_name.find_last_of("/\\");
  // Both kinds of slash separate components, so a dot in a folder name is not taken for an
  // extension: "v1.2/report" gives nothing. Letter case is kept, so "a.PDF" gives "PDF".
  const auto component = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
  const auto dot = component.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(component.substr(dot + 1));
}

Result<ParsedDocument, ParseError> extract_document_locally(const DocumentConverter& converter,
                                                            std::string_view bytes, std::string_view file_name,
                                                            std::string language) {
  const std::string label(converter.label());
  // A name without an extension is passed to the converter as empty text, and the converter
  // decides whether to take it.
  const auto extension = file_extension(file_name).value_or("");
  const auto format = converter.format_for_extension(extension);
  if (!format) {
    return make_err(ParseError{"151002", label + " converter does not support the extension: " + extension,
                               {.kind = RefusalKind::UnsupportedType}});
  }
  const auto lowered = ascii_lower(extension);
  if (lowered == "pdf") return extract_pdf(converter, bytes, std::move(language));
  if (lowered == "docx" || lowered == "xlsx") {
    const bool docx = lowered == "docx";
    auto blocks = converter.to_blocks(bytes, *format);
    if (!blocks) return failed(label + (docx ? " DOCX" : " XLSX"), std::move(blocks).error());
    // Sheet names are passed as a callable, so the workbook is read for them only if the segmenter
    // asks. The lambda holds a view of bytes, which must stay alive during the call.
    auto segments = docx ? docx_block_segments(*blocks)
                         : xlsx_row_segments(*blocks, [bytes] { return workbook_sheet_names(bytes); });
    return ParsedDocument::make(std::move(segments), label, std::move(language));
  }
  auto markdown = converter.to_markdown(bytes, *format);
  if (!markdown) return failed(label, std::move(markdown).error());
  // The converter gives no positions inside these formats, so the whole text is one segment with a
  // default locator.
  return ParsedDocument::make({{std::move(*markdown), SourceLocator{}}}, label, std::move(language));
}

}  // namespace ombrix::knowledge
