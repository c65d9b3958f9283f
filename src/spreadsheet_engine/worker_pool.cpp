/*
 * Threads take posted functions from one mutex-guarded queue, oldest first, and sleep on its
 * condition variable while it is empty.
 */
#include "spreadsheet_engine/worker_pool.h"

#include <algorithm>
#include <thread>

namespace ombrix::spreadsheet_engine {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) {
    // An unknown core count is reported as 0; raising it to 1 keeps the subtraction from wrapping.
    // 4 cores give 3 threads, 1 gives 1.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    threads = std::clamp<std::size_t>(cores - 1, 1, 7);
  }
  for (std::size_t i = 0; i < threads; ++i) {
    if (threads_.start([queue = queue_] { run(*queue); })) ++size_;
  }
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(queue_->mutex);
    // Set under the lock, or a worker about to sleep could miss the wake.
    queue_->stopping = true;
  }
  queue_->wake.notify_all();
}

WorkPoster WorkerPool::poster() {
  return [queue = queue_](std::function<void()> work) {
    {
      std::lock_guard lock(queue->mutex);
      queue->work.push_back(std::move(work));
    }
    queue->wake.notify_one();
  };
}

void WorkerPool::run(Queue& queue) {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(queue.mutex);
      queue.wake.wait(lock, [&] { return queue.stopping || !queue.work.empty(); });
      // Tests the queue rather than the flag, so work left at shutdown still runs.
      if (queue.work.empty()) return;
      work = std::move(queue.work.front());
      queue.work.pop_front();
    }
    work();
  }
}

}  // namespace ombrix::spreadsheet_engine
