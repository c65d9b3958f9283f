#pragma once
// Threads with one owner. Each runs one piece of work that may block for a
// long time (a tunnel start waits for its client); the owner ends the work
// by its own means, then waits for the threads for a bounded time and joins
// them. A thread whose work ended is joined when the next one starts, so the
// group only holds work still running. Safe from any thread.
//
// The one rule for a join that times out: the owner tells its work to stop,
// the group waits up to its shutdown limit and joins every thread that
// ended. A thread still running then is never detached: it is kept,
// joinable, in one process-wide list until it ends (the next thread let go
// joins it) or the process exits. Such a thread outlives the group and its
// owner, so REQUIRES: work holds what it touches (by value or a shared
// handle), never its owner's members; work that does touch them (or a
// descriptor its owner lent it) is joined by the owner with join(), without
// a limit, before those members go.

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
  // running after it is kept in the process-wide list, and so is the
  // calling thread when it is one of the group's.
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
  // Waits for every thread, however long it takes, and joins it; the
  // calling thread, when it is one of the group's, is left to the group.
  void join();
  std::size_t running() const;

  // Threads of groups already gone that had not ended when they were let go
  // and were not joined since.
  static std::size_t outliving_count();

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
  // A thread let go, with the state whose mutex guards its end.
  struct Outliving {
    std::shared_ptr<State> state;
    std::shared_ptr<Entry> entry;
  };
  struct OutlivingList {
    std::mutex mutex;
    std::list<Outliving> threads;
  };
  static OutlivingList& outliving_list();

  // Takes the threads of ended work out of the list, with `state_->mutex` held.
  std::list<std::shared_ptr<Entry>> take_ended_locked();
  static void join_all(std::list<std::shared_ptr<Entry>>& ended);
  // Hands `entries`, still running, to the process-wide list.
  void let_go(std::list<std::shared_ptr<Entry>> entries);

  const std::chrono::milliseconds shutdown_limit_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ombrix
