// The knowledge PDF converter: poppler's page texts under the converter's
// limits, the page counting gate, and the small reader of uncompressed
// files that runs before poppler.
#include <cstddef>
#include <cstdint>

#include "convert_office.h"
#include "knowledge/ingest/convert/formats.h"
#include "knowledge/ingest/document_parser.h"
#include "knowledge/ingest/source_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)count_pdf_pages(bytes);
  if (auto local = extract_pdf_page_texts(bytes)) (void)pdf_page_segments(*local);
  auto limits = fuzz_convert::limits();
  limits.max_pages = 50;
  if (auto pages = convert::pdf_page_texts(bytes, limits)) {
    (void)join_segments_with_source_spans(pdf_page_segments(*pages));
  }
  return 0;
}
