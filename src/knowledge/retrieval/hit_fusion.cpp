/*
 * Combines ranked lists into one and favours hits that literally contain an identifier-like query.
 * Fusion looks at positions rather than at the scores the lists arrive with, sums the
 * contributions per chunk id, and writes the sum back as the hit's score. The identifier steps
 * then work on the fused order: exact matches go first, hits without the text are dropped, and the
 * cut comes last. They leave scores alone, so the final order need not follow them.
 */
#include "knowledge/retrieval/hit_fusion.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/event_log.h"
#include "core/utf8.h"
#include "knowledge/text_index/text_tokens.h"

namespace ombrix::knowledge {

// Higher score first, then the better place in the first list, then the smaller chunk id. The id
// settles what is left, which keeps the result independent of the hash map's iteration order.
bool fused_before(const FusedCandidate& a, const FusedCandidate& b) {
  if (a.rrf_score > b.rrf_score) return true;
  if (a.rrf_score < b.rrf_score) return false;
  if (a.lead_position != b.lead_position) return a.lead_position < b.lead_position;
  return std::string_view(a.hit.chunk_id) < std::string_view(b.hit.chunk_id);
}

std::vector<RetrievalHit> fuse_reciprocal_rank(std::vector<std::vector<RetrievalHit>> lists,
                                               std::uint64_t rank_constant, std::size_t limit) {
  // The sum is taken in 128 bits so that a rank constant near the 64-bit maximum cannot wrap to a
  // zero divisor. With constant 60, a chunk first in one list and third in another scores 1/61 +
  // 1/63, about 0.0323.
  __extension__ typedef unsigned __int128 Wide;
  auto contribution = [&](std::size_t position) {
    const Wide divisor = Wide{rank_constant} + 1 + position;
    return 1.0 / static_cast<double>(divisor);
  };
  struct Entry {
    double score = 0.0;
    std::optional<RetrievalHit> hit;
    // Chunks absent from the first list keep the maximum, so they lose score ties to those in it.
    std::size_t lead_position = std::numeric_limits<std::size_t>::max();
  };
  std::size_t total = 0;
  for (const auto& list : lists) total += list.size();
  std::unordered_map<std::string, Entry> entries;
  entries.reserve(total);
  for (std::size_t l = 0; l < lists.size(); ++l) {
    auto& list = lists[l];
    for (std::size_t i = 0; i < list.size(); ++i) {
      auto& entry = entries[list[i].chunk_id];
      entry.score += contribution(i);
      // The first copy met supplies the hit's text and other fields; later copies only add to the
      // score. The first list is read first, so its copy wins and its position is recorded.
      if (!entry.hit) {
        if (l == 0) entry.lead_position = i;
        entry.hit = std::move(list[i]);
      }
    }
  }
  std::vector<FusedCandidate> candidates;
  candidates.reserve(entries.size());
  for (auto& [id, entry] : entries) {
    candidates.push_back(FusedCandidate{entry.score, entry.lead_position, std::move(*entry.hit)});
  }
  std::stable_sort(candidates.begin(), candidates.end(), fused_before);
  if (candidates.size() > limit) candidates.resize(limit);
  std::vector<RetrievalHit> hits;
  hits.reserve(candidates.size());
  for (auto& candidate : candidates) {
    // Narrowed to float only after sorting, so sums that round to the same float still keep their
    // order.
    candidate.hit.score = static_cast<float>(candidate.rrf_score);
    hits.push_back(std::move(candidate.hit));
  }
  return hits;
}

std::vector<RetrievalHit> score_by_rank(std::vector<RetrievalHit> list, std::uint64_t rank_constant) {
  const std::size_t count = list.size();
  // The hits go into the second list behind an empty first one, so no lead position is recorded
  // and an equal score would be settled by chunk id.
  std::vector<std::vector<RetrievalHit>> lists(2);
  lists[1] = std::move(list);
  return fuse_reciprocal_rank(std::move(lists), rank_constant, count);
}

// True for up to 32 bytes of ASCII letters, digits, dots, underscores and hyphens that include a
// digit, or letters with no lowercase among them. "v2" and "HTTP" pass; "timeout", "Http", "--"
// and "HTTP 2" do not, the last because of its inner space.
bool looks_like_identifier_query(std::string_view query) {
  const auto trimmed = trim_unicode_white_space(query);
  if (trimmed.empty() || trimmed.size() > 32) return false;
  bool digit = false;
  bool letter = false;
  bool lower = false;
  for (const char c : trimmed) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c >= 'a' && c <= 'z') {
      letter = lower = true;
    } else if (c >= 'A' && c <= 'Z') {
      letter = true;
    } else if (c != '.' && c != '_' && c != '-') {
      return false;
    }
  }
  return digit || (letter && !lower);
}

std::string fold_query(std::string_view query) { return ascii_lowercase(trim_unicode_white_space(query)); }

// The query must already be folded, as only the text is lowercased here. The match is a plain
// substring: "e-10" is found in "E-1042".
bool text_contains_lowercase_query(std::string_view text, std::string_view folded_query) {
  if (folded_query.empty()) return true;
  return ascii_lowercase(text).find(folded_query) != std::string::npos;
}

std::vector<RetrievalHit> prefer_exact_fts_hits(std::vector<RetrievalHit> hits,
                                                const std::vector<RetrievalHit>& fts_hits,
                                                std::string_view query) {
  const std::string folded = fold_query(query);
  if (folded.empty()) return hits;
  std::unordered_set<std::string> exact;
  for (const auto& hit : fts_hits) {
    if (text_contains_lowercase_query(hit.text, folded)) exact.insert(hit.chunk_id);
  }
  if (exact.empty()) return hits;
  std::unordered_map<std::string, std::size_t> rank;
  for (std::size_t i = 0; i < fts_hits.size(); ++i) rank[fts_hits[i].chunk_id] = i;
  std::vector<RetrievalHit> front;
  std::vector<RetrievalHit> rest;
  // Membership is by chunk id and comes from the full-text list alone. With hits a, b, c and
  // full-text hits c, a that both contain the query, the result is c, a, b.
  for (auto& hit : hits) {
    (exact.count(hit.chunk_id) ? front : rest).push_back(std::move(hit));
  }
  auto position = [&](const RetrievalHit& hit) {
    const auto it = rank.find(hit.chunk_id);
    return it == rank.end() ? std::numeric_limits<std::size_t>::max() : it->second;
  };
  std::stable_sort(front.begin(), front.end(),
                   [&](const RetrievalHit& a, const RetrievalHit& b) { return position(a) < position(b); });
  front.insert(front.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  return front;
}

std::vector<RetrievalHit> filter_hits_by_lowercase_query(std::vector<RetrievalHit> hits,
                                                         std::string_view query) {
  const std::string folded = fold_query(query);
  if (folded.empty()) return hits;
  std::vector<RetrievalHit> kept;
  for (auto& hit : hits) {
    if (text_contains_lowercase_query(hit.text, folded)) kept.push_back(std::move(hit));
  }
  return kept;
}

std::vector<RetrievalHit> apply_identifier_preference(std::vector<RetrievalHit> hits,
                                                      const std::vector<RetrievalHit>* fts_hits,
                                                      std::string_view query, bool apply,
                                                      StoreSearchOutcome& outcome, std::size_t k) {
  if (apply) {
    outcome.lexical_gate_applied = true;
    log_event(EventLevel::Debug, "fts exact-hit preference and lexical gate applied",
              {{"action", "identifier_fts_preference"}, {"applied", "true"}});
    if (fts_hits != nullptr) hits = prefer_exact_fts_hits(std::move(hits), *fts_hits, query);
    hits = filter_hits_by_lowercase_query(std::move(hits), query);
  }
  // The cut follows the filter so that dropped hits do not use up places among the k, and it is
  // made whether or not the preference applied.
  if (hits.size() > k) hits.resize(k);
  return hits;
}

}  // namespace ombrix::knowledge
