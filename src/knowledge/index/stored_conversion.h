#pragma once
// What converting an office or PDF file gives the index writer, and the
// stored form of it that an interrupted write keeps beside the document's
// stored text, so that a resume of the same file reads it back instead of
// converting again. Pure functions; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/source_map.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

// Everything the cut and the stores take from a conversion.
struct ConvertedDocument {
  std::string text;                // the segment texts joined with one line feed
  std::vector<SegmentSpan> spans;  // where each segment's text lies in it
  LocatorKind locator_kind = LocatorKind::Unavailable;
  std::string parse_engine;
  std::string language;
};

// All of it but the text, with the text's length and a hash of it, so that
// only the very text is read back with it; nothing when a locator would not
// read back as it is (the resume then converts again).
std::optional<std::string> encode_conversion(const ConvertedDocument& converted);

// The document again from its stored form and its stored text; nothing
// when the form cannot be read or was made over another text.
std::optional<ConvertedDocument> decode_conversion(std::string_view stored, std::string text);

// While a file is being converted its write keeps, in place of the
// conversion, a note of how many runs of the program began converting it:
// written before the conversion starts and replaced by the conversion (or
// dropped) when it ends, so a note a start finds means the program ended
// during the conversion. A resume converts again while fewer than
// kMaxConversionRuns began it; then the file is refused instead, so a
// file that takes the program down cannot do it at every start.
inline constexpr std::string_view kConversionInFlightKey = "conversion in flight";
inline constexpr unsigned kMaxConversionRuns = 2;

// The runs a note records. A damaged note counts as one run: the file
// gets one more try, not an endless series.
unsigned conversion_runs_in_note(std::string_view note);
std::string conversion_runs_note(unsigned runs);

}  // namespace ombrix::knowledge
