#pragma once
// The local structure-aware splitter: cuts a document's Markdown text into
// spans near a character budget at the best nearby break (a block boundary,
// then a sentence end, then a line end), never inside a UTF-8 sequence.
// Positions are byte offsets into the one document text; budgets count
// characters (Unicode scalar values).

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "knowledge/ingest/markdown_blocks.h"
#include "knowledge/ingest/text_span.h"

namespace ombrix::knowledge {

inline constexpr std::size_t kLocalSpanChars = 1200;
inline constexpr std::size_t kLevelTwoWindowChars = 600;

// The level-1 spans of a document without a model: cuts of about 1200
// characters (a forward break may add up to 300), finished by the
// small-section merge and the page-chrome passes. Bounds are those of the
// cut, so trailing white space may lie inside [start, end).
std::vector<TextSpan> split_local_spans(std::string_view text);

// [start, end) cut into pieces of at most `max_chars` characters (plus what
// a forward break inside the range adds), each with trimmed bounds; nothing
// ever reaches outside the range. No piece is shorter than a quarter of
// `max_chars` unless it is the whole range: a cut that would leave such a
// sliver at the end is moved near the middle of what is left. No finishing
// passes.
std::vector<TextSpan> split_span_to_limit(std::string_view text, std::size_t start, std::size_t end,
                                          std::size_t max_chars);

// Spans under 500 characters joined to the previous span while the two stay
// within 1500; then a last span of at most 499 folded into its predecessor.
std::vector<TextSpan> merge_small_sections(std::string_view text, const std::vector<TextSpan>& spans);

// The model's block ranges as finished level-1 spans; the local split when
// the ranges yield no span at all.
std::vector<TextSpan> spans_from_boundaries(std::string_view text, const std::vector<MarkdownBlock>& blocks,
                                            const std::vector<BlockLabelRange>& boundaries);

// The best cut before `limit`, searched only in the part of [from, limit)
// that lies at least min(max_chars / 4, 300) characters (at least 1) past
// `from`: the last structural break (the cut falls before its line feed),
// else after the last sentence end, else after the last CR or LF.
std::optional<std::size_t> find_break_before_limit(std::string_view text, std::size_t from, std::size_t limit,
                                                   std::size_t max_chars);

// The first cut within 300 characters from `from`: a structural break, else
// after a sentence end, a CR or LF, or any white space.
std::optional<std::size_t> find_break_after_limit(std::string_view text, std::size_t from);

// A line feed that opens a blank line, a heading, a bullet or ordered list
// item, or a thematic break. CR LF blank lines do not count.
bool is_structural_break(std::string_view text, std::size_t position);

// '.', '!', '?' or ';' before white space or the text end; or a full-width
// 。！？； whatever follows.
bool is_sentence_end(std::string_view text, std::size_t position);

// The text's first line is, trimmed, exactly "---", "***" or "___".
bool is_thematic_break_line(std::string_view text);

}  // namespace ombrix::knowledge
