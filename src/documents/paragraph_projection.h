#pragma once
// The main document part seen as a numbered list of plain-text paragraphs:
// the text before and after the body, the body's children as blocks (a
// paragraph with its text and an editable flag, or an opaque block of
// untouched XML), and a final section-properties element held apart.
// Writing back concatenates the pieces, so every byte outside edited
// paragraphs survives, apart from white space between the body's children.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/doc_store_error.h"
#include "wire_records/document_states.h"
#include "zip/parallel_work.h"

namespace ombrix::documents {

struct ProjectedBlock {
  enum class Kind : std::uint8_t { Paragraph, Opaque };

  static ProjectedBlock paragraph(std::string xml, std::string text, bool editable) {
    return {Kind::Paragraph, std::move(xml), std::move(text), editable};
  }
  static ProjectedBlock opaque(std::string xml) { return {Kind::Opaque, std::move(xml), {}, false}; }

  bool is_paragraph() const { return kind == Kind::Paragraph; }

  Kind kind = Kind::Opaque;
  // The complete XML text of the body child.
  std::string xml;
  // Paragraphs only: the plain text and whether operations may edit it.
  std::string text;
  bool editable = false;
};

struct ParagraphProjection {
  // Up to and including the ">" of the body start tag.
  std::string head;
  std::vector<ProjectedBlock> blocks;
  // The last child of the body when its local name is sectPr.
  std::optional<std::string> final_section_properties;
  // From the "<" of the body end tag to the end.
  std::string tail;
};

struct ParagraphView {
  std::uint64_t index = 0;
  std::string text;
};

struct ProjectionSummary {
  std::vector<ParagraphView> paragraphs;
  std::uint32_t omitted_block_count = 0;
  bool projection_complete = true;
  bool writable = true;
  // Present exactly when not writable.
  std::optional<WritabilityReason> reason;
  std::optional<std::string> detail;
};

// The text of the package's main document part (see main_part_index()).
// The reader's kind when the
// package cannot be read; InvalidArgument without such an entry or when it
// is not UTF-8.
DocResult<std::string> read_main_part(std::string_view package);

// Cuts the main part into head, blocks, final section properties and tail.
// InvalidArgument without a body start tag or its end tag, or when the
// body's content does not split into children. A body whose child list ends
// at a stray end tag is refused as well: what follows it belongs to no block
// and would be lost on writing back.
// With a poster the paragraphs are examined at the same time on its
// threads; the projection is the same.
DocResult<ParagraphProjection> project_paragraphs(std::string_view main_part, const WorkPoster& poster = {});

// The paragraph list, omitted block count, completeness and writability.
ProjectionSummary summarize_projection(const ParagraphProjection& projection);

// summarize_projection(projection).writable, without copying the texts.
bool projection_writable(const ParagraphProjection& projection);

// head, every block's XML, the final section properties, tail.
std::string serialize_projection(const ParagraphProjection& projection);

// read_main_part(), project_paragraphs() and summarize_projection().
DocResult<ProjectionSummary> check_projectable(std::string_view package);

// The decoded content of every element with local name t, in order.
std::string paragraph_text(std::string_view paragraph_xml);

// The editable test: a w:p whose children are w:pPr (holding only jc, ind,
// rPr, numPr, pStyle, spacing) and w:r runs (holding w:rPr and at most one
// w:t), besides markup that an edit drops harmlessly or keeps byte for byte
// (paragraph_markup.h); otherwise editable only when it holds "<w:drawing".
bool paragraph_editable(std::string_view paragraph_xml);

// Puts one empty paragraph "<w:p/>" into an empty block list.
void ensure_paragraph(ParagraphProjection& projection);

}  // namespace ombrix::documents
