#pragma once
// The document as numbered Markdown blocks for semantic chunking, and the
// way back from the model's block ranges to spans of the document.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/ingest/text_span.h"

namespace ombrix::knowledge {

struct MarkdownBlock {
  std::string id;    // "B001", "B002", ..., "B999", "B1000"
  std::string text;  // trimmed slice over [start, end), never empty
  std::size_t start = 0;
  std::size_t end = 0;
};

// One level-1 chunk of the model's answer: the labels of its first and last
// blocks, as the model wrote them. A name of its own, apart from the decoded
// wire record, so the chunker can include both.
struct BlockLabelRange {
  std::string start_block;
  std::string end_block;
};

// Cuts the text into front matter, fenced code, HTML blocks, headings and
// thematic breaks, tables, lists and paragraphs, in document order.
std::vector<MarkdownBlock> segment_markdown_blocks(std::string_view text);

// "[B001] chars=5\nIntro", blocks joined with a blank line.
std::string render_blocks_for_prompt(const std::vector<MarkdownBlock>& blocks);

// The JSON object of a model answer: code fences dropped, then the slice from
// the first '{' to the last '}'; the trimmed answer when there is no such
// slice, so its decode reports the error.
std::string_view extract_json_object_text(std::string_view answer);

// The 0-based index of a label such as "B003", "b3" or "B+3"; nothing for
// "B0", "B-1", "3" or "Block3".
std::optional<std::size_t> parse_block_id(std::string_view label);

// The spans the answered ranges cover, before any merging: ranges clamped to
// start at the first block not yet covered, skipped blocks given spans of
// their own and the uncovered tail one span, so no block is lost or repeated.
std::vector<TextSpan> block_range_spans(std::string_view text, const std::vector<MarkdownBlock>& blocks,
                                        const std::vector<BlockLabelRange>& boundaries);

// Markdown line tests shared with the local splitter.
bool is_markdown_heading(std::string_view line);       // 1 to 6 '#' then white space
bool is_ordered_list_marker(std::string_view text);    // digits, '.' or ')', then a space
bool is_thematic_break_text(std::string_view trimmed);  // exactly "---", "***" or "___"

}  // namespace ombrix::knowledge
