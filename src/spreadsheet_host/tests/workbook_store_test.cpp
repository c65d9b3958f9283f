/*
 * Runs a workbook store on a temporary root through listing, loading, renaming, deleting, write
 * checks and opening, and compares the answers with literal values. The fixture hands a test its
 * own root and store; rows are seeded with register_workbook or plain SQL, then read back through
 * the store or with count. Refusals are told apart by error kind and, where the kind is not
 * enough, by text. One test opens a second store on the same root to see writes cross connections,
 * and the last prepares its connection by hand because the open has to fail.
 */
#include "spreadsheet_host/workbook_store.h"

#include <gtest/gtest.h>

#include "spreadsheet_host/tests/sheets_test_support.h"

namespace ombrix::spreadsheet_host {
namespace {

using test::count;
using test::register_workbook;

class WorkbookStoreTest : public ::testing::Test {
 protected:
  // Must stay above the store: members are built in declaration order and the store's initializer
  // reads root.path(). At teardown the order reverses, so the store goes before the folder.
  test::TempRoot root;
  WorkbookStore store = test::open_store(root.path());
};

TEST_F(WorkbookStoreTest, ListsNewestFirstWithTiesByNameBytes) {
  ASSERT_TRUE(store.list_workbooks().value().empty());
  register_workbook(store, root.path(), "w1", "beta", 2000);
  // Same time as w1, so the name decides: 'A' is byte 0x41 and 'b' is 0x62, which puts w2 ahead of
  // w1 although it was registered later.
  register_workbook(store, root.path(), "w2", "Alpha", 2000);
  register_workbook(store, root.path(), "w3", "gamma", 3000);
  std::vector<std::string> ids;
  const auto listed = store.list_workbooks().value();
  for (const auto& record : listed) ids.push_back(record.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"w3", "w2", "w1"}));
  const auto loaded = store.load_workbook_row("w2").value();
  EXPECT_EQ(loaded, (WorkbookRecord{"w2", "Alpha", "brisko-xlsx", 1, 2000}));
  EXPECT_EQ(store.load_workbook_row("nope").error().kind, WorkbookErrorKind::NotFound);
  // A missing id is reported in three ways: NotFound from the row load, Storage from the display
  // name load, and a successful empty value from the file pointer load below. One check cannot
  // serve callers of all three.
  EXPECT_EQ(store.load_workbook_display_name("nope").error().kind, WorkbookErrorKind::Storage);
  EXPECT_EQ(store.load_latest_complete_xlsx_id("w1").value(), "f-w1");
  EXPECT_EQ(store.load_latest_complete_xlsx_id("nope").value(), std::nullopt);
  EXPECT_TRUE(store.count_workbooks_with_display_name("beta").value());
  // The name match respects case: "beta" is counted, "Beta" is not.
  EXPECT_FALSE(store.count_workbooks_with_display_name("Beta").value());
}

// The listing's reads are kept compiled between calls: each call still sees
// every write made since the last one, on this connection or another, and
// binds the workbook it is asked about; the listing with file pointers
// agrees with the pointers read one by one.
TEST_F(WorkbookStoreTest, RepeatedListingsSeeEveryWriteInBetween) {
  auto ids = [&] {
    std::vector<std::string> listed;
    const auto records = store.list_workbooks().value();
    for (const auto& record : records) listed.push_back(record.id);
    return listed;
  };
  register_workbook(store, root.path(), "w1", "Budget", 1000);
  register_workbook(store, root.path(), "w2", "Plan", 2000);
  ASSERT_EQ(ids(), (std::vector<std::string>{"w2", "w1"}));
  ASSERT_EQ(store.load_latest_complete_xlsx_id("w2").value(), "f-w2");

  // The rename also stamps its time: w1 goes from 1000 to 3000, passes w2 at 2000, and the order
  // flips from w2, w1 to w1, w2.
  ASSERT_TRUE(store.rename_workbook("w1", "Budget 2", 3000).ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"w1", "w2"}));
  // A second store on the same root writes over its own connection, after the first store has
  // already run its listing; w3 must still show up there.
  WorkbookStore other = test::open_store(root.path());
  register_workbook(other, root.path(), "w3", "Other", 4000);
  EXPECT_EQ(ids(), (std::vector<std::string>{"w3", "w1", "w2"}));
  // The id changes from one read to the next, so a binding left from the previous call would
  // return the wrong pointer; "nope" comes last, where a stale binding would give f-w1.
  const std::pair<const char*, std::optional<std::string>> pointers[] = {
      {"w2", "f-w2"}, {"w3", "f-w3"}, {"w1", "f-w1"}, {"nope", std::nullopt}};
  for (const auto& [id, pointer] : pointers) EXPECT_EQ(store.load_latest_complete_xlsx_id(id).value(), pointer) << id;
  std::vector<std::pair<std::string, bool>> with_files;
  const auto listed_with_files = store.list_workbooks_with_files().value();
  for (const auto& listed : listed_with_files) {
    with_files.emplace_back(listed.record.id, listed.has_complete_xlsx);
  }
  EXPECT_EQ(with_files, (std::vector<std::pair<std::string, bool>>{{"w3", true}, {"w1", true}, {"w2", true}}));
  EXPECT_EQ(store.list_workbooks_with_files().value().front().record, store.list_workbooks().value().front());
  ASSERT_TRUE(store.delete_workbook_rows("w1").ok());
  EXPECT_EQ(ids(), (std::vector<std::string>{"w3", "w2"}));
}

TEST_F(WorkbookStoreTest, RenameOutcomes) {
  register_workbook(store, root.path(), "w1", "Budget");
  register_workbook(store, root.path(), "w2", "Plan");
  struct Case {
    const char* id;
    const char* name;
    std::optional<WorkbookErrorKind> kind;
    std::string text;
  };
  // The cases share one store and run in order. Keeping its own name is no clash for w1, and the
  // second case leaves it as "BUDGET". A taken name is refused before the id is looked up, so
  // "missing" with "Plan" is Invalid while "missing" with "Free" is NotFound. A name of blanks
  // alone is Invalid, but a padded one comes back as Storage.
  const Case cases[] = {
      {"w1", "Budget", std::nullopt, ""},
      {"w1", "BUDGET", std::nullopt, ""},
      {"w1", "Plan", WorkbookErrorKind::Invalid, "workbook display name is not unique"},
      {"missing", "Plan", WorkbookErrorKind::Invalid, "workbook display name is not unique"},
      {"missing", "Free", WorkbookErrorKind::NotFound, ""},
      {"", "Free", WorkbookErrorKind::Invalid, "workbook identity is invalid"},
      {"w1", " \t", WorkbookErrorKind::Invalid, "workbook identity is invalid"},
      {"w1", " Padded ", WorkbookErrorKind::Storage, "display_name must be trimmed before storage"},
  };
  std::int64_t now = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " -> '" + c.name + "'");
    // The clock steps before the call, so the first case writes 5001 and the second 5002; the time
    // check below thus proves a write even where the name did not change.
    auto renamed = store.rename_workbook(c.id, c.name, ++now);
    if (!c.kind) {
      ASSERT_TRUE(renamed.ok()) << renamed.error().text;
      EXPECT_EQ(store.load_workbook_row(c.id).value().display_name, c.name);
      EXPECT_EQ(store.load_workbook_row(c.id).value().updated_at_ms, now);
      continue;
    }
    ASSERT_FALSE(renamed.ok());
    EXPECT_EQ(renamed.error().kind, *c.kind);
    EXPECT_NE(renamed.error().text.find(c.text), std::string::npos) << renamed.error().text;
  }
  // The name of the last accepted case; none of the refusals after it changed the row.
  EXPECT_EQ(store.load_workbook_row("w1").value().display_name, "BUDGET");
}

TEST_F(WorkbookStoreTest, DeleteRemovesEveryDependentRowInOneGo) {
  register_workbook(store, root.path(), "w1", "Budget");
  register_workbook(store, root.path(), "w2", "Plan");
  // Gives both workbooks one row in three more tables, so the delete has something to take and
  // something to leave in each.
  ASSERT_TRUE(store.connection()
                  .exec("INSERT INTO operations (operation_id, workbook_id, source, "
                        "expected_workbook_version, status, operation_count, created_at_ms) "
                        "VALUES ('op1', 'w1', 'user', 1, 'started', 1, 1), ('op2', 'w2', 'mcp', 1, 'started', 1, 1);"
                        "INSERT INTO recent_workbooks VALUES ('w1', 1), ('w2', 1);"
                        "INSERT INTO browser_nonces (nonce_digest, app, resource_id, expires_at) "
                        "VALUES (zeroblob(32), 'sheets', 'w1', 9), (randomblob(32), 'sheets', 'w2', 9);")
                  .ok());
  // Packs five row counts into one number, a decimal digit per table, which works while each count
  // stays below 10. Two rows everywhere read 22222; after the delete, 11121 would point at a
  // leftover in recent_workbooks.
  const std::string totals =
      "SELECT (SELECT COUNT(*) FROM workbooks) * 10000 + (SELECT COUNT(*) FROM workbook_xlsx_files) * 1000 + "
      "(SELECT COUNT(*) FROM operations) * 100 + (SELECT COUNT(*) FROM recent_workbooks) * 10 + "
      "(SELECT COUNT(*) FROM browser_nonces)";
  ASSERT_EQ(count(store, totals), 22222);

  EXPECT_EQ(store.delete_workbook_rows("missing").error().kind, WorkbookErrorKind::NotFound);
  EXPECT_EQ(count(store, totals), 22222);
  EXPECT_EQ(store.delete_workbook_rows("").error().text, "workbook identity is invalid");

  ASSERT_TRUE(store.delete_workbook_rows("w1").ok());
  EXPECT_EQ(count(store, totals), 11111);
  // The total tells how many rows are left, not whose; this shows the survivor is w2.
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM workbooks WHERE id = 'w2'"), 1);
}

TEST_F(WorkbookStoreTest, WriteCheckValidatesAndWritesNothing) {
  register_workbook(store, root.path(), "w1", "Budget");
  // The third value may be 0 but not negative, and a fourth value of 0 is refused. An unknown
  // workbook gets NotFound once its numbers pass.
  EXPECT_TRUE(store.check_operation_target({"op", "w1", 0, 1, WriteSource::User}).ok());
  EXPECT_EQ(store.check_operation_target({"op", "w1", -1, 1, WriteSource::User}).error().text,
            "operation metadata is invalid");
  EXPECT_EQ(store.check_operation_target({"op", "w1", 0, 0, WriteSource::Mcp}).error().text,
            "operation metadata is invalid");
  EXPECT_EQ(store.check_operation_target({"op", "nope", 3, 2, WriteSource::User}).error().kind,
            WorkbookErrorKind::NotFound);
  EXPECT_EQ(count(store, "SELECT COUNT(*) FROM operations"), 0);
  // A transaction left open by the check would make the next BEGIN on this connection fail.
  EXPECT_FALSE(store.connection().in_transaction());
}

TEST(WorkbookStoreOpenTest, RefusesAConnectionWithoutForeignKeys) {
  test::TempRoot root;
  auto connection = test::open_domain(root.path());
  // SQLite keeps this switch per connection and enforces no foreign keys while it is off, so it
  // has to be cleared on the very connection that is then moved into the store.
  ASSERT_TRUE(connection.exec("PRAGMA foreign_keys = OFF").ok());
  auto store = WorkbookStore::open(std::move(connection));
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().kind, WorkbookErrorKind::StoreUnavailable);
}

}  // namespace
}  // namespace ombrix::spreadsheet_host
