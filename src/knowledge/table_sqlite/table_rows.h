#pragma once
// A table's rows in their SQL form: written from a record batch, read back
// into record batches, and the JSON text a text-list column is stored as.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/columnar.h"
#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/table_layout.h"

namespace ombrix::knowledge::sqlite_store {

// Minimal reader of the JSON string arrays the store writes for text lists.
Result<std::vector<std::string>, TableStoreError> parse_text_list(std::string_view json);

// Inserts the batch's rows, whose schema must be the table's.
Status<TableStoreError> insert_rows(sqlite::Connection& db, const TableInfo& info, const RecordBatch& batch);

// Collects rows read by a statement into record batches of the layout's
// schema, with an optional float column `extra` after the stored ones.
class BatchAssembler {
 public:
  BatchAssembler(const Layout& layout, std::optional<std::string> extra);

  // Reads the stored columns starting at statement column `first`.
  Status<TableStoreError> add(const sqlite::Statement& stmt, int first, float extra = 0.0f);

  std::size_t rows() const { return rows_; }

  // The rows added since the last batch; starts the next one.
  Result<RecordBatch, TableStoreError> finish();

 private:
  const Layout* layout_;
  std::optional<std::string> extra_;
  std::vector<Utf8Builder> text_;
  std::vector<std::vector<std::int32_t>> ints_;
  std::vector<std::vector<std::uint8_t>> bools_;
  std::vector<float> vector_values_;
  std::vector<std::vector<std::int32_t>> list_offsets_;
  std::vector<Utf8Builder> list_items_;
  std::vector<float> extra_values_;
  std::size_t rows_ = 0;
};

}  // namespace ombrix::knowledge::sqlite_store
