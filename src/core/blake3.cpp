#include "core/blake3.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/blake3_lanes.h"
#include "core/hex.h"

namespace ombrix {

using namespace blake3_detail;

namespace {

// Chunks compressed and merged into one subtree per step of the hasher.
// Enough to keep every lane busy through the lower tree levels; the few
// merges above are left to the stack.
constexpr std::size_t kMaxSubtreeChunks = 64;

using Words8 = std::array<std::uint32_t, 8>;
using Words16 = std::array<std::uint32_t, 16>;

inline std::uint32_t rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void g(std::uint32_t* v, int a, int b, int c, int d, std::uint32_t x, std::uint32_t y) {
  v[a] = v[a] + v[b] + x;
  v[d] = rotr(v[d] ^ v[a], 16);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 12);
  v[a] = v[a] + v[b] + y;
  v[d] = rotr(v[d] ^ v[a], 8);
  v[c] = v[c] + v[d];
  v[b] = rotr(v[b] ^ v[c], 7);
}

// The full 16-word state after compressing one block.
Words16 compress(const Words8& cv, const Words16& m, std::uint64_t counter,
                 std::uint32_t block_len, std::uint32_t flags) {
  std::uint32_t v[16] = {cv[0],  cv[1],  cv[2],  cv[3],
                         cv[4],  cv[5],  cv[6],  cv[7],
                         kIv[0], kIv[1], kIv[2], kIv[3],
                         static_cast<std::uint32_t>(counter),
                         static_cast<std::uint32_t>(counter >> 32),
                         block_len,
                         flags};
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
  Words16 out{};
  for (std::size_t i = 0; i < 8; ++i) {
    out[i] = v[i] ^ v[i + 8];
    out[i + 8] = v[i + 8] ^ cv[i];
  }
  return out;
}

Words8 compress_cv(const Words8& cv, const Words16& m, std::uint64_t counter,
                   std::uint32_t block_len, std::uint32_t flags) {
  Words16 full = compress(cv, m, counter, block_len, flags);
  Words8 out{};
  std::copy_n(full.begin(), 8, out.begin());
  return out;
}

// Little-endian words, whatever the host's byte order.
std::uint32_t load_word(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_word(std::uint32_t word, std::uint8_t* p) {
  for (int b = 0; b < 4; ++b) p[b] = static_cast<std::uint8_t>(word >> (8 * b));
}

Words16 load_block(const std::uint8_t* block) {
  Words16 m{};
  for (std::size_t i = 0; i < 16; ++i) m[i] = load_word(block + 4 * i);
  return m;
}

Words8 load_cv(const std::uint8_t* bytes) {
  Words8 cv{};
  for (std::size_t i = 0; i < 8; ++i) cv[i] = load_word(bytes + 4 * i);
  return cv;
}

// Every node of `run`, as many as they fill in the widest lanes allowed,
// the rest in narrower ones.
void compress_nodes(Blake3Lanes lanes, NodeRun run, std::uint8_t* cvs) {
  auto skip = [&](std::size_t done) {
    run.input += done * run.blocks * kBlockLen;
    run.count -= done;
    if (run.counter_counts_up) run.first_counter += done;
    cvs += done * kCvLen;
  };
  if (lanes == Blake3Lanes::eight) skip(compress_nodes_eight(run, cvs));
  if (lanes != Blake3Lanes::one) skip(compress_nodes_four(run, cvs));
  compress_nodes_one(run, cvs);
}

std::string to_hex(const Blake3Digest& digest) { return lower_hex(digest); }

}  // namespace

namespace blake3_detail {

void compress_nodes_one(const NodeRun& run, std::uint8_t* cvs) {
  for (std::size_t i = 0; i < run.count; ++i) {
    const std::uint8_t* node = run.input + i * run.blocks * kBlockLen;
    std::uint64_t counter = run.first_counter + (run.counter_counts_up ? i : 0);
    Words8 cv = kIv;
    for (std::size_t b = 0; b < run.blocks; ++b) {
      std::uint32_t flags = run.flags | (b == 0 ? run.first_flags : 0) |
                            (b + 1 == run.blocks ? run.last_flags : 0);
      cv = compress_cv(cv, load_block(node + b * kBlockLen), counter, kBlockLen, flags);
    }
    for (std::size_t w = 0; w < 8; ++w) store_word(cv[w], cvs + i * kCvLen + 4 * w);
  }
}

}  // namespace blake3_detail

// The last compression of a node, held back until it is known whether that
// node is the root, which is compressed with the ROOT flag.
struct Blake3Hasher::Output {
  Words8 input_cv;
  Words16 block_words;
  std::uint64_t counter;
  std::uint32_t block_len;
  std::uint32_t flags;

  Words8 chaining_value() const {
    return compress_cv(input_cv, block_words, counter, block_len, flags);
  }

  Blake3Digest root_digest() const {
    Words16 words = compress(input_cv, block_words, 0, block_len, flags | kRoot);
    Blake3Digest digest{};
    for (std::size_t i = 0; i < 8; ++i) store_word(words[i], digest.data() + 4 * i);
    return digest;
  }

  static Output parent(const Words8& left, const Words8& right) {
    Words16 block{};
    std::copy(left.begin(), left.end(), block.begin());
    std::copy(right.begin(), right.end(), block.begin() + 8);
    return Output{kIv, block, 0, kBlockLen, kParent};
  }
};

Blake3Hasher::Blake3Hasher() : Blake3Hasher(blake3_widest_lanes()) {}

Blake3Hasher::Blake3Hasher(Blake3Lanes lanes) : lanes_(lanes) {}

Blake3Hasher blake3_hasher_with_lanes(Blake3Lanes lanes) {
  return Blake3Hasher(blake3_lanes_available(lanes) ? lanes : Blake3Lanes::one);
}

// The chaining value of `count` whole chunks (a power of two, at most
// kMaxSubtreeChunks) starting with chunk chunks_done_: the chunks side by
// side, then each tree level's parents side by side, since the children of
// neighbouring parents lie one after the other in the level below.
Blake3Hasher::Words Blake3Hasher::subtree_cv(const std::uint8_t* chunks, std::size_t count) const {
  std::array<std::uint8_t, kMaxSubtreeChunks * kCvLen> level;
  std::array<std::uint8_t, kMaxSubtreeChunks / 2 * kCvLen> above;
  compress_nodes(lanes_,
                 {.input = chunks, .count = count, .blocks = kChunkLen / kBlockLen,
                  .first_counter = chunks_done_, .counter_counts_up = true,
                  .first_flags = kChunkStart, .last_flags = kChunkEnd},
                 level.data());
  std::uint8_t* below = level.data();
  std::uint8_t* next = above.data();
  for (; count > 1; count /= 2) {
    compress_nodes(lanes_, {.input = below, .count = count / 2, .blocks = 1, .flags = kParent},
                   next);
    std::swap(below, next);
  }
  return load_cv(below);
}

void Blake3Hasher::merge_completed_subtrees() {
  // Input after the subtrees on the stack shows that those it completes
  // into larger ones are not the root: they are merged, leaving one
  // subtree per set bit of the chunk count, largest first.
  while (cv_stack_len_ > static_cast<std::size_t>(std::popcount(chunks_done_))) {
    Words& left = cv_stack_[cv_stack_len_ - 2];
    left = Output::parent(left, cv_stack_[cv_stack_len_ - 1]).chaining_value();
    --cv_stack_len_;
  }
}

void Blake3Hasher::push_subtree_cv(const Words& cv, std::size_t chunks) {
  merge_completed_subtrees();
  cv_stack_[cv_stack_len_++] = cv;
  chunks_done_ += chunks;
}

Blake3Hasher::Output Blake3Hasher::buffered_chunk_output() const {
  // The last block, even an empty one, ends the chunk.
  const std::size_t blocks = std::max<std::size_t>(1, (buffer_len_ + kBlockLen - 1) / kBlockLen);
  Words cv = kIv;
  for (std::size_t b = 0; b + 1 < blocks; ++b) {
    cv = compress_cv(cv, load_block(buffer_.data() + b * kBlockLen), chunks_done_, kBlockLen,
                     b == 0 ? kChunkStart : 0u);
  }
  const std::size_t last_len = buffer_len_ - (blocks - 1) * kBlockLen;
  std::array<std::uint8_t, kBlockLen> last{};
  std::memcpy(last.data(), buffer_.data() + (blocks - 1) * kBlockLen, last_len);
  std::uint32_t flags = kChunkEnd | (blocks == 1 ? kChunkStart : 0u);
  return Output{cv, load_block(last.data()), chunks_done_, static_cast<std::uint32_t>(last_len),
                flags};
}

void Blake3Hasher::update(const void* data, std::size_t size) {
  if (size == 0) return;
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (buffer_len_ > 0) {
    std::size_t take = std::min(kChunkLen - buffer_len_, size);
    std::memcpy(buffer_.data() + buffer_len_, bytes, take);
    buffer_len_ += take;
    bytes += take;
    size -= take;
    if (size == 0) return;
    // Input after it: the buffered chunk is whole and not the only one.
    push_subtree_cv(subtree_cv(buffer_.data(), 1), 1);
    buffer_len_ = 0;
  }
  while (size >= kChunkLen) {
    std::size_t count = std::bit_floor(std::min(size / kChunkLen, kMaxSubtreeChunks));
    // A subtree of the tree starts at a multiple of its size.
    while (chunks_done_ % count != 0) count /= 2;
    // The first subtree may be the whole input, whose top node is the
    // root, unless input follows it.
    if (chunks_done_ == 0 && count * kChunkLen == size) count /= 2;
    if (count == 0) break;
    push_subtree_cv(subtree_cv(bytes, count), count);
    bytes += count * kChunkLen;
    size -= count * kChunkLen;
  }
  std::memcpy(buffer_.data(), bytes, size);
  buffer_len_ = size;
  // So that finalize finds the stack ready for the buffered chunk.
  if (buffer_len_ > 0) merge_completed_subtrees();
}

void Blake3Hasher::update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

Blake3Digest Blake3Hasher::finalize() const {
  std::size_t below = cv_stack_len_;
  auto last_node = [&]() -> Output {
    if (buffer_len_ > 0 || below == 0) return buffered_chunk_output();
    // Nothing buffered: the input ended with a whole chunk after others,
    // and the two newest subtrees are the children of the last node. Those
    // below them are larger, each at least as large as all to its right
    // together, so folding from the right builds the tree.
    below -= 2;
    return Output::parent(cv_stack_[below], cv_stack_[below + 1]);
  };
  Output output = last_node();
  while (below > 0) output = Output::parent(cv_stack_[--below], output.chaining_value());
  return output.root_digest();
}

std::string Blake3Hasher::finalize_hex() const { return to_hex(finalize()); }

Blake3Digest blake3(std::string_view bytes) {
  Blake3Hasher hasher;
  hasher.update(bytes);
  return hasher.finalize();
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

Result<std::string, IoError> blake3_file_hex(const std::filesystem::path& path) {
  Blake3Hasher hasher;
  Status<IoError> read = read_file_blocks(path, [&](std::string_view block) {
    hasher.update(block);
  });
  if (!read) return make_err(std::move(read).error());
  return hasher.finalize_hex();
}

}  // namespace ombrix
