#pragma once
// A checked filter as the SQL condition of a statement over a table's rows.

#include <string>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/table/filter_expr.h"
#include "storage/sqlite.h"
#include "knowledge/table_sqlite/table_layout.h"

namespace ombrix::knowledge::sqlite_store {

struct RowFilter {
  const FilterNode* node;
  const Schema* schema;
};

// Registers the row-by-row filter function with a connection. Every
// connection the store opens calls it once.
Status<TableStoreError> register_row_filter(sqlite::Connection& db);

// A filter as an SQL condition with the values to bind.
struct BoundFilter {
  std::string where;
  std::vector<SqlValue> values;
  RowFilter row_filter{nullptr, nullptr};  // set when the condition calls the row filter

  Status<TableStoreError> bind(sqlite::Statement& stmt);
};

// The SQL condition of a checked filter. `node` must outlive the statement.
Result<BoundFilter, TableStoreError> filter_sql(sqlite::Connection& db, const FilterNode& node, const TableInfo& info);

}  // namespace ombrix::knowledge::sqlite_store
