/*
 * Sizes the process's thread pools from the core count, builds them, and lends single threads to
 * local models against a shared atomic count. The budget is worked out first and the pools take
 * their sizes from it, so a share is changed in the budget and not at a pool.
 */
#include "app/process_threads.h"

#include <algorithm>
#include <thread>

#include "knowledge/table/read_concurrency.h"
#include "knowledge/vector_kernel/dense_kernel.h"

namespace ombrix::app {

namespace {

// A lane's single thread, counted against the budget while it lives.
class BudgetLane final : public inference::ModelLane {
 public:
  explicit BudgetLane(std::shared_ptr<std::atomic<std::size_t>> lent) : lent_(std::move(lent)) {}
  ~BudgetLane() override {
    // The thread ends before the count drops; the other way round a new lane could start while
    // this one still ran and exceed the share.
    thread_.join();
    lent_->fetch_sub(1);
  }
  boost::asio::thread_pool& thread() override { return thread_; }

 private:
  std::shared_ptr<std::atomic<std::size_t>> lent_;
  boost::asio::thread_pool thread_{1};
};

}  // namespace

std::size_t ThreadBudget::total() const {
  return connections + tasks + blocking + long_commands + knowledge_commands + knowledge_files + knowledge_library +
         updates + provider_requests + model_lanes + scan_workers + child_forks;
}

ThreadBudget thread_budget(unsigned cores) {
  // The system may report 0 cores; counting that as one also keeps cores - 1 below from wrapping
  // round. With 8 cores the shares are 8 connections, 4 tasks, 8 library, 8 blocking and 7 scan
  // workers.
  cores = std::max(1u, cores);
  ThreadBudget budget;
  budget.connections = std::clamp(cores, 2u, 8u);
  budget.tasks = std::clamp(cores / 2, 2u, 4u);
  // As many as the library serves searches at once (read_concurrency.h),
  // whose store connection pools are sized for that many readers.
  budget.knowledge_library = std::max<std::size_t>(3, cores);
  budget.blocking = std::max<std::size_t>(4, budget.knowledge_library);
  budget.scan_workers = cores - 1;
  return budget;
}

ThreadBudget machine_thread_budget() {
  ThreadBudget budget = thread_budget(std::thread::hardware_concurrency());
  // The stores size their connection pools from the same count.
  budget.knowledge_library = knowledge::knowledge_read_threads();
  // Derived from the library share, so it is worked out again after that share was replaced.
  budget.blocking = std::max<std::size_t>(4, budget.knowledge_library);
  return budget;
}

ProcessThreads::ProcessThreads(const ThreadBudget& budget)
    : budget_(budget),
      blocking_(budget.blocking),
      commands_(budget),
      knowledge_files_(budget.knowledge_files),
      knowledge_library_(budget.knowledge_library),
      updates_(budget.updates),
      provider_requests_(budget.provider_requests),
      scans_(std::make_shared<knowledge::ScanPool>(static_cast<unsigned>(budget.scan_workers + 1))),
      lanes_(std::make_shared<LaneCount>(budget.model_lanes)) {}

CommandPools::~CommandPools() { join(); }

void CommandPools::join() {
  long_work_.join();
  knowledge_.join();
}

// The command pools are not joined in this body: their own destructor does it when the members go.
ProcessThreads::~ProcessThreads() {
  knowledge_library_.stop();
  knowledge_library_.join();
  knowledge_files_.stop();
  knowledge_files_.join();
  updates_.join();
  provider_requests_.join();
  blocking_.join();
}

inference::ModelLanes ProcessThreads::model_lanes() {
  return [lanes = lanes_]() -> Result<std::unique_ptr<inference::ModelLane>, std::string> {
    std::size_t lent = lanes->lent.load();
    do {
      // A failed exchange reloads the count, so the limit is tested again before the next try and
      // two callers cannot both take the last share.
      if (lent >= lanes->limit)
        return make_err("no thread is left for another local model: " + std::to_string(lanes->limit) +
                        " are loaded");
    } while (!lanes->lent.compare_exchange_weak(lent, lent + 1));
    // The pointer aims at the counter but owns the whole LaneCount, which lets a lane return its
    // share after ProcessThreads has gone.
    return std::unique_ptr<inference::ModelLane>(
        new BudgetLane(std::shared_ptr<std::atomic<std::size_t>>(lanes, &lanes->lent)));
  };
}

}  // namespace ombrix::app
