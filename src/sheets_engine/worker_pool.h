#pragma once
// The engine program's threads for work that splits into independent
// pieces (compressing a worksheet's blocks, parsing the sheets of one
// workbook). A caller hands pieces to run_in_parallel() with poster() and
// takes part itself, so a busy pool only slows a call, never stalls it.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "zip/parallel_work.h"

namespace ombrix::sheets_engine {

// Any thread may call poster() and post through it while the pool lives.
// The pool owns its threads and joins them on destruction, after the work
// already posted has run; the caller keeps the pool alive while a poster
// taken from it may still be called.
class WorkerPool {
 public:
  // `threads` 0 picks one fewer than the machine's cores, at most 7: a call
  // already runs on a thread of its own.
  explicit WorkerPool(std::size_t threads = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  WorkPoster poster();
  std::size_t size() const { return threads_.size(); }

 private:
  void post(std::function<void()> work);
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace ombrix::sheets_engine
