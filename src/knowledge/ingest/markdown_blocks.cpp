/*
 * Cuts Markdown into numbered blocks, renders them for a prompt, and maps block labels from an
 * answer back to stretches of the source. BlockWalk splits the text into lines, takes a leading
 * front matter block if there is one, then finds the end of one block after another. Block ids
 * follow the order of the blocks, and their byte offsets refer to the text that was segmented.
 * block_range_spans therefore needs that same text together with its blocks.
 */
#include "knowledge/ingest/markdown_blocks.h"

#include <algorithm>
#include <charconv>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"

namespace ombrix::knowledge {
namespace {

// Offsets are bytes into the whole text, and each line starts where the previous one ends.
// "a\r\nb" gives 0 to 3 with text "a", then 3 to 4 with text "b".
struct Line {
  std::size_t start = 0;
  std::size_t end = 0;    // after its line feed, or the text end
  std::string_view text;  // without the CRs and LFs at its end
};

std::vector<Line> split_lines(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto feed = text.find('\n', start);
    const auto end = feed == std::string_view::npos ? text.size() : feed + 1;
    auto body = text.substr(start, end - start);
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    lines.push_back({start, end, body});
    start = end;
  }
  return lines;
}

std::string_view trim(std::string_view text) { return trim_unicode_white_space(text); }

std::string_view trim_leading(std::string_view text) {
  const auto trimmed = trim(text);
  if (trimmed.empty()) return {};
  // The trimmed view points into the same buffer, so the pointer difference is the number of
  // leading bytes to drop. Empty results are handled first because there is no leading edge to
  // measure from.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

bool blank(const Line& line) { return trim(line.text).empty(); }

bool starts_with_any(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [&](auto prefix) { return text.starts_with(prefix); });
}

bool opens_fence(std::string_view t) { return starts_with_any(t, {"```", "~~~"}); }
bool opens_html(std::string_view t) { return starts_with_any(t, {"<iframe", "<video", "<script", "<style", "<div"}); }
bool is_list_item(std::string_view t) { return starts_with_any(t, {"- ", "* ", "+ "}) || is_ordered_list_marker(t); }
bool is_table_line(std::string_view trimmed) {
  return trimmed.size() >= 2 && trimmed.front() == '|' && trimmed.back() == '|' &&
         std::count(trimmed.begin(), trimmed.end(), '|') >= 2;
}

// Has to recognise every opener that block_end treats specially; a kind left out here would be
// swallowed by the paragraph above it.
bool ends_paragraph(const Line& line) {
  if (blank(line)) return true;
  const auto t = trim_leading(line.text);
  const auto trimmed = trim(line.text);
  return is_markdown_heading(t) || is_thematic_break_text(trimmed) || is_table_line(trimmed) || opens_fence(t) ||
         opens_html(t) || is_list_item(t);
}

// Holds only a view of the text, which must outlive the walk. It serves a single run, since run
// moves the blocks out.
class BlockWalk {
 public:
  explicit BlockWalk(std::string_view text) : text_(text), lines_(split_lines(text)) {}

  std::vector<MarkdownBlock> run() {
    std::size_t i = front_matter_end();
    while (i < lines_.size()) {
      if (blank(lines_[i])) {
        ++i;
        continue;
      }
      const auto last = block_end(i);
      push_block(i, last);
      i = last + 1;
    }
    return std::move(blocks_);
  }

 private:
  // The line after the front matter block, or 0 when there is none.
  std::size_t front_matter_end() {
    // Front matter counts only when the very first line is a break and a later one closes it.
    // Without the closing line nothing is pushed, and the first line is then read as an ordinary
    // break.
    if (lines_.size() < 2 || !is_thematic_break_text(trim(lines_[0].text))) return 0;
    for (std::size_t k = 1; k < lines_.size(); ++k) {
      if (is_thematic_break_text(trim(lines_[k].text))) {
        push_block(0, k);
        return k + 1;
      }
    }
    return 0;
  }

  // The last line of the block that opens at line i.
  std::size_t block_end(std::size_t i) const {
    const auto t = trim_leading(lines_[i].text);
    const auto trimmed = trim(lines_[i].text);
    // Fences and HTML are tested first because they take in following lines whatever these hold,
    // blank lines and headings included.
    if (opens_fence(t)) {
      // Only the same three characters close the fence, so "~~~" inside a "```" block is content.
      // A fence that is never closed runs to the last line.
      const auto fence = t.substr(0, 3);
      return find_after(i, [&](const Line& line) { return trim_leading(line.text).starts_with(fence); });
    }
    if (opens_html(t)) {
      return find_after(i, [](const Line& line) {
        const auto closing = trim(line.text);
        return closing.starts_with("</") && closing.ends_with(">");
      });
    }
    if (is_markdown_heading(t) || is_thematic_break_text(trimmed)) return i;
    if (is_table_line(trimmed)) return extend(i, [](const Line& line) { return is_table_line(trim(line.text)); });
    if (is_list_item(t)) {
      // Blank lines do not end a list, so items set apart by them stay in one block. The indent is
      // tested on the untrimmed text; an unindented plain line ends the list.
      return extend(i, [](const Line& line) {
        return blank(line) || is_list_item(trim_leading(line.text)) || line.text.starts_with("  ") ||
               line.text.starts_with("\t");
      });
    }
    return extend(i, [](const Line& line) { return !ends_paragraph(line); });
  }

  // The first later line that closes, or the last line.
  template <typename Closes>
  std::size_t find_after(std::size_t i, Closes closes) const {
    for (std::size_t k = i + 1; k < lines_.size(); ++k) {
      if (closes(lines_[k])) return k;
    }
    return lines_.size() - 1;
  }

  // The last of the directly following lines that continue the block.
  template <typename Continues>
  std::size_t extend(std::size_t i, Continues continues) const {
    while (i + 1 < lines_.size() && continues(lines_[i + 1])) ++i;
    return i;
  }

  void push_block(std::size_t first, std::size_t last) {
    const auto start = lines_[first].start;
    const auto end = lines_[last].end;
    const auto slice = trim(text_.substr(start, end - start));
    if (slice.empty()) return;
    // Numbered from the count of stored blocks, so skipped empty slices leave no gap and the block
    // at index i has number i + 1, as parse_block_id assumes. Padding is to three digits at least:
    // B001, B042, B1000. The text is trimmed, while start and end cover the full lines.
    auto number = std::to_string(blocks_.size() + 1);
    if (number.size() < 3) number.insert(0, 3 - number.size(), '0');
    blocks_.push_back({"B" + number, std::string(slice), start, end});
  }

  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<MarkdownBlock> blocks_;
};

void push_span(std::vector<TextSpan>& spans, std::string_view text, std::size_t start, std::size_t end) {
  const auto slice = trim(text.substr(start, end - start));
  if (!slice.empty()) spans.push_back({std::string(slice), start, end});
}

}  // namespace

bool is_markdown_heading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // A run of hashes with nothing after it is no heading, and this test also keeps the decode below
  // within the line. "## a" passes; "#a" and seven hashes do not.
  if (hashes < 1 || hashes > 6 || hashes == line.size()) return false;
  std::size_t i = hashes;
  const auto next = decode_utf8_at(line, i);
  return next && is_unicode_white_space(*next);
}

bool is_ordered_list_marker(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Needs a character after the delimiter, and it must be a space: "12. a" and "3) a" pass, "1.5"
  // does not.
  return digits > 0 && digits + 1 < text.size() && (text[digits] == '.' || text[digits] == ')') &&
         text[digits + 1] == ' ';
}

bool is_thematic_break_text(std::string_view trimmed) {
  return trimmed == "---" || trimmed == "***" || trimmed == "___";
}

std::vector<MarkdownBlock> segment_markdown_blocks(std::string_view text) { return BlockWalk(text).run(); }

std::string render_blocks_for_prompt(const std::vector<MarkdownBlock>& blocks) {
  std::string out;
  for (const auto& block : blocks) {
    if (!out.empty()) out += "\n\n";
    // The count is in characters, not bytes. A block "Hello" is rendered as "[B001] chars=5", a
    // line feed and its text.
    out += "[" + block.id + "] chars=" + std::to_string(count_chars(block.text)) + "\n" + block.text;
  }
  return out;
}

std::string_view extract_json_object_text(std::string_view answer) {
  auto text = trim(answer);
  if (text.starts_with("```")) {
    // The longer prefix is tested first, or the word "json" would be left in the text.
    text.remove_prefix(text.starts_with("```json") ? 7 : 3);
    const auto closing = text.find("\n```");
    if (closing != std::string_view::npos) {
      text = text.substr(0, closing);
    } else if (text.ends_with("```")) {
      text.remove_suffix(3);
    }
    text = trim(text);
  }
  // Takes everything from the first '{' to the last '}', so nested objects stay whole and prose
  // around them is dropped. The result is not checked to be JSON; without a usable pair of braces
  // the trimmed text is returned as it is.
  const auto open = text.find('{');
  const auto close = text.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return text;
  return text.substr(open, close - open + 1);
}

std::optional<std::size_t> parse_block_id(std::string_view label) {
  auto text = trim(label);
  if (text.size() < 2 || (text[0] != 'B' && text[0] != 'b')) return std::nullopt;
  text.remove_prefix(1);
  if (text.starts_with('+')) text.remove_prefix(1);
  // Checked after the optional '+' is gone, so "B+" and "B-1" are refused.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // Overflow is refused through error, and 0 is refused because ids start at 1 and the subtraction
  // would wrap. " b007 " gives index 6.
  if (error != std::errc() || end != text.data() + text.size() || number == 0) return std::nullopt;
  return static_cast<std::size_t>(number - 1);
}

std::vector<TextSpan> block_range_spans(std::string_view text, const std::vector<MarkdownBlock>& blocks,
                                        const std::vector<BlockLabelRange>& boundaries) {
  std::vector<TextSpan> spans;
  const auto n = blocks.size();
  auto emit = [&](std::size_t first, std::size_t last) {
    push_span(spans, text, blocks[first].start, blocks[last].end);
  };
  // The cursor is the first block not yet emitted. With 5 blocks and the ranges B002 to B003 and
  // B003 to B009, the spans are block 1, blocks 2 to 3 and blocks 4 to 5: the gap is filled, the
  // overlap trimmed and the end clamped.
  std::size_t cursor = 0;
  for (const auto& boundary : boundaries) {
    const auto start_index = parse_block_id(boundary.start_block);
    const auto end_index = parse_block_id(boundary.end_block);
    if (!start_index || !end_index) continue;
    // Must come before the next line, where n - 1 would wrap for no blocks.
    if (n == 0) break;
    const auto first = std::min(std::max(*start_index, cursor), n - 1);
    // Drops a range that is reversed or lies wholly in blocks already emitted.
    if (*end_index < first) continue;
    const auto last = std::min(*end_index, n - 1);
    if (cursor < first) emit(cursor, first - 1);
    emit(first, last);
    cursor = last + 1;
    // Without this stop, clamping to n - 1 would let a later range emit the last block again.
    if (cursor >= n) break;
  }
  // Blocks after the last range form one more span. When no boundary is usable, this single span
  // covers all blocks.
  if (cursor < n) emit(cursor, n - 1);
  return spans;
}

}  // namespace ombrix::knowledge
