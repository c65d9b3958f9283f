#pragma once
// A forward-only schema migration runner. Each database keeps a history table
// with one row per applied migration (version, name, checksum); migrations are
// applied in version order, each in its own transaction together with its
// history row, and a history that disagrees with the built-in chain stops the
// runner before anything is written.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "storage/sqlite.h"

namespace ombrix::migration {

// The history table's name in every database the runner manages.
inline constexpr std::string_view kSchemaHistoryTable = "ombrix_schema_history";

struct Migration {
  std::uint32_t version = 0;  // 1 or more
  std::string name;           // a word: letters, digits and "_"
  std::string sql;            // one or more complete statements

  // "V" + version + "__" + name, for example "V17__add_tunnel_enabled".
  std::string label() const;
};

struct MigrationError {
  enum class Kind {
    Parse,      // a built-in migration's label or SQL is malformed
    Divergent,  // a recorded migration's name or checksum differs from the built-in one
    Missing,    // a recorded version is not built in, or a built-in one was skipped
    History,    // the history table cannot be read as a history
    Sql,        // a statement failed
  };
  Kind kind = Kind::Sql;
  // For Divergent the text contains "divergent" (and "checksum" when the
  // checksum differs); for Missing it contains "missing".
  std::string message;
};

struct HistoryRow {
  std::uint32_t version = 0;
  std::string name;
  std::uint64_t checksum = 0;
};

// Parses a label "V{n}__{name}" (n from 1 to 4294967295 without leading
// zeros, name a non-empty word) and checks that `sql` is a complete,
// non-empty script. Failure is Kind::Parse.
Result<Migration, MigrationError> parse_migration(std::string_view label, std::string_view sql);

// A built-in migration as written in the source: its label and SQL text.
struct MigrationSource {
  std::string_view label;
  std::string_view sql;
};

// Parses a chain with parse_migration and checks that versions ascend.
Result<std::vector<Migration>, MigrationError> parse_migrations(
    std::span<const MigrationSource> sources);

// A deterministic 64-bit checksum of version, name and SQL: the first eight
// bytes, big-endian, of the SHA-256 of the three fields, each preceded by its
// length. Recorded in the history as decimal text.
std::uint64_t migration_checksum(const Migration& migration);

// Reads a stored checksum text: an optional "+", then one or more decimal
// digits, no overflow. Absent for anything else ("", "+", "-1", "12a").
std::optional<std::uint64_t> parse_checksum_text(std::string_view text);

// Whether the history table exists.
Result<bool, sqlite::Error> has_schema_history(sqlite::Connection& connection);

// Every row of the history table in ascending version order. Fails with
// Kind::History when a version is not a whole number from 1 to 4294967295 or
// repeats, or a checksum is not a valid checksum text; Kind::Sql when the
// query fails (including a missing table).
Result<std::vector<HistoryRow>, MigrationError> read_schema_history(
    sqlite::Connection& connection);

// Brings the database up to the last of `migrations` (ascending versions).
// Before each step, inside a write transaction, the recorded history is
// checked against the chain: a recorded version that is not built in or a
// built-in version skipped below the highest recorded one is Missing, a
// different name or checksum is Divergent. Then the next migration above the
// highest recorded version runs in that transaction with its history row.
// Returns the labels applied, in order. A failing migration is rolled back
// whole; the ones before it stay committed.
Result<std::vector<std::string>, MigrationError> apply_migrations(
    sqlite::Connection& connection, std::span<const Migration> migrations);

// Records the first migrations of a chain as applied without running them,
// for a database whose schema was built before it kept a history. The caller
// brings the schema to what `applied` makes first, inside the same write
// transaction, so the history and the schema commit together. Fails with
// Kind::History when the history already holds a row, Kind::Parse when the
// versions do not ascend.
Status<MigrationError> record_existing_migrations(sqlite::Connection& connection,
                                                  std::span<const Migration> applied);

// The shape of a schema, as two databases are compared.
struct ColumnShape {
  std::string name;
  std::string declared_type;
  bool not_null = false;
  std::optional<std::string> default_value;
  std::int64_t pk_position = 0;
  std::int64_t hidden = 0;
  bool operator==(const ColumnShape&) const = default;
};

struct TableShape {
  std::string name;
  std::vector<ColumnShape> columns;
  std::string sql;  // normalised CREATE text
  bool operator==(const TableShape&) const = default;
};

struct IndexShape {
  std::string name;
  bool unique = false;
  bool partial = false;
  std::optional<std::string> sql;  // normalised CREATE text; absent for constraint indexes
  bool operator==(const IndexShape&) const = default;
};

struct TriggerShape {
  std::string name;
  std::string sql;  // normalised CREATE text
  bool operator==(const TriggerShape&) const = default;
};

struct SchemaSnapshot {
  std::vector<TableShape> tables;      // by name
  std::vector<IndexShape> indexes;     // by name, then unique, then partial
  std::vector<TriggerShape> triggers;  // by name
  bool operator==(const SchemaSnapshot&) const = default;
};

// Collapses every run of white space to one blank and trims both ends.
std::string normalize_sql_text(std::string_view text);

// Reads the snapshot of the main database: tables, their columns (every
// column of table_xinfo), indexes (automatic ones left out) and triggers;
// SQLite's own objects are left out.
Result<SchemaSnapshot, sqlite::Error> read_schema_snapshot(sqlite::Connection& connection);

}  // namespace ombrix::migration
