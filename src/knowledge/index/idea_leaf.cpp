/*
 * Builds leaves either from a model's block or from the window's raw text. The raw-text path
 * removes front matter and metadata lines, wraps what is left in a block with a stock question,
 * and hands it to the same builder as a model's block. Both kinds therefore share one text layout,
 * size limit and set of tag rules. A window with nothing worth indexing gives an empty list and a
 * logged warning.
 */
#include "knowledge/index/idea_leaf.h"

#include <algorithm>

#include "core/utf8.h"
#include "knowledge/index/idea_block_filter.h"
#include "knowledge/ingest/chunking_events.h"

namespace ombrix::knowledge {
namespace {

bool is_tag_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

template <typename Text>
std::string join(const std::vector<Text>& values, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += separator;
    out += values[i];
  }
  return out;
}

// The longest prefix of at most `limit` bytes that ends on a character
// boundary.
std::string cut_on_boundary(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut would
  // split a character, so it moves back: "ab中文" with a limit of 4 becomes "ab".
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

// Lines split at line feeds, a carriage return before one dropped; a final
// line feed starts no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    auto line = text.substr(at, end - at);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

// Returns the text untouched, leading white space included, unless both an opening and a closing
// fence are found. "---\ntitle: x\n---\nBody" becomes "Body".
std::string_view without_front_matter(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t next = start;
    const auto c = decode_utf8_at(text, next);
    if (!c || trim_unicode_white_space(text.substr(start, next - start)).size() != 0) break;
    start = next;
  }
  const auto rest = text.substr(start);
  if (!rest.starts_with("---\n")) return text;
  // The search starts behind the four bytes of the opening fence; closing + 4 then steps over the
  // line feed and the three dashes.
  const auto closing = rest.find("\n---", 4);
  if (closing == std::string_view::npos) return text;
  auto body = rest.substr(closing + 4);
  while (!body.empty() && (body.front() == '\r' || body.front() == '\n')) body.remove_prefix(1);
  return body;
}

bool has_letter_or_digit(std::string_view text) { return !normalize_similarity_text(text).empty(); }

std::string fallback_question(std::string_view text) {
  for (const auto line : split_lines(text)) {
    const auto trimmed = trim_unicode_white_space(line);
    if (!trimmed.starts_with('#')) continue;
    // For a line made only of "#" the search finds nothing and returns npos; the minimum turns
    // that into an empty heading, and the scan goes on to the next line.
    const auto marks = std::min(trimmed.find_first_not_of('#'), trimmed.size());
    const auto heading = trim_unicode_white_space(trimmed.substr(marks));
    if (!heading.empty()) return std::string(heading) + " 提供了哪些可信信息？";
  }
  return "该来源提供了哪些可信信息？";
}

std::vector<IdeaLeaf> skip_window(const LeafSettings& settings) {
  log_ingest_event(EventLevel::Warn, kIdeaBlockTarget, "IdeaBlock fallback skipped low-value page chrome chunk",
                   "ideablock_fallback_skipped",
                   {{"model", settings.model}, {"reason", "low_value_navigation_or_page_chrome"}});
  return {};
}

}  // namespace

void push_sanitized_tag(std::vector<std::string>& tags, std::string_view tag) {
  const auto trimmed = trim_unicode_white_space(tag);
  // The limit is in bytes and covers any prefix, so "kw-" leaves 61 for the value.
  const bool valid = !trimmed.empty() && trimmed.size() <= kMaxTagBytes &&
                     std::all_of(trimmed.begin(), trimmed.end(), is_tag_char);
  if (!valid) {
    log_ingest_event(EventLevel::Warn, kIdeaBlockTarget, "invalid IdeaBlock tag rejected", "tag_sanitize_rejected",
                     {{"tag", std::string(trimmed)}});
    return;
  }
  if (std::find(tags.begin(), tags.end(), trimmed) == tags.end()) tags.emplace_back(trimmed);
}

IdeaLeaf build_ideablock_leaf(IdeaBlock block, const std::vector<std::string>& document_tags,
                              const LeafSettings& settings) {
  std::string text = "Q: " + block.critical_question + "\nA: " + block.trusted_answer;
  if (settings.metadata_lines) {
    if (!block.keywords.empty()) text += "\n关键词: " + join(block.keywords, ", ");
    if (!block.entities.empty()) text += "\n实体: " + join(block.entities, ", ");
  }
  std::vector<std::string> tags;
  for (const auto& tag : document_tags) push_sanitized_tag(tags, tag);
  // The prefixes keep a keyword and an entity of the same value apart as two tags.
  for (const auto& keyword : block.keywords) push_sanitized_tag(tags, "kw-" + normalize_tag_value(keyword));
  for (const auto& entity : block.entities) push_sanitized_tag(tags, "ent-" + normalize_tag_value(entity));
  // Document tags were added first, so the cut drops entity tags before keywords, and keywords
  // before document tags.
  if (tags.size() > kMaxLeafTags) tags.resize(kMaxLeafTags);
  // The block is moved only now, after the text and tags have been read from it.
  return IdeaLeaf{std::move(block), cut_on_boundary(std::move(text), kMaxLeafBytes), std::move(tags)};
}

bool is_body_line(std::string_view line) {
  const auto trimmed = trim_unicode_white_space(line);
  // Headings pass before the colon test, so "# faq: refunds" is kept.
  if (trimmed.empty() || trimmed.starts_with('#')) return true;
  const auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return true;
  const auto key = trim_unicode_white_space(trimmed.substr(0, colon));
  if (key.empty()) return true;
  // "title: x" is metadata. "Note: x" stays because of its capital, and "see also: x" because of
  // the space in its key.
  return !std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

std::vector<IdeaLeaf> build_original_text_leaf(const IdeaBlockWindow& window,
                                               const std::vector<std::string>& document_tags,
                                               const LeafSettings& settings) {
  // These views point into window.target; the join below makes the copy that the leaf keeps.
  std::vector<std::string_view> kept;
  for (const auto line : split_lines(without_front_matter(window.target))) {
    if (is_body_line(line)) kept.push_back(line);
  }
  std::string text(trim_unicode_white_space(join(kept, "\n")));
  // If every line looked like metadata, the whole target is used instead, front matter included,
  // rather than losing the window.
  if (text.empty()) text = std::string(trim_unicode_white_space(window.target));
  // Text of symbols alone, such as a row of dashes, has nothing to search for and yields no leaf.
  if (text.empty() || !has_letter_or_digit(text)) return skip_window(settings);
  IdeaBlock block{fallback_question(text), text, {}, {}};
  if (is_low_value_block(block)) return skip_window(settings);
  std::vector<IdeaLeaf> leaves;
  leaves.push_back(build_ideablock_leaf(std::move(block), document_tags, settings));
  return leaves;
}

}  // namespace ombrix::knowledge
