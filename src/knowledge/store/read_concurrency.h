#pragma once
// How many searches the knowledge library serves at once: one per core the
// machine has (at least three, as on the smallest machines), each on its own
// thread with its own store connections. The stores' connection pools hold
// that many readers plus two for writers (an ingest and a rebuild), so a
// reader never waits for a connection another reader holds. Any thread.

#include <algorithm>
#include <cstddef>
#include <thread>

namespace ombrix::knowledge {

inline std::size_t knowledge_read_threads() {
  return std::max<std::size_t>(3, std::thread::hardware_concurrency());
}

inline std::size_t knowledge_store_connections() { return knowledge_read_threads() + 2; }

}  // namespace ombrix::knowledge
