#include "zip/parallel_work.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

namespace ombrix {
namespace {

// Shared with the pool: a thread that starts after all work is taken only
// touches `next`, so the state lives on through shared ownership while the
// caller's task (borrowed) is used only for claimed work, which the caller
// waits for.
struct ParallelJob {
  const std::function<void(std::size_t)>* task = nullptr;
  std::vector<std::size_t> order;
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t done = 0;

  void work() {
    for (;;) {
      std::size_t claimed = next.fetch_add(1);
      if (claimed >= order.size()) return;
      (*task)(order[claimed]);
      std::lock_guard lock(mutex);
      if (++done == order.size()) finished.notify_all();
    }
  }
};

constexpr std::size_t kMaxHelpers = 15;

}  // namespace

void run_in_parallel(std::size_t count, const std::function<void(std::size_t)>& task,
                     const WorkPoster& poster, const std::vector<std::size_t>& order) {
  if (count == 0) return;
  auto job = std::make_shared<ParallelJob>();
  job->task = &task;
  if (order.size() == count) {
    job->order = order;
  } else {
    job->order.resize(count);
    std::iota(job->order.begin(), job->order.end(), std::size_t{0});
  }
  if (poster) {
    std::size_t helpers = std::min(count - 1, kMaxHelpers);
    for (std::size_t i = 0; i < helpers; ++i) poster([job] { job->work(); });
  }
  job->work();
  std::unique_lock lock(job->mutex);
  job->finished.wait(lock, [&] { return job->done == job->order.size(); });
}

}  // namespace ombrix
