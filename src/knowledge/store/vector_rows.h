#pragma once
// The rows of the knowledge vector table: the row record, the table's schema,
// the record batch built from rows, and the reading of rows back from result
// batches.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/columnar.h"

namespace ombrix::knowledge {

// The word that names the vector store at the head of its messages: lower case
// in result-column messages and warnings, capitalised in operation messages.
inline constexpr std::string_view kStoreWordLower = "vectorstore";
inline constexpr std::string_view kStoreWord = "Vectorstore";

struct VectorRow {
  std::string chunk_id;
  std::string filename;
  std::string text;
  std::int32_t chunk_level = 0;
  std::string parent_chunk_id;
  std::vector<float> dense_vector;
  std::string platform;
  std::string source;
  std::vector<std::string> tags;
  std::string org_id;
  std::string user_id;
  bool is_public = false;
  // BM25 term weights of the chunk; kept by the sparse index, never a column.
  std::map<std::uint32_t, float> sparse_vector;
};

// chunk_id, filename, text (Utf8), chunk_level (Int32), parent_chunk_id
// (Utf8), dense_vector (FixedSizeList of `dimension` Float32 items named
// "item", nullable), platform, source (Utf8), tags (List of Utf8 items named
// "item", nullable), org_id, user_id (Utf8), is_public (Boolean); every
// column non-nullable.
Schema vector_row_schema(std::size_t dimension);

// One batch whose row i is rows[i]. Fails, with the format word at its head,
// when a row's vector does not have `dimension` items or a column outgrows its
// 32-bit offsets.
Result<RecordBatch, TableStoreError> build_row_batch(const std::vector<VectorRow>& rows,
                                                 std::size_t dimension);

// The rows of the table of leaves whose embedding waits: the vector table's
// columns without the vector.
Schema waiting_row_schema();
// One batch of that schema; the rows' vectors are not read.
Result<RecordBatch, TableStoreError> build_waiting_row_batch(const std::vector<VectorRow>& rows);

// The rows of one result batch in row order. A vector whose items are not
// 32-bit floats reads as empty; when `expected_width` is not 0, a row whose
// vector has another length fails with "dense vector dim mismatch for chunk ".
// Without `expected_width`, a batch without a vector column gives rows
// without vectors.
Result<std::vector<VectorRow>, TableStoreError> rows_from_batch(const RecordBatch& batch,
                                                            std::size_t expected_width);

// Typed access to a result column by name; fails with "vectorstore result
// missing column: " or "vectorstore result column type mismatch: " and the
// name.
Result<const Array*, TableStoreError> text_result_column(const RecordBatch& batch, std::string_view name);
Result<const Array*, TableStoreError> tag_list_result_column(const RecordBatch& batch, std::string_view name);
Result<const Array*, TableStoreError> level_result_column(const RecordBatch& batch, std::string_view name);
Result<const Array*, TableStoreError> flag_result_column(const RecordBatch& batch, std::string_view name);
Result<const Array*, TableStoreError> vector_result_column(const RecordBatch& batch, std::string_view name);

// The tags of row `row` of a tag list column; fails with "tags column must be
// Utf8 list" when its items are not text.
Result<std::vector<std::string>, TableStoreError> row_tags(const Array& tags, std::size_t row);

}  // namespace ombrix::knowledge
