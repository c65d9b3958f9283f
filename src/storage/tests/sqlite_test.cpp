/*
 * Checks the SQLite wrapper against real databases, some in memory and others in a temporary
 * folder where locks, open modes or a second connection are at stake. Wrapper calls report failure
 * through their results, which the tests assert before using the value; the two helpers throw
 * instead. As in SQLite itself, bound parameters count from 1 and result columns from 0.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "test_support/temp_dir.h"

namespace ombrix::sqlite {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// Creates the file by default, so opening the same path twice gives two connections to one
// database.
Connection open_or_die(const fs::path& path, OpenMode mode = OpenMode::ReadWriteCreate) {
  auto connection = Connection::open(path, mode);
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(connection).value();
}

// Reads the first column of the first row; an error and an empty result both throw. The statement
// is local, so its read ends on return unless the caller has opened a transaction.
std::int64_t query_int(Connection& connection, const std::string& sql) {
  auto statement = connection.prepare(sql);
  if (!statement) throw std::runtime_error(statement.error().message);
  auto row = statement->step();
  if (!row || !*row) throw std::runtime_error("no row for " + sql);
  return statement->column_int64(0);
}

TEST(SqliteConnection, BindsAndReadsEveryColumnType) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE t (i INTEGER, s TEXT, b BLOB, n TEXT)"));
  auto insert = connection->prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4)");
  ASSERT_TRUE(insert);
  // This is -(2^53 + 1), which a double cannot hold: a value passed through floating point would
  // come back as -9007199254740992.
  ASSERT_TRUE(insert->bind_int64(1, -9007199254740993));
  // The explicit length of 3 keeps the zero byte in the text; taken as a C string it would end
  // after "a".
  ASSERT_TRUE(insert->bind_text(2, std::string_view("a\0b", 3)));
  // SQLite binds NULL when it is given a null blob pointer, which is what an empty span usually
  // carries, so the wrapper has to treat this case apart.
  ASSERT_TRUE(insert->bind_blob(3, {}));
  ASSERT_TRUE(insert->bind_optional_text(4, std::nullopt));
  ASSERT_TRUE(insert->run());
  EXPECT_EQ(connection->changes(), 1);

  auto select = connection->prepare("SELECT i, s, b, n, typeof(b) FROM t");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_int64(0), -9007199254740993);
  EXPECT_EQ(select->column_text(1), std::string("a\0b", 3));
  EXPECT_EQ(select->column_type(2), ColumnType::Blob) << "an empty blob must not become NULL";
  EXPECT_TRUE(select->column_blob(2).empty());
  EXPECT_EQ(select->column_type(3), ColumnType::Null);
  EXPECT_EQ(select->column_optional_text(3), std::nullopt);
  // Running out of rows is a successful step that yields false, not an error.
  auto done = select->step();
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
}

// The views the hot loops use: bound values are read in place at each step,
// read values point into the row, and an empty blob stays a blob.
TEST(SqliteStatement, ViewsBindAndReadInPlace) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE t (s TEXT, b BLOB)"));
  auto insert = connection->prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert);
  std::string text("x\0y", 3);
  const float vector[3] = {1.5f, -2.0f, 0.25f};
  // The statement refers to the caller's memory, so text and vector must stay alive and unchanged
  // until run() has finished.
  ASSERT_TRUE(insert->bind_text_view(1, text));
  ASSERT_TRUE(insert->bind_blob_view(2, std::as_bytes(std::span(vector))));
  ASSERT_TRUE(insert->run());
  // The reset comes before the new binds because SQLite refuses to bind to a statement that has
  // been stepped and not reset.
  insert->reset();
  text = std::string("z\0w", 3);
  ASSERT_TRUE(insert->bind_text_view(1, text));
  ASSERT_TRUE(insert->bind_blob_view(2, {}));
  ASSERT_TRUE(insert->run());

  auto select = connection->prepare("SELECT s, b FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  auto row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_text_view(0), std::string_view("x\0y", 3));
  // This view points into the current row and is valid until the next step, so the first row is
  // compared in full before the statement moves on.
  const auto stored = select->column_blob_view(1);
  ASSERT_EQ(stored.size(), sizeof vector);
  EXPECT_EQ(std::memcmp(stored.data(), vector, sizeof vector), 0);
  row = select->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(select->column_text_view(0), std::string_view("z\0w", 3));
  EXPECT_EQ(select->column_type(1), ColumnType::Blob) << "an empty blob must not become NULL";
  EXPECT_TRUE(select->column_blob_view(1).empty());
}

TEST(SqliteConnection, FindsTheFts5Interface) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  // Success and a usable pointer are asserted separately, since the result could hold a null
  // pointer.
  auto api = fts5_api_of(connection->raw());
  ASSERT_TRUE(api) << api.error().message;
  ASSERT_NE(*api, nullptr);
  EXPECT_GE((*api)->iVersion, 2);
}

// Memory statistics make every allocation of every connection take one
// process-wide lock; with them off, SQLite counts nothing.
TEST(SqliteConnection, ConnectionsKeepNoSharedMemoryStatistics) {
  TempDir dir;
  Connection first = open_or_die(dir.path() / "a.db");
  Connection second = open_or_die(dir.path() / "a.db");
  // The printf call builds a text of 100000 characters, so SQLite has surely allocated memory
  // while both connections are open.
  ASSERT_TRUE(first.exec("CREATE TABLE t (x TEXT); INSERT INTO t VALUES (printf('%.*c', 100000, 'x'))"));
  EXPECT_EQ(query_int(second, "SELECT length(x) FROM t"), 100000);
  // Starting at -1 shows that the 0 expected below was written by the call and is not a leftover
  // initial value.
  sqlite3_int64 used = -1;
  sqlite3_int64 peak = -1;
  ASSERT_EQ(sqlite3_status64(SQLITE_STATUS_MEMORY_USED, &used, &peak, 0), SQLITE_OK);
  EXPECT_EQ(used, 0);
  EXPECT_EQ(sqlite3_memory_used(), 0);
}

TEST(SqliteConnection, ErrorsCarrySqliteMessageAndCode) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  auto bad = connection->prepare("SELEC 1");
  ASSERT_FALSE(bad);
  // primary_code() is the basic result code, while `code` keeps the extended one.
  // SQLITE_CONSTRAINT_TRIGGER, for instance, is 1811, or 7 * 256 + 19, and 19 is the plain
  // SQLITE_CONSTRAINT.
  EXPECT_EQ(bad.error().primary_code(), SQLITE_ERROR);
  EXPECT_NE(bad.error().message.find("syntax error"), std::string::npos) << bad.error().message;

  ASSERT_TRUE(connection->exec(
      "CREATE TABLE t (x INTEGER);"
      "CREATE TRIGGER t_guard BEFORE INSERT ON t WHEN NEW.x < 0 "
      "BEGIN SELECT RAISE(ABORT, 'x must not be negative'); END;"));
  // Preparing succeeds because the trigger is evaluated only when the row is inserted; the refusal
  // then carries the text given to RAISE.
  auto insert = connection->prepare("INSERT INTO t VALUES (-1)");
  ASSERT_TRUE(insert);
  auto refused = insert->run();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, SQLITE_CONSTRAINT_TRIGGER);
  EXPECT_EQ(refused.error().message, "x must not be negative");

  auto script = connection->exec("INSERT INTO t VALUES (1); INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(script);
  EXPECT_NE(script.error().message.find("no such table: missing"), std::string::npos);
}

// SQLite compiles the first statement of a text and hands back the rest, which would be dropped
// unnoticed if it were not refused. White space after the semicolon is no second statement, and a
// blank text contains none at all.
TEST(SqliteConnection, PrepareRefusesTrailingStatements) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  EXPECT_TRUE(connection->prepare("SELECT 1;  \n"));
  EXPECT_FALSE(connection->prepare("SELECT 1; SELECT 2"));
  EXPECT_FALSE(connection->prepare("   "));
}

// File names that SQLite would read as a URI or as its in-memory name must
// still name plain files in the current folder.
TEST(SqliteConnection, RelativeNamesAreNeverUrisOrMemory) {
  TempDir dir;
  // Relative names resolve against the working directory, which the whole process shares, so it is
  // moved into the temporary folder and put back after the loop.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  for (const std::string name : {"file:data.sqlite?mode=memory", ":memory:"}) {
    SCOPED_TRACE(name);
    {
      // The inner scope closes this connection before the file is read again; a database held in
      // memory would be gone by then.
      Connection connection = open_or_die(name);
      ASSERT_TRUE(connection.exec("CREATE TABLE t (x); INSERT INTO t VALUES (42)"));
    }
    EXPECT_TRUE(fs::is_regular_file(dir.path() / name));
    // The absolute path does not begin with "file:" or equal ":memory:", and read-only mode cannot
    // create a file, so the 42 must come from the file written above.
    Connection again = open_or_die(dir.path() / name, OpenMode::ReadOnly);
    EXPECT_EQ(query_int(again, "SELECT x FROM t"), 42);
  }
  fs::current_path(previous);
}

TEST(SqliteConnection, OpenModesAndBusyTimeout) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  EXPECT_FALSE(Connection::open(path, OpenMode::ReadWrite)) << "must not create";
  EXPECT_FALSE(Connection::open(path, OpenMode::ReadOnly));
  // The refused opens must not leave an empty file behind either.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(Connection::open("", OpenMode::ReadWriteCreate));

  Connection writer = open_or_die(path);
  EXPECT_EQ(query_int(writer, "PRAGMA busy_timeout"), kDefaultBusyTimeout.count());
  ASSERT_TRUE(writer.exec("CREATE TABLE t (x)"));
  Connection reader = open_or_die(path, OpenMode::ReadOnly);
  auto write = reader.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);

  // A second writer waits for the lock, then gives up with SQLITE_BUSY.
  ASSERT_TRUE(writer.exec("BEGIN IMMEDIATE"));
  Connection other = open_or_die(path);
  // A short timeout keeps the test quick. The lower bound of 90 ms leaves some slack for timer
  // rounding, and there is no upper bound that a loaded machine could miss.
  other.set_busy_timeout(std::chrono::milliseconds(100));
  const auto start = std::chrono::steady_clock::now();
  auto blocked = other.exec("BEGIN IMMEDIATE");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is_busy());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));
  ASSERT_TRUE(writer.exec("ROLLBACK"));
}

TEST(SqliteTransaction, RollsBackUnlessCommitted) {
  auto connection = Connection::open_in_memory();
  ASSERT_TRUE(connection);
  ASSERT_TRUE(connection->exec("CREATE TABLE t (x)"));
  {
    // The transaction object is destroyed at the end of the block without a commit, and its
    // destructor rolls the insert back.
    auto tx = Transaction::begin(*connection);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(connection->exec("INSERT INTO t VALUES (1)"));
    EXPECT_TRUE(connection->in_transaction());
  }
  EXPECT_FALSE(connection->in_transaction());
  EXPECT_EQ(query_int(*connection, "SELECT count(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(*connection, TransactionMode::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(connection->exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit()) << "a second commit is an error, not a second COMMIT";
  }
  EXPECT_EQ(query_int(*connection, "SELECT count(*) FROM t"), 1);
}

// A COMMIT that cannot get its lock leaves SQLite inside the transaction;
// commit() must roll it back so the connection is usable again.
TEST(SqliteTransaction, BusyCommitIsRolledBack) {
  TempDir dir;
  const fs::path path = dir.path() / "db.sqlite";
  Connection writer = open_or_die(path);
  ASSERT_TRUE(writer.exec("CREATE TABLE t (x)"));
  // With no waiting time, the blocked COMMIT fails at once instead of after the default timeout.
  writer.set_busy_timeout(std::chrono::milliseconds(0));
  Connection reader = open_or_die(path);
  // A plain BEGIN takes no lock yet; the SELECT that follows does, and the open transaction keeps
  // it after the statement has ended.
  ASSERT_TRUE(reader.exec("BEGIN"));
  EXPECT_EQ(query_int(reader, "SELECT count(*) FROM t"), 0);  // holds a shared lock

  auto tx = Transaction::begin(writer);
  ASSERT_TRUE(tx);
  // The insert succeeds beside the reader's shared lock; only the COMMIT needs the file
  // exclusively.
  ASSERT_TRUE(writer.exec("INSERT INTO t VALUES (1)"));
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().is_busy());
  EXPECT_FALSE(writer.in_transaction());
  ASSERT_TRUE(reader.exec("COMMIT"));
  // The count of 0 shows that the insert was rolled back and did not slip in once the reader had
  // let go.
  EXPECT_EQ(query_int(writer, "SELECT count(*) FROM t"), 0);
}

#ifndef NDEBUG
// A write that would upgrade another statement's open read snapshot stops a
// development build at once: under load that write fails with SQLITE_BUSY
// whatever the busy timeout. Resetting the read first, or writing inside an
// immediate transaction, is the sound form and passes.
TEST(SqliteStatementDeathTest, AWriteOverAnOpenReadStopsDevelopmentBuilds) {
  // In this style the child process runs the test from its start instead of continuing a forked
  // copy, so it opens its own connection and does not inherit one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempDir dir;
  Connection connection = open_or_die(dir.path() / "db.sqlite");
  ASSERT_TRUE(connection.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1), (2)"));
  // The table has two rows and the read is stepped once, so it is still open when the UPDATE runs.
  auto write_over_open_read = [&] {
    auto read = connection.prepare("SELECT x FROM t");
    (void)read->step();
    auto write = connection.prepare("UPDATE t SET x = x + 1");
    (void)write->run();
  };
  EXPECT_DEATH(write_over_open_read(), "writes while \"SELECT x FROM t\" is still open");

  {
    auto read = connection.prepare("SELECT x FROM t");
    ASSERT_TRUE(read->step());
    read->reset();
    auto write = connection.prepare("UPDATE t SET x = x + 1");
    EXPECT_TRUE(write->run());
  }
  {
    // The transaction begins before the read, so the UPDATE does not have to upgrade a snapshot
    // that the read opened by itself.
    auto transaction = Transaction::begin(connection);
    ASSERT_TRUE(transaction);
    auto read = connection.prepare("SELECT x FROM t");
    ASSERT_TRUE(read->step());
    auto write = connection.prepare("UPDATE t SET x = x + 1");
    EXPECT_TRUE(write->run());
  }
  {
    // The UPDATE returns two rows; step() takes the first, and run() goes through what remains of
    // the same statement.
    auto returning = connection.prepare("UPDATE t SET x = x + 1 RETURNING x");
    ASSERT_TRUE(returning->step());
    EXPECT_TRUE(returning->run()) << "a statement's own remaining rows are not another read";
  }
}
#endif

TEST(SqliteBackup, CopiesTheWholeDatabaseInSteps) {
  TempDir dir;
  Connection source = open_or_die(dir.path() / "source.sqlite");
  // The recursive query yields the numbers 1 to 40, and each becomes a row with a blob of 3000
  // bytes, about 120000 bytes in all.
  ASSERT_TRUE(source.exec(
      "CREATE TABLE t (x BLOB);"
      "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 40)"
      " INSERT INTO t SELECT randomblob(3000) FROM c;"));
  const std::int64_t pages = query_int(source, "PRAGMA page_count");
  // More than 20 pages at 5 a step means at least five steps, so the copy cannot finish in a
  // single one.
  ASSERT_GT(pages, 20);
  Connection destination = open_or_die(dir.path() / "copy.sqlite");
  ASSERT_TRUE(backup_database(source, destination, 5, std::chrono::milliseconds(1)));
  EXPECT_EQ(query_int(destination, "SELECT count(*) FROM t"), 40);
  EXPECT_EQ(query_int(destination, "PRAGMA page_count"), pages);
}

}  // namespace
}  // namespace ombrix::sqlite
