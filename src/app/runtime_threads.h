#pragma once
// The asynchronous runtime's threads: one io_context served by a pool of
// threads for the runtime's tasks, and as many single-threaded io_contexts
// for the listeners' connections, so all the work of one request (reading,
// routing, the tool call, writing) stays on one thread instead of hopping
// between threads at every step. As many connection threads as the machine
// has cores, between two and eight; half as many task threads, between two
// and four: blocking work (command bodies, ingests, searches) runs on pools
// of its own, so the tasks only wait and wake.

#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/thread_group.h"

namespace ombrix::app {

// The application's connection thread count on this machine.
unsigned default_runtime_thread_count();
// Its task thread count.
unsigned default_task_thread_count();

class RuntimeThreads {
 public:
  explicit RuntimeThreads(unsigned connections = default_runtime_thread_count(),
                          unsigned tasks = default_task_thread_count());
  // Stops every io_context and joins every thread.
  ~RuntimeThreads();
  // The same, before the destructor, for owners whose other resources (the
  // blocking pool) must outlive every task these threads could still run.
  void join();
  RuntimeThreads(const RuntimeThreads&) = delete;
  RuntimeThreads& operator=(const RuntimeThreads&) = delete;

  // The runtime's tasks, timers and the command socket.
  boost::asio::io_context& context() { return shared_.context; }
  // One executor per connection thread, each run by that thread alone.
  std::vector<boost::asio::any_io_executor> connection_executors();

 private:
  struct Pool {
    explicit Pool(int concurrency_hint) : context(concurrency_hint), work(boost::asio::make_work_guard(context)) {}
    boost::asio::io_context context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    ThreadGroup threads;  // run the context above: joined, never timed
  };
  static void stop(Pool& pool);

  Pool shared_;
  std::vector<std::unique_ptr<Pool>> connections_;
};

}  // namespace ombrix::app
