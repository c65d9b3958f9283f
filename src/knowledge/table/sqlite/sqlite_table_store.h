#pragma once
// The table store kept in one SQLite file ("tables.sqlite") inside its
// folder. Each table is a row table with typed columns (vectors as
// little-endian float BLOBs, text lists as JSON arrays), an indexed column
// holding the text before the first ':' of the first text column, and an
// FTS5 index with the store's own "simple" tokenizer (text_tokens.h) whose
// BM25 is the _score of full-text queries. Nearest-neighbour queries scan an
// in-memory copy of the table's vectors, cached per table: an append of this
// process extends it with the new rows, any other change builds a new copy
// beside the old one, which searches already running keep reading. There is
// no approximate index, so results are the exact top k. Every operation runs
// in one SQLite transaction; writers of one file in this process take turns.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"
#include "knowledge/table/read_concurrency.h"
#include "knowledge/table/table_store.h"

namespace ombrix::knowledge {

inline constexpr std::string_view kTableStoreFileName = "tables.sqlite";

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

// Opens (creating when missing) the store in `folder`, creating the folder.
Result<std::shared_ptr<StoreConnection>, TableStoreError> connect_table_store(
    const std::filesystem::path& folder, TableStoreOptions options = {});

}  // namespace ombrix::knowledge
