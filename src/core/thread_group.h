#pragma once
// Threads with one owner. Each runs one piece of work that may block for a
// long time (a tunnel start waits for its client); the owner ends the work
// by its own means, then waits for the threads for a bounded time and joins
// them. A thread whose work ended is joined when the next one starts, so the
// group only holds work still running. Safe from any thread.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ombrix {

class ThreadGroup {
 public:
  // `shutdown_limit`: how long the destructor waits for work still running.
  explicit ThreadGroup(std::chrono::milliseconds shutdown_limit = std::chrono::seconds(10));
  // Refuses new work and waits up to the shutdown limit. A thread still
  // running after it is let go (it holds what it uses, never the group), and
  // so is the calling thread when it is one of the group's.
  ~ThreadGroup();
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Starts `work` on a thread of the group. The work's captures are
  // released before the thread counts as ended. False, and `work` is dropped
  // unrun, once the group is closed.
  bool start(std::function<void()> work);
  // Refuses new work from now on.
  void close();
  // Waits until every thread has ended or `deadline` passed, and joins the
  // ones that ended. True when none is left running.
  bool join_until(std::chrono::steady_clock::time_point deadline);
  std::size_t running() const;

 private:
  struct Entry {
    std::thread thread;
    bool ended = false;
  };
  struct State {
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::list<std::shared_ptr<Entry>> entries;
    bool closed = false;
  };
  // Takes the threads of ended work out of the list, with `state_->mutex` held.
  std::list<std::shared_ptr<Entry>> take_ended_locked();
  static void join_all(std::list<std::shared_ptr<Entry>>& ended);

  const std::chrono::milliseconds shutdown_limit_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrix
