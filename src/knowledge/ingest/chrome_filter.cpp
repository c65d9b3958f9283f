/*
 * Three merge passes run over an ordered list of spans, then a cutting pass, with all positions
 * being byte offsets into the same document text. A merge never joins two span strings: it slices
 * the document again from the first span's start to the second's end, so the spans must be in
 * document order. The cutting pass works inside one span at a time and may drop it. The pair
 * fingerprint at the end stands apart and uses none of the span code.
 */
#include "knowledge/ingest/chrome_filter.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/ingest/unicode_case.h"

namespace ombrix::knowledge {
namespace {

// These limits are compared with count_chars results, so they count characters and not bytes, and
// a span exactly at a limit still passes.
constexpr std::size_t kMaxMetadataChars = 500;
constexpr std::size_t kMaxChromeChars = 1200;
constexpr std::size_t kMaxMergedChars = 3000;
// Shared threshold: link markers in is_chrome, and either navigation words or link markers in
// merge_trailing_navigation.
constexpr std::size_t kChromeMinimum = 2;

// Entries here and in kNavigationWords must be lower case, because they are searched for in
// lower-cased text; an entry with a capital would never match.
constexpr std::array<std::string_view, 8> kSourceMetadataWords = {
    "原始链接", "抓取时间", "source:", "source_url", "original url", "crawl", "scraped", "breadcrumb"};

constexpr std::array<std::string_view, 13> kNavigationWords = {
    "以上内容有帮助吗", "上一篇",      "下一篇",           "上一页",           "下一页",
    "您可能还感兴趣",   "你可能还感兴趣", "相关文章",         "相关推荐",         "recommended",
    "related articles", "you may also like", "was this helpful"};

// Case is free here, since find_marker_line_start lowers each marker. The forms with "#" matter on
// a span's first line, where the cut falls at the marker itself: for "## Related articles" the
// long form gives 0 and the span is dropped, while the bare form alone would give 3 and leave "##"
// behind.
constexpr std::array<std::string_view, 16> kRecommendationMarkers = {
    "### 您可能还感兴趣", "## 您可能还感兴趣", "# 您可能还感兴趣", "您可能还感兴趣",
    "### 你可能还感兴趣", "## 你可能还感兴趣", "# 你可能还感兴趣", "你可能还感兴趣",
    "### Related articles", "## Related articles", "# Related articles", "Related articles",
    "Was this helpful",   "以上内容有帮助吗",   "上一篇",           "下一篇"};

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Counts without overlap. The needle must not be empty, or the search position would never
// advance.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

// One Markdown link can score twice: "](" counts once and a target beginning with "http" counts
// again, so a single full link already reaches kChromeMinimum. A relative link scores one.
std::size_t link_markers(std::string_view trimmed) {
  return count_occurrences(trimmed, "](") + count_occurrences(trimmed, "http");
}

// The two image openings count only at the very start, hence the trimmed argument; the other
// triggers may stand anywhere in the span.
bool has_media_trigger(std::string_view trimmed) {
  if (trimmed.starts_with("![]") || trimmed.starts_with("[![]")) return true;
  const auto lowered = lowercase_unicode(trimmed);
  return contains(lowered, "videoid") || contains(trimmed, "查看文字记录") || contains(lowered, "transcript");
}

std::size_t chars_of(const TextSpan& span) { return count_chars(span.text); }

bool fits_together(const TextSpan& a, const TextSpan& b) { return chars_of(a) + chars_of(b) <= kMaxMergedChars; }

// The result also takes in whatever lies between the two ranges. Its text is trimmed but its range
// is not, and cut_trailing_recommendations allows for that difference.
TextSpan merged(std::string_view text, const TextSpan& a, const TextSpan& b) {
  return {std::string(trim_unicode_white_space(text.substr(a.start, b.end - a.start))), a.start, b.end};
}

// Replaces spans[i] and spans[i + 1] by their merge.
void merge_at(std::string_view text, std::vector<TextSpan>& spans, std::size_t i) {
  spans[i] = merged(text, spans[i], spans[i + 1]);
  spans.erase(spans.begin() + static_cast<std::ptrdiff_t>(i) + 1);
}

bool is_source_metadata(const TextSpan& span) {
  const auto lowered = lowercase_unicode(span.text);
  const bool named = std::any_of(kSourceMetadataWords.begin(), kSourceMetadataWords.end(),
                                 [&](auto word) { return contains(lowered, word); });
  return named || contains(span.text, "\u203A");
}

// Looks at the first pair once and does not repeat, so a second metadata span behind the first
// stays for the later passes.
void merge_leading_metadata(std::string_view text, std::vector<TextSpan>& spans) {
  if (spans.size() < 2 || chars_of(spans[0]) > kMaxMetadataChars) return;
  if (is_source_metadata(spans[0]) && fits_together(spans[0], spans[1])) merge_at(text, spans, 0);
}

// Needs all three signs together, so that a long article mentioning a transcript, or a short one
// with links but no media, is left alone.
bool is_chrome(const TextSpan& span) {
  const auto trimmed = trim_unicode_white_space(span.text);
  return has_media_trigger(trimmed) && link_markers(trimmed) >= kChromeMinimum &&
         count_chars(trimmed) <= kMaxChromeChars;
}

// Prefers the preceding span and tries the following one only if that would exceed the limit or
// does not exist. A chrome span that fits neither stays as it is. Each merge shortens the list by
// one, so the loop ends even though it does not advance after merging.
void merge_chrome_spans(std::string_view text, std::vector<TextSpan>& spans) {
  std::size_t i = 0;
  while (i < spans.size()) {
    if (is_chrome(spans[i])) {
      if (i > 0 && fits_together(spans[i - 1], spans[i])) {
        // The chrome span at i is gone after this, and i already names the span that followed it;
        // advancing here would skip that one.
        merge_at(text, spans, i - 1);
        continue;
      }
      if (i + 1 < spans.size() && fits_together(spans[i], spans[i + 1])) {
        // The merged span now sits at i and is tested again, so it may absorb further spans while
        // it still counts as chrome.
        merge_at(text, spans, i);
        continue;
      }
    }
    ++i;
  }
}

void merge_trailing_navigation(std::string_view text, std::vector<TextSpan>& spans) {
  if (spans.size() < 2) return;
  const auto& last = spans.back();
  const auto lowered = lowercase_unicode(last.text);
  const auto words = static_cast<std::size_t>(std::count_if(kNavigationWords.begin(), kNavigationWords.end(),
                                                            [&](auto word) { return contains(lowered, word); }));
  const auto links = link_markers(trim_unicode_white_space(last.text));
  // One navigation word alone is not enough, as prose may contain it. "上一篇 下一篇" passes with two
  // words; "相关文章" passes with one word plus a single full link, which gives two markers.
  if (words >= 1 && (words >= kChromeMinimum || links >= kChromeMinimum) &&
      fits_together(spans[spans.size() - 2], last)) {
    merge_at(text, spans, spans.size() - 2);
  }
}

// Marks that may stand before a navigation entry on its line: heading
// marks, list bullets, quote marks and the opening of a link.
bool is_line_lead(std::string_view piece) {
  static constexpr std::string_view kLeads[] = {" ", "\t", "\r", "\u3000", "#", "-", "*", "+", ">", "[", "|",
                                                "\u2022", "\u00B7", "\u3010"};
  return std::any_of(std::begin(kLeads), std::end(kLeads), [&](auto lead) { return piece == lead; });
}

// This also lets numbered entries through: in "1. Related articles" the digit is no line lead, but
// the full stop before the marker is accepted here.
bool ends_a_sentence(std::string_view piece) {
  static constexpr std::string_view kEnds[] = {".", "!", "?", "\u3002", "\uFF01", "\uFF1F"};
  return std::any_of(std::begin(kEnds), std::end(kEnds), [&](auto end) { return piece == end; });
}

// Whether a marker at `at` on the line [line_start, line_end) is navigation
// and not a phrase of running prose ("在上一篇文章中，我们介绍了……",
// "see Related articles in the wiki"): it opens its line once heading
// marks, bullets and spaces are passed, it follows a finished sentence, or
// the line holds a link.
bool is_navigation_line(std::string_view text, std::size_t line_start, std::size_t at, std::size_t line_end) {
  if (link_markers(text.substr(line_start, line_end - line_start)) > 0) return true;
  std::size_t lead_end = line_start;
  while (lead_end < at) {
    const auto width = char_width_at(text, lead_end);
    if (!is_line_lead(text.substr(lead_end, width))) break;
    lead_end += width;
  }
  if (lead_end == at) return true;
  // A finished sentence and spaces before the marker.
  std::size_t back = at;
  // Walks backwards one whole UTF-8 character at a time, stepping over continuation bytes
  // (10xxxxxx), since the sentence ends include multi-byte marks. Blanks are passed and the first
  // other character decides: "Done. Related articles" is navigation, "see Related articles" is
  // not.
  while (back > line_start) {
    std::size_t previous = back - 1;
    while (previous > line_start && (static_cast<unsigned char>(text[previous]) & 0xC0) == 0x80) --previous;
    const auto piece = text.substr(previous, back - previous);
    if (piece == " " || piece == "\t" || piece == "\u3000") {
      back = previous;
      continue;
    }
    return ends_a_sentence(piece);
  }
  return false;
}

// Start of the line holding the first case-insensitive occurrence of
// `marker` that stands as navigation, as a position in `span_text`: the
// occurrence itself when no line feed precedes it.
std::optional<std::size_t> find_marker_line_start(std::string_view span_text, const LoweredText& lowered,
                                                  std::string_view marker) {
  const auto lowered_marker = lowercase_unicode(marker);
  for (auto found = lowered.text.find(lowered_marker); found != std::string::npos;
       found = lowered.text.find(lowered_marker, found + lowered_marker.size())) {
    // Lower-casing can change a character's byte length, so a position in the lowered text must be
    // mapped back before it is used on the span's own text.
    const auto at = lowered.origin[found];
    // With `at` at 0, `at - 1` would wrap round to the largest value and rfind would search the
    // whole text, finding a line feed behind the marker.
    const auto feed = at == 0 ? std::string_view::npos : span_text.rfind('\n', at - 1);
    const auto line_start = feed == std::string_view::npos ? 0 : feed + 1;
    const auto line_end = std::min(span_text.find('\n', at), span_text.size());
    if (!is_navigation_line(span_text, line_start, at, line_end)) continue;
    // On the first line, the words before the marker are kept; on later lines the whole line goes,
    // heading marks and bullets included.
    return feed == std::string_view::npos ? at : line_start;
  }
  return std::nullopt;
}

}  // namespace

std::optional<TextSpan> cut_trailing_recommendations(std::string_view text, const TextSpan& span) {
  const auto lowered = lowercase_with_origins(span.text);
  std::optional<std::size_t> cut;
  // Markers are tried in table order, not text order, so the smallest position has to be kept over
  // the full table.
  for (const auto marker : kRecommendationMarkers) {
    const auto candidate = find_marker_line_start(span.text, lowered, marker);
    if (candidate && (!cut || *candidate < *cut)) cut = candidate;
  }
  if (!cut) return span;
  if (*cut == 0) return std::nullopt;
  const auto kept = trim_unicode_white_space(std::string_view(span.text).substr(0, *cut));
  if (kept.empty()) return std::nullopt;
  // The span's text is the trimmed slice of its range; its first character
  // lies after the range's leading white space.
  std::size_t text_start = span.start;
  // `*cut` counts from the first character of the trimmed text, while span.start may lie on white
  // space before it. With a range starting at 10, two leading spaces and a cut at 20, the new end
  // is 12 + 20 = 32. A range that does not fit the document skips this correction.
  if (span.start <= span.end && span.end <= text.size()) {
    const auto slice = text.substr(span.start, span.end - span.start);
    const auto trimmed = trim_unicode_white_space(slice);
    if (!trimmed.empty()) text_start += static_cast<std::size_t>(trimmed.data() - slice.data());
  }
  return TextSpan{std::string(kept), span.start, text_start + *cut};
}

// Cutting has to come last: a merge slices the document again and would bring back text already
// cut from the end of the earlier span. It also means that navigation folded into the last span
// can be removed again here, as "上一篇" and "下一篇" are recommendation markers too.
std::vector<TextSpan> merge_adjacent_spans(std::string_view text, std::vector<TextSpan> spans) {
  merge_leading_metadata(text, spans);
  merge_chrome_spans(text, spans);
  merge_trailing_navigation(text, spans);
  std::vector<TextSpan> out;
  for (const auto& span : spans) {
    if (auto kept = cut_trailing_recommendations(text, span)) out.push_back(std::move(*kept));
  }
  return out;
}

// Being a set, the result ignores order and repeats: "A-b, C" becomes "abc" and gives {"ab",
// "bc"}, and "ababa" gives just {"ab", "ba"}. Text without alphanumerics gives an empty set.
std::set<std::string> char_pair_fingerprint(std::string_view text) {
  const auto normalised = alphanumeric_lowercase(text);
  if (count_chars(normalised) < 3) {
    if (normalised.empty()) return {};
    return {normalised};
  }
  std::set<std::string> pairs;
  std::size_t first = 0;
  std::size_t second = char_width_at(normalised, 0);
  // `first` and `second` are the byte offsets of two neighbouring characters, so a pair is cut on
  // character boundaries whatever their widths.
  while (second < normalised.size()) {
    const auto next = second + char_width_at(normalised, second);
    pairs.insert(normalised.substr(first, next - first));
    first = second;
    second = next;
  }
  return pairs;
}

}  // namespace ombrix::knowledge
