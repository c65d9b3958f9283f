#pragma once
// The four paragraph operations of an AI edit, applied one at a time to the
// blocks of a projection in memory. Paragraph numbers count paragraph blocks
// only, from 0, as the list stands after the operations before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "documents/doc_store_error.h"
#include "documents/paragraph_projection.h"
#include "documents/paragraph_writer.h"
#include "documents/utf8_text.h"

namespace ombrix::documents {

// "document.append_paragraph": new paragraphs after the last block.
struct AppendParagraph {
  std::string text;
  std::optional<InputStyle> style;
};

// "document.replace_range": paragraphs from_paragraph to to_paragraph
// (inclusive) replaced by new paragraphs.
struct ReplaceRange {
  std::string text;
  std::optional<InputStyle> style;
  std::uint64_t from_paragraph = 0;
  std::uint64_t to_paragraph = 0;
};

// "document.insert_text": text inserted into one paragraph at an offset in
// Unicode scalar values.
struct InsertText {
  std::uint64_t paragraph_index = 0;
  std::uint64_t offset = 0;
  std::string text;
};

// "document.clear": the body becomes one empty paragraph.
struct Clear {};

using InputOperation = std::variant<AppendParagraph, ReplaceRange, InsertText, Clear>;

// Applies one operation to `projection.blocks` in place. Every refusal is
// InvalidArgument; a refused operation may leave the blocks changed (the
// caller abandons the projection).
DocStatus apply_operation(ParagraphProjection& projection, const InputOperation& operation);

// One new paragraph block per line of `text` (split at LF after
// normalising line breaks), written with `style`. InvalidArgument for a
// style that breaks a rule, and for text that is not UTF-8 or holds a
// character XML forbids: it could not be written as well-formed XML.
DocResult<std::vector<ProjectedBlock>> paragraphs_from_text(std::string_view text,
                                                            const std::optional<InputStyle>& style);

}  // namespace ombrix::documents
