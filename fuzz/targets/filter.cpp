// The knowledge store's filter language: parse, check against a table's
// columns, compile to SQL and evaluate over a few in-memory rows.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "knowledge/table/filter_expr.h"
#include "knowledge/table_sqlite/memory_filter.h"

namespace {
using namespace ombrix::knowledge;

// Built once and returned by reference, so the pointer kept in the SQL column map stays valid
// across inputs. The field order matters: the SQL names and the in-memory columns below are
// matched to it by position.
const Schema& fuzz_schema() {
  static const Schema schema{{
      {"id", DataType::utf8(), false},
      {"filename", DataType::utf8(), false},
      {"org_id", DataType::utf8(), true},
      {"tags", DataType::list({"item", DataType::utf8(), true}), true},
      {"position", DataType::int64(), false},
      {"active", DataType::boolean(), false},
      {"vector", DataType::fixed_size_list({"item", DataType::float32(), true}, 4), false},
  }};
  return schema;
}

// Three rows, one value per row in every filled column; the row count passed to evaluate_filter
// has to agree.
MemoryColumns fuzz_rows() {
  MemoryColumns columns;
  MemoryTextColumn id, filename, org;
  for (const char* text : {"a:1", "b:2", "a:3"}) id.ids.push_back(id.dictionary.intern(text));
  for (const char* text : {"x.docx", "y.pdf", "x.docx"}) filename.ids.push_back(filename.dictionary.intern(text));
  for (const char* text : {"org", "", "org"}) org.ids.push_back(org.dictionary.intern(text));
  MemoryListColumn tags;
  for (const char* text : {"red", "blue", "red"}) {
    tags.items.push_back(tags.dictionary.intern(text));
    // One tag per row, so the running ends pushed here are 1, 2, 3.
    tags.offsets.push_back(static_cast<std::uint32_t>(tags.items.size()));
  }
  MemoryIntColumn position{{0, 1, -5}};
  // Same order as the schema; "active" and "vector" hold std::monostate, so they carry no row
  // data.
  columns.fields = {id, filename, org, tags, position, std::monostate{}, std::monostate{}};
  columns.prefix_field = 0;
  // The part of each id before the colon, row by row: "a:1" gives "a", "b:2" gives "b".
  for (const char* text : {"a", "b", "a"}) columns.prefix.ids.push_back(columns.prefix.dictionary.intern(text));
  return columns;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_filter(text);
  if (!parsed) return 0;
  auto checked = check_filter(*parsed, fuzz_schema());
  if (!checked) return 0;
  SqlColumnMap map;
  map.schema = &fuzz_schema();
  // One name per schema field, in schema order.
  map.sql_names = {"c_id", "c_filename", "c_org", "c_tags", "c_position", "c_active", "c_vector"};
  map.prefix_source = "id";
  map.prefix_sql = "c_id_prefix";
  (void)compile_filter_sql(*checked, map);
  // Built on the first input that passes the check, then shared by later ones.
  static const MemoryColumns rows = fuzz_rows();
  (void)evaluate_filter(*checked, fuzz_schema(), rows, 3);
  return 0;
}
