/*
 * Cuts document text into spans that end at natural breaks, measuring budgets in characters while
 * positions are byte offsets into the whole text. Both splitters walk a cursor: they find where
 * the budget ends, let choose_cut look for a break before and then after that point, store the
 * piece, and resume at the next character that is not white space. split_local_spans and
 * spans_from_boundaries then merge small neighbours, while split_span_to_limit instead evens out
 * its last two pieces when the final one would be tiny. Each step must move the cursor forward, or
 * the loops would not end.
 */
#include "knowledge/ingest/span_splitter.h"

#include <algorithm>

#include "core/utf8.h"
#include "knowledge/ingest/chrome_filter.h"
#include "knowledge/ingest/source_map.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

// Used twice: as the cap on the stretch at a span's start where no break is taken, and as the
// distance searched past a limit.
constexpr std::size_t kBreakReachChars = 300;
constexpr std::size_t kSmallSectionChars = 500;
constexpr std::size_t kMaxSmallMergeChars = 1500;
// One below kSmallSectionChars, because the tail test includes its bound and the small-section
// test does not.
constexpr std::size_t kMaxFoldedTailChars = 499;

// The position just after `count` characters from `from`; nothing when the
// text ends first.
std::optional<std::size_t> advance_chars(std::string_view text, std::size_t from, std::size_t count) {
  auto at = from;
  for (std::size_t n = 0; n < count; ++n) {
    if (at >= text.size()) return std::nullopt;
    at += char_width_at(text, at);
  }
  // Landing exactly on the end still counts: with three one-byte characters, a count of 3 gives 3
  // and a count of 4 gives nothing. Callers therefore compare the result with the end of their
  // range too.
  return at;
}

// The scalar at `position`; an ill-formed byte reads as U+FFFD, which is
// neither white space nor punctuation.
char32_t scalar_at(std::string_view text, std::size_t position) {
  auto at = position;
  const auto scalar = decode_utf8_at(text, at);
  return scalar ? *scalar : U'\uFFFD';
}

bool is_white_space_at(std::string_view text, std::size_t position) {
  return is_unicode_white_space(scalar_at(text, position));
}

bool is_line_break_at(std::string_view text, std::size_t position) {
  // Testing a single byte is enough, since in UTF-8 these values do not occur inside a longer
  // character. `position` must lie within the text.
  return text[position] == '\n' || text[position] == '\r';
}

std::optional<std::size_t> next_non_space(std::string_view text, std::size_t from, std::size_t end) {
  for (auto at = from; at < end; at += char_width_at(text, at)) {
    if (!is_white_space_at(text, at)) return at;
  }
  return std::nullopt;
}

// Appends the trimmed slice with the cut's own bounds.
void push_cut(std::vector<TextSpan>& spans, std::string_view text, std::size_t start, std::size_t end) {
  // Only the text is trimmed. White space at the edges stays inside [start, end), so the bounds
  // can be wider than the text, unlike in push_narrowed, where they match.
  const auto trimmed = trim_unicode_white_space(text.substr(start, end - start));
  if (!trimmed.empty()) spans.push_back({std::string(trimmed), start, end});
}

// Appends the slice narrowed to its non-white-space part.
void push_narrowed(std::vector<TextSpan>& spans, std::string_view text, std::size_t start, std::size_t end) {
  const auto bounds = trimmed_span_bounds(text, start, end);
  if (!bounds) return;
  spans.push_back({std::string(text.substr(bounds->first, bounds->second - bounds->first)), bounds->first,
                   bounds->second});
}

// Slices the document again rather than adding the two texts, so whatever lies between the spans
// comes back. `earlier` must come before `later`.
TextSpan joined(std::string_view text, const TextSpan& earlier, const TextSpan& later) {
  return {std::string(trim_unicode_white_space(text.substr(earlier.start, later.end - earlier.start))),
          earlier.start, later.end};
}

// The cut for the span that starts at `cursor` and whose budget ends at
// `limit`: the best break before the limit, else one after it that `accept`
// allows, else the limit itself.
template <typename Accept>
std::size_t choose_cut(std::string_view text, std::size_t cursor, std::size_t limit, std::size_t max_chars,
                       Accept accept) {
  if (const auto before = find_break_before_limit(text, cursor, limit, max_chars)) return *before;
  if (const auto after = find_break_after_limit(text, limit); after && accept(*after)) return *after;
  return limit;
}

// Whether [from, last) holds text, but fewer than a quarter of `max_chars`
// characters once its leading white space is left out (`last` is already a
// trimmed end). At most that many characters are counted.
bool leaves_sliver(std::string_view text, std::size_t from, std::size_t last, std::size_t max_chars) {
  const auto quarter = max_chars / 4;
  if (quarter == 0) return false;
  const auto content = next_non_space(text, from, last);
  if (!content) return false;
  const auto reached = advance_chars(text, *content, quarter);
  // With max_chars 1000 the quarter is 250: 249 characters left are a sliver, 250 are not. `last`
  // may lie before the end of the text, so a count that succeeds still has to be compared with it.
  return !reached || *reached > last;
}

// A cut near the middle of [cursor, last) for when the usual cut would
// leave a sliver at the end: the best break before the middle, else one
// after it that leaves no sliver, else the middle itself.
std::size_t balanced_cut(std::string_view text, std::size_t cursor, std::size_t last, std::size_t max_chars) {
  const auto chars = count_chars(text.substr(cursor, last - cursor));
  // Rounded up, so one character still gives a middle after the cursor. With max_chars 1000 and
  // 1100 characters left, cutting at 1000 would leave 100; the middle is 550 instead, and breaks
  // are sought from character 250 up to it.
  const auto middle = advance_chars(text, cursor, (chars + 1) / 2).value_or(last);
  const auto cut = choose_cut(text, cursor, middle, max_chars, [&](std::size_t at) {
    return at <= last && !leaves_sliver(text, at, last, max_chars);
  });
  return cut > cursor ? cut : middle;
}

}  // namespace

bool is_thematic_break_line(std::string_view text) {
  auto line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return is_thematic_break_text(trim_unicode_white_space(line));
}

// The break belongs to the line feed before a blank line, heading, list item or thematic break.
// Cutting at that position leaves the new block whole at the start of the next span. A line feed
// that ends the text is not a break.
bool is_structural_break(std::string_view text, std::size_t position) {
  if (position >= text.size() || text[position] != '\n') return false;
  const auto rest = text.substr(position + 1);
  if (rest.empty()) return false;
  if (rest[0] == '\n' || rest[0] == '#') return true;
  if (rest.starts_with("- ") || rest.starts_with("* ") || rest.starts_with("+ ")) return true;
  return is_thematic_break_line(rest) || is_ordered_list_marker(rest);
}

bool is_sentence_end(std::string_view text, std::size_t position) {
  if (position >= text.size()) return false;
  switch (scalar_at(text, position)) {
    case U'.':
    case U'!':
    case U'?':
    case U';':
      // The white space keeps "3.14" or a dotted name from being split. These marks are one byte
      // long, so position + 1 is the next character.
      return position + 1 == text.size() || is_white_space_at(text, position + 1);
    // The full-width marks end a sentence by themselves, as text that uses them normally has no
    // space after them.
    case U'\u3002':
    case U'\uFF01':
    case U'\uFF1F':
    case U'\uFF1B':
      return true;
    default:
      return false;
  }
}

std::optional<std::size_t> find_break_before_limit(std::string_view text, std::size_t from, std::size_t limit,
                                                   std::size_t max_chars) {
  // No break is taken in this first stretch, which keeps pieces from getting very short. For
  // max_chars 1000 it is 250 characters, and from 1200 up it stays at 300. The minimum of 1 puts
  // the search past `from` even when the quarter rounds down to 0.
  const auto window = std::max<std::size_t>(std::min(max_chars / 4, kBreakReachChars), 1);
  const auto earliest = advance_chars(text, from, window).value_or(from);
  std::optional<std::size_t> structural, sentence, line;
  // Each later hit replaces the earlier one, so the break nearest the limit wins within its class.
  // Between classes the rank decides: a structural break beats a sentence end that lies closer to
  // the limit.
  for (auto at = earliest; at < limit && at < text.size(); at += char_width_at(text, at)) {
    if (is_structural_break(text, at)) structural = at;
    if (is_sentence_end(text, at)) sentence = at + char_width_at(text, at);
    if (is_line_break_at(text, at)) line = at + 1;
  }
  if (structural) return structural;
  if (sentence) return sentence;
  return line;
}

std::optional<std::size_t> find_break_after_limit(std::string_view text, std::size_t from) {
  // A piece can run up to this far past its budget to end at a break. With less text left, the
  // search goes to its end.
  const auto stop = advance_chars(text, from, kBreakReachChars).value_or(text.size());
  std::optional<std::size_t> structural, sentence, line, space;
  for (auto at = from; at < stop; at += char_width_at(text, at)) {
    const auto after = at + char_width_at(text, at);
    // Here the first hit of each class is kept, being nearest to the limit. A structural break
    // ends the search because nothing outranks it, while plain white space counts only when
    // nothing else was found.
    if (!structural && is_structural_break(text, at)) structural = at;
    if (!sentence && is_sentence_end(text, at)) sentence = after;
    if (!line && is_line_break_at(text, at)) line = at + 1;
    if (!space && is_white_space_at(text, at)) space = after;
    if (structural) break;
  }
  if (structural) return structural;
  if (sentence) return sentence;
  if (line) return line;
  return space;
}

// Empty or blank text gives the cursor no start, so the loop is skipped and no span is made.
std::vector<TextSpan> split_local_spans(std::string_view text) {
  std::vector<TextSpan> spans;
  auto cursor = next_non_space(text, 0, text.size());
  while (cursor) {
    const auto limit = advance_chars(text, *cursor, kLocalSpanChars);
    if (!limit || *limit == text.size()) {
      push_cut(spans, text, *cursor, text.size());
      break;
    }
    const auto cut = choose_cut(text, *cursor, *limit, kLocalSpanChars, [](std::size_t) { return true; });
    // A cut that does not pass the cursor would repeat the same step for ever, so the limit takes
    // its place.
    const auto resume = cut > *cursor ? cut : *limit;
    push_cut(spans, text, *cursor, resume);
    cursor = next_non_space(text, resume, text.size());
  }
  return merge_adjacent_spans(text, merge_small_sections(text, spans));
}

std::vector<TextSpan> split_span_to_limit(std::string_view text, std::size_t start, std::size_t end,
                                          std::size_t max_chars) {
  std::vector<TextSpan> pieces;
  const auto bounds = trimmed_span_bounds(text, start, end);
  // A budget of 0 would put the limit on the cursor itself and leave the loop without a sure step
  // forward.
  if (!bounds || max_chars == 0) return pieces;
  const std::size_t first = bounds->first;
  const std::size_t last = bounds->second;
  std::optional<std::size_t> cursor = first;
  while (cursor) {
    const auto limit = advance_chars(text, *cursor, max_chars);
    // The limit is counted through the whole text and can pass `last`, so the rest fits whenever
    // it reaches or passes that end.
    if (!limit || *limit >= last) {
      push_narrowed(pieces, text, *cursor, last);
      break;
    }
    const auto cut = choose_cut(text, *cursor, *limit, max_chars, [last = last](std::size_t at) { return at <= last; });
    auto resume = cut > *cursor ? cut : *limit;
    // Judged on what would remain after the usual cut, so the piece being cut gets shorter and the
    // last one longer.
    if (leaves_sliver(text, resume, last, max_chars)) resume = balanced_cut(text, *cursor, last, max_chars);
    push_narrowed(pieces, text, *cursor, resume);
    cursor = next_non_space(text, resume, last);
  }
  return pieces;
}

std::vector<TextSpan> merge_small_sections(std::string_view text, const std::vector<TextSpan>& spans) {
  std::vector<TextSpan> merged;
  std::size_t last_chars = 0;  // characters of merged.back().text
  for (const auto& span : spans) {
    const auto chars = count_chars(span.text);
    // Only the incoming span has to be small; the one before it may have any size as long as the
    // sum stays within the cap. A small first span waits for a small successor.
    if (chars < kSmallSectionChars && !merged.empty() && last_chars + chars <= kMaxSmallMergeChars) {
      merged.back() = joined(text, merged.back(), span);
      // Counted again because the joined text also holds what lay between the two. Spans of 1200
      // and 300 characters with one line feed between them give 1501, so a following span of 100
      // no longer fits.
      last_chars = count_chars(merged.back().text);
    } else {
      merged.push_back(span);
      last_chars = chars;
    }
  }
  // A short last span is folded back without regard to the cap. In that example the 100 characters
  // join the 1501 after all, so no short piece is left at the end.
  if (merged.size() >= 2 && last_chars <= kMaxFoldedTailChars) {
    // A copy, since pop_back destroys the element before it is joined.
    const auto tail = merged.back();
    merged.pop_back();
    merged.back() = joined(text, merged.back(), tail);
  }
  return merged;
}

std::vector<TextSpan> spans_from_boundaries(std::string_view text, const std::vector<MarkdownBlock>& blocks,
                                            const std::vector<BlockLabelRange>& boundaries) {
  auto spans = block_range_spans(text, blocks, boundaries);
  // Without usable boundaries the text is split by size; split_local_spans does its own merging,
  // so its result is returned directly.
  if (spans.empty()) return split_local_spans(text);
  return merge_adjacent_spans(text, merge_small_sections(text, spans));
}

}  // namespace ombrix::knowledge
