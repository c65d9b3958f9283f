#pragma once
// How a SQLite table store is opened and how many connections it keeps:
// what the store and the state it shares between its tables both read.

#include <cstddef>
#include <memory>

#include "knowledge/table/read_concurrency.h"

namespace ombrix::knowledge {

// Connections one store keeps open at most (see knowledge_store_connections);
// an operation beyond them waits for one to come free. Each maps the file
// and holds its own page cache, and is opened only when no idle one is left.
inline std::size_t max_table_store_connections() { return knowledge_store_connections(); }

class ScanPool;

struct TableStoreOptions {
  // Threads of a nearest-neighbour scan in a pool of the store's own (see
  // scan_pool); 0: one per core.
  unsigned scan_threads = 0;
  // Search filters run over the in-memory columns; off, SQLite evaluates
  // them (both give the same rows; tests compare them).
  bool memory_filters = true;
  // How long a write waits for another process's write transaction. Writers
  // of this process take turns without a limit.
  int busy_timeout_ms = 5000;
  // A limited full-text query scores only the rows that can still enter the
  // limit; off, every matching row is scored (both give the same rows and
  // scores; tests compare them).
  bool bounded_full_text = true;
  // What the page caches of the store's pooled connections may hold
  // together, KiB (see page_cache_kib_per_connection).
  std::size_t page_cache_budget_kib = std::size_t{32} << 10;
  // The threads of the store's nearest-neighbour scans and parallel loads,
  // shared with whoever else holds them (the process makes one for all its
  // stores, so its thread bound holds however many are open). None: the
  // store makes a pool of its own of `scan_threads`.
  std::shared_ptr<ScanPool> scan_pool;
};

}  // namespace ombrix::knowledge
