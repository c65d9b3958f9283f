#include "knowledge/retrieval/retrieval_records.h"

#include <algorithm>
#include <bit>

namespace ombrix::knowledge {

std::int32_t float_total_order_key(float value) {
  auto bits = std::bit_cast<std::int32_t>(value);
  // Negative values order backwards in their bit patterns: flip all but the
  // sign bit so that larger keys mean larger floats.
  bits ^= static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  return bits;
}

void sort_by_score_descending(std::vector<RetrievalHit>& hits) {
  std::stable_sort(hits.begin(), hits.end(), [](const RetrievalHit& a, const RetrievalHit& b) {
    return float_total_order_key(a.score) > float_total_order_key(b.score);
  });
}

}  // namespace ombrix::knowledge
