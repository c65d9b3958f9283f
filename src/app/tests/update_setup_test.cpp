/*
 * Checks that the store keeps a dismissed update version in the runtime_settings row of the domain
 * database, which it finds through the path in the RuntimeOwner's fields. The fixture migrates a
 * database in a temporary folder and hands its path to the owner before each test. Tests write
 * through the store and read the row back with their own SQL, so that both sides are checked. With
 * no path or no file, reads give nullopt and writes report false.
 */
#include "app/update_setup.h"

#include <gtest/gtest.h>

#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using test_support::TempDir;

class DismissedVersionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(domain::run_domain_migrations(root_.path()));
    owner_->with_fields([&](RuntimeOwner::Fields& f) { f.domain_db_path = db(); });
  }
  fs::path db() const { return domain::StorageLayout::under(root_.path()).domain_db; }
  std::string stored() {
    auto connection = open_db(db());
    // The coalesce makes SQL NULL visible as '<null>', so a cleared value cannot be confused with
    // a stored empty text. With no row at all, at(0) throws.
    return query_texts(connection, "SELECT coalesce(update_dismissed_version, '<null>') FROM runtime_settings").at(0);
  }

  TempDir root_;
  std::shared_ptr<RuntimeOwner> owner_ = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));
  SettingsDismissedVersionStore store_{owner_};
};

TEST_F(DismissedVersionStore, WritesTheExactTextStampsTheRowAndClears) {
  EXPECT_EQ(store_.read_dismissed_version(), std::nullopt);
  ASSERT_TRUE(store_.write_dismissed_version("v1.4.0-Beta "));
  EXPECT_EQ(stored(), "v1.4.0-Beta ");
  EXPECT_GT(query_int(db(), "SELECT updated_at_ms FROM runtime_settings"), 0);
  // A fresh store (a restart) reads what was written.
  EXPECT_EQ(SettingsDismissedVersionStore(owner_).read_dismissed_version(), "v1.4.0-Beta ");
  ASSERT_TRUE(store_.write_dismissed_version(std::nullopt));
  EXPECT_EQ(stored(), "<null>");
  // An empty text is a value of its own: it reads back as "" and not as nullopt.
  ASSERT_TRUE(store_.write_dismissed_version(""));
  EXPECT_EQ(store_.read_dismissed_version(), "");
}

TEST_F(DismissedVersionStore, WithoutADatabaseOrItsRowNothingIsReadOrWritten) {
  exec_or_throw(db(), "DELETE FROM runtime_settings");
  EXPECT_FALSE(store_.write_dismissed_version("1.0.0"));
  // A write only updates the existing row. With the row gone it reports false and does not insert
  // a new one.
  EXPECT_EQ(query_int(db(), "SELECT count(*) FROM runtime_settings"), 0);

  auto no_path = RuntimeOwner::create(*parse_socket_address("127.0.0.1:0"));
  SettingsDismissedVersionStore detached(no_path);
  EXPECT_EQ(detached.read_dismissed_version(), std::nullopt);
  EXPECT_FALSE(detached.write_dismissed_version("1.0.0"));

  const fs::path missing = root_.path() / "absent" / "domain.sqlite";
  no_path->with_fields([&](RuntimeOwner::Fields& f) { f.domain_db_path = missing; });
  EXPECT_FALSE(detached.write_dismissed_version("1.0.0"));
  EXPECT_EQ(detached.read_dismissed_version(), std::nullopt);
  // SQLite creates a missing file when opened with its default flags, so this makes sure that
  // neither the write nor the read left a new database behind.
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace ombrix::app
