#pragma once
// Local extraction of PDF, DOCX, XLSX, PPTX and EPUB files through a
// document-to-Markdown converter, with finer locators for PDF pages, DOCX
// paragraphs and XLSX rows.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/ingest/document_blocks.h"
#include "knowledge/ingest/document_parser.h"

namespace ombrix::knowledge {

enum class DocumentFormat { Pdf, Docx, Xlsx, Pptx, Epub };

struct PdfPageLimit {
  std::size_t pages = 0;
  std::size_t max_pages = 0;
};

struct ConvertError {
  std::string message;  // English, for the runtime log
  // Set when a PDF is refused for having more pages than the converter
  // takes, so the refusal can be the page gate's own.
  std::optional<PdfPageLimit> page_limit;
  Refusal refusal = {};
};

// Converts office and e-book bytes. Implementations bound what they read.
class DocumentConverter {
 public:
  virtual ~DocumentConverter() = default;

  // A fixed short lower-case word naming the converter; stored with every
  // document it parses, so it never changes.
  virtual std::string_view label() const = 0;

  // The format of a file extension (without the dot), or nothing when the
  // converter does not take it.
  virtual std::optional<DocumentFormat> format_for_extension(std::string_view extension) const = 0;

  virtual Result<std::string, ConvertError> to_markdown(std::string_view bytes, DocumentFormat format) const = 0;

  // The block tree of a DOCX or XLSX file; XLSX sheets come as a level-2
  // heading naming the sheet followed by its table.
  virtual Result<std::vector<DocBlock>, ConvertError> to_blocks(std::string_view bytes,
                                                                DocumentFormat format) const = 0;
};

// The text after the last "." of the name's final path component; nothing
// when there is no "." or the only one opens the component (".pdf").
std::optional<std::string> file_extension(std::string_view file_name);

// Extracts a PDF, DOCX, XLSX, PPTX or EPUB file with `converter`. A PDF the
// converter finds no text in falls back to the built-in page reader.
Result<ParsedDocument, ParseError> extract_document_locally(const DocumentConverter& converter,
                                                            std::string_view bytes, std::string_view file_name,
                                                            std::string language);

}  // namespace ombrix::knowledge
