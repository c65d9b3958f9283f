/*
 * Reads a table's rows out of SQLite into the form searches use: vectors go straight into the
 * cached table's segments, while rowids and filterable columns are collected in a LoadedRows for
 * the caller to add. load_rows does this for one rowid range on one connection.
 * load_rows_in_parallel first has each part check the generation and count its rows, turns the
 * counts into starting positions, then runs load_rows for the parts side by side and joins their
 * columns in order. An empty optional from it means no row was loaded and the caller must use
 * load_rows.
 */
#include "knowledge/table_sqlite/table_loader.h"

#include <sqlite3.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <utility>

#include "core/heap_trim.h"
#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/table_rows.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

// Vectors are left out because they live in the cached table's segments, not among its columns.
// Text is kept unless it is full-text indexed.
bool kept_in_memory(const Layout& layout, std::size_t field) {
  switch (layout.kinds[field]) {
    case StorageKind::Vector: return false;
    case StorageKind::Text: {
      const auto& name = layout.schema.fields[field].name;
      return std::find(layout.fts_columns.begin(), layout.fts_columns.end(), name) == layout.fts_columns.end();
    }
    default: return true;
  }
}

// The field slots are indexed like the layout's fields, so a column that is not kept still has its
// slot, left as resize made it.
MemoryColumns empty_memory_columns(const Layout& layout) {
  MemoryColumns columns;
  columns.fields.resize(layout.kinds.size());
  for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
    if (!kept_in_memory(layout, j)) continue;
    switch (layout.kinds[j]) {
      case StorageKind::Text: columns.fields[j] = MemoryTextColumn{}; break;
      case StorageKind::Integer:
      case StorageKind::Boolean: columns.fields[j] = MemoryIntColumn{}; break;
      case StorageKind::TextList: columns.fields[j] = MemoryListColumn{}; break;
      case StorageKind::Vector: break;
    }
  }
  // The prefix entries are built from the key text while it is loaded, so they exist only when the
  // key column itself is kept in memory.
  if (layout.prefix_field && kept_in_memory(layout, *layout.prefix_field)) columns.prefix_field = layout.prefix_field;
  return columns;
}

// A read-only connection of its own for one loading thread, inside a read
// transaction until it closes.
Result<sqlite::Connection, TableStoreError> open_loader_connection(const std::filesystem::path& path) {
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly, std::chrono::milliseconds{0});
  if (!connection) return make_err(prefixed("cannot open the table for loading: ", from_sqlite(std::move(connection).error())));
  // A plain BEGIN takes no snapshot yet; the connection's first read does, and the reads after it
  // see that same state. The mmap size is an upper limit of 4 GiB.
  if (auto configured = connection->exec("PRAGMA mmap_size=4294967296; BEGIN;"); !configured) {
    return sqlite_err(std::move(configured).error());
  }
  return std::move(connection).value();
}

// Both values are bound every time, so the statement must contain ?1 and ?2 even when it needs
// neither. A statement that yields no row gives 0.
Result<std::int64_t, TableStoreError> single_integer(sqlite::Connection& db, const std::string& sql, std::int64_t a, std::int64_t b) {
  auto stmt = db.prepare(sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_int64(1, a); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_int64(2, b); !bound) return sqlite_err(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  return *row ? stmt->column_int64(0) : 0;
}

// Below this many rows one thread loads a table as fast as several.
constexpr std::int64_t kParallelLoadRows = 4096;

}  // namespace

Result<LoadedRows, TableStoreError> load_rows(sqlite::Connection& db, const TableInfo& info, CachedTable& cache, std::size_t first,
                                          std::optional<std::int64_t> after_rowid,
                                          std::optional<std::int64_t> up_to_rowid) {
  const Layout& layout = info.layout;
  LoadedRows loaded;
  loaded.columns = empty_memory_columns(layout);
  MemoryColumns& columns = loaded.columns;
  std::string sql = "SELECT rowid";
  std::vector<std::pair<std::size_t, int>> kept;  // field, statement column
  for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
    if (layout.vector_field == j || kept_in_memory(layout, j)) {
      sql += ", " + layout.sql_names[j];
      // Statement column 0 is the rowid, so kept columns count from 1 and skip the fields left
      // out. With c0 text, c1 full-text and c2 the vector, the statement reads rowid, c0, c2 and
      // kept holds (0, 1) and (2, 2).
      kept.emplace_back(j, static_cast<int>(kept.size()) + 1);
    }
  }
  sql += " FROM " + info.rows() + " WHERE rowid > ?1";
  // ?2 is in the statement only when there is an upper bound, and is bound below under the same
  // condition.
  if (up_to_rowid) sql += " AND rowid <= ?2";
  // Positions are handed out in reading order, and DenseView::position_of does a binary search on
  // the rowids, so they must come in ascending order.
  auto stmt = db.prepare(sql + " ORDER BY rowid");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_int64(1, after_rowid.value_or(INT64_MIN)); !bound) return sqlite_err(std::move(bound).error());
  if (up_to_rowid) {
    if (auto bound = stmt->bind_int64(2, *up_to_rowid); !bound) return sqlite_err(std::move(bound).error());
  }
  const std::size_t bytes = layout.dimension * sizeof(float);
  while (true) {
    auto row = stmt->step();
    if (!row) return sqlite_err(std::move(row).error());
    if (!*row) break;
    const std::size_t position = first + loaded.rowids.size();
    if (position >= UINT32_MAX) return store_err(TableStoreError::Kind::Data, "table has too many rows for a vector scan");
    loaded.rowids.push_back(stmt->column_int64(0));
    // Each kept column other than the vector gains one entry for this row, which keeps entry i of
    // every column in step with rowids[i].
    for (const auto& [field, column] : kept) {
      auto& slot = columns.fields[field];
      if (layout.vector_field == field) {
        const auto stored = stmt->column_blob_view(column);
        // store_row is given no length, so a blob of another size has to be refused before it is
        // called.
        if (stored.size() != bytes) return store_err(TableStoreError::Kind::Data, "stored vector has the wrong length");
        // When one thread loads, this makes room as rows arrive. In a parallel load the whole
        // total is reserved beforehand, and position + 1 stays within it as long as the part holds
        // the rows it counted.
        if (auto reserved = cache.vectors.reserve(position + 1); !reserved) return make_err(std::move(reserved).error());
        cache.vectors.store_row(position, stored.data());
      } else if (auto* text = std::get_if<MemoryTextColumn>(&slot)) {
        const auto value = stmt->column_text_view(column);
        text->ids.push_back(text->dictionary.intern(value));
        if (layout.prefix_field == field) {
          const auto prefix = key_prefix(value);
          // A key without a ':' still gets an entry, kNoPrefix, so the prefix ids stay aligned
          // with the rows.
          columns.prefix.ids.push_back(prefix ? columns.prefix.dictionary.intern(*prefix) : kNoPrefix);
        }
      } else if (auto* integers = std::get_if<MemoryIntColumn>(&slot)) {
        integers->values.push_back(stmt->column_int64(column));
      } else if (auto* list = std::get_if<MemoryListColumn>(&slot)) {
        auto items = parse_text_list(stmt->column_text_view(column));
        if (!items) return make_err(std::move(items).error());
        for (const auto& item : *items) list->items.push_back(list->dictionary.intern(item));
        // The offset marks where this row's items end. Rows holding two items, none and one push
        // 2, 2 and 3, so an empty list repeats the offset before it.
        list->offsets.push_back(static_cast<std::uint32_t>(list->items.size()));
      }
    }
  }
  return loaded;
}

Result<std::optional<LoadedRows>, TableStoreError> load_rows_in_parallel(sqlite::Connection& db, const TableInfo& info,
                                                                      CachedTable& cache, ScanPool& pool) {
  const unsigned threads = std::min(8u, std::max(1u, pool.threads()));
  if (threads < 2) return std::optional<LoadedRows>{};
  auto lowest = single_integer(db, "SELECT coalesce(min(rowid), 0) FROM " + info.rows() + " WHERE ?1 = ?2", 0, 0);
  if (!lowest) return make_err(std::move(lowest).error());
  auto highest = single_integer(db, "SELECT coalesce(max(rowid), 0) FROM " + info.rows() + " WHERE ?1 = ?2", 0, 0);
  if (!highest) return make_err(std::move(highest).error());
  // This compares the span of rowids, not a row count. Rowids 1 to 4096 differ by 4095 and are
  // left to the caller, 1 to 4097 are loaded in parts, and an empty table gives 0 for both ends.
  if (*highest - *lowest < kParallelLoadRows) return std::optional<LoadedRows>{};
  const char* path = sqlite3_db_filename(db.raw(), "main");
  // An in-memory or temporary database has no file name, so no second connection could open it.
  if (path == nullptr || *path == '\0') return std::optional<LoadedRows>{};

  // Part p holds the rowids in (bounds[p], bounds[p + 1]].
  std::vector<std::int64_t> bounds(threads + 1);
  const std::int64_t span = *highest - *lowest + 1;
  bounds[0] = *lowest - 1;
  // Dividing first keeps span * p from overflowing, and the remainder term spreads what is left
  // over. Rowids 1 to 5002 on four threads give the bounds 0, 1250, 2501, 3751 and 5002; the last
  // one is always the highest rowid.
  for (unsigned p = 1; p <= threads; ++p) bounds[p] = *lowest - 1 + span / threads * p + span % threads * p / threads;
  std::vector<sqlite::Connection> connections;
  for (unsigned p = 0; p < threads; ++p) {
    auto connection = open_loader_connection(path);
    if (!connection) return make_err(std::move(connection).error());
    connections.push_back(std::move(connection).value());
  }
  std::vector<std::int64_t> counts(threads, 0);
  // Each part writes only its own slot here and in counts, so neither needs a lock.
  std::vector<std::optional<TableStoreError>> failures(threads);
  // Runs `work` for every part, side by side on the pool; the first
  // failure, if any.
  const auto run_parts = [&](auto&& work) -> std::optional<TableStoreError> {
    pool.run(threads, [&](std::size_t p) { work(static_cast<unsigned>(p)); });
    for (auto& failure : failures) {
      if (failure) return failure;
    }
    return std::nullopt;
  };
  bool same_generation = true;
  std::mutex generation_mutex;
  const auto counted = run_parts([&](unsigned p) {
    sqlite::Connection& part_db = connections[p];
    // As the first read of the part's transaction, this fixes the snapshot that its count and its
    // later load both use.
    auto generation = part_db.prepare("SELECT generation FROM store_catalog WHERE name = ?");
    if (!generation) {
      failures[p] = from_sqlite(std::move(generation).error());
      return;
    }
    auto bound = generation->bind_text_view(1, info.name);
    auto found = bound ? generation->step() : Result<bool, sqlite::Error>(false);
    // A missing catalogue row or a failed lookup counts as a changed generation, so the caller
    // falls back to loading the rows itself instead of getting an error.
    if (!found || !*found || generation->column_int64(0) != info.generation) {
      std::lock_guard lock(generation_mutex);
      same_generation = false;
      return;
    }
    // Rowids may have gaps, so the width of a range does not tell how many rows it holds.
    auto count = single_integer(part_db, "SELECT count(*) FROM " + info.rows() + " WHERE rowid > ?1 AND rowid <= ?2",
                                bounds[p], bounds[p + 1]);
    if (!count) {
      failures[p] = std::move(count).error();
      return;
    }
    counts[p] = *count;
  });
  if (counted) return make_err(*counted);
  if (!same_generation) return std::optional<LoadedRows>{};

  std::vector<std::size_t> firsts(threads, 0);
  std::size_t total = 0;
  for (unsigned p = 0; p < threads; ++p) {
    // A part starts where the rows of the parts before it end: counts of 3, 0 and 5 give the
    // starts 0, 3 and 3 and a total of 8.
    firsts[p] = total;
    total += static_cast<std::size_t>(counts[p]);
  }
  if (total >= UINT32_MAX) return store_err(TableStoreError::Kind::Data, "table has too many rows for a vector scan");
  // Reserved whole before the parts start: each part then only writes the
  // rows of its own positions.
  if (auto reserved = cache.vectors.reserve(total); !reserved) return make_err(std::move(reserved).error());
  std::vector<std::optional<LoadedRows>> parts(threads);
  const auto loaded = run_parts([&](unsigned p) {
    auto part = load_rows(connections[p], info, cache, firsts[p], bounds[p], bounds[p + 1]);
    if (!part) {
      failures[p] = std::move(part).error();
    } else if (part->rowids.size() != static_cast<std::size_t>(counts[p])) {
      failures[p] = TableStoreError{TableStoreError::Kind::Data, "the table changed while it was loaded"};
    } else {
      parts[p] = std::move(part).value();
    }
  });
  if (loaded) return make_err(*loaded);
  // Reached only when no part failed, so every entry of parts holds a value. Joining in part order
  // keeps the rowids ascending.
  LoadedRows all = std::move(*parts[0]);
  all.rowids.reserve(total);
  for (unsigned p = 1; p < threads; ++p) all.rowids.insert(all.rowids.end(), parts[p]->rowids.begin(), parts[p]->rowids.end());
  // The parts' columns join field by field, the fields side by side.
  pool.run(all.columns.fields.size() + 1, [&](std::size_t field) {
    // Each job appends to a different field, and takes the parts in the same order as the rowids
    // above so that entries and rowids still match.
    for (unsigned p = 1; p < threads; ++p) append_memory_column(all.columns, parts[p]->columns, field);
  });
  parts.clear();
  // The parts were built in the loading threads' own heaps; what they freed
  // goes back to the system rather than staying resident for the process.
  release_free_heap();
  return std::optional<LoadedRows>(std::move(all));
}

}  // namespace ombrix::knowledge::sqlite_store
