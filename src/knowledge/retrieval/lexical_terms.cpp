/*
 * Turns a query into lower-case terms and picks the hits whose text contains them as substrings.
 * extract_query_terms splits the query into runs, keeps short runs whole and cuts longer ones with
 * the shared segmenter; focus_terms then narrows the terms to those that carry the request.
 * lexical_hit_filter tries its rules from strict to loose and stops at the first that selects a
 * hit. prefer_lexical_matches wraps it so that a filter without a result leaves the list as it
 * was.
 */
#include "knowledge/retrieval/lexical_terms.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <optional>

#include "core/event_log.h"
#include "core/utf8.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/lexical/word_segmenter.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {

namespace {

// Terms are lowered before they are looked up, so entries must be lower case. The array size has
// to follow the list: a size that is too large leaves empty entries.
constexpr std::array<std::string_view, 37> kQueryStopwords = {
    "the", "a",  "an", "of", "to", "and", "or", "in", "on", "for", "is", "are", "的",   "了",   "是",   "在",   "和",   "与",   "或",
    "也",  "就", "都", "而", "及", "着",  "过", "吗", "呢", "吧",  "啊", "如何", "怎么", "什么", "哪些", "哪个", "为什么", "一下"};

// Unlike stopwords, these stay in the extracted terms and are weighed only in focus_terms, so a
// query made of nothing else still has terms.
constexpr std::array<std::string_view, 31> kQueryFillerWords = {
    "查看", "看看", "查询", "搜索", "检索", "列出", "显示", "给我", "帮我", "请",  "负责",
    "数据", "资料", "内容", "信息", "结果", "记录", "相关", "show", "list", "find", "search",
    "query", "get", "data", "info", "information", "please", "related", "tell", "give"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view term) {
  return std::find(list.begin(), list.end(), term) != list.end();
}

enum class RunKind { Identifier, Cjk, Other };

bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_identifier_char(char32_t c) { return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.' || c == '_'; }

bool is_separator(char32_t c) {
  if (is_unicode_white_space(c)) return true;
  const bool punctuation = (c >= 0x21 && c <= 0x2F) || (c >= 0x3A && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
                           (c >= 0x7B && c <= 0x7E);
  // These three marks lie inside the ranges above and are taken out again, so that "v1.2-rc" stays
  // one run.
  return punctuation && c != '-' && c != '.' && c != '_';
}

// Lets is_keepable_term drop runs made only of marks: full-width punctuation is not a separator
// here, so it arrives as a run of its own.
bool is_meaningful(char32_t c) {
  if (is_ascii_letter(c) || is_ascii_digit(c) || is_cjk_ideograph(c)) return true;
  const auto code_point = static_cast<UChar32>(c);
  if (u_isUAlphabetic(code_point)) return true;
  const auto category = u_charType(code_point);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER || category == U_OTHER_NUMBER;
}

// Walks the characters of `text`; a byte that starts no well-formed
// sequence is one character of its own, with no code point.
template <typename Visit>
void for_each_char(std::string_view text, Visit visit) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto c = decode_utf8_at(text, i);
    // Steps over the malformed byte; without this the loop would stay on it forever.
    if (!c) ++i;
    visit(c, text.substr(start, i - start));
  }
}

// Keeps the first occurrence, so terms stay in query order; the linear search suits the few terms
// of a query.
void add_term(std::vector<std::string>& terms, std::string term) {
  if (std::find(terms.begin(), terms.end(), term) == terms.end()) terms.push_back(std::move(term));
}

bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string_view::npos; }

std::vector<std::string> segment_words(std::string_view run) {
  auto segmenter = shared_word_segmenter();
  // A missing segmenter costs precision, not the query: the whole run becomes one word.
  if (segmenter) return (*segmenter)->cut(run);
  log_event(EventLevel::Warn, "word segmenter unavailable; the query run is kept whole",
            {{"error", segmenter.error()}});
  return {std::string(run)};
}

}  // namespace

std::vector<std::string> split_query_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string current;
  RunKind kind = RunKind::Other;
  // "API-2查订单 x" gives "API-2", "查订单" and "x": the first cut comes from the change of kind, the
  // second from the space.
  for_each_char(text, [&](std::optional<char32_t> c, std::string_view bytes) {
    if (c && is_separator(*c)) {
      if (!current.empty()) runs.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before it is used again.
      current.clear();
      return;
    }
    const RunKind this_kind = !c                        ? RunKind::Other
                              : is_identifier_char(*c) ? RunKind::Identifier
                              : is_cjk_ideograph(*c)   ? RunKind::Cjk
                                                       : RunKind::Other;
    // `kind` counts only while `current` holds something, which is why a separator need not reset
    // it.
    if (!current.empty() && this_kind != kind) {
      runs.push_back(std::move(current));
      current.clear();
    }
    kind = this_kind;
    current.append(bytes);
  });
  if (!current.empty()) runs.push_back(std::move(current));
  return runs;
}

bool is_query_stopword(std::string_view term) { return listed(kQueryStopwords, term); }

bool is_query_filler(std::string_view term) { return listed(kQueryFillerWords, term); }

bool is_keepable_term(std::string_view term, std::size_t hint) {
  if (term.empty() || is_query_stopword(term)) return false;
  bool meaningful = false;
  for_each_char(term, [&](std::optional<char32_t> c, std::string_view) { meaningful = meaningful || (c && is_meaningful(*c)); });
  if (!meaningful) return false;
  // `hint` is the length of the whole query: in the one-character query "猫" the term stays, while
  // in a query of three or more characters a lone "猫" is dropped.
  return count_chars(term) >= 2 || hint < 3;
}

std::vector<std::string> extract_query_terms(std::string_view query) {
  std::size_t total = 0;
  for_each_char(query, [&](std::optional<char32_t> c, std::string_view) { total += !(c && is_unicode_white_space(*c)); });
  std::vector<std::string> terms;
  for (const auto& run : split_query_runs(query)) {
    std::string lowered = lowercase_full(run);
    std::size_t chars = 0;
    std::size_t cjk = 0;
    for_each_char(lowered, [&](std::optional<char32_t> c, std::string_view) {
      ++chars;
      cjk += c && is_cjk_ideograph(*c);
    });
    // `total` counts the query as typed and `chars` the lowered run, which can be longer, since
    // some letters lower to two code points.
    const std::size_t hint = std::max(total, chars);
    // Short runs skip the segmenter: "订单" with two ideographs stays whole, "查询订单" with four is
    // cut, and so is an identifier of nine characters.
    if (chars <= 8 && cjk <= 2) {
      if (is_keepable_term(lowered, hint)) add_term(terms, std::move(lowered));
      continue;
    }
    // Single-character Chinese words are glued back together, so that text
    // outside the dictionary still forms one term.
    std::string pending;
    auto flush = [&] {
      if (!pending.empty() && is_keepable_term(pending, hint)) add_term(terms, pending);
      pending.clear();
    };
    for (const auto& raw : segment_words(run)) {
      const auto trimmed = trim_unicode_white_space(raw);
      if (trimmed.empty()) continue;
      std::string word = ascii_lowercase(trimmed);
      std::size_t at = 0;
      const auto first = decode_utf8_at(word, at);
      // `at` reaching the end of the word means that its first character is its only one.
      if (first && at == word.size() && is_cjk_ideograph(*first)) {
        pending += word;
        continue;
      }
      // The glued characters go in before this word, which keeps query order: the words "甲", "乙",
      // "订单" give "甲乙" and then "订单".
      flush();
      if (is_keepable_term(word, hint)) add_term(terms, std::move(word));
    }
    // Emits what is pending at the end of the run; nothing is glued across two runs.
    flush();
  }
  return terms;
}

std::vector<std::string> focus_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> focus;
  for (const auto& term : terms) {
    if (looks_like_identifier_term(term) || (!is_query_stopword(term) && !is_query_filler(term))) {
      focus.push_back(term);
    }
  }
  // ["查询", "订单"] narrows to ["订单"], but ["查询", "数据"] would narrow to nothing and is returned
  // whole.
  return focus.empty() ? terms : focus;
}

bool looks_like_identifier_term(std::string_view term) {
  const auto trimmed = trim_unicode_white_space(term);
  if (!trimmed.empty() && trimmed.size() <= 32) {
    bool digit = false;
    bool letter = false;
    bool small = false;
    bool all_identifier = true;
    for (const char c : trimmed) {
      const auto u = static_cast<unsigned char>(c);
      if (!is_identifier_char(u)) {
        all_identifier = false;
        break;
      }
      digit = digit || is_ascii_digit(u);
      letter = letter || is_ascii_letter(u);
      small = small || (u >= 'a' && u <= 'z');
    }
    // Extracted terms are already lowered, so for them this amounts to having a digit, as in
    // "a17"; the upper-case case serves callers that pass raw text.
    if (all_identifier && (digit || (letter && !small))) return true;
  }
  // Catches short abbreviations that have lost their capitals, such as "erp" from "ERP".
  return term.size() >= 2 && term.size() <= 4 &&
         std::all_of(term.begin(), term.end(), [](char c) { return is_ascii_letter(static_cast<unsigned char>(c)); });
}

bool text_matches_query(std::string_view text, std::string_view query) {
  const auto trimmed = trim_unicode_white_space(query);
  if (trimmed.empty()) return false;
  const std::string lowered_text = lowercase_full(text);
  if (contains(lowered_text, lowercase_full(trimmed))) return true;
  const auto focus = focus_terms(extract_query_terms(trimmed));
  auto all_contained = [&](const std::vector<std::string>& terms) {
    return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains(lowered_text, t); });
  };
  // all_of is true for an empty list, hence the check that there is a focus term at all.
  if (!focus.empty() && all_contained(focus)) return true;
  // The looser last rule: identifiers alone must be present. For "a17 温度 报警" a text with "a17"
  // passes even without the other two; with no identifier, the longest term decides.
  std::vector<std::string> required;
  for (const auto& term : focus) {
    if (looks_like_identifier_term(term)) required.push_back(term);
  }
  if (required.empty() && !focus.empty()) {
    const std::string* longest = &focus.front();
    std::size_t longest_chars = count_chars(*longest);
    for (const auto& term : focus) {
      const std::size_t chars = count_chars(term);
      // Strictly greater, so the first of equally long terms is taken.
      if (chars > longest_chars) {
        longest = &term;
        longest_chars = chars;
      }
    }
    required.push_back(*longest);
  }
  return !required.empty() && all_contained(required);
}

std::vector<RetrievalHit> lexical_hit_filter(std::vector<RetrievalHit> hits, std::string_view query) {
  const auto trimmed = trim_unicode_white_space(query);
  if (trimmed.empty()) return {};
  const auto terms = extract_query_terms(trimmed);
  const auto focus = focus_terms(terms);
  // Entry i belongs to hits[i]; lowering once here serves the first two rules.
  std::vector<std::string> lowered;
  lowered.reserve(hits.size());
  for (const auto& hit : hits) lowered.push_back(lowercase_full(hit.text));
  auto select = [&](auto keep) {
    std::vector<RetrievalHit> selected;
    for (std::size_t i = 0; i < hits.size(); ++i) {
      // Copies instead of moving, because a rule that selects nothing leaves the hits to the next
      // one.
      if (keep(i)) selected.push_back(hits[i]);
    }
    return selected;
  };
  if (!focus.empty()) {
    auto selected = select([&](std::size_t i) {
      return std::all_of(focus.begin(), focus.end(), [&](const std::string& t) { return contains(lowered[i], t); });
    });
    if (!selected.empty()) return selected;
  }
  const bool no_identifier = std::none_of(terms.begin(), terms.end(), [](const std::string& t) { return looks_like_identifier_term(t); });
  // One matching term is enough only when narrowing changed nothing and no term is an identifier.
  // Otherwise a text could pass on a filler word, or without the identifier that was asked for.
  if (focus == terms && no_identifier) {
    auto selected = select([&](std::size_t i) {
      return std::any_of(terms.begin(), terms.end(), [&](const std::string& t) { return contains(lowered[i], t); });
    });
    if (!selected.empty()) return selected;
  }
  auto selected = select([&](std::size_t i) { return text_matches_query(hits[i].text, trimmed); });
  if (!selected.empty()) return selected;
  bool has_cjk = false;
  for_each_char(trimmed, [&](std::optional<char32_t> c, std::string_view) { has_cjk = has_cjk || (c && is_cjk_ideograph(*c)); });
  // A query with ideographs that matched nowhere keeps all hits, as its words may have been cut
  // differently from the text's. Through prefer_lexical_matches both returns lead to the full
  // list; only direct callers see the difference.
  if (has_cjk) return hits;
  return {};
}

std::vector<RetrievalHit> prefer_lexical_matches(std::vector<RetrievalHit> hits, std::string_view query) {
  // Passes a copy, so the original list is still there to fall back on.
  auto filtered = lexical_hit_filter(hits, query);
  if (!filtered.empty()) return filtered;
  return hits;
}

}  // namespace ombrix::knowledge
