#pragma once
// How a table of the store lies in SQLite: the storage kind and SQL name of
// each column, its one vector column, the prefix column and the full-text
// columns, and the names of the SQL tables that hold one table's rows.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/table/columnar.h"
#include "knowledge/table/filter_expr.h"

namespace ombrix::knowledge::sqlite_store {

static_assert(std::endian::native == std::endian::little,
              "vectors are stored as little-endian floats by copying memory");

// Distances to a vector holding NaN or an infinity are not numbers, and would
// rank such a row or query anywhere.
bool all_finite(const float* values, std::size_t count);

// The schema as the catalogue stores it, and back.
Result<std::string, TableStoreError> schema_to_text(const Schema& schema);
Result<Schema, TableStoreError> schema_from_text(std::string_view text);

enum class StorageKind { Text, Integer, Boolean, Vector, TextList };

struct Layout {
  Schema schema;
  std::vector<StorageKind> kinds;
  std::vector<std::string> sql_names;       // c0, c1, ...
  std::optional<std::size_t> vector_field;  // the one vector column
  std::size_t dimension = 0;
  std::optional<std::size_t> prefix_field;  // the first field, when it is text
  std::vector<std::string> fts_columns;     // schema names
};

Result<Layout, TableStoreError> make_layout(const Schema& schema);
Status<TableStoreError> set_fts_columns(Layout& layout, const std::vector<std::string>& columns);
SqlColumnMap column_map(const Layout& layout);
// The layout with its vector column left out (the same layout without
// one); reads with it skip the stored vectors.
Layout without_vector(const Layout& layout);
// The SQL names of the layout's columns, comma-separated.
std::string column_list(const Layout& layout);
// The text before the first ':' of a key; absent without one.
std::optional<std::string_view> key_prefix(std::string_view key);

// A table as the catalogue records it.

struct TableInfo {
  std::string name;
  std::int64_t table_id = 0;
  std::int64_t generation = 0;
  Layout layout;

  std::string rows() const { return "t" + std::to_string(table_id) + "_rows"; }
  std::string fts() const { return "t" + std::to_string(table_id) + "_fts"; }
  std::string prefix() const { return "t" + std::to_string(table_id) + "_"; }
  std::string column_list() const { return sqlite_store::column_list(layout); }
};

}  // namespace ombrix::knowledge::sqlite_store
