/*
 * Starts every io_context thread in the constructor and takes them down through one stop routine,
 * connection pools first and the shared task pool last.
 */
#include "app/runtime_threads.h"

#include <algorithm>

namespace ombrix::app {

namespace asio = boost::asio;

// A count of 0, meaning unknown, becomes 2; 16 becomes 8.
unsigned default_runtime_thread_count() { return std::clamp(std::thread::hardware_concurrency(), 2u, 8u); }

unsigned default_task_thread_count() { return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u); }

RuntimeThreads::RuntimeThreads(unsigned connections, unsigned tasks) : shared_(static_cast<int>(tasks)) {
  for (unsigned i = 0; i < tasks; ++i) shared_.threads.start([this] { shared_.context.run(); });
  for (unsigned i = 0; i < connections; ++i) {
    // A hint of one: the context never has to hand work to another thread.
    auto& pool = connections_.emplace_back(std::make_unique<Pool>(1));
    // The captured pointer stays valid while the vector grows, because each Pool sits behind its
    // own unique_ptr.
    pool->threads.start([context = &pool->context] { context->run(); });
  }
}

RuntimeThreads::~RuntimeThreads() { join(); }

void RuntimeThreads::join() {
  for (auto& pool : connections_) stop(*pool);
  stop(shared_);
}

void RuntimeThreads::stop(Pool& pool) {
  pool.work.reset();
  // Without this, join could wait on unfinished work; handlers still queued are not run.
  pool.context.stop();
  pool.threads.join();
}

std::vector<asio::any_io_executor> RuntimeThreads::connection_executors() {
  std::vector<asio::any_io_executor> executors;
  for (auto& pool : connections_) executors.push_back(pool->context.get_executor());
  return executors;
}

}  // namespace ombrix::app
