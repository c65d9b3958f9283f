#include "knowledge/store/dense_kernel.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

namespace ombrix::knowledge {
namespace {

typedef float Lanes8 __attribute__((vector_size(32)));

constexpr std::size_t kBlock = 32;

// Four groups of eight lanes; lane j of group g sums the squared differences
// of the elements i with i % 32 == 8 * g + j over the whole blocks.
__attribute__((always_inline)) inline float squared_l2_lanes(const float* a, const float* b, std::size_t dim) {
  Lanes8 acc0 = {}, acc1 = {}, acc2 = {}, acc3 = {};
  std::size_t i = 0;
  for (; i + kBlock <= dim; i += kBlock) {
    Lanes8 a0, a1, a2, a3, b0, b1, b2, b3;
    std::memcpy(&a0, a + i, sizeof a0);
    std::memcpy(&a1, a + i + 8, sizeof a1);
    std::memcpy(&a2, a + i + 16, sizeof a2);
    std::memcpy(&a3, a + i + 24, sizeof a3);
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
    const float d = a[i] - b[i];
    sum += d * d;
  }
  return sum;
}

__attribute__((target("avx2"))) float squared_l2_avx2(const float* a, const float* b,
                                                      std::size_t dim) {
  return squared_l2_lanes(a, b, dim);
}

float squared_l2_portable(const float* a, const float* b, std::size_t dim) {
  return squared_l2_lanes(a, b, dim);
}

using Kernel = float (*)(const float*, const float*, std::size_t);

Kernel pick_kernel() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") ? &squared_l2_avx2 : &squared_l2_portable;
}

const Kernel kKernel = pick_kernel();

struct WorstFirst {
  bool operator()(const Neighbour& a, const Neighbour& b) const { return neighbour_before(a, b); }
};

// The k best of rows [begin, end) of the selection.
std::vector<Neighbour> scan_range(const MatrixRows& rows, const std::uint32_t* positions, std::size_t begin,
                                  std::size_t end, const float* query, std::size_t k) {
  std::vector<Neighbour> best;
  if (k == 0) return best;
  best.reserve(std::min(k, end - begin) + 1);
  // A max-heap on "nearest first" keeps the worst kept candidate on top.
  WorstFirst worst_first;
  for (std::size_t i = begin; i < end; ++i) {
    const auto position = positions ? positions[i] : static_cast<std::uint32_t>(i);
    const Neighbour candidate{kKernel(rows.row(position), query, rows.dim), position};
    if (best.size() < k) {
      best.push_back(candidate);
      std::push_heap(best.begin(), best.end(), worst_first);
    } else if (neighbour_before(candidate, best.front())) {
      std::pop_heap(best.begin(), best.end(), worst_first);
      best.back() = candidate;
      std::push_heap(best.begin(), best.end(), worst_first);
    }
  }
  return best;
}

}  // namespace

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
      shared_(std::make_unique<Shared>()) {}

ScanPool::~ScanPool() {
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
  }
  shared_->work_waiting.notify_all();
  for (auto& worker : shared_->workers) worker.join();
}

void ScanPool::run(std::size_t parts, const std::function<void(std::size_t)>& body) { run(parts, body, nullptr); }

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

std::vector<Neighbour> nearest_rows(const float* matrix, std::size_t dim,
                                    const std::uint32_t* positions, std::size_t count,
                                    const float* query, std::size_t k, ScanPool* pool) {
  // One segment large enough for every row.
  const MatrixRows rows{&matrix, 40, dim};
  return nearest_rows(rows, positions, count, query, k, pool);
}

std::vector<Neighbour> nearest_rows(const MatrixRows& rows, const std::uint32_t* positions, std::size_t count,
                                    const float* query, std::size_t k, ScanPool* pool,
                                    const std::function<void()>& meanwhile) {
  k = std::min(k, count);
  if (k == 0) {
    if (meanwhile) meanwhile();
    return {};
  }
  const unsigned threads = pool ? pool->threads() : 1u;
  // Small scans are not worth a hand-over to another thread.
  constexpr std::size_t kRowsPerThread = 2048;
  const std::size_t useful = std::max<std::size_t>(1, count / kRowsPerThread);
  const auto parts = static_cast<std::size_t>(std::min<std::size_t>(threads, useful));

  std::vector<std::vector<Neighbour>> partial(parts);
  auto scan_part = [&](std::size_t part) {
    const std::size_t begin = count * part / parts;
    const std::size_t end = count * (part + 1) / parts;
    partial[part] = scan_range(rows, positions, begin, end, query, k);
  };
  if (pool != nullptr && (parts > 1 || meanwhile)) {
    pool->run(parts, scan_part, meanwhile);
  } else {
    if (meanwhile) meanwhile();
    scan_part(0);
  }
  std::vector<Neighbour> merged;
  for (auto& part : partial) merged.insert(merged.end(), part.begin(), part.end());
  std::sort(merged.begin(), merged.end(), neighbour_before);
  if (merged.size() > k) merged.resize(k);
  return merged;
}

}  // namespace ombrix::knowledge
