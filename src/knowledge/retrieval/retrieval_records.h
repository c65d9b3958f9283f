#pragma once
// The records the retrieval stages hand to each other: the request, the
// diagnostics trace each stage fills in part, and the outcome. Hits are the
// store's RetrievalHit; every stage copies them freely and replaces only
// their score.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "knowledge/store/scope_filter.h"
#include "knowledge/store/search_hits.h"

namespace ombrix::knowledge {

struct RetrievalRequest {
  std::string query;
  std::optional<std::size_t> top_k;      // absent: 5
  std::optional<RetrievalFilter> scope;  // absent: the empty scope
};

// Every field is optional; a stage leaves the fields it does not own absent.
struct RetrievalTrace {
  std::optional<std::string> mode;  // the search mode's name (chunk_search.h)
  std::optional<std::uint64_t> elapsed_ms;
  std::optional<std::uint64_t> hit_count;
  std::optional<std::uint64_t> dense_before_filter;
  std::optional<std::uint64_t> dense_after_filter;
  std::optional<bool> identifier_query;
  std::optional<bool> lexical_gate_applied;
  std::optional<std::uint64_t> merge_input_count;
  std::optional<std::uint64_t> merge_output_count;
  std::optional<bool> auto_merged;
  std::optional<std::uint64_t> rerank_ms;
  std::optional<std::uint64_t> reranked_count;
  std::optional<std::string> rerank_model;
  std::optional<std::string> rerank_note;
  std::optional<bool> rerank_fallback;

  bool operator==(const RetrievalTrace&) const = default;
};

struct RetrievalOutcome {
  RetrievalTrace trace;
  std::vector<RetrievalHit> hits;
};

// A stable sort by score, highest first, over the total order of 32-bit
// floats (+NaN above +inf, -NaN below -inf, +0 above -0); equal scores keep
// their order.
void sort_by_score_descending(std::vector<RetrievalHit>& hits);

// The position of a float in that total order, as a signed integer.
std::int32_t float_total_order_key(float value);

}  // namespace ombrix::knowledge
