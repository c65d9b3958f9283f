/*
 * Carries out one edit on the block list of a projection held in memory. apply_operation picks the
 * handler by the operation's type; appending and replacing build their new blocks through
 * paragraphs_from_text, while inserting is handed on to insert_text. Replacing and clearing first
 * collect the kept bookmark markers of the blocks they remove and put them into the first new
 * paragraph, so this must happen before the old blocks are erased. Refusals raised here are
 * InvalidArgument.
 */
#include "documents/paragraph_operations.h"

#include "documents/paragraph_markup.h"
#include "documents/text_insertion.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {
namespace {

Err<DocStoreError> refuse() { return make_err(DocStoreError::InvalidArgument); }

// The kept markers of the blocks in [first, last], in order.
std::string kept_markers_of(const std::vector<ProjectedBlock>& blocks, std::size_t first, std::size_t last) {
  std::string markers;
  for (std::size_t i = first; i <= last; ++i) {
    // Blocks that are not paragraphs add nothing; for the callers here the range holds paragraphs
    // only, as both refuse others beforehand.
    if (blocks[i].is_paragraph()) markers += kept_markers(blocks[i].xml);
  }
  return markers;
}

// The paragraph with `markers` as its first content after its properties.
// Only for paragraphs this module wrote: "<w:p>", an optional "<w:pPr>"
// without nested paragraph properties, then runs.
void put_markers_first(ProjectedBlock& paragraph, std::string_view markers) {
  if (markers.empty()) return;
  std::string& xml = paragraph.xml;
  // A self-closed paragraph has no inside to insert into, so it is rewritten with a start and an
  // end tag.
  if (xml == "<w:p/>") {
    xml = "<w:p>" + std::string(markers) + "</w:p>";
    return;
  }
  std::size_t at = std::string_view("<w:p>").size();
  // Without properties the markers go in at offset 5, right after "<w:p>"; with them, behind
  // "</w:pPr>", since w:pPr has to stay the first child of the paragraph.
  if (xml.compare(at, 7, "<w:pPr>") == 0) at = xml.find("</w:pPr>") + std::string_view("</w:pPr>").size();
  xml.insert(at, markers);
}

// Maps paragraph numbers to block indexes: for the blocks paragraph, table, paragraph it gives {0,
// 2}, so paragraph 1 is block 2.
std::vector<std::size_t> paragraph_positions(const ParagraphProjection& projection) {
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < projection.blocks.size(); ++i) {
    if (projection.blocks[i].is_paragraph()) positions.push_back(i);
  }
  return positions;
}

// The text is turned into blocks before the projection is touched, so a refused text or style
// leaves it unchanged. On an empty body the new paragraphs follow the empty one that
// ensure_paragraph adds.
DocStatus append_paragraph(ParagraphProjection& projection, const AppendParagraph& op) {
  auto made = paragraphs_from_text(op.text, op.style);
  if (!made) return make_err(made.error());
  ensure_paragraph(projection);
  for (ProjectedBlock& block : *made) projection.blocks.push_back(std::move(block));
  return Unit{};
}

DocStatus replace_range(ParagraphProjection& projection, const ReplaceRange& op) {
  if (op.from_paragraph > op.to_paragraph) return refuse();
  ensure_paragraph(projection);
  std::vector<std::size_t> positions = paragraph_positions(projection);
  // With from_paragraph not above to_paragraph, this one bound covers both numbers and makes the
  // casts below lossless.
  if (op.to_paragraph >= positions.size()) return refuse();
  std::size_t first = positions[static_cast<std::size_t>(op.from_paragraph)];
  std::size_t last = positions[static_cast<std::size_t>(op.to_paragraph)];
  // Walks blocks, not paragraph numbers, so a table standing between the two ends refuses the
  // replacement instead of being erased with it.
  for (std::size_t i = first; i <= last; ++i) {
    const ProjectedBlock& block = projection.blocks[i];
    if (!block.is_paragraph() || !block.editable) return refuse();
  }
  auto made = paragraphs_from_text(op.text, op.style);
  if (!made) return make_err(made.error());
  auto& blocks = projection.blocks;
  // The return-to-last-edit bookmark of a replaced paragraph moves to the
  // start of what replaces it.
  put_markers_first(made->front(), kept_markers_of(blocks, first, last));
  blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(first),
               blocks.begin() + static_cast<std::ptrdiff_t>(last) + 1);
  blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(first),
                std::make_move_iterator(made->begin()), std::make_move_iterator(made->end()));
  return Unit{};
}

// One table or uneditable paragraph anywhere refuses the whole operation, before anything is
// removed.
DocStatus clear(ParagraphProjection& projection) {
  for (const ProjectedBlock& block : projection.blocks) {
    if (!block.is_paragraph() || !block.editable) return refuse();
  }
  ProjectedBlock empty = ProjectedBlock::paragraph("<w:p/>", "", true);
  // With no blocks, size() - 1 would wrap around to the largest index.
  if (!projection.blocks.empty()) {
    put_markers_first(empty, kept_markers_of(projection.blocks, 0, projection.blocks.size() - 1));
  }
  projection.blocks.clear();
  projection.blocks.push_back(std::move(empty));
  return Unit{};
}

}  // namespace

DocResult<std::vector<ProjectedBlock>> paragraphs_from_text(std::string_view text,
                                                            const std::optional<InputStyle>& style) {
  if (auto valid = validate_style(style); !valid) return make_err(valid.error());
  std::string normalized = normalize_line_breaks(text);
  if (!is_valid_utf8(normalized) || has_forbidden_xml_char(normalized)) return refuse();
  std::vector<ProjectedBlock> blocks;
  std::size_t start = 0;
  // Runs at least once, so the result is never empty and replace_range may call front() on it.
  // "a\nb" gives "a" and "b"; "a\n" gives "a" and an empty paragraph; empty text gives one empty
  // paragraph.
  for (;;) {
    std::size_t end = normalized.find('\n', start);
    std::string line = normalized.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string xml = write_paragraph(line, style);
    blocks.push_back(ProjectedBlock::paragraph(std::move(xml), std::move(line), true));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return blocks;
}

// The visitor needs an overload for each alternative of InputOperation; one added without a
// handler does not compile.
DocStatus apply_operation(ParagraphProjection& projection, const InputOperation& operation) {
  struct Visitor {
    ParagraphProjection& projection;
    DocStatus operator()(const AppendParagraph& op) { return append_paragraph(projection, op); }
    DocStatus operator()(const ReplaceRange& op) { return replace_range(projection, op); }
    DocStatus operator()(const InsertText& op) {
      return insert_text(projection, op.paragraph_index, op.offset, op.text);
    }
    DocStatus operator()(const Clear&) { return clear(projection); }
  };
  return std::visit(Visitor{projection}, operation);
}

}  // namespace ombrix::documents
