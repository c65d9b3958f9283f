#pragma once
// Exact nearest-neighbour scan over a matrix of 32-bit floats with the
// squared Euclidean distance.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace ombrix::knowledge {

// Squared Euclidean distance of two vectors of `dim` floats. Uses 32 lanes of
// independent partial sums folded in a fixed order, and the widest vector
// instructions the processor has; every instruction set gives the same result
// as squared_l2_reference.
float squared_l2(const float* a, const float* b, std::size_t dim);

// The same sums in plain scalar code, in the same order.
float squared_l2_reference(const float* a, const float* b, std::size_t dim);

struct Neighbour {
  float distance;
  std::uint32_t position;  // row of the matrix
};

// Nearest first: smaller distance, not-a-number after every number, then the
// smaller position. A total order, so results never depend on scheduling.
bool neighbour_before(const Neighbour& a, const Neighbour& b);

// How a matrix keeps its rows: every float split into its high and its low
// 16 bits, in two planes. The high half alone is the float cut to 8 bits of
// precision (a bfloat16, rounded toward zero), so a scan bounds a row's
// distance from below by reading half of the row's bytes, and reads the low
// halves only of the rows that bound cannot rule out. Those rows are put back
// together bit for bit, so every distance a scan answers is squared_l2 of the
// stored floats. A segment of 2^shift rows holds every row's high halves,
// then every row's low halves, then each row's slack: how far, at most, the
// row lies from its high halves (rounded up; infinite for a row that holds
// an infinity or a not-a-number), then each row's first twin: the position
// of an earlier row with the very same floats (its own position when none is
// known), whose distance a scan then computes once for both.
struct SplitLayout {
  std::size_t dim = 0;
  unsigned shift = 0;

  std::size_t rows() const { return std::size_t{1} << shift; }
  std::size_t low_offset() const { return rows() * dim * sizeof(std::uint16_t); }
  std::size_t slack_offset() const { return 2 * low_offset(); }
  std::size_t twin_offset() const { return slack_offset() + rows() * sizeof(float); }
  std::size_t bytes() const { return twin_offset() + rows() * sizeof(std::uint32_t); }
};

// Stores `values`, the bytes of dim floats (in any alignment), as row `index`
// of a segment laid out as `layout`, with `twin` as its first twin.
void store_split_row(std::byte* segment, const SplitLayout& layout, std::size_t index, const std::byte* values,
                     std::uint32_t twin);

// One stored row, as a scan reads it.
struct SplitRow {
  const std::uint16_t* high;
  const std::uint16_t* low;
  float slack;
  std::uint32_t twin;

  // The row's floats, bit for bit as they were stored.
  void copy_to(float* out, std::size_t dim) const;
  // Whether the row holds exactly `values`, the bytes of dim floats.
  bool holds(const std::byte* values, std::size_t dim) const;
};

// Rows kept in split segments of 2^segment_shift rows each, so that a matrix
// can grow without moving the rows already in it.
struct MatrixRows {
  const std::byte* const* segments = nullptr;
  unsigned segment_shift = 0;
  std::size_t dim = 0;

  SplitRow row(std::size_t position) const {
    const SplitLayout layout{dim, segment_shift};
    const std::byte* segment = segments[position >> segment_shift];
    const std::size_t index = position & (layout.rows() - 1);
    const auto* high = reinterpret_cast<const std::uint16_t*>(segment);
    const auto* low = reinterpret_cast<const std::uint16_t*>(segment + layout.low_offset());
    const auto* slack = reinterpret_cast<const float*>(segment + layout.slack_offset());
    const auto* twin = reinterpret_cast<const std::uint32_t*>(segment + layout.twin_offset());
    return SplitRow{high + index * dim, low + index * dim, slack[index], twin[index]};
  }
};

// Finds the earlier row a row being stored is a twin of. One entry for each
// distinct vector noted. Any thread may call; calls may overlap.
class TwinFinder {
 public:
  // A digest of dim floats' bytes, for earlier() and note().
  static std::uint64_t digest(const std::byte* values, std::size_t dim);
  // A row of `rows` noted with `digest` that holds exactly `values`, if any.
  std::optional<std::uint32_t> earlier(const MatrixRows& rows, std::uint64_t digest, const std::byte* values) const;
  // Notes row `position`, already stored, as the row of its digest unless
  // one was noted before.
  void note(std::uint64_t digest, std::uint32_t position);

 private:
  // The store loads a table's rows from several threads at once; one lock
  // for all of them made loading a large table half again slower.
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, std::uint32_t> first_by_digest;
  };
  static constexpr std::size_t kShards = 64;
  Shard& shard(std::uint64_t digest) const { return shards_[digest % kShards]; }
  mutable Shard shards_[kShards];
};

// A whole matrix of `count` rows of `dim` floats (row-major) in one split
// segment of its own memory; for callers that hold their rows as plain floats.
class SplitMatrix {
 public:
  SplitMatrix(const float* matrix, std::size_t count, std::size_t dim);
  SplitMatrix(const SplitMatrix&) = delete;
  SplitMatrix& operator=(const SplitMatrix&) = delete;

  // Valid while this matrix lives.
  MatrixRows rows() const { return MatrixRows{&base_, layout_.shift, layout_.dim}; }

 private:
  SplitLayout layout_;
  std::unique_ptr<std::byte[]> storage_;
  const std::byte* base_;
};

class ScanCombiner;

// The threads that nearest-neighbour scans share: made once by their owner
// (the table store makes one per store) and joined when it is destroyed. The
// workers start with the first call that can use them. Any thread may call
// run, several at once; the calling thread does its own parts as well, so a
// call never waits behind another call's work for a worker to come free.
class ScanPool {
 public:
  // `threads` counts the calling thread; 0: one per core.
  explicit ScanPool(unsigned threads = 0);
  ~ScanPool();
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;

  unsigned threads() const { return threads_; }
  // Runs body(0) ... body(parts - 1), on the calling thread and on free
  // workers, and returns when all of them have returned.
  void run(std::size_t parts, const std::function<void(std::size_t)>& body);
  // The same, with `meanwhile` run on the calling thread first while free
  // workers start on the parts; the calling thread then does the parts
  // nobody took. No thread is added: with every worker busy, the calling
  // thread does it all in turn. An exception from `meanwhile` reaches the
  // caller after every part has returned.
  void run(std::size_t parts, const std::function<void(std::size_t)>& body, const std::function<void()>& meanwhile);
  // Where concurrent scans of the same rows meet to share one pass.
  ScanCombiner& combiner() { return *combiner_; }
  // Passes so far that served more than one scan.
  std::uint64_t shared_passes() const;

 private:
  struct Shared;
  unsigned threads_;
  std::unique_ptr<Shared> shared_;
  std::unique_ptr<ScanCombiner> combiner_;
};

// The `k` nearest rows of `rows` to `query`, nearest first. `positions`
// selects the rows to consider (all rows when null; then `count` is the row
// count). Splits the rows evenly over the pool's threads (null: the calling
// thread alone). Scans of the same rows that run at once on one pool share
// one pass over them; each answer is the one a pass of its own gives.
// `meanwhile`, when given, runs on the calling thread while the scan runs
// (see ScanPool::run), or while it waits for its pass.
std::vector<Neighbour> nearest_rows(const MatrixRows& rows, const std::uint32_t* positions, std::size_t count,
                                    const float* query, std::size_t k, ScanPool* pool = nullptr,
                                    const std::function<void()>& meanwhile = nullptr);

}  // namespace ombrix::knowledge
