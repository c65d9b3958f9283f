#include "knowledge/store/sqlite_table_store.h"

#include <malloc.h>
#include <sqlite3.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "knowledge/lexical/word_segmenter.h"
#include "knowledge/store/dense_kernel.h"
#include "knowledge/store/filter_expr.h"
#include "knowledge/store/full_text_rank.h"
#include "knowledge/store/memory_filter.h"
#include "knowledge/store/text_tokens.h"
#include "knowledge/store/vector_segments.h"
#include "storage/open_read_guard.h"

namespace ombrix::knowledge {
namespace {

static_assert(std::endian::native == std::endian::little,
              "vectors are stored as little-endian floats by copying memory");

constexpr const char* kTokenizerName = "ombrix_simple";
constexpr std::size_t kScanBatchRows = 4096;

// --- raw SQLite helpers ------------------------------------------------------

// Distances to a vector holding NaN or an infinity are not numbers, and would
// rank such a row or query anywhere.
bool all_finite(const float* values, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

std::string db_error(sqlite3* db) { return sqlite3_errmsg(db); }

class Stmt {
 public:
  static Result<Stmt, std::string> prepare(sqlite3* db, std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      return make_err(db_error(db));
    }
    return Stmt(db, stmt);
  }
  Stmt(Stmt&& other) noexcept : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&&) = delete;
  Stmt(const Stmt&) = delete;
  ~Stmt() { sqlite3_finalize(stmt_); }

  // Texts are bound without a copy: they must outlive the next step().
  void text(int index, std::string_view value) {
    sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_STATIC);
  }
  void integer(int index, std::int64_t value) { sqlite3_bind_int64(stmt_, index, value); }
  void blob(int index, const void* data, std::size_t size) {
    sqlite3_bind_blob(stmt_, index, data, static_cast<int>(size), SQLITE_STATIC);
  }
  void null(int index) { sqlite3_bind_null(stmt_, index); }
  void pointer(int index, void* value, const char* type) { sqlite3_bind_pointer(stmt_, index, value, type, nullptr); }
  void bind_all(const std::vector<SqlValue>& values, int first = 1) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      const int index = first + static_cast<int>(i);
      if (values[i].is_text) {
        text(index, values[i].text);
      } else {
        integer(index, values[i].integer);
      }
    }
  }

  Result<bool, std::string> step() {
    sqlite::refuse_write_over_open_read(db_, stmt_);
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return make_err(db_error(db_));
  }
  Status<std::string> run() {
    while (true) {
      auto stepped = step();
      if (!stepped) return make_err(std::move(stepped).error());
      if (!*stepped) return Unit{};
    }
  }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  std::int64_t column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
  std::string_view column_text(int column) const {
    const auto* data = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size))
                : std::string_view();
  }
  std::pair<const void*, std::size_t> column_blob(int column) const {
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return {data, static_cast<std::size_t>(size)};
  }
  double column_double(int column) const { return sqlite3_column_double(stmt_, column); }

 private:
  Stmt(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

Status<std::string> exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return Unit{};
  std::string text = message ? message : db_error(db);
  sqlite3_free(message);
  return make_err(std::move(text));
}

// A transaction that is rolled back unless committed, also when the commit
// itself fails, so a connection never goes back to the pool inside one.
class TxGuard {
 public:
  static Result<TxGuard, std::string> begin(sqlite3* db, bool immediate) {
    auto begun = exec(db, immediate ? "BEGIN IMMEDIATE" : "BEGIN");
    if (!begun) return make_err(std::move(begun).error());
    return TxGuard(db);
  }
  TxGuard(TxGuard&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  TxGuard& operator=(TxGuard&&) = delete;
  ~TxGuard() { rollback(); }

  Status<std::string> commit() {
    auto committed = exec(db_, "COMMIT");
    if (!committed) {
      rollback();
      return committed;
    }
    db_ = nullptr;
    return Unit{};
  }

 private:
  explicit TxGuard(sqlite3* db) : db_(db) {}
  void rollback() {
    if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    db_ = nullptr;
  }
  sqlite3* db_;
};

// --- tokenizer ---------------------------------------------------------------

int tokenizer_create(void*, const char**, int, Fts5Tokenizer** out) {
  static int instance = 0;
  *out = reinterpret_cast<Fts5Tokenizer*>(&instance);
  return SQLITE_OK;
}

void tokenizer_delete(Fts5Tokenizer*) {}

int tokenizer_tokenize(Fts5Tokenizer*, void* context, int, const char* text, int size,
                       int (*emit)(void*, int, const char*, int, int, int)) {
  try {
    const auto tokens =
        full_text_tokens(std::string_view(text, size > 0 ? static_cast<std::size_t>(size) : 0));
    if (!tokens) {
      log_event(EventLevel::Error, "full-text tokenizer unavailable", {{"error", tokens.error()}});
      return SQLITE_ERROR;
    }
    for (const auto& token : *tokens) {
      const int rc = emit(context, token.colocated ? FTS5_TOKEN_COLOCATED : 0, token.text.data(),
                          static_cast<int>(token.text.size()), static_cast<int>(token.start),
                          static_cast<int>(token.end));
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  } catch (...) {
    return SQLITE_NOMEM;
  }
}

// --- schemas -----------------------------------------------------------------

nlohmann::json type_json(const DataType& type);

nlohmann::json field_json(const Field& field) {
  return {{"name", field.name}, {"type", type_json(field.type)}, {"nullable", field.nullable}};
}

nlohmann::json type_json(const DataType& type) {
  nlohmann::json out = {{"id", static_cast<int>(type.id)}};
  if (type.item) out["item"] = field_json(*type.item);
  if (type.id == TypeId::FixedSizeList) out["size"] = type.list_size;
  return out;
}

Field field_from_json(const nlohmann::json& json);

DataType type_from_json(const nlohmann::json& json) {
  DataType type;
  type.id = static_cast<TypeId>(json.at("id").get<int>());
  if (json.contains("item")) type.item = std::make_shared<const Field>(field_from_json(json.at("item")));
  if (json.contains("size")) type.list_size = json.at("size").get<std::int32_t>();
  return type;
}

Field field_from_json(const nlohmann::json& json) {
  return Field{json.at("name").get<std::string>(), type_from_json(json.at("type")),
               json.at("nullable").get<bool>()};
}

Result<std::string, std::string> schema_to_text(const Schema& schema) {
  try {
    nlohmann::json fields = nlohmann::json::array();
    for (const auto& field : schema.fields) fields.push_back(field_json(field));
    return fields.dump();
  } catch (const std::exception& e) {
    return make_err(std::string("schema cannot be stored: ") + e.what());
  }
}

Result<Schema, std::string> schema_from_text(std::string_view text) {
  try {
    Schema schema;
    for (const auto& field : nlohmann::json::parse(text)) schema.fields.push_back(field_from_json(field));
    return schema;
  } catch (const std::exception& e) {
    return make_err(std::string("stored schema is unreadable: ") + e.what());
  }
}

enum class StorageKind { Text, Integer, Boolean, Vector, TextList };

struct Layout {
  Schema schema;
  std::vector<StorageKind> kinds;
  std::vector<std::string> sql_names;       // c0, c1, ...
  std::optional<std::size_t> vector_field;  // the one vector column
  std::size_t dimension = 0;
  std::optional<std::size_t> prefix_field;  // the first field, when it is text
  std::vector<std::string> fts_columns;     // schema names
};

Result<Layout, std::string> make_layout(const Schema& schema) {
  Layout layout;
  layout.schema = schema;
  std::set<std::string> names;
  for (std::size_t i = 0; i < schema.fields.size(); ++i) {
    const auto& field = schema.fields[i];
    if (field.name.empty() || field.name.front() == '_') {
      return make_err("column name is reserved or empty: '" + field.name + "'");
    }
    if (!names.insert(field.name).second) return make_err("duplicate column: " + field.name);
    const auto& type = field.type;
    StorageKind kind;
    switch (type.id) {
      case TypeId::Utf8: kind = StorageKind::Text; break;
      case TypeId::Int32: kind = StorageKind::Integer; break;
      case TypeId::Boolean: kind = StorageKind::Boolean; break;
      case TypeId::FixedSizeList:
        if (!type.item || type.item->type.id != TypeId::Float32 || type.list_size <= 0) {
          return make_err("unsupported column type for " + field.name + ": " + type_text(type));
        }
        if (layout.vector_field) return make_err("a table holds at most one vector column");
        layout.vector_field = i;
        layout.dimension = static_cast<std::size_t>(type.list_size);
        kind = StorageKind::Vector;
        break;
      case TypeId::List:
        if (!type.item || type.item->type.id != TypeId::Utf8) {
          return make_err("unsupported column type for " + field.name + ": " + type_text(type));
        }
        kind = StorageKind::TextList;
        break;
      default:
        return make_err("unsupported column type for " + field.name + ": " + type_text(type));
    }
    layout.kinds.push_back(kind);
    layout.sql_names.push_back("c" + std::to_string(i));
  }
  if (!schema.fields.empty() && layout.kinds[0] == StorageKind::Text) layout.prefix_field = 0;
  return layout;
}

Status<std::string> set_fts_columns(Layout& layout, const std::vector<std::string>& columns) {
  std::set<std::string> seen;
  for (const auto& column : columns) {
    const auto index = layout.schema.index_of(column);
    if (!index) return make_err("full-text column not found: " + column);
    if (layout.kinds[*index] != StorageKind::Text) {
      return make_err("full-text column is not a text column: " + column);
    }
    if (!seen.insert(column).second) return make_err("full-text column listed twice: " + column);
  }
  layout.fts_columns = columns;
  return Unit{};
}

SqlColumnMap column_map(const Layout& layout) {
  SqlColumnMap map;
  map.schema = &layout.schema;
  map.sql_names = layout.sql_names;
  if (layout.prefix_field) {
    map.prefix_source = layout.schema.fields[*layout.prefix_field].name;
    map.prefix_sql = "_prefix";
  }
  return map;
}

std::optional<std::string_view> key_prefix(std::string_view key) {
  const auto colon = key.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return key.substr(0, colon);
}

// --- a table's catalogue entry ---------------------------------------------

struct TableInfo {
  std::string name;
  std::int64_t table_id = 0;
  std::int64_t generation = 0;
  Layout layout;

  std::string rows() const { return "t" + std::to_string(table_id) + "_rows"; }
  std::string fts() const { return "t" + std::to_string(table_id) + "_fts"; }
  std::string prefix() const { return "t" + std::to_string(table_id) + "_"; }
  std::string column_list() const {
    std::string out;
    for (std::size_t i = 0; i < layout.sql_names.size(); ++i) {
      if (i > 0) out += ", ";
      out += layout.sql_names[i];
    }
    return out;
  }
};

Result<std::optional<TableInfo>, std::string> find_table(sqlite3* db, std::string_view name) {
  auto stmt = Stmt::prepare(
      db, "SELECT table_id, generation, schema_json, fts_columns FROM store_catalog WHERE name = ?");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->text(1, name);
  auto row = stmt->step();
  if (!row) return make_err(std::move(row).error());
  if (!*row) return std::optional<TableInfo>();
  TableInfo info;
  info.name = std::string(name);
  info.table_id = stmt->column_int(0);
  info.generation = stmt->column_int(1);
  auto schema = schema_from_text(stmt->column_text(2));
  if (!schema) return make_err(std::move(schema).error());
  auto layout = make_layout(*schema);
  if (!layout) return make_err("stored table is unusable: " + std::move(layout).error());
  info.layout = std::move(layout).value();
  std::vector<std::string> fts_columns;
  try {
    fts_columns = nlohmann::json::parse(stmt->column_text(3)).get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return make_err(std::string("stored full-text columns are unreadable: ") + e.what());
  }
  if (auto set = set_fts_columns(info.layout, fts_columns); !set) return make_err(std::move(set).error());
  return std::optional<TableInfo>(std::move(info));
}

Result<TableInfo, std::string> require_table(sqlite3* db, std::string_view name) {
  auto found = find_table(db, name);
  if (!found) return make_err(std::move(found).error());
  if (!*found) return make_err("table not found: " + std::string(name));
  return std::move(**found);
}

Result<std::int64_t, std::string> next_counter(sqlite3* db) {
  auto stmt = Stmt::prepare(db, "UPDATE store_counter SET value = value + 1 WHERE id = 1 RETURNING value");
  if (!stmt) return make_err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return make_err(std::move(row).error());
  if (!*row) return make_err(std::string("store counter is missing"));
  const auto value = stmt->column_int(0);
  if (auto done = stmt->run(); !done) return make_err(std::move(done).error());
  return value;
}

// The version of the full-text tokenizer the indexes of a store were built
// with, kept in the store; indexes built by another version are rebuilt when
// the store is opened, since queries are cut by the current one.
std::string full_text_tokenizer_version() {
  return "simple+cjk-words:" + std::string(kWordSegmenterVersion);
}

Result<std::optional<std::string>, std::string> stored_setting(sqlite3* db, std::string_view key) {
  auto stmt = Stmt::prepare(db, "SELECT value FROM store_settings WHERE key = ?");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->text(1, key);
  auto row = stmt->step();
  if (!row) return make_err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(stmt->column_text(0));
}

// Rebuilds every full-text index from its rows when the stored tokenizer
// version differs from the current one, in one transaction with the new
// version, so a failed rebuild is tried again at the next open.
Status<std::string> reindex_if_tokenizer_changed(sqlite3* db) {
  const std::string version = full_text_tokenizer_version();
  auto tx = TxGuard::begin(db, true);
  if (!tx) return make_err(std::move(tx).error());
  auto stored = stored_setting(db, "fts_tokenizer");
  if (!stored) return make_err(std::move(stored).error());
  if (*stored == version) return tx->commit();
  std::vector<std::string> names;
  {
    auto stmt = Stmt::prepare(db, "SELECT name FROM store_catalog ORDER BY name");
    if (!stmt) return make_err(std::move(stmt).error());
    while (true) {
      auto row = stmt->step();
      if (!row) return make_err(std::move(row).error());
      if (!*row) break;
      names.emplace_back(stmt->column_text(0));
    }
  }
  for (const auto& name : names) {
    auto info = require_table(db, name);
    if (!info) return make_err(std::move(info).error());
    if (info->layout.fts_columns.empty()) continue;
    const std::string fts = info->fts();
    if (auto rebuilt = exec(db, "INSERT INTO " + fts + " (" + fts + ") VALUES ('rebuild')"); !rebuilt) {
      return make_err("full-text index of " + name + " cannot be rebuilt: " + std::move(rebuilt).error());
    }
    log_event(EventLevel::Info, "full-text index rebuilt for a new tokenizer", {{"table", name}, {"tokenizer", version}});
  }
  auto stmt = Stmt::prepare(db, "INSERT OR REPLACE INTO store_settings (key, value) VALUES ('fts_tokenizer', ?)");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->text(1, version);
  if (auto done = stmt->run(); !done) return make_err(std::move(done).error());
  return tx->commit();
}

// Gives the table a new generation and returns it.
Result<std::int64_t, std::string> bump_generation(sqlite3* db, const std::string& name) {
  auto generation = next_counter(db);
  if (!generation) return make_err(std::move(generation).error());
  auto stmt = Stmt::prepare(db, "UPDATE store_catalog SET generation = ? WHERE name = ?");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->integer(1, *generation);
  stmt->text(2, name);
  if (auto done = stmt->run(); !done) return make_err(std::move(done).error());
  return *generation;
}

// --- reading rows into batches ---------------------------------------------

// Minimal reader of the JSON string arrays the store writes for text lists.
Result<std::vector<std::string>, std::string> parse_text_list(std::string_view json) {
  std::vector<std::string> items;
  std::size_t i = 0;
  auto fail = [] { return make_err(std::string("stored text list is malformed")); };
  if (json.size() < 2 || json.front() != '[' || json.back() != ']') return fail();
  i = 1;
  if (json[i] == ']') return items;
  while (true) {
    if (json[i] != '"') return fail();
    ++i;
    std::string item;
    while (true) {
      if (i >= json.size()) return fail();
      const char c = json[i++];
      if (c == '"') break;
      if (c != '\\') {
        item.push_back(c);
        continue;
      }
      if (i >= json.size()) return fail();
      const char escaped = json[i++];
      if (escaped == 'u') {
        if (i + 4 > json.size()) return fail();
        unsigned value = 0;
        for (int d = 0; d < 4; ++d) {
          const char h = json[i++];
          value <<= 4;
          if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
          else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
          else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
          else return fail();
        }
        if (value >= 0x20) return fail();
        item.push_back(static_cast<char>(value));
      } else if (escaped == '"' || escaped == '\\') {
        item.push_back(escaped);
      } else {
        return fail();
      }
    }
    items.push_back(std::move(item));
    if (i >= json.size()) return fail();
    if (json[i] == ']' && i + 1 == json.size()) return items;
    if (json[i] != ',') return fail();
    ++i;
  }
}

// --- filters SQL cannot take as statements ----------------------------------

// Long lists of alternatives that cannot be folded into one set lookup would
// make an SQL expression deeper, or bind more values, than SQLite allows. Such
// a filter is evaluated row by row by the function below, over the same tree
// the in-memory columns evaluate, so every path accepts the same filters.
constexpr const char* kRowFilterFunction = "ombrix_row_filter";
constexpr const char* kRowFilterPointer = "ombrix_row_filter_tree";

struct RowFilter {
  const FilterNode* node;
  const Schema* schema;
};

class RowFilterEvaluator {
 public:
  RowFilterEvaluator(const Schema& schema, sqlite3_value** columns) : schema_(schema), columns_(columns) {}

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
  sqlite3_value* column(const std::string& name) const { return columns_[*schema_.index_of(name)]; }

  std::string_view text(const std::string& name) const {
    sqlite3_value* value = column(name);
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
  if (filter == nullptr || count != static_cast<int>(filter->schema->fields.size()) + 1) {
    sqlite3_result_error(context, "row filter called without its filter", -1);
    return;
  }
  try {
    sqlite3_result_int(context, RowFilterEvaluator(*filter->schema, values + 1).matches(*filter->node) ? 1 : 0);
  } catch (...) {
    sqlite3_result_error_nomem(context);
  }
}

Status<std::string> register_row_filter(sqlite3* db) {
  if (sqlite3_create_function_v2(db, kRowFilterFunction, -1, SQLITE_UTF8 | SQLITE_DIRECTONLY, nullptr,
                                 &row_filter_function, nullptr, nullptr, nullptr) != SQLITE_OK) {
    return make_err(db_error(db));
  }
  return Unit{};
}

// A filter as an SQL condition with the values to bind.
struct BoundFilter {
  std::string where;
  std::vector<SqlValue> values;
  RowFilter row_filter{nullptr, nullptr};  // set when the condition calls the row filter

  void bind(Stmt& stmt) {
    if (row_filter.node != nullptr) {
      stmt.pointer(1, &row_filter, kRowFilterPointer);
    } else {
      stmt.bind_all(values);
    }
  }
};

// The SQL condition of a checked filter. `node` must outlive the statement.
Result<BoundFilter, std::string> filter_sql(sqlite3* db, const FilterNode& node, const TableInfo& info) {
  auto compiled = compile_filter_sql(node, column_map(info.layout));
  const auto variables = static_cast<std::size_t>(sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
  if (compiled && compiled->values.size() <= variables) {
    return BoundFilter{std::move(compiled->where), std::move(compiled->values), {nullptr, nullptr}};
  }
  BoundFilter bound;
  bound.where = std::string(kRowFilterFunction) + "(?";
  for (std::size_t j = 0; j < info.layout.kinds.size(); ++j) {
    // The vector column is never filtered on: it is not read.
    bound.where += ", " + (info.layout.vector_field == j ? std::string("NULL") : info.layout.sql_names[j]);
  }
  bound.where += ")";
  bound.row_filter = RowFilter{&node, &info.layout.schema};
  return bound;
}

class BatchAssembler {
 public:
  BatchAssembler(const Layout& layout, std::optional<std::string> extra)
      : layout_(&layout), extra_(std::move(extra)) {
    const std::size_t n = layout.schema.fields.size();
    text_.resize(n);
    ints_.resize(n);
    bools_.resize(n);
    list_offsets_.assign(n, std::vector<std::int32_t>{0});
    list_items_.resize(n);
  }

  // Reads the stored columns starting at statement column `first`.
  Status<std::string> add(const Stmt& stmt, int first, float extra = 0.0f) {
    for (std::size_t j = 0; j < layout_->kinds.size(); ++j) {
      const int column = first + static_cast<int>(j);
      switch (layout_->kinds[j]) {
        case StorageKind::Text:
          if (auto appended = text_[j].append(stmt.column_text(column)); !appended) return appended;
          break;
        case StorageKind::Integer:
          ints_[j].push_back(static_cast<std::int32_t>(stmt.column_int(column)));
          break;
        case StorageKind::Boolean:
          bools_[j].push_back(stmt.column_int(column) != 0 ? 1 : 0);
          break;
        case StorageKind::Vector: {
          const auto [data, size] = stmt.column_blob(column);
          if (size != layout_->dimension * sizeof(float)) {
            return make_err(std::string("stored vector has the wrong length"));
          }
          const auto old = vector_values_.size();
          vector_values_.resize(old + layout_->dimension);
          std::memcpy(vector_values_.data() + old, data, size);
          break;
        }
        case StorageKind::TextList: {
          auto items = parse_text_list(stmt.column_text(column));
          if (!items) return make_err(std::move(items).error());
          for (const auto& item : *items) {
            if (auto appended = list_items_[j].append(item); !appended) return appended;
          }
          const auto count = static_cast<std::int64_t>(list_offsets_[j].back()) +
                             static_cast<std::int64_t>(items->size());
          if (count > INT32_MAX) return make_err(std::string("text list column exceeds 2^31 items"));
          list_offsets_[j].push_back(static_cast<std::int32_t>(count));
          break;
        }
      }
    }
    extra_values_.push_back(extra);
    ++rows_;
    return Unit{};
  }

  std::size_t rows() const { return rows_; }

  Result<RecordBatch, std::string> finish() {
    auto schema = std::make_shared<Schema>(layout_->schema);
    std::vector<ArrayPtr> columns;
    for (std::size_t j = 0; j < layout_->kinds.size(); ++j) {
      const auto& type = layout_->schema.fields[j].type;
      switch (layout_->kinds[j]) {
        case StorageKind::Text: columns.push_back(text_[j].finish()); break;
        case StorageKind::Integer: columns.push_back(make_int32_array(std::move(ints_[j]))); break;
        case StorageKind::Boolean: columns.push_back(make_bool_array(std::move(bools_[j]))); break;
        case StorageKind::Vector: {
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
    auto batch = make_record_batch(std::move(schema), std::move(columns));
    *this = BatchAssembler(*layout_, extra_);
    return batch;
  }

 private:
  const Layout* layout_;
  std::optional<std::string> extra_;
  std::vector<Utf8Builder> text_;
  std::vector<std::vector<std::int32_t>> ints_;
  std::vector<std::vector<std::uint8_t>> bools_;
  std::vector<float> vector_values_;
  std::vector<std::vector<std::int32_t>> list_offsets_;
  std::vector<Utf8Builder> list_items_;
  std::vector<float> extra_values_;
  std::size_t rows_ = 0;
};

// --- the in-memory copy of a table ------------------------------------------

// One table's rows as the search legs read them: the vectors and the
// filterable columns (all but the full-text indexed ones), position i of each
// being the row with the i-th smallest rowid. Appends extend it in place: new
// rows go after the rows a concurrent search may be reading, and a search
// reads only the rows of the generation it was given. Only the one builder of
// the store writes to it.
struct CachedTable {
  CachedTable(std::int64_t id, std::size_t dimension) : table_id(id), vectors(dimension) {}

  const std::int64_t table_id;
  VectorSegments vectors;
  // Searches hold it shared while they read the columns below; an append
  // holds it alone while it adds their rows, which may move them.
  mutable std::shared_mutex columns_mutex;
  std::vector<std::int64_t> rowids;  // ascending
  MemoryColumns columns;
};

// What one search reads: the first `rows` rows of a cached table.
struct DenseView {
  std::shared_ptr<const CachedTable> table;
  std::int64_t generation = 0;
  std::size_t rows = 0;
  std::shared_ptr<const std::vector<const float*>> segments;

  MatrixRows matrix() const {
    return MatrixRows{segments->data(), table->vectors.segment_shift(), table->vectors.dim()};
  }
  // The position of a rowid among the view's rows; the caller holds the
  // columns lock.
  std::optional<std::size_t> position_of(std::int64_t rowid) const {
    const auto end = table->rowids.begin() + static_cast<std::ptrdiff_t>(rows);
    const auto it = std::lower_bound(table->rowids.begin(), end, rowid);
    if (it == end || *it != rowid) return std::nullopt;
    return static_cast<std::size_t>(it - table->rowids.begin());
  }
};

bool kept_in_memory(const Layout& layout, std::size_t field) {
  switch (layout.kinds[field]) {
    case StorageKind::Vector: return false;
    case StorageKind::Text: {
      const auto& name = layout.schema.fields[field].name;
      return std::find(layout.fts_columns.begin(), layout.fts_columns.end(), name) == layout.fts_columns.end();
    }
    default: return true;
  }
}

MemoryColumns empty_memory_columns(const Layout& layout) {
  MemoryColumns columns;
  columns.fields.resize(layout.kinds.size());
  for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
    if (!kept_in_memory(layout, j)) continue;
    switch (layout.kinds[j]) {
      case StorageKind::Text: columns.fields[j] = MemoryTextColumn{}; break;
      case StorageKind::Integer:
      case StorageKind::Boolean: columns.fields[j] = MemoryIntColumn{}; break;
      case StorageKind::TextList: columns.fields[j] = MemoryListColumn{}; break;
      case StorageKind::Vector: break;
    }
  }
  if (layout.prefix_field && kept_in_memory(layout, *layout.prefix_field)) columns.prefix_field = layout.prefix_field;
  return columns;
}

// Rows read from the table: their vectors already stored in the cached
// table's segments, the rest still to be added to its columns.
struct LoadedRows {
  std::vector<std::int64_t> rowids;
  MemoryColumns columns;
};

// Reads the rows after `after_rowid` (every row when absent) in rowid order,
// storing their vectors from position `first` of the cached table on. Those
// positions lie beyond every row a search reads, so searches may run meanwhile.
Result<LoadedRows, std::string> load_rows(sqlite3* db, const TableInfo& info, CachedTable& cache, std::size_t first,
                                          std::optional<std::int64_t> after_rowid,
                                          std::optional<std::int64_t> up_to_rowid = std::nullopt) {
  const Layout& layout = info.layout;
  LoadedRows loaded;
  loaded.columns = empty_memory_columns(layout);
  MemoryColumns& columns = loaded.columns;
  std::string sql = "SELECT rowid";
  std::vector<std::pair<std::size_t, int>> kept;  // field, statement column
  for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
    if (layout.vector_field == j || kept_in_memory(layout, j)) {
      sql += ", " + layout.sql_names[j];
      kept.emplace_back(j, static_cast<int>(kept.size()) + 1);
    }
  }
  sql += " FROM " + info.rows() + " WHERE rowid > ?1";
  if (up_to_rowid) sql += " AND rowid <= ?2";
  auto stmt = Stmt::prepare(db, sql + " ORDER BY rowid");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->integer(1, after_rowid.value_or(INT64_MIN));
  if (up_to_rowid) stmt->integer(2, *up_to_rowid);
  const std::size_t bytes = layout.dimension * sizeof(float);
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(std::move(row).error());
    if (!*row) break;
    const std::size_t position = first + loaded.rowids.size();
    if (position >= UINT32_MAX) return make_err(std::string("table has too many rows for a vector scan"));
    loaded.rowids.push_back(stmt->column_int(0));
    for (const auto& [field, column] : kept) {
      auto& slot = columns.fields[field];
      if (layout.vector_field == field) {
        const auto [data, size] = stmt->column_blob(column);
        if (size != bytes) return make_err(std::string("stored vector has the wrong length"));
        if (auto reserved = cache.vectors.reserve(position + 1); !reserved) return make_err(std::move(reserved).error());
        std::memcpy(cache.vectors.row(position), data, bytes);
      } else if (auto* text = std::get_if<MemoryTextColumn>(&slot)) {
        const auto value = stmt->column_text(column);
        text->ids.push_back(text->dictionary.intern(value));
        if (layout.prefix_field == field) {
          const auto prefix = key_prefix(value);
          columns.prefix.ids.push_back(prefix ? columns.prefix.dictionary.intern(*prefix) : kNoPrefix);
        }
      } else if (auto* integers = std::get_if<MemoryIntColumn>(&slot)) {
        integers->values.push_back(stmt->column_int(column));
      } else if (auto* list = std::get_if<MemoryListColumn>(&slot)) {
        auto items = parse_text_list(stmt->column_text(column));
        if (!items) return make_err(std::move(items).error());
        for (const auto& item : *items) list->items.push_back(list->dictionary.intern(item));
        list->offsets.push_back(static_cast<std::uint32_t>(list->items.size()));
      }
    }
  }
  return loaded;
}

// A read-only connection of its own for one loading thread.
class LoaderConnection {
 public:
  static Result<LoaderConnection, std::string> open(const char* path) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    LoaderConnection connection(db);
    if (rc != SQLITE_OK) return make_err(std::string("cannot open the table for loading: ") + sqlite3_errstr(rc));
    if (auto configured = exec(db, "PRAGMA mmap_size=4294967296; BEGIN;"); !configured) {
      return make_err(std::move(configured).error());
    }
    return connection;
  }
  LoaderConnection(LoaderConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  LoaderConnection& operator=(LoaderConnection&&) = delete;
  ~LoaderConnection() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
  }
  sqlite3* get() const { return db_; }

 private:
  explicit LoaderConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

Result<std::int64_t, std::string> single_integer(sqlite3* db, const std::string& sql, std::int64_t a, std::int64_t b) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->integer(1, a);
  stmt->integer(2, b);
  auto row = stmt->step();
  if (!row) return make_err(std::move(row).error());
  return *row ? stmt->column_int(0) : 0;
}

// Below this many rows one thread loads a table as fast as several.
constexpr std::int64_t kParallelLoadRows = 4096;

// Every row of a table, its rowid range cut into parts loaded side by side,
// each on a read connection of its own. Those connections must read the very
// generation `db` reads; when a write came between, nothing is returned and
// the caller loads the rows itself.
Result<std::optional<LoadedRows>, std::string> load_rows_in_parallel(sqlite3* db, const TableInfo& info,
                                                                      CachedTable& cache) {
  const unsigned threads = std::min(8u, std::max(1u, std::thread::hardware_concurrency()));
  if (threads < 2) return std::optional<LoadedRows>{};
  auto lowest = single_integer(db, "SELECT coalesce(min(rowid), 0) FROM " + info.rows() + " WHERE ?1 = ?2", 0, 0);
  if (!lowest) return make_err(std::move(lowest).error());
  auto highest = single_integer(db, "SELECT coalesce(max(rowid), 0) FROM " + info.rows() + " WHERE ?1 = ?2", 0, 0);
  if (!highest) return make_err(std::move(highest).error());
  if (*highest - *lowest < kParallelLoadRows) return std::optional<LoadedRows>{};
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || *path == '\0') return std::optional<LoadedRows>{};

  // Part p holds the rowids in (bounds[p], bounds[p + 1]].
  std::vector<std::int64_t> bounds(threads + 1);
  const std::int64_t span = *highest - *lowest + 1;
  bounds[0] = *lowest - 1;
  for (unsigned p = 1; p <= threads; ++p) bounds[p] = *lowest - 1 + span / threads * p + span % threads * p / threads;
  std::vector<LoaderConnection> connections;
  for (unsigned p = 0; p < threads; ++p) {
    auto connection = LoaderConnection::open(path);
    if (!connection) return make_err(std::move(connection).error());
    connections.push_back(std::move(connection).value());
  }
  std::vector<std::int64_t> counts(threads, 0);
  std::vector<std::optional<std::string>> failures(threads);
  // Runs `work` for every part at once; the first failure, if any.
  const auto run_parts = [&](auto&& work) -> std::optional<std::string> {
    std::vector<std::thread> workers;
    for (unsigned p = 1; p < threads; ++p) workers.emplace_back(work, p);
    work(0u);
    for (auto& worker : workers) worker.join();
    for (auto& failure : failures) {
      if (failure) return failure;
    }
    return std::nullopt;
  };
  bool same_generation = true;
  std::mutex generation_mutex;
  const auto counted = run_parts([&](unsigned p) {
    sqlite3* part_db = connections[p].get();
    auto generation = Stmt::prepare(part_db, "SELECT generation FROM store_catalog WHERE name = ?");
    if (!generation) {
      failures[p] = std::move(generation).error();
      return;
    }
    generation->text(1, info.name);
    auto found = generation->step();
    if (!found || !*found || generation->column_int(0) != info.generation) {
      std::lock_guard lock(generation_mutex);
      same_generation = false;
      return;
    }
    auto count = single_integer(part_db, "SELECT count(*) FROM " + info.rows() + " WHERE rowid > ?1 AND rowid <= ?2",
                                bounds[p], bounds[p + 1]);
    if (!count) {
      failures[p] = std::move(count).error();
      return;
    }
    counts[p] = *count;
  });
  if (counted) return make_err(*counted);
  if (!same_generation) return std::optional<LoadedRows>{};

  std::vector<std::size_t> firsts(threads, 0);
  std::size_t total = 0;
  for (unsigned p = 0; p < threads; ++p) {
    firsts[p] = total;
    total += static_cast<std::size_t>(counts[p]);
  }
  if (total >= UINT32_MAX) return make_err(std::string("table has too many rows for a vector scan"));
  // Reserved whole before the parts start: each part then only writes the
  // rows of its own positions.
  if (auto reserved = cache.vectors.reserve(total); !reserved) return make_err(std::move(reserved).error());
  std::vector<std::optional<LoadedRows>> parts(threads);
  const auto loaded = run_parts([&](unsigned p) {
    auto part = load_rows(connections[p].get(), info, cache, firsts[p], bounds[p], bounds[p + 1]);
    if (!part) {
      failures[p] = std::move(part).error();
    } else if (part->rowids.size() != static_cast<std::size_t>(counts[p])) {
      failures[p] = "the table changed while it was loaded";
    } else {
      parts[p] = std::move(part).value();
    }
  });
  if (loaded) return make_err(*loaded);
  LoadedRows all = std::move(*parts[0]);
  all.rowids.reserve(total);
  for (unsigned p = 1; p < threads; ++p) all.rowids.insert(all.rowids.end(), parts[p]->rowids.begin(), parts[p]->rowids.end());
  // The parts' columns join field by field, every field on a thread of its own.
  {
    std::vector<std::thread> joiners;
    for (std::size_t field = 0; field <= all.columns.fields.size(); ++field) {
      joiners.emplace_back([&, field] {
        for (unsigned p = 1; p < threads; ++p) append_memory_column(all.columns, parts[p]->columns, field);
      });
    }
    for (auto& joiner : joiners) joiner.join();
  }
  parts.clear();
  // The parts were built in the loading threads' own heaps; what they freed
  // goes back to the system rather than staying resident for the process.
  malloc_trim(0);
  return std::optional<LoadedRows>(std::move(all));
}

// The writer lock of one database file, shared by every store of this
// process that opens the file: SQLite lets a second writer wait only a fixed
// time, while writers of one process can simply take turns.
std::shared_ptr<std::mutex> writer_mutex_for(const std::filesystem::path& file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  auto canonical = std::filesystem::weakly_canonical(file, ec);
  const std::string key = ec ? file.string() : canonical.string();
  std::lock_guard lock(registry_mutex);
  for (auto it = registry.begin(); it != registry.end();) {
    it = it->second.expired() ? registry.erase(it) : std::next(it);
  }
  auto& slot = registry[key];
  auto mutex = slot.lock();
  if (!mutex) {
    mutex = std::make_shared<std::mutex>();
    slot = mutex;
  }
  return mutex;
}

// --- the shared state of one store ------------------------------------------

class StoreState : public std::enable_shared_from_this<StoreState> {
 public:
  StoreState(std::filesystem::path path, TableStoreOptions options)
      : path_(std::move(path)),
        options_(options),
        writer_mutex_(writer_mutex_for(path_)),
        scan_pool_(options.scan_threads) {}
  ~StoreState() {
    for (sqlite3* db : idle_) sqlite3_close_v2(db);
  }

  const TableStoreOptions& options() const { return options_; }
  // The threads of the store's nearest-neighbour scans, joined when the last
  // handle on the store goes.
  ScanPool& scan_pool() { return scan_pool_; }
  std::mutex& writer_mutex() { return *writer_mutex_; }

  class Lease {
   public:
    Lease(StoreState* state, sqlite3* db) : state_(state), db_(db) {}
    Lease(Lease&& other) noexcept : state_(other.state_), db_(std::exchange(other.db_, nullptr)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (db_ != nullptr) state_->release(db_);
    }
    sqlite3* get() const { return db_; }

   private:
    StoreState* state_;
    sqlite3* db_;
  };

  // A connection of the pool; waits while every connection is in use.
  Result<Lease, std::string> acquire() {
    {
      std::unique_lock lock(mutex_);
      pool_changed_.wait(lock, [&] { return !idle_.empty() || open_ < kMaxTableStoreConnections; });
      if (!idle_.empty()) {
        sqlite3* db = idle_.back();
        idle_.pop_back();
        return Lease(this, db);
      }
      ++open_;
    }
    auto opened = open_connection();
    if (!opened) {
      std::lock_guard lock(mutex_);
      --open_;
      pool_changed_.notify_one();
      return make_err(std::move(opened).error());
    }
    return Lease(this, *opened);
  }

  // The cached rows of the table as this transaction sees them: the cached
  // copy itself when it holds this generation, extended when only appends of
  // this process came after it, else a copy built afresh beside it.
  Result<DenseView, std::string> dense_view(sqlite3* db, const TableInfo& info) {
    if (auto view = cached_view(info)) return std::move(*view);
    // One builder at a time; a caller that waited usually finds the new rows.
    std::lock_guard build(build_mutex_);
    if (auto view = cached_view(info)) return std::move(*view);
    std::shared_ptr<CachedTable> extendable;
    {
      std::lock_guard lock(mutex_);
      auto it = caches_.find(info.name);
      if (it != caches_.end() && it->second.table->table_id == info.table_id &&
          it->second.generation < info.generation && only_appends_between(info.name, it->second.generation, info.generation)) {
        extendable = it->second.table;
      }
    }
    if (extendable) return extend(db, info, std::move(extendable));
    return rebuild(db, info);
  }

  // Records, before its commit, that a write of this process moves the table
  // from one generation to the next by appending rows only.
  void record_append(const std::string& name, std::int64_t before, std::int64_t after) {
    std::lock_guard lock(mutex_);
    appends_[name][after] = before;
  }
  void forget_append(const std::string& name, std::int64_t after) {
    std::lock_guard lock(mutex_);
    appends_[name].erase(after);
  }

  // The last filter evaluated over the in-memory columns of a table: the two
  // legs of one hybrid search filter the same rows.
  struct Selection {
    std::string table;
    std::int64_t table_id = 0;
    std::int64_t generation = 0;
    std::string filter;
    std::shared_ptr<const std::optional<RowBits>> rows;
  };

  std::shared_ptr<const std::optional<RowBits>> recall_selection(const TableInfo& info, std::string_view filter) {
    std::lock_guard lock(mutex_);
    if (selection_.rows && selection_.table == info.name && selection_.table_id == info.table_id &&
        selection_.generation == info.generation && selection_.filter == filter) {
      return selection_.rows;
    }
    return nullptr;
  }

  void remember_selection(const TableInfo& info, std::string_view filter,
                          std::shared_ptr<const std::optional<RowBits>> rows) {
    std::lock_guard lock(mutex_);
    selection_ = Selection{info.name, info.table_id, info.generation, std::string(filter), std::move(rows)};
  }

  // Creates the catalogue when it is missing; even when it exists this is a
  // write, so it takes its turn with the other writers.
  Status<std::string> initialise() {
    std::lock_guard writer(writer_mutex());
    auto lease = acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto created = exec(lease->get(),
                        "CREATE TABLE IF NOT EXISTS store_catalog ("
                        " name TEXT PRIMARY KEY, table_id INTEGER NOT NULL UNIQUE,"
                        " generation INTEGER NOT NULL, schema_json TEXT NOT NULL,"
                        " fts_columns TEXT NOT NULL);"
                        "CREATE TABLE IF NOT EXISTS store_counter ("
                        " id INTEGER PRIMARY KEY CHECK (id = 1), value INTEGER NOT NULL);"
                        "INSERT OR IGNORE INTO store_counter (id, value) VALUES (1, 0);"
                        "CREATE TABLE IF NOT EXISTS store_settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);");
    if (!created) return created;
    return reindex_if_tokenizer_changed(lease->get());
  }

 private:
  // The generations a cached table can show, newest last. A few older ones
  // stay for searches whose transaction began before the latest append.
  static constexpr std::size_t kKeptGenerations = 8;
  struct CachedGeneration {
    std::size_t rows = 0;
    std::shared_ptr<const std::vector<const float*>> segments;
  };
  struct CacheEntry {
    std::shared_ptr<CachedTable> table;
    std::int64_t generation = 0;
    std::map<std::int64_t, CachedGeneration> generations;
  };

  std::optional<DenseView> cached_view(const TableInfo& info) {
    std::lock_guard lock(mutex_);
    auto it = caches_.find(info.name);
    if (it == caches_.end() || it->second.table->table_id != info.table_id) return std::nullopt;
    auto found = it->second.generations.find(info.generation);
    if (found == it->second.generations.end()) return std::nullopt;
    return DenseView{it->second.table, info.generation, found->second.rows, found->second.segments};
  }

  // Called with mutex_ held.
  bool only_appends_between(const std::string& name, std::int64_t from, std::int64_t to) const {
    auto chain = appends_.find(name);
    if (chain == appends_.end()) return false;
    std::int64_t generation = to;
    while (generation > from) {
      auto step = chain->second.find(generation);
      if (step == chain->second.end()) return false;
      generation = step->second;
    }
    return generation == from;
  }

  // Called with mutex_ held, after the entry moved to a new generation.
  void prune(const std::string& name, CacheEntry& entry) {
    while (entry.generations.size() > kKeptGenerations) entry.generations.erase(entry.generations.begin());
    auto chain = appends_.find(name);
    if (chain != appends_.end()) chain->second.erase(chain->second.begin(), chain->second.upper_bound(entry.generation));
  }

  Result<DenseView, std::string> extend(sqlite3* db, const TableInfo& info, std::shared_ptr<CachedTable> table) {
    const std::size_t first = table->rowids.size();
    std::optional<std::int64_t> after;
    if (first > 0) after = table->rowids.back();
    auto loaded = load_rows(db, info, *table, first, after);
    if (!loaded) return make_err(std::move(loaded).error());
    {
      std::unique_lock columns(table->columns_mutex);
      table->rowids.insert(table->rowids.end(), loaded->rowids.begin(), loaded->rowids.end());
      append_memory_columns(table->columns, loaded->columns);
    }
    return publish(info, std::move(table), false);
  }

  Result<DenseView, std::string> rebuild(sqlite3* db, const TableInfo& info) {
    auto table = std::make_shared<CachedTable>(info.table_id, info.layout.dimension);
    auto parallel = load_rows_in_parallel(db, info, *table);
    if (!parallel) return make_err(std::move(parallel).error());
    if (!*parallel) {
      table = std::make_shared<CachedTable>(info.table_id, info.layout.dimension);
      auto loaded = load_rows(db, info, *table, 0, std::nullopt);
      if (!loaded) return make_err(std::move(loaded).error());
      parallel->emplace(std::move(loaded).value());
    }
    table->rowids = std::move((*parallel)->rowids);
    table->columns = std::move((*parallel)->columns);
    return publish(info, std::move(table), true);
  }

  // Makes the table's rows visible as generation info.generation. A rebuilt
  // copy replaces the cached one only when it is newer; searches still
  // reading the replaced copy keep it alive until they finish.
  DenseView publish(const TableInfo& info, std::shared_ptr<CachedTable> table, bool rebuilt) {
    const CachedGeneration generation{table->rowids.size(),
                                      std::make_shared<const std::vector<const float*>>(table->vectors.segment_addresses())};
    DenseView view{table, info.generation, generation.rows, generation.segments};
    std::lock_guard lock(mutex_);
    auto& entry = caches_[info.name];
    if (rebuilt && entry.table && entry.generation >= info.generation) return view;
    if (rebuilt) entry = CacheEntry{std::move(table), 0, {}};
    entry.generation = info.generation;
    entry.generations[info.generation] = generation;
    prune(info.name, entry);
    return view;
  }

  Result<sqlite3*, std::string> open_connection() {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path_.c_str(), &db,
                                   SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                   nullptr);
    if (rc != SQLITE_OK) {
      std::string message = db ? db_error(db) : sqlite3_errstr(rc);
      sqlite3_close_v2(db);
      return make_err("cannot open " + path_.string() + ": " + message);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, options_.busy_timeout_ms);
    // Pooled connections live as long as the store, so a memory map of the
    // file would keep every page any of them ever touched resident, once per
    // connection: the process grew by a multiple of the file. Their reads go
    // through the system's page cache instead, with a small page cache each;
    // the vectors searches scan are held in memory apart from SQLite.
    auto configured = exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                           " PRAGMA mmap_size=0; PRAGMA cache_size=-8192;");
    if (configured) configured = register_simple_tokenizer(db);
    if (configured) configured = register_row_filter(db);
    if (configured) configured = register_full_text_rank(db);
    if (!configured) {
      sqlite3_close_v2(db);
      return make_err(std::move(configured).error());
    }
    return db;
  }

  void release(sqlite3* db) {
    if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    std::lock_guard lock(mutex_);
    idle_.push_back(db);
    pool_changed_.notify_one();
  }

  std::filesystem::path path_;
  TableStoreOptions options_;
  std::shared_ptr<std::mutex> writer_mutex_;
  ScanPool scan_pool_;
  std::mutex mutex_;
  std::condition_variable pool_changed_;
  std::vector<sqlite3*> idle_;
  std::size_t open_ = 0;
  std::map<std::string, CacheEntry> caches_;
  // Per table: generation after an append of this process -> the one before.
  std::map<std::string, std::map<std::int64_t, std::int64_t>> appends_;
  Selection selection_;
  std::mutex build_mutex_;
};

// --- writing -----------------------------------------------------------------

Status<std::string> create_physical(sqlite3* db, const TableInfo& info) {
  const auto& layout = info.layout;
  std::string sql = "CREATE TABLE " + info.rows() + " (rowid INTEGER PRIMARY KEY";
  for (std::size_t i = 0; i < layout.kinds.size(); ++i) {
    sql += ", " + layout.sql_names[i];
    switch (layout.kinds[i]) {
      case StorageKind::Text:
      case StorageKind::TextList: sql += " TEXT NOT NULL"; break;
      case StorageKind::Integer:
      case StorageKind::Boolean: sql += " INTEGER NOT NULL"; break;
      case StorageKind::Vector: sql += " BLOB NOT NULL"; break;
    }
  }
  if (layout.prefix_field) sql += ", _prefix TEXT";
  sql += ");";
  if (layout.prefix_field) {
    sql += "CREATE INDEX " + info.prefix() + "prefix_idx ON " + info.rows() + " (_prefix);";
    sql += "CREATE INDEX " + info.prefix() + "key_idx ON " + info.rows() + " (" +
           layout.sql_names[*layout.prefix_field] + ");";
  }
  return exec(db, sql);
}

Status<std::string> create_fts(sqlite3* db, const TableInfo& info) {
  const auto& layout = info.layout;
  if (layout.fts_columns.empty()) return Unit{};
  std::string columns;
  std::string new_values;
  std::string old_values;
  for (const auto& name : layout.fts_columns) {
    const auto& sql_name = layout.sql_names[*layout.schema.index_of(name)];
    columns += sql_name + ", ";
    new_values += ", new." + sql_name;
    old_values += ", old." + sql_name;
  }
  const std::string fts = info.fts();
  std::string sql = "CREATE VIRTUAL TABLE " + fts + " USING fts5(" + columns + "content='" +
                    info.rows() + "', content_rowid='rowid', tokenize='" + kTokenizerName + "');";
  sql += "CREATE TRIGGER " + info.prefix() + "fts_ai AFTER INSERT ON " + info.rows() +
         " BEGIN INSERT INTO " + fts + " (rowid";
  for (const auto& name : layout.fts_columns) sql += ", " + layout.sql_names[*layout.schema.index_of(name)];
  sql += ") VALUES (new.rowid" + new_values + "); END;";
  sql += "CREATE TRIGGER " + info.prefix() + "fts_ad AFTER DELETE ON " + info.rows() +
         " BEGIN INSERT INTO " + fts + " (" + fts + ", rowid";
  for (const auto& name : layout.fts_columns) sql += ", " + layout.sql_names[*layout.schema.index_of(name)];
  sql += ") VALUES ('delete', old.rowid" + old_values + "); END;";
  return exec(db, sql);
}

Status<std::string> drop_physical(sqlite3* db, const TableInfo& info) {
  return exec(db, "DROP TABLE IF EXISTS " + info.fts() + "; DROP TABLE IF EXISTS " + info.rows() + ";");
}

Status<std::string> insert_rows(sqlite3* db, const TableInfo& info, const RecordBatch& batch) {
  const auto& layout = info.layout;
  std::string sql = "INSERT INTO " + info.rows() + " (" + info.column_list();
  if (layout.prefix_field) sql += ", _prefix";
  sql += ") VALUES (";
  const std::size_t params = layout.kinds.size() + (layout.prefix_field ? 1 : 0);
  for (std::size_t i = 0; i < params; ++i) sql += i == 0 ? "?" : ", ?";
  sql += ")";
  if (layout.vector_field) {
    const Array& vectors = *batch.columns[*layout.vector_field]->child;
    for (std::size_t row = 0; row < batch.num_rows; ++row) {
      if (!all_finite(vectors.f32.data() + row * layout.dimension, layout.dimension)) {
        return make_err("vector of row " + std::to_string(row) + " holds a value that is not a finite number");
      }
    }
  }
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) return make_err(std::move(stmt).error());
  std::vector<std::string> lists(layout.kinds.size());
  for (std::size_t row = 0; row < batch.num_rows; ++row) {
    for (std::size_t j = 0; j < layout.kinds.size(); ++j) {
      const Array& array = *batch.columns[j];
      const int index = static_cast<int>(j) + 1;
      switch (layout.kinds[j]) {
        case StorageKind::Text: stmt->text(index, array.text_at(row)); break;
        case StorageKind::Integer: stmt->integer(index, array.i32[row]); break;
        case StorageKind::Boolean: stmt->integer(index, array.bools[row] != 0 ? 1 : 0); break;
        case StorageKind::Vector:
          stmt->blob(index, array.child->f32.data() + row * layout.dimension,
                     layout.dimension * sizeof(float));
          break;
        case StorageKind::TextList: {
          std::vector<std::string> items;
          const Array& values = *array.child;
          for (auto k = array.offsets32[row]; k < array.offsets32[row + 1]; ++k) {
            items.emplace_back(values.text_at(static_cast<std::size_t>(k)));
          }
          lists[j] = json_string_array(items);
          stmt->text(index, lists[j]);
          break;
        }
      }
    }
    if (layout.prefix_field) {
      const auto prefix = key_prefix(batch.columns[*layout.prefix_field]->text_at(row));
      const int index = static_cast<int>(params);
      if (prefix) {
        stmt->text(index, *prefix);
      } else {
        stmt->null(index);
      }
    }
    if (auto done = stmt->run(); !done) return done;
    stmt->reset();
  }
  return Unit{};
}

Status<std::string> write_catalog(sqlite3* db, const TableInfo& info) {
  auto schema = schema_to_text(info.layout.schema);
  if (!schema) return make_err(std::move(schema).error());
  std::string fts_json;
  try {
    fts_json = nlohmann::json(info.layout.fts_columns).dump();
  } catch (const std::exception& e) {
    return make_err(std::string("full-text columns cannot be stored: ") + e.what());
  }
  auto stmt = Stmt::prepare(db,
                            "INSERT INTO store_catalog (name, table_id, generation, schema_json, fts_columns)"
                            " VALUES (?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET"
                            " table_id = excluded.table_id, generation = excluded.generation,"
                            " schema_json = excluded.schema_json, fts_columns = excluded.fts_columns");
  if (!stmt) return make_err(std::move(stmt).error());
  stmt->text(1, info.name);
  stmt->integer(2, info.table_id);
  stmt->integer(3, info.generation);
  stmt->text(4, *schema);
  stmt->text(5, fts_json);
  return stmt->run();
}

// --- the table -----------------------------------------------------------------

class SqliteStoreTable final : public StoreTable {
 public:
  SqliteStoreTable(std::shared_ptr<StoreState> state, std::string name)
      : state_(std::move(state)), name_(std::move(name)) {}

  const std::string& name() const override { return name_; }

  Result<Schema, std::string> schema() override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->get(), name_);
    if (!info) return make_err(std::move(info).error());
    return info->layout.schema;
  }

  Status<std::string> check_vector(const std::vector<float>& vector) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->get(), name_);
    if (!info) return make_err(std::move(info).error());
    return vector_fits(*info, vector);
  }

  Status<std::string> check_fts_columns(const std::vector<std::string>& columns) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->get(), name_);
    if (!info) return make_err(std::move(info).error());
    return fts_columns_fit(*info, columns);
  }

  Result<std::unique_ptr<BatchReader>, std::string> execute(const TableQuery& query) override {
    auto answers = execute_together({query});
    if (!answers) return make_err(std::move(answers).error());
    return std::move(answers->front());
  }

  Result<std::vector<Result<std::unique_ptr<BatchReader>, std::string>>, std::string> execute_together(
      const std::vector<TableQuery>& queries) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    sqlite3* db = lease->get();
    auto tx = TxGuard::begin(db, false);
    if (!tx) return make_err(std::move(tx).error());
    auto info = require_table(db, name_);
    if (!info) return make_err(std::move(info).error());
    std::vector<Result<std::unique_ptr<BatchReader>, std::string>> answers;
    for (const auto& query : queries) {
      auto batches = run_query(db, *info, query);
      if (!batches) {
        answers.emplace_back(make_err(std::move(batches).error()));
      } else {
        answers.emplace_back(std::unique_ptr<BatchReader>(new VectorBatchReader(std::move(batches).value())));
      }
    }
    if (auto committed = tx->commit(); !committed) return make_err(std::move(committed).error());
    return answers;
  }

  Status<std::string> append(const RecordBatch& batch) override {
    return write(true, [&](sqlite3* db, const TableInfo& info) -> Status<std::string> {
      if (!batch.schema || !(*batch.schema == info.layout.schema)) {
        return make_err(std::string("batch schema does not match the table schema"));
      }
      return insert_rows(db, info, batch);
    });
  }

  Status<std::string> delete_rows(std::string_view filter) override {
    return write(false, [&](sqlite3* db, const TableInfo& info) -> Status<std::string> {
      auto node = prepare_filter(filter, info.layout.schema);
      if (!node) return make_err("invalid filter: " + std::move(node).error());
      if (node->kind == FilterNode::Kind::Constant && !node->constant) return Unit{};
      auto sql = filter_sql(db, *node, info);
      if (!sql) return make_err("invalid filter: " + std::move(sql).error());
      auto stmt = Stmt::prepare(db, "DELETE FROM " + info.rows() + " WHERE " + sql->where);
      if (!stmt) return make_err(std::move(stmt).error());
      sql->bind(*stmt);
      return stmt->run();
    });
  }

 private:
  // Writers of this process take turns on the file's writer lock before they
  // open a transaction, so none of them runs into SQLite's busy time-out.
  template <typename Body>
  Status<std::string> write(bool appends_only, Body body) {
    std::lock_guard writer(state_->writer_mutex());
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    sqlite3* db = lease->get();
    auto tx = TxGuard::begin(db, true);
    if (!tx) return make_err(std::move(tx).error());
    auto info = require_table(db, name_);
    if (!info) return make_err(std::move(info).error());
    if (auto done = body(db, *info); !done) return done;
    auto generation = bump_generation(db, name_);
    if (!generation) return make_err(std::move(generation).error());
    // Recorded before the commit: a search that sees the new generation can
    // then always tell that it only added rows.
    if (appends_only) state_->record_append(name_, info->generation, *generation);
    if (auto committed = tx->commit(); !committed) {
      if (appends_only) state_->forget_append(name_, *generation);
      return committed;
    }
    return Unit{};
  }

  Result<std::vector<RecordBatch>, std::string> run_query(sqlite3* db, const TableInfo& info, const TableQuery& query) {
    if (query.nearest_to && query.full_text) {
      return make_err(std::string("a query is either nearest-neighbour or full-text, not both"));
    }
    if (query.nearest_to) return nearest(db, info, *query.nearest_to, query.filter, query.limit);
    if (query.full_text) return full_text(db, info, *query.full_text, query.filter, query.limit);
    return scan(db, info, query.filter, query.limit);
  }

  static Status<std::string> vector_fits(const TableInfo& info, const std::vector<float>& vector) {
    if (!info.layout.vector_field) return make_err("table has no vector column: " + info.name);
    if (vector.size() != info.layout.dimension) {
      return make_err("query vector has " + std::to_string(vector.size()) +
                      " dimensions but the vector column has " +
                      std::to_string(info.layout.dimension));
    }
    if (!all_finite(vector.data(), vector.size())) {
      return make_err(std::string("query vector holds a value that is not a finite number"));
    }
    return Unit{};
  }

  static Status<std::string> fts_columns_fit(const TableInfo& info,
                                             const std::vector<std::string>& columns) {
    if (info.layout.fts_columns.empty()) return make_err("table has no full-text index: " + info.name);
    for (const auto& column : columns) {
      if (std::find(info.layout.fts_columns.begin(), info.layout.fts_columns.end(), column) ==
          info.layout.fts_columns.end()) {
        return make_err("column is not in the full-text index: " + column);
      }
    }
    return Unit{};
  }

  // Rowids matching the filter in ascending order; absent when every row
  // matches.
  static Result<std::optional<std::vector<std::int64_t>>, std::string> select_rowids(
      sqlite3* db, const TableInfo& info, std::string_view filter) {
    auto node = prepare_filter(filter, info.layout.schema);
    if (!node) return make_err("invalid filter: " + std::move(node).error());
    if (node->kind == FilterNode::Kind::Constant) {
      if (node->constant) return std::optional<std::vector<std::int64_t>>();
      return std::optional<std::vector<std::int64_t>>(std::vector<std::int64_t>{});
    }
    auto sql = filter_sql(db, *node, info);
    if (!sql) return make_err("invalid filter: " + std::move(sql).error());
    auto stmt = Stmt::prepare(db, "SELECT rowid FROM " + info.rows() + " WHERE " + sql->where +
                                      " ORDER BY rowid");
    if (!stmt) return make_err(std::move(stmt).error());
    sql->bind(*stmt);
    std::vector<std::int64_t> rowids;
    while (true) {
      auto row = stmt->step();
      if (!row) return make_err(std::move(row).error());
      if (!*row) break;
      rowids.push_back(stmt->column_int(0));
    }
    return std::optional<std::vector<std::int64_t>>(std::move(rowids));
  }

  static Result<RecordBatch, std::string> fetch_by_rowid(
      sqlite3* db, const TableInfo& info, const std::vector<std::pair<std::int64_t, float>>& rows,
      std::string_view extra) {
    BatchAssembler assembler(info.layout, std::string(extra));
    auto stmt = Stmt::prepare(db, "SELECT " + info.column_list() + " FROM " + info.rows() +
                                      " WHERE rowid = ?");
    if (!stmt) return make_err(std::move(stmt).error());
    for (const auto& [rowid, value] : rows) {
      stmt->integer(1, rowid);
      auto found = stmt->step();
      if (!found) return make_err(std::move(found).error());
      if (!*found) return make_err(std::string("row vanished during the query"));
      if (auto added = assembler.add(*stmt, 0, value); !added) return make_err(std::move(added).error());
      stmt->reset();
    }
    return assembler.finish();
  }

  // The rows of the view that match the filter (absent: every row). The
  // in-memory columns answer when they hold every column the filter names;
  // otherwise SQLite does, and its rowids are mapped to positions.
  Result<std::shared_ptr<const std::optional<RowBits>>, std::string> select_rows(
      sqlite3* db, const TableInfo& info, const DenseView& view, std::string_view filter) {
    if (state_->options().memory_filters) {
      if (auto remembered = state_->recall_selection(info, filter)) return remembered;
    }
    auto node = prepare_filter(filter, info.layout.schema);
    if (!node) return make_err("invalid filter: " + std::move(node).error());
    if (node->kind == FilterNode::Kind::Constant && node->constant) {
      return std::make_shared<const std::optional<RowBits>>();
    }
    if (state_->options().memory_filters) {
      std::shared_lock columns(view.table->columns_mutex);
      if (auto bits = evaluate_filter(*node, info.layout.schema, view.table->columns, view.rows)) {
        columns.unlock();
        auto rows = std::make_shared<const std::optional<RowBits>>(std::move(*bits));
        state_->remember_selection(info, filter, rows);
        return rows;
      }
    }
    auto rowids = select_rowids(db, info, filter);
    if (!rowids) return make_err(std::move(rowids).error());
    RowBits bits((view.rows + 63) / 64, 0);
    std::shared_lock columns(view.table->columns_mutex);
    const auto& cached = view.table->rowids;
    std::size_t p = 0;
    for (const auto rowid : **rowids) {
      while (p < view.rows && cached[p] < rowid) ++p;
      if (p < view.rows && cached[p] == rowid) bits[p / 64] |= std::uint64_t{1} << (p % 64);
    }
    return std::make_shared<const std::optional<RowBits>>(std::move(bits));
  }

  Result<std::vector<RecordBatch>, std::string> nearest(sqlite3* db, const TableInfo& info,
                                                        const std::vector<float>& vector,
                                                        std::string_view filter,
                                                        std::optional<std::size_t> limit) {
    if (auto fits = vector_fits(info, vector); !fits) return make_err(std::move(fits).error());
    auto view = state_->dense_view(db, info);
    if (!view) return make_err(std::move(view).error());
    auto selected = select_rows(db, info, *view, filter);
    if (!selected) return make_err(std::move(selected).error());

    std::vector<std::uint32_t> positions;
    const std::uint32_t* chosen = nullptr;
    std::size_t count = view->rows;
    if (**selected) {
      positions = set_positions(***selected, view->rows);
      chosen = positions.data();
      count = positions.size();
    }
    const std::size_t k = limit ? std::min(*limit, count) : count;
    const auto found = nearest_rows(view->matrix(), chosen, count, vector.data(), k, &state_->scan_pool());
    std::vector<std::pair<std::int64_t, float>> rows;
    rows.reserve(found.size());
    {
      std::shared_lock columns(view->table->columns_mutex);
      for (const auto& neighbour : found) rows.emplace_back(view->table->rowids[neighbour.position], neighbour.distance);
    }
    auto batch = fetch_by_rowid(db, info, rows, kDistanceColumn);
    if (!batch) return make_err(std::move(batch).error());
    std::vector<RecordBatch> out;
    out.push_back(std::move(batch).value());
    return out;
  }

  Result<std::vector<RecordBatch>, std::string> full_text(sqlite3* db, const TableInfo& info,
                                                          const FullTextSearch& search,
                                                          std::string_view filter,
                                                          std::optional<std::size_t> limit) {
    if (auto fits = fts_columns_fit(info, search.columns); !fits) return make_err(std::move(fits).error());
    std::optional<DenseView> view;
    std::shared_ptr<const std::optional<RowBits>> selected;
    if (filter.find_first_not_of(" \t\n\v\f\r") != std::string_view::npos) {
      auto loaded = state_->dense_view(db, info);
      if (!loaded) return make_err(std::move(loaded).error());
      view = std::move(loaded).value();
      auto rows = select_rows(db, info, *view, filter);
      if (!rows) return make_err(std::move(rows).error());
      selected = std::move(rows).value();
    }
    std::vector<std::pair<std::int64_t, float>> rows;
    const std::size_t wanted = limit.value_or(SIZE_MAX);
    auto built = full_text_phrases(info, search);
    if (!built) return make_err(std::move(built).error());
    if (!built->phrases.empty() && wanted > 0) {
      std::shared_lock<std::shared_mutex> columns;
      RowKeep keep;
      if (selected && *selected) {
        columns = std::shared_lock(view->table->columns_mutex);
        keep = [&](std::int64_t rowid) {
          const auto position = view->position_of(rowid);
          return position && bit_is_set(**selected, *position);
        };
      }
      auto ranked = limit && state_->options().bounded_full_text ? rank_bounded(db, *built, wanted, keep)
                                                                 : rank_every_match(db, *built, wanted, keep);
      if (!ranked) return make_err(std::move(ranked).error());
      rows.reserve(ranked->size());
      for (const auto& row : *ranked) rows.emplace_back(row.rowid, static_cast<float>(row.score));
    }
    auto batch = fetch_by_rowid(db, info, rows, kScoreColumn);
    if (!batch) return make_err(std::move(batch).error());
    std::vector<RecordBatch> out;
    out.push_back(std::move(batch).value());
    return out;
  }

  // The FTS5 phrases of a search: each distinct word as a quoted string, so
  // the text is never read as query syntax; a row matches when it holds any
  // of them. A word is quoted as it stands in the query, not lower-cased:
  // FTS5 tokenizes the quoted text again with the index's tokenizer, and
  // lower-casing first could change what that finds ("İ" becomes two code
  // points, some letters grow past the longest token). No phrase when the
  // text holds no word.
  static Result<FullTextPhrases, std::string> full_text_phrases(const TableInfo& info, const FullTextSearch& search) {
    FullTextPhrases query;
    query.table = info.fts();
    std::set<std::string> seen;
    auto tokens = full_text_tokens(search.text);
    if (!tokens) return make_err(std::move(tokens).error());
    for (const auto& token : *tokens) {
      if (!seen.insert(token.text).second) continue;
      std::string phrase = "\"";
      for (const char c : std::string_view(search.text).substr(token.start, token.end - token.start)) {
        phrase += c;
        if (c == '"') phrase += '"';
      }
      query.phrases.push_back(phrase + '"');
    }
    if (!search.columns.empty() && search.columns.size() < info.layout.fts_columns.size()) {
      query.columns = "{";
      for (const auto& column : search.columns) {
        query.columns += " " + info.layout.sql_names[*info.layout.schema.index_of(column)];
      }
      query.columns += " }";
    }
    return query;
  }

  Result<std::vector<RecordBatch>, std::string> scan(sqlite3* db, const TableInfo& info,
                                                     std::string_view filter,
                                                     std::optional<std::size_t> limit) {
    auto node = prepare_filter(filter, info.layout.schema);
    if (!node) return make_err("invalid filter: " + std::move(node).error());
    auto sql = filter_sql(db, *node, info);
    if (!sql) return make_err("invalid filter: " + std::move(sql).error());
    std::string text = "SELECT " + info.column_list() + " FROM " + info.rows() + " WHERE " +
                       sql->where + " ORDER BY rowid";
    if (limit) text += " LIMIT " + std::to_string(std::min<std::size_t>(*limit, INT64_MAX));
    auto stmt = Stmt::prepare(db, text);
    if (!stmt) return make_err(std::move(stmt).error());
    sql->bind(*stmt);
    std::vector<RecordBatch> out;
    BatchAssembler assembler(info.layout, std::nullopt);
    while (true) {
      auto row = stmt->step();
      if (!row) return make_err(std::move(row).error());
      if (!*row) break;
      if (auto added = assembler.add(*stmt, 0); !added) return make_err(std::move(added).error());
      if (assembler.rows() == kScanBatchRows) {
        auto batch = assembler.finish();
        if (!batch) return make_err(std::move(batch).error());
        out.push_back(std::move(batch).value());
      }
    }
    if (assembler.rows() > 0) {
      auto batch = assembler.finish();
      if (!batch) return make_err(std::move(batch).error());
      out.push_back(std::move(batch).value());
    }
    return out;
  }

  std::shared_ptr<StoreState> state_;
  std::string name_;
};

// --- the connection -------------------------------------------------------------

class SqliteStoreConnection final : public StoreConnection {
 public:
  explicit SqliteStoreConnection(std::shared_ptr<StoreState> state) : state_(std::move(state)) {}

  Result<std::vector<std::string>, std::string> table_names() override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto stmt = Stmt::prepare(lease->get(), "SELECT name FROM store_catalog ORDER BY name");
    if (!stmt) return make_err(std::move(stmt).error());
    std::vector<std::string> names;
    while (true) {
      auto row = stmt->step();
      if (!row) return make_err(std::move(row).error());
      if (!*row) break;
      names.emplace_back(stmt->column_text(0));
    }
    return names;
  }

  Result<std::shared_ptr<StoreTable>, CreateTableError> create_table(
      std::string_view name, const Schema& schema, const std::vector<std::string>& fts_columns) override {
    return create(name, schema, fts_columns, nullptr);
  }

  Result<std::shared_ptr<StoreTable>, CreateTableError> overwrite_table(
      std::string_view name, const RecordBatch& batch, const std::vector<std::string>& fts_columns) override {
    if (!batch.schema) return table_error("batch has no schema");
    return create(name, *batch.schema, fts_columns, &batch);
  }

  Result<std::shared_ptr<StoreTable>, std::string> open_table(std::string_view name) override {
    auto lease = state_->acquire();
    if (!lease) return make_err(std::move(lease).error());
    auto info = require_table(lease->get(), name);
    if (!info) return make_err(std::move(info).error());
    return std::shared_ptr<StoreTable>(std::make_shared<SqliteStoreTable>(state_, std::string(name)));
  }

 private:
  static Err<CreateTableError> table_error(std::string message) {
    return make_err(CreateTableError{CreateTableError::Step::Table, std::move(message)});
  }
  static Err<CreateTableError> index_error(std::string message) {
    return make_err(CreateTableError{CreateTableError::Step::Index, std::move(message)});
  }

  // Creates the table, or replaces it when `rows` is given, in one
  // transaction: a failure at any step leaves the store as it was.
  Result<std::shared_ptr<StoreTable>, CreateTableError> create(std::string_view name,
                                                              const Schema& schema,
                                                              const std::vector<std::string>& fts_columns,
                                                              const RecordBatch* rows) {
    if (name.empty()) return table_error("table name is empty");
    auto layout = make_layout(schema);
    if (!layout) return table_error(std::move(layout).error());
    TableInfo info;
    info.name = std::string(name);
    info.layout = std::move(layout).value();
    if (auto set = set_fts_columns(info.layout, fts_columns); !set) return index_error(std::move(set).error());

    std::lock_guard writer(state_->writer_mutex());
    auto lease = state_->acquire();
    if (!lease) return table_error(std::move(lease).error());
    sqlite3* db = lease->get();
    auto tx = TxGuard::begin(db, true);
    if (!tx) return table_error(std::move(tx).error());
    auto existing = find_table(db, name);
    if (!existing) return table_error(std::move(existing).error());
    if (*existing) {
      if (rows == nullptr) return table_error("table already exists: " + info.name);
      if (auto dropped = drop_physical(db, **existing); !dropped) return table_error(std::move(dropped).error());
    }
    auto id = next_counter(db);
    if (!id) return table_error(std::move(id).error());
    info.table_id = *id;
    info.generation = *id;
    if (auto made = create_physical(db, info); !made) return table_error(std::move(made).error());
    if (auto indexed = create_fts(db, info); !indexed) return index_error(std::move(indexed).error());
    if (rows != nullptr) {
      if (auto inserted = insert_rows(db, info, *rows); !inserted) return table_error(std::move(inserted).error());
    }
    if (auto written = write_catalog(db, info); !written) return table_error(std::move(written).error());
    if (auto committed = tx->commit(); !committed) return table_error(std::move(committed).error());
    return std::shared_ptr<StoreTable>(std::make_shared<SqliteStoreTable>(state_, info.name));
  }

  std::shared_ptr<StoreState> state_;
};

}  // namespace

Status<std::string> register_simple_tokenizer(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
  if (api == nullptr) return make_err(std::string("the SQLite library has no FTS5"));
  static fts5_tokenizer tokenizer{&tokenizer_create, &tokenizer_delete, &tokenizer_tokenize};
  if (api->xCreateTokenizer(api, kTokenizerName, nullptr, &tokenizer, nullptr) != SQLITE_OK) {
    return make_err(db_error(db));
  }
  return Unit{};
}

Result<std::shared_ptr<StoreConnection>, std::string> connect_table_store(
    const std::filesystem::path& folder, TableStoreOptions options) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return make_err("cannot create " + folder.string() + ": " + ec.message());
  auto state = std::make_shared<StoreState>(folder / std::string(kTableStoreFileName), options);
  if (auto ready = state->initialise(); !ready) return make_err(std::move(ready).error());
  return std::shared_ptr<StoreConnection>(std::make_shared<SqliteStoreConnection>(std::move(state)));
}

}  // namespace ombrix::knowledge
