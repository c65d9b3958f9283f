/*
 * Worker threads sleep on one condition variable, take closures first in, first out from a queue
 * under one mutex, and run them with the mutex released.
 */
#include "sheets_engine/worker_pool.h"

#include <algorithm>

namespace ombrix::sheets_engine {

WorkerPool::WorkerPool(std::size_t threads) {
  if (threads == 0) {
    // hardware_concurrency() may return 0, and without the floor of 1 the subtraction would wrap.
    // One core gives 1 thread, 16 give 7.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    threads = std::clamp<std::size_t>(cores - 1, 1, 7);
  }
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

WorkPoster WorkerPool::poster() {
  return [this](std::function<void()> work) { post(std::move(work)); };
}

void WorkerPool::post(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // An empty queue here means stopping_ is set.
      if (queue_.empty()) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace ombrix::sheets_engine
