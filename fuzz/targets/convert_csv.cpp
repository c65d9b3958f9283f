// The knowledge CSV reader: records with quoted line breaks and doubled
// quotes, their joined text and spans, and the locator of every range a
// chunk could cover.
#include <cstddef>
#include <cstdint>

#include "knowledge/ingest/document_parser.h"
#include "knowledge/ingest/source_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace ombrix::knowledge;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_text_document(bytes, "fuzz.csv", "ch");
  if (!parsed) return 0;
  const auto joined = join_segments_with_source_spans(parsed->segments);
  const auto length = joined.text.size();
  for (std::size_t start = 0; start < length; start += 1 + length / 8) {
    (void)locator_for_range(joined.spans, start, length);
    (void)trimmed_span_bounds(joined.text, start, length);
  }
  return 0;
}
