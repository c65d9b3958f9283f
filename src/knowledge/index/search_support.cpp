/*
 * Narrows a query's terms and a search's hits, both in order: the terms into a new list, the hits
 * in place.
 */
#include "knowledge/index/search_support.h"

#include <unordered_set>

#include "knowledge/retrieval/lexical_terms.h"

namespace ombrix::knowledge {

std::vector<std::string> filter_query_terms(const std::vector<std::string>& terms) {
  std::vector<std::string> kept;
  for (const auto& term : terms) {
    // An identifier-like term stays even when it is also a stopword or filler.
    if (looks_like_identifier_term(term) || (!is_query_stopword(term) && !is_query_filler(term))) {
      kept.push_back(term);
    }
  }
  return kept;
}

void filter_hits_by_active_documents(std::vector<RetrievalHit>& hits, const std::vector<std::string>& active_ids) {
  // Views into `active_ids`, not copies; an empty list removes every hit.
  std::unordered_set<std::string_view> active(active_ids.begin(), active_ids.end());
  std::erase_if(hits, [&](const RetrievalHit& hit) { return !active.contains(hit.chunk_id); });
}

}  // namespace ombrix::knowledge
