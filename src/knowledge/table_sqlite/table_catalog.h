#pragma once
// The store's catalogue of tables (store_catalog, with the counter that
// numbers tables and generations and the store's settings) and the SQL
// tables, indexes and triggers that hold one table's rows. Every function
// runs on the caller's connection inside the caller's transaction.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/table_sqlite/table_layout.h"
#include "storage/sqlite.h"

namespace ombrix::knowledge::sqlite_store {

Result<std::optional<TableInfo>, TableStoreError> find_table(sqlite::Connection& db, std::string_view name);
Result<TableInfo, TableStoreError> require_table(sqlite::Connection& db, std::string_view name);
// The next value of the store's counter, which numbers tables and generations.
Result<std::int64_t, TableStoreError> next_counter(sqlite::Connection& db);
// Rebuilds every full-text index from its rows when the stored tokenizer
// version differs from the current one, in one transaction with the new
// version, so a failed rebuild is tried again at the next open.
Status<TableStoreError> reindex_if_tokenizer_changed(sqlite::Connection& db);
// Gives the table a new generation and returns it.
Result<std::int64_t, TableStoreError> bump_generation(sqlite::Connection& db, const std::string& name);
// Records the table, or replaces its entry.
Status<TableStoreError> write_catalog(sqlite::Connection& db, const TableInfo& info);

// The row table of a table with its prefix indexes; its full-text index with
// the triggers that keep it; both dropped.
Status<TableStoreError> create_physical(sqlite::Connection& db, const TableInfo& info);
Status<TableStoreError> create_fts(sqlite::Connection& db, const TableInfo& info);
Status<TableStoreError> drop_physical(sqlite::Connection& db, const TableInfo& info);

}  // namespace ombrix::knowledge::sqlite_store
