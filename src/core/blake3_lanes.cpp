// BLAKE3 nodes compressed side by side: lane i of every vector holds the
// state of node i, so one vector instruction advances 4 (SSE2) or 8 (AVX2)
// nodes by the same step. Nodes of one run share their shape (same number
// of blocks and flags), which is what lets them march in step: whole chunks
// of one input are independent of each other, and so are the parents of one
// tree level.
//
// Written with the compilers' vector extensions. Everything below the two
// entry points is forced inline, so the 8-lane code is generated for AVX2
// inside its entry point, and no vector crosses a real call by value (whose
// ABI would differ with and without AVX).

#include "core/blake3_lanes.h"

#include <cstring>

namespace ombrix {
namespace blake3_detail {

#if defined(__x86_64__)

namespace {

typedef std::uint32_t V4 __attribute__((vector_size(16)));
typedef std::uint32_t V8 __attribute__((vector_size(32)));

#define OMBRIX_LANE_INLINE [[gnu::always_inline]] inline

template <typename V>
inline constexpr std::size_t kWidth = sizeof(V) / sizeof(std::uint32_t);

OMBRIX_LANE_INLINE void splat(V4& v, std::uint32_t x) { v = V4{x, x, x, x}; }
OMBRIX_LANE_INLINE void splat(V8& v, std::uint32_t x) { v = V8{x, x, x, x, x, x, x, x}; }

typedef std::uint16_t Halves8 __attribute__((vector_size(16)));
typedef std::uint8_t Bytes32 __attribute__((vector_size(32)));

template <int N, typename V>
OMBRIX_LANE_INLINE void rotr(V& x) {
  x = (x >> N) | (x << (32 - N));
}

// Rotations by whole bytes are shuffles of each word's bytes, one
// instruction instead of two shifts and an or (the compilers do not all
// see it themselves).
OMBRIX_LANE_INLINE void rotr16(V4& x) {
  Halves8 h = __builtin_bit_cast(Halves8, x);
  x = __builtin_bit_cast(V4, __builtin_shufflevector(h, h, 1, 0, 3, 2, 5, 4, 7, 6));
}

OMBRIX_LANE_INLINE void rotr16(V8& x) {
  Bytes32 b = __builtin_bit_cast(Bytes32, x);
  x = __builtin_bit_cast(V8, __builtin_shufflevector(b, b, 2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9,
                                                     14, 15, 12, 13, 18, 19, 16, 17, 22, 23, 20,
                                                     21, 26, 27, 24, 25, 30, 31, 28, 29));
}

// SSE2 has no byte shuffle: shifts it is.
OMBRIX_LANE_INLINE void rotr8(V4& x) { rotr<8>(x); }

OMBRIX_LANE_INLINE void rotr8(V8& x) {
  Bytes32 b = __builtin_bit_cast(Bytes32, x);
  x = __builtin_bit_cast(V8, __builtin_shufflevector(b, b, 1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8,
                                                     13, 14, 15, 12, 17, 18, 19, 16, 21, 22, 23,
                                                     20, 25, 26, 27, 24, 29, 30, 31, 28));
}

template <typename V>
OMBRIX_LANE_INLINE void g(V (&v)[16], int a, int b, int c, int d, const V& x, const V& y) {
  v[a] = v[a] + v[b] + x;
  v[d] ^= v[a];
  rotr16(v[d]);
  v[c] = v[c] + v[d];
  v[b] ^= v[c];
  rotr<12>(v[b]);
  v[a] = v[a] + v[b] + y;
  v[d] ^= v[a];
  rotr8(v[d]);
  v[c] = v[c] + v[d];
  v[b] ^= v[c];
  rotr<7>(v[b]);
}

// One block of every lane's node: cv holds the chaining values, word by
// word, on entry and on return.
template <typename V>
OMBRIX_LANE_INLINE void compress(V (&cv)[8], const V (&m)[16], const V& counter_low,
                                 const V& counter_high, std::uint32_t flags) {
  V v[16] = {};
  for (int i = 0; i < 8; ++i) v[i] = cv[i];
  for (int i = 0; i < 4; ++i) splat(v[8 + i], kIv[i]);
  v[12] = counter_low;
  v[13] = counter_high;
  splat(v[14], static_cast<std::uint32_t>(kBlockLen));
  splat(v[15], flags);
#pragma GCC unroll 7
  for (const auto& s : kSchedule) {
    g(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
    g(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
    g(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
    g(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
    g(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
    g(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
    g(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
    g(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
  }
  for (int i = 0; i < 8; ++i) cv[i] = v[i] ^ v[i + 8];
}

// Rows become columns: memory holds one node's words side by side, the
// lanes want one word of every node side by side.
OMBRIX_LANE_INLINE void transpose(V4 (&r)[4]) {
  V4 a = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
  V4 b = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
  V4 c = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
  V4 d = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
  r[0] = __builtin_shufflevector(a, c, 0, 1, 4, 5);
  r[1] = __builtin_shufflevector(a, c, 2, 3, 6, 7);
  r[2] = __builtin_shufflevector(b, d, 0, 1, 4, 5);
  r[3] = __builtin_shufflevector(b, d, 2, 3, 6, 7);
}

// In three steps of pairs (words, word pairs, halves), each step a shuffle
// AVX2 does within or across its two 128-bit halves in one instruction.
OMBRIX_LANE_INLINE void transpose(V8 (&r)[8]) {
  V8 p[8];
  for (int i = 0; i < 8; i += 2) {
    p[i] = __builtin_shufflevector(r[i], r[i + 1], 0, 8, 1, 9, 4, 12, 5, 13);
    p[i + 1] = __builtin_shufflevector(r[i], r[i + 1], 2, 10, 3, 11, 6, 14, 7, 15);
  }
  V8 q[8];
  for (int i = 0; i < 8; i += 4) {
    for (int j = 0; j < 2; ++j) {
      q[i + 2 * j] = __builtin_shufflevector(p[i + j], p[i + j + 2], 0, 1, 8, 9, 4, 5, 12, 13);
      q[i + 2 * j + 1] =
          __builtin_shufflevector(p[i + j], p[i + j + 2], 2, 3, 10, 11, 6, 7, 14, 15);
    }
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = __builtin_shufflevector(q[i], q[i + 4], 0, 1, 2, 3, 8, 9, 10, 11);
    r[i + 4] = __builtin_shufflevector(q[i], q[i + 4], 4, 5, 6, 7, 12, 13, 14, 15);
  }
}

// The message words of one block of every lane's node (little-endian, as
// x86 loads them), nodes `stride` bytes apart.
template <typename V>
OMBRIX_LANE_INLINE void load_message(const std::uint8_t* block, std::size_t stride, V (&m)[16]) {
  constexpr std::size_t width = kWidth<V>;
  for (std::size_t part = 0; part < 16 / width; ++part) {
    V rows[width];
    for (std::size_t lane = 0; lane < width; ++lane) {
      std::memcpy(&rows[lane], block + lane * stride + part * sizeof(V), sizeof(V));
    }
    transpose(rows);
    for (std::size_t i = 0; i < width; ++i) m[part * width + i] = rows[i];
  }
}

template <typename V>
OMBRIX_LANE_INLINE void store_cvs(const V (&cv)[8], std::uint8_t* out) {
  constexpr std::size_t width = kWidth<V>;
  for (std::size_t part = 0; part < 8 / width; ++part) {
    V rows[width];
    for (std::size_t i = 0; i < width; ++i) rows[i] = cv[part * width + i];
    transpose(rows);
    for (std::size_t lane = 0; lane < width; ++lane) {
      std::memcpy(out + lane * kCvLen + part * sizeof(V), &rows[lane], sizeof(V));
    }
  }
}

// Nodes first .. first + width - 1 of the run.
template <typename V>
OMBRIX_LANE_INLINE void compress_group(const NodeRun& run, std::size_t first, std::uint8_t* cvs) {
  constexpr std::size_t width = kWidth<V>;
  const std::size_t stride = run.blocks * kBlockLen;
  const std::uint8_t* input = run.input + first * stride;
  // Added to zeros, as g++ 12 at -O3 takes a plain store of the key here
  // for a read of uninitialised lanes.
  V cv[8] = {};
  for (std::size_t i = 0; i < 8; ++i) cv[i] += kIv[i];
  V counter_low = {};
  V counter_high = {};
  for (std::size_t lane = 0; lane < width; ++lane) {
    std::uint64_t counter = run.first_counter + (run.counter_counts_up ? first + lane : 0);
    counter_low[lane] = static_cast<std::uint32_t>(counter);
    counter_high[lane] = static_cast<std::uint32_t>(counter >> 32);
  }
  for (std::size_t b = 0; b < run.blocks; ++b) {
    V m[16];
    load_message(input + b * kBlockLen, stride, m);
    std::uint32_t flags = run.flags | (b == 0 ? run.first_flags : 0) |
                          (b + 1 == run.blocks ? run.last_flags : 0);
    compress(cv, m, counter_low, counter_high, flags);
  }
  store_cvs(cv, cvs + first * kCvLen);
}

template <typename V>
OMBRIX_LANE_INLINE std::size_t compress_groups(const NodeRun& run, std::uint8_t* cvs) {
  const std::size_t whole = run.count - run.count % kWidth<V>;
  for (std::size_t first = 0; first < whole; first += kWidth<V>) compress_group<V>(run, first, cvs);
  return whole;
}

}  // namespace

std::size_t compress_nodes_four(const NodeRun& run, std::uint8_t* cvs) {
  return compress_groups<V4>(run, cvs);
}

__attribute__((target("avx2"))) std::size_t compress_nodes_eight(const NodeRun& run,
                                                                 std::uint8_t* cvs) {
  return compress_groups<V8>(run, cvs);
}

#else

std::size_t compress_nodes_four(const NodeRun&, std::uint8_t*) { return 0; }
std::size_t compress_nodes_eight(const NodeRun&, std::uint8_t*) { return 0; }

#endif

}  // namespace blake3_detail

bool blake3_lanes_available(Blake3Lanes lanes) {
  switch (lanes) {
    case Blake3Lanes::one:
      return true;
#if defined(__x86_64__)
    case Blake3Lanes::four:
      return true;  // SSE2 is part of every x86-64
    case Blake3Lanes::eight:
      // Also asks whether the system saves the AVX registers.
      return __builtin_cpu_supports("avx2");
#endif
    default:
      return false;
  }
}

Blake3Lanes blake3_widest_lanes() {
  static const Blake3Lanes widest = [] {
    for (Blake3Lanes lanes : {Blake3Lanes::eight, Blake3Lanes::four}) {
      if (blake3_lanes_available(lanes)) return lanes;
    }
    return Blake3Lanes::one;
  }();
  return widest;
}

}  // namespace ombrix
