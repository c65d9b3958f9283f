/*
 * Replaces groups of hits that share a parent chunk with that parent, then ranks and trims the
 * list. auto_merge sends the list through merge_pass twice, so a parent brought in by the first
 * pass can itself be grouped under its own parent in the second. Sorting has to wait for both
 * passes, because each one puts the fetched parents at the front whatever their score.
 */
#include "knowledge/retrieval/auto_merge.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace ombrix::knowledge {

std::vector<RetrievalHit> merge_pass(std::vector<RetrievalHit> hits, ParentChunkLookup& parents,
                                     std::size_t threshold) {
  threshold = std::max<std::size_t>(threshold, 1);
  // Groups in order of first appearance, so fetches follow the hit order.
  std::vector<std::string> parent_order;
  std::unordered_map<std::string, std::vector<std::size_t>> groups;
  // Groups hold positions in hits, so hits must stay untouched until the last loop moves out what
  // was not merged. A hit without a parent id joins no group and passes through.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!hits[i].parent_chunk_id) continue;
    auto [group, inserted] = groups.try_emplace(*hits[i].parent_chunk_id);
    if (inserted) parent_order.push_back(*hits[i].parent_chunk_id);
    group->second.push_back(i);
  }
  std::vector<RetrievalHit> out;
  std::unordered_set<std::size_t> merged;
  for (const auto& parent_id : parent_order) {
    const auto& positions = groups.at(parent_id);
    // Tested before the fetch, so a small group costs no store read: with threshold 2, a parent
    // named by one hit is skipped.
    if (positions.size() < threshold) continue;
    auto parent = parents.get_parent_chunk(parent_id);
    if (!parent) continue;
    float best = -std::numeric_limits<float>::infinity();
    for (const auto position : positions) {
      const float score = hits[position].score;
      if (!std::isnan(score) && score > best) best = score;
      merged.insert(position);
    }
    parent->score = best;
    out.push_back(std::move(*parent));
  }
  if (merged.empty() && out.empty()) return hits;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (!merged.count(i)) out.push_back(std::move(hits[i]));
  }
  return out;
}

AutoMergeResult auto_merge(std::vector<RetrievalHit> hits, ParentChunkLookup& parents, std::size_t limit,
                           std::size_t threshold) {
  // Counted before the list is moved into the first pass.
  const std::size_t received = hits.size();
  hits = merge_pass(std::move(hits), parents, threshold);
  hits = merge_pass(std::move(hits), parents, threshold);
  sort_by_score_descending(hits);
  const std::size_t keep = std::max<std::size_t>(limit, 1);
  if (hits.size() > keep) hits.erase(hits.begin() + static_cast<std::ptrdiff_t>(keep), hits.end());
  AutoMergeResult result;
  result.trace.merge_input_count = received;
  result.trace.merge_output_count = hits.size();
  result.trace.auto_merged = hits.size() < received;
  result.hits = std::move(hits);
  return result;
}

}  // namespace ombrix::knowledge
