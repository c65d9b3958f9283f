#pragma once
// The embedded table store as the knowledge stores use it: named tables of
// columnar rows, each with at most one vector column and an optional
// full-text index, answering nearest-neighbour, full-text and plain filtered
// queries as streams of record batches. These are interfaces so that tests can
// put a fault-injecting layer between the knowledge stores and the real store
// (sqlite_table_store.h). Failures are TableStoreErrors: a kind and a text.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/columnar.h"
#include "knowledge/table/table_store_error.h"
#include "knowledge/table/key_prefix_set.h"

namespace ombrix::knowledge {

// Result column of a nearest-neighbour query: squared Euclidean distance.
inline constexpr std::string_view kDistanceColumn = "_distance";
// Result column of a full-text query: BM25 relevance, higher is better.
inline constexpr std::string_view kScoreColumn = "_score";

// A stream of result batches; next() gives no batch at the end.
class BatchReader {
 public:
  virtual ~BatchReader() = default;
  virtual Result<std::optional<RecordBatch>, TableStoreError> next() = 0;
};

struct FullTextSearch {
  std::string text;                  // taken as words, never as query syntax
  std::vector<std::string> columns;  // empty: every indexed column
};

struct TableQuery {
  std::optional<std::vector<float>> nearest_to;  // a nearest-neighbour query
  std::optional<FullTextSearch> full_text;       // a full-text query
  std::string filter;                            // see filter_expr.h; empty: all rows
  // Absent: no restriction; otherwise only rows whose key prefix is in the
  // set (a table without a text key column refuses the query).
  std::shared_ptr<const KeyPrefixSet> key_prefixes;
  std::optional<std::size_t> limit;              // absent: no limit
  // Leaves the vector column out of the answer (its schema lacks it): a
  // caller that only reads the other columns spares reading each row's
  // vector, which SQLite copies out of its overflow pages.
  bool without_vector = false;
};

class StoreTable {
 public:
  virtual ~StoreTable() = default;

  virtual const std::string& name() const = 0;
  // The table's current schema.
  virtual Result<Schema, TableStoreError> schema() = 0;
  // Fails when the vector cannot be a nearest-neighbour target of this table
  // (the table has no vector column, or the widths differ).
  virtual Status<TableStoreError> check_vector(const std::vector<float>& vector) = 0;
  // Fails when a full-text restriction names a column that is not indexed.
  virtual Status<TableStoreError> check_fts_columns(const std::vector<std::string>& columns) = 0;
  // Runs a query. Nearest-neighbour results are nearest first and carry
  // _distance; full-text results are most relevant first and carry _score;
  // plain results come in insertion order. Every stored column is returned,
  // except the vector column of a nearest-neighbour or full-text query
  // `without_vector`.
  virtual Result<std::unique_ptr<BatchReader>, TableStoreError> execute(const TableQuery& query) = 0;
  // Runs the queries against one snapshot of the table: a write committed
  // meanwhile is seen by none of them or, in a later call, by all. Each query
  // answers or fails on its own; the whole call fails when the table cannot
  // be read at all.
  virtual Result<std::vector<Result<std::unique_ptr<BatchReader>, TableStoreError>>, TableStoreError> execute_together(
      const std::vector<TableQuery>& queries) = 0;
  // Appends the rows of a batch whose schema equals the table's, as one
  // operation.
  virtual Status<TableStoreError> append(const RecordBatch& batch) = 0;
  // Deletes the rows matching a filter, as one operation; none is a success.
  virtual Status<TableStoreError> delete_rows(std::string_view filter) = 0;
  // Reads the table's vectors into the memory that nearest-neighbour
  // queries scan, which the first such query would otherwise do; a table
  // without a vector column reads nothing.
  virtual Status<TableStoreError> load_vectors() = 0;
};

// A failure of a table creation, with the step that failed. The creation is
// one operation: after any failure the table is as it was before.
struct CreateTableError {
  enum class Step { Table, Index };
  Step step = Step::Table;
  TableStoreError error;
};

class StoreConnection {
 public:
  virtual ~StoreConnection() = default;

  virtual Result<std::vector<std::string>, TableStoreError> table_names() = 0;
  // Creates an empty table with a full-text index on `fts_columns` (none when
  // empty); fails when a table of that name exists.
  virtual Result<std::shared_ptr<StoreTable>, CreateTableError> create_table(
      std::string_view name, const Schema& schema, const std::vector<std::string>& fts_columns) = 0;
  // Replaces the table's rows and schema by the batch's (creating the table
  // when it is missing), with a new full-text index on `fts_columns`. Readers
  // see the old table or the new one, never a mixture.
  virtual Result<std::shared_ptr<StoreTable>, CreateTableError> overwrite_table(
      std::string_view name, const RecordBatch& batch, const std::vector<std::string>& fts_columns) = 0;
  virtual Result<std::shared_ptr<StoreTable>, TableStoreError> open_table(std::string_view name) = 0;
};

// A reader over batches already in memory.
class VectorBatchReader final : public BatchReader {
 public:
  explicit VectorBatchReader(std::vector<RecordBatch> batches) : batches_(std::move(batches)) {}
  Result<std::optional<RecordBatch>, TableStoreError> next() override {
    if (next_ >= batches_.size()) return std::optional<RecordBatch>();
    return std::optional<RecordBatch>(std::move(batches_[next_++]));
  }

 private:
  std::vector<RecordBatch> batches_;
  std::size_t next_ = 0;
};

}  // namespace ombrix::knowledge
