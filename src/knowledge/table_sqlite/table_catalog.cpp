/*
 * Maps table names to catalogue rows and builds the SQL objects behind each table. find_table
 * turns a stored row back into a TableInfo by parsing the schema, deriving the layout and then
 * applying the full-text columns; write_catalog stores the same parts. Table ids and generations
 * are drawn from one counter row, so a number identifies a single event in the whole store. The
 * functions rely on the caller's transaction to make their several statements one change, except
 * for the reindexing step, which opens and commits its own.
 */
#include "knowledge/table_sqlite/table_catalog.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/event_log.h"
#include "core/json_parse.h"
#include "knowledge/lexical/word_segmenter.h"
#include "knowledge/text_index/simple_tokenizer.h"
#include "knowledge/table/sqlite_errors.h"

namespace ombrix::knowledge::sqlite_store {
namespace {

// The version of the full-text tokenizer the indexes of a store were built
// with, kept in the store; indexes built by another version are rebuilt when
// the store is opened, since queries are cut by the current one.
std::string full_text_tokenizer_version() {
  // The word segmenter's version is part of the string, so a new segmenter also forces a rebuild.
  // The string is only compared for equality: going back to an earlier version rebuilds as well.
  return "simple+cjk-words:" + std::string(kWordSegmenterVersion);
}

// A missing key is an empty optional, not an error. That is the state of a new store, where no
// tokenizer version has been written yet.
Result<std::optional<std::string>, TableStoreError> stored_setting(sqlite::Connection& db, std::string_view key) {
  auto stmt = db.prepare("SELECT value FROM store_settings WHERE key = ?");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_text_view(1, key); !bound) return sqlite_err(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  if (!*row) return std::optional<std::string>();
  // Copied into a string because SQLite owns the column text only while the statement stays on
  // this row.
  return std::optional<std::string>(stmt->column_text_view(0));
}

}  // namespace

// Has three outcomes: an error, an empty optional when no such table exists, and the full
// TableInfo. A row that exists but cannot be decoded is an error, so a damaged entry is not
// mistaken for a missing table.
Result<std::optional<TableInfo>, TableStoreError> find_table(sqlite::Connection& db, std::string_view name) {
  auto stmt = db.prepare(
      "SELECT table_id, generation, schema_json, fts_columns FROM store_catalog WHERE name = ?");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_text_view(1, name); !bound) return sqlite_err(std::move(bound).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  if (!*row) return std::optional<TableInfo>();
  TableInfo info;
  info.name = std::string(name);
  info.table_id = stmt->column_int64(0);
  info.generation = stmt->column_int64(1);
  auto schema = schema_from_text(stmt->column_text_view(2));
  if (!schema) return make_err(std::move(schema).error());
  auto layout = make_layout(*schema);
  if (!layout) return store_err(TableStoreError::Kind::Data, "stored table is unusable: " + std::move(layout).error().message);
  info.layout = std::move(layout).value();
  auto stored_columns = parse_json(stmt->column_text_view(3));
  if (!stored_columns) {
    return store_err(TableStoreError::Kind::Data,
                     "stored full-text columns are unreadable: " + stored_columns.error().message);
  }
  std::vector<std::string> fts_columns;
  try {
    // Text can be valid JSON and still not be a list of strings, such as an object or [1]; get()
    // then throws, and the exception is turned into a Data error here.
    fts_columns = stored_columns->get<std::vector<std::string>>();
  } catch (const std::exception& e) {
    return store_err(TableStoreError::Kind::Data, std::string("stored full-text columns are unreadable: ") + e.what());
  }
  // Comes after make_layout because it adds the full-text columns to the finished layout.
  if (auto set = set_fts_columns(info.layout, fts_columns); !set) return make_err(std::move(set).error());
  return std::optional<TableInfo>(std::move(info));
}

// For callers that cannot go on without the table: an absent name becomes a NotFound error instead
// of an empty optional.
Result<TableInfo, TableStoreError> require_table(sqlite::Connection& db, std::string_view name) {
  auto found = find_table(db, name);
  if (!found) return make_err(std::move(found).error());
  if (!*found) return store_err(TableStoreError::Kind::NotFound, "table not found: " + std::string(name));
  return std::move(**found);
}

// Raises and reads the counter in one statement, so no two callers can get the same committed
// number. Starting from 0, the calls return 1, 2, 3. Tables share the sequence, so one table's
// generations can jump, for example from 4 to 9; code that needs the previous generation has to
// keep it and cannot subtract one.
Result<std::int64_t, TableStoreError> next_counter(sqlite::Connection& db) {
  auto stmt = db.prepare("UPDATE store_counter SET value = value + 1 WHERE id = 1 RETURNING value");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  auto row = stmt->step();
  if (!row) return sqlite_err(std::move(row).error());
  if (!*row) return store_err(TableStoreError::Kind::Data, "store counter is missing");
  // Read before run(), while the returned row is still the current one.
  const auto value = stmt->column_int64(0);
  if (auto done = stmt->run(); !done) return sqlite_err(std::move(done).error());
  return value;
}

// Rebuilds every full-text index from its rows when the stored tokenizer
// version differs from the current one, in one transaction with the new
// version, so a failed rebuild is tried again at the next open.
Status<TableStoreError> reindex_if_tokenizer_changed(sqlite::Connection& db) {
  const std::string version = full_text_tokenizer_version();
  // SQLite does not nest transactions, so the connection must not have one open here. Immediate
  // mode takes the write lock before the version is read: a second process opening the store
  // waits, then finds the new version and does no work.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return sqlite_err(std::move(tx).error());
  auto stored = stored_setting(db, "fts_tokenizer");
  if (!stored) return make_err(std::move(stored).error());
  // An empty optional never equals the version, so a new store goes on, finds no tables and simply
  // records the version.
  if (*stored == version) return sqlite_status(tx->commit());
  std::vector<std::string> names;
  {
    // The names are collected first and the statement ends with this block, because the loop below
    // updates store_catalog, the table being read here.
    auto stmt = db.prepare("SELECT name FROM store_catalog ORDER BY name");
    if (!stmt) return sqlite_err(std::move(stmt).error());
    while (true) {
      auto row = stmt->step();
      if (!row) return sqlite_err(std::move(row).error());
      if (!*row) break;
      names.emplace_back(stmt->column_text_view(0));
    }
  }
  for (const auto& name : names) {
    auto info = require_table(db, name);
    if (!info) return make_err(std::move(info).error());
    // Such a table has no index to rebuild, and its generation stays as it is, so cached copies of
    // it remain usable.
    if (info->layout.fts_columns.empty()) continue;
    const std::string fts = info->fts();
    // FTS5 takes commands as an insert into the column named after the table itself. 'rebuild'
    // discards the index and cuts all the text of the row table again with the tokenizer
    // registered on this connection.
    if (auto rebuilt = db.exec("INSERT INTO " + fts + " (" + fts + ") VALUES ('rebuild')"); !rebuilt) {
      return make_err(prefixed("full-text index of " + name + " cannot be rebuilt: ", from_sqlite(std::move(rebuilt).error())));
    }
    // Phrase rows kept by an open store for the old index must not answer.
    if (auto moved = bump_generation(db, name); !moved) return make_err(std::move(moved).error());
    log_event(EventLevel::Info, "full-text index rebuilt for a new tokenizer", {{"table", name}, {"tokenizer", version}});
  }
  // Written only after every index has been rebuilt; an early return above leaves the old version
  // in place.
  auto stmt = db.prepare("INSERT OR REPLACE INTO store_settings (key, value) VALUES ('fts_tokenizer', ?)");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_text_view(1, version); !bound) return sqlite_err(std::move(bound).error());
  if (auto done = stmt->run(); !done) return sqlite_err(std::move(done).error());
  return sqlite_status(tx->commit());
}

// Gives the table a new generation and returns it.
Result<std::int64_t, TableStoreError> bump_generation(sqlite::Connection& db, const std::string& name) {
  // The name must be in the catalogue: otherwise the UPDATE matches no row and the returned number
  // belongs to no table. An open store sees a generation without a recorded append step as an
  // arbitrary change and loads the table afresh.
  auto generation = next_counter(db);
  if (!generation) return make_err(std::move(generation).error());
  auto stmt = db.prepare("UPDATE store_catalog SET generation = ? WHERE name = ?");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_int64(1, *generation); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_text_view(2, name); !bound) return sqlite_err(std::move(bound).error());
  if (auto done = stmt->run(); !done) return sqlite_err(std::move(done).error());
  return *generation;
}

Status<TableStoreError> write_catalog(sqlite::Connection& db, const TableInfo& info) {
  auto schema = schema_to_text(info.layout.schema);
  if (!schema) return make_err(std::move(schema).error());
  std::string fts_json;
  try {
    // dump() throws on text that is not valid UTF-8, which is reported as invalid input.
    fts_json = nlohmann::json(info.layout.fts_columns).dump();
  } catch (const std::exception& e) {
    return store_err(TableStoreError::Kind::Invalid, std::string("full-text columns cannot be stored: ") + e.what());
  }
  // The conflict clause covers the name only. Writing a table_id that belongs to another name
  // breaks the UNIQUE constraint and fails instead of overwriting that entry.
  auto stmt = db.prepare(
      "INSERT INTO store_catalog (name, table_id, generation, schema_json, fts_columns)"
      " VALUES (?, ?, ?, ?, ?) ON CONFLICT (name) DO UPDATE SET"
      " table_id = excluded.table_id, generation = excluded.generation,"
      " schema_json = excluded.schema_json, fts_columns = excluded.fts_columns");
  if (!stmt) return sqlite_err(std::move(stmt).error());
  if (auto bound = stmt->bind_text_view(1, info.name); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_int64(2, info.table_id); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_int64(3, info.generation); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_text_view(4, *schema); !bound) return sqlite_err(std::move(bound).error());
  if (auto bound = stmt->bind_text_view(5, fts_json); !bound) return sqlite_err(std::move(bound).error());
  return sqlite_status(stmt->run());
}

// Columns follow the order of the layout, where kinds[i] and sql_names[i] describe the same field.
// The rowid is declared explicitly as the primary key, which keeps it stable when the file is
// vacuumed; the full-text index refers to rows by it.
Status<TableStoreError> create_physical(sqlite::Connection& db, const TableInfo& info) {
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
  // Unlike the schema's columns, _prefix may be NULL.
  if (layout.prefix_field) sql += ", _prefix TEXT";
  sql += ");";
  // Two indexes serve two kinds of lookup: one on the prefix alone, the other on the whole text of
  // the column it is taken from.
  if (layout.prefix_field) {
    sql += "CREATE INDEX " + info.prefix() + "prefix_idx ON " + info.rows() + " (_prefix);";
    sql += "CREATE INDEX " + info.prefix() + "key_idx ON " + info.rows() + " (" +
           layout.sql_names[*layout.prefix_field] + ");";
  }
  return sqlite_status(db.exec(sql));
}

// The row table must exist already, and each full-text column must be a field of the schema, since
// the result of index_of is used without a check.
Status<TableStoreError> create_fts(sqlite::Connection& db, const TableInfo& info) {
  const auto& layout = info.layout;
  if (layout.fts_columns.empty()) return Unit{};
  std::string columns;
  std::string new_values;
  std::string old_values;
  for (const auto& name : layout.fts_columns) {
    const auto& sql_name = layout.sql_names[*layout.schema.index_of(name)];
    // The separators differ on purpose. For SQL names a and b, columns becomes "a, b, " because
    // the content option follows it, while new_values becomes ", new.a, new.b" because it follows
    // new.rowid.
    columns += sql_name + ", ";
    new_values += ", new." + sql_name;
    old_values += ", old." + sql_name;
  }
  const std::string fts = info.fts();
  // With content= the index keeps no copy of the text and reads it from the row table. Creating it
  // indexes nothing: rows already present are not found until a 'rebuild', and later ones arrive
  // through the triggers.
  std::string sql = "CREATE VIRTUAL TABLE " + fts + " USING fts5(" + columns + "content='" +
                    info.rows() + "', content_rowid='rowid', tokenize='" + kTokenizerName + "');";
  sql += "CREATE TRIGGER " + info.prefix() + "fts_ai AFTER INSERT ON " + info.rows() +
         " BEGIN INSERT INTO " + fts + " (rowid";
  for (const auto& name : layout.fts_columns) sql += ", " + layout.sql_names[*layout.schema.index_of(name)];
  sql += ") VALUES (new.rowid" + new_values + "); END;";
  // To remove a row, FTS5 has to be given the exact text that was indexed, because it derives the
  // entries to delete from it; hence the old values. Only inserts and deletes are carried over: an
  // UPDATE of the row table fires neither trigger.
  sql += "CREATE TRIGGER " + info.prefix() + "fts_ad AFTER DELETE ON " + info.rows() +
         " BEGIN INSERT INTO " + fts + " (" + fts + ", rowid";
  for (const auto& name : layout.fts_columns) sql += ", " + layout.sql_names[*layout.schema.index_of(name)];
  sql += ") VALUES ('delete', old.rowid" + old_values + "); END;";
  return sqlite_status(db.exec(sql));
}

// Dropping the row table also drops its indexes and triggers. IF EXISTS covers tables that never
// had a full-text index. The catalogue entry is left for the caller.
Status<TableStoreError> drop_physical(sqlite::Connection& db, const TableInfo& info) {
  return sqlite_status(db.exec("DROP TABLE IF EXISTS " + info.fts() + "; DROP TABLE IF EXISTS " + info.rows() + ";"));
}

}  // namespace ombrix::knowledge::sqlite_store
