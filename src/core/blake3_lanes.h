#pragma once
// Inside BLAKE3: compressing many tree nodes side by side, one node per
// vector lane, and the choice of how many lanes this CPU runs. Callers use
// core/blake3.h; the tests and the benchmark hold a hasher to one width here
// to compare the widths with each other.

#include <array>
#include <cstddef>
#include <cstdint>

namespace ombrix {

// Nodes compressed at once. `one` is the portable reference every build has.
enum class Blake3Lanes : std::uint8_t { one = 1, four = 4, eight = 8 };

// Whether this build and this CPU can run `lanes`.
bool blake3_lanes_available(Blake3Lanes lanes);

// The widest available width. Chosen once per process; any thread may call.
Blake3Lanes blake3_widest_lanes();

namespace blake3_detail {

inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;
inline constexpr std::size_t kCvLen = 32;

inline constexpr std::uint32_t kChunkStart = 1u << 0;
inline constexpr std::uint32_t kChunkEnd = 1u << 1;
inline constexpr std::uint32_t kParent = 1u << 2;
inline constexpr std::uint32_t kRoot = 1u << 3;

inline constexpr std::array<std::uint32_t, 8> kIv = {0x6A09E667, 0xBB67AE85, 0x3C6EF372,
                                                     0xA54FF53A, 0x510E527F, 0x9B05688C,
                                                     0x1F83D9AB, 0x5BE0CD19};

// Message word order of each of the 7 rounds: the published permutation
// applied once more per round, folded ahead of time so no round shuffles
// words.
constexpr std::array<std::array<std::uint8_t, 16>, 7> make_schedule() {
  constexpr std::array<std::uint8_t, 16> permutation = {2, 6,  3,  10, 7, 0,  4,  13,
                                                        1, 11, 12, 5,  9, 14, 15, 8};
  std::array<std::array<std::uint8_t, 16>, 7> schedule{};
  for (std::uint8_t i = 0; i < 16; ++i) schedule[0][i] = i;
  for (std::size_t r = 1; r < 7; ++r) {
    for (std::size_t i = 0; i < 16; ++i) schedule[r][i] = schedule[r - 1][permutation[i]];
  }
  return schedule;
}
inline constexpr auto kSchedule = make_schedule();

// `count` nodes of the same shape lying one after the other in memory:
// whole chunks of one input (16 blocks each, counters counting up) or the
// pairs of child chaining values of parents (1 block each, counter 0).
struct NodeRun {
  const std::uint8_t* input = nullptr;
  std::size_t count = 0;
  std::size_t blocks = 0;
  std::uint64_t first_counter = 0;
  bool counter_counts_up = false;
  std::uint32_t flags = 0;        // on every block
  std::uint32_t first_flags = 0;  // added on each node's first block
  std::uint32_t last_flags = 0;   // added on each node's last block
};

// Each function writes the chaining value of node i of `run`, 32 bytes
// little-endian, at cvs + 32 * i. The lane widths compress only whole
// groups of their width and return how many nodes they did (zero where
// the build has no such width); the rest is left to the caller.
void compress_nodes_one(const NodeRun& run, std::uint8_t* cvs);
std::size_t compress_nodes_four(const NodeRun& run, std::uint8_t* cvs);
std::size_t compress_nodes_eight(const NodeRun& run, std::uint8_t* cvs);

}  // namespace blake3_detail
}  // namespace ombrix
