/*
 * Moves rows between record batches and their SQL form. insert_rows binds a batch column by column
 * in layout order, adds the key prefix as a last parameter and writes text lists as JSON arrays.
 * On the way back, BatchAssembler::add appends one statement row to per-column buffers, using
 * parse_text_list for the lists, and finish turns the buffers into a batch and starts afresh. Both
 * directions follow the layout's kinds, so a layout and the statement's column order must agree.
 */
#include "knowledge/table_sqlite/table_rows.h"

#include <climits>
#include <cstring>
#include <memory>
#include <span>
#include <utility>

#include "core/json_cursor.h"

namespace ombrix::knowledge::sqlite_store {

// Accepts one array of strings and nothing else: "[]" gives an empty vector, while a number or
// null among the elements, or text after the closing bracket, is a Data error.
Result<std::vector<std::string>, TableStoreError> parse_text_list(std::string_view json) {
  auto fail = [] { return store_err(TableStoreError::Kind::Data, "stored text list is malformed"); };
  // The store wrote the text and checked its UTF-8 on the way in.
  JsonCursor cursor(json, false);
  const auto open = cursor.skip_whitespace();
  if (!open || *open != '[') return fail();
  cursor.eat();
  std::vector<std::string> items;
  bool first = true;
  while (true) {
    auto more = cursor.next_element(first);
    if (!more) return fail();
    if (!*more) break;
    if (cursor.peek_or_null() != '"') return fail();
    cursor.eat();
    auto item = cursor.parse_string();
    if (!item) return fail();
    items.push_back(std::move(*item));
  }
  if (!cursor.end_seq() || !cursor.end()) return fail();
  return items;
}

Status<TableStoreError> insert_rows(sqlite::Connection& db, const TableInfo& info, const RecordBatch& batch) {
  const auto& layout = info.layout;
  std::string sql = "INSERT INTO " + info.rows() + " (" + info.column_list();
  if (layout.prefix_field) sql += ", _prefix";
  sql += ") VALUES (";
  // The prefix takes the last parameter: three columns with a prefix give four placeholders, and
  // the prefix is bound at index 4.
  const std::size_t params = layout.kinds.size() + (layout.prefix_field ? 1 : 0);
  for (std::size_t i = 0; i < params; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  if (layout.vector_field) {
    const Array& vectors = *batch.columns[*layout.vector_field]->child;
    // Every vector is checked before the first insert, so a batch with a NaN or an infinity in it
    // adds no rows. Later failures can come after some rows are in; no transaction is opened here,
    // so undoing those is up to the caller's.
    for (std::size_t row = 0; row < batch.num_rows; ++row) {
      if (!all_finite(vectors.f32.data() + row * layout.dimension, layout.dimension)) {
        return store_err(TableStoreError::Kind::Invalid, "vector of row " + std::to_string(row) + " holds a value that is not a finite number");
      }
    }
  }
  auto stmt = db.prepare(sql);
  if (!stmt) return sqlite_err(std::move(stmt).error());
  // The JSON of each list column is held here, outside the switch, so the text behind a bound view
  // still exists when the row is run.
  std::vector<std::string> lists(layout.kinds.size());
  for (std::size_t row = 0; row < batch.num_rows; ++row) {
    for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
      const Array& array = *batch.columns[j];
      const int index = static_cast<int>(j) + 1;
      Status<sqlite::Error> bound = Unit{};
      switch (layout.kinds[j]) {
        case StorageKind::Text: bound = stmt->bind_text_view(index, array.text_at(row)); break;
        case StorageKind::Integer: bound = stmt->bind_int64(index, array.i32[row]); break;
        case StorageKind::Boolean: bound = stmt->bind_int64(index, array.bools[row] != 0 ? 1 : 0); break;
        case StorageKind::Vector:
          // The child array holds all vectors end to end: with dimension 3, row 2 is the floats 6
          // to 8. They are stored as raw bytes, which the read side checks by length.
          bound = stmt->bind_blob_view(
              index, std::as_bytes(std::span(array.child->f32.data() + row * layout.dimension, layout.dimension)));
          break;
        case StorageKind::TextList: {
          std::vector<std::string> items;
          const Array& values = *array.child;
          // Offsets k and k + 1 enclose the items of row k. Offsets 0, 2, 2 give row 0 two items
          // and row 1 none.
          for (auto k = array.offsets32[row]; k < array.offsets32[row + 1]; ++k) {
            items.emplace_back(values.text_at(static_cast<std::size_t>(k)));
          }
          lists[j] = json_string_array(items);
          bound = stmt->bind_text_view(index, lists[j]);
          break;
        }
      }
      if (!bound) return sqlite_err(std::move(bound).error());
    }
    if (layout.prefix_field) {
      const auto prefix = key_prefix(batch.columns[*layout.prefix_field]->text_at(row));
      const int index = static_cast<int>(params);
      // A key without a ':' stores NULL, which keeps it apart from a key whose prefix is empty.
      auto bound = prefix ? stmt->bind_text_view(index, *prefix) : stmt->bind_null(index);
      if (!bound) return sqlite_err(std::move(bound).error());
    }
    if (auto done = stmt->run(); !done) return sqlite_err(std::move(done).error());
    // A statement that has run must be reset before SQLite accepts new bindings for the next row.
    stmt->reset();
  }
  return Unit{};
}

// Only a pointer to the layout is kept, so the layout must outlive the assembler. Each field gets
// a slot in every kind of buffer, of which only the one matching its kind is filled; that way the
// field index works for all of them.
BatchAssembler::BatchAssembler(const Layout& layout, std::optional<std::string> extra)
    : layout_(&layout), extra_(std::move(extra)) {
  const std::size_t n = layout.schema.fields.size();
  text_.resize(n);
  ints_.resize(n);
  bools_.resize(n);
  // List offsets start with a 0, so n rows end up with n + 1 offsets and the first row needs no
  // special case.
  list_offsets_.assign(n, std::vector<std::int32_t>{0});
  list_items_.resize(n);
}

// Column j of the layout is read from statement column first + j; with first at 1, a statement can
// put a rowid ahead of the stored columns. An error can leave some columns with this row's value
// and others without it, so the collected rows must not be finished after one.
Status<TableStoreError> BatchAssembler::add(const sqlite::Statement& stmt, int first, float extra) {
  for (std::size_t j = 0; j < layout_->kinds.size(); ++j) {
    const int column = first + static_cast<int>(j);
    switch (layout_->kinds[j]) {
      case StorageKind::Text:
        if (auto appended = text_[j].append(stmt.column_text_view(column)); !appended) return appended;
        break;
      case StorageKind::Integer:
        // insert_rows writes these values from 32-bit integers, so narrowing them again loses
        // nothing.
        ints_[j].push_back(static_cast<std::int32_t>(stmt.column_int64(column)));
        break;
      case StorageKind::Boolean:
        bools_[j].push_back(stmt.column_int64(column) != 0 ? 1 : 0);
        break;
      case StorageKind::Vector: {
        const auto stored = stmt.column_blob_view(column);
        if (stored.size() != layout_->dimension * sizeof(float)) {
          return store_err(TableStoreError::Kind::Data, "stored vector has the wrong length");
        }
        const auto old = vector_values_.size();
        vector_values_.resize(old + layout_->dimension);
        // The bytes are copied because SQLite does not promise that a blob is aligned for floats.
        std::memcpy(vector_values_.data() + old, stored.data(), stored.size());
        break;
      }
      case StorageKind::TextList: {
        auto items = parse_text_list(stmt.column_text_view(column));
        if (!items) return make_err(std::move(items).error());
        for (const auto& item : *items) {
          if (auto appended = list_items_[j].append(item); !appended) return appended;
        }
        // The sum is taken in 64 bits so that it can be compared with the largest 32-bit offset
        // before it is narrowed. After an offset of 2, a row of three items pushes 5 and an empty
        // one pushes 2 again.
        const auto count = static_cast<std::int64_t>(list_offsets_[j].back()) +
                           static_cast<std::int64_t>(items->size());
        if (count > INT32_MAX) return store_err(TableStoreError::Kind::Data, "text list column exceeds 2^31 items");
        list_offsets_[j].push_back(static_cast<std::int32_t>(count));
        break;
      }
    }
  }
  // Recorded for every row, even without an extra column; finish uses the values only when extra_
  // is set.
  extra_values_.push_back(extra);
  ++rows_;
  return Unit{};
}

Result<RecordBatch, TableStoreError> BatchAssembler::finish() {
  // A copy, since the extra column may be added to it and the layout's schema must stay as it is.
  auto schema = std::make_shared<Schema>(layout_->schema);
  std::vector<ArrayPtr> columns;
  for (std::size_t j = 0; j < layout_->kinds.size(); ++j) {
    const auto& type = layout_->schema.fields[j].type;
    switch (layout_->kinds[j]) {
      case StorageKind::Text: columns.push_back(text_[j].finish()); break;
      case StorageKind::Integer: columns.push_back(make_int32_array(std::move(ints_[j]))); break;
      case StorageKind::Boolean: columns.push_back(make_bool_array(std::move(bools_[j]))); break;
      case StorageKind::Vector: {
        // One buffer can be moved out here because make_layout allows a single vector column.
        auto values = make_float32_array(std::move(vector_values_));
        columns.push_back(make_fixed_size_list_array(*type.item, type.list_size, std::move(values)));
        break;
      }
      case StorageKind::TextList:
        columns.push_back(make_list_array(*type.item, std::move(list_offsets_[j]),
                                          list_items_[j].finish()));
        break;
    }
  }
  if (extra_) {
    schema->fields.push_back(Field{*extra_, DataType::float32(), false});
    columns.push_back(make_float32_array(std::move(extra_values_)));
  }
  // The buffers have been moved from by now, so the assembler is rebuilt before returning, whether
  // or not the batch could be made. That brings back the leading 0 offsets and sets the row count
  // to zero.
  auto batch = make_record_batch(std::move(schema), std::move(columns));
  *this = BatchAssembler(*layout_, extra_);
  return batch;
}

}  // namespace ombrix::knowledge::sqlite_store
