// The one way every subsystem opens the domain database after the start-up
// gate: it refuses anything that is not already a database file, and a
// refusal leaves nothing behind for the next start to refuse as foreign.

#include "domain/domain_db.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "domain/storage_layout.h"
#include "test_support/temp_dir.h"

namespace ombrix::domain {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  return names;
}

TEST(OpenExistingConnection, RefusesAnythingButAnExistingFileAndCreatesNothing) {
  test_support::TempDir root;
  const fs::path domain_dir = root.path() / "domain";
  fs::create_directories(domain_dir);
  fs::create_directory(domain_dir / "folder.sqlite");
  ASSERT_EQ(::mkfifo((domain_dir / "pipe.sqlite").c_str(), 0600), 0);

  struct Case {
    const char* what;
    fs::path path;
  };
  const std::vector<Case> cases = {
      {"a missing file in an existing folder", domain_dir / "domain.sqlite"},
      {"a missing folder", root.path() / "elsewhere" / "domain.sqlite"},
      {"a folder in place of the file", domain_dir / "folder.sqlite"},
      {"a pipe in place of the file", domain_dir / "pipe.sqlite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto opened = open_existing_connection(c.path);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), DomainDbError::Io);
    // The log line says which file could not be opened.
    EXPECT_NE(opened.error().message.find(c.path.string()), std::string::npos) << opened.error().message;
  }
  // Not even a journal beside them.
  EXPECT_EQ(names_in(domain_dir).size(), 2u);
  EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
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
