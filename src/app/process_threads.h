#pragma once
// Every thread the desktop process runs for its work comes from here: the
// composition root makes the executors once, sized by one budget, and hands
// them to their users, which post to them and never make threads of their
// own. The sum has one bound, written below, so a machine's thread count is
// read off one table instead of being found by counting pools across the
// tree.
//
// The budget on a machine of C cores (C as the system reports it, at least
// one), with R = max(3, C) the searches the knowledge library serves at once:
//
//   runtime             clamp(C, 2, 8) connection threads
//                       + clamp(C / 2, 2, 4) task threads   (runtime_threads.h)
//   blocking            max(4, R)   command bodies, the command socket, the
//                                   start's file and database steps; a tool
//                                   call that searches waits here for it
//   long commands       2           log reads, exports
//   knowledge commands  4           dialogs, file copies, index rebuilds
//   knowledge files     2           digests, copies, downloads, store opening
//   knowledge library   R           ingests and searches
//   updates             2           update checks and downloads
//   provider requests   8           every provider client's transfers (the
//                                   engine's LLM, embedding, ranking and
//                                   document clients, connection tests):
//                                   one client at full width (8 in flight),
//                                   several share them
//   model lanes         4           one per local model loaded: an embedder
//                                   and a reranker, each with room for its
//                                   successor while it is replaced
//   scan workers        C - 1       the library's nearest-neighbour scans and
//                                   vector loads, beside the thread that asks
//                                   (one pool for every store the library
//                                   opens; started on the first parallel scan)
//   child forks         1           the thread that forks every child tied to
//                                   the process's life, while one of them runs
//                                   (platform/process.h makes it)
//
// total = runtime + max(4, R) + R + C + 22: 79 threads at 15 cores, 34 at
// one core. The pools are made here at their shares; lanes are lent on
// demand and counted against theirs. Threads outside it: the owned helper
// threads of single services (log writers, child readers, tunnel
// supervisors; each in a ThreadGroup), and the threads of the child
// processes.
//
// Pools are joined in the order their users need (see application.cpp):
// the blocking pool before the runtime threads stop, everything else when
// this object goes, after the shell and every managed state have gone.

#include <atomic>
#include <cstddef>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/thread_pool.hpp>

#include "inference/model_lane.h"

namespace ombrix::knowledge {
class ScanPool;
}

namespace ombrix::app {

// The shares of the table above on a machine of `cores` cores.
struct ThreadBudget {
  unsigned connections = 0;
  unsigned tasks = 0;
  std::size_t blocking = 0;
  std::size_t long_commands = 2;
  std::size_t knowledge_commands = 4;
  std::size_t knowledge_files = 2;
  std::size_t knowledge_library = 0;
  std::size_t updates = 2;
  std::size_t provider_requests = 8;
  std::size_t model_lanes = 4;
  std::size_t scan_workers = 0;
  std::size_t child_forks = 1;

  // The bound on the sum of every share.
  std::size_t total() const;
};

ThreadBudget thread_budget(unsigned cores);
// The budget of this machine.
ThreadBudget machine_thread_budget();

// The command dispatcher's pools of long work. Any thread may post to them.
class CommandPools {
 public:
  CommandPools(std::size_t long_work, std::size_t knowledge) : long_work_(long_work), knowledge_(knowledge) {}
  // The budget's shares.
  explicit CommandPools(const ThreadBudget& budget = machine_thread_budget())
      : CommandPools(budget.long_commands, budget.knowledge_commands) {}
  // Waits for the work already posted.
  ~CommandPools();
  // The same, ahead of the destructor: the composition root waits for the
  // command bodies still running before the shell and the runtime threads
  // they answer through go. Later work is not run.
  void join();
  CommandPools(const CommandPools&) = delete;
  CommandPools& operator=(const CommandPools&) = delete;

  boost::asio::any_io_executor long_work() { return long_work_.get_executor(); }
  boost::asio::any_io_executor knowledge() { return knowledge_.get_executor(); }

 private:
  boost::asio::thread_pool long_work_;
  boost::asio::thread_pool knowledge_;
};

// The executors of the table above but the runtime's threads, which
// RuntimeThreads runs with the budget's counts. Made once by the composition
// root before the shell; any thread may take an executor or a lane.
class ProcessThreads {
 public:
  explicit ProcessThreads(const ThreadBudget& budget = machine_thread_budget());
  // Stops the knowledge pools (queued work is dropped, as at shutdown nothing
  // waits for it) and joins every pool.
  ~ProcessThreads();
  ProcessThreads(const ProcessThreads&) = delete;
  ProcessThreads& operator=(const ProcessThreads&) = delete;

  const ThreadBudget& budget() const { return budget_; }

  boost::asio::any_io_executor blocking() { return blocking_.get_executor(); }
  // Waits for the blocking work already posted; later work is not run.
  void join_blocking() { blocking_.join(); }

  CommandPools& commands() { return commands_; }
  boost::asio::any_io_executor knowledge_files() { return knowledge_files_.get_executor(); }
  boost::asio::any_io_executor knowledge_library() { return knowledge_library_.get_executor(); }
  boost::asio::any_io_executor updates() { return updates_.get_executor(); }
  boost::asio::any_io_executor provider_requests() { return provider_requests_.get_executor(); }
  // The scan pool, made with the budget's workers; its holders share it and
  // the last one joins it.
  std::shared_ptr<knowledge::ScanPool> scans() { return scans_; }

  // Lends a thread per local model, up to the budget's share at once; past
  // it the load is refused. The lanes outlive this object safely: each
  // keeps what it returns its share to.
  inference::ModelLanes model_lanes();
  // Lanes lent now.
  std::size_t lanes_lent() const { return lanes_->lent.load(); }

 private:
  struct LaneCount {
    explicit LaneCount(std::size_t limit) : limit(limit) {}
    const std::size_t limit;
    std::atomic<std::size_t> lent{0};
  };

  const ThreadBudget budget_;
  boost::asio::thread_pool blocking_;
  CommandPools commands_;
  boost::asio::thread_pool knowledge_files_;
  boost::asio::thread_pool knowledge_library_;
  boost::asio::thread_pool updates_;
  boost::asio::thread_pool provider_requests_;
  std::shared_ptr<knowledge::ScanPool> scans_;
  std::shared_ptr<LaneCount> lanes_;
};

}  // namespace ombrix::app
