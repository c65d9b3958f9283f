/*
 * Checks the distance kernel and the top-k scan against slow, plain counterparts. Inputs come from
 * generators with fixed seeds, so a failure repeats. The first two tests cover single distances
 * and the order of neighbours. The last one sorts reference distances for the rows and expects the
 * pooled scan to return the same prefix, position for position.
 */
#include "knowledge/store/dense_kernel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace ombrix::knowledge {
namespace {

// The generator is passed by reference and moves on with each draw, so the order of the calls
// decides the data: swapping two calls changes both arrays.
std::vector<float> random_floats(std::size_t n, std::mt19937& rng) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(n);
  for (auto& value : out) value = normal(rng);
  return out;
}

TEST(DenseKernel, VectorisedSumsEqualScalarReferenceBitForBit) {
  std::mt19937 rng(7);
  // Lengths sit on and beside multiples of 8 and 32, so leftover values are summed too: 1029 is
  // 1024 plus a tail of five.
  for (std::size_t dim : {1u, 7u, 8u, 31u, 32u, 33u, 100u, 768u, 1024u, 1029u}) {
    const auto a = random_floats(dim, rng);
    const auto b = random_floats(dim, rng);
    const float fast = squared_l2(a.data(), b.data(), dim);
    const float reference = squared_l2_reference(a.data(), b.data(), dim);
    // Compared as bits because float equality takes 0.0 and -0.0 as the same.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(fast), std::bit_cast<std::uint32_t>(reference)) << dim;
    double exact = 0.0;
    for (std::size_t i = 0; i < dim; ++i) exact += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
    // The tolerance is relative above 1 and absolute below it: a sum near 2000 may be off by 0.2.
    EXPECT_NEAR(fast, exact, 1e-4 * std::max(1.0, exact)) << dim;
  }
}

TEST(DenseKernel, NotANumberPropagatesAndSortsAfterEveryNumber) {
  std::vector<float> a(64, 1.0f), b(64, 1.0f);
  // The other 63 differences are 0, so the sum is NaN only if this one is carried through.
  a[40] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_TRUE(std::isnan(squared_l2(a.data(), b.data(), 64)));
  const Neighbour nan{std::numeric_limits<float>::quiet_NaN(), 0};
  const Neighbour inf{std::numeric_limits<float>::infinity(), 5};
  EXPECT_TRUE(neighbour_before(inf, nan));
  EXPECT_FALSE(neighbour_before(nan, inf));
  EXPECT_TRUE(neighbour_before(Neighbour{1.0f, 9}, Neighbour{1.0f, 10}));
}

TEST(DenseKernel, ParallelTopKMatchesBruteForceOnRandomData) {
  std::mt19937 rng(11);
  const std::size_t dim = 48, rows = 9000;
  const auto matrix = random_floats(rows * dim, rng);
  // Duplicate rows make ties, which must break by position.
  std::vector<float> tied = matrix;
  // Row 5000 becomes a copy of row 0, so both lie equally far from the query. The tie shows in the
  // full scan alone, since the subset holds multiples of 3 and 5000 leaves 2.
  std::copy(matrix.begin(), matrix.begin() + dim, tied.begin() + 5000 * dim);
  const auto query = random_floats(dim, rng);
  std::vector<std::uint32_t> subset;
  for (std::uint32_t i = 0; i < rows; i += 3) subset.push_back(i);

  const std::vector<std::uint32_t>* none = nullptr;
  const std::vector<std::uint32_t>* some = &subset;
  ScanPool pool(4);
  for (const std::vector<std::uint32_t>* positions : {none, some}) {
    const std::size_t count = positions ? positions->size() : rows;
    std::vector<Neighbour> expected;
    for (std::size_t i = 0; i < count; ++i) {
      const auto p = positions ? (*positions)[i] : static_cast<std::uint32_t>(i);
      expected.push_back(Neighbour{squared_l2_reference(tied.data() + std::size_t{p} * dim, query.data(), dim), p});
    }
    std::sort(expected.begin(), expected.end(), neighbour_before);
    // 0 must give an empty answer, and 20000 exceeds both the 9000 rows and the subset's 3000, so
    // the answer is cut to the count.
    for (std::size_t k : {0u, 1u, 10u, 500u, 20000u}) {
      const auto got = nearest_rows(tied.data(), dim, positions ? positions->data() : nullptr, count,
                                    query.data(), k, &pool);
      ASSERT_EQ(got.size(), std::min(k, count));
      for (std::size_t i = 0; i < got.size(); ++i) {
        // Positions are rows of the matrix even when a subset is scanned: the subset's second
        // entry is reported as 3, not 1.
        EXPECT_EQ(got[i].position, expected[i].position) << "k=" << k << " i=" << i;
        EXPECT_EQ(got[i].distance, expected[i].distance);
      }
    }
  }
}

}  // namespace
}  // namespace ombrix::knowledge
