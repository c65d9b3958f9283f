/*
 * Turns a checked filter into a SQL condition and binds what it needs. filter_sql prefers the
 * compiled condition and falls back to a call of the row filter function when compiling fails or
 * needs more values than the connection allows. The fallback works only on a connection where
 * register_row_filter has run. BoundFilter::bind then passes either the values or a pointer to the
 * filter tree, and row_filter_function walks that tree for each row it is called on.
 */
#include "knowledge/table_sqlite/row_filter_sql.h"

#include <sqlite3.h>

#include <algorithm>
#include <map>
#include <string_view>

#include "knowledge/table/sqlite_errors.h"
#include "knowledge/table_sqlite/table_rows.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

// Long lists of alternatives that cannot be folded into one set lookup would
// make an SQL expression deeper, or bind more values, than SQLite allows. Such
// a filter is evaluated row by row by the function below, over the same tree
// the in-memory columns evaluate, so every path accepts the same filters.
constexpr const char* kRowFilterFunction = "ombrix_row_filter";
// SQLite hands a bound pointer back only if the reader names the same type string as the binder,
// so bind and row_filter_function must both use this one.
constexpr const char* kRowFilterPointer = "ombrix_row_filter_tree";

// Made afresh for each call, so the lists it caches belong to a single row. `columns` starts after
// the filter argument and is indexed by schema field.
class RowFilterEvaluator {
 public:
  RowFilterEvaluator(const Schema& schema, sqlite3_value** columns) : schema_(schema), columns_(columns) {}

  // And and Or stop at the first child that decides them; without children, And is true and Or is
  // false. Siblings are looped over, so recursion goes only as deep as the tree, however long a
  // list of alternatives is.
  bool matches(const FilterNode& node) {
    switch (node.kind) {
      case FilterNode::Kind::Constant: return node.constant;
      case FilterNode::Kind::And:
        for (const auto& child : node.children) {
          if (!matches(child)) return false;
        }
        return true;
      case FilterNode::Kind::Or:
        for (const auto& child : node.children) {
          if (matches(child)) return true;
        }
        return false;
      case FilterNode::Kind::Compare: return compare(node);
      case FilterNode::Kind::In: {
        const auto value = text(node.column);
        return std::find(node.values.begin(), node.values.end(), value) != node.values.end();
      }
      case FilterNode::Kind::ArrayContains: {
        const auto& items = list(node.column);
        return std::find(items.begin(), items.end(), node.values.front()) != items.end();
      }
      case FilterNode::Kind::StartsWith: return text(node.column).substr(0, node.values.front().size()) == node.values.front();
    }
    return false;
  }

 private:
  // Holds because filter_sql passes the columns in layout order, with NULL keeping the place of
  // the vector.
  sqlite3_value* column(const std::string& name) const { return columns_[*schema_.index_of(name)]; }

  std::string_view text(const std::string& name) const {
    sqlite3_value* value = column(name);
    // The text must be fetched before its size, since fetching it may convert the value and change
    // the byte count. The view points into memory owned by SQLite and must not outlive the
    // function call. NULL reads as empty text.
    const auto* data = sqlite3_value_text(value);
    const int size = sqlite3_value_bytes(value);
    return data ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size)) : std::string_view();
  }

  bool compare(const FilterNode& node) const {
    switch (node.right.kind) {
      case FilterOperand::Kind::String: return text(node.left.text) == node.right.text;
      case FilterOperand::Kind::Integer: return sqlite3_value_int64(column(node.left.text)) == node.right.integer;
      case FilterOperand::Kind::Boolean:
        return sqlite3_value_int64(column(node.left.text)) == (node.right.boolean ? 1 : 0);
      case FilterOperand::Kind::Column: break;
    }
    return false;
  }

  // Each list column is read once per row, however many terms test it.
  const std::vector<std::string>& list(const std::string& name) {
    // Map nodes do not move, so the returned reference stays good when other lists are added. Text
    // that does not parse is cached as an empty list, which contains nothing.
    auto [it, added] = lists_.try_emplace(name);
    if (added) {
      auto items = parse_text_list(text(name));
      if (items) it->second = std::move(items).value();
    }
    return it->second;
  }

  const Schema& schema_;
  sqlite3_value** columns_;
  std::map<std::string, std::vector<std::string>> lists_;
};

void row_filter_function(sqlite3_context* context, int count, sqlite3_value** values) {
  const auto* filter = static_cast<const RowFilter*>(sqlite3_value_pointer(values[0], kRowFilterPointer));
  // The count is one more than the number of fields because the filter pointer comes first.
  if (filter == nullptr || count != static_cast<int>(filter->schema->fields.size()) + 1) {
    sqlite3_result_error(context, "row filter called without its filter", -1);
    return;
  }
  // Building strings and lists may throw, and an exception must not pass through SQLite's C code.
  // Whatever is caught is reported as out of memory.
  try {
    sqlite3_result_int(context, RowFilterEvaluator(*filter->schema, values + 1).matches(*filter->node) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

}  // namespace

Status<TableStoreError> register_row_filter(sqlite::Connection& db) {
  // The -1 lets one registration serve tables with any number of columns. SQLITE_DIRECTONLY keeps
  // the function out of triggers, views and other schema parts, where no filter pointer could be
  // bound.
  if (sqlite3_create_function_v2(db.raw(), kRowFilterFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                 &row_filter_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return sqlite_err(db.last_error());
  }
  return Unit{};
}

Status<TableStoreError> BoundFilter::bind(sqlite::Statement& stmt) {
  // The statement gets the address of a member, so this BoundFilter must neither move nor be
  // destroyed while the statement can still run.
  if (row_filter.node != nullptr) return sqlite_status(stmt.bind_pointer(1, &row_filter, kRowFilterPointer));
  // The values stay in place while the statement runs.
  for (std::size_t i = 0; i < values.size(); ++i) {
    // SQLite numbers parameters from 1. The filter takes the first ones, so other parameters of
    // the statement must come after those of the condition.
    const int index = 1 + static_cast<int>(i);
    auto bound = values[i].is_text ? stmt.bind_text_view(index, values[i].text) : stmt.bind_int64(index, values[i].integer);
    if (!bound) return sqlite_err(std::move(bound).error());
  }
  return Unit{};
}

// The SQL condition of a checked filter. `node` must outlive the statement.
Result<BoundFilter, TableStoreError> filter_sql(sqlite::Connection& db, const FilterNode& node, const TableInfo& info) {
  auto compiled = compile_filter_sql(node, column_map(info.layout));
  // A new limit of -1 changes nothing and only returns the current one.
  const auto variables = static_cast<std::size_t>(sqlite3_limit(db.raw(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  if (compiled && compiled->values.size() <= variables) {
    return BoundFilter{std::move(compiled->where), std::move(compiled->values), {nullptr, nullptr}};
  }
  BoundFilter bound;
  // For three columns with the vector last, this builds "ombrix_row_filter(?, c0, c1, NULL)", with
  // a single parameter however large the filter is.
  bound.where = std::string(kRowFilterFunction) + "(?";
  for (std::size_t j = 0; j < info.layout.kinds.size(); ++j) {
    // The vector column is never filtered on: it is not read.
    bound.where += ", " + (info.layout.vector_field == j ? std::string("NULL") : info.layout.sql_names[j]);
  }
  bound.where += ")";
  // Keeps the address of the schema inside `info` as well, so `info` must live as long as `node`.
  bound.row_filter = RowFilter{&node, &info.layout.schema};
  return bound;
}

}  // namespace ombrix::knowledge::sqlite_store
