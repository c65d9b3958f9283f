#pragma once
// Two small steps of the knowledge searches: dropping filler words from a
// query's lexical terms, and keeping only the hits of active documents once
// the metadata store has named their chunk ids.

#include <string>
#include <vector>

#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

// The terms, in order, that look like identifiers or are neither function
// words nor search-phrasing fillers (whole, case-sensitive matches).
std::vector<std::string> filter_query_terms(const std::vector<std::string>& terms);

// Keeps, in order, the hits whose chunk id is among `active_ids`.
void filter_hits_by_active_documents(std::vector<RetrievalHit>& hits, const std::vector<std::string>& active_ids);

}  // namespace ombrix::knowledge
