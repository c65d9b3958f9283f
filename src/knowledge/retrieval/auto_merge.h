#pragma once
// Auto-merge: when enough leaves of one parent come back from a search, the
// parent chunk takes their place with the best of their scores; a second
// pass lets parents merge into their own parent in turn. Blocks on the
// metadata store: callers run it on the blocking pool.

#include <cstddef>
#include <vector>

#include "knowledge/retrieval/retrieval_records.h"
#include "knowledge/store/rag_store.h"

namespace ombrix::knowledge {

struct AutoMergeResult {
  std::vector<RetrievalHit> hits;
  RetrievalTrace trace;  // merge_input_count, merge_output_count, auto_merged
};

// One pass: each parent named by at least `threshold` hits is fetched once;
// when found it replaces those hits, scored with their best score (NaN
// ignored; all NaN gives -inf). Fetched parents come first in fetch order,
// then the other hits in their order. A parent that cannot be fetched
// leaves its children as they are.
std::vector<RetrievalHit> merge_pass(std::vector<RetrievalHit> hits, ParentChunkLookup& parents,
                                     std::size_t threshold);

// Two passes, then a stable sort by score (highest first, total order) and
// a cut to max(limit, 1) hits.
AutoMergeResult auto_merge(std::vector<RetrievalHit> hits, ParentChunkLookup& parents, std::size_t limit,
                           std::size_t threshold);

}  // namespace ombrix::knowledge
