/*
 * Builds column types and arrays, and joins arrays into record batches that have been checked
 * against a schema. The array makers only fill buffers and set a length; whether those buffers
 * agree is tested later, in make_record_batch, which runs check_array on each column and follows
 * list columns down into their child arrays. Readers such as text_at index the buffers without
 * testing them, so they rely on that check having passed. Failures come back as Invalid errors
 * that name the column where there is one.
 */
#include "knowledge/table/columnar.h"

#include <limits>

namespace ombrix::knowledge {

// The item field moves to shared, immutable storage, so copies of the type share one item instead
// of copying it.
DataType DataType::fixed_size_list(Field item, std::int32_t size) {
  return {TypeId::FixedSizeList, std::make_shared<const Field>(std::move(item)), size};
}

DataType DataType::list(Field item) {
  return {TypeId::List, std::make_shared<const Field>(std::move(item)), 0};
}

// Two list types are equal only when their item fields are equal too, including the item's name
// and nullability. A list of non-nullable "item" texts therefore differs from a list of nullable
// ones. This comparison and the one for Field call each other, so nested types are compared to the
// bottom.
bool operator==(const DataType& a, const DataType& b) {
  if (a.id != b.id || a.list_size != b.list_size) return false;
  // After this test the two item pointers are both null or both set, so looking at a.item alone is
  // enough on the next line.
  if ((a.item == nullptr) != (b.item == nullptr)) return false;
  return a.item == nullptr || *a.item == *b.item;
}

bool operator==(const Field& a, const Field& b) {
  return a.name == b.name && a.nullable == b.nullable && a.type == b.type;
}

bool operator==(const Schema& a, const Schema& b) { return a.fields == b.fields; }

std::string type_text(const DataType& type) {
  switch (type.id) {
    case TypeId::Utf8: return "Utf8";
    case TypeId::LargeUtf8: return "LargeUtf8";
    case TypeId::Int32: return "Int32";
    case TypeId::Int64: return "Int64";
    case TypeId::Boolean: return "Boolean";
    case TypeId::Float32: return "Float32";
    case TypeId::Float64: return "Float64";
    case TypeId::FixedSizeList:
      // A list type without an item field prints "?" for it, so the text can be used in an error
      // about a half-filled type.
      return "FixedSizeList<" + (type.item ? type_text(type.item->type) : std::string("?")) + ">(" +
             std::to_string(type.list_size) + ")";
    case TypeId::List:
      return "List<" + (type.item ? type_text(type.item->type) : std::string("?")) + ">";
  }
  return "?";
}

// A linear scan in field order: when two fields share a name, the first one is found.
std::optional<std::size_t> Schema::index_of(std::string_view name) const {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return i;
  }
  return std::nullopt;
}

// Text i lies between offsets i and i + 1, so i must be below length. With offsets 0, 3, 3, 5 over
// "abcde", text 0 is "abc", text 1 is empty and text 2 is "de". The view points into this array's
// bytes and is valid only while the array lives unchanged.
std::string_view Array::text_at(std::size_t i) const {
  if (type.id == TypeId::LargeUtf8) {
    const auto begin = static_cast<std::size_t>(offsets64[i]);
    return std::string_view(bytes).substr(begin, static_cast<std::size_t>(offsets64[i + 1]) - begin);
  }
  const auto begin = static_cast<std::size_t>(offsets32[i]);
  return std::string_view(bytes).substr(begin, static_cast<std::size_t>(offsets32[i + 1]) - begin);
}

const Array* RecordBatch::column(std::string_view name) const {
  if (!schema) return nullptr;
  const auto index = schema->index_of(name);
  // A batch filled in by hand may have fewer columns than its schema has fields; such a field
  // reads as null here too. The pointer that is returned stays owned by the batch's column list.
  if (!index || *index >= columns.size()) return nullptr;
  return columns[*index].get();
}

namespace {

// Checks that offsets describe `length` slices within `values` bytes or items. The size test runs
// first so that front and back have an element to read. A first offset of at least 0 and no step
// down mean that no offset is negative, which makes the final cast sound. For length 2 and 5
// values, 0, 3, 5 passes and 0, 3, 2 fails. The first offset may be above 0, and the last may stop
// short of the end.
template <typename Offset>
bool offsets_valid(const std::vector<Offset>& offsets, std::size_t length, std::size_t values) {
  if (offsets.size() != length + 1) return false;
  if (offsets.front() < 0) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  return static_cast<std::size_t>(offsets.back()) <= values;
}

// Compares the types first, so the switch can go by the array's own type and still be checking
// against the field.
Status<TableStoreError> check_array(const Field& field, const Array& array) {
  auto fail = [&](const std::string& what) -> Status<TableStoreError> {
    return store_err(TableStoreError::Kind::Invalid, "column " + field.name + ": " + what);
  };
  if (!(array.type == field.type)) {
    return fail("array type " + type_text(array.type) + " does not match field type " +
                type_text(field.type));
  }
  const std::size_t n = array.length;
  switch (array.type.id) {
    case TypeId::Utf8:
      if (!offsets_valid(array.offsets32, n, array.bytes.size())) return fail("bad text offsets");
      break;
    case TypeId::LargeUtf8:
      if (!offsets_valid(array.offsets64, n, array.bytes.size())) return fail("bad text offsets");
      break;
    case TypeId::Int32:
      if (array.i32.size() != n) return fail("value count differs from length");
      break;
    case TypeId::Int64:
      if (array.i64.size() != n) return fail("value count differs from length");
      break;
    case TypeId::Boolean:
      if (array.bools.size() != n) return fail("value count differs from length");
      break;
    case TypeId::Float32:
      if (array.f32.size() != n) return fail("value count differs from length");
      break;
    case TypeId::Float64:
      if (array.f64.size() != n) return fail("value count differs from length");
      break;
    case TypeId::FixedSizeList: {
      if (!array.child || array.type.list_size < 0) return fail("missing list values");
      // The cast is sound because a negative size was refused above. Three rows of 4 items need a
      // child of exactly 12 values.
      const auto size = static_cast<std::size_t>(array.type.list_size);
      if (array.child->length != n * size) return fail("list values do not fill the lists");
      // The child is checked against the item field, so a failure in it names the item, not the
      // outer column.
      return check_array(*array.type.item, *array.child);
    }
    case TypeId::List:
      if (!array.child) return fail("missing list values");
      // List offsets count items of the child array, where text offsets count bytes.
      if (!offsets_valid(array.offsets32, n, array.child->length)) return fail("bad list offsets");
      return check_array(*array.type.item, *array.child);
  }
  return Unit{};
}

}  // namespace

Result<RecordBatch, TableStoreError> make_record_batch(std::shared_ptr<const Schema> schema,
                                                   std::vector<ArrayPtr> columns) {
  if (!schema) return store_err(TableStoreError::Kind::Invalid, "missing schema");
  if (columns.size() != schema->fields.size()) {
    return store_err(TableStoreError::Kind::Invalid, "schema has " + std::to_string(schema->fields.size()) + " fields but " +
                    std::to_string(columns.size()) + " columns were given");
  }
  // The first column sets the row count for all the others. No columns means 0 rows, and a null
  // first column counts as 0 only until the loop reports it as missing.
  std::size_t rows = columns.empty() ? 0 : (columns[0] ? columns[0]->length : 0);
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (!columns[i]) return store_err(TableStoreError::Kind::Invalid, "column " + schema->fields[i].name + ": missing array");
    if (columns[i]->length != rows) {
      return store_err(TableStoreError::Kind::Invalid, "column " + schema->fields[i].name + " has " +
                      std::to_string(columns[i]->length) + " rows, expected " + std::to_string(rows));
    }
    auto checked = check_array(schema->fields[i], *columns[i]);
    if (!checked) return make_err(std::move(checked).error());
  }
  RecordBatch batch;
  batch.schema = std::move(schema);
  batch.columns = std::move(columns);
  batch.num_rows = rows;
  return batch;
}

void Utf8Builder::reserve(std::size_t rows, std::size_t bytes) {
  // One offset more than rows, because the buffer starts with a 0.
  array_.offsets32.reserve(rows + 1);
  array_.bytes.reserve(bytes);
}

Status<TableStoreError> Utf8Builder::append(std::string_view text) {
  // `end` is both the new byte count and the offset to store. Appending "ab" and then "c" leaves
  // offsets 0, 2, 3. It is tested before anything is written, so a refused text leaves the builder
  // as it was.
  const std::size_t end = array_.bytes.size() + text.size();
  if (end > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return store_err(TableStoreError::Kind::Invalid, "text column exceeds 2147483647 bytes");
  }
  array_.bytes.append(text);
  array_.offsets32.push_back(static_cast<std::int32_t>(end));
  ++array_.length;
  return Unit{};
}

ArrayPtr Utf8Builder::finish() {
  auto done = std::make_shared<Array>(std::move(array_));
  // The moved-from array is replaced by a fresh one whose offsets again hold the single leading 0.
  // Without that 0 the next column would have one offset too few and fail the batch check.
  array_ = Array{DataType::utf8(), 0, {0}, {}, {}, {}, {}, {}, {}, {}, nullptr};
  return done;
}

ArrayPtr make_int32_array(std::vector<std::int32_t> values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::int32();
  // The length is read before the move takes the values away; the makers below keep the same
  // order.
  array->length = values.size();
  array->i32 = std::move(values);
  return array;
}

ArrayPtr make_int64_array(std::vector<std::int64_t> values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::int64();
  array->length = values.size();
  array->i64 = std::move(values);
  return array;
}

ArrayPtr make_bool_array(std::vector<std::uint8_t> values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::boolean();
  array->length = values.size();
  // The bytes are stored as given: the batch check counts them but does not look at their values.
  array->bools = std::move(values);
  return array;
}

ArrayPtr make_float32_array(std::vector<float> values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::float32();
  array->length = values.size();
  array->f32 = std::move(values);
  return array;
}

ArrayPtr make_float64_array(std::vector<double> values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::float64();
  array->length = values.size();
  array->f64 = std::move(values);
  return array;
}

// Stops at the first text that does not fit and returns its error; no partial array comes back.
Result<ArrayPtr, TableStoreError> make_utf8_array(const std::vector<std::string>& texts) {
  Utf8Builder builder;
  for (const auto& text : texts) {
    auto appended = builder.append(text);
    if (!appended) return make_err(std::move(appended).error());
  }
  return builder.finish();
}

ArrayPtr make_large_utf8_array(const std::vector<std::string>& texts) {
  auto array = std::make_shared<Array>();
  array->type = DataType::large_utf8();
  array->length = texts.size();
  // The leading 0 makes length + 1 offsets, the count the batch check asks for.
  array->offsets64.push_back(0);
  for (const auto& text : texts) {
    array->bytes += text;
    array->offsets64.push_back(static_cast<std::int64_t>(array->bytes.size()));
  }
  return array;
}

ArrayPtr make_fixed_size_list_array(Field item, std::int32_t size, ArrayPtr values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::fixed_size_list(std::move(item), size);
  // A size of 0 or less gives length 0 instead of a division by zero. The division rounds down: 10
  // values in lists of 4 give 2 rows, and make_record_batch then refuses the column because 2 * 4
  // is not 10.
  array->length = size > 0 && values ? values->length / static_cast<std::size_t>(size) : 0;
  array->child = std::move(values);
  return array;
}

ArrayPtr make_list_array(Field item, std::vector<std::int32_t> offsets, ArrayPtr values) {
  auto array = std::make_shared<Array>();
  array->type = DataType::list(std::move(item));
  // Offsets 0, 2, 2 make two rows, the second one empty. Offsets with no entry at all give length
  // 0, but the batch check refuses them because even zero rows need one offset.
  array->length = offsets.empty() ? 0 : offsets.size() - 1;
  array->offsets32 = std::move(offsets);
  array->child = std::move(values);
  return array;
}

}  // namespace ombrix::knowledge
