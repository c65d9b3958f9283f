/*
 * Exercises the SQLite-backed store against real files in a temporary directory, from opening and
 * upgrading a file to chunks, document states, the processing lock and activation. A test opens a
 * store on the fixture's path and then often goes behind it through a separate connection, to
 * plant an old schema, age a timestamp or install a trigger that makes one chosen statement fail.
 * Reads through the store afterwards show whether the failed call left anything behind. Many
 * errors are compared whole, kind and text, so a reworded message breaks tests here. The later
 * tests drive the connection pool directly, and the last one checks the parsing of the time-out
 * setting without any file.
 */
#include "knowledge/store/rag_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <vector>

#include "core/event_log.h"
#include "knowledge/store/rag_connection_pool.h"
#include "knowledge/store/rag_statements.h"
#include "storage/migration_runner.h"
#include "storage/sqlite.h"
#include "test_support/temp_dir.h"

namespace ombrix::knowledge {
namespace {

// Runs SQL on the file through a separate connection.
void sql(const std::filesystem::path& path, const std::string& text) {
  // The create mode lets a test build a file before any store has opened it. The ASSERT leaves
  // this helper alone, so after a failed open the calling test is marked failed but still runs on.
  auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadWriteCreate);
  ASSERT_TRUE(db) << db.error().message;
  auto ran = db->exec(text);
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().message) << " in " << text;
}

// Gives -1 when the file can't be opened or read, a number no test expects, so the comparison in
// the caller fails. The read-only mode keeps a missing file from being created by the check
// itself.
std::int64_t user_version(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  if (!db) return -1;
  auto stmt = db->prepare("PRAGMA user_version");
  if (!stmt || !stmt->step().ok()) return -1;
  return stmt->column_int64(0);
}

// Collects the events raised during its lifetime by swapping the sink and putting the previous one
// back at the end. The sink holds a pointer to this object, so it must stay where it was made and
// not be copied; nested instances have to end in reverse order.
struct Events {
  std::vector<InternalEvent> all;
  EventSink previous;
  Events() { previous = set_event_sink([this](const InternalEvent& e) { all.push_back(e); }); }
  ~Events() { set_event_sink(previous); }
  // Matches the whole message text, not a part of it.
  std::size_t count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : all) n += e.message == message ? 1 : 0;
    return n;
  }
};

// Org, user and platform go into the metadata JSON, because the unique index on processing
// documents reads its scope from there. An empty user is still stored as a key with an empty
// string; a test that needs the key absent erases it afterwards. The default status is the one
// which that index covers.
DocumentMetaRecord document(std::string id, std::string filename, std::string org, std::string user,
                            std::string platform, std::string status = "processing") {
  DocumentMetaRecord record;
  record.doc_id = std::move(id);
  record.filename = std::move(filename);
  record.status = std::move(status);
  record.metadata = {{"org_id", org}, {"user_id", user}, {"platform", platform}};
  return record;
}

class RagStoreTest : public ::testing::Test {
 protected:
  // Connects a new store to the same file at each call, so calling it twice tests a reopen or two
  // stores side by side. The time-out is in seconds, and no value means that a processing lock
  // doesn't expire. On failure the test is marked failed and null comes back, so callers assert on
  // the result before using it where that matters.
  std::shared_ptr<RagSqliteStore> open(std::optional<std::int64_t> timeout = 1800) {
    RagStoreOptions options;
    options.path = path_;
    options.acquire_timeout = std::chrono::milliseconds(300);
    options.processing_timeout = [timeout] { return timeout; };
    auto store = RagSqliteStore::connect(options);
    EXPECT_TRUE(store) << store.error().message;
    return store ? *store : nullptr;
  }
  // Must stay declared before path_, whose initialiser reads it; members are initialised in the
  // order of declaration.
  test_support::TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "rag.db";
};

TEST_F(RagStoreTest, NewFileGetsTheSchemaAndOneMigrationEvent) {
  Events events;
  // The store is a temporary that is gone at the end of the statement, so the version is read from
  // a file this test no longer holds open.
  ASSERT_TRUE(open());
  EXPECT_EQ(user_version(path_), 3);
  // Asserted before the loop, since the loop would pass without checking anything if no such event
  // had arrived.
  ASSERT_EQ(events.count("sqlite schema migrated"), 1u);
  for (const auto& e : events.all) {
    if (e.message != "sqlite schema migrated") continue;
    EXPECT_EQ(e.fields[0].name, "from");
    EXPECT_EQ(e.fields[0].value, "0");
    EXPECT_EQ(e.fields[1].value, "3");
  }
  ASSERT_TRUE(open());
  EXPECT_EQ(events.count("sqlite schema migrated"), 1u);  // version 3: nothing more
  // A version above the 3 this store writes is accepted as it stands: the file opens and keeps its
  // 5 instead of being set back.
  sql(path_, "PRAGMA user_version = 5");
  ASSERT_TRUE(open());
  EXPECT_EQ(user_version(path_), 5);
}

TEST_F(RagStoreTest, OldFilesAreUpgradedKeepingTheirRows) {
  // A hand-made file with no user_version set, so it reads as 0, yet it already has
  // document_source_text and lacks retry_count and source_span. The upgrade therefore can't
  // conclude from the number alone which tables exist. The metadata is not JSON on purpose; with
  // status 'active' the row stays out of an index limited to processing rows, where json_extract
  // would fail on that text.
  sql(path_,
      "CREATE TABLE documents_meta (doc_id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT NOT NULL "
      "DEFAULT '', file_type TEXT NOT NULL DEFAULT '', total_pages INTEGER, chunk_count INTEGER, status TEXT NOT "
      "NULL, metadata TEXT NOT NULL DEFAULT '{}', error_summary TEXT, cleanup_summary TEXT, created_at TEXT NOT "
      "NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')));"
      "INSERT INTO documents_meta (doc_id, filename, status, metadata) VALUES ('d1', 'a.txt', 'active', 'not json');"
      "CREATE TABLE parent_chunks (chunk_id TEXT PRIMARY KEY, text TEXT NOT NULL, filename TEXT NOT NULL DEFAULT '',"
      " file_type TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', page_number INTEGER NOT NULL DEFAULT"
      " 0, parent_chunk_id TEXT NOT NULL DEFAULT '', root_chunk_id TEXT NOT NULL DEFAULT '', chunk_level INTEGER NOT"
      " NULL DEFAULT 0, chunk_idx INTEGER NOT NULL DEFAULT 0, doc_id TEXT NOT NULL DEFAULT '', metadata TEXT NOT "
      "NULL DEFAULT '{}');"
      "INSERT INTO parent_chunks (chunk_id, text, doc_id) VALUES ('d1:l1-0-a', 'hello', 'd1');"
      "CREATE TABLE document_source_text (doc_id TEXT PRIMARY KEY, text TEXT NOT NULL, locator_kind TEXT NOT NULL);"
      "INSERT INTO document_source_text VALUES ('d1', 'full', 'docx');");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(user_version(path_), 3);
  auto record = store->get_document("d1");
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->retry_count, 0);
  // Metadata that doesn't parse reads back as JSON null and doesn't fail the whole read.
  EXPECT_TRUE((*record)->metadata.is_null());
  EXPECT_FALSE((*record)->total_pages);
  auto chunks = store->fetch_parent_chunks_by_doc_id("d1");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 1u);
  // The row was written before source_span existed, so no position is known for it. The reference
  // is present all the same and says so in its flag.
  EXPECT_TRUE((*chunks)[0].source_reference->locator_unavailable);
  EXPECT_EQ(*store->fetch_source_text("d1"), "full");
  EXPECT_EQ(*store->fetch_locator_kind("d1"), LocatorKind::Docx);
}

// The tables as the scheme before the schema history made them: each open
// ran these statements, then added what an older file lacked.
constexpr const char* kOldSchemeTables =
    "CREATE TABLE IF NOT EXISTS documents_meta ( doc_id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT "
    "NOT NULL DEFAULT '', file_type TEXT NOT NULL DEFAULT '', total_pages INTEGER, chunk_count INTEGER, status "
    "TEXT NOT NULL, metadata TEXT NOT NULL DEFAULT '{}', error_summary TEXT, cleanup_summary TEXT, retry_count "
    "INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL DEFAULT (datetime('now')), updated_at TEXT NOT NULL "
    "DEFAULT (datetime('now')) );"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_documents_meta_processing_filename_scope ON documents_meta ( "
    "filename, json_extract(metadata, '$.org_id'), json_extract(metadata, '$.user_id'), json_extract(metadata, "
    "'$.platform') ) WHERE status = 'processing';"
    "CREATE INDEX IF NOT EXISTS idx_documents_meta_filename_status ON documents_meta (filename, status);"
    "CREATE TABLE IF NOT EXISTS parent_chunks ( chunk_id TEXT PRIMARY KEY, text TEXT NOT NULL, filename TEXT NOT "
    "NULL DEFAULT '', file_type TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', page_number "
    "INTEGER NOT NULL DEFAULT 0, parent_chunk_id TEXT NOT NULL DEFAULT '', root_chunk_id TEXT NOT NULL DEFAULT "
    "'', chunk_level INTEGER NOT NULL DEFAULT 0, chunk_idx INTEGER NOT NULL DEFAULT 0, doc_id TEXT NOT NULL "
    "DEFAULT '', metadata TEXT NOT NULL DEFAULT '{}', source_span TEXT NOT NULL DEFAULT '' );"
    "CREATE INDEX IF NOT EXISTS idx_parent_chunks_doc_id ON parent_chunks (doc_id);"
    "CREATE INDEX IF NOT EXISTS idx_parent_chunks_filename ON parent_chunks (filename);"
    "CREATE TABLE IF NOT EXISTS engine_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL );";

// A file the old scheme left at version 0: the tables before retry_count,
// source_span and the source texts.
constexpr const char* kOldSchemeVersion0 =
    "CREATE TABLE documents_meta ( doc_id TEXT PRIMARY KEY, filename TEXT NOT NULL, file_path TEXT NOT NULL "
    "DEFAULT '', file_type TEXT NOT NULL DEFAULT '', total_pages INTEGER, chunk_count INTEGER, status TEXT NOT "
    "NULL, metadata TEXT NOT NULL DEFAULT '{}', error_summary TEXT, cleanup_summary TEXT, created_at TEXT NOT NULL "
    "DEFAULT (datetime('now')), updated_at TEXT NOT NULL DEFAULT (datetime('now')) );"
    "CREATE UNIQUE INDEX idx_documents_meta_processing_filename_scope ON documents_meta ( filename, "
    "json_extract(metadata, '$.org_id'), json_extract(metadata, '$.user_id'), json_extract(metadata, "
    "'$.platform') ) WHERE status = 'processing';"
    "CREATE INDEX idx_documents_meta_filename_status ON documents_meta (filename, status);"
    "CREATE TABLE parent_chunks ( chunk_id TEXT PRIMARY KEY, text TEXT NOT NULL, filename TEXT NOT NULL DEFAULT "
    "'', file_type TEXT NOT NULL DEFAULT '', file_path TEXT NOT NULL DEFAULT '', page_number INTEGER NOT NULL "
    "DEFAULT 0, parent_chunk_id TEXT NOT NULL DEFAULT '', root_chunk_id TEXT NOT NULL DEFAULT '', chunk_level "
    "INTEGER NOT NULL DEFAULT 0, chunk_idx INTEGER NOT NULL DEFAULT 0, doc_id TEXT NOT NULL DEFAULT '', metadata "
    "TEXT NOT NULL DEFAULT '{}' );"
    "CREATE INDEX idx_parent_chunks_doc_id ON parent_chunks (doc_id);"
    "CREATE INDEX idx_parent_chunks_filename ON parent_chunks (filename);"
    "CREATE TABLE engine_metadata ( key TEXT PRIMARY KEY, value TEXT NOT NULL );";

// The old scheme's steps from version 0, one per version.
constexpr const char* kOldSchemeSteps[] = {
    "ALTER TABLE documents_meta ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;",
    "ALTER TABLE parent_chunks ADD COLUMN source_span TEXT NOT NULL DEFAULT '';",
    "CREATE TABLE document_source_text ( doc_id TEXT PRIMARY KEY, text TEXT NOT NULL, locator_kind TEXT NOT NULL );",
};

// The old scheme's file at `version`: grown step by step from version 0 as
// older builds left it, or (for 3) new as the last old build made it.
std::string old_scheme_file(int version, bool made_new) {
  std::string text;
  if (made_new) {
    // The full table set already has retry_count and source_span, so just the third step, the
    // source text table, is still to be added. This path makes sense with version 3 alone.
    text = std::string(kOldSchemeTables) + kOldSchemeSteps[2];
  } else {
    text = kOldSchemeVersion0;
    // Version 2, for example, runs steps 0 and 1: both columns are there, but document_source_text
    // is not.
    for (int step = 0; step < version; ++step) text += kOldSchemeSteps[step];
  }
  // The chunk is given level 1 because fetch_source_chunks, which reads it back later, returns
  // that level alone.
  text += "INSERT INTO documents_meta (doc_id, filename, status, metadata) VALUES ('d1', 'a.txt', 'active', "
          "'{\"org_id\":\"acme\"}');"
          "INSERT INTO parent_chunks (chunk_id, text, filename, chunk_level, doc_id) VALUES ('d1:l1-0-a', 'hello', "
          "'a.txt', 1, 'd1');"
          "INSERT INTO engine_metadata VALUES ('index_state', 'ready');";
  // Below version 3 the table doesn't exist, and the insert would make the whole script fail.
  if (version >= 3) text += "INSERT INTO document_source_text VALUES ('d1', 'full', 'docx');";
  return text + "PRAGMA user_version = " + std::to_string(version) + ";";
}

// Leaves out the history table and its indexes, so that a file the store has opened can be
// compared with one built by hand. A failed open or read gives an empty snapshot, and two empty
// snapshots are equal, so a caller has to make sure that at least one side holds tables.
migration::SchemaSnapshot snapshot_without_history(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  if (!db) return {};
  auto snapshot = migration::read_schema_snapshot(*db);
  if (!snapshot) return {};
  std::erase_if(snapshot->tables, [](const auto& table) { return table.name == migration::kSchemaHistoryTable; });
  // Looks for the table's name anywhere in the index name, which also catches names SQLite derives
  // itself by putting the table name inside its own prefix.
  std::erase_if(snapshot->indexes, [](const auto& index) { return index.name.find("ombrix_schema_history") != std::string::npos; });
  return *snapshot;
}

// Joins number and name, so version 2 named document_source_text becomes
// "V2__document_source_text". A failure gives an empty list, which can't equal the expected
// history.
std::vector<std::string> history_labels(const std::filesystem::path& path) {
  auto db = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  if (!db) return {};
  auto rows = migration::read_schema_history(*db);
  if (!rows) return {};
  std::vector<std::string> labels;
  for (const auto& row : *rows) labels.push_back("V" + std::to_string(row.version) + "__" + row.name);
  return labels;
}

// The history counts on its own: it reaches 4 while user_version stays at 3. A new migration adds
// a label here without necessarily moving the other number.
const std::vector<std::string> kRagHistory = {"V1__documents_chunks_engine_metadata", "V2__document_source_text",
                                              "V3__document_source_pieces", "V4__document_conversions"};

// Every version the old scheme left behind opens on the migration runner:
// what it lacked is added, its rows stay, and the history records the
// schema it now has, so a second open changes nothing.
TEST_F(RagStoreTest, OldSchemeFilesOfEveryVersionJoinTheHistory) {
  struct Case {
    int version;
    bool made_new;
  };
  // Version 3 comes twice because the two files differ in layout: a grown table has retry_count as
  // its last column, after updated_at, while a new-made one has it before created_at. Code that
  // relied on column positions would pass one case and fail the other.
  for (const Case c : {Case{0, false}, Case{1, false}, Case{2, false}, Case{3, false}, Case{3, true}}) {
    SCOPED_TRACE("version " + std::to_string(c.version) + (c.made_new ? " made new" : " grown"));
    // Each round starts from no file. The stores of the round before were local to it and are
    // closed by now.
    std::filesystem::remove(path_);
    sql(path_, old_scheme_file(c.version, c.made_new));
    // Made anew in each round, so the counts below start from zero.
    Events events;
    auto store = open();
    ASSERT_TRUE(store);
    EXPECT_EQ(user_version(path_), 3);
    EXPECT_EQ(history_labels(path_), kRagHistory);
    // The event follows user_version, not the history: a file already at 3 raises none, although
    // its history is filled in by this same open.
    EXPECT_EQ(events.count("sqlite schema migrated"), c.version < 3 ? 1u : 0u);

    auto record = store->get_document("d1");
    ASSERT_TRUE(record && *record);
    EXPECT_EQ((*record)->filename, "a.txt");
    EXPECT_EQ((*record)->metadata.value("org_id", ""), "acme");
    EXPECT_EQ((*record)->retry_count, 0);
    auto chunks = store->fetch_source_chunks("d1");
    ASSERT_TRUE(chunks);
    ASSERT_EQ(chunks->size(), 1u);
    EXPECT_EQ((*chunks)[0].text, "hello");
    EXPECT_EQ(**store->get_engine_metadata("index_state"), "ready");
    auto text = store->fetch_source_text("d1");
    ASSERT_TRUE(text);
    // Files below version 3 had no source text, so the upgrade leaves the document without one: a
    // successful result holding no value.
    EXPECT_EQ(*text, c.version >= 3 ? std::optional<std::string>("full") : std::nullopt);

    // The added columns and table take writes.
    EXPECT_EQ(*store->mark_attempt_failed("d1", "boom", "none"), 1u);
    // Counts from 0 to 1 in the column that versions 0 and below the first step lacked.
    EXPECT_EQ((*store->get_document("d1"))->retry_count, 1);
    RetrievalHit chunk;
    chunk.chunk_id = "d1:l1-0-b";
    chunk.text = "again";
    chunk.doc_id = "d1";
    chunk.chunk_level = 1;
    // Replaces the old chunk and, for version 3, the old 'full' text, which shows that planted
    // rows are overwritten like the store's own.
    ASSERT_TRUE(store->replace_document_source("d1", {chunk}, "new text", LocatorKind::TextLines));
    EXPECT_EQ(**store->fetch_source_text("d1"), "new text");

    // Closes the store, so that the snapshot and the second open work on a file with no connection
    // left on it.
    store.reset();
    const auto before = snapshot_without_history(path_);
    ASSERT_TRUE(open());
    // The same count as after the first open: the collector is still listening, so a second
    // migration would show up as one more.
    EXPECT_EQ(events.count("sqlite schema migrated"), c.version < 3 ? 1u : 0u);
    EXPECT_EQ(history_labels(path_), kRagHistory);
    EXPECT_EQ(snapshot_without_history(path_), before);
  }
}

// What the history added after the old scheme: the pieces of long texts
// and the conversions kept while a write is under way.
constexpr const char* kSourcePiecesSteps =
    "CREATE TABLE document_source_pieces ( doc_id TEXT NOT NULL, text_id INTEGER NOT NULL, piece INTEGER NOT NULL, "
    "text BLOB NOT NULL, PRIMARY KEY (doc_id, text_id, piece) );"
    "ALTER TABLE document_source_text ADD COLUMN pieces_id INTEGER;"
    "CREATE TABLE document_conversions ( doc_id TEXT PRIMARY KEY, conversion_key TEXT NOT NULL, pieces INTEGER NOT "
    "NULL );"
    "CREATE TABLE document_conversion_pieces ( doc_id TEXT NOT NULL, piece INTEGER NOT NULL, data BLOB NOT NULL, "
    "PRIMARY KEY (doc_id, piece) );";

// A new file gets exactly the schema the old scheme gave a new file with
// what the history added since, and an old new-made file is brought to it.
TEST_F(RagStoreTest, NewFileSchemaMatchesTheOldScheme) {
  const auto old_path = dir_.path() / "old.db";
  const auto expected_path = dir_.path() / "expected.db";
  sql(old_path, std::string(kOldSchemeTables) + kOldSchemeSteps[2] + "PRAGMA user_version = 3;");
  // This file is never opened through the store. It is the yardstick, built from the old tables,
  // the third step and the later additions, and its user_version stays unset because the snapshot
  // is what gets compared.
  sql(expected_path, std::string(kOldSchemeTables) + kOldSchemeSteps[2] + kSourcePiecesSteps);
  const auto old_schema = snapshot_without_history(expected_path);
  // Guards the comparisons below: a failed read gives an empty snapshot, which would equal another
  // failed read.
  ASSERT_FALSE(old_schema.tables.empty());
  ASSERT_TRUE(open());
  EXPECT_EQ(snapshot_without_history(path_), old_schema);
  EXPECT_EQ(history_labels(path_), kRagHistory);

  // Uses its own options because the fixture's open() is tied to path_.
  RagStoreOptions options;
  options.path = old_path;
  ASSERT_TRUE(RagSqliteStore::connect(options));
  EXPECT_EQ(snapshot_without_history(old_path), old_schema);
}

TEST_F(RagStoreTest, EngineMetadataWritesAllPairsOrNone) {
  auto store = open();
  // A missing key is a successful read of no value; the star steps past the result to the optional
  // inside.
  EXPECT_FALSE(*store->get_engine_metadata("embedding_fingerprint"));
  ASSERT_TRUE(store->put_engine_metadata({}));
  // The same key twice in one call is allowed and the later pair wins, "ready" over "a".
  ASSERT_TRUE(store->put_engine_metadata({{"index_state", "a"}, {"index_state", "ready"}}));
  EXPECT_EQ(**store->get_engine_metadata("index_state"), "ready");
  // The trigger refuses the key 'bad' alone. Since that pair stands second in the next call, the
  // first pair can be written before the failure, and the last check shows it was taken back.
  sql(path_, "CREATE TRIGGER refuse BEFORE INSERT ON engine_metadata WHEN NEW.key = 'bad' BEGIN "
             "SELECT RAISE(ABORT, 'refused'); END;");
  auto failed = store->put_engine_metadata({{"embedding_fingerprint", "abc"}, {"bad", "x"}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (RagStoreError{RagStoreError::Kind::Statement, "write engine_metadata 'bad' failed: refused"}));
  EXPECT_FALSE(*store->get_engine_metadata("embedding_fingerprint"));
}

TEST_F(RagStoreTest, ChunkIndexComesFromTheChunksOwnId) {
  struct Case {
    const char* id;
    std::int32_t index;
  };
  // The index is the field after the level, in the part behind the document id. For
  // "550e8400-...:l1-3-abc" that gives 3, although the document id has dashes of its own, and
  // "doc-1:l1" gives 0, not the 1 from the document id. A field that is missing, empty or not a
  // number gives 0, and so does 99999999999, which doesn't fit in 32 bits. A leading plus sign is
  // accepted.
  const Case cases[] = {{"l2-7-0a1b2c3d4e5f", 7}, {"l1-12-abc", 12}, {"l1", 0}, {"l1-x-abc", 0}, {"a-+5", 5},
                        {"550e8400-e29b-41d4-a716-446655440000:l1-3-abc", 3}, {"doc-1:l1", 0},
                        {"l1-99999999999-a", 0}, {"l1--3-a", 0}};
  for (const auto& c : cases) EXPECT_EQ(chunk_index_from_id(c.id), c.index) << c.id;
}

TEST_F(RagStoreTest, ReplacingSourceIsOneTransaction) {
  auto store = open();
  ASSERT_TRUE(store->insert_document(document("d1", "report.pdf", "acme", "u1", "web", "active")));
  // Plants tags with a number among the strings, to show below that the read keeps "a" and "b" and
  // drops the 3. The chunks themselves are written without platform, tags or the public flag, so
  // what comes back must stem from the document's row.
  sql(path_, "UPDATE documents_meta SET metadata = '{\"platform\":\"web\",\"tags\":[\"a\",3,\"b\"],\"is_public\":true}'");
  RetrievalHit first;
  first.chunk_id = "d1:l1-1-aaa";
  // Longer than the 240 characters a preview keeps, so that the cut can be seen.
  first.text = std::string(300, 'x');
  first.filename = "C:\\docs\\report.pdf";
  first.doc_id = "d1";
  first.chunk_level = 1;
  first.source_reference = build_source_excerpt("report.pdf", PdfPagesLocator{3, 4}, first.text);
  RetrievalHit second = first;
  second.chunk_id = "d1:l1-0-bbb";
  second.source_reference.reset();
  RetrievalHit blank = first;
  // An id of nothing but spaces is skipped without failing the call. It stands between the two
  // good chunks to show that the ones after it are still written, which makes two rows out of
  // three.
  blank.chunk_id = "   ";
  ASSERT_TRUE(store->replace_document_source("d1", {first, blank, second}, "full text", LocatorKind::PdfPages));
  auto chunks = store->fetch_parent_chunks_by_doc_id("d1");
  ASSERT_TRUE(chunks);
  ASSERT_EQ(chunks->size(), 2u);
  // Picks the row by id, so the test doesn't depend on the order of rows from this call.
  const auto& with_span = (*chunks)[0].chunk_id == first.chunk_id ? (*chunks)[0] : (*chunks)[1];
  EXPECT_EQ(std::get<PdfPagesLocator>(with_span.source_reference->locator.value()), (PdfPagesLocator{3, 4}));
  EXPECT_EQ(with_span.source_reference->display_name, "report.pdf");
  // Of the 300 characters 240 remain, followed by a three-byte marker, 243 bytes in all.
  EXPECT_EQ(with_span.source_reference->preview, std::string(240, 'x') + "\xE2\x80\xA6");
  EXPECT_EQ(with_span.platform, "web");
  EXPECT_EQ(with_span.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(with_span.is_public);

  // A BEFORE INSERT trigger also fires for an upsert that would end as an update, so the row
  // already stored for d1 doesn't let the write past it.
  sql(path_, "CREATE TRIGGER refuse BEFORE INSERT ON document_source_text BEGIN SELECT RAISE(ABORT, 'disk full'); END;");
  // The empty chunk list matters: if the replacement were kept in part, d1 would have lost its two
  // chunks, while the reads below still find both and the old text.
  auto failed = store->replace_document_source("d1", {}, "new text", LocatorKind::TextLines);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            (RagStoreError{RagStoreError::Kind::Statement, "replace_document_source upsert source text failed: disk full"}));
  EXPECT_EQ(store->fetch_parent_chunks_by_doc_id("d1")->size(), 2u);
  EXPECT_EQ(*store->fetch_source_text("d1"), "full text");
  // The stored form is lower case, so 'DOCX' is an unknown value and not another spelling. It is
  // reported as a data error, since the statement itself ran well.
  sql(path_, "DROP TRIGGER refuse; UPDATE document_source_text SET locator_kind = 'DOCX'");
  EXPECT_EQ(store->fetch_locator_kind("d1").error(),
            (RagStoreError{RagStoreError::Kind::Data, "unknown locator_kind encoding: 'DOCX'"}));
  EXPECT_FALSE(*store->fetch_locator_kind("none"));
  // Gives 1 although two chunks and one text were stored, so the number doesn't count chunks. A
  // second call finds nothing and succeeds with 0.
  EXPECT_EQ(*store->delete_document_source("d1"), 1u);
  EXPECT_EQ(*store->delete_document_source("d1"), 0u);
  EXPECT_TRUE(store->fetch_parent_chunks_by_doc_id("d1")->empty());

  // Upserts outside a transaction; the same id twice keeps the second.
  RetrievalHit orphan = second;
  orphan.doc_id = "gone";
  orphan.text = "later";
  // Counts both hits although they share one id and leave a single row behind.
  EXPECT_EQ(*store->upsert_parent_chunks({second, orphan}), 2u);
  auto read = store->get_parent_chunk(second.chunk_id);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "later");
  // No document "gone" exists, so the fields taken from a document's metadata stay empty, and the
  // chunk is still readable.
  EXPECT_FALSE(read->platform);
  EXPECT_FALSE(read->is_public);
  // A missing id makes the result itself false here, unlike get_engine_metadata, where the
  // optional inside is the empty one.
  EXPECT_FALSE(store->get_parent_chunk("missing"));
}

// The reader's rows are the level-1 chunks alone, in chunk order whatever
// order they were written in, with the page of their span; the level-2 and
// level-3 windows inside them are left out.
TEST_F(RagStoreTest, SourceChunksAreLevelOneInChunkOrder) {
  auto store = open();
  ASSERT_TRUE(store->insert_document(document("d1", "report.pdf", "acme", "u1", "web", "active")));
  auto chunk = [](std::string id, std::int32_t level, std::string text, std::optional<PdfPagesLocator> pages) {
    RetrievalHit hit;
    hit.chunk_id = "d1:" + std::move(id);
    hit.text = std::move(text);
    hit.doc_id = "d1";
    hit.chunk_level = level;
    // Without pages the chunk gets no source reference, and its page is then expected to be empty.
    if (pages) hit.source_reference = build_source_excerpt("report.pdf", *pages, hit.text);
    return hit;
  };
  // Written as 10, 2, 0 on purpose. Sorted as text, "l1-10" would come before "l1-2"; the expected
  // order 0, 2, 10 needs the index as a number.
  const std::vector<RetrievalHit> written = {
      chunk("l1-10-aaa", 1, "tenth section", PdfPagesLocator{4, 5}),
      chunk("l2-0-bbb", 2, "first window", PdfPagesLocator{1, 1}),
      chunk("l1-2-ccc", 1, "third section", std::nullopt),
      chunk("l3-0-ddd", 3, "a leaf", PdfPagesLocator{1, 1}),
      chunk("l1-0-eee", 1, "first section", PdfPagesLocator{1, 1}),
  };
  ASSERT_TRUE(store->replace_document_source("d1", written, "full text", LocatorKind::PdfPages));
  auto rows = store->fetch_source_chunks("d1");
  ASSERT_TRUE(rows) << rows.error().message;
  // The page is the first of the span, so pages 4 to 5 give 4.
  EXPECT_EQ(*rows, (std::vector<SourceChunkRow>{{0, 1, "first section"}, {2, std::nullopt, "third section"},
                                                 {10, 4, "tenth section"}}));
  EXPECT_TRUE(store->fetch_source_chunks("other")->empty());
  sql(path_, "DROP TABLE parent_chunks");
  auto failed = store->fetch_source_chunks("d1");
  ASSERT_FALSE(failed);
  // Just the prefix is compared, because the rest is SQLite's own wording for the missing table.
  EXPECT_TRUE(failed.error().message.starts_with("fetch source chunks by doc_id failed: ")) << failed.error().message;
}

TEST_F(RagStoreTest, DocumentStatesAndScopedListing) {
  auto store = open();
  ASSERT_TRUE(store->insert_document(document("a", "f.txt", "acme", "u1", "web", "active")));
  auto no_user = document("b", "g.txt", "acme", "", "web", "active");
  no_user.metadata.erase("user_id");
  ASSERT_TRUE(store->insert_document(no_user));
  ASSERT_TRUE(store->insert_document(document("c", "h.txt", "acme", "u1", "desktop", "failed")));
  // The three inserts can fall within one second and would then tie. Built from the row ids, the
  // dates become 1, 2 and 3 January for a, b and c, so newest first is well defined.
  sql(path_, "UPDATE documents_meta SET created_at = '2020-01-0' || rowid || ' 00:00:00'");
  auto ids = [](const std::vector<DocumentMetaRecord>& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.doc_id);
    return out;
  };
  // With no filters the failed c is left out, while b is listed although it has no user.
  EXPECT_EQ(ids(*store->list_documents({}, {}, {}, {})), (std::vector<std::string>{"b", "a"}));
  // An empty string is a value to match, not a filter left open: a has "u1" and b has no user_id
  // at all, so nothing matches.
  EXPECT_EQ(ids(*store->list_documents({}, std::string(""), {}, {})), std::vector<std::string>{});
  EXPECT_EQ(ids(*store->list_documents({}, {}, std::string("desktop"), std::string("failed"))),
            std::vector<std::string>{"c"});
  EXPECT_EQ(*store->mark_attempt_failed("a", "e1", "c1"), 1u);
  EXPECT_EQ(*store->mark_attempt_failed("a", "e2", "c2"), 1u);
  EXPECT_EQ(*store->mark_document_failed("a", "e3", "c3"), 1u);
  auto a = **store->get_document("a");
  // Three failures were recorded but the count is 2: mark_attempt_failed adds one each time, and
  // mark_document_failed replaces the summary without counting.
  EXPECT_EQ(a.retry_count, 2);
  EXPECT_EQ(a.error_summary, "e3");
  EXPECT_EQ(*store->mark_document_failed("missing", "e", "c"), 0u);
  // Scrubbing keeps the row and its status and empties the filename and the metadata, which
  // becomes an empty object, not null.
  EXPECT_EQ(*store->scrub_document("c"), 1u);
  auto c = **store->get_document("c");
  EXPECT_EQ(c.status, "failed");
  EXPECT_EQ(c.filename, "");
  EXPECT_EQ(c.metadata, nlohmann::json::object());
  EXPECT_FALSE(*store->distill_running());
  // Three documents exist and one row is updated. The progress is read back below from b, the one
  // that has not been marked failed.
  EXPECT_EQ(*store->update_distill_progress(1, "running", 0), 1u);
  // Plants a recognisable start mark. The next update moves the round from 1 to 2 but must carry
  // this mark over and not set a new start.
  sql(path_, "UPDATE documents_meta SET metadata = json_set(metadata, '$.distill_progress.started_at', 'then')");
  EXPECT_TRUE(*store->distill_running());
  ASSERT_TRUE(store->update_distill_progress(2, "done", 5));
  auto b = **store->get_document("b");
  EXPECT_EQ(b.metadata["distill_progress"]["started_at"], "then");
  EXPECT_EQ(b.metadata["distill_progress"]["round"], 2);
  EXPECT_FALSE(*store->distill_running());

  ASSERT_TRUE(store->insert_document(document("p1", "x.txt", "acme", "u1", "web")));
  ASSERT_TRUE(store->insert_document(document("p2", "y.txt", "acme", "u1", "web")));
  // With p1 aged by 1000 seconds and a limit of 600, the first call takes p1 and leaves the fresh
  // p2.
  sql(path_, "UPDATE documents_meta SET updated_at = datetime('now', '-1000 seconds') WHERE doc_id = 'p1'");
  EXPECT_EQ(*store->fail_stale_processing("stopped", 600), 1u);
  EXPECT_EQ((**store->get_document("p1")).cleanup_summary, "interrupted");
  // Without a limit age doesn't count, so p2 goes too, although it was inserted a moment ago.
  EXPECT_EQ(*store->fail_stale_processing("stopped", std::nullopt), 1u);
}

TEST_F(RagStoreTest, ProcessingLockTellsConflictsFromDuplicateIds) {
  Events events;
  auto store = open();
  const auto first = document("d1", "f.txt", "acme", "u1", "web");
  EXPECT_EQ(store->begin_processing(first, "acme")->kind, ProcessingClaim::Kind::Acquired);
  // The same filename, org, user and platform as d1. A taken lock is a successful result of kind
  // Conflict that carries the holder, so callers have to look at the kind and not just at success.
  auto conflict = store->begin_processing(document("d2", "f.txt", "acme", "u1", "web"), "acme");
  ASSERT_TRUE(conflict);
  ASSERT_EQ(conflict->kind, ProcessingClaim::Kind::Conflict);
  EXPECT_EQ(conflict->holder->doc_id, "d1");
  EXPECT_EQ(store->begin_processing(document("d3", "f.txt", "acme", "u1", "desktop"), "acme")->kind,
            ProcessingClaim::Kind::Acquired);
  // A duplicate document id is a primary-key failure, not the lock.
  auto duplicate = store->begin_processing(document("d1", "other.txt", "acme", "u1", "web"), "acme");
  // The filename differs from d1's, so the lock's index can't be what refused the insert.
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), (RagStoreError{RagStoreError::Kind::Statement,
                                             "insert documents_meta failed: UNIQUE constraint failed: documents_meta.doc_id"}));
  // A scope whose org differs from the claim's organisation cannot be found.
  auto lost = store->begin_processing(document("d4", "f.txt", "acme", "u1", "web"), "other");
  // The insert still collides with d1, because the index reads "acme" from the metadata. The
  // search for the holder uses "other" and finds no row.
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), (RagStoreError{RagStoreError::Kind::Data, "processing conflict row not found"}));

  // 31 minutes are 1860 seconds, just over the 1800 that open() sets. The planted summary shows
  // that expiring a lock leaves an existing error_summary alone.
  sql(path_, "UPDATE documents_meta SET updated_at = datetime('now', '-31 minutes'), error_summary = 'kept' "
             "WHERE doc_id = 'd1'");
  auto claimed = store->begin_processing(document("d5", "f.txt", "acme", "u1", "web"), "acme");
  ASSERT_TRUE(claimed);
  EXPECT_EQ(claimed->kind, ProcessingClaim::Kind::Acquired);
  auto released = **store->get_document("d1");
  EXPECT_EQ(released.status, "failed");
  EXPECT_EQ(released.error_summary, "kept");
  EXPECT_EQ(released.cleanup_summary, "stale_processing_timeout");
  // One release gives one event; the conflicts and refusals before it raised none of this kind.
  EXPECT_EQ(events.count("expired stale processing document lock before ingest"), 1u);

  // A second store on the same file with no time-out: d5 is a day old and still holds its lock.
  auto without_timeout = open(std::nullopt);
  sql(path_, "UPDATE documents_meta SET updated_at = datetime('now', '-1 day') WHERE doc_id = 'd5'");
  EXPECT_EQ(without_timeout->begin_processing(document("d6", "f.txt", "acme", "u1", "web"), "acme")->kind,
            ProcessingClaim::Kind::Conflict);
  auto no_user = document("d7", "f.txt", "acme", "", "web");
  // With the key gone json_extract gives NULL, and SQLite treats NULLs in a unique index as
  // distinct. So d7 and d8 both get the lock for one filename; with user_id stored as an empty
  // string the second would collide.
  no_user.metadata.erase("user_id");
  EXPECT_EQ(store->begin_processing(no_user, "acme")->kind, ProcessingClaim::Kind::Acquired);
  no_user.doc_id = "d8";
  EXPECT_EQ(store->begin_processing(no_user, "acme")->kind, ProcessingClaim::Kind::Acquired);
}

TEST_F(RagStoreTest, ActivationRetiresOthersAtomically) {
  auto store = open();
  for (const char* id : {"a1", "a2"}) ASSERT_TRUE(store->insert_document(document(id, "f.txt", "acme", "u1", "web", "active")));
  ASSERT_TRUE(store->insert_document(document("other", "f.txt", "acme", "u1", "desktop", "active")));
  ASSERT_TRUE(store->insert_document(document("b", "f.txt", "acme", "u1", "web")));
  const nlohmann::json metadata = {{"org_id", "acme"}, {"user_id", "u1"}, {"platform", "web"}};

  // Fires for a change to 'active' alone, so marking a1 and a2 as deleted isn't what fails. If the
  // steps were not one transaction, a1 could end up retired with nothing active in its place.
  sql(path_, "CREATE TRIGGER refuse BEFORE UPDATE OF status ON documents_meta WHEN NEW.status = 'active' BEGIN "
             "SELECT RAISE(ABORT, 'no activation'); END;");
  auto failed = store->activate_document("b", "f.txt", "acme", "u1", "web", 4, metadata);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (RagStoreError{RagStoreError::Kind::Statement, "mark document active failed: no activation"}));
  EXPECT_EQ((**store->get_document("a1")).status, "active");
  sql(path_, "DROP TRIGGER refuse");

  auto retired = store->activate_document("b", "f.txt", "acme", "u1", "web", 4, metadata);
  ASSERT_TRUE(retired) << retired.error().message;
  ASSERT_EQ(retired->size(), 2u);
  // The records returned show the documents as they were before being retired; the table already
  // says 'deleted'.
  EXPECT_EQ((*retired)[0].status, "active");
  EXPECT_EQ((**store->get_document("a1")).status, "deleted");
  EXPECT_EQ((**store->get_document("other")).status, "active");
  auto b = **store->get_document("b");
  EXPECT_EQ(b.status, "active");
  EXPECT_EQ(b.chunk_count, 4);
  EXPECT_FALSE(b.error_summary);
  // Activating b again must not retire b itself, although it is now an active document of the same
  // name and scope.
  EXPECT_TRUE(store->activate_document("b", "f.txt", "acme", "u1", "web", 5, metadata)->empty());
}

TEST_F(RagStoreTest, BusyWriterAndExhaustedPoolFailWithTheirPrefix) {
  RagStoreOptions options;
  options.path = path_;
  // One connection makes a leak visible: had the busy call below kept it or left a transaction
  // open on it, the next call would fail. The short time-outs keep the wait to about a tenth of a
  // second.
  options.max_connections = 1;
  options.acquire_timeout = std::chrono::milliseconds(100);
  options.busy_timeout = std::chrono::milliseconds(100);
  auto store = *RagSqliteStore::connect(options);
  ASSERT_TRUE(store->insert_document(document("b", "f.txt", "acme", "u1", "web")));
  {
    auto other = sqlite::Connection::open(path_, sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(other);
    // An immediate transaction takes the write lock at once and holds it until the block ends. The
    // store then fails at its own begin, before it has changed anything, as the message shows.
    auto writer = sqlite::Transaction::begin(*other, sqlite::TransactionMode::Immediate);
    ASSERT_TRUE(writer);
    auto busy = store->activate_document("b", "f.txt", "acme", "u1", "web", 1, nlohmann::json::object());
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), (RagStoreError{RagStoreError::Kind::Busy, "begin active transaction failed: database is locked"}));
  }
  // The single connection is free again: no transaction was left open on it.
  EXPECT_TRUE(store->activate_document("b", "f.txt", "acme", "u1", "web", 1, nlohmann::json::object()));
  EXPECT_EQ(*store->update_status("b", "deleted"), 1u);
}

// A lease returned mid-transaction comes back rolled back; a pool with every
// connection leased fails as busy once the acquire time-out passes.
TEST(RagConnectionPoolTest, ExhaustedPoolIsBusyAndReturnedLeasesAreClean) {
  test_support::TempDir dir;
  RagConnectionPool::Settings settings;
  settings.path = dir.path() / "rag.db";
  settings.max_connections = 1;
  settings.acquire_timeout = std::chrono::milliseconds(50);
  auto pool = RagConnectionPool::open(settings);
  ASSERT_TRUE(pool) << pool.error().message;
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    // Begins the transaction in plain SQL and never ends it, so cleaning up is left to the return
    // of the lease.
    ASSERT_TRUE(lease->connection().exec("BEGIN IMMEDIATE; CREATE TABLE t (x);"));
    // The first lease is still held in this scope, so the wait runs for the full 50 milliseconds.
    auto second = (*pool)->acquire();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is_busy());
    // The prefix is put in front of the pool's own text, and a busy pool keeps its kind, so
    // callers can tell waiting too long from a failed statement.
    EXPECT_EQ(store_error("acquire failed: ", second.error()),
              (RagStoreError{RagStoreError::Kind::Busy,
                             "acquire failed: pool timed out while waiting for an open connection"}));
  }
  auto again = (*pool)->acquire();
  ASSERT_TRUE(again);
  // With one connection allowed this is the one returned above, now outside any transaction.
  EXPECT_FALSE(again->connection().in_transaction());
  auto table = again->connection().prepare("SELECT count(*) FROM sqlite_master WHERE name = 't'");
  ASSERT_TRUE(table && *table->step());
  // The table was created in the transaction that was rolled back, so it is gone with it.
  EXPECT_EQ(table->column_int64(0), 0);
}

// Every connection of the pool reads a file several times the budget, all
// at once: their page caches together still keep to the budget.
TEST(RagConnectionPoolTest, PageCachesOfAllConnectionsKeepToThePoolsBudget) {
  test_support::TempDir dir;
  RagConnectionPool::Settings settings;
  settings.path = dir.path() / "rag.db";
  settings.max_connections = 4;
  settings.page_cache_budget_kib = 1024;
  auto pool = RagConnectionPool::open(settings);
  ASSERT_TRUE(pool) << pool.error().message;
  // Holds all leases until the end, so four separate connections exist and none has given up its
  // cache when the sizes are added.
  std::vector<RagConnectionPool::Lease> leases;
  for (std::uint32_t i = 0; i < settings.max_connections; ++i) {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    leases.push_back(std::move(lease).value());
  }
  // 4096 rows of 1024 random bytes make about 4 MiB, four times the budget of 1 MiB, so a full
  // scan can't fit in the allowance.
  ASSERT_TRUE(leases[0].connection().exec(
      "CREATE TABLE t (x BLOB);"
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4096)"
      " INSERT INTO t SELECT randomblob(1024) FROM n;"));
  std::int64_t used_bytes = 0;
  for (auto& lease : leases) {
    // The column has no index, so finding the maximum reads every row through the page cache.
    auto scan = lease.connection().prepare("SELECT max(x) FROM t");
    ASSERT_TRUE(scan && *scan->step());
    int current = 0;
    int highest = 0;
    ASSERT_EQ(sqlite3_db_status(lease.connection().raw(), SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0),
              SQLITE_OK);
    used_bytes += current;
  }
  // A lower bound, so that the test can't pass just because the caches stayed almost empty.
  EXPECT_GT(used_bytes, 512 * 1024) << "the scans read too little to fill the caches";
  // Allows a tenth above the budget: 1048576 bytes become 1153433.
  EXPECT_LE(used_bytes, std::int64_t{1024} * 1024 * 11 / 10);
}

TEST(RagConnectionPoolTest, CachedStatementsAreReusedAndHoldNoReadOnceReturned) {
  test_support::TempDir dir;
  RagConnectionPool::Settings settings;
  settings.path = dir.path() / "rag.db";
  settings.max_connections = 1;
  auto pool = RagConnectionPool::open(settings);
  ASSERT_TRUE(pool) << pool.error().message;
  constexpr std::string_view kSelect = "SELECT x FROM t ORDER BY x";
  sqlite::Statement* first = nullptr;
  {
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE(lease->connection().exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
    auto statement = lease->cached(kSelect);
    ASSERT_TRUE(statement);
    // Kept past the lease to compare addresses alone; it is not stepped through after the lease
    // ends.
    first = &**statement;
    // Left in the middle of its rows, as a failed read would leave it.
    ASSERT_TRUE(*first->step());
  }
  // Another connection writes and checkpoints the whole log away: no read of
  // the returned connection holds an old snapshot open.
  auto other = sqlite::Connection::open(settings.path, sqlite::OpenMode::ReadWrite);
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("INSERT INTO t VALUES (4)"));
  auto checkpoint = other->prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint && *checkpoint->step());
  // The first column of the checkpoint's row is its busy flag, 0 when no other connection held it
  // back.
  EXPECT_EQ(checkpoint->column_int64(0), 0) << "a reader blocked the checkpoint";

  auto lease = (*pool)->acquire();
  ASSERT_TRUE(lease);
  auto again = lease->cached(kSelect);
  ASSERT_TRUE(again);
  // The same address shows that the statement came from the cache and was not prepared again.
  EXPECT_EQ(&**again, first);
  std::vector<std::int64_t> values;
  while (*(*again)->step()) values.push_back((*again)->column_int64(0));
  // Begins at 1 again although the earlier use stopped on the first row, and includes the 4
  // written in between. The statement was reset and reads a new snapshot.
  EXPECT_EQ(values, (std::vector<std::int64_t>{1, 2, 3, 4}));
  // SQL that can't be prepared comes back as a failed result.
  auto broken = lease->cached("SELECT nothing FROM nowhere");
  EXPECT_FALSE(broken);
}

TEST(ProcessingTimeout, ParsesTheVariable) {
  EXPECT_EQ(parse_processing_timeout(std::nullopt), 1800);
  EXPECT_EQ(parse_processing_timeout(std::string(" 60 ")), 60);
  EXPECT_EQ(parse_processing_timeout(std::string("+60")), 60);
  // Zero and negative numbers turn expiry off, which is a different result from the default.
  EXPECT_EQ(parse_processing_timeout(std::string("0")), std::nullopt);
  EXPECT_EQ(parse_processing_timeout(std::string("-5")), std::nullopt);
  // Text that isn't a number, a lone sign and a value too large for 64 bits fall back to 1800, the
  // same as an unset variable, so a typing error doesn't turn expiry off.
  EXPECT_EQ(parse_processing_timeout(std::string("abc")), 1800);
  EXPECT_EQ(parse_processing_timeout(std::string("-")), 1800);
  EXPECT_EQ(parse_processing_timeout(std::string("99999999999999999999")), 1800);
}

}  // namespace
}  // namespace ombrix::knowledge
