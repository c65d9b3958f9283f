#pragma once
// Filters evaluated over in-memory copies of a table's columns, one bit per
// row. The search legs use this instead of asking SQLite for the matching
// rows: a filter over every row of a large table costs a few passes over
// small integer arrays instead of a scan of the stored rows. Texts are
// interned per column, so equality, IN and a scope listing every document
// become id lookups.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "knowledge/table/columnar.h"
#include "knowledge/table/filter_expr.h"
#include "knowledge/table/kernel_blocks.h"
#include "knowledge/table/key_prefix_set.h"
#include "knowledge/text_index/search_scratch.h"
#include "knowledge/table/text_dictionary.h"

namespace ombrix::knowledge {

struct MemoryTextColumn {
  TextDictionary dictionary;
  KernelBlockVector<std::uint32_t> ids;  // one per row
};

struct MemoryIntColumn {
  KernelBlockVector<std::int64_t> values;
};

struct MemoryListColumn {
  TextDictionary dictionary;
  KernelBlockVector<std::uint32_t> offsets{0};  // rows + 1
  KernelBlockVector<std::uint32_t> items;
};

inline constexpr std::uint32_t kNoPrefix = UINT32_MAX;

struct MemoryColumns {
  // By schema field; monostate for a column that is not kept in memory.
  std::vector<std::variant<std::monostate, MemoryTextColumn, MemoryIntColumn, MemoryListColumn>> fields;
  // The text before the first ':' of the prefix column (kNoPrefix: none).
  std::optional<std::size_t> prefix_field;
  MemoryTextColumn prefix;
};

// One bit per row, bit i of word i / 64.
using RowBits = std::vector<std::uint64_t>;

// Appends the rows of `tail` (columns of the same table, with texts interned
// in dictionaries of their own) after the rows of `columns`.
void append_memory_columns(MemoryColumns& columns, const MemoryColumns& tail);

// The same for one field only (`columns.fields.size()` names the key-prefix
// column); appends to different fields may run at the same time.
void append_memory_column(MemoryColumns& columns, const MemoryColumns& tail, std::size_t field);

// Which of the first `rows` rows match a checked filter, or absent when the
// filter names a column that is not kept in memory. The columns may hold more
// rows; those are not looked at.
std::optional<RowBits> evaluate_filter(const FilterNode& node, const Schema& schema, const MemoryColumns& columns,
                                       std::size_t rows);

// Clears the bits of the first `rows` rows whose key prefix is not in
// `prefixes`; false when the columns keep no key prefixes.
bool keep_key_prefixes(RowBits& bits, const MemoryColumns& columns, const KeyPrefixSet& prefixes, std::size_t rows);

// Positions of the set bits, ascending. A search drops them once its scan
// ends, so they are the search's scratch.
scratch::Vector<std::uint32_t> set_positions(const RowBits& bits, std::size_t rows);

inline bool bit_is_set(const RowBits& bits, std::size_t row) {
  return (bits[row / 64] >> (row % 64)) & 1u;
}

}  // namespace ombrix::knowledge
