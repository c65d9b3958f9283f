#pragma once
// Exact nearest-neighbour scan over a contiguous matrix of 32-bit floats with
// the squared Euclidean distance.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Rows of `dim` floats kept in segments of 2^segment_shift rows each, so that
// a matrix can grow without moving the rows already in it.
struct MatrixRows {
  const float* const* segments = nullptr;
  unsigned segment_shift = 0;
  std::size_t dim = 0;

  const float* row(std::size_t position) const {
    const std::size_t mask = (std::size_t{1} << segment_shift) - 1;
    return segments[position >> segment_shift] + (position & mask) * dim;
  }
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

// The same over one contiguous matrix (rows of `dim` floats) to `query`, nearest
// first.
std::vector<Neighbour> nearest_rows(const float* matrix, std::size_t dim,
                                    const std::uint32_t* positions, std::size_t count,
                                    const float* query, std::size_t k, ScanPool* pool = nullptr);

}  // namespace ombrix::knowledge
