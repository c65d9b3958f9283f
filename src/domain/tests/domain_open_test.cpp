// The one way every subsystem opens the domain database after the start-up
// gate: it refuses anything that is not already a database file, and a
// refusal leaves nothing behind for the next start to refuse as foreign.

#include "domain/domain_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "domain/storage_layout.h"
#include "domain/tests/unopenable_paths.h"
#include "test_support/temp_dir.h"

namespace ombrix::domain {
namespace {

TEST(OpenExistingConnection, RefusesAnythingButAnExistingFileAndCreatesNothing) {
  const test::UnopenablePaths paths;
  for (const test::UnopenablePath& c : paths.cases()) {
    SCOPED_TRACE(c.what);
    auto opened = open_existing_connection(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), DomainDbError::Io);
    // The log line says which file could not be opened.
    EXPECT_NE(opened.error().message.find(c.path.string()), std::string::npos) << opened.error().message;
  }
  paths.expect_nothing_created();
}

TEST(OpenExistingConnection, AMigratedDatabaseOpensWithForeignKeysAndTheBusyWait) {
  test_support::TempDir root;
  ASSERT_TRUE(run_domain_migrations(root.path()));
  auto opened = open_existing_connection(StorageLayout::under(root.path()).domain_db);
  ASSERT_TRUE(opened);
  for (const auto& [pragma, expected] : std::vector<std::pair<std::string, std::int64_t>>{
           {"PRAGMA foreign_keys", 1}, {"PRAGMA busy_timeout", sqlite::kDefaultBusyTimeout.count()}}) {
    auto query = opened->prepare(pragma);
    ASSERT_TRUE(query);
    auto row = query->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(query->column_int64(0), expected) << pragma;
  }
}

}  // namespace
}  // namespace ombrix::domain
