// The scratch pool of searches: blocks one search freed serve the next while
// searches run, and once the last running search ends the pool keeps no
// more than one search's worth.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "knowledge/text_index/search_scratch.h"

namespace ombrix::knowledge::scratch {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

TEST(SearchScratchTest, KeepsFreedBlocksWhileSearchesRunAndHandsBackTheRestWhenTheLastEnds) {
  {
    const SearchScope outer;
    {
      const SearchScope inner;
      std::vector<Vector<std::uint64_t>> arrays;
      for (int i = 0; i < 6; ++i) {
        Vector<std::uint64_t> values(4 * kMiB / sizeof(std::uint64_t));
        std::iota(values.begin(), values.end(), std::uint64_t{0});
        arrays.push_back(std::move(values));
      }
      for (const auto& values : arrays) EXPECT_EQ(values.back(), values.size() - 1);
    }
    // The inner search ended but the outer runs on: nothing goes back.
    EXPECT_GE(free_bytes(), 24 * kMiB);

    // A block the size of one freed serves again, with no new memory.
    const std::size_t before = free_bytes();
    {
      Vector<std::uint64_t> again(4 * kMiB / sizeof(std::uint64_t), 7);
      EXPECT_EQ(free_bytes(), before - 4 * kMiB);
      EXPECT_EQ(again.front(), 7u);
    }
    EXPECT_EQ(free_bytes(), before);
  }
  EXPECT_LE(free_bytes(), kKeptBytes);
}

// Without a search running, a freed block goes back at once unless it fits
// in what the pool keeps; blocks below the pool's size never enter it.
TEST(SearchScratchTest, BlocksFreedOutsideASearchAndSmallBlocksAreNotHeld) {
  const std::size_t before = free_bytes();
  { Vector<char> small(kSmallestBlock - 1, 'x'); }
  EXPECT_EQ(free_bytes(), before);
  { Vector<char> large(2 * kKeptBytes, 'x'); }
  EXPECT_LE(free_bytes(), kKeptBytes);
}

}  // namespace
}  // namespace ombrix::knowledge::scratch
