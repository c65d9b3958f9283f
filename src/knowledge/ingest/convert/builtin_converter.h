#pragma once
// The document-to-Markdown converter built into the program: PDF text per
// page through poppler, DOCX, XLSX and PPTX over our ZIP and XML readers,
// EPUB chapters through gumbo. No OCR: image-only pages give no text.

#include <memory>

#include "knowledge/ingest/convert/converter_limits.h"
#include "knowledge/ingest/local_extraction.h"

namespace ombrix::knowledge {

// Label "native". Takes the extensions pdf, docx, xlsx, pptx and epub
// (ASCII letters in any case).
std::unique_ptr<DocumentConverter> make_builtin_converter(convert::ConverterLimits limits = {});

}  // namespace ombrix::knowledge
