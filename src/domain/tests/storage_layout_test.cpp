/*
 * Runs the storage layout against real temporary folders and checks three things: the paths it
 * builds, the folders it prepares and the permissions its sweeps leave. The sweep test prepares
 * the root first, so the folders made there are already private and the counts cover just the
 * entries it adds. The refusal tests put something in the way beforehand, then check both the
 * error and what is left on disk.
 */
#include "domain/storage_layout.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/temp_dir.h"

namespace ombrix::domain {
namespace {

namespace fs = std::filesystem;

TEST(StorageLayout, PathsBelowTheRoot) {
  const StorageLayout layout = StorageLayout::under("/r");
  EXPECT_EQ(layout.root, fs::path("/r"));
  EXPECT_EQ(layout.domain_db, fs::path("/r/domain/domain.sqlite"));
  EXPECT_EQ(layout.diagnostics_db, fs::path("/r/domain/diagnostics.sqlite"));
  EXPECT_EQ(layout.spreadsheet_snapshots_dir, fs::path("/r/integrations/spreadsheet/snapshots"));
  EXPECT_EQ(layout.docs_store_dir, fs::path("/r/integrations/docs/brisko"));
  EXPECT_EQ(layout.legacy_spreadsheet_db, fs::path("/r/integrations/spreadsheet/domain.sqlite"));
  EXPECT_EQ(runtime_log_folder("/r"), fs::path("/r/domain/logs"));
}

TEST(StorageLayout, FreshRootGetsItsFoldersAndASecondRunChangesNothing) {
  test_support::TempDir temp;
  // The root itself does not exist yet, so this run also covers creating it.
  const StorageLayout layout = StorageLayout::under(temp.path() / "root");
  ASSERT_TRUE(prepare_storage_folders(layout).ok());
  EXPECT_TRUE(fs::is_directory(layout.domain_dir));
  EXPECT_TRUE(fs::is_directory(layout.spreadsheet_snapshots_dir));
  EXPECT_TRUE(fs::is_directory(layout.docs_store_dir));
  // mkdir now reports EEXIST for each folder, which counts as success as long as a folder is
  // there.
  EXPECT_TRUE(prepare_storage_folders(layout).ok());
}

// A folder of many entries (one per stored document) is made private at
// once, which keeps its entries from others, and its entries are made
// private by the later sweep of that folder alone.
TEST(StorageLayout, ADeferredFolderIsMadePrivateAndItsEntriesAreLeftToItsOwnSweep) {
  test_support::TempDir temp;
  const StorageLayout layout = StorageLayout::under(temp.path() / "root");
  ASSERT_TRUE(prepare_storage_folders(layout).ok());
  const fs::path staging = layout.root / "knowledge" / "staging";
  const fs::path staged = staging / "doc-1";
  const fs::path other = layout.root / "knowledge" / "notes.json";
  fs::create_directories(staging);
  std::ofstream(staged) << "copy";
  std::ofstream(other) << "{}";
  // Set explicitly, since the modes at creation depend on the umask.
  for (const auto& path : {staging, staged, other}) fs::permissions(path, fs::perms(0755));
  // Already private, so the sweep passes through this folder without counting it.
  fs::permissions(layout.root / "knowledge", fs::perms(0700));
  auto mode = [](const fs::path& path) { return static_cast<unsigned>(fs::status(path).permissions()) & 0777; };

  // The sweep clears the bits of `staging` and then stops the iterator from descending, which is
  // why `staged` keeps 0755.
  const DataRootSweep first = sweep_data_root(layout, {staging});
  EXPECT_EQ(mode(staging), 0700u);
  EXPECT_EQ(mode(other), 0700u);
  EXPECT_EQ(mode(staged), 0755u);
  // The two are `staging` and `notes.json`.
  EXPECT_EQ(first.made_private, 2u);

  const DataRootSweep later = sweep_deferred_folder(layout, staging);
  EXPECT_EQ(mode(staged), 0700u);
  // Just `staged`: the sweep looks at entries below the folder, not at the folder itself.
  EXPECT_EQ(later.made_private, 1u);
  EXPECT_EQ(sweep_deferred_folder(layout, layout.root / "missing").made_private, 0u);
}

TEST(StorageLayout, AnythingAtTheLegacyLocationRefusesAndIsLeftAlone) {
  // A file and a folder must both refuse, because the check asks whether anything exists there,
  // not what it is.
  for (bool as_folder : {false, true}) {
    test_support::TempDir temp;
    const StorageLayout layout = StorageLayout::under(temp.path());
    fs::create_directories(layout.legacy_spreadsheet_db.parent_path());
    if (as_folder) {
      fs::create_directory(layout.legacy_spreadsheet_db);
    } else {
      std::ofstream(layout.legacy_spreadsheet_db) << "old";
    }
    auto refused = prepare_storage_folders(layout);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), StorageFolderError::LegacySchema);
    // The check for the older database comes before any folder is created.
    EXPECT_FALSE(fs::exists(layout.domain_dir));
    // Its parent is also the parent of the older database and was made above, so only the last
    // folder can show that nothing was created.
    EXPECT_FALSE(fs::exists(layout.spreadsheet_snapshots_dir));
    if (!as_folder) {
      std::ifstream in(layout.legacy_spreadsheet_db);
      std::string content;
      in >> content;
      EXPECT_EQ(content, "old");
    }
  }
}

// mkdir fails with EEXIST, which is tolerated at first; the lstat that follows finds a regular
// file and turns it into Io.
TEST(StorageLayout, AFileInTheWayOfAFolderIsAnIoFailure) {
  test_support::TempDir temp;
  const StorageLayout layout = StorageLayout::under(temp.path());
  fs::create_directories(layout.spreadsheet_snapshots_dir.parent_path());
  std::ofstream(layout.spreadsheet_snapshots_dir) << "x";
  auto refused = prepare_storage_folders(layout);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), StorageFolderError::Io);
  // The domain folder comes before the snapshot folder in the creation order, and a failure rolls
  // nothing back.
  EXPECT_TRUE(fs::is_directory(layout.domain_dir));  // created before the failure, kept
}

}  // namespace
}  // namespace ombrix::domain
