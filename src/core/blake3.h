#pragma once
// BLAKE3 (default hash mode, 32-byte output): digests of file contents and of
// tokens. Our own implementation of the published algorithm: portable, with
// large inputs compressed several nodes at a time in vector lanes where the
// CPU has them (core/blake3_lanes.h); the digests are the same either way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/file_system.h"
#include "core/result.h"

namespace ombrix {

using Blake3Digest = std::array<std::uint8_t, 32>;

// How many tree nodes are compressed at once (core/blake3_lanes.h).
enum class Blake3Lanes : std::uint8_t;

// Incremental BLAKE3. Feeding the input in any split gives the same digest
// as feeding it at once; input given in large pieces (many KiB at a time) is
// compressed several chunks at once. One thread at a time may use a hasher.
class Blake3Hasher {
 public:
  Blake3Hasher();

  // Appends `bytes` to the input.
  void update(std::string_view bytes);
  void update(const void* data, std::size_t size);

  // The digest of everything appended so far. Leaves the hasher unchanged,
  // so more input may follow.
  Blake3Digest finalize() const;

  // finalize() as 64 lower-case hexadecimal characters.
  std::string finalize_hex() const;

 private:
  using Words = std::array<std::uint32_t, 8>;
  struct Output;

  explicit Blake3Hasher(Blake3Lanes lanes);
  friend Blake3Hasher blake3_hasher_with_lanes(Blake3Lanes lanes);

  Words subtree_cv(const std::uint8_t* chunks, std::size_t count) const;
  void merge_completed_subtrees();
  void push_subtree_cv(const Words& cv, std::size_t chunks);
  Output buffered_chunk_output() const;

  Blake3Lanes lanes_;
  // The chunk not yet compressed: an incomplete one, or the first while it
  // may still be the whole input (whose root is compressed differently).
  std::array<std::uint8_t, 1024> buffer_{};
  std::size_t buffer_len_ = 0;
  // Chunks already compressed, which is the counter of the buffered one.
  std::uint64_t chunks_done_ = 0;
  // Chaining values of compressed subtrees, left to right. Two subtrees are
  // merged only once input after them shows their parent is not the root,
  // so the stack holds at most one entry per set bit of chunks_done_ and
  // one more (the newest): 55 cover 2^64 bytes.
  std::array<Words, 55> cv_stack_{};
  std::size_t cv_stack_len_ = 0;
};

// A hasher that compresses `lanes` nodes at a time, or one at a time when
// `lanes` is not available here (core/blake3_lanes.h tells): for the tests
// and the benchmark that compare the widths.
Blake3Hasher blake3_hasher_with_lanes(Blake3Lanes lanes);

// BLAKE3 digest of `bytes`.
Blake3Digest blake3(std::string_view bytes);

// BLAKE3 digest of `bytes` as 64 lower-case hexadecimal characters.
std::string blake3_hex(std::string_view bytes);

// BLAKE3 digest of the file's contents as 64 lower-case hexadecimal
// characters, read in blocks (the file is never held whole in memory).
Result<std::string, IoError> blake3_file_hex(const std::filesystem::path& path);

}  // namespace ombrix
