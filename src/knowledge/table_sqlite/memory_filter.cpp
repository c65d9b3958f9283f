/*
 * Evaluates a filter tree over in-memory columns into a bitmap with one bit per row.
 * evaluate_filter hands the tree to an Evaluator, whose leaves each build a bitmap and whose And
 * and Or nodes combine them word by word. Text tests are first settled on the dictionary, giving
 * one flag per distinct text, so that the pass over the rows only reads ids. A column of the wrong
 * kind makes the whole result absent, not empty. The append functions translate ids between
 * dictionaries, and keep_key_prefixes and set_positions work on a finished bitmap.
 */
#include "knowledge/table_sqlite/memory_filter.h"

#include <algorithm>
#include <bit>
#include <map>

namespace ombrix::knowledge {

namespace {

// Lives for one evaluation and holds references to the schema and columns. It relies on a checked
// filter: field names are looked up without a test for a missing one, and each column read must
// hold at least `rows_` rows.
class Evaluator {
 public:
  Evaluator(const Schema& schema, const MemoryColumns& columns, std::size_t rows)
      : schema_(schema), columns_(columns), rows_(rows), words_((rows + 63) / 64) {}

  // Absent means that the filter cannot be answered from memory, which callers must keep apart
  // from a bitmap with no bits set.
  std::optional<RowBits> eval(const FilterNode& node) {
    switch (node.kind) {
      case FilterNode::Kind::Constant: return node.constant ? all() : none();
      case FilterNode::Kind::Compare: return compare(node);
      case FilterNode::Kind::In: return in_list(node.column, node.values);
      case FilterNode::Kind::ArrayContains: return array_contains(node);
      case FilterNode::Kind::StartsWith: return starts_with(node);
      case FilterNode::Kind::And: return conjunction(node);
      case FilterNode::Kind::Or: return disjunction(node);
    }
    return std::nullopt;
  }

 private:
  RowBits none() const { return RowBits(words_, 0); }
  RowBits all() const {
    RowBits bits(words_, ~std::uint64_t{0});
    // Bits past the last row stay clear. With 70 rows there are two words, and the last becomes (1
    // << 6) - 1 = 63. A multiple of 64 needs no trimming and would get a zero mask here; with no
    // rows there is no last word to touch.
    if (rows_ % 64 != 0) bits.back() = (std::uint64_t{1} << (rows_ % 64)) - 1;
    return bits;
  }

  template <typename Test>
  RowBits rows_where(Test test) const {
    RowBits bits = none();
    for (std::size_t row = 0; row < rows_; ++row) {
      if (test(row)) bits[row / 64] |= std::uint64_t{1} << (row % 64);
    }
    return bits;
  }

  // Null when the column is not kept in memory or holds another kind of data.
  const MemoryTextColumn* text(const std::string& name) const {
    return std::get_if<MemoryTextColumn>(&columns_.fields[*schema_.index_of(name)]);
  }
  const MemoryIntColumn* integers(const std::string& name) const {
    return std::get_if<MemoryIntColumn>(&columns_.fields[*schema_.index_of(name)]);
  }

  // Rows whose text id is marked in `wanted` (one flag per dictionary entry).
  RowBits rows_with_ids(const KernelBlockVector<std::uint32_t>& ids, const std::vector<std::uint8_t>& wanted) const {
    RowBits bits = none();
    for (std::size_t row = 0; row < rows_; ++row) {
      const auto id = ids[row];
      // kNoPrefix is larger than any dictionary id, so the bounds test also leaves out rows
      // without a prefix.
      if (id < wanted.size() && wanted[id]) bits[row / 64] |= std::uint64_t{1} << (row % 64);
    }
    return bits;
  }

  // Expects the column on the left and the literal on the right, whichever way round the filter
  // text had them.
  std::optional<RowBits> compare(const FilterNode& node) {
    const auto& value = node.right;
    if (value.kind == FilterOperand::Kind::String) {
      return in_list(node.left.text, {value.text});
    }
    const MemoryIntColumn* column = integers(node.left.text);
    if (column == nullptr) return std::nullopt;
    // Booleans share the integer column, as 0 and 1.
    const std::int64_t wanted = value.kind == FilterOperand::Kind::Boolean ? (value.boolean ? 1 : 0) : value.integer;
    return rows_where([&](std::size_t row) { return column->values[row] == wanted; });
  }

  std::optional<RowBits> in_list(const std::string& name, const std::vector<std::string>& values) {
    const MemoryTextColumn* column = text(name);
    if (column == nullptr) return std::nullopt;
    std::vector<std::uint8_t> wanted(column->dictionary.size(), 0);
    for (const auto& value : values) {
      // A value missing from the dictionary occurs in no row and is skipped. Duplicates only set
      // the same flag again.
      if (const auto id = column->dictionary.find(value)) wanted[*id] = 1;
    }
    return rows_with_ids(column->ids, wanted);
  }

  std::optional<RowBits> array_contains(const FilterNode& node) {
    const auto* column = std::get_if<MemoryListColumn>(&columns_.fields[*schema_.index_of(node.column)]);
    if (column == nullptr) return std::nullopt;
    const auto id = column->dictionary.find(node.values.front());
    if (!id) return none();
    return rows_where([&](std::size_t row) {
      // The items of a row lie between its offset and the next. With offsets {0, 2, 2, 3}, row 0
      // has items 0 and 1, row 1 has none and row 2 has item 2.
      for (auto i = column->offsets[row]; i < column->offsets[row + 1]; ++i) {
        if (column->items[i] == *id) return true;
      }
      return false;
    });
  }

  // True when starts_with can be answered by equality on the stored prefix. This holds because the
  // literal's only colon is its last character: a key starts with 'd1:' exactly when the text
  // before its first colon is 'd1'.
  bool is_prefix_test(const FilterNode& node) const {
    return node.kind == FilterNode::Kind::StartsWith && columns_.prefix_field &&
           schema_.fields[*columns_.prefix_field].name == node.column && is_prefix_literal(node.values.front());
  }

  // Takes the prefixes without their colon, as the dictionary stores them.
  RowBits prefix_rows(const std::vector<std::string_view>& prefixes) const {
    std::vector<std::uint8_t> wanted(columns_.prefix.dictionary.size(), 0);
    for (const auto prefix : prefixes) {
      if (const auto id = columns_.prefix.dictionary.find(prefix)) wanted[*id] = 1;
    }
    return rows_with_ids(columns_.prefix.ids, wanted);
  }

  std::optional<RowBits> starts_with(const FilterNode& node) {
    const std::string& literal = node.values.front();
    if (is_prefix_test(node)) return prefix_rows({std::string_view(literal).substr(0, literal.size() - 1)});
    const MemoryTextColumn* column = text(node.column);
    if (column == nullptr) return std::nullopt;
    // Each distinct text is tested once.
    std::vector<std::uint8_t> wanted(column->dictionary.size(), 0);
    for (std::size_t id = 0; id < wanted.size(); ++id) {
      // substr stops at the end of a shorter text, which then compares unequal: for 'ab', the text
      // 'abc' matches and 'a' does not. An empty literal matches every text.
      wanted[id] = column->dictionary.text(static_cast<std::uint32_t>(id)).substr(0, literal.size()) == literal ? 1 : 0;
    }
    return rows_with_ids(column->ids, wanted);
  }

  // The first child's bitmap becomes the result and the later ones are ANDed into it. Without
  // children all rows match. A child that cannot be evaluated makes the whole result absent, even
  // if no row is left by then.
  std::optional<RowBits> conjunction(const FilterNode& node) {
    std::optional<RowBits> result;
    for (const auto& child : node.children) {
      auto bits = eval(child);
      if (!bits) return std::nullopt;
      if (!result) {
        result = std::move(bits);
      } else {
        for (std::size_t w = 0; w < words_; ++w) (*result)[w] &= (*bits)[w];
      }
    }
    return result ? std::move(result) : std::optional<RowBits>(all());
  }

  // Alternatives that test one column against literals are gathered into one
  // lookup per column, so a scope listing every document is one pass.
  std::optional<RowBits> disjunction(const FilterNode& node) {
    RowBits result = none();
    auto merge = [&](const RowBits& bits) {
      for (std::size_t w = 0; w < words_; ++w) result[w] |= bits[w];
    };
    // These views point into the literals of the filter tree, which stays alive throughout the
    // call.
    std::vector<std::string_view> prefixes;
    std::map<std::string, std::vector<std::string>> equalities;
    for (const auto& child : node.children) {
      if (is_prefix_test(child)) {
        const auto& literal = child.values.front();
        prefixes.push_back(std::string_view(literal).substr(0, literal.size() - 1));
      } else if (child.kind == FilterNode::Kind::Compare && child.right.kind == FilterOperand::Kind::String) {
        equalities[child.left.text].push_back(child.right.text);
      } else if (child.kind == FilterNode::Kind::In) {
        auto& values = equalities[child.column];
        values.insert(values.end(), child.values.begin(), child.values.end());
      } else {
        // What cannot be gathered, such as an integer comparison or a nested And, gets a bitmap of
        // its own.
        auto bits = eval(child);
        if (!bits) return std::nullopt;
        merge(*bits);
      }
    }
    // For 'd1:' or 'd2:' or org_id == 'x', both prefixes take one pass over the rows here, and
    // org_id takes one below.
    if (!prefixes.empty()) merge(prefix_rows(prefixes));
    for (const auto& [column, values] : equalities) {
      auto bits = in_list(column, values);
      if (!bits) return std::nullopt;
      merge(*bits);
    }
    return result;
  }

  const Schema& schema_;
  const MemoryColumns& columns_;
  std::size_t rows_;
  std::size_t words_;
};

// Ids mean something only within their own dictionary, so the tail's are translated. If the column
// knows {a, b} and the tail {b, c}, `mapped` is {1, 2} and tail ids 0, 1, 0 are appended as 1, 2,
// 1. kNoPrefix is no index into `mapped` and is passed on as it is.
void append_text_column(MemoryTextColumn& column, const MemoryTextColumn& tail) {
  std::vector<std::uint32_t> mapped(tail.dictionary.size());
  for (std::uint32_t id = 0; id < mapped.size(); ++id) mapped[id] = column.dictionary.intern(tail.dictionary.text(id));
  column.ids.reserve(column.ids.size() + tail.ids.size());
  for (const auto id : tail.ids) column.ids.push_back(id == kNoPrefix ? kNoPrefix : mapped[id]);
}

}  // namespace

void append_memory_column(MemoryColumns& columns, const MemoryColumns& tail, std::size_t field) {
  if (field == columns.fields.size()) {
    append_text_column(columns.prefix, tail.prefix);
    return;
  }
  // Both sides must hold the same kind of column in this field, as std::get throws on a mismatch.
  // A column that is not kept in memory is left alone.
  auto& slot = columns.fields[field];
  const auto& more = tail.fields[field];
  if (auto* text = std::get_if<MemoryTextColumn>(&slot)) {
    append_text_column(*text, std::get<MemoryTextColumn>(more));
  } else if (auto* integers = std::get_if<MemoryIntColumn>(&slot)) {
    const auto& values = std::get<MemoryIntColumn>(more).values;
    integers->values.insert(integers->values.end(), values.begin(), values.end());
  } else if (auto* list = std::get_if<MemoryListColumn>(&slot)) {
    const auto& added = std::get<MemoryListColumn>(more);
    std::vector<std::uint32_t> mapped(added.dictionary.size());
    for (std::uint32_t id = 0; id < mapped.size(); ++id) mapped[id] = list->dictionary.intern(added.dictionary.text(id));
    // The old end offset shifts the new ones and must be read before any are added. Offsets {0, 2,
    // 5} followed by a tail of {0, 1, 3} gain 6 and 8; the tail's leading 0 is skipped, since the
    // old end already marks that place.
    const std::uint32_t base = list->offsets.back();
    for (std::size_t row = 1; row < added.offsets.size(); ++row) list->offsets.push_back(base + added.offsets[row]);
    for (const auto item : added.items) list->items.push_back(mapped[item]);
  }
}

void append_memory_columns(MemoryColumns& columns, const MemoryColumns& tail) {
  // The bound is inclusive because the step past the last field appends the key prefixes.
  for (std::size_t field = 0; field <= columns.fields.size(); ++field) append_memory_column(columns, tail, field);
}

std::optional<RowBits> evaluate_filter(const FilterNode& node, const Schema& schema, const MemoryColumns& columns,
                                       std::size_t rows) {
  // Field positions come from the schema and index the columns, so the two must have the same
  // length.
  if (columns.fields.size() != schema.fields.size()) return std::nullopt;
  return Evaluator(schema, columns, rows).eval(node);
}

// Only ever clears bits, including those at or past `rows`. When it returns false the bitmap is
// unchanged, and the caller has to apply the prefixes in another way.
bool keep_key_prefixes(RowBits& bits, const MemoryColumns& columns, const KeyPrefixSet& prefixes, std::size_t rows) {
  if (!columns.prefix_field) return false;
  // Each distinct prefix is looked up once, then each row is a flag read.
  const auto& dictionary = columns.prefix.dictionary;
  std::vector<std::uint8_t> kept(dictionary.size(), 0);
  for (std::uint32_t id = 0; id < kept.size(); ++id) kept[id] = prefixes.contains(dictionary.text(id)) ? 1 : 0;
  const auto& ids = columns.prefix.ids;
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    // Visits set bits only, lowest first: 0b1100 gives bit 2, then `word &= word - 1` leaves
    // 0b1000. `word` is a copy, so clearing bits in the bitmap does not disturb the walk.
    while (word != 0) {
      const auto bit = static_cast<std::size_t>(std::countr_zero(word));
      word &= word - 1;
      const std::size_t row = w * 64 + bit;
      // The order of the tests matters: the row is checked before its id is read, and kNoPrefix is
      // ruled out before the id indexes the flags.
      const bool keep = row < rows && ids[row] != kNoPrefix && kept[ids[row]];
      if (!keep) bits[w] &= ~(std::uint64_t{1} << bit);
    }
  }
  return true;
}

// Counts first so that the list is allocated once. Set bits at or past `rows` are counted but not
// returned, hence the smaller of the two as the size.
scratch::Vector<std::uint32_t> set_positions(const RowBits& bits, std::size_t rows) {
  std::size_t count = 0;
  for (const std::uint64_t word : bits) count += static_cast<std::size_t>(std::popcount(word));
  scratch::Vector<std::uint32_t> positions;
  positions.reserve(std::min(count, rows));
  for (std::size_t w = 0; w < bits.size(); ++w) {
    std::uint64_t word = bits[w];
    while (word != 0) {
      const auto row = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      if (row < rows) positions.push_back(static_cast<std::uint32_t>(row));
      word &= word - 1;
    }
  }
  return positions;
}

}  // namespace ombrix::knowledge
