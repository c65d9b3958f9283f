/*
 * Converts vector rows to columnar record batches and back. Building is positional: columns are
 * pushed in the order vector_row_schema lists its fields, so a change to one needs the same change
 * in the other. Reading looks columns up by name and checks their types, so extra columns, such as
 * a search score, do no harm. Rows still waiting for vectors use the same layout without
 * dense_vector, and the reader accepts that form when no width is expected. Failed builds report
 * the kind Invalid, while columns of the wrong shape report Data.
 */
#include "knowledge/store/vector_rows.h"

namespace ombrix::knowledge {
namespace {

Field item_field(DataType type) { return Field{"item", std::move(type), true}; }

// Compares only the outer type id. Item types of lists are not looked at here, so callers that
// read list items check the child array themselves. The returned pointer is borrowed from the
// batch.
Result<const Array*, TableStoreError> typed_column(const RecordBatch& batch, std::string_view name,
                                               TypeId id) {
  const Array* column = batch.column(name);
  if (column == nullptr) {
    return store_err(TableStoreError::Kind::Data, std::string(kStoreWordLower) + " result missing column: " + std::string(name));
  }
  if (column->type.id != id) {
    return store_err(TableStoreError::Kind::Data, std::string(kStoreWordLower) + " result column type mismatch: " + std::string(name));
  }
  return column;
}

// Rows that cannot form a batch are the caller's: the kind is Invalid.
Err<TableStoreError> batch_failure(const std::string& detail) {
  return store_err(TableStoreError::Kind::Invalid, std::string(kFormatWord) + " record batch build failed: " + detail);
}

}  // namespace

// The field order is the column order build_row_batch must follow. Columns are declared
// non-nullable, so a missing string is stored as an empty one; only list items are nullable. The
// dimension is narrowed to 32 bits, so callers need a value that fits.
Schema vector_row_schema(std::size_t dimension) {
  Schema schema;
  auto text = [&](const char* name) { schema.fields.push_back(Field{name, DataType::utf8(), false}); };
  text("chunk_id");
  text("filename");
  text("text");
  schema.fields.push_back(Field{"chunk_level", DataType::int32(), false});
  text("parent_chunk_id");
  schema.fields.push_back(Field{
      "dense_vector",
      DataType::fixed_size_list(item_field(DataType::float32()), static_cast<std::int32_t>(dimension)),
      false});
  text("platform");
  text("source");
  schema.fields.push_back(Field{"tags", DataType::list(item_field(DataType::utf8())), false});
  text("org_id");
  text("user_id");
  schema.fields.push_back(Field{"is_public", DataType::boolean(), false});
  return schema;
}

Result<RecordBatch, TableStoreError> build_row_batch(const std::vector<VectorRow>& rows,
                                                 std::size_t dimension) {
  // Checked first because the dimension is cast to int32 both in the schema and in the vector
  // column.
  if (dimension > static_cast<std::size_t>(INT32_MAX)) return batch_failure("dimension too large");
  const std::size_t n = rows.size();
  // Takes a pointer to member so one routine serves all the string fields. The byte total is
  // summed beforehand to reserve the buffer once.
  auto text_column = [&](std::string VectorRow::*member) -> Result<ArrayPtr, TableStoreError> {
    Utf8Builder builder;
    std::size_t bytes = 0;
    for (const auto& row : rows) bytes += (row.*member).size();
    builder.reserve(n, bytes);
    for (const auto& row : rows) {
      auto appended = builder.append(row.*member);
      if (!appended) return make_err(std::move(appended).error());
    }
    return builder.finish();
  };
  std::vector<ArrayPtr> columns;
  // Appends to the shared column list, so the order of the calls below decides the position of
  // each column.
  auto add_text = [&](std::string VectorRow::*member) -> Status<TableStoreError> {
    auto column = text_column(member);
    if (!column) return make_err(std::move(column).error());
    columns.push_back(std::move(column).value());
    return Unit{};
  };

  std::vector<std::int32_t> levels;
  std::vector<float> vectors;
  std::vector<std::uint8_t> flags;
  // Starts with 0 so that n rows give n + 1 offsets, and row i owns the items from offset i up to
  // offset i + 1. Rows with 2, 0 and 3 tags give 0, 2, 2, 5.
  std::vector<std::int32_t> tag_offsets{0};
  Utf8Builder tag_items;
  levels.reserve(n);
  vectors.reserve(n * dimension);
  flags.reserve(n);
  tag_offsets.reserve(n + 1);
  for (const auto& row : rows) {
    // Vectors are laid end to end with no offsets, so row i is found at i * dimension. One row of
    // another length would shift all the rows after it, hence the refusal before anything is
    // copied.
    if (row.dense_vector.size() != dimension) {
      return batch_failure("dense_vector of chunk " + row.chunk_id + " has " +
                           std::to_string(row.dense_vector.size()) + " items, expected " + std::to_string(dimension));
    }
    levels.push_back(row.chunk_level);
    vectors.insert(vectors.end(), row.dense_vector.begin(), row.dense_vector.end());
    flags.push_back(row.is_public ? 1 : 0);
    for (const auto& tag : row.tags) {
      if (auto appended = tag_items.append(tag); !appended) return batch_failure(appended.error().message);
    }
    // Summed in 64 bits so the limit can be tested before the total is narrowed to a 32-bit
    // offset.
    const auto total = static_cast<std::int64_t>(tag_offsets.back()) + static_cast<std::int64_t>(row.tags.size());
    if (total > INT32_MAX) return batch_failure("tags exceed 2147483647 items");
    tag_offsets.push_back(static_cast<std::int32_t>(total));
  }

  Status<TableStoreError> built = Unit{};
  // After the first failure the remaining fields are skipped, and its message is reported below.
  for (auto member : {&VectorRow::chunk_id, &VectorRow::filename, &VectorRow::text}) {
    if (built) built = add_text(member);
  }
  if (!built) return batch_failure(built.error().message);
  // From here the columns alternate between the arrays gathered above and further string fields,
  // because that is how the schema interleaves them.
  columns.push_back(make_int32_array(std::move(levels)));
  if (auto added = add_text(&VectorRow::parent_chunk_id); !added) return batch_failure(added.error().message);
  columns.push_back(make_fixed_size_list_array(item_field(DataType::float32()),
                                               static_cast<std::int32_t>(dimension),
                                               make_float32_array(std::move(vectors))));
  for (auto member : {&VectorRow::platform, &VectorRow::source}) {
    if (auto added = add_text(member); !added) return batch_failure(added.error().message);
  }
  columns.push_back(make_list_array(item_field(DataType::utf8()), std::move(tag_offsets), tag_items.finish()));
  for (auto member : {&VectorRow::org_id, &VectorRow::user_id}) {
    if (auto added = add_text(member); !added) return batch_failure(added.error().message);
  }
  columns.push_back(make_bool_array(std::move(flags)));
  auto batch = make_record_batch(std::make_shared<const Schema>(vector_row_schema(dimension)),
                                 std::move(columns));
  if (!batch) return batch_failure(batch.error().message);
  // make_record_batch cannot tell the row count of a batch without columns.
  batch->num_rows = n;
  return batch;
}

// The dimension of 1 has no effect on the result, since the only field that depends on it is
// removed.
Schema waiting_row_schema() {
  Schema schema = vector_row_schema(1);
  std::erase_if(schema.fields, [](const Field& field) { return field.name == "dense_vector"; });
  return schema;
}

// Any vector the row already carries is ignored, whatever its length, as the copy gets a single
// zero that satisfies the length check. The caller's rows are left unchanged.
Result<RecordBatch, TableStoreError> build_waiting_row_batch(const std::vector<VectorRow>& rows) {
  // Built as a vector row batch with a one-item stand-in vector, whose column
  // is then left out.
  std::vector<VectorRow> stripped;
  stripped.reserve(rows.size());
  for (const auto& row : rows) {
    VectorRow copy = row;
    copy.dense_vector.assign(1, 0.0f);
    copy.sparse_vector.clear();
    stripped.push_back(std::move(copy));
  }
  auto full = build_row_batch(stripped, 1);
  // Passed on as it is, because build_row_batch has already added the failure prefix.
  if (!full) return make_err(std::move(full).error());
  // The position comes from the full schema, so the columns that remain keep the order of
  // waiting_row_schema.
  const auto vector_index = full->schema->index_of("dense_vector");
  std::vector<ArrayPtr> columns;
  for (std::size_t i = 0; i < full->columns.size(); ++i) {
    if (!vector_index || i != *vector_index) columns.push_back(full->columns[i]);
  }
  auto batch = make_record_batch(std::make_shared<const Schema>(waiting_row_schema()), std::move(columns));
  if (!batch) return batch_failure(batch.error().message);
  batch->num_rows = rows.size();
  return batch;
}

Result<const Array*, TableStoreError> text_result_column(const RecordBatch& batch, std::string_view name) {
  return typed_column(batch, name, TypeId::Utf8);
}
Result<const Array*, TableStoreError> tag_list_result_column(const RecordBatch& batch, std::string_view name) {
  return typed_column(batch, name, TypeId::List);
}
// Only Int32 is accepted, because the values are read from the 32-bit buffer; an Int64 level
// column is a type mismatch.
Result<const Array*, TableStoreError> level_result_column(const RecordBatch& batch, std::string_view name) {
  return typed_column(batch, name, TypeId::Int32);
}
Result<const Array*, TableStoreError> flag_result_column(const RecordBatch& batch, std::string_view name) {
  return typed_column(batch, name, TypeId::Boolean);
}
// Neither the item type nor the list width is checked here; rows_from_batch deals with both.
Result<const Array*, TableStoreError> vector_result_column(const RecordBatch& batch, std::string_view name) {
  return typed_column(batch, name, TypeId::FixedSizeList);
}

// A row beyond the offsets yields no tags rather than an error, and that test comes before the
// item type check. With offsets 0, 2, 2, 5, row 1 is empty and row 2 takes items 2 to 4.
Result<std::vector<std::string>, TableStoreError> row_tags(const Array& tags, std::size_t row) {
  std::vector<std::string> out;
  if (tags.offsets32.size() < 2 || row + 1 >= tags.offsets32.size()) return out;
  if (!tags.child || tags.child->type.id != TypeId::Utf8) {
    return store_err(TableStoreError::Kind::Data, "tags column must be Utf8 list");
  }
  for (auto i = tags.offsets32[row]; i < tags.offsets32[row + 1]; ++i) {
    out.emplace_back(tags.child->text_at(static_cast<std::size_t>(i)));
  }
  return out;
}

// An expected_width of 0 turns the width check off and also allows the vector column to be absent.
// Otherwise the first row of another width fails the whole read, and no partial result is
// returned.
Result<std::vector<VectorRow>, TableStoreError> rows_from_batch(const RecordBatch& batch,
                                                            std::size_t expected_width) {
  const Array* text[8];
  // Paired by index with the fields array in the row loop, so both lists must keep the same order.
  const char* text_names[8] = {"chunk_id", "filename", "text", "parent_chunk_id",
                               "platform", "source",   "org_id", "user_id"};
  for (int i = 0; i < 8; ++i) {
    auto column = text_result_column(batch, text_names[i]);
    if (!column) return make_err(std::move(column).error());
    text[i] = *column;
  }
  auto level = level_result_column(batch, "chunk_level");
  if (!level) return make_err(std::move(level).error());
  // A table whose rows wait for their vectors has no vector column.
  const bool vectorless = expected_width == 0 && batch.column("dense_vector") == nullptr;
  // Stands in for the absent column so the loop needs no special case: it has no child array, so
  // the rows keep empty vectors. It is static because a pointer to it is kept past this statement.
  static const Array kNoVectors{};
  auto vector = vectorless ? Result<const Array*, TableStoreError>(&kNoVectors)
                           : vector_result_column(batch, "dense_vector");
  if (!vector) return make_err(std::move(vector).error());
  auto tags = tag_list_result_column(batch, "tags");
  if (!tags) return make_err(std::move(tags).error());
  auto flag = flag_result_column(batch, "is_public");
  if (!flag) return make_err(std::move(flag).error());

  const Array& vectors = **vector;
  // Items of another type are not converted. Their rows get empty vectors, which then fail the
  // width check if a width was asked for.
  const bool float_items = vectors.child && vectors.child->type.id == TypeId::Float32;
  // A negative list size is raised to 0 before the cast, which would otherwise turn it into a huge
  // width.
  const auto width = static_cast<std::size_t>(std::max(vectors.type.list_size, 0));
  std::vector<VectorRow> rows;
  rows.reserve(batch.num_rows);
  for (std::size_t i = 0; i < batch.num_rows; ++i) {
    VectorRow row;
    std::string* fields[8] = {&row.chunk_id, &row.filename, &row.text,   &row.parent_chunk_id,
                              &row.platform, &row.source,   &row.org_id, &row.user_id};
    for (int c = 0; c < 8; ++c) *fields[c] = std::string(text[c]->text_at(i));
    row.chunk_level = (*level)->i32[i];
    // Copies only when the whole slice lies inside the item buffer. For width 4, row 2 needs items
    // 8 to 11, so at least 12 must be present; with fewer, its vector stays empty.
    if (float_items && (i + 1) * width <= vectors.child->f32.size()) {
      const float* begin = vectors.child->f32.data() + i * width;
      row.dense_vector.assign(begin, begin + width);
    }
    auto row_tag_list = row_tags(**tags, i);
    if (!row_tag_list) return make_err(std::move(row_tag_list).error());
    row.tags = std::move(row_tag_list).value();
    row.is_public = (*flag)->bools[i] != 0;
    // The id and the length are saved here because the row is moved away before the width check
    // uses them.
    const std::string chunk_id = row.chunk_id;
    const std::size_t got = row.dense_vector.size();
    rows.push_back(std::move(row));
    if (expected_width != 0 && got != expected_width) {
      return store_err(TableStoreError::Kind::Data, "dense vector dim mismatch for chunk " + chunk_id);
    }
  }
  return rows;
}

}  // namespace ombrix::knowledge
