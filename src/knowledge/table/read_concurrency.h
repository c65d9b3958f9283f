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

// The page cache, in KiB, that each of a pool's `connections` may fill when
// their caches together keep to `pool_budget_kib` (at least 256 KiB each,
// so a budget below 256 KiB a connection is exceeded). A warm cache per
// connection sized for a few connections, times one connection per core,
// came to a multiple of what the pool's reads need once a large library
// had filled them; the pages they drop stay in the system's page cache.
inline std::size_t page_cache_kib_per_connection(std::size_t pool_budget_kib, std::size_t connections) {
  return std::max<std::size_t>(256, pool_budget_kib / std::max<std::size_t>(1, connections));
}

}  // namespace ombrix::knowledge
