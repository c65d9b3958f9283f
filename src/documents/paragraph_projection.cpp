/*
 * Splits the main document part into head, body blocks, final section properties and tail, and
 * joins these pieces again after an edit. read_main_part takes the part out of the package,
 * project_paragraphs cuts it up and serialize_projection writes the pieces back in their order.
 * Each block keeps its own XML, so blocks that no operation touched are written as they were read.
 * summarize_projection reports the text of the paragraphs and whether the body may be written, and
 * check_projectable runs the reading steps up to that summary.
 */
#include "documents/paragraph_projection.h"

#include <algorithm>

#include "documents/markup_scanner.h"
#include "documents/package_preservation.h"
#include "documents/paragraph_markup.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace {

constexpr std::string_view kNotEditableDetail = "document contains blocks that cannot be edited";

// The first start tag with local name body, and where it begins.
std::optional<StartTag> find_body_start(MarkupScanner& scanner) {
  std::string_view text = scanner.text();
  std::size_t pos = 0;
  while ((pos = text.find('<', pos)) != std::string_view::npos) {
    auto tag = scanner.read_start_tag(pos);
    if (tag && tag->local_name == "body") return tag;
    // Steps past this '<'; otherwise find would return the same position for ever.
    ++pos;
  }
  return std::nullopt;
}

// The child's name is compared without its prefix. Block and text are copied into strings, so the
// projection does not depend on the buffer it was read from.
ProjectedBlock project_block(const ChildElement& child) {
  if (child.name != "p") return ProjectedBlock::opaque(std::string(child.xml));
  return ProjectedBlock::paragraph(std::string(child.xml), paragraph_text(child.xml), paragraph_editable(child.xml));
}

}  // namespace

// Joins the content of the t elements at whatever depth they stand, with references decoded:
// "<w:t>a &amp; b</w:t>" gives "a & b". Other elements, such as tabs and breaks, add no
// characters.
std::string paragraph_text(std::string_view xml) {
  MarkupScanner scanner(xml);
  std::string text;
  std::size_t pos = 0;
  while ((pos = xml.find('<', pos)) != std::string_view::npos) {
    auto tag = scanner.read_start_tag(pos);
    if (!tag) {
      ++pos;
      continue;
    }
    // Continues right behind the start tag, not behind the whole element, so the search goes down
    // into runs and whatever they are nested in.
    pos = tag->end;
    if (tag->local_name != "t" || tag->empty_element) continue;
    auto close = scanner.find_matching_end_tag("t", tag->end);
    if (!close) continue;
    text += decode_references(xml.substr(tag->end, *close - tag->end));
    pos = *close;
  }
  return text;
}

bool paragraph_editable(std::string_view paragraph_xml) {
  if (paragraph_blocking_markup(paragraph_xml, true).empty()) return true;
  return paragraph_xml.find("<w:drawing") != std::string_view::npos;
}

DocResult<std::string> read_main_part(std::string_view package) {
  auto entries = read_package_entries(package);
  if (!entries) return make_err(entries.error());
  std::size_t main = main_part_index(*entries);
  // An index equal to the number of entries means that no main part was found; it must be tested
  // before the entry is read.
  if (main == entries->size() || !is_valid_utf8((*entries)[main].bytes)) {
    return make_err(DocStoreError::InvalidArgument);
  }
  return std::move((*entries)[main].bytes);
}

// The head ends just after the body's start tag and the tail begins at its end tag, so both tags
// survive whatever happens to the blocks. A part without a readable body, or whose content does
// not split, is InvalidArgument.
DocResult<ParagraphProjection> project_paragraphs(std::string_view main_part, const WorkPoster& poster) {
  MarkupScanner scanner(main_part);
  auto body = find_body_start(scanner);
  if (!body) return make_err(DocStoreError::InvalidArgument);
  std::size_t content_start = body->end;
  auto body_end = scanner.find_matching_end_tag("body", content_start);
  if (!body_end) return make_err(DocStoreError::InvalidArgument);
  auto children = split_all_children(main_part.substr(content_start, *body_end - content_start));
  if (!children) return make_err(DocStoreError::InvalidArgument);

  ParagraphProjection projection;
  projection.head.assign(main_part.substr(0, content_start));
  projection.tail.assign(main_part.substr(*body_end));
  std::size_t block_count = children->size();
  // Only a sectPr in last place is set apart, so that appended paragraphs land before it; one
  // standing elsewhere stays an opaque block.
  if (block_count > 0 && children->back().name == "sectPr") {
    projection.final_section_properties.emplace(children->back().xml);
    --block_count;
  }
  // Each block depends on its own text only, so slices of the list are
  // projected at the same time when a poster lends threads.
  constexpr std::size_t kSlice = 512;
  // Sized before the slices start: each slice then assigns only its own elements and the vector
  // never reallocates under another thread. 1000 blocks make two slices, 0 to 511 and 512 to 999;
  // no blocks make none.
  projection.blocks.resize(block_count);
  run_in_parallel(
      (block_count + kSlice - 1) / kSlice,
      [&](std::size_t slice) {
        std::size_t end = std::min(block_count, (slice + 1) * kSlice);
        for (std::size_t i = slice * kSlice; i < end; ++i) projection.blocks[i] = project_block((*children)[i]);
      },
      poster);
  return projection;
}

namespace {

// A table is the only opaque block that still allows writing.
bool block_allows_writing(const ProjectedBlock& block) {
  if (block.is_paragraph()) return block.editable;
  // White space is trimmed first, so that any kept in front of the table's tag does not hide it.
  return trim_unicode_white_space(block.xml).substr(0, 6) == "<w:tbl";
}

}  // namespace

// An empty body counts as writable.
bool projection_writable(const ParagraphProjection& projection) {
  return std::all_of(projection.blocks.begin(), projection.blocks.end(), block_allows_writing);
}

// Writable and complete are separate answers: a table makes the projection incomplete but does not
// stop writing. Paragraph, table, paragraph gives the paragraphs 0 and 1 and one omitted block.
// The numbers count paragraphs only, as those in the operations do.
ProjectionSummary summarize_projection(const ParagraphProjection& projection) {
  ProjectionSummary summary;
  summary.paragraphs.reserve(projection.blocks.size());
  for (const ProjectedBlock& block : projection.blocks) {
    if (!block_allows_writing(block)) summary.writable = false;
    if (block.is_paragraph()) {
      summary.paragraphs.push_back({summary.paragraphs.size(), block.text});
      if (!block.editable) summary.projection_complete = false;
      continue;
    }
    ++summary.omitted_block_count;
    summary.projection_complete = false;
  }
  // Shows an empty body as paragraph 0 with no text, matching the paragraph ensure_paragraph
  // creates when an operation then addresses it.
  if (projection.blocks.empty()) summary.paragraphs.push_back({0, ""});
  if (!summary.writable) {
    summary.reason = WritabilityReason::UnsupportedBlock;
    summary.detail = std::string(kNotEditableDetail);
  }
  return summary;
}

// Adds up the sizes first so that the output is allocated once. The section properties go after
// the last block because they must be the body's last child.
std::string serialize_projection(const ParagraphProjection& projection) {
  std::size_t size = projection.head.size() + projection.tail.size() +
                     projection.final_section_properties.value_or("").size();
  for (const ProjectedBlock& block : projection.blocks) size += block.xml.size();
  std::string out;
  out.reserve(size);
  out += projection.head;
  for (const ProjectedBlock& block : projection.blocks) out += block.xml;
  if (projection.final_section_properties) out += *projection.final_section_properties;
  out += projection.tail;
  return out;
}

// Fails only when the part cannot be read or split; a document that may not be written still
// succeeds, with the reason in its summary.
DocResult<ProjectionSummary> check_projectable(std::string_view package) {
  auto text = read_main_part(package);
  if (!text) return make_err(text.error());
  auto projection = project_paragraphs(*text);
  if (!projection) return make_err(projection.error());
  return summarize_projection(*projection);
}

// Leaves a list that already has a block alone, even if that block is a table, so callers must
// still check paragraph numbers.
void ensure_paragraph(ParagraphProjection& projection) {
  if (projection.blocks.empty()) projection.blocks.push_back(ProjectedBlock::paragraph("<w:p/>", "", true));
}

}  // namespace ombrix::documents
