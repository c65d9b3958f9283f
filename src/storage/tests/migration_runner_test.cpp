/*
 * Exercises migration parsing, checksums, the runner with its history table, and schema snapshots,
 * on databases held in memory. Several runner tests apply or record a prefix of one shared
 * three-step chain first, then pass the whole chain and look at what was still pending. Refusals
 * are checked by error kind, and where it matters also by what the database holds afterwards. The
 * helpers throw when their own setup fails, which GoogleTest reports as a failure of the running
 * test.
 */
#include "storage/migration_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ombrix::migration {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Throws instead of asserting because the ASSERT macros return without a value and so cannot be
// used in a function that returns one.
sqlite::Connection memory_db() {
  auto connection = sqlite::Connection::open_in_memory();
  if (!connection) throw std::runtime_error(connection.error().message);
  return std::move(connection).value();
}

// Goes through parse_migrations, so a malformed or unordered chain throws here and never reaches
// the runner under test.
std::vector<Migration> chain(std::initializer_list<MigrationSource> sources) {
  auto parsed = parse_migrations(std::vector<MigrationSource>(sources));
  if (!parsed) throw std::runtime_error(parsed.error().message);
  return std::move(parsed).value();
}

// The vector is static, so spans taken over its first one or two steps stay valid for as long as a
// test needs them. V2 holds two statements, which makes the runner execute a whole script, and V3
// adds an index that the drift tests look for.
const std::vector<Migration>& three_steps() {
  static const std::vector<Migration> migrations = chain({
      {"V1__init", "CREATE TABLE a (x INTEGER NOT NULL);"},
      {"V2__add_b", "CREATE TABLE b (y TEXT); INSERT INTO b VALUES ('seed');"},
      {"V3__add_index", "CREATE INDEX a_x_idx ON a (x);"},
  });
  return migrations;
}

// Sorted by name so that a test can compare the exact list; indexes and triggers are filtered out
// by type.
std::vector<std::string> table_names(sqlite::Connection& connection) {
  auto query = connection.prepare(
      "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
  std::vector<std::string> names;
  while (*query->step()) names.push_back(query->column_text(0));
  return names;
}

TEST(MigrationParse, AcceptsOnlyCanonicalLabelsAndCompleteSql) {
  auto ok = parse_migration("V17__add_tunnel_enabled", "SELECT 1;");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->version, 17u);
  EXPECT_EQ(ok->name, "add_tunnel_enabled");
  EXPECT_EQ(ok->label(), "V17__add_tunnel_enabled");
  // 4294967295 is the largest 32-bit unsigned value. The table below holds 4294967296, which must
  // be refused rather than wrap round to 0.
  EXPECT_TRUE(parse_migration("V4294967295__last", "SELECT 1;"));

  // Each row breaks one rule: the version must be at least 1 without leading zeros, the V is upper
  // case, two underscores precede a name that is not empty, and the name takes neither spaces nor
  // dashes. The last two labels are good, but their SQL is blank or stops inside a statement.
  const struct {
    const char* label;
    const char* sql;
  } bad[] = {
      {"V0__zero", "SELECT 1;"},          {"V01__leading_zero", "SELECT 1;"},
      {"v1__lower", "SELECT 1;"},         {"V1_one_underscore", "SELECT 1;"},
      {"V1__", "SELECT 1;"},              {"V__no_version", "SELECT 1;"},
      {"V4294967296__too_big", "SELECT 1;"}, {"V1__has space", "SELECT 1;"},
      {"V1__dash-name", "SELECT 1;"},     {"V1__empty", "  \n "},
      {"V1__unfinished", "CREATE TABLE t (x"},
  };
  for (const auto& c : bad) {
    auto parsed = parse_migration(c.label, c.sql);
    ASSERT_FALSE(parsed) << c.label;
    EXPECT_EQ(parsed.error().kind, MigrationError::Kind::Parse);
  }
  // Both labels parse well on their own, so the refusal can only come from their order.
  auto unordered = parse_migrations(std::vector<MigrationSource>{
      {"V2__b", "SELECT 1;"}, {"V1__a", "SELECT 1;"}});
  ASSERT_FALSE(unordered);
  EXPECT_EQ(unordered.error().kind, MigrationError::Kind::Parse);
}

// Stored checksums outlive every build: the function must never change.
TEST(MigrationChecksum, IsPinnedAndCoversEveryField) {
  const Migration base{1, "init", "CREATE TABLE t (x);"};
  // The comparisons below check the function against itself and could still hold after a change of
  // algorithm, while this literal would not. A changed result would make the runner see migrations
  // already applied as divergent.
  EXPECT_EQ(migration_checksum(base), 18021561633335046777ull);
  // Each line changes one field. The trailing space in the third shows that white space in the SQL
  // counts here, unlike in a schema snapshot.
  EXPECT_NE(migration_checksum(Migration{2, "init", base.sql}), migration_checksum(base));
  EXPECT_NE(migration_checksum(Migration{1, "init2", base.sql}), migration_checksum(base));
  EXPECT_NE(migration_checksum(Migration{1, "init", base.sql + " "}), migration_checksum(base));
  // Field boundaries are part of the input.
  EXPECT_NE(migration_checksum(Migration{1, "ab", "c"}), migration_checksum(Migration{1, "a", "bc"}));
}

// One leading plus and leading zeros are accepted, so different texts can stand for one checksum.
// The limit is 18446744073709551615, the largest 64-bit unsigned value; one more yields nullopt
// instead of wrapping to 0.
TEST(MigrationChecksum, ParsesStoredText) {
  EXPECT_EQ(parse_checksum_text("123"), 123u);
  EXPECT_EQ(parse_checksum_text("+123"), 123u);
  EXPECT_EQ(parse_checksum_text("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(parse_checksum_text("007"), 7u);
  for (const char* bad : {"", "+", "-", "-1", "12a", " 1", "1 ", "++1", "18446744073709551616"}) {
    EXPECT_EQ(parse_checksum_text(bad), std::nullopt) << '"' << bad << '"';
  }
}

TEST(MigrationRunner, AppliesInOrderAndRecordsHistory) {
  auto db = memory_db();
  auto applied = apply_migrations(db, three_steps());
  ASSERT_TRUE(applied) << applied.error().message;
  EXPECT_THAT(*applied, ElementsAre("V1__init", "V2__add_b", "V3__add_index"));

  auto history = read_schema_history(db);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*history)[i].version, three_steps()[i].version);
    EXPECT_EQ((*history)[i].name, three_steps()[i].name);
    EXPECT_EQ((*history)[i].checksum, migration_checksum(three_steps()[i]));
  }
  // A second run succeeds with an empty list. Running V1 again would fail, as table a already
  // exists.
  auto again = apply_migrations(db, three_steps());
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
}

TEST(MigrationRunner, AppliesOnlyWhatIsPending) {
  auto db = memory_db();
  ASSERT_TRUE(apply_migrations(db, std::span(three_steps()).first(1)));
  // The full chain is passed, not just the rest, because the runner compares the applied part with
  // the history before it goes on. The result names only what this call applied.
  auto rest = apply_migrations(db, three_steps());
  ASSERT_TRUE(rest);
  EXPECT_THAT(*rest, ElementsAre("V2__add_b", "V3__add_index"));
}

// A schema built before the history existed is recorded, not rebuilt; the
// runner then applies only what lies above it, and a second record is refused.
TEST(MigrationRunner, RecordsAnExistingSchemaThenAppliesTheRest) {
  auto db = memory_db();
  // The table is made by hand and given a row, so that a rebuild of it would show as a lost 7
  // further down.
  ASSERT_TRUE(db.exec("CREATE TABLE a (x INTEGER NOT NULL); INSERT INTO a VALUES (7);"));
  ASSERT_TRUE(record_existing_migrations(db, std::span(three_steps()).first(1)));
  auto rest = apply_migrations(db, three_steps());
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_THAT(*rest, ElementsAre("V2__add_b", "V3__add_index"));
  auto history = read_schema_history(db);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 3u);
  // The recorded checksum is that of the migration's text, so the later run finds V1 unchanged and
  // accepts it.
  EXPECT_EQ((*history)[0].checksum, migration_checksum(three_steps()[0]));
  auto kept = db.prepare("SELECT x FROM a");
  ASSERT_TRUE(kept && *kept->step());
  EXPECT_EQ(kept->column_int64(0), 7);

  auto twice = record_existing_migrations(db, std::span(three_steps()).first(1));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, MigrationError::Kind::History);
}

// Each migration commits with its history row or not at all.
TEST(MigrationRunner, FailingMigrationRollsBackAloneWithItsHistoryRow) {
  // The first statement of V2 succeeds and the second fails, so there is a table to undo when the
  // error comes.
  const auto migrations = chain({
      {"V1__init", "CREATE TABLE a (x);"},
      {"V2__half_done", "CREATE TABLE half (x); INSERT INTO missing VALUES (1);"},
      {"V3__never", "CREATE TABLE never (x);"},
  });
  auto db = memory_db();
  auto applied = apply_migrations(db, migrations);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, MigrationError::Kind::Sql);
  EXPECT_THAT(applied.error().message, HasSubstr("V2__half_done"));
  EXPECT_THAT(applied.error().message, HasSubstr("no such table: missing"));
  EXPECT_FALSE(db.in_transaction());
  // Neither half nor never is listed: the rollback removed the first, and the runner stopped
  // before creating the second.
  EXPECT_THAT(table_names(db), ElementsAre("a", std::string(kSchemaHistoryTable)));
  EXPECT_EQ(read_schema_history(db)->size(), 1u);
}

// A first migration that fails must leave no history table behind: an empty
// history would make the file look like somebody else's.
TEST(MigrationRunner, FailedFirstMigrationLeavesNothing) {
  // Table a is created before the SELECT fails, so an empty table list proves that the work done
  // so far was undone as well.
  const auto migrations = chain({{"V1__broken", "CREATE TABLE a (x); SELECT * FROM nowhere;"}});
  auto db = memory_db();
  ASSERT_FALSE(apply_migrations(db, migrations));
  EXPECT_TRUE(table_names(db).empty());
}

TEST(MigrationRunner, MigrationThatEndsItsTransactionIsAnError) {
  // The COMMIT closes the transaction opened around the script, so the history row could no longer
  // be committed together with the script's changes.
  const auto migrations = chain({{"V1__sneaky", "CREATE TABLE a (x); COMMIT;"}});
  auto db = memory_db();
  auto applied = apply_migrations(db, migrations);
  ASSERT_FALSE(applied);
  EXPECT_THAT(applied.error().message, HasSubstr("ended its own transaction"));
}

// One way in which a stored history can disagree with the migration list, with the error kind and
// a piece of the message that the runner must answer with.
struct DriftCase {
  const char* what;
  const char* tamper;  // run on a database holding V1..V3
  MigrationError::Kind kind;
  const char* word;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// DriftCase. Without it a failure would print the bytes of the struct.
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.what; }

class MigrationRunnerDrift : public ::testing::TestWithParam<DriftCase> {};

TEST_P(MigrationRunnerDrift, RefusesBeforeWriting) {
  auto db = memory_db();
  // Just V1 and V2 are applied, so V3 is still pending when the runner meets the altered history.
  ASSERT_TRUE(apply_migrations(db, std::span(three_steps()).first(2)));
  ASSERT_TRUE(db.exec(GetParam().tamper));
  auto applied = apply_migrations(db, three_steps());
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().kind, GetParam().kind) << applied.error().message;
  EXPECT_THAT(applied.error().message, HasSubstr(GetParam().word));
  // The index is what V3 would create; a count of 0 shows that the history was checked before any
  // pending step ran.
  auto index = db.prepare("SELECT count(*) FROM sqlite_master WHERE name = 'a_x_idx'");
  ASSERT_TRUE(*index->step());
  EXPECT_EQ(index->column_int64(0), 0) << "V3 must not have run";
}

// A checksum of '1' is well formed but differs from the computed one, hence Divergent, while '12a'
// cannot be read as a number, hence History. Version 9 is in the history but not in the list, and
// deleting version 1 leaves version 2 applied above a gap; both count as Missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, MigrationRunnerDrift,
    ::testing::Values(
        DriftCase{"renamed", "UPDATE ombrix_schema_history SET name = 'other' WHERE version = 2",
                  MigrationError::Kind::Divergent, "divergent"},
        DriftCase{"changed", "UPDATE ombrix_schema_history SET checksum = '1' WHERE version = 2",
                  MigrationError::Kind::Divergent, "checksum"},
        DriftCase{"unknown version",
                  "INSERT INTO ombrix_schema_history VALUES (9, 'future', '1')",
                  MigrationError::Kind::Missing, "missing"},
        DriftCase{"gap", "DELETE FROM ombrix_schema_history WHERE version = 1",
                  MigrationError::Kind::Missing, "missing"},
        DriftCase{"bad checksum text",
                  "UPDATE ombrix_schema_history SET checksum = '12a' WHERE version = 1",
                  MigrationError::Kind::History, "checksum"}),
    [](const auto& info) {
      // GoogleTest allows only letters, digits and underscores in these names, so "bad checksum
      // text" becomes "bad_checksum_text".
      std::string name = info.param.what;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });

TEST(MigrationHistory, ValidatesVersionsAndChecksums) {
  // The version column has no declared type, so SQLite stores the values as given. With INTEGER
  // the text '1' would be converted to the number 1, and its case would no longer test a wrong
  // type.
  const char* create =
      "CREATE TABLE ombrix_schema_history (version, name TEXT, checksum TEXT);";
  const struct {
    const char* rows;
    bool ok;
  } cases[] = {
      {"(1, 'a', '+5'), (2, 'b', '6')", true},
      {"(4294967295, 'a', '5')", true},
      {"(0, 'a', '5')", false},
      {"(-1, 'a', '5')", false},
      {"(4294967296, 'a', '5')", false},
      {"(1.5, 'a', '5')", false},
      {"('1', 'a', '5')", false},
      {"(1, 'a', '5'), (1, 'a', '5')", false},
      {"(1, 'a', '')", false},
      {"(1, 'a', NULL)", false},
      {"(1, NULL, '5')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    auto db = memory_db();
    ASSERT_TRUE(db.exec(std::string(create) + "INSERT INTO ombrix_schema_history VALUES " + c.rows));
    auto history = read_schema_history(db);
    EXPECT_EQ(history.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(history.error().kind, MigrationError::Kind::History);
    }
  }
  // Without a history table the query itself fails, so the kind is Sql; History is kept for a
  // table that exists but holds bad rows.
  auto db = memory_db();
  auto missing = read_schema_history(db);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, MigrationError::Kind::Sql);
}

// Each run of white space becomes one space and the ends are trimmed. The text is not parsed as
// SQL, so letter case, quotes and comments come through as they are.
TEST(SchemaSnapshot, NormalizesWhiteSpaceOnly) {
  EXPECT_EQ(normalize_sql_text("  CREATE\tTABLE\n\n  t (x)  "), "CREATE TABLE t (x)");
  EXPECT_EQ(normalize_sql_text("a\r\n\f\vb"), "a b");
  EXPECT_EQ(normalize_sql_text("Keep 'Case'  -- and comments"), "Keep 'Case' -- and comments");
  EXPECT_EQ(normalize_sql_text(" \n "), "");
}

TEST(SchemaSnapshot, SeesEveryKindOfDifference) {
  const char* base =
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'a', UNIQUE (x));"
      "CREATE INDEX t_x ON t (x) WHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 1; END;";
  auto reference_db = memory_db();
  ASSERT_TRUE(reference_db.exec(base));
  auto reference = read_schema_snapshot(reference_db);
  ASSERT_TRUE(reference);
  ASSERT_EQ(reference->tables.size(), 1u);
  EXPECT_EQ(reference->tables[0].columns.size(), 2u);
  ASSERT_EQ(reference->indexes.size(), 1u) << "the UNIQUE constraint's automatic index is left out";
  EXPECT_TRUE(reference->indexes[0].partial);
  ASSERT_EQ(reference->triggers.size(), 1u);

  // Each variant departs from the base in one respect: the default value, a missing index, the
  // trigger body, an additional table, and an index made UNIQUE.
  const char* variants[] = {
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'b', UNIQUE (x));"
      "CREATE INDEX t_x ON t (x) WHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 1; END;",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'a', UNIQUE (x));"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 1; END;",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'a', UNIQUE (x));"
      "CREATE INDEX t_x ON t (x) WHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 2; END;",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'a', UNIQUE (x));"
      "CREATE INDEX t_x ON t (x) WHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 1; END;"
      "CREATE TABLE extra (y);",
      "CREATE TABLE t (id INTEGER PRIMARY KEY, x TEXT NOT NULL DEFAULT 'a', UNIQUE (x));"
      "CREATE UNIQUE INDEX t_x ON t (x) WHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t BEGIN SELECT 1; END;",
  };
  for (const char* variant : variants) {
    auto db = memory_db();
    ASSERT_TRUE(db.exec(variant));
    auto snapshot = read_schema_snapshot(db);
    ASSERT_TRUE(snapshot);
    EXPECT_FALSE(*snapshot == *reference) << variant;
  }

  // SQLite keeps the line breaks and tabs inside a stored CREATE statement, so these snapshots are
  // equal only if the text is normalized before it is compared.
  auto reformatted_db = memory_db();
  ASSERT_TRUE(reformatted_db.exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY,\n    x TEXT NOT NULL DEFAULT 'a',\n UNIQUE (x));"
      "CREATE INDEX t_x\n ON t (x)\tWHERE x <> '';"
      "CREATE TRIGGER t_g BEFORE INSERT ON t\nBEGIN\n  SELECT 1;\nEND;"));
  auto reformatted = read_schema_snapshot(reformatted_db);
  ASSERT_TRUE(reformatted);
  EXPECT_TRUE(*reformatted == *reference);
}

}  // namespace
}  // namespace ombrix::migration
