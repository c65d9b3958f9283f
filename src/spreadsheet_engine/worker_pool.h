#pragma once
// The engine program's threads for work that splits into independent
// pieces (compressing a worksheet's runs of rows, parsing the sheets of one
// workbook, evaluating formulas). A caller hands pieces to
// run_in_parallel() with poster() and takes part itself, so a busy pool
// only slows a call, never stalls it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "core/thread_group.h"
#include "zip/parallel_work.h"

namespace ombrix::spreadsheet_engine {

// Any thread may call poster() and post through it while the pool lives.
// The pool's threads are owned by its ThreadGroup and touch only the
// queue, which they share: on destruction the work already posted runs,
// then the group waits for its threads for its shutdown limit and joins
// them. The caller keeps the pool alive while a poster taken from it may
// still be called, and keeps what posted work borrows alive until that
// work has run (run_in_parallel() does both).
class WorkerPool {
 public:
  // `threads` 0 picks one fewer than the machine's cores, at most 7: a call
  // already runs on a thread of its own.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  WorkPoster poster();
  std::size_t size() const { return size_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> work;
    bool stopping = false;
  };
  static void run(Queue& queue);

  const std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
  std::size_t size_ = 0;
  // Last, so that it is destroyed, waiting for the threads, first.
  ThreadGroup threads_;
};

}  // namespace ombrix::spreadsheet_engine
