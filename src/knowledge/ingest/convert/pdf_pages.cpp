/*
 * Extracts the text of a PDF page by page with poppler, giving one string per page in page order.
 * Input size, password and page count are checked before the first page is touched; a stop request
 * or too much text ends the loop with an error and no partial result.
 */
#include <memory>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "core/work_stop.h"
#include "knowledge/ingest/convert/formats.h"

namespace ombrix::knowledge::convert {
namespace {

// poppler reports damaged objects on standard error by default; the parse
// outcome already says what matters.
void ignore_poppler_message(const std::string&, void*) {}

}  // namespace

Result<std::vector<std::string>, ConvertError> pdf_page_texts(std::string_view bytes, const ConverterLimits& limits) {
  // Installed before loading, which can already report damage.
  poppler::set_debug_error_function(ignore_poppler_message, nullptr);
  // Poppler takes the length as an int, so a larger size would not survive the cast below. Poppler
  // also reads from the caller's buffer without copying it, so the bytes must stay in place while
  // the document lives.
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return make_err(ConvertError{"PDF is too large to open", {}, {.kind = RefusalKind::PdfTooLarge}});
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) return make_err(ConvertError{"PDF cannot be opened", {}, {.kind = RefusalKind::PdfUnopenable}});
  if (document->is_locked()) return make_err(ConvertError{"PDF is encrypted with a password", {}, {.kind = RefusalKind::PdfEncrypted}});
  const int pages = document->pages();
  if (pages < 0) return make_err(ConvertError{"PDF cannot be opened", {}, {.kind = RefusalKind::PdfUnopenable}});
  if (static_cast<std::size_t>(pages) > limits.max_pages) {
    return make_err(ConvertError{"PDF has more pages than the conversion limit of " + std::to_string(limits.max_pages),
                                 PdfPageLimit{static_cast<std::size_t>(pages), limits.max_pages},
                                 {.kind = RefusalKind::PdfTooManyPages, .limit = limits.max_pages}});
  }
  std::vector<std::string> texts;
  std::size_t total = 0;
  for (int index = 0; index < pages; ++index) {
    if (work_stop_requested()) return make_err(ConvertError{"the conversion was stopped"});
    std::unique_ptr<poppler::page> page(document->create_page(index));
    std::string text;
    // A page that cannot be created leaves an empty string, so that the index in the result still
    // matches the page.
    if (page) {
      // Reading order, as pdftotext gives by default.
      const poppler::byte_array utf8 =
          page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
      // The byte array has no terminating zero, so it is copied by range.
      text.assign(utf8.begin(), utf8.end());
    }
    // The limit covers all pages together: with a limit of 100 bytes, pages of 60 and 40 pass, and
    // one more byte refuses the document.
    total += text.size();
    if (total > limits.max_text_bytes) return make_err(ConvertError{"PDF text exceeds the conversion limit", {}, {.kind = RefusalKind::TooMuchText}});
    texts.push_back(std::move(text));
  }
  return texts;
}

}  // namespace ombrix::knowledge::convert
