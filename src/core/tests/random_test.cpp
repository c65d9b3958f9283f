#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/random.h"

namespace ombrix {
namespace {

// Hands out one fixed byte, to pin down exactly which bits uuid_v4 forces.
class FixedByteSource final : public RandomSource {
 public:
  explicit FixedByteSource(std::uint8_t byte) : byte_(byte) {}
  void fill(std::span<std::uint8_t> bytes) override { std::fill(bytes.begin(), bytes.end(), byte_); }

 private:
  std::uint8_t byte_;
};

bool is_canonical_v4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = text[i];
    if (hyphen != (c == '-')) return false;
    if (!hyphen && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return text[14] == '4' && std::string("89ab").find(text[19]) != std::string::npos;
}

TEST(RandomUuid, ForcesVersionAndVariantBitsOnly) {
  FixedByteSource zeros(0x00);
  FixedByteSource ones(0xff);
  EXPECT_EQ(uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuid_v4(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
}

TEST(RandomUuid, OsUuidsAreCanonicalAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = uuid_v4();
    EXPECT_TRUE(is_canonical_v4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomUuid, DeterministicSourceRepeatsPerSeed) {
  DeterministicRandomSource a(42), b(42), c(43);
  const std::string first = uuid_v4(a);
  EXPECT_TRUE(is_canonical_v4(first)) << first;
  EXPECT_EQ(first, uuid_v4(b));
  EXPECT_NE(first, uuid_v4(c));
  EXPECT_NE(first, uuid_v4(a)) << "the stream must move on";
}

TEST(RandomSource, OsSourceFillsLargeAndOddSizedBuffers) {
  // Above 256 bytes getrandom may return short; every byte must still be drawn.
  for (std::size_t size : {0u, 1u, 17u, 256u, 257u, 1u << 20}) {
    std::vector<std::uint8_t> first(size, 0), second(size, 0);
    os_random_source().fill(first);
    os_random_source().fill(second);
    if (size < 16) continue;
    EXPECT_NE(first, second) << size;
    // A buffer left partly unfilled shows up as a run of zeros at its end.
    std::size_t tail_zeros = 0;
    while (tail_zeros < size && first[size - 1 - tail_zeros] == 0) ++tail_zeros;
    EXPECT_LT(tail_zeros, 8u) << size;
  }
}

TEST(RandomSource, BufferedSourceHandsOutTheInnerStreamInOrder) {
  // Requests of several sizes, some crossing the block's end and some larger
  // than a block: together they are the inner stream, no byte skipped or
  // handed out twice.
  const std::vector<std::size_t> sizes{16, 16, 500, 3, 1200, 0, 16, 511, 512, 16};
  std::size_t total = 0;
  for (std::size_t size : sizes) total += size;
  DeterministicRandomSource direct(7);
  std::vector<std::uint8_t> expected(total);
  direct.fill(expected);

  DeterministicRandomSource inner(7);
  BufferedRandomSource buffered(inner);
  std::vector<std::uint8_t> got;
  for (std::size_t size : sizes) {
    std::vector<std::uint8_t> part(size);
    buffered.fill(part);
    got.insert(got.end(), part.begin(), part.end());
  }
  EXPECT_EQ(got, expected);
}

}  // namespace
}  // namespace ombrix
