/*
 * Checks how a stored XLSX version goes from pending to complete and how the workbook's version
 * and latest-file pointer move with it. Fixture tests start from wb1 at version 1 with the
 * complete file f-wb1. A file is either inserted as pending and completed later or inserted
 * complete in one step; both ways name the version the caller believes the workbook is at. After a
 * refusal the tests read rows and versions back to show what stayed put, and the sweep test
 * follows the leftovers onto disk.
 */
#include "spreadsheet_host/xlsx_authority.h"

#include <gtest/gtest.h>

#include <fstream>

#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

using test::count;
using test::register_workbook;

// The digest is taken from the id, not from file contents, so different ids get different digests
// and no bytes need to exist.
NewXlsxFile file_at(const std::string& workbook_id, const std::string& id, std::int64_t version,
                    std::int64_t now = 2000) {
  return NewXlsxFile{workbook_id, id, blake3_hex(id), "save", 10, version, now};
}

class XlsxAuthorityTest : public ::testing::Test {
 protected:
  void SetUp() override { register_workbook(store, root.path(), "wb1", "Budget"); }
  std::int64_t version() { return store.load_workbook_row("wb1").value().workbook_version; }
  // Folds a missing row into the word "gone", so one comparison covers both a state and an
  // absence.
  std::string state_of(const std::string& id) {
    auto rows = domain::test::query_texts(store.connection(),
                                       "SELECT state FROM workbook_xlsx_files WHERE id = '" + id + "'");
    return rows.empty() ? "gone" : rows.front();
  }

  // Order matters: the store's initializer reads root, and the authority's reads both. All three
  // exist before SetUp registers wb1.
  test::TempRoot root;
  WorkbookStore store = test::open_store(root.path());
  XlsxAuthority authority{root.path(), store};
};

TEST(XlsxRelativePathTest, PlainDecimalVersion) {
  // The version is written without padding, so file names do not sort by version: v12 comes before
  // v2 as text. The result is relative; workbook_store_path joins it to the data root.
  EXPECT_EQ(xlsx_relative_path("wb1", "f-1", 12), "integrations/sheets/brisko/wb1/v12-f-1.xlsx");
  EXPECT_EQ(xlsx_relative_path("wb1", "f-1", 1), "integrations/sheets/brisko/wb1/v1-f-1.xlsx");
  EXPECT_EQ(workbook_store_path("/data", "integrations/sheets/brisko/wb1/v1-f.xlsx"),
            std::filesystem::path("/data/integrations/sheets/brisko/wb1/v1-f.xlsx"));
}

TEST_F(XlsxAuthorityTest, FileIdsOutsideTheCharacterSetAreRefused) {
  // Exactly 64 characters is the longest id accepted; 65 is refused below, as are a dot, a slash
  // and a space. The id becomes part of the file name built by xlsx_relative_path.
  const std::string longest(64, 'a');
  EXPECT_TRUE(authority.insert_pending_xlsx_file(file_at("wb1", longest, 2)).ok());
  for (const std::string& id : {std::string(65, 'a'), std::string(), std::string("a.b"),
                               std::string("a/b"), std::string("a b")}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(authority.insert_pending_xlsx_file(file_at("wb1", id, 2)).error().kind,
              WorkbookErrorKind::Storage);
  }
  // An unknown workbook is a Storage error here, not NotFound, and leaves no row.
  EXPECT_EQ(authority.insert_pending_xlsx_file(file_at("ghost", "p1", 1)).error().kind,
            WorkbookErrorKind::Storage);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM workbook_xlsx_files WHERE workbook_id = 'ghost'"), 0);
}

TEST_F(XlsxAuthorityTest, CompletingMovesThePointerOnceAndOnlyFromTheExpectedVersion) {
  ASSERT_TRUE(authority.insert_pending_xlsx_file(file_at("wb1", "p2", 2)).ok());
  // The workbook is at version 1 and the caller expects 5. The conflict leaves the row pending, so
  // the same file can still be completed below with the right version.
  EXPECT_EQ(authority.complete_xlsx_file_and_advance(file_at("wb1", "p2", 2), 5).error().kind,
            WorkbookErrorKind::VersionConflict);
  EXPECT_EQ(state_of("p2"), "pending");
  EXPECT_EQ(version(), 1);

  // The time given at completion, 7000, becomes the workbook's update time, not the 2000 of the
  // pending insert.
  ASSERT_TRUE(authority.complete_xlsx_file_and_advance(file_at("wb1", "p2", 2, 7000), 1).ok());
  EXPECT_EQ(version(), 2);
  EXPECT_EQ(store.load_workbook_row("wb1").value().updated_at_ms, 7000);
  // Expecting 2 matches the workbook by now, so what refuses the repeat is the row no longer being
  // pending.
  EXPECT_EQ(authority.complete_xlsx_file_and_advance(file_at("wb1", "p2", 2), 2).error().kind,
            WorkbookErrorKind::FileNotPending);
  EXPECT_EQ(version(), 2);
}

TEST_F(XlsxAuthorityTest, ALateWriterAtTheSameVersionLeavesItsRowPendingForTheSweep) {
  ASSERT_TRUE(authority.insert_pending_xlsx_file(file_at("wb1", "late", 2)).ok());
  ASSERT_TRUE(authority.insert_complete_xlsx_and_advance(file_at("wb1", "first", 2), 1).ok());
  // Both files claim version 2 and "first" has taken it. The loser gets Storage rather than
  // VersionConflict, so a caller watching for conflicts alone would miss this race.
  auto completed = authority.complete_xlsx_file_and_advance(file_at("wb1", "late", 2), 1);
  ASSERT_FALSE(completed.ok());
  EXPECT_EQ(completed.error().kind, WorkbookErrorKind::Storage);
  EXPECT_EQ(state_of("late"), "pending");
  EXPECT_EQ(store.load_latest_complete_xlsx_id("wb1").value(), "first");

  const auto late_file = workbook_store_path(root.path(), xlsx_relative_path("wb1", "late", 2));
  // An ofstream creates no folders, so the path has to exist first. The temporary stream closes at
  // the end of its statement, which puts the bytes on disk before the sweep.
  std::filesystem::create_directories(late_file.parent_path());
  std::ofstream(late_file) << "bytes";
  ASSERT_TRUE(authority.insert_pending_xlsx_file(file_at("wb1", "never-written", 3)).ok());
  // Counts rows, not files: "late" has bytes and "never-written" has none, yet both are swept and
  // a missing file is no error. A second sweep finds 0.
  EXPECT_EQ(authority.sweep_unfinished_xlsx_files(posix_file_system(), "wb1").value(), 2);
  EXPECT_FALSE(std::filesystem::exists(late_file));
  EXPECT_EQ(state_of("late"), "gone");
  EXPECT_EQ(authority.sweep_unfinished_xlsx_files(posix_file_system(), "wb1").value(), 0);
}

TEST_F(XlsxAuthorityTest, SavingMustAdvanceByExactlyOne) {
  ASSERT_TRUE(authority.insert_complete_xlsx_and_advance(file_at("wb1", "s2", 2), 1).ok());
  ASSERT_TRUE(authority.insert_complete_xlsx_and_advance(file_at("wb1", "s3", 3), 2).ok());
  // The expected version 3 is right, but file version 5 skips 4. The next refusal is the reverse:
  // version 4 is the right step, but the caller expects 2.
  auto skipped = authority.insert_complete_xlsx_and_advance(file_at("wb1", "s5", 5), 3);
  ASSERT_FALSE(skipped.ok());
  EXPECT_NE(skipped.error().text.find("workbook_version must advance by exactly 1"), std::string::npos);
  EXPECT_EQ(state_of("s5"), "gone");
  EXPECT_EQ(authority.insert_complete_xlsx_and_advance(file_at("wb1", "s4", 4), 2).error().kind,
            WorkbookErrorKind::VersionConflict);
  EXPECT_EQ(state_of("s4"), "gone");

  ASSERT_TRUE(authority.insert_pending_xlsx_file(file_at("wb1", "pending4", 4)).ok());
  std::vector<std::string> ids;
  const auto rows = authority.list_complete_xlsx_files("wb1").value();
  for (const auto& row : rows) ids.push_back(row.id);
  // Highest version first, down to f-wb1 from registration; the pending file for version 4 is left
  // out.
  EXPECT_EQ(ids, (std::vector<std::string>{"s3", "s2", "f-wb1"}));
  const auto state = authority.load_workbook_xlsx_state("wb1").value();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->latest_complete_xlsx_id, "s3");
  EXPECT_EQ(state->workbook_version, 3);
  // An unknown workbook is a successful empty answer, not an error.
  EXPECT_FALSE(authority.load_workbook_xlsx_state("ghost").value());
}

TEST_F(XlsxAuthorityTest, CreatingWithATakenNameLeavesNeitherRow) {
  auto created = authority.insert_workbook_with_complete_xlsx("wb2", "Budget", file_at("", "c1", 1), 3000);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().kind, WorkbookErrorKind::Storage);
  // Still just wb1 and its file: the name clash undid the whole creation. The same two ids then
  // work with a free name, and the record carries the 3000 passed in, not the file's 2000.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM workbooks"), 1);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM workbook_xlsx_files"), 1);

  ASSERT_TRUE(authority.insert_workbook_with_complete_xlsx("wb2", "Other", file_at("", "c1", 1), 3000).ok());
  EXPECT_EQ(store.load_workbook_row("wb2").value(), (WorkbookRecord{"wb2", "Other", "brisko-xlsx", 1, 3000}));
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
