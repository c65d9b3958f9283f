/*
 * Checks what the domain migration chain does to rows in SQLite database files. A typical test
 * builds a database at an older version, inserts rows in the shape that version had, runs the
 * remaining steps and reads the result back as joined text. The order matters: rows go in after
 * the build and before the run, because their values fit the columns of that version. The fixture
 * ties these steps to one temporary root, so seeding, migrating and reading meet in the same file.
 * V14 has a derived fixture whose seed mixes rows that must go with rows that must stay.
 */
#include "domain/domain_migrations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using ::testing::ElementsAre;
using test_support::TempDir;

// The parentheses give 64 copies of the letter; braces would make a two-character string from the
// same arguments.
const std::string kHash(64, 'a');

class DomainMigrationEffects : public ::testing::Test {
 protected:
  // Must name the file that run() migrates under the same root. Rows seeded at another path would
  // never pass through the migrations.
  fs::path db() const { return domain::StorageLayout::under(root_.path()).domain_db; }
  // Returns the result unchecked, so one test can assert success and another can inspect the
  // error.
  Result<domain::MigrationReport, domain::DomainDbError> run() { return domain::run_domain_migrations(root_.path(), clock_); }
  // Opens a new connection on each call and so sees only what the migration committed. Queries
  // should yield one text column. SQL || turns the whole row into NULL if one part is NULL, so
  // columns that may be NULL need coalesce.
  std::vector<std::string> texts(const std::string& sql) {
    auto conn = open_db(db());
    return query_texts(conn, sql);
  }

  TempDir root_;
  ManualClock clock_{1000};
};

TEST(DomainMigrationChain, TwentyFiveCanonicalSteps) {
  // An assertion that stops the test, because the loop indexes the source list by positions taken
  // from the chain.
  ASSERT_EQ(domain_chain().size(), domain::kDomainMigrationCount);
  for (std::size_t i = 0; i < domain_chain().size(); ++i) {
    // Versions start at 1 and have no gaps: index 0 holds version 1, so the first N entries of the
    // chain are exactly V1 to VN.
    EXPECT_EQ(domain_chain()[i].version, i + 1);
    EXPECT_EQ(domain_chain()[i].label(), domain::domain_migration_sources()[i].label);
  }
}

// V14 later drops quillet workbooks, so the trimming is seen at V2 itself.
TEST(DomainMigrationV2, TrimsStoredWorkbookNames) {
  TempDir dir;
  const fs::path path = dir.path() / "d.sqlite";
  build_domain_db(path, 1);
  sqlite3_tool(path,
               "INSERT INTO workbooks (id, display_name, created_at_ms, updated_at_ms) VALUES"
               " ('w1', '  Budget ', 1, 1), ('w2', 'Plan', 2, 2);");
  auto conn = open_db(path);
  // The span holds V1 and V2. The file is already at V1, which leaves V2 as the step under test.
  ASSERT_TRUE(migration::apply_migrations(conn, std::span(domain_chain()).first(2)));
  EXPECT_THAT(query_texts(conn, "SELECT display_name FROM workbooks ORDER BY id"),
              ElementsAre("Budget", "Plan"));
}

// The knowledge rebuilds of V9 and V10 keep every row.
TEST_F(DomainMigrationEffects, V9AndV10KeepKnowledgeRows) {
  // V8 is the last version before the two rebuilds. The library row below still has a third value,
  // 'artifact', which the final four-column table no longer holds.
  build_domain_db(db(), 8);
  sqlite3_tool(db(),
               "PRAGMA foreign_keys = ON;"
               "INSERT INTO knowledge_libraries VALUES ('lib1', 'Papers', 'artifact', 1, 2);"
               "INSERT INTO knowledge_documents VALUES ('doc1', 'lib1', 'active', '" + kHash +
                   "', 3, 4);"
               "INSERT INTO knowledge_ingest_journal VALUES"
               " ('doc1', 'ingest', 'completed', NULL, 1, 5, 6);"
               "INSERT INTO knowledge_file_grants VALUES"
               " ('g1', zeroblob(32), 'lib1', 'a.pdf', 9, NULL, 7);"
               "INSERT INTO knowledge_provider_consents VALUES"
               " ('k', 'https://o', 'v', 'confirmed', 'Provider', 1, 1, 1);");
  // Runs the whole rest of the chain, so the rows must also survive the steps after V10.
  ASSERT_TRUE(run());
  EXPECT_THAT(texts("SELECT id || '|' || display_name || '|' || created_at_ms || '|' ||"
                    " updated_at_ms FROM knowledge_libraries"),
              ElementsAre("lib1|Papers|1|2"));
  EXPECT_THAT(texts("SELECT doc_id || '|' || library_id FROM knowledge_documents"),
              ElementsAre("doc1|lib1"));
  EXPECT_THAT(texts("SELECT doc_id || '|' || status FROM knowledge_ingest_journal"),
              ElementsAre("doc1|completed"));
  EXPECT_THAT(texts("SELECT grant_id FROM knowledge_file_grants"), ElementsAre("g1"));
  EXPECT_THAT(texts("SELECT identity_key FROM knowledge_provider_consents"), ElementsAre("k"));
}

// A V13 database with a quillet workbook, a brisko workbook that never got a
// file, and a brisko workbook at version 3: only the last survives V14.
class V14Retirement : public DomainMigrationEffects {
 protected:
  // Seeds parents before children, since foreign keys are switched on for the inserting
  // connection. The three workbooks share their tables, which lets one run show both what is
  // dropped and what is kept.
  void SetUp() override {
    build_domain_db(db(), 13);
    std::string sql =
        "PRAGMA foreign_keys = ON;"
        "INSERT INTO workbooks (id, display_name, engine, workbook_version, created_at_ms,"
        " updated_at_ms) VALUES ('q1', 'Old', 'quillet', 4, 1, 1),"
        " ('b0', 'Empty', 'brisko-xlsx', 0, 1, 1), ('b3', 'Live', 'brisko-xlsx', 0, 1, 1);"
        "INSERT INTO snapshots VALUES ('s1', 'q1', 'snap/q1', 'c', 1, 1, 'complete', 1, 1);";
    // Adds a file row, then moves pointer and version to it together. Pass 2 stores f2 at
    // v2-f2.xlsx and sets version 2; after pass 3 the workbook is at version 3 with f3, and f1 and
    // f2 are superseded files.
    for (int v = 1; v <= 3; ++v) {
      const std::string n = std::to_string(v);
      sql += "INSERT INTO workbook_xlsx_files VALUES ('f" + n + "', 'b3',"
             " 'integrations/sheets/brisko/b3/v" + n + "-f" + n + ".xlsx', '" + kHash +
             "', 10, " + n + ", 'save', 'complete', 1, 1);"
             "UPDATE workbooks SET latest_complete_xlsx_id = 'f" + n + "', workbook_version = " +
             n + " WHERE id = 'b3';";
    }
    // File p4 is a save still pending at version 4 while b3 stands at 3. The 'docs' nonce carries
    // the id q1 on purpose: it equals the id of a dropped workbook but belongs to another app.
    sql +=
        "INSERT INTO workbook_xlsx_files VALUES ('p4', 'b3',"
        " 'integrations/sheets/brisko/b3/v4-p4.xlsx', '" + kHash + "', 10, 4, 'save', 'pending',"
        " 1, NULL);"
        "INSERT INTO operations (operation_id, workbook_id, source, expected_workbook_version,"
        " status, operation_count, created_at_ms) VALUES"
        " ('o-q1', 'q1', 'user', 0, 'started', 1, 1), ('o-b0', 'b0', 'mcp', 0, 'started', 1, 1),"
        " ('o-b3', 'b3', 'mcp', 2, 'started', 1, 1);"
        "INSERT INTO recent_workbooks VALUES ('q1', 1), ('b0', 1), ('b3', 1);"
        "INSERT INTO browser_nonces VALUES (randomblob(32), 'sheets', 'q1', 9, NULL),"
        " (randomblob(32), 'sheets', 'b0', 9, NULL), (randomblob(32), 'sheets', 'b3', 9, NULL),"
        " (randomblob(32), 'docs', 'q1', 9, NULL);";
    sqlite3_tool(db(), sql);
  }
};

TEST_F(V14Retirement, KeepsOnlyCompleteBriskoWorkbooksWithTheirRows) {
  ASSERT_TRUE(run());
  EXPECT_THAT(texts("SELECT id || '|' || engine || '|' || workbook_version || '|' ||"
                    " latest_complete_xlsx_id FROM workbooks"),
              ElementsAre("b3|brisko-xlsx|3|f3"));
  // Survival of a file row depends on its workbook, not on its state, so the pending p4 stays too.
  EXPECT_THAT(texts("SELECT id || '|' || state FROM workbook_xlsx_files ORDER BY id"),
              ElementsAre("f1|complete", "f2|complete", "f3|complete", "p4|pending"));
  EXPECT_THAT(texts("SELECT operation_id FROM operations"), ElementsAre("o-b3"));
  EXPECT_THAT(texts("SELECT workbook_id FROM recent_workbooks"), ElementsAre("b3"));
  // Nonces are removed by app and id together; matching on the id alone would also have taken
  // docs|q1.
  EXPECT_THAT(texts("SELECT app || '|' || resource_id FROM browser_nonces ORDER BY app"),
              ElementsAre("docs|q1", "sheets|b3"));
  EXPECT_THAT(texts("SELECT name FROM pragma_table_info('operations')"),
              ::testing::Not(::testing::Contains("after_snapshot_id")));
}

// A surviving workbook's file row at content version 0 cannot be copied: the
// migration fails whole rather than dropping it.
TEST_F(V14Retirement, FileRowAtVersionZeroFailsTheMigration) {
  sqlite3_tool(db(),
               "INSERT INTO workbook_xlsx_files VALUES ('z0', 'b3',"
               " 'integrations/sheets/brisko/b3/v0-z0.xlsx', '" + kHash + "', 10, 0, 'create',"
               " 'rejected', 1, NULL);");
  auto report = run();
  // Has to stop the test on an unexpected success, since error() is read next.
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error(), domain::DomainDbError::Sql);
  // The history has one row per applied version. A count of 13, with all three workbooks still
  // there, shows that V14 left neither a record nor a partial deletion.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM ombrix_schema_history"), 13);
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM workbooks"), 3);
}

TEST_F(DomainMigrationEffects, FreshDatabaseSeedsBuiltInClientsAndSettings) {
  ASSERT_TRUE(run());
  // Four clients share one approval time and are therefore ordered by name; the fifth has a later
  // time and comes last.
  EXPECT_THAT(texts("SELECT display_name || '|' || approved_at_ms || '|' || kind FROM"
                    " oauth_clients WHERE built_in = 1 ORDER BY approved_at_ms, display_name"),
              ElementsAre("ChatGPT|1791763200000|cimd", "Claude|1791763200000|cimd",
                          "Claude Code|1791763200000|cimd", "Codex|1791763200000|cimd",
                          "Grok|1792022400000|cimd"));
  // This client and the next hold the same two redirects in opposite order, so the position
  // column, not the text, must decide the sequence.
  EXPECT_THAT(texts("SELECT r.redirect_uri FROM oauth_client_redirects r JOIN oauth_clients c"
                    " USING (client_id) WHERE c.display_name = 'Codex' ORDER BY r.position"),
              ElementsAre("http://127.0.0.1/callback", "http://localhost/callback"));
  EXPECT_THAT(texts("SELECT r.redirect_uri FROM oauth_client_redirects r JOIN oauth_clients c"
                    " USING (client_id) WHERE c.display_name = 'Claude Code' ORDER BY r.position"),
              ElementsAre("http://localhost/callback", "http://127.0.0.1/callback"));
  EXPECT_THAT(texts("SELECT client_id FROM oauth_clients WHERE display_name IN ('Claude', 'Grok')"
                    " ORDER BY display_name"),
              ElementsAre("https://claude.ai/oauth/mcp-oauth-client-metadata",
                          "https://grok.com/oauth/mcp-client.json"));
  // The first part joins singleton 1, flag 0 and time 0 into "100"; the tunnel part joins 0 and
  // quick. coalesce returns its first non-NULL argument, so 'none' proves that all seven optional
  // columns are NULL.
  EXPECT_THAT(texts("SELECT singleton || ai_connection_enabled || updated_at_ms || '|' ||"
                    " onboarding_state || '|' || tunnel_enabled || tunnel_mode || '|' ||"
                    " coalesce(update_dismissed_version, tunnel_secret_digest, tunnel_secret_salt,"
                    " tunnel_secret_version, tunnel_secret_generation, tunnel_named_hostname,"
                    " tunnel_named_credential_version, 'none') FROM runtime_settings"),
              ElementsAre("100|not_started|0quick|none"));
}

// A user who added the fifth client by hand keeps its label and approval
// time; it becomes built-in with exactly the built-in redirects.
TEST_F(DomainMigrationEffects, V24PromotesAUserAddedClient) {
  build_domain_db(db(), 23);
  // Three redirects are seeded although the built-in client has two. Merely overwriting positions
  // 0 and 1 would leave position 2 behind, which the last check would catch.
  sqlite3_tool(db(),
               "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms,"
               " built_in) VALUES ('https://grok.com/oauth/mcp-client.json', 'cimd', 'My Grok',"
               " 5, 0);"
               "INSERT INTO oauth_client_redirects VALUES"
               " ('https://grok.com/oauth/mcp-client.json', 0, 'https://example.com/a'),"
               " ('https://grok.com/oauth/mcp-client.json', 1, 'https://example.com/b'),"
               " ('https://grok.com/oauth/mcp-client.json', 2, 'https://example.com/c');");
  ASSERT_TRUE(run());
  EXPECT_THAT(texts("SELECT display_name || '|' || approved_at_ms || '|' || built_in FROM"
                    " oauth_clients WHERE client_id = 'https://grok.com/oauth/mcp-client.json'"),
              ElementsAre("My Grok|5|1"));
  EXPECT_THAT(texts("SELECT position || '|' || redirect_uri FROM oauth_client_redirects WHERE"
                    " client_id = 'https://grok.com/oauth/mcp-client.json' ORDER BY position"),
              ElementsAre("0|https://grok.com/connectors-oauth-exchange-code/",
                          "1|https://console.x.ai/connectors-oauth-exchange-code/"));
}

}  // namespace
}  // namespace ombrix::app
