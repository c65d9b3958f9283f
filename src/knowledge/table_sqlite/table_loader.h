#pragma once
// The in-memory copy of a table that nearest-neighbour scans and in-memory
// filters read, and the loading of a table's rows into it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/vector_kernel/dense_kernel.h"
#include "knowledge/table/kernel_blocks.h"
#include "knowledge/table_sqlite/memory_filter.h"
#include "knowledge/table_sqlite/table_layout.h"
#include "knowledge/vector_kernel/vector_segments.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge::sqlite_store {

// One table's rows as the search legs read them: the vectors and the
// filterable columns (all but the full-text indexed ones), position i of each
// being the row with the i-th smallest rowid. Appends extend it in place: new
// rows go after the rows a concurrent search may be reading, and a search
// reads only the rows of the generation it was given. Only the one builder of
// the store writes to it.
struct CachedTable {
  CachedTable(std::int64_t id, std::size_t dimension) : table_id(id), vectors(dimension) {}

  const std::int64_t table_id;
  VectorSegments vectors;
  // Searches hold it shared while they read the columns below; an append
  // holds it alone while it adds their rows, which may move them.
  mutable std::shared_mutex columns_mutex;
  KernelBlockVector<std::int64_t> rowids;  // ascending
  MemoryColumns columns;
};

// What one search reads: the first `rows` rows of a cached table.
struct DenseView {
  std::shared_ptr<const CachedTable> table;
  std::int64_t generation = 0;
  std::size_t rows = 0;
  std::shared_ptr<const std::vector<const std::byte*>> segments;

  MatrixRows matrix() const {
    return MatrixRows{segments->data(), table->vectors.segment_shift(), table->vectors.dim()};
  }
  // The position of a rowid among the view's rows; the caller holds the
  // columns lock.
  std::optional<std::size_t> position_of(std::int64_t rowid) const {
    const auto end = table->rowids.begin() + static_cast<std::ptrdiff_t>(rows);
    const auto it = std::lower_bound(table->rowids.begin(), end, rowid);
    if (it == end || *it != rowid) return std::nullopt;
    return static_cast<std::size_t>(it - table->rowids.begin());
  }
};

// Rows read from the table: their vectors already stored in the cached
// table's segments, the rest still to be added to its columns.
struct LoadedRows {
  KernelBlockVector<std::int64_t> rowids;
  MemoryColumns columns;
};

// Reads the rows after `after_rowid` (every row when absent) in rowid order,
// storing their vectors from position `first` of the cached table on. Those
// positions lie beyond every row a search reads, so searches may run meanwhile.
Result<LoadedRows, TableStoreError> load_rows(sqlite::Connection& db, const TableInfo& info, CachedTable& cache, std::size_t first,
                                          std::optional<std::int64_t> after_rowid,
                                          std::optional<std::int64_t> up_to_rowid = std::nullopt);

// Every row of a table, its rowid range cut into parts loaded side by side
// on `pool` (as many as it has threads, at most eight), each on a read
// connection of its own. Those connections must read the very generation
// `db` reads; when a write came between, nothing is returned and the caller
// loads the rows itself.
Result<std::optional<LoadedRows>, TableStoreError> load_rows_in_parallel(sqlite::Connection& db, const TableInfo& info,
                                                                      CachedTable& cache, ScanPool& pool);

}  // namespace ombrix::knowledge::sqlite_store
