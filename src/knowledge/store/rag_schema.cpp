/*
 * Brings the SQLite file on a connection up to the current schema, by one of two roads.
 * migrate_rag_schema first lets adopt_unrecorded_file complete a file that has tables but no
 * history and record the chain for it; then apply_migrations runs whatever the history still
 * lacks. Both roads use the SQL texts at the top, so a schema change has to reach the chain and
 * add_missing_parts alike. Adoption works in one write transaction, and failures come back as
 * RagStoreError with a prefix that names the step.
 */
#include "knowledge/store/rag_schema.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/event_log.h"
#include "knowledge/store/rag_statements.h"
#include "storage/migration_runner.h"

namespace ombrix::knowledge {
namespace {

// Every statement keeps "IF NOT EXISTS": a file made before the history
// existed is brought up with the same text, and SQLite stores the CREATE
// text without that clause, so both kinds of file end with one schema.
constexpr std::string_view kTablesV1 =
    "CREATE TABLE IF NOT EXISTS documents_meta ( doc_id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT "
    "NOT NULL DEFAULT '', file_type TEXT NOT NULL DEFAULT '', total_pages INTEGER, chunk_count INTEGER, status "
    "TEXT NOT NULL, metadata TEXT NOT NULL DEFAULT '{}', error_summary TEXT, cleanup_summary TEXT, retry_count "
    "INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL "
    "DEFAULT (datetime('now')) );\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_documents_meta_processing_filename_scope ON documents_meta ( "
    "filename, json_extract(metadata, '$.org_id'), json_extract(metadata, '$.user_id'), json_extract(metadata, "
    "'$.platform') ) WHERE status = 'processing';\n"
    "CREATE INDEX IF NOT EXISTS idx_documents_meta_filename_status ON documents_meta (filename, status);\n"
    "CREATE TABLE IF NOT EXISTS parent_chunks ( chunk_id TEXT PRIMARY KEY, text TEXT NOT NULL, filename TEXT NOT "
    "NULL DEFAULT '', file_type TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', page_number "
    "INTEGER NOT NULL DEFAULT 0, parent_chunk_id TEXT NOT NULL DEFAULT '', root_chunk_id TEXT NOT NULL DEFAULT "
    "'', chunk_level INTEGER NOT NULL DEFAULT 0, chunk_idx INTEGER NOT NULL DEFAULT 0, doc_id TEXT NOT NULL "
    "DEFAULT '', metadata TEXT NOT NULL DEFAULT '{}', source_span TEXT NOT NULL DEFAULT '' );\n"
    "CREATE INDEX IF NOT EXISTS idx_parent_chunks_doc_id ON parent_chunks (doc_id);\n"
    "CREATE INDEX IF NOT EXISTS idx_parent_chunks_filename ON parent_chunks (filename);\n"
    "CREATE TABLE IF NOT EXISTS engine_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL );\n";

// Run by add_missing_parts, and only after has_column found the table absent, so it needs no "IF
// NOT EXISTS". The text has to stay equal to the CREATE in kSourceTextV2, or adopted files and new
// files would end with different schemas.
constexpr std::string_view kSourceTextTable =
    "CREATE TABLE document_source_text ( doc_id TEXT PRIMARY KEY, text TEXT NOT NULL, locator_kind TEXT NOT NULL )";

// user_version stays what it was before the history, so an older build
// reading the file finds nothing to upgrade.
constexpr std::string_view kSourceTextV2 =
    "CREATE TABLE document_source_text ( doc_id TEXT PRIMARY KEY, text TEXT NOT NULL, locator_kind TEXT NOT NULL );\n"
    "PRAGMA user_version = 3;\n";

// A long text is kept in pieces, each written in a transaction of its
// own; the document's row names the pieces that are its text.
constexpr std::string_view kSourcePiecesTable =
    "CREATE TABLE IF NOT EXISTS document_source_pieces ( doc_id TEXT NOT NULL, text_id INTEGER NOT NULL, piece "
    "INTEGER NOT NULL, text BLOB NOT NULL, PRIMARY KEY (doc_id, text_id, piece) )";
// SQLite has no "IF NOT EXISTS" for ADD COLUMN and fails on a duplicate column, so
// add_missing_parts looks for pieces_id before it runs this.
constexpr std::string_view kSourcePiecesColumn = "ALTER TABLE document_source_text ADD COLUMN pieces_id INTEGER";
// The chain's form of the two statements above, in the same order; a change to one form belongs in
// the other too.
constexpr std::string_view kSourcePiecesV3 =
    "CREATE TABLE IF NOT EXISTS document_source_pieces ( doc_id TEXT NOT NULL, text_id INTEGER NOT NULL, piece "
    "INTEGER NOT NULL, text BLOB NOT NULL, PRIMARY KEY (doc_id, text_id, piece) );\n"
    "ALTER TABLE document_source_text ADD COLUMN pieces_id INTEGER;\n";

// What a document's conversion gave besides its text, while its write is
// under way: the row names its pieces and is written after them.
constexpr std::string_view kConversionsTable =
    "CREATE TABLE IF NOT EXISTS document_conversions ( doc_id TEXT PRIMARY KEY, conversion_key TEXT NOT NULL, "
    "pieces INTEGER NOT NULL )";
// The key (doc_id, piece) allows one blob per piece number of a document, and a second insert of
// the same number fails.
constexpr std::string_view kConversionPiecesTable =
    "CREATE TABLE IF NOT EXISTS document_conversion_pieces ( doc_id TEXT NOT NULL, piece INTEGER NOT NULL, data "
    "BLOB NOT NULL, PRIMARY KEY (doc_id, piece) )";
// Joins the two CREATE texts above for the chain, while adoption runs them one by one so that a
// failure names its table.
constexpr std::string_view kConversionsV4 =
    "CREATE TABLE IF NOT EXISTS document_conversions ( doc_id TEXT PRIMARY KEY, conversion_key TEXT NOT NULL, "
    "pieces INTEGER NOT NULL );\n"
    "CREATE TABLE IF NOT EXISTS document_conversion_pieces ( doc_id TEXT NOT NULL, piece INTEGER NOT NULL, data "
    "BLOB NOT NULL, PRIMARY KEY (doc_id, piece) );\n";

// Parsed once, on first use, and shared by both roads. A new step goes at the end of the list,
// with the array size raised. It also needs an entry in add_missing_parts, because adoption
// records this chain without running it: a step missing there would be recorded but absent from
// the file.
const std::vector<migration::Migration>& rag_migrations() {
  static const std::vector<migration::Migration> chain = [] {
    const std::array<migration::MigrationSource, 4> sources{{
        {"V1__documents_chunks_engine_metadata", kTablesV1},
        {"V2__document_source_text", kSourceTextV2},
        {"V3__document_source_pieces", kSourcePiecesV3},
        {"V4__document_conversions", kConversionsV4},
    }};
    auto parsed = migration::parse_migrations(sources);
    // The chain is built in; a malformed one is a programming error.
    if (!parsed) std::abort();
    return std::move(parsed).value();
  }();
  return chain;
}

// The column "name" of PRAGMA table_info.
constexpr int kTableInfoName = 1;

// SQLite keeps user_version in the file header and answers 0 for a file that never set it, so a
// new file reads as 0.
Result<std::int64_t, RagStoreError> read_user_version(sqlite::Connection& db) {
  constexpr std::string_view prefix = "read user_version failed: ";
  auto stmt = db.prepare("PRAGMA user_version");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

// One of the four tables is enough to count as an existing file, so a file holding only some of
// them is still adopted and completed. A new, empty file gives false and is left to the chain.
Result<bool, RagStoreError> has_rag_tables(sqlite::Connection& db) {
  constexpr std::string_view prefix = "read schema failed: ";
  auto stmt = db.prepare(
      "SELECT EXISTS ( SELECT 1 FROM sqlite_master WHERE type = 'table' AND name IN ('documents_meta', "
      "'parent_chunks', 'engine_metadata', 'document_source_text') )");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  auto row = stmt->step();
  if (!row) return make_err(store_error(prefix, row.error()));
  return *row && stmt->column_int64(0) != 0;
}

Result<bool, RagStoreError> has_column(sqlite::Connection& db, const char* table, const char* column,
                                     std::string_view prefix) {
  auto stmt = db.prepare(std::string("PRAGMA table_info(") + table + ")");
  if (!stmt) return make_err(store_error(prefix, stmt.error()));
  while (true) {
    auto row = stmt->step();
    if (!row) return make_err(store_error(prefix, row.error()));
    if (!*row) return false;
    if (stmt->column_text(kTableInfoName) == column) return true;
  }
}

// The upgrade files made before the history always had: each change is
// made when what it adds is missing.
Status<RagStoreError> add_missing_parts(sqlite::Connection& db) {
  // table and column are the probe, change is the SQL run when the probe finds nothing, and the
  // two prefixes tell a failed look from a failed change.
  struct Part {
    const char* table;
    const char* column;
    std::string_view change;
    const char* read_prefix;
    const char* change_prefix;
  };
  // The order matters: document_source_text is created before pieces_id is added to it, since
  // ALTER TABLE fails on a missing table. For whole tables the probe is doc_id, a column they have
  // from the start. The version numbers in the messages are not those of the chain:
  // document_source_text is V3 here and V2 there.
  const Part parts[] = {
      {"documents_meta", "retry_count", "ALTER TABLE documents_meta ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0",
       "read table_info failed: ", "migration V1 (retry_count) failed: "},
      {"parent_chunks", "source_span", "ALTER TABLE parent_chunks ADD COLUMN source_span TEXT NOT NULL DEFAULT ''",
       "read parent_chunks table_info failed: ", "migration V2 (source_span) failed: "},
      {"document_source_text", "doc_id", kSourceTextTable, "read document_source_text table_info failed: ",
       "migration V3 (document_source_text) failed: "},
      {"document_source_pieces", "doc_id", kSourcePiecesTable, "read document_source_pieces table_info failed: ",
       "migration V4 (document_source_pieces) failed: "},
      {"document_source_text", "pieces_id", kSourcePiecesColumn, "read document_source_text table_info failed: ",
       "migration V4 (pieces_id) failed: "},
      {"document_conversions", "doc_id", kConversionsTable, "read document_conversions table_info failed: ",
       "migration V5 (document_conversions) failed: "},
      {"document_conversion_pieces", "doc_id", kConversionPiecesTable,
       "read document_conversion_pieces table_info failed: ", "migration V5 (document_conversion_pieces) failed: "},
  };
  for (const auto& part : parts) {
    auto present = has_column(db, part.table, part.column, part.read_prefix);
    if (!present) return make_err(std::move(present).error());
    if (*present) continue;
    if (auto changed = db.exec(part.change); !changed) return make_err(store_error(part.change_prefix, changed.error()));
  }
  return Unit{};
}

// A failed statement stays a statement failure; a history that does not
// match the built-in chain is data this build cannot take as it is.
RagStoreError migration_error(std::string_view prefix, const migration::MigrationError& error) {
  // Starts as a Data error and becomes Statement only for the Sql kind, so other migration
  // failures stay Data.
  RagStoreError converted = data_error(std::string(prefix) + error.message);
  if (error.kind == migration::MigrationError::Kind::Sql) converted.kind = RagStoreError::Kind::Statement;
  return converted;
}

void log_migrated(std::int64_t from) {
  log_event(EventLevel::Info, "sqlite schema migrated",
            {{"from", std::to_string(from)}, {"to", std::to_string(kRagSchemaVersion)}});
}

// A file with tables and no history: the schema it has is completed and
// recorded in one write transaction, so a second opener finds the history.
Status<RagStoreError> adopt_unrecorded_file(sqlite::Connection& db) {
  // Immediate takes the write lock before the checks below, so two openers cannot both find the
  // history missing and both adopt the file.
  auto tx = sqlite::Transaction::begin(db, sqlite::TransactionMode::Immediate);
  if (!tx) return make_err(store_error("begin schema transaction failed: ", tx.error()));
  auto recorded = migration::has_schema_history(db);
  if (!recorded) return make_err(store_error("read schema history failed: ", recorded.error()));
  auto tables = has_rag_tables(db);
  if (!tables) return make_err(std::move(tables).error());
  // Nothing has been written at this point, so leaving without a commit loses nothing. A recorded
  // file and a file without tables both go on to apply_migrations.
  if (*recorded || !*tables) return Unit{};
  // Read before anything changes, because both the version update and the log line need the old
  // number.
  auto version = read_user_version(db);
  if (!version) return make_err(std::move(version).error());
  // Creates the base tables that are absent and leaves existing ones with their old columns. It
  // has to run before add_missing_parts, whose first two changes alter documents_meta and
  // parent_chunks and would fail without them.
  if (auto created = db.exec(kTablesV1); !created) return make_err(store_error("create tables failed: ", created.error()));
  if (auto added = add_missing_parts(db); !added) return make_err(std::move(added).error());
  // The number is only ever raised: a file at 1 becomes 3, while one already at 3 or above keeps
  // its value. The literal must follow kRagSchemaVersion.
  if (*version < kRagSchemaVersion) {
    if (auto set = db.exec("PRAGMA user_version = 3"); !set) {
      return make_err(store_error("set user_version failed: ", set.error()));
    }
  }
  // Comes after the changes, so the history is written for a schema that is in place, and in the
  // same transaction, so neither is kept without the other.
  if (auto history = migration::record_existing_migrations(db, rag_migrations()); !history) {
    return make_err(migration_error("record schema history failed: ", history.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return make_err(store_error("commit schema transaction failed: ", committed.error()));
  }
  // Logged after the commit, so a rolled-back adoption never reports a migration.
  if (*version < kRagSchemaVersion) log_migrated(*version);
  return Unit{};
}

}  // namespace

Status<RagStoreError> migrate_rag_schema(sqlite::Connection& connection) {
  // Must come before apply_migrations. An old file that already holds document_source_text but has
  // no history would otherwise meet the plain CREATE TABLE of V2, which fails on an existing
  // table.
  if (auto adopted = adopt_unrecorded_file(connection); !adopted) return make_err(std::move(adopted).error());
  auto before = read_user_version(connection);
  if (!before) return make_err(std::move(before).error());
  auto applied = migration::apply_migrations(connection, rag_migrations());
  if (!applied) return make_err(migration_error("rag.db schema migration failed: ", applied.error()));
  // An empty list means the file was already current, so an ordinary reopening logs nothing.
  if (!applied->empty()) log_migrated(*before);
  return Unit{};
}

}  // namespace ombrix::knowledge
