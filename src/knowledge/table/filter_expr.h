#pragma once
// Row filters of the table store. A filter is a small predicate language:
//
//   expr    := term (OR term)*
//   term    := factor (AND factor)*
//   factor  := '(' expr ')' | call | column IN '(' literal (',' literal)* ')'
//            | operand ('==' | '=') operand
//   call    := array_contains '(' column ',' string ')'
//            | starts_with '(' column ',' string ')'
//   operand := column | string | integer | true | false
//
// Strings stand between single quotes, with '' as the only escape; keywords
// are case-insensitive. A filter is parsed into a tree, checked against the
// table's columns, and then either turned into parameterised SQL (values are
// always bound, never written into the statement) or evaluated over the
// in-memory columns of a table. An empty or blank filter matches every row.
// Every failure is of kind Filter.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "knowledge/table/columnar.h"
#include "knowledge/table/table_store_error.h"

namespace ombrix::knowledge {

struct FilterOperand {
  enum class Kind { Column, String, Integer, Boolean };
  Kind kind = Kind::String;
  std::string text;  // column name or string value
  std::int64_t integer = 0;
  bool boolean = false;
};

struct FilterNode {
  enum class Kind { And, Or, Compare, In, ArrayContains, StartsWith, Constant };
  Kind kind = Kind::Constant;
  std::vector<FilterNode> children;   // And, Or
  FilterOperand left, right;          // Compare
  std::string column;                 // In, ArrayContains, StartsWith
  std::vector<std::string> values;    // In: the listed strings; the others: one literal
  bool constant = true;               // Constant
};

// Parses a filter. An empty or blank text gives the constant true. Errors
// name the position and what was expected.
Result<FilterNode, TableStoreError> parse_filter(std::string_view text);

// Checks every column against the schema (the vector column and unknown names
// are refused), checks that operands have the column's type, folds constant
// comparisons and flattens nested AND and OR.
Result<FilterNode, TableStoreError> check_filter(FilterNode node, const Schema& schema);

// parse_filter followed by check_filter.
Result<FilterNode, TableStoreError> prepare_filter(std::string_view text, const Schema& schema);

// A value bound to one "?" of a compiled filter.
struct SqlValue {
  bool is_text = true;
  std::string text;
  std::int64_t integer = 0;
};

struct SqlFilter {
  std::string where;  // an SQL boolean expression
  std::vector<SqlValue> values;
};

// How the columns of a table are named in SQL.
struct SqlColumnMap {
  const Schema* schema = nullptr;
  // SQL column of each schema field, in schema order.
  std::vector<std::string> sql_names;
  // The text column whose part before the first ':' is kept in an indexed
  // column, and that column's SQL name; empty when the table has none.
  std::string prefix_source;
  std::string prefix_sql;
};

// Turns a checked filter into SQL. Lists of starts_with(<prefix source>,
// 'x:') alternatives become one set lookup on the prefix column; lists of
// equality alternatives on one column become one IN. Text lists are bound as
// one JSON array each. List columns are stored as JSON arrays of strings.
Result<SqlFilter, TableStoreError> compile_filter_sql(const FilterNode& node, const SqlColumnMap& map);

// A JSON array of strings, with only '"', '\\' and control characters escaped
// and every other byte passed through.
std::string json_string_array(const std::vector<std::string>& values);

// True for a starts_with literal "x:" whose x holds no ':'; such a test is a
// test of the text before the first ':'.
bool is_prefix_literal(std::string_view literal);

}  // namespace ombrix::knowledge
