#pragma once
// "document.insert_text": text inserted into an existing paragraph in
// place. The paragraph is taken apart into its properties and runs, the
// text goes into one run (taking on its formatting), and the paragraph is
// written again from the parts; line feeds in the text split it into
// several paragraphs that all keep its paragraph properties, the first of
// which keeps its bookmark markers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/doc_store_error.h"
#include "documents/paragraph_projection.h"

namespace ombrix::documents {

struct RunParts {
  // Kept markers (paragraph_markup.h) that stood before this run, as written.
  std::string markers_before;
  std::string start_tag;
  std::string end_tag;
  std::optional<std::string> run_properties;
  std::string text_start_tag;
  std::string text_end_tag;
  // The w:t content with its references decoded.
  std::string text;
};

struct ParagraphParts {
  std::string start_tag;
  std::string end_tag;
  std::optional<std::string> paragraph_properties;
  std::vector<RunParts> runs;
  // Kept markers after the last run.
  std::string trailing_markers;
};

// Inserts `text` into paragraph number `paragraph_index` at `offset`
// (Unicode scalar values). InvalidArgument when the paragraph does not
// exist, is not editable or cannot be taken apart, when the offset lies past
// its end or on the border of two differently formatted runs, and when the
// text is not UTF-8 or holds a character XML forbids.
DocStatus insert_text(ParagraphProjection& projection, std::uint64_t paragraph_index,
                      std::uint64_t offset, std::string_view text);

// A w:p holding only w:pPr and w:r children, each run holding only w:rPr and
// at most one w:t, taken apart; of the markers that carry nothing
// (paragraph_markup.h) the kept ones stay where they stood among the runs and
// the others are left out. Besides that structure it refuses what could
// not be written back unchanged in meaning: text after a stray end tag, w:t
// content holding markup or a reference that decodes differently from XML,
// and edge white space in a w:t that did not preserve it (writing the text
// back marks it preserved).
DocResult<ParagraphParts> decompose_paragraph(std::string_view paragraph_xml);

// The paragraph written from its parts; its text is the runs' texts and it
// is editable.
ProjectedBlock render_paragraph(const ParagraphParts& parts);

// The start tag with the identifier and revision attributes (local names
// cid, rsidR, rsidP, paraId, textId, rsidRPr, rsidDel, rsidSect,
// rsidRDefault) left out and single spaces between attributes.
std::string strip_identity_attributes(std::string_view start_tag);

// Start and end tag of an element, a self-closing one opened ("<w:p/>" gives
// "<w:p>" and "</w:p>").
std::pair<std::string, std::string> open_element_tags(std::string_view start_tag,
                                                      std::string_view end_tag,
                                                      std::string_view local_name);

}  // namespace ombrix::documents
