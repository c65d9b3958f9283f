#pragma once
// A small in-memory columnar format: typed fields, schemas, arrays and record
// batches. It is the form in which rows go into the table store and results
// come out of it. Only the types the knowledge tables use are modelled, plus
// the wider variants (64-bit offsets and integers, 64-bit floats) so that a
// reader can recognise and refuse them.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/table_store_error.h"

namespace ombrix::knowledge {

// The word that names this format at the head of its failure texts.
inline constexpr std::string_view kFormatWord = "Columnar";

enum class TypeId { Utf8, LargeUtf8, Int32, Int64, Boolean, Float32, Float64, FixedSizeList, List };

struct Field;

struct DataType {
  TypeId id = TypeId::Utf8;
  // The item field of FixedSizeList and List; null for the other types.
  std::shared_ptr<const Field> item;
  // Number of items of a FixedSizeList.
  std::int32_t list_size = 0;

  static DataType utf8() { return {TypeId::Utf8, nullptr, 0}; }
  static DataType large_utf8() { return {TypeId::LargeUtf8, nullptr, 0}; }
  static DataType int32() { return {TypeId::Int32, nullptr, 0}; }
  static DataType int64() { return {TypeId::Int64, nullptr, 0}; }
  static DataType boolean() { return {TypeId::Boolean, nullptr, 0}; }
  static DataType float32() { return {TypeId::Float32, nullptr, 0}; }
  static DataType float64() { return {TypeId::Float64, nullptr, 0}; }
  static DataType fixed_size_list(Field item, std::int32_t size);
  static DataType list(Field item);
};

struct Field {
  std::string name;
  DataType type;
  bool nullable = false;
};

bool operator==(const DataType& a, const DataType& b);
bool operator==(const Field& a, const Field& b);

// "Utf8", "Int32", "FixedSizeList<Float32>(4)", "List<Utf8>" ...
std::string type_text(const DataType& type);

struct Schema {
  std::vector<Field> fields;

  // Index of the field with exactly this name, if any.
  std::optional<std::size_t> index_of(std::string_view name) const;
};

bool operator==(const Schema& a, const Schema& b);

// One column. Which buffers are used depends on the type:
//   Utf8:          offsets32 (length + 1 entries) and bytes
//   LargeUtf8:     offsets64 and bytes
//   Int32, Int64:  i32 / i64
//   Boolean:       bools (one byte per value, 0 or 1)
//   Float32/64:    f32 / f64
//   FixedSizeList: child with length * list_size values
//   List:          offsets32 and child
// Null markers are not modelled: nothing in the knowledge tables is null.
struct Array {
  DataType type;
  std::size_t length = 0;
  std::vector<std::int32_t> offsets32;
  std::vector<std::int64_t> offsets64;
  std::string bytes;
  std::vector<std::int32_t> i32;
  std::vector<std::int64_t> i64;
  std::vector<std::uint8_t> bools;
  std::vector<float> f32;
  std::vector<double> f64;
  std::shared_ptr<const Array> child;

  // The i-th text of a Utf8 or LargeUtf8 array.
  std::string_view text_at(std::size_t i) const;
};

using ArrayPtr = std::shared_ptr<const Array>;

struct RecordBatch {
  std::shared_ptr<const Schema> schema;
  std::vector<ArrayPtr> columns;
  std::size_t num_rows = 0;

  // The column with exactly this name, or null.
  const Array* column(std::string_view name) const;
};

// Assembles a batch and checks that every column has the field's type and the
// batch's row count, and that list and text offsets are consistent. The error
// is a plain description without the format word.
Result<RecordBatch, TableStoreError> make_record_batch(std::shared_ptr<const Schema> schema,
                                                   std::vector<ArrayPtr> columns);

// Builders for the array kinds the program writes. Each fails only when the
// 32-bit offsets would overflow.
class Utf8Builder {
 public:
  void reserve(std::size_t rows, std::size_t bytes);
  Status<TableStoreError> append(std::string_view text);
  ArrayPtr finish();

 private:
  Array array_{DataType::utf8(), 0, {0}, {}, {}, {}, {}, {}, {}, {}, nullptr};
};

ArrayPtr make_int32_array(std::vector<std::int32_t> values);
ArrayPtr make_int64_array(std::vector<std::int64_t> values);
ArrayPtr make_bool_array(std::vector<std::uint8_t> values);
ArrayPtr make_float32_array(std::vector<float> values);
ArrayPtr make_float64_array(std::vector<double> values);
// A Utf8 array of the given texts (32-bit offsets must suffice).
Result<ArrayPtr, TableStoreError> make_utf8_array(const std::vector<std::string>& texts);
ArrayPtr make_large_utf8_array(const std::vector<std::string>& texts);
// A fixed-size list over `values`, whose length must be a multiple of size.
ArrayPtr make_fixed_size_list_array(Field item, std::int32_t size, ArrayPtr values);
// A list with the given offsets (rows + 1 entries) over `values`.
ArrayPtr make_list_array(Field item, std::vector<std::int32_t> offsets, ArrayPtr values);

}  // namespace ombrix::knowledge
