#pragma once
// How the process's allocator keeps and returns memory. Applied by the
// program, and by the benchmarks that stand in for it, from the main thread
// before any other thread starts; the heap's free pages are then handed
// back at intervals by a task of the runtime until `stop` is cancelled.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/cancellation.h"

namespace ombrix::app {

void apply_allocator_policy();

// Runs on `timers` (the runtime's executor); each hand-back runs on
// `blocking`, as it walks and locks every arena.
boost::asio::awaitable<void> return_free_heap_periodically(boost::asio::any_io_executor blocking,
                                                           CancellationToken stop);

}  // namespace ombrix::app
