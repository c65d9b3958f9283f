#include "knowledge/vector_kernel/vector_segments.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

namespace ombrix::knowledge {
namespace {

const std::byte* bytes_of(const std::vector<float>& row) { return reinterpret_cast<const std::byte*>(row.data()); }

MatrixRows view(const VectorSegments& segments, std::vector<const std::byte*>& addresses) {
  addresses = segments.segment_addresses();
  return MatrixRows{addresses.data(), segments.segment_shift(), segments.dim()};
}

// A row names an earlier row with the very same floats, across segments,
// and never a row that may still be stored again: a load that failed part
// way stores its positions anew, and a twin of what stood there before
// would give the new row another row's distance.
TEST(VectorSegmentsTest, RowsNameOnlyEarlierRowsWithTheVeryFloatsTheyHold) {
  const std::size_t dim = 300000;  // a few rows a segment
  VectorSegments segments(dim);
  const std::size_t per_segment = std::size_t{1} << segments.segment_shift();
  ASSERT_LT(per_segment, 64u);
  const std::size_t rows = per_segment + 4;
  ASSERT_TRUE(segments.reserve(rows).ok());
  std::vector<float> a(dim, 0.5f), b(dim, 0.5f), c(dim, -2.0f);
  b[dim - 1] = std::bit_cast<float>(std::bit_cast<std::uint32_t>(0.5f) + 1);  // one bit apart
  for (std::size_t p = 0; p < rows; ++p) segments.store_row(p, bytes_of(p % 2 ? b : a));
  std::vector<const std::byte*> addresses;
  const MatrixRows stored = view(segments, addresses);
  EXPECT_EQ(stored.row(0).twin, 0u);
  EXPECT_EQ(stored.row(1).twin, 1u);
  EXPECT_EQ(stored.row(rows - 2).twin, 0u);  // in the next segment
  EXPECT_EQ(stored.row(rows - 1).twin, 1u);

  // A load stored c at 3, failed, and stores its rows again from position
  // 2 on: c now at 2 and d at 3. Row 2 must not name row 3.
  std::vector<float> d(dim, 7.0f);
  segments.store_row(3, bytes_of(c));
  segments.store_row(2, bytes_of(c));
  segments.store_row(3, bytes_of(d));
  EXPECT_EQ(stored.row(2).twin, 2u);
  EXPECT_EQ(stored.row(3).twin, 3u);
  std::vector<float> back(dim);
  stored.row(2).copy_to(back.data(), dim);
  EXPECT_EQ(back, c);
}

}  // namespace
}  // namespace ombrix::knowledge
