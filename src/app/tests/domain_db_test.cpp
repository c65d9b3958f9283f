/*
 * Runs the start-up migration of the domain database on real files in a temporary folder and
 * checks both its answer and what it leaves on disk. The tests put the file into some state, such
 * as missing, current, earlier, foreign, locked or left by a crash, then run the migration and
 * look at the report or error, the database, its backup and its journal. A file of the known chain
 * ends as Migrated or Ready, and a foreign one must keep its bytes. The clock is fixed so that
 * backup names can be predicted. The last tests cover connection set-up, backup names and the
 * diagnostics database, which has a chain of its own but the same report and errors.
 */
#include "domain/domain_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/diagnostics_setup.h"
#include "core/clock.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using test_support::TempDir;

// Milliseconds. The same digits are written out in the backup names below, so changing one means
// changing the others.
constexpr std::int64_t kNow = 1700000000123;

// The paths are worked out from the temporary root, and nothing exists there until a test or run()
// creates it. Calling run() again on the same root acts as the next start of the program.
class DomainGate : public ::testing::Test {
 protected:
  domain::StorageLayout layout() const { return domain::StorageLayout::under(root_.path()); }
  fs::path db() const { return layout().domain_db; }
  Result<domain::MigrationReport, domain::DomainDbError> run() { return domain::run_domain_migrations(root_.path(), clock_); }

  TempDir root_;
  ManualClock clock_{kNow};
};

TEST_F(DomainGate, FreshRootGetsTheWholeChain) {
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Migrated);
  // The labels run from just after the first number up to the second, so (0, 25) is V1 to V25. The
  // literal 25, the last label and the table list below have to be brought up to date when a
  // migration is added.
  EXPECT_THAT(report->applied, ElementsAreArray(domain_labels(0, 25)));
  EXPECT_EQ(report->applied.front(), "V1__init");
  EXPECT_EQ(report->applied.back(), "V25__add_knowledge_failure_reason");
  EXPECT_EQ(report->backup_path, std::nullopt);
  EXPECT_EQ(report->history_len, 25u);
  EXPECT_TRUE(fs::is_directory(layout().spreadsheet_snapshots_dir));
  EXPECT_TRUE(fs::is_directory(layout().docs_store_dir));
  // There was no earlier file, so there is nothing to back up.
  EXPECT_TRUE(files_starting_with(layout().domain_dir, "domain.sqlite.backup-").empty());

  auto conn = open_db(db());
  // Leaves out SQLite's own tables, and the sort makes the exact, ordered comparison possible. A
  // table too many fails just like a missing one.
  EXPECT_THAT(query_texts(conn,
                          "SELECT name FROM sqlite_master WHERE type = 'table' "
                          "AND name NOT LIKE 'sqlite_%' ORDER BY name"),
              ElementsAre("browser_nonces", "client_tokens", "document_docx_files",
                          "document_snapshots", "documents", "knowledge_documents",
                          "knowledge_file_grants", "knowledge_ingest_journal",
                          "knowledge_libraries", "knowledge_provider_consents",
                          "oauth_client_redirects", "oauth_clients", "oauth_grants",
                          "oauth_refresh_lineage", "ombrix_schema_history", "operations",
                          "recent_workbooks", "runtime_settings", "workbook_xlsx_files",
                          "workbooks"));
  // Names that may exist on the way but not at the end. The V1 state, for one, has a snapshots
  // table, as the NoTables case below shows by dropping it.
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name IN "
                            "('knowledge_libraries_domain_idx', 'snapshots', 'presentations', "
                            "'presentation_snapshots', 'knowledge_v9_verify')"),
            0);
  EXPECT_EQ(query_int(conn, "PRAGMA auto_vacuum"), 0) << "the domain database keeps the default";
  EXPECT_EQ(query_int(conn, "SELECT count(*) FROM oauth_clients WHERE built_in = 1"), 5);
  EXPECT_TRUE(query_texts(conn, "PRAGMA foreign_key_check").empty());
}

TEST_F(DomainGate, CurrentFileIsLeftAlone) {
  ASSERT_TRUE(run());
  const std::string before = read_bytes(db());
  const auto mtime = fs::last_write_time(db());
  // Lets the file time move on, so that a rewrite during the second run would show as a later time
  // and not fall into the same tick.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Ready);
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->backup_path, std::nullopt);
  EXPECT_EQ(report->history_len, domain::kDomainMigrationCount);
  // Equal bytes alone would not reveal a file rewritten with the same content; the time check
  // after it does.
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_EQ(fs::last_write_time(db()), mtime);
  EXPECT_FALSE(fs::exists(db().string() + "-journal"));
}

// The parameter is the number of migrations already applied when the start begins.
class DomainGateUpgrade : public DomainGate, public ::testing::WithParamInterface<std::size_t> {};

// Every earlier state of the chain: backed up, then brought to the same
// final schema as a fresh start.
TEST_P(DomainGateUpgrade, BacksUpThenMigratesToTheFinalSchema) {
  const std::size_t from = GetParam();
  build_domain_db(db(), from);
  // The lambda closes its connection before the migration runs, so only the gate has the file open
  // by then.
  const auto before = [&] {
    auto conn = open_db(db());
    return migration::read_schema_snapshot(conn).value();
  }();

  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Migrated);
  // Just the missing steps: from 24 only V25 is applied, from 1 everything from V2 on.
  EXPECT_THAT(report->applied, ElementsAreArray(domain_labels(from, domain::kDomainMigrationCount)));
  EXPECT_EQ(report->history_len, domain::kDomainMigrationCount);
  // The number is the reading of the manual clock at the time of the run.
  const fs::path expected_backup = layout().domain_dir / "domain.sqlite.backup-1700000000123";
  ASSERT_EQ(report->backup_path, expected_backup);

  // The backup is the file as it was, and itself an acceptable earlier state.
  auto backup_preflight = domain::preflight_database(expected_backup, domain_chain());
  // The backup has to be usable as a database again, so it goes through the same preflight as a
  // real start and must be recognised with the old history length.
  ASSERT_TRUE(backup_preflight);
  EXPECT_EQ(backup_preflight->kind, domain::PreflightOutcome::Kind::Accepted);
  EXPECT_EQ(backup_preflight->history_len, from);
  auto backup_conn = open_db(expected_backup);
  EXPECT_TRUE(migration::read_schema_snapshot(backup_conn).value() == before);

  auto conn = open_db(db());
  // The reference is built from the chain itself, so an upgraded file has to match a fresh one in
  // its whole schema and not only in its history rows.
  EXPECT_TRUE(migration::read_schema_snapshot(conn).value() ==
              domain::build_reference_schema(domain_chain()).value());
}

// The end of Range is excluded. With 25 migrations this gives 1 to 24: state 25 needs no migration
// and is covered by the test above.
INSTANTIATE_TEST_SUITE_P(FromEachVersion, DomainGateUpgrade,
                         ::testing::Range<std::size_t>(1, domain::kDomainMigrationCount));

TEST_F(DomainGate, LegacySpreadsheetDatabaseRefusesStartUntouched) {
  // The mere presence of the old path decides, whether it is a database file or a folder.
  for (const bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "folder" : "file");
    // A root for each round, so what the first one leaves cannot influence the second.
    TempDir root;
    const domain::StorageLayout legacy = domain::StorageLayout::under(root.path());
    fs::create_directories(legacy.legacy_spreadsheet_db.parent_path());
    if (as_folder) {
      fs::create_directory(legacy.legacy_spreadsheet_db);
    } else {
      sqlite3_tool(legacy.legacy_spreadsheet_db, "CREATE TABLE workbooks (id TEXT);");
    }
    const std::string before = as_folder ? "" : read_bytes(legacy.legacy_spreadsheet_db);
    auto report = domain::run_domain_migrations(root.path(), clock_);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), domain::DomainDbError::LegacySchema);
    // The folders are still missing, so the check for the old database comes before anything is
    // created.
    EXPECT_FALSE(fs::exists(legacy.domain_dir));
    EXPECT_FALSE(fs::exists(legacy.spreadsheet_snapshots_dir));
    if (!as_folder) {
      EXPECT_EQ(read_bytes(legacy.legacy_spreadsheet_db), before);
    }
  }
}

TEST_F(DomainGate, FolderThatCannotBeCreatedIsIo) {
  fs::create_directories(layout().spreadsheet_snapshots_dir.parent_path());
  // An ordinary file now has the name the gate needs for a folder. The temporary stream closes at
  // the end of the statement, so the file is complete before the run.
  std::ofstream(layout().spreadsheet_snapshots_dir) << "in the way";
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::Io);
  // The database is not created either, so a start that fails over its folders leaves no half-made
  // state.
  EXPECT_FALSE(fs::exists(db()));
}

// One way in which a file can fail to be an earlier state of the chain. The name also becomes part
// of the test name.
struct ForeignCase {
  const char* name;
  std::size_t build_to;  // 0: no database built first
  const char* tamper;    // sqlite3 tool script, or raw bytes when build_to is 0
};

// Found by gtest through the namespace of the type. Without it a failing case would be printed as
// raw bytes.
void PrintTo(const ForeignCase& c, std::ostream* os) { *os << c.name; }

class DomainGateRefusal : public DomainGate, public ::testing::WithParamInterface<ForeignCase> {};

// Whatever is not an earlier state of this schema is refused and left
// byte for byte as it was, with no backup and no journal.
TEST_P(DomainGateRefusal, RefusesAndLeavesTheFileAsFound) {
  const ForeignCase& c = GetParam();
  fs::create_directories(layout().domain_dir);
  // Raw content replaces the file entirely; empty content still creates a file, with zero bytes.
  // The other cases start from a well built database, so the tampering is the only thing wrong.
  if (c.build_to == 0) {
    std::ofstream(db(), std::ios::binary) << c.tamper;
  } else {
    build_domain_db(db(), c.build_to);
    sqlite3_tool(db(), c.tamper);
  }
  // Taken after the tampering, because the state to be preserved is the one the gate finds.
  const std::string before = read_bytes(db());
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::LegacySchema);
  EXPECT_EQ(read_bytes(db()), before);
  EXPECT_TRUE(files_starting_with(layout().domain_dir, "domain.sqlite.backup-").empty());
  EXPECT_FALSE(fs::exists(db().string() + "-journal"));
}

// The cases go from files that are no database, through missing, foreign or altered history, to
// schemas that differ while the history is intact. NewerBuild adds version 26 to a chain of 25.
// ThirdRowVersionFour leaves a gap, with versions 1, 2 and 4. ExtraColumn starts at 20, so earlier
// states are compared with their own schema too. DefaultChanged edits the stored CREATE text
// directly, which SQLite allows only with writable_schema on.
const ForeignCase kForeignCases[] = {
    {"EmptyFile", 0, ""},
    {"NotADatabase", 0, "this is not an SQLite database, just some text that is long enough"},
    {"NoTables", 1, "DROP TABLE workbooks; DROP TABLE snapshots; DROP TABLE operations;"
                    "DROP TABLE recent_workbooks; DROP TABLE client_tokens;"
                    "DROP TABLE runtime_settings; DROP TABLE ombrix_schema_history;"},
    {"OnlyAnEmptyHistory", 1, "DELETE FROM ombrix_schema_history;"},
    {"NoHistoryTable", domain::kDomainMigrationCount, "DROP TABLE ombrix_schema_history;"},
    {"GooseHistoryBeside", domain::kDomainMigrationCount, "CREATE TABLE goose_db_version (id INTEGER, version_id INTEGER);"},
    {"RailsHistoryBeside", domain::kDomainMigrationCount, "CREATE TABLE schema_migrations (version TEXT);"},
    {"NewerBuild", domain::kDomainMigrationCount, "INSERT INTO ombrix_schema_history VALUES (26, 'future', '1');"},
    {"ThirdRowRenamed", 5, "UPDATE ombrix_schema_history SET name = 'other' WHERE version = 3;"},
    {"ThirdRowChecksum", 5,
     "UPDATE ombrix_schema_history SET checksum = '12345' WHERE version = 3;"},
    {"ThirdRowVersionFour", 3, "UPDATE ombrix_schema_history SET version = 4 WHERE version = 3;"},
    {"VersionZero", 3, "UPDATE ombrix_schema_history SET version = 0 WHERE version = 1;"},
    {"ChecksumNotANumber", 3,
     "UPDATE ombrix_schema_history SET checksum = '12a' WHERE version = 2;"},
    {"ChecksumEmpty", 3, "UPDATE ombrix_schema_history SET checksum = '' WHERE version = 2;"},
    {"IndexDropped", domain::kDomainMigrationCount, "DROP INDEX oauth_grants_state_idx;"},
    {"ExtraTable", domain::kDomainMigrationCount, "CREATE TABLE notes (body TEXT);"},
    {"ExtraColumn", 20, "ALTER TABLE client_tokens ADD COLUMN nickname TEXT;"},
    {"TriggerDropped", domain::kDomainMigrationCount, "DROP TRIGGER workbooks_engine_guard;"},
    {"DefaultChanged", domain::kDomainMigrationCount,
     "PRAGMA writable_schema = ON;"
     "UPDATE sqlite_master SET sql = replace(sql, 'DEFAULT ''quick''', 'DEFAULT ''named''')"
     " WHERE name = 'runtime_settings';"},
};

// gtest needs unique test names made of letters and digits, so new cases must be named
// accordingly.
INSTANTIATE_TEST_SUITE_P(Foreign, DomainGateRefusal, ::testing::ValuesIn(kForeignCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DomainGate, ChecksumWithPlusSignIsAccepted) {
  build_domain_db(db(), domain::kDomainMigrationCount);
  // The checksum is compared as a number, not as text, so a leading plus sign does not matter.
  // Text that is no number at all, like '12a' above, is refused.
  sqlite3_tool(db(), "UPDATE ombrix_schema_history SET checksum = '+' || checksum WHERE version = 1;");
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Ready);
}

// CREATE texts are compared with their white space collapsed, so the same
// schema written with other line breaks and indentation is accepted.
TEST_F(DomainGate, SameSchemaWithOtherLayoutIsAccepted) {
  fs::create_directories(layout().domain_dir);
  {
    // The connection lives in its own block, so it is closed before the gate opens the file.
    auto conn = open_db(db());
    ASSERT_TRUE(migration::apply_migrations(conn, {}));  // just the history table
    // Stops at 22 on purpose: the three migrations left over prove that the file was accepted as
    // an earlier state and then carried on normally.
    for (const auto& m : std::span(domain_chain()).first(22)) {
      std::string sql;
      // Only line breaks are replaced, each by a mix of breaks, a tab and spaces; other characters
      // are kept, so the schema means the same.
      for (char ch : m.sql) sql += (ch == '\n') ? std::string("\n\t  \n    ") : std::string(1, ch);
      ASSERT_TRUE(conn.exec(sql)) << m.label();
      // The history row is written by hand with the checksum of the original text, not the
      // reformatted one. That leaves the stored CREATE texts as the only difference the gate can
      // see.
      ASSERT_TRUE(conn.exec("INSERT INTO ombrix_schema_history VALUES (" +
                            std::to_string(m.version) + ", '" + m.name + "', '" +
                            std::to_string(migration::migration_checksum(m)) + "')"));
    }
  }
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_THAT(report->applied, ElementsAre("V23__add_client_oauth_preregistration",
                                           "V24__add_grok_oauth_client", "V25__add_knowledge_failure_reason"));
}

TEST_F(DomainGate, FailedBackupAppliesNothing) {
  build_domain_db(db(), 20);
  // A folder with the exact backup name for this clock reading blocks the copy, so the backup
  // fails before any migration begins.
  fs::create_directory(layout().domain_dir / "domain.sqlite.backup-1700000000123");
  const std::string before = read_bytes(db());
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::Io);
  // The file stays at state 20 byte for byte: without a backup no step may be applied.
  EXPECT_EQ(read_bytes(db()), before);
}

// V2 cannot trim two names into one: it fails whole, after the backup, and
// the file stays at V1 with its names unchanged.
TEST_F(DomainGate, FailingMigrationKeepsBackupAndEarlierSteps) {
  build_domain_db(db(), 1);
  // V1 takes both names because they differ by a leading space. Once trimmed they would be equal,
  // which is what makes V2 fail.
  sqlite3_tool(db(),
               "INSERT INTO workbooks (id, display_name, created_at_ms, updated_at_ms) VALUES"
               " ('w1', ' Plan', 1, 1), ('w2', 'Plan', 2, 2);");
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::Sql);
  // The backup was made before the failing step and is kept.
  EXPECT_EQ(files_starting_with(layout().domain_dir, "domain.sqlite.backup-").size(), 1u);
  // The failed step leaves no history row, so the history still says what the schema really is and
  // a later start can try again.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM ombrix_schema_history"), 1);
  auto conn = open_db(db());
  EXPECT_THAT(query_texts(conn, "SELECT display_name FROM workbooks ORDER BY id"),
              ElementsAre(" Plan", "Plan"));
}

// A first start whose first migration fails must not leave an empty file
// that every later start would refuse as foreign.
TEST(DomainGateFresh, FailedCreationLeavesNoFile) {
  TempDir dir;
  const fs::path path = dir.path() / "x.sqlite";
  // The first statement works and the second names a table that does not exist. The failure
  // therefore comes after something was already done in the new file.
  auto broken = migration::parse_migrations(std::vector<migration::MigrationSource>{
      {"V1__broken", "CREATE TABLE a (x); SELECT * FROM nowhere;"}});
  ASSERT_TRUE(broken);
  // The second round shows that nothing was left over: an empty file would be refused as
  // LegacySchema, as the EmptyFile case shows, and not fail with Sql again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto report = domain::migrate_database_file(path, *broken);
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error(), domain::DomainDbError::Sql) << "attempt " << attempt;
    EXPECT_FALSE(fs::exists(path));
  }
}

// Several writers share the file: a lock held by another connection for a
// moment is waited for, not taken for a foreign schema.
TEST_F(DomainGate, WaitsForAnotherWritersLock) {
  ASSERT_TRUE(run());
  auto holder = open_db(db());
  // An exclusive transaction in a rollback journal database keeps other connections from reading
  // too, so the gate meets the lock at its very first look.
  ASSERT_TRUE(holder.exec("BEGIN EXCLUSIVE"));
  std::thread release([&holder] {
    // Long enough for the run to meet the lock, and it has to stay below the busy timeout of the
    // gate's connection.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)holder.exec("COMMIT");
  });
  auto report = run();
  // Joined before the fatal assertion below: returning with the thread still joinable would end
  // the whole test program. It also keeps holder alive until the thread has finished with it.
  release.join();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Ready);
}

// A child process that writes pages of an open transaction to the file and
// is killed before it commits leaves a hot journal behind.
void crash_mid_transaction(const fs::path& path, const std::string& insert_sql) {
  // The pipe carries one byte from the child to say that its pages are written, so the parent does
  // not have to guess a delay.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit or the kill, never by returning. Otherwise it would go on
  // running the parent's tests and flush the buffers it inherited.
  if (pid == 0) {
    close(fds[0]);
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
    // A rollback journal and a cache of one page: the insert does not fit in the cache, so SQLite
    // has to write changed pages to the file before the commit. Without that the crash would leave
    // nothing to roll back.
    const std::string sql =
        "PRAGMA journal_mode = DELETE; PRAGMA cache_size = 1; BEGIN; " + insert_sql;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
    const char ready = 1;
    if (write(fds[1], &ready, 1) != 1) _exit(4);
    // Keeps the transaction open until the parent kills the process.
    for (;;) pause();
  }
  // The parent must close its copy of the write end. If the child exits early, read() then returns
  // 0 at the end of the pipe instead of waiting forever.
  close(fds[1]);
  char ready = 0;
  const ssize_t got = read(fds[0], &ready, 1);
  close(fds[0]);
  // SIGKILL cannot be caught, so SQLite gets no chance to roll back or remove its journal. The
  // kernel still releases the file locks.
  kill(pid, SIGKILL);
  int status = 0;
  // The child is reaped before any check can return early, and it is certainly gone when the
  // caller opens the file.
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, 1) << "writer exited early with status " << status;
  // Proves that the child was still in its transaction when it died and had not ended by itself.
  ASSERT_TRUE(WIFSIGNALED(status));
  ASSERT_GT(fs::file_size(path.string() + "-journal"), 0u);
}

// 300 rows with 4000 random bytes each come to about 1.2 MB, far more than the one-page cache
// holds. The numbered client ids keep the rows distinct.
const char* kManyTokens =
    "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
    " INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt,"
    " token_digest, state, created_at_ms)"
    " SELECT 'crash-' || i, 'x', 1, randomblob(4000), randomblob(32), 'active', 1 FROM c;";

TEST_F(DomainGate, HotJournalOfOurOwnFileIsRolledBackAndAccepted) {
  ASSERT_TRUE(run());
  const std::string committed = read_bytes(db());
  crash_mid_transaction(db(), kManyTokens);
  // Guards the test itself: if no page had reached the file, the recovery would have nothing to
  // prove.
  ASSERT_NE(read_bytes(db()), committed) << "the crash must have left uncommitted pages";
  {
    // Precondition: a read-only connection cannot read past the hot journal.
    auto reader = sqlite::Connection::open(db(), sqlite::OpenMode::ReadOnly);
    ASSERT_TRUE(reader);
    auto read = reader->exec("SELECT count(*) FROM sqlite_master");
    ASSERT_FALSE(read);
    // Only a connection that may write can roll the journal back, so the gate cannot settle this
    // file with a read-only look.
    ASSERT_EQ(read.error().code, SQLITE_READONLY_ROLLBACK);
  }
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->outcome(), domain::MigrationReport::Outcome::Ready);
  EXPECT_EQ(report->history_len, domain::kDomainMigrationCount);
  EXPECT_FALSE(fs::exists(db().string() + "-journal"));
  // None of the 300 rows may survive, because their transaction never committed.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM client_tokens"), 0);
  // The recovery happens once; the next start finds an ordinary current file.
  EXPECT_EQ(run()->outcome(), domain::MigrationReport::Outcome::Ready);
}

TEST_F(DomainGate, HotJournalOfAnEarlierStateIsRolledBackThenMigrated) {
  // State 20 already has client_tokens, so the same insert can be used for the crash.
  build_domain_db(db(), 20);
  crash_mid_transaction(db(), kManyTokens);
  auto report = run();
  ASSERT_TRUE(report);
  // The rollback must come before the upgrade: the full list of steps from 21 on shows that the
  // file was recognised as state 20 and not taken for a damaged one.
  EXPECT_THAT(report->applied, ElementsAreArray(domain_labels(20, domain::kDomainMigrationCount)));
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM client_tokens"), 0);
}

TEST_F(DomainGate, HotJournalOfAForeignFileIsLeftAsFound) {
  fs::create_directories(layout().domain_dir);
  // A database with an unrelated table, so the gate has to refuse it whatever its journal says.
  sqlite3_tool(db(), "CREATE TABLE notes (body BLOB); INSERT INTO notes VALUES (x'00');");
  crash_mid_transaction(
      db(),
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 300)"
      " INSERT INTO notes SELECT randomblob(4000) FROM c;");
  const fs::path journal = db().string() + "-journal";
  // Both files are read after the crash, so they include the uncommitted pages and the journal
  // that belongs to them.
  const std::string db_before = read_bytes(db());
  const std::string journal_before = read_bytes(journal);
  auto report = run();
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::LegacySchema);
  EXPECT_EQ(read_bytes(db()), db_before);
  // Rolling back would change the database and remove the journal. The gate must reach its refusal
  // without doing so, and the file's owner can still recover it.
  EXPECT_EQ(read_bytes(journal), journal_before);
}

TEST(DomainDbConnection, ForeignKeysAreOnAndVerified) {
  TempDir dir;
  auto conn = domain::open_configured_connection(dir.path() / "x.sqlite");
  ASSERT_TRUE(conn);
  EXPECT_EQ(query_int(*conn, "PRAGMA foreign_keys"), 1);
  // The timeout is read back from SQLite, which shows that it was really set on the connection.
  EXPECT_EQ(query_int(*conn, "PRAGMA busy_timeout"), sqlite::kDefaultBusyTimeout.count());
  // Inside a transaction the pragma cannot take effect; the check notices.
  auto memory = sqlite::Connection::open_in_memory();
  ASSERT_TRUE(memory && memory->exec("BEGIN"));
  auto configured = domain::configure_connection(*memory);
  ASSERT_FALSE(configured);
  EXPECT_EQ(configured.error(), domain::DomainDbError::Sql);

  // SQLite creates a missing file but not its folder, and this is reported as Io, apart from
  // errors in the SQL.
  auto missing_folder = domain::open_configured_connection(dir.path() / "missing" / "x.sqlite");
  ASSERT_FALSE(missing_folder);
  EXPECT_EQ(missing_folder.error(), domain::DomainDbError::Io);
}

TEST(DomainDbBackupName, ReplacesTheExtension) {
  EXPECT_EQ(domain::backup_path_for("/d/domain.sqlite", 1700000000123),
            fs::path("/d/domain.sqlite.backup-1700000000123"));
  // A clock before the epoch counts as 0, so the name never contains a minus sign after the dash.
  EXPECT_EQ(domain::backup_path_for("/d/domain.sqlite", -5), fs::path("/d/domain.sqlite.backup-0"));
}

TEST(DiagnosticsDatabase, OwnChainWithIncrementalAutoVacuum) {
  TempDir dir;
  const fs::path path = dir.path() / "diagnostics.sqlite";
  auto first = diagnostics::open_diagnostics_database(path);
  ASSERT_TRUE(first);
  EXPECT_THAT(first->applied, ElementsAre("V1__init"));
  EXPECT_EQ(first->history_len, 1u);
  EXPECT_EQ(first->backup_path, std::nullopt);
  auto conn = open_db(path);
  // 2 means incremental. The domain database has 0 here, and the mode has to be chosen before the
  // first table is created.
  EXPECT_EQ(query_int(conn, "PRAGMA auto_vacuum"), 2);
  EXPECT_THAT(query_texts(conn,
                          "SELECT name FROM sqlite_master WHERE type = 'index' ORDER BY name"),
              ElementsAre("diagnostic_logs_status_idx", "diagnostic_logs_timestamp_idx",
                          "diagnostic_logs_tool_name_idx"));
  ASSERT_TRUE(conn.exec(
      "INSERT INTO diagnostic_logs (timestamp_ms, tool_name, status) VALUES (1, 'tunnel', 'ok')"));
  // The same insert with a negative time is refused by the table itself, so the rule holds for
  // every writer.
  EXPECT_FALSE(conn.exec(
      "INSERT INTO diagnostic_logs (timestamp_ms, tool_name, status) VALUES (-1, 'tunnel', 'ok')"));

  auto second = diagnostics::open_diagnostics_database(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->outcome(), domain::MigrationReport::Outcome::Ready);

  // The domain chain is not the diagnostics chain.
  const fs::path domain = dir.path() / "domain.sqlite";
  // The local path hides the namespace of the same name in plain expressions, but before :: only
  // namespaces and types are looked up, so domain::kDomainMigrationCount still works.
  build_domain_db(domain, domain::kDomainMigrationCount);
  // The file is complete and valid for its own chain, yet foreign to this one, so mixing up the
  // two paths cannot migrate the wrong database.
  auto mixed = diagnostics::open_diagnostics_database(domain);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error(), domain::DomainDbError::LegacySchema);

  auto no_folder = diagnostics::open_diagnostics_database(dir.path() / "missing" / "diagnostics.sqlite");
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), domain::DomainDbError::Io);
}

}  // namespace
}  // namespace ombrix::app
