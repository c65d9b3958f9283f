#pragma once
// The ranking rules of hybrid retrieval over the store's ranked lists: the
// reciprocal-rank fusion of any number of lists with its fixed order, and
// for identifier queries the preference for exact full-text hits and the
// lexical gate. Pure functions; any thread may call.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

struct FusedCandidate {
  double rrf_score = 0.0;
  // The chunk's position in the first list, the one that leads ties.
  std::size_t lead_position = std::numeric_limits<std::size_t>::max();
  RetrievalHit hit;
};

// The fused order: rrf_score descending (equal or not-a-number: next rule),
// lead_position ascending, chunk_id ascending bytewise.
bool fused_before(const FusedCandidate& a, const FusedCandidate& b);

// Reciprocal-rank fusion: each position i of each list adds
// 1 / (rank_constant + 1 + i) to its chunk's score, the lists taken in their
// order; a chunk keeps as its fields its first hit in the first list that
// has it. Returns at most `limit` hits in the fused order, each scored with
// its fused score.
std::vector<RetrievalHit> fuse_reciprocal_rank(std::vector<std::vector<RetrievalHit>> lists,
                                               std::uint64_t rank_constant, std::size_t limit);

// One list scored by its ranks as a fused list is, every hit kept: fused as
// a list that leads no ties, so equal scores (a rank constant so large that
// neighbouring ranks score alike) fall back to chunk id order.
std::vector<RetrievalHit> score_by_rank(std::vector<RetrievalHit> list, std::uint64_t rank_constant);

// True when the trimmed query is 1 to 32 bytes of ASCII letters, digits, '.',
// '_' and '-', with a digit, or with letters none of which is lower case.
bool looks_like_identifier_query(std::string_view query);

// The query trimmed of Unicode white space with ASCII letters lowered.
std::string fold_query(std::string_view query);

// Whether the text with ASCII letters lowered contains the folded query.
bool text_contains_lowercase_query(std::string_view text, std::string_view folded_query);

// Moves the hits whose chunk the full-text list found with the query in its
// text to the front, in full-text rank order; only reorders.
std::vector<RetrievalHit> prefer_exact_fts_hits(std::vector<RetrievalHit> hits,
                                                const std::vector<RetrievalHit>& fts_hits,
                                                std::string_view query);

// The lexical gate: keeps the hits whose text contains the folded query.
std::vector<RetrievalHit> filter_hits_by_lowercase_query(std::vector<RetrievalHit> hits,
                                                         std::string_view query);

// When `apply`: marks the gate applied, logs the decision once, prefers exact
// full-text hits (when a list is given) and applies the gate. Always cuts to k.
std::vector<RetrievalHit> apply_identifier_preference(std::vector<RetrievalHit> hits,
                                                      const std::vector<RetrievalHit>* fts_hits,
                                                      std::string_view query, bool apply,
                                                      StoreSearchOutcome& outcome, std::size_t k);

}  // namespace ombrix::knowledge
