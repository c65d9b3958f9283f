#include "knowledge/vector_kernel/dense_kernel.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace ombrix::knowledge {
namespace {

typedef float Lanes8 __attribute__((vector_size(32)));

constexpr std::size_t kBlock = 32;

typedef std::uint16_t Halves8 __attribute__((vector_size(16)));
typedef std::uint32_t Words8 __attribute__((vector_size(32)));

// A row of plain floats.
struct FloatRow {
  const float* values;

  __attribute__((always_inline)) void lanes(std::size_t i, Lanes8& out) const {
    std::memcpy(&out, values + i, sizeof out);
  }
  __attribute__((always_inline)) float at(std::size_t i) const { return values[i]; }
};

// A row kept as split halves: the floats put back together bit for bit.
struct HalvesRow {
  const std::uint16_t* high;
  const std::uint16_t* low;

  __attribute__((always_inline)) void lanes(std::size_t i, Lanes8& out) const {
    Halves8 high_halves, low_halves;
    std::memcpy(&high_halves, high + i, sizeof high_halves);
    std::memcpy(&low_halves, low + i, sizeof low_halves);
    const Words8 words =
        (__builtin_convertvector(high_halves, Words8) << 16) | __builtin_convertvector(low_halves, Words8);
    std::memcpy(&out, &words, sizeof out);
  }
  __attribute__((always_inline)) float at(std::size_t i) const {
    return std::bit_cast<float>((std::uint32_t{high[i]} << 16) | low[i]);
  }
};

// Four groups of eight lanes; lane j of group g sums the squared differences
// of the elements i with i % 32 == 8 * g + j over the whole blocks. Plain and
// split rows go through the very same sums, so they give the same result.
template <class Row>
__attribute__((always_inline)) inline float squared_l2_lanes(const Row& a, const float* b, std::size_t dim) {
  Lanes8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + kBlock <= dim; i += kBlock) {
    Lanes8 a0, a1, a2, a3, b0, b1, b2, b3;
    a.lanes(i, a0);
    a.lanes(i + 8, a1);
    a.lanes(i + 16, a2);
    a.lanes(i + 24, a3);
    std::memcpy(&b0, b + i, sizeof b0);
    std::memcpy(&b1, b + i + 8, sizeof b1);
    std::memcpy(&b2, b + i + 16, sizeof b2);
    std::memcpy(&b3, b + i + 24, sizeof b3);
    const Lanes8 d0 = a0 - b0, d1 = a1 - b1, d2 = a2 - b2, d3 = a3 - b3;
    acc0 += d0 * d0;
    acc1 += d1 * d1;
    acc2 += d2 * d2;
    acc3 += d3 * d3;
  }
  const Lanes8 acc = (acc0 + acc1) + (acc2 + acc3);
  float sum = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
  for (; i < dim; ++i) {
    const float d = a.at(i) - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2"))) float squared_l2_avx2(const float* a, const float* b,
                                                      std::size_t dim) {
  return squared_l2_lanes(FloatRow{a}, b, dim);
}

float squared_l2_portable(const float* a, const float* b, std::size_t dim) {
  return squared_l2_lanes(FloatRow{a}, b, dim);
}

using Kernel = float (*)(const float*, const float*, std::size_t);

// The high halves of a 256-bit load come out of unpacking in the order
// 0-3, 8-11, 4-7, 12-15 of each 16; the bound kernels read the query in
// that order over the whole blocks of 32 and as it is over the tail.
constexpr std::size_t kBoundOrder[16] = {0, 1, 2, 3, 8, 9, 10, 11, 4, 5, 6, 7, 12, 13, 14, 15};

std::vector<float> bound_order(const float* query, std::size_t dim) {
  std::vector<float> ordered(query, query + dim);
  for (std::size_t i = 0; i + kBlock <= dim; i += kBlock) {
    for (std::size_t t = 0; t < kBlock; ++t) ordered[i + t] = query[i + (t & 16) + kBoundOrder[t & 15]];
  }
  return ordered;
}

float bound_tail(const std::uint16_t* high, const float* ordered, std::size_t from, std::size_t dim, float sum) {
  for (std::size_t i = from; i < dim; ++i) {
    const float d = ordered[i] - std::bit_cast<float>(std::uint32_t{high[i]} << 16);
    sum += d * d;
  }
  return sum;
}

// How many elements a bound kernel sums between looks at whether the row is
// already far enough to be ruled out.
constexpr std::size_t kBoundStretch = 256;

__attribute__((target("avx2,fma"))) inline float fold_lanes(__m256 acc0, __m256 acc1, __m256 acc2, __m256 acc3) {
  const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
  const __m128 half = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 quarter = _mm_add_ps(half, _mm_movehl_ps(half, half));
  return _mm_cvtss_f32(_mm_add_ss(quarter, _mm_shuffle_ps(quarter, quarter, 1)));
}

// Squared distance from the query (`ordered` by bound_order) to the floats
// a row's high halves stand for. Only a bound is made of it, so its order
// of summation is free and it may fuse its multiply-adds. Every partial sum
// is at most the whole (each term is a square), so once one passes
// `stop_above` it is answered instead: a bound made of it still holds.
__attribute__((target("avx2,fma"))) float squared_l2_high_avx2(const std::uint16_t* high, const float* ordered,
                                                               std::size_t dim, float stop_above) {
  const __m256i zero = _mm256_setzero_si256();
  __m256 acc0 = _mm256_setzero_ps(), acc1 = acc0, acc2 = acc0, acc3 = acc0;
  std::size_t i = 0;
  while (i + kBlock <= dim) {
    const __m256i h0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i));
    const __m256i h1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(high + i + 16));
    const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(ordered + i), _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, h0)));
    const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(ordered + i + 8), _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, h0)));
    const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(ordered + i + 16), _mm256_castsi256_ps(_mm256_unpacklo_epi16(zero, h1)));
    const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(ordered + i + 24), _mm256_castsi256_ps(_mm256_unpackhi_epi16(zero, h1)));
    acc0 = _mm256_fmadd_ps(d0, d0, acc0);
    acc1 = _mm256_fmadd_ps(d1, d1, acc1);
    acc2 = _mm256_fmadd_ps(d2, d2, acc2);
    acc3 = _mm256_fmadd_ps(d3, d3, acc3);
    i += kBlock;
    if (i % kBoundStretch == 0 && i < dim) {
      const float partial = fold_lanes(acc0, acc1, acc2, acc3);
      if (partial > stop_above) return partial;
    }
  }
  return bound_tail(high, ordered, i, dim, fold_lanes(acc0, acc1, acc2, acc3));
}

float squared_l2_high_portable(const std::uint16_t* high, const float* ordered, std::size_t dim, float stop_above) {
  float sum = 0.0f;
  std::size_t i = 0;
  while (i + kBlock <= dim) {
    for (std::size_t t = 0; t < kBlock; ++t) {
      const float d = ordered[i + t] - std::bit_cast<float>(std::uint32_t{high[i + (t & 16) + kBoundOrder[t & 15]]} << 16);
      sum += d * d;
    }
    i += kBlock;
    if (i % kBoundStretch == 0 && i < dim && sum > stop_above) return sum;
  }
  return bound_tail(high, ordered, i, dim, sum);
}

__attribute__((target("avx2"))) float squared_l2_split_avx2(const std::uint16_t* high, const std::uint16_t* low,
                                                            const float* query, std::size_t dim) {
  return squared_l2_lanes(HalvesRow{high, low}, query, dim);
}

float squared_l2_split_portable(const std::uint16_t* high, const std::uint16_t* low, const float* query,
                                std::size_t dim) {
  return squared_l2_lanes(HalvesRow{high, low}, query, dim);
}

using SplitKernel = float (*)(const std::uint16_t*, const std::uint16_t*, const float*, std::size_t);

using HighKernel = float (*)(const std::uint16_t*, const float*, std::size_t, float);

struct Kernels {
  Kernel exact;
  HighKernel high;
  SplitKernel split;
};

Kernels pick_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return Kernels{&squared_l2_avx2, &squared_l2_high_avx2, &squared_l2_split_avx2};
  return Kernels{&squared_l2_portable, &squared_l2_high_portable, &squared_l2_split_portable};
}

const Kernels kKernels = pick_kernels();
const Kernel kKernel = kKernels.exact;

// Margins wider than every rounding of the bound's own sum and of the
// exact kernel's (each is well within a thousandth of a percent of its
// value), and than what subnormal terms can lose.
constexpr float kBoundShrink = 1.0f - 1e-4f;
constexpr float kBoundFloor = 1e-37f;

// Whether a row whose high halves lie `high_distance` (squared) from the
// query, and its floats within `slack` of them, is surely farther than
// `worst`: then its exact distance is too, and it cannot enter the best.
// Not-a-number and infinite bounds rule nothing out.
bool ruled_out(float high_distance, float slack, float worst) {
  const float reach = std::sqrt(high_distance) * kBoundShrink - slack;
  if (!(reach > 0.0f)) return false;
  const float bound = reach * reach * kBoundShrink - kBoundFloor;
  return std::isfinite(bound) && bound > worst;
}

// About the least high distance that ruled_out(high distance, slack, worst)
// holds for: where a bound kernel may stop summing. Only a hint; ruled_out
// decides.
float stop_above(float slack, float worst) {
  const float reach = std::sqrt((worst + kBoundFloor) / kBoundShrink) + slack;
  const float root = reach / kBoundShrink * (1.0f + 1e-3f);
  return root * root;
}

struct WorstFirst {
  bool operator()(const Neighbour& a, const Neighbour& b) const { return neighbour_before(a, b); }
};

// The distances one part of a scan computed for one query, by first twin:
// a twin of a row already computed gets its distance without its floats
// being read.
class TwinDistances {
 public:
  std::optional<float> find(std::uint32_t twin) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t at = slot_of(twin);; at = (at + 1) & (slots_.size() - 1)) {
      if (slots_[at] == kFree) return std::nullopt;
      if (static_cast<std::uint32_t>(slots_[at] >> 32) == twin) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(slots_[at]));
      }
    }
  }

  void add(std::uint32_t twin, float distance) {
    if (2 * (used_ + 1) > slots_.size()) grow();
    std::size_t at = slot_of(twin);
    while (slots_[at] != kFree) at = (at + 1) & (slots_.size() - 1);
    slots_[at] = (std::uint64_t{twin} << 32) | std::bit_cast<std::uint32_t>(distance);
    ++used_;
  }

 private:
  // No row sits at the last position (tables stop one short of it).
  static constexpr std::uint64_t kFree = ~std::uint64_t{0};

  std::size_t slot_of(std::uint32_t twin) const {
    return static_cast<std::size_t>((std::uint64_t{twin} * 0x9e3779b97f4a7c15ull) >> (64 - bits_));
  }

  void grow() {
    std::vector<std::uint64_t> old(std::max<std::size_t>(64, 2 * slots_.size()), kFree);
    old.swap(slots_);
    bits_ = static_cast<unsigned>(std::bit_width(slots_.size()) - 1);
    used_ = 0;
    for (const auto slot : old) {
      if (slot != kFree) add(static_cast<std::uint32_t>(slot >> 32), std::bit_cast<float>(static_cast<std::uint32_t>(slot)));
    }
  }

  std::vector<std::uint64_t> slots_;
  unsigned bits_ = 0;
  std::size_t used_ = 0;
};

// Offers rows [begin, end) of the selection to `best`, the k best so far:
// a max-heap on "nearest first", the worst kept candidate on top. A row the
// bound rules out would not have been taken, so leaving it out keeps `best`
// as it would be; a twin's distance is its first twin's, bit for bit.
void offer_range(const MatrixRows& rows, const std::uint32_t* positions, std::size_t begin, std::size_t end,
                 const float* query, const float* ordered_query, std::size_t k, std::vector<Neighbour>& best,
                 TwinDistances& twins) {
  WorstFirst worst_first;
  for (std::size_t i = begin; i < end; ++i) {
    const auto position = positions ? positions[i] : static_cast<std::uint32_t>(i);
    const SplitRow row = rows.row(position);
    Neighbour candidate{0.0f, position};
    // A twin of a row already computed costs a look-up: no bound, no floats.
    const auto known = row.twin != position ? twins.find(row.twin) : std::nullopt;
    if (known) {
      candidate.distance = *known;
    } else {
      if (best.size() == k) {
        const float worst = best.front().distance;
        const float high_distance = kKernels.high(row.high, ordered_query, rows.dim, stop_above(row.slack, worst));
        if (ruled_out(high_distance, row.slack, worst)) continue;
      }
      candidate.distance = kKernels.split(row.high, row.low, query, rows.dim);
      twins.add(row.twin, candidate.distance);
    }
    if (best.size() < k) {
      best.push_back(candidate);
      std::push_heap(best.begin(), best.end(), worst_first);
    } else if (neighbour_before(candidate, best.front())) {
      std::pop_heap(best.begin(), best.end(), worst_first);
      best.back() = candidate;
      std::push_heap(best.begin(), best.end(), worst_first);
    }
  }
}

// Rows a scan gives each thread at least: fewer are not worth a hand-over.
constexpr std::size_t kRowsPerThread = 2048;
// Rows a shared pass takes for every query in turn before it moves on: 128
// KiB of 1,024-dimension rows, read from memory once and from the core's own
// cache for the other queries.
constexpr std::size_t kRowsPerBlock = 32;

std::size_t parts_for(std::size_t count, const ScanPool* pool) {
  const unsigned threads = pool ? pool->threads() : 1u;
  return std::min<std::size_t>(threads, std::max<std::size_t>(1, count / kRowsPerThread));
}

// The k nearest of the parts' candidates, nearest first.
std::vector<Neighbour> merge_parts(std::vector<std::vector<Neighbour>>& partial, std::size_t k) {
  std::vector<Neighbour> merged;
  for (auto& part : partial) merged.insert(merged.end(), part.begin(), part.end());
  std::sort(merged.begin(), merged.end(), neighbour_before);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace

// One search's scan, waiting for a pass.
struct ScanRequest {
  const MatrixRows* rows = nullptr;
  const std::uint32_t* positions = nullptr;
  std::size_t count = 0;
  const float* query = nullptr;
  std::vector<float> ordered_query;  // by bound_order
  std::size_t k = 0;
  std::vector<Neighbour> result;
  std::exception_ptr failure;
  bool done = false;
};

namespace {

// Requests over the same rows of the same matrix can share a pass. Rows
// already in a matrix never move, so the same segments and the same
// positions are the same rows.
bool same_selection(const ScanRequest& a, const ScanRequest& b) {
  if (a.rows->segments != b.rows->segments || a.rows->segment_shift != b.rows->segment_shift ||
      a.rows->dim != b.rows->dim || a.count != b.count) {
    return false;
  }
  if (a.positions == nullptr || b.positions == nullptr) return a.positions == b.positions;
  return a.positions == b.positions ||
         std::memcmp(a.positions, b.positions, a.count * sizeof(std::uint32_t)) == 0;
}

// Gives every request of `batch` its answer, or the pass's failure.
void answer_batch(const std::vector<ScanRequest*>& batch, std::vector<std::vector<std::vector<Neighbour>>>& partial,
                  const std::exception_ptr& failure) {
  for (std::size_t q = 0; q < batch.size(); ++q) {
    if (failure) {
      batch[q]->failure = failure;
      continue;
    }
    std::vector<std::vector<Neighbour>> mine;
    try {
      mine.reserve(partial.size());
      for (auto& part : partial) mine.push_back(std::move(part[q]));
      batch[q]->result = merge_parts(mine, batch[q]->k);
    } catch (...) {
      batch[q]->failure = std::current_exception();
    }
  }
}

// One pass over the rows for every request of `batch`, split over the pool:
// each block of rows is read once for all of them. Every request's result is
// the one a pass of its own gives (the order is total). `scanned` runs once
// the last part has returned and every request has its answer, on the thread
// that ran that part: while the leader's `meanwhile` may still run, so that
// the searches that shared the pass need not wait for it. Answers what
// `meanwhile` threw, if anything.
std::exception_ptr scan_together(const std::vector<ScanRequest*>& batch, ScanPool& pool,
                                 const std::function<void()>& meanwhile, const std::function<void()>& scanned) {
  const ScanRequest& first = *batch.front();
  const std::size_t parts = parts_for(first.count, &pool);
  std::vector<std::vector<std::vector<Neighbour>>> partial(parts, std::vector<std::vector<Neighbour>>(batch.size()));
  std::mutex failure_mutex;
  std::exception_ptr failure;
  std::atomic<std::size_t> parts_left{parts};
  auto scan_part = [&](std::size_t part) {
    try {
      const std::size_t begin = first.count * part / parts;
      const std::size_t end = first.count * (part + 1) / parts;
      auto& best = partial[part];
      std::vector<TwinDistances> twins(batch.size());
      for (std::size_t q = 0; q < batch.size(); ++q) best[q].reserve(std::min(batch[q]->k, end - begin) + 1);
      for (std::size_t block = begin; block < end; block += kRowsPerBlock) {
        const std::size_t stop = std::min(end, block + kRowsPerBlock);
        for (std::size_t q = 0; q < batch.size(); ++q) {
          offer_range(*first.rows, first.positions, block, stop, batch[q]->query, batch[q]->ordered_query.data(),
                      batch[q]->k, best[q], twins[q]);
        }
      }
    } catch (...) {
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
    if (parts_left.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    {
      std::lock_guard lock(failure_mutex);
      answer_batch(batch, partial, failure);
    }
    scanned();
  };
  std::exception_ptr meanwhile_failure;
  try {
    pool.run(parts, scan_part, meanwhile);
  } catch (...) {
    meanwhile_failure = std::current_exception();
  }
  return meanwhile_failure;
}

}  // namespace

// Searches arriving while a pass runs wait for it to end, then the first of
// them leads one pass for all that wait over the same rows. A search alone
// starts at once, so sharing costs it nothing; eight at once read the
// matrix about once instead of eight times (a scan is bound by memory).
class ScanCombiner {
 public:
  std::uint64_t shared_passes() const { return shared_passes_.load(); }

  void scan(ScanRequest& request, ScanPool& pool, const std::function<void()>& meanwhile) {
    std::exception_ptr meanwhile_failure;
    bool meanwhile_ran = !meanwhile;
    std::unique_lock lock(mutex_);
    waiting_.push_back(&request);
    while (!request.done) {
      if (!scanning_) {
        lead(request, pool, meanwhile_ran ? nullptr : meanwhile, lock, meanwhile_failure);
        break;
      }
      if (!meanwhile_ran) {
        // The connection is free for it while we wait.
        lock.unlock();
        try {
          meanwhile();
        } catch (...) {
          meanwhile_failure = std::current_exception();
        }
        meanwhile_ran = true;
        lock.lock();
        continue;
      }
      turn_.wait(lock);
    }
    lock.unlock();
    if (meanwhile_failure) std::rethrow_exception(meanwhile_failure);
    if (request.failure) std::rethrow_exception(request.failure);
  }

 private:
  void lead(ScanRequest& request, ScanPool& pool, const std::function<void()>& meanwhile,
            std::unique_lock<std::mutex>& lock, std::exception_ptr& meanwhile_failure) {
    // Taken before anything can throw: a request left behind in the queue
    // would outlive the caller that made it.
    std::vector<ScanRequest*> batch;
    try {
      batch.reserve(waiting_.size());
    } catch (...) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &request));
      throw;
    }
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (*it == &request || same_selection(**it, request)) {
        batch.push_back(*it);
        it = waiting_.erase(it);
      } else {
        ++it;
      }
    }
    scanning_ = true;
    if (batch.size() > 1) ++shared_passes_;
    lock.unlock();
    // The pass ends with its last part: a search that joined it, or one that
    // waits for the next, does not wait for this caller's other leg as well.
    // Past that point the waiting requests may be gone; nothing touches them.
    const std::function<void()> scanned = [&] {
      std::lock_guard ended(mutex_);
      for (ScanRequest* done : batch) done->done = true;
      scanning_ = false;
      turn_.notify_all();
    };
    if (auto failed = scan_together(batch, pool, meanwhile, scanned)) meanwhile_failure = failed;
    lock.lock();
  }

  std::mutex mutex_;
  std::condition_variable turn_;
  bool scanning_ = false;
  std::vector<ScanRequest*> waiting_;
  std::atomic<std::uint64_t> shared_passes_{0};
};

void store_split_row(std::byte* segment, const SplitLayout& layout, std::size_t index, const std::byte* values,
                     std::uint32_t twin) {
  auto* high = reinterpret_cast<std::uint16_t*>(segment) + index * layout.dim;
  auto* low = reinterpret_cast<std::uint16_t*>(segment + layout.low_offset()) + index * layout.dim;
  double squared_slack = 0.0;
  bool finite = true;
  for (std::size_t i = 0; i < layout.dim; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i * sizeof bits, sizeof bits);
    high[i] = static_cast<std::uint16_t>(bits >> 16);
    low[i] = static_cast<std::uint16_t>(bits & 0xffffu);
    const float value = std::bit_cast<float>(bits);
    finite = finite && std::isfinite(value);
    // Exact: the difference is the low bits' part of the float.
    const double cut = double(value) - double(std::bit_cast<float>(bits & 0xffff0000u));
    squared_slack += cut * cut;
  }
  constexpr float kInfinity = std::numeric_limits<float>::infinity();
  float slack = kInfinity;
  if (finite) {
    const double exact = std::sqrt(squared_slack) * (1.0 + 1e-9);
    slack = static_cast<float>(exact);
    if (double(slack) < exact) slack = std::nextafter(slack, kInfinity);
  }
  reinterpret_cast<float*>(segment + layout.slack_offset())[index] = slack;
  reinterpret_cast<std::uint32_t*>(segment + layout.twin_offset())[index] = twin;
}

bool SplitRow::holds(const std::byte* values, std::size_t dim) const {
  for (std::size_t i = 0; i < dim; ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, values + i * sizeof bits, sizeof bits);
    if (bits != ((std::uint32_t{high[i]} << 16) | low[i])) return false;
  }
  return true;
}

std::uint64_t TwinFinder::digest(const std::byte* values, std::size_t dim) {
  // Four independent lanes of multiply-mix over 64-bit words.
  constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ull;
  std::uint64_t lanes[4] = {dim, 1, 2, 3};
  const std::size_t bytes = dim * sizeof(float);
  std::size_t at = 0;
  for (; at + 32 <= bytes; at += 32) {
    for (std::size_t lane = 0; lane < 4; ++lane) {
      std::uint64_t word;
      std::memcpy(&word, values + at + lane * 8, sizeof word);
      lanes[lane] = (lanes[lane] ^ word) * kMix;
      lanes[lane] ^= lanes[lane] >> 29;
    }
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, values + at, std::min<std::size_t>(bytes - at, sizeof tail));
  std::uint64_t out = (lanes[0] ^ tail) * kMix;
  for (std::size_t lane = 1; lane < 4; ++lane) out = (out ^ lanes[lane]) * kMix;
  for (at += sizeof tail; at < bytes; at += sizeof tail) {
    std::uint64_t word = 0;
    std::memcpy(&word, values + at, std::min<std::size_t>(bytes - at, sizeof word));
    out = (out ^ word) * kMix;
  }
  return out ^ (out >> 31);
}

std::optional<std::uint32_t> TwinFinder::earlier(const MatrixRows& rows, std::uint64_t digest,
                                                 const std::byte* values) const {
  std::uint32_t position;
  {
    const Shard& mine = shard(digest);
    std::lock_guard lock(mine.mutex);
    const auto found = mine.first_by_digest.find(digest);
    if (found == mine.first_by_digest.end()) return std::nullopt;
    position = found->second;
  }
  // Stored rows never change: the comparison needs no lock.
  if (!rows.row(position).holds(values, rows.dim)) return std::nullopt;
  return position;
}

void TwinFinder::note(std::uint64_t digest, std::uint32_t position) {
  Shard& mine = shard(digest);
  std::lock_guard lock(mine.mutex);
  mine.first_by_digest.emplace(digest, position);
}

void SplitRow::copy_to(float* out, std::size_t dim) const {
  for (std::size_t i = 0; i < dim; ++i) out[i] = std::bit_cast<float>((std::uint32_t{high[i]} << 16) | low[i]);
}

SplitMatrix::SplitMatrix(const float* matrix, std::size_t count, std::size_t dim)
    : layout_{dim, static_cast<unsigned>(std::bit_width(count))},
      storage_(new std::byte[layout_.bytes()]),
      base_(storage_.get()) {
  const auto* bytes = reinterpret_cast<const std::byte*>(matrix);
  TwinFinder twins;
  for (std::size_t row = 0; row < count; ++row) {
    const std::byte* values = bytes + row * dim * sizeof(float);
    const auto digest = TwinFinder::digest(values, dim);
    const auto position = static_cast<std::uint32_t>(row);
    const auto twin = twins.earlier(rows(), digest, values);
    store_split_row(storage_.get(), layout_, row, values, twin.value_or(position));
    if (!twin) twins.note(digest, position);
  }
}

float squared_l2(const float* a, const float* b, std::size_t dim) { return kKernel(a, b, dim); }

float squared_l2_reference(const float* a, const float* b, std::size_t dim) {
  float acc[4][8] = {};
  std::size_t i = 0;
  for (; i + kBlock <= dim; i += kBlock) {
    for (std::size_t g = 0; g < 4; ++g) {
      for (std::size_t j = 0; j < 8; ++j) {
        const float d = a[i + 8 * g + j] - b[i + 8 * g + j];
        acc[g][j] += d * d;
      }
    }
  }
  float lanes[8];
  for (std::size_t j = 0; j < 8; ++j) lanes[j] = (acc[0][j] + acc[1][j]) + (acc[2][j] + acc[3][j]);
  float sum = ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
              ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
  for (; i < dim; ++i) {
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

bool neighbour_before(const Neighbour& a, const Neighbour& b) {
  const bool a_nan = std::isnan(a.distance);
  const bool b_nan = std::isnan(b.distance);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.distance != b.distance) return a.distance < b.distance;
  return a.position < b.position;
}

// One call of run: its parts are taken one by one, by the caller and by
// workers, under the pool's mutex.
struct ScanJob {
  const std::function<void(std::size_t)>* body = nullptr;
  std::size_t parts = 0;
  std::size_t next = 0;      // the next part nobody took yet
  std::size_t finished = 0;  // parts that returned
  std::size_t unwoken = 0;   // wake-ups the workers still pass on to idle ones
  std::condition_variable all_finished;
};

// Wake-ups a thread sends on its own. Each costs its sender about a tenth of
// a millisecond on a virtual machine (the woken thread is often put on the
// sender's core); a caller that woke nine workers one after another lost
// 1.2 ms before it could start its own work. Passed on by every woken
// worker, nine are awake after three rounds and the caller sends two.
constexpr std::size_t kWakesPerThread = 2;

struct ScanPool::Shared {
  std::mutex mutex;
  std::condition_variable work_waiting;
  std::deque<ScanJob*> jobs;  // jobs with parts nobody took yet
  std::vector<std::thread> workers;
  bool started = false;
  bool stopping = false;

  // Takes the next part of `job`; the caller holds the mutex.
  std::size_t take(ScanJob& job) {
    const std::size_t part = job.next++;
    if (job.next == job.parts) jobs.erase(std::find(jobs.begin(), jobs.end(), &job));
    return part;
  }

  void finish(ScanJob& job) {
    if (++job.finished == job.parts) job.all_finished.notify_all();
  }

  void work() {
    std::unique_lock lock(mutex);
    while (true) {
      work_waiting.wait(lock, [&] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      ScanJob& job = *jobs.front();
      const std::size_t part = take(job);
      const std::size_t wakes = std::min(kWakesPerThread, job.unwoken);
      job.unwoken -= wakes;
      lock.unlock();
      for (std::size_t i = 0; i < wakes; ++i) work_waiting.notify_one();
      (*job.body)(part);
      lock.lock();
      finish(job);
    }
  }

  // Starts the workers on first use. A thread that cannot be started leaves
  // its share to the others and to the callers.
  void start_locked(unsigned count) {
    if (started) return;
    started = true;
    for (unsigned i = 0; i < count; ++i) {
      try {
        workers.emplace_back([this] { work(); });
      } catch (const std::system_error&) {
        break;
      }
    }
  }
};

ScanPool::ScanPool(unsigned threads)
    : threads_(threads == 0 ? std::max(1u, std::thread::hardware_concurrency()) : threads),
      shared_(std::make_unique<Shared>()),
      combiner_(std::make_unique<ScanCombiner>()) {}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work_waiting.notify_all();
  for (auto& worker : shared_->workers) worker.join();
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& body) { run(parts, body, nullptr); }

std::uint64_t ScanPool::shared_passes() const { return combiner_->shared_passes(); }

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& body,
                   const std::function<void()>& meanwhile) {
  if (parts == 0 || threads_ <= 1 || (parts == 1 && !meanwhile)) {
    if (meanwhile) meanwhile();
    for (std::size_t part = 0; part < parts; ++part) body(part);
    return;
  }
  ScanJob job;
  job.body = &body;
  job.parts = parts;
  std::unique_lock lock(shared_->mutex);
  shared_->start_locked(threads_ - 1);
  shared_->jobs.push_back(&job);
  // Only as many workers as there are parts for them: waking every worker
  // for a scan of a few parts took a quarter of the calling thread's time in
  // the scan. The caller wakes the first few and each woken worker passes
  // the rest on. A wake-up no idle worker receives leaves its part to the
  // calling thread.
  const std::size_t wake = std::min(meanwhile ? parts : parts - 1, shared_->workers.size());
  const std::size_t first_wakes = std::min(kWakesPerThread, wake);
  job.unwoken = wake - first_wakes;
  lock.unlock();
  for (std::size_t i = 0; i < first_wakes; ++i) shared_->work_waiting.notify_one();
  // The job lives on this stack: whatever `meanwhile` does, every part
  // returns before this call does.
  std::exception_ptr failure;
  if (meanwhile) {
    try {
      meanwhile();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lock.lock();
  while (job.next < job.parts) {
    const std::size_t part = shared_->take(job);
    lock.unlock();
    body(part);
    lock.lock();
    shared_->finish(job);
  }
  job.all_finished.wait(lock, [&] { return job.finished == job.parts; });
  if (failure) std::rethrow_exception(failure);
}

std::vector<Neighbour> nearest_rows(const MatrixRows& rows, const std::uint32_t* positions, std::size_t count,
                                    const float* query, std::size_t k, ScanPool* pool,
                                    const std::function<void()>& meanwhile) {
  k = std::min(k, count);
  if (k == 0) {
    if (meanwhile) meanwhile();
    return {};
  }
  const std::size_t parts = parts_for(count, pool);
  if (pool != nullptr && parts > 1) {
    ScanRequest request;
    request.rows = &rows;
    request.positions = positions;
    request.count = count;
    request.query = query;
    request.ordered_query = bound_order(query, rows.dim);
    request.k = k;
    pool->combiner().scan(request, *pool, meanwhile);
    return std::move(request.result);
  }
  std::vector<std::vector<Neighbour>> partial(1);
  partial[0].reserve(k + 1);
  const std::vector<float> ordered_query = bound_order(query, rows.dim);
  auto scan_all = [&](std::size_t) {
    TwinDistances twins;
    offer_range(rows, positions, 0, count, query, ordered_query.data(), k, partial[0], twins);
  };
  if (pool != nullptr && meanwhile) {
    pool->run(1, scan_all, meanwhile);
  } else {
    if (meanwhile) meanwhile();
    scan_all(0);
  }
  return merge_parts(partial, k);
}

}  // namespace ombrix::knowledge
