// The rules that the final domain schema enforces whatever code writes it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using ::testing::HasSubstr;
using test_support::TempDir;

// Meets the digest rule that the knowledge cases probe from both sides: 63 characters are refused,
// and so is an upper-case letter.
const std::string kHash(64, 'a');

// Returns SQL text and runs nothing, so callers can join it with other statements. With no path
// given, the path is derived from the other arguments: id f2, workbook w1 and version 2 give
// integrations/sheets/brisko/w1/v2-f2.xlsx. The path argument exists for cases that need a path
// that disagrees with the row. Arguments go into the SQL unescaped and must not contain a single
// quote.
std::string xlsx_row(const std::string& id, const std::string& workbook, int version,
                     const std::string& state, const std::string& path = "") {
  const std::string v = std::to_string(version);
  const std::string relative =
      path.empty() ? "integrations/sheets/brisko/" + workbook + "/v" + v + "-" + id + ".xlsx" : path;
  // The last column is set for a complete file and stays NULL for pending and rejected ones.
  return "INSERT INTO workbook_xlsx_files VALUES ('" + id + "', '" + workbook + "', '" + relative +
         "', '" + kHash + "', 10, " + v + ", 'save', '" + state + "', 1, " +
         (state == "complete" ? "1" : "NULL") + ");";
}

// The state is fixed to complete, because the document cases need no other. The byte count is a
// parameter so that tests can sit exactly on the size limit and one byte above it.
std::string docx_row(const std::string& id, const std::string& document, int version,
                     long long bytes = 10) {
  const std::string v = std::to_string(version);
  return "INSERT INTO document_docx_files VALUES ('" + id + "', '" + document +
         "', 'integrations/docs/brisko/" + document + "/v" + v + "-" + id + ".docx', '" + kHash +
         "', " + std::to_string(bytes) + ", " + v + ", 'save', 'complete', 1, 1);";
}

// A workbook and its first file need each other: the insert guard wants a complete file, and the
// file row refers to the workbook. The file therefore goes in first inside a transaction, and
// COMMIT finds both. The text brings its own BEGIN, so it cannot run while a transaction is open,
// as SQLite does not nest BEGIN. The file id is always "f-" plus the workbook id.
std::string new_workbook(const std::string& id, const std::string& name) {
  return "BEGIN;" + xlsx_row("f-" + id, id, 1, "complete") +
         "INSERT INTO workbooks (id, display_name, workbook_version, latest_complete_xlsx_id,"
         " created_at_ms, updated_at_ms) VALUES ('" + id + "', '" + name + "', 1, 'f-" + id +
         "', 1, 1); COMMIT;";
}

// A fresh database holding one workbook (w1 at version 1, file f-w1), one
// brisko document (d1 at version 1, file x1), one canvas document, a
// knowledge library with a document, and a client token with a
// preregistered client, a grant and an unused refresh token.
class DomainSchema : public ::testing::Test {
 protected:
  // Runs the full migration chain once for the suite; tests then work on copies of the resulting
  // file. A failed migration throws, since no test could mean anything without the seed.
  static void SetUpTestSuite() {
    seeded_ = new TempDir();
    if (!domain::run_domain_migrations(seeded_->path())) throw std::runtime_error("gate failed");
    // The order follows the guards and references. A brisko document goes the opposite way to a
    // workbook: d1 starts at version 0 with no pointer, then gets its file, then moves pointer and
    // version to 1 in one UPDATE. The token comes before the client and the grant that name it,
    // and the grant before its refresh row. Many cases rely on these ids and versions, so a change
    // here can alter why a statement is refused.
    exec_or_throw(
        domain::StorageLayout::under(seeded_->path()).domain_db,
        new_workbook("w1", "Plan") +
            "INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms, doc_format)"
            " VALUES ('d1', 'Notes', 1, 1, 'brisko-docx');" +
            docx_row("x1", "d1", 1) +
            "UPDATE documents SET latest_complete_docx_id = 'x1', content_version = 1"
            " WHERE id = 'd1';"
            "INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms)"
            " VALUES ('c1', 'Canvas', 1, 1);"
            "INSERT INTO knowledge_libraries VALUES ('lib1', 'Library', 1, 1);"
            "INSERT INTO knowledge_documents VALUES ('k1', 'lib1', 'active', '" + kHash +
            "', 1, 1);"
            "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt,"
            " token_digest, state, created_at_ms) VALUES ('tok', 'T', 1, x'01', x'02', 'active', 1);"
            "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in,"
            " source_client_id, preregistered_state) VALUES"
            " ('pre1', 'preregistered', 'Pre', 1, 0, 'tok', 'pending_callback');"
            "INSERT INTO oauth_client_redirects VALUES ('pre1', 0, 'https://example.com/cb');"
            "INSERT INTO oauth_grants VALUES"
            " ('g1', 'tok', 1, 'pre1', 'iss', 'mcp', 'res', 'active', 1, 1);"
            "INSERT INTO oauth_refresh_lineage VALUES (randomblob(32), 'g1', 0, 100);");
  }
  static void TearDownTestSuite() {
    delete seeded_;
    seeded_ = nullptr;
  }

  // Also called by hand between refusal cases, so it must cope with a database that is already
  // open. Resetting the connection first closes the old file and discards a transaction that a
  // case left open. The old copy must then be removed, because copy_file fails when the target
  // exists; on the first call there is nothing to remove, which is no error.
  void SetUp() override {
    db_.reset();
    path_ = copy_.path() / "domain.sqlite";
    fs::remove(path_);
    fs::copy_file(domain::StorageLayout::under(seeded_->path()).domain_db, path_);
    db_.emplace(open_db(path_));
  }

  // Valid only after SetUp has filled the optional.
  sqlite::Connection& db() { return *db_; }
  // For statements that must succeed. It returns void because the fatal assertion needs that, and
  // a failure leaves only this helper: the calling test goes on with its next line.
  void run(const std::string& sql) {
    auto done = db().exec(sql);
    ASSERT_TRUE(done) << done.error().message << "\n" << sql;
  }
  // Reads through the same connection that made the changes, so it also sees work not yet
  // committed.
  std::int64_t count(const std::string& sql) { return query_int(db(), sql); }

  static TempDir* seeded_;
  // Declared before the connection and so destroyed after it: the database is closed before its
  // directory goes away.
  TempDir copy_;
  fs::path path_;
  std::optional<sqlite::Connection> db_;
};

TempDir* DomainSchema::seeded_ = nullptr;

// One case of the table. The two plain pointers refer to string literals, while setup and
// statement own their text because many are put together at run time.
struct Refusal {
  const char* name;
  // Must succeed. A file row for a workbook not yet inserted needs an open
  // transaction: its reference is checked at commit.
  std::string setup;
  std::string statement;  // must be refused
  const char* message;    // contained in the refusal's text
};

// Inside a guard's group the cases follow the order of its checks, and each breaks one rule while
// meeting those checked before it. For example, WorkbookStartsBelowOne supplies a complete file,
// so that version 0 is what gets refused. VersionWithoutFile raises the version to 2 while the
// pointer still names the file of version 1, and VersionJumps supplies a matching file for version
// 3, so that only the step from 1 to 3 is wrong.
std::vector<Refusal> refusals() {
  // A setup that begins a transaction leaves it open, and the next SetUp discards it. In
  // XlsxOrphanAtCommit the insert itself succeeds and COMMIT is the refused statement; DocxOrphan
  // has no open transaction, so its insert is refused. Limits are probed one step outside:
  // 67108865 bytes is 64 * 1024 * 1024 + 1, and the host name has 254 characters. The lifecycle
  // tests below accept 67108864 and 253.
  return {
      // workbooks: insert guard, in check order
      {"WorkbookStartsBelowOne", "BEGIN;" + xlsx_row("f2", "w2", 1, "complete"),
       "INSERT INTO workbooks VALUES ('w2', 'B', 'brisko-xlsx', 0, 'f2', 1, 1)",
       "a new workbook must start at version 1 or later"},
      {"WorkbookWithoutPointer", "",
       "INSERT INTO workbooks VALUES ('w2', 'B', 'brisko-xlsx', 1, NULL, 1, 1)",
       "a new workbook requires a complete xlsx pointer"},
      {"WorkbookPointsAtPendingFile", "BEGIN;" + xlsx_row("f2", "w2", 1, "pending"),
       "INSERT INTO workbooks VALUES ('w2', 'B', 'brisko-xlsx', 1, 'f2', 1, 1)",
       "a new workbook pointer must reference its own complete xlsx at that version"},
      {"WorkbookPointsAtAnotherWorkbooksFile", "",
       "INSERT INTO workbooks VALUES ('w2', 'B', 'brisko-xlsx', 1, 'f-w1', 1, 1)",
       "a new workbook pointer must reference its own complete xlsx at that version"},
      // workbooks: update guard, in check order
      {"PointerCleared", "", "UPDATE workbooks SET latest_complete_xlsx_id = NULL",
       "a workbook must always keep a complete xlsx pointer"},
      {"VersionZero", "", "UPDATE workbooks SET workbook_version = 0",
       "a workbook version must be 1 or later"},
      {"VersionWithoutFile", "", "UPDATE workbooks SET workbook_version = 2",
       "latest xlsx must be complete, same workbook, version-consistent"},
      {"VersionJumps", xlsx_row("f3", "w1", 3, "complete"),
       "UPDATE workbooks SET workbook_version = 3, latest_complete_xlsx_id = 'f3'",
       "workbook_version must advance by exactly 1"},
      {"EngineChange", "", "UPDATE workbooks SET engine = 'quillet'",
       "engine is brisko-xlsx in V14 and cannot change"},
      {"NameNotTrimmedOnInsert", "BEGIN;" + xlsx_row("f2", "w2", 1, "complete"),
       "INSERT INTO workbooks VALUES ('w2', ' B', 'brisko-xlsx', 1, 'f2', 1, 1)",
       "display_name must be trimmed before storage"},
      {"NameNotTrimmedOnRename", "", "UPDATE workbooks SET display_name = 'Plan '",
       "display_name must be trimmed before storage"},
      {"NameTakenAfterTrim", "BEGIN;" + xlsx_row("f2", "w2", 1, "complete"),
       "INSERT INTO workbooks VALUES ('w2', 'Plan', 'brisko-xlsx', 1, 'f2', 1, 1)",
       "UNIQUE constraint failed"},
      // workbook files
      {"DeleteReferencedXlsx", "", "DELETE FROM workbook_xlsx_files WHERE id = 'f-w1'",
       "cannot delete a referenced complete xlsx file"},
      {"UpdateReferencedXlsx", "", "UPDATE workbook_xlsx_files SET byte_length = 11",
       "a referenced complete xlsx file is immutable"},
      {"XlsxPathWithBackslash", "",
       xlsx_row("f2", "w1", 2, "pending", "integrations\\sheets\\brisko\\w1\\v2-f2.xlsx"),
       "CHECK constraint failed"},
      {"XlsxPathOtherVersion", "",
       xlsx_row("f2", "w1", 2, "pending", "integrations/sheets/brisko/w1/v3-f2.xlsx"),
       "CHECK constraint failed"},
      {"XlsxVersionZero", "", xlsx_row("f0", "w1", 0, "pending"), "CHECK constraint failed"},
      {"XlsxIdWithDot", "", xlsx_row("f.2", "w1", 2, "pending"), "CHECK constraint failed"},
      {"XlsxSecondCompleteAtVersion", "", xlsx_row("f9", "w1", 1, "complete"),
       "UNIQUE constraint failed"},
      {"XlsxOrphanAtCommit", "BEGIN;" + xlsx_row("f9", "nobody", 1, "complete"), "COMMIT",
       "FOREIGN KEY constraint failed"},
      // documents
      {"BriskoDocStartsAboveZero", "",
       "INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms, content_version,"
       " doc_format) VALUES ('d2', 'D', 1, 1, 1, 'brisko-docx')",
       "brisko null pointer implies content_version 0"},
      {"BriskoDocStartsWithPointer", "",
       "INSERT INTO documents (id, display_name, created_at_ms, updated_at_ms, doc_format,"
       " latest_complete_docx_id) VALUES ('d2', 'D', 1, 1, 'brisko-docx', 'x1')",
       "latest docx must be complete, same document, version-consistent"},
      {"BriskoDocPointerCleared", "",
       "UPDATE documents SET latest_complete_docx_id = NULL WHERE id = 'd1'",
       "brisko null pointer implies content_version 0"},
      {"BriskoDocVersionJumps", docx_row("x3", "d1", 3),
       "UPDATE documents SET content_version = 3, latest_complete_docx_id = 'x3' WHERE id = 'd1'",
       "content_version must advance by exactly 1"},
      {"DocFormatChange", "", "UPDATE documents SET doc_format = 'brisko-docx' WHERE id = 'c1'",
       "doc_format is immutable"},
      {"DeleteReferencedDocx", "", "DELETE FROM document_docx_files WHERE id = 'x1'",
       "cannot delete a referenced complete docx file"},
      {"UpdateReferencedDocx", "", "UPDATE document_docx_files SET byte_length = 11",
       "a referenced complete docx file is immutable"},
      {"DocxOverSizeLimit", "", docx_row("x2", "d1", 2, 67108865), "CHECK constraint failed"},
      {"DocxOrphan", "", docx_row("x2", "nobody", 1), "FOREIGN KEY constraint failed"},
      {"LegacySnapshotPointer", "",
       "UPDATE documents SET latest_complete_snapshot_id = 'nope' WHERE id = 'c1'",
       "latest document snapshot must be complete and belong to document"},
      // viewer nonces
      {"NonceDigestLength", "",
       "INSERT INTO browser_nonces VALUES (randomblob(31), 'sheets', 'w1', 9, NULL)",
       "CHECK constraint failed"},
      {"NonceUnknownApp", "",
       "INSERT INTO browser_nonces VALUES (randomblob(32), 'mail', 'w1', 9, NULL)",
       "CHECK constraint failed"},
      // tokens and OAuth
      {"SecondUnusedRefresh", "",
       "INSERT INTO oauth_refresh_lineage VALUES (randomblob(32), 'g1', 0, 100)",
       "UNIQUE constraint failed"},
      {"DeleteTokenOfPreregisteredClient", "", "DELETE FROM client_tokens WHERE client_id = 'tok'",
       "FOREIGN KEY constraint failed"},
      {"CimdWithSecretSalt", "",
       "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in,"
       " secret_salt) VALUES ('c9', 'cimd', 'C', 1, 0, x'01')",
       "CHECK constraint failed"},
      {"PreregisteredDigestWithoutSalt", "",
       "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in,"
       " preregistered_state, secret_digest, secret_digest_version, secret_generation) VALUES"
       " ('c9', 'preregistered', 'C', 1, 0, 'active', zeroblob(32), 1, 1)",
       "CHECK constraint failed"},
      {"PreregisteredWithoutState", "",
       "INSERT INTO oauth_clients (client_id, kind, display_name, approved_at_ms, built_in)"
       " VALUES ('c9', 'preregistered', 'C', 1, 0)",
       "CHECK constraint failed"},
      {"RevokedTokenWithoutTime", "",
       "INSERT INTO client_tokens (client_id, display_name, digest_version, digest_salt,"
       " token_digest, state, created_at_ms) VALUES ('t2', 'T', 1, x'01', x'02', 'revoked', 1)",
       "CHECK constraint failed"},
      // knowledge
      {"DigestUpperCase", "",
       "INSERT INTO knowledge_documents VALUES ('k2', 'lib1', 'active', '" +
           std::string(63, 'a') + "A', 1, 1)",
       "CHECK constraint failed"},
      {"DigestTooShort", "",
       "INSERT INTO knowledge_documents VALUES ('k2', 'lib1', 'active', '" +
           std::string(63, 'a') + "', 1, 1)",
       "CHECK constraint failed"},
      {"SameContentTwiceLive", "",
       "INSERT INTO knowledge_documents VALUES ('k2', 'lib1', 'pending', '" + kHash + "', 1, 1)",
       "UNIQUE constraint failed"},
      {"IngestRowDeleting", "",
       "INSERT INTO knowledge_ingest_journal (doc_id, operation, status, failure_category, attempt_count, "
       "created_at_ms, updated_at_ms) VALUES ('k1', 'ingest', 'deleting', NULL, 0, 1, 1)",
       "CHECK constraint failed"},
      {"GrantBasenameWithSlash", "",
       "INSERT INTO knowledge_file_grants VALUES ('g', zeroblob(32), 'lib1', 'a/b.pdf', 9, NULL, 1)",
       "CHECK constraint failed"},
      {"GrantBasenameWithDots", "",
       "INSERT INTO knowledge_file_grants VALUES ('g', zeroblob(32), 'lib1', 'a..pdf', 9, NULL, 1)",
       "CHECK constraint failed"},
      {"DeleteLibraryWithDocuments", "", "DELETE FROM knowledge_libraries",
       "FOREIGN KEY constraint failed"},
      // settings row
      {"SecondSettingsRow", "",
       "INSERT INTO runtime_settings (singleton, updated_at_ms) VALUES (2, 0)",
       "CHECK constraint failed"},
      {"HostnameStartsWithHyphen", "",
       "UPDATE runtime_settings SET tunnel_named_hostname = '-a.example.com'",
       "CHECK constraint failed"},
      {"HostnameDoubleDot", "",
       "UPDATE runtime_settings SET tunnel_named_hostname = 'a..example.com'",
       "CHECK constraint failed"},
      {"HostnameUnderscore", "",
       "UPDATE runtime_settings SET tunnel_named_hostname = 'a_b.example.com'",
       "CHECK constraint failed"},
      {"HostnameTooLong", "",
       "UPDATE runtime_settings SET tunnel_named_hostname = '" + std::string(254, 'a') + "'",
       "CHECK constraint failed"},
      {"HostnameHyphenBeforeDot", "",
       "UPDATE runtime_settings SET tunnel_named_hostname = 'a-.example.com'",
       "CHECK constraint failed"},
      {"TunnelSecretDigestLength", "",
       "UPDATE runtime_settings SET tunnel_secret_digest = randomblob(31)",
       "CHECK constraint failed"},
      {"OnboardingStateUnknown", "", "UPDATE runtime_settings SET onboarding_state = 'done'",
       "CHECK constraint failed"},
  };
}

TEST_F(DomainSchema, EveryRuleRefusesWithItsMessage) {
  for (const Refusal& r : refusals()) {
    // Adds the case name to failure messages, which would otherwise all point to the same lines of
    // this loop.
    SCOPED_TRACE(r.name);
    SetUp();  // a fresh copy per case
    if (!r.setup.empty()) run(r.setup);
    auto refused = db().exec(r.statement);
    // A statement that is wrongly accepted ends the whole test, because there is no error to read;
    // a wrong message is only recorded and the loop continues.
    ASSERT_FALSE(refused) << r.statement;
    // Matching on the text shows that the intended rule refused the statement. For CHECK and
    // UNIQUE failures it shows only the kind of constraint.
    EXPECT_THAT(refused.error().message, HasSubstr(r.message));
  }
}

// The counterpart to the refusals. The steps build on one another: w1 goes from version 1 to 2,
// which frees its first file for deletion, and is then removed with rows still attached.
TEST_F(DomainSchema, WorkbookLifecycleThatTheRulesAllow) {
  // Two names that differ only in letter case live side by side.
  run(new_workbook("w2", "plan"));
  // Saving a version: next file complete, then pointer and version up by one.
  run("BEGIN;" + xlsx_row("f2", "w1", 2, "complete") +
      "UPDATE workbooks SET workbook_version = 2, latest_complete_xlsx_id = 'f2' WHERE id = 'w1';"
      "COMMIT;");
  // A superseded complete file may go.
  run("DELETE FROM workbook_xlsx_files WHERE id = 'f-w1'");
  // Two rows at version 3 may coexist because neither is complete; a second complete file at one
  // version is refused. They may also run ahead of the workbook, which is still at 2.
  run(xlsx_row("p3", "w1", 3, "pending") + xlsx_row("r3", "w1", 3, "rejected"));
  // The 'docs' nonce uses the workbook's id under another app, to show that the later delete
  // matches on both.
  run("INSERT INTO operations VALUES ('o1', NULL, 'w1', 'mcp', 1, 2, 'committed', 1, NULL, NULL,"
      " 1, 2);"
      "INSERT INTO recent_workbooks VALUES ('w1', 5);"
      "INSERT INTO browser_nonces VALUES (randomblob(32), 'sheets', 'w1', 9, NULL),"
      " (randomblob(32), 'docs', 'w1', 9, NULL);");
  // Deleting the workbook takes its files, operations, recent row and
  // viewer links with it.
  run("DELETE FROM workbooks WHERE id = 'w1'");
  // Covers f2, p3 and r3. File f2 was the one the workbook pointed to, so a direct delete would
  // have been refused; it can go only along with its workbook.
  EXPECT_EQ(count("SELECT count(*) FROM workbook_xlsx_files WHERE workbook_id = 'w1'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM operations"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM recent_workbooks"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM browser_nonces WHERE app = 'sheets'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM browser_nonces WHERE app = 'docs'"), 1);
  // The one left is w2, so the delete did not reach beyond w1.
  EXPECT_EQ(count("SELECT count(*) FROM workbooks"), 1);
}

TEST_F(DomainSchema, DocumentLifecycleThatTheRulesAllow) {
  // The canvas document may jump from 0 to 7 and then fall back to 2. Advancing by exactly one is
  // a rule for brisko documents.
  run("UPDATE documents SET content_version = 7 WHERE id = 'c1'");
  run("UPDATE documents SET content_version = 2 WHERE id = 'c1'");
  // Exactly 64 * 1024 * 1024 bytes is still allowed. The file row must come before the UPDATE,
  // which needs a complete file of this document at version 2 to point to.
  run(docx_row("x2", "d1", 2, 67108864) +
      "UPDATE documents SET content_version = 2, latest_complete_docx_id = 'x2' WHERE id = 'd1';");
  // Refused while d1 pointed to x1, allowed now that the pointer has moved to x2.
  run("DELETE FROM document_docx_files WHERE id = 'x1'");
  run("INSERT INTO browser_nonces VALUES (randomblob(32), 'docs', 'd1', 9, NULL),"
      " (randomblob(32), 'slides', 'd1', 9, 1);");
  run("DELETE FROM documents WHERE id = 'd1'");
  // The current file x2 goes with its document, although deleting it alone is refused while it is
  // referenced.
  EXPECT_EQ(count("SELECT count(*) FROM document_docx_files"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM browser_nonces WHERE app = 'docs'"), 0);
  // Same id, different app: deleting a document clears only its 'docs' nonces.
  EXPECT_EQ(count("SELECT count(*) FROM browser_nonces WHERE app = 'slides'"), 1);
}

TEST_F(DomainSchema, CascadesAndPartialUniqueness) {
  // A used refresh row may sit beside the unused one.
  run("INSERT INTO oauth_refresh_lineage VALUES (randomblob(32), 'g1', 1, 100)");
  // Takes both refresh rows, the seeded unused one and the used one just added. The grant goes
  // before the client it names.
  run("DELETE FROM oauth_grants WHERE grant_id = 'g1'");
  EXPECT_EQ(count("SELECT count(*) FROM oauth_refresh_lineage"), 0);
  run("DELETE FROM oauth_clients WHERE client_id = 'pre1'");
  // Filtered by client because the migrations seed built-in clients whose redirects stay in this
  // table.
  EXPECT_EQ(count("SELECT count(*) FROM oauth_client_redirects WHERE client_id = 'pre1'"), 0);
  // The same content again, once the first copy is being deleted.
  run("UPDATE knowledge_documents SET status = 'deleting' WHERE doc_id = 'k1';"
      "INSERT INTO knowledge_documents VALUES ('k2', 'lib1', 'pending', '" + kHash + "', 1, 1);");
  // Names its columns, and ends before the value list so that two rows can share it.
  const std::string journal_row =
      "INSERT INTO knowledge_ingest_journal (doc_id, operation, status, failure_category, attempt_count, "
      "created_at_ms, updated_at_ms) VALUES ";
  // One document may have a journal row for each operation. The status 'deleting' is accepted here
  // with 'delete', while the refusal table shows it refused with 'ingest'.
  run(journal_row + "('k2', 'ingest', 'pending', NULL, 0, 1, 1);" + journal_row +
      "('k2', 'delete', 'deleting', NULL, 0, 1, 1);");
  // Only k2 had journal rows, so an empty table proves the cascade even though k1 is still
  // present.
  run("DELETE FROM knowledge_documents WHERE doc_id = 'k2'");
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_ingest_journal"), 0);
  // A library without documents goes, taking its file grants.
  run("INSERT INTO knowledge_libraries VALUES ('lib2', 'Other', 1, 1);"
      "INSERT INTO knowledge_file_grants VALUES ('g', zeroblob(32), 'lib2', 'a.pdf', 9, NULL, 1);"
      "DELETE FROM knowledge_libraries WHERE id = 'lib2';");
  EXPECT_EQ(count("SELECT count(*) FROM knowledge_file_grants"), 0);
  // The longest name allowed; one more character is refused above.
  run("UPDATE runtime_settings SET tunnel_named_hostname = '" + std::string(253, 'a') + "'");
  // Capitals, digits and a hyphen inside a label are accepted, so the host name check is not
  // simply lower-case letters and dots.
  run("UPDATE runtime_settings SET tunnel_named_hostname = 'Tunnel-1.Example.com'");
}

}  // namespace
}  // namespace ombrix::app
