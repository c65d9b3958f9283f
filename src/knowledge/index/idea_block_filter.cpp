/*
 * Turns a model's reply into distinct, usable idea blocks. A reply is decoded and stripped of
 * blank answers and navigation text in one step, and near-duplicates are collapsed in a separate
 * one that compares each candidate with the blocks kept so far. The comparisons work on normalised
 * text and keywords, so letter case and punctuation do not hide a repeat. When two blocks match,
 * the richness score decides which one stays. Nothing is shared between calls, but the result of
 * collapsing depends on the order of the blocks.
 */
#include "knowledge/index/idea_block_filter.h"

#include <algorithm>
#include <array>
#include <set>

#include "core/utf8.h"
#include "knowledge/ingest/markdown_blocks.h"
#include "knowledge/ingest/text_chars.h"
#include "knowledge/ingest/unicode_case.h"

namespace ombrix::knowledge {
namespace {

// Matched as substrings, so the trailing space in "open " keeps "opening" from counting. Latin
// entries must be lower-case to match whatever the case of the text.
constexpr std::array<std::string_view, 26> kNavigationWords = {
    "点击", "查看", "访问", "打开", "上线", "立即", "准备好", "了解更多", "更多信息",
    "您可能还感兴趣", "上一篇", "下一篇", "有帮助吗", "以上内容有帮助吗", "click", "visit", "open ",
    "go to", "learn more", "read more", "related articles", "previous", "next", "helpful",
    "was this helpful", "ready to"};

// One hit here outweighs any number of navigation words.
constexpr std::array<std::string_view, 28> kSubstanceWords = {
    "必须", "不得", "禁止", "需要提供", "需要满足", "要求", "条件", "规则", "政策", "风险",
    "违规", "处罚", "申诉", "材料", "时限", "步骤", "must", "must not", "required", "requirement",
    "condition", "policy", "risk", "violation", "appeal", "evidence", "deadline", "step"};

// Each entry scores on its own, so an answer with "for example" also hits "example" and earns two
// markers, 40 points.
constexpr std::array<std::string_view, 10> kRichnessMarkers = {
    "例如", "比如", "示例", "example", "for example", "such as", "包括", "可以", "需要", "通过"};

// Single characters too common to say what a text is about; left in, they would raise the
// character overlap of unrelated blocks.
constexpr std::array<std::string_view, 16> kStopChars = {"与", "了", "以", "何", "及", "可", "吗", "和",
                                                         "在", "如", "或", "是", "的", "能", "要", "需"};

// `lowered` must be the lower-case form of `text`; a hit in either one is enough.
template <std::size_t N>
bool any_occurs(const std::array<std::string_view, N>& words, std::string_view text, std::string_view lowered) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view word) {
    return lowered.find(word) != std::string_view::npos || text.find(word) != std::string_view::npos;
  });
}

// The characters of a UTF-8 text, one string each.
std::vector<std::string> characters_of(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    // The floor of 1 keeps the loop moving should a width of 0 come back.
    const std::size_t width = std::max<std::size_t>(char_width_at(text, i), 1);
    out.emplace_back(text.substr(i, width));
    i += width;
  }
  return out;
}

using TextSet = std::set<std::string>;

// Pairs of neighbouring characters of the normalised text: "abcd" gives ab, bc and cd. Repeated
// pairs count once.
TextSet bigram_set(std::string_view text) {
  const auto similarity = normalize_similarity_text(text);
  const auto chars = characters_of(similarity);
  if (chars.empty()) return {};
  // A lone character has no pair and would leave the set empty, which jaccard scores as 0 even
  // against an identical text.
  if (chars.size() <= 2) return {similarity};
  TextSet set;
  for (std::size_t i = 0; i + 1 < chars.size(); ++i) set.insert(chars[i] + chars[i + 1]);
  return set;
}

// Expects text that is already normalised. Order and repeats are lost, so a reworded sentence can
// still score high.
TextSet content_char_set(std::string_view similarity) {
  TextSet set;
  for (auto& c : characters_of(similarity)) {
    if (std::find(kStopChars.begin(), kStopChars.end(), c) == kStopChars.end()) set.insert(std::move(c));
  }
  return set;
}

// Shared items over all distinct items: {ab, bc, cd} and {bc, cd, de} share 2 of 4, giving 0.5. An
// empty side gives 0, so two blank texts are not alike and 0/0 cannot arise.
float jaccard(const TextSet& a, const TextSet& b) {
  if (a.empty() || b.empty()) return 0.0F;
  std::size_t common = 0;
  for (const auto& item : a) common += b.count(item);
  return static_cast<float>(common) / static_cast<float>(a.size() + b.size() - common);
}

// Keywords without an ASCII letter, digit or dot normalise to nothing and are left out.
std::vector<std::string> keyword_forms(const IdeaBlock& block) {
  std::vector<std::string> forms;
  for (const auto& keyword : block.keywords) {
    auto form = lowercase_unicode(normalize_tag_value(keyword));
    if (!form.empty()) forms.push_back(std::move(form));
  }
  return forms;
}

// Distinct forms in sorted order, so "Refund", "policy" and "policy", "refund" both give
// "policy|refund". The separator cannot occur inside a form, because normalisation turns it into
// "_".
std::string keyword_key(const IdeaBlock& block) {
  const auto forms = keyword_forms(block);
  // Without a usable keyword the question stands in, so two such blocks asking the same thing
  // still share a key.
  if (forms.empty()) return normalize_similarity_text(block.critical_question);
  const TextSet sorted(forms.begin(), forms.end());
  std::string key;
  for (const auto& form : sorted) {
    if (!key.empty()) key += '|';
    key += form;
  }
  return key;
}

bool keywords_overlap(const IdeaBlock& a, const IdeaBlock& b) {
  const auto forms_a = keyword_forms(a);
  const auto forms_b = keyword_forms(b);
  const TextSet set_a(forms_a.begin(), forms_a.end());
  const TextSet set_b(forms_b.begin(), forms_b.end());
  if (set_a.empty() || set_b.empty()) return false;
  std::size_t common = 0;
  for (const auto& item : set_a) common += set_b.count(item);
  // Measured against the smaller set: one shared keyword out of two is enough, one out of three is
  // not.
  return static_cast<float>(common) / static_cast<float>(std::min(set_a.size(), set_b.size())) >= 0.5F;
}

bool texts_similar(const IdeaBlock& a, const IdeaBlock& b) {
  const float q = jaccard(bigram_set(a.critical_question), bigram_set(b.critical_question));
  const float ans = jaccard(bigram_set(a.trusted_answer), bigram_set(b.trusted_answer));
  const float t = jaccard(content_char_set(normalize_similarity_text(a.critical_question + a.trusted_answer)),
                          content_char_set(normalize_similarity_text(b.critical_question + b.trusted_answer)));
  // Each arm demands an answer overlap of at least 0.25, so a matching question alone is not
  // enough here. With q 0.6 and ans 0.3 the second arm holds; with q 0.4 and ans 0.4 the third;
  // with q 0.4 and ans 0.3 only a t of 0.72 or more helps.
  return ans >= 0.55F || (q >= 0.55F && ans >= 0.25F) || (ans >= 0.38F && q >= 0.32F) || (t >= 0.72F && ans >= 0.25F);
}

bool answer_contained(const IdeaBlock& a, const IdeaBlock& b) {
  auto first = normalize_similarity_text(a.trusted_answer);
  auto second = normalize_similarity_text(b.trusted_answer);
  if (first.size() > second.size()) std::swap(first, second);
  // Sizes are in bytes, so 12 is four Chinese characters in UTF-8. The longer answer must exceed
  // the shorter by about a third: 30 bytes need at least 40.
  if (first.size() < 12 || second.size() < first.size() + first.size() / 3) return false;
  return second.find(first) != std::string::npos;
}

bool near_duplicates(const IdeaBlock& kept, const IdeaBlock& candidate) {
  const auto key = keyword_key(kept);
  // Two blocks with neither usable keywords nor a letter or digit in the question both have an
  // empty key, which must not count as a match.
  if (!key.empty() && key == keyword_key(candidate)) return true;
  return keywords_overlap(kept, candidate) || texts_similar(kept, candidate) || answer_contained(kept, candidate);
}

}  // namespace

Result<std::vector<IdeaBlock>, std::string> parse_ideablock_reply(std::string_view reply) {
  const auto cleaned = extract_json_object_text(reply);
  std::vector<IdeaBlock> decoded;
  // The list form is tried first, then a bare block. If both fail, the error reported is the one
  // from the single-block attempt.
  if (auto list = decode_idea_block_list(cleaned); list.ok()) {
    decoded = std::move(list->ideablocks);
  } else if (auto single = decode_idea_block(cleaned); single.ok()) {
    decoded.push_back(std::move(single).value());
  } else {
    return make_err("IdeaBlock JSON decode failed: " + single.error().message);
  }
  // Filtering everything out still returns success with an empty list, which keeps a readable
  // reply apart from a failed decode.
  std::vector<IdeaBlock> usable;
  for (auto& block : decoded) {
    if (trim_unicode_white_space(block.trusted_answer).empty() || is_low_value_block(block)) continue;
    usable.push_back(std::move(block));
  }
  return usable;
}

bool is_low_value_block(const IdeaBlock& block) {
  const std::string text = std::string(trim_unicode_white_space(block.critical_question)) + " " +
                           std::string(trim_unicode_white_space(block.trusted_answer));
  const std::string lowered = lowercase_unicode(text);
  // "Click here" is low value; "Click Submit before the deadline" is not, because "deadline" is a
  // word of substance.
  return any_occurs(kNavigationWords, text, lowered) && !any_occurs(kSubstanceWords, text, lowered);
}

std::uint32_t ideablock_richness_score(const IdeaBlock& block) {
  const auto answer = trim_unicode_white_space(block.trusted_answer);
  const std::string lowered = lowercase_unicode(answer);
  std::uint32_t markers = 0;
  for (const auto marker : kRichnessMarkers) {
    if (lowered.find(marker) != std::string::npos || answer.find(marker) != std::string_view::npos) ++markers;
  }
  const auto capped = [](std::size_t value, std::size_t cap) { return static_cast<std::uint32_t>(std::min(value, cap)); };
  // A 100-character answer containing "for example", with 3 keywords and 2 entities, scores 100 +
  // 40 + 18 + 8 = 166. Values are capped before the cast, so narrowing loses nothing.
  return capped(count_chars(answer), 240) + 20 * markers + 6 * capped(block.keywords.size(), 5) +
         4 * capped(block.entities.size(), 5);
}

std::vector<IdeaBlock> dedupe_ideablocks(std::vector<IdeaBlock> blocks) {
  std::vector<IdeaBlock> kept;
  for (auto& candidate : blocks) {
    // Only the first match is considered, and after a replacement later candidates are compared
    // with the new block, not the one it displaced.
    auto match = std::find_if(kept.begin(), kept.end(),
                              [&](const IdeaBlock& block) { return near_duplicates(block, candidate); });
    if (match == kept.end()) {
      kept.push_back(std::move(candidate));
    } else if (ideablock_richness_score(candidate) > ideablock_richness_score(*match)) {
      *match = std::move(candidate);
    }
  }
  return kept;
}

// For example, "Refund Policy(2024)" maps to "Refund-Policy_2024_" and ends as
// "Refund-Policy_2024".
std::string normalize_tag_value(std::string_view value) {
  const auto trimmed = trim_unicode_white_space(value);
  std::string mapped;
  for (std::size_t i = 0; i < trimmed.size();) {
    const unsigned char c = static_cast<unsigned char>(trimmed[i]);
    const std::size_t width = std::max<std::size_t>(char_width_at(trimmed, i), 1);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      mapped += static_cast<char>(c);
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r') {
      mapped += '-';
    } else if (c == '-' || c == '.') {
      mapped += static_cast<char>(c);
    } else {
      mapped += '_';
    }
    // Advancing by the whole character gives one "_" per character rather than one per byte.
    i += width;
  }
  const auto first = mapped.find_first_not_of("_-");
  if (first == std::string::npos) return {};
  const auto last = mapped.find_last_not_of("_-");
  return mapped.substr(first, last - first + 1);
}

std::string normalize_similarity_text(std::string_view text) { return alphanumeric_lowercase(text); }

}  // namespace ombrix::knowledge
