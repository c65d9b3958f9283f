/*
 * Exercises the folder operations behind an installation: verifying, publishing, repairing from a
 * backup, importing a package and copying an offline preset. New files are gathered in a staging
 * folder next to the installed one and take its place through renames, with the old folder parked
 * as a backup in between. The tests shape real folders under a temporary directory and use a
 * fault-injecting file system where a rename or write has to fail. What they check throughout is
 * that a failure leaves the old folder usable and no staging folder from a copy behind.
 */
#include "knowledge/runtime/model_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "knowledge/runtime/tests/runtime_test_support.h"

namespace ombrix::knowledge::runtime {
namespace {

using namespace test;

// embedding is a reference into catalog, so catalog must be declared before it, and a change to
// catalog.models is visible through it. No server is started here; the hub origin only fills the
// field.
struct ModelFilesFixture : ::testing::Test {
  TempDir dir;
  ModelCatalog catalog = tiny_catalog("https://127.0.0.1:9");
  const ModelDescriptor& embedding = catalog.descriptor(ModelKind::Embedding);
  std::filesystem::path models = dir.path() / "models";
  std::atomic<bool> cancel{false};
  std::vector<ModelReadiness> reports;
  ReadinessReporter reporter = [this](const ModelReadiness& r) { reports.push_back(r); };

  // Has to name the same folder that verify_model_cache derives from models and the embedding
  // descriptor.
  std::filesystem::path installed() const { return models / "embed"; }
};

TEST_F(ModelFilesFixture, CacheCheckNamesTheFirstFaultyFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
    std::optional<std::string> code;
  };
  // Two kinds of fault are told apart: a name that does not lead to a regular file is
  // missing_file, and a file with the wrong content is integrity_failed. Links are followed, and
  // names outside the model's list do not matter.
  const std::vector<Case> cases = {
      {"intact", [](const auto&) {}, std::nullopt},
      {"an extra file is ignored", [](const auto& f) { test_support::write_whole_file(f / "notes.txt", "x"); },
       std::nullopt},
      {"a file missing", [](const auto& f) { std::filesystem::remove(f / "tokenizer.json"); }, "missing_file"},
      {"a folder in place of a file",
       [](const auto& f) {
         std::filesystem::remove(f / "tokenizer.json");
         std::filesystem::create_directory(f / "tokenizer.json");
       },
       "missing_file"},
      {"a link to an intact file counts as the file",
       [](const auto& f) {
         // The moved file stays in the folder under a name the model does not list, so this case
         // also relies on extra files being ignored.
         std::filesystem::rename(f / "config.json", f / "elsewhere");
         std::filesystem::create_symlink(f / "elsewhere", f / "config.json");
       },
       std::nullopt},
      {"different bytes", [](const auto& f) { test_support::write_whole_file(f / "config.json", "{}"); },
       "integrity_failed"},
      {"no folder at all", [](const auto& f) { std::filesystem::remove_all(f); }, "missing_file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from a complete, correct folder, so its damage is the only fault.
    std::filesystem::remove_all(models);
    write_model_files(installed(), embedding);
    c.damage(installed());
    auto checked = verify_model_cache(models, embedding);
    if (!c.code) {
      EXPECT_TRUE(checked);
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().code, *c.code);
    }
  }
}

TEST_F(ModelFilesFixture, AFileWithoutAKnownDigestNeverVerifies) {
  write_model_files(installed(), embedding);
  // The file on disk stays correct. Verification fails only because there is nothing to compare it
  // with, and a missing digest must not count as a match.
  catalog.models[0].files[3].sha256.clear();
  auto checked = verify_model_cache(models, catalog.descriptor(ModelKind::Embedding));
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(), prep_error::cache_integrity_failed());
  EXPECT_FALSE(verify_folder_digests(installed(), catalog.descriptor(ModelKind::Embedding)));
}

TEST_F(ModelFilesFixture, PublicationSwapsThroughTheBackupAndKeepsTheOldFolderOnEveryFailure) {
  struct Case {
    const char* name;
    bool installed_before;
    int failing_rename;  // 0: none
    std::optional<ModelPrepError> error;
    bool new_folder_in_place;
  };
  // failing_rename counts the renames made while publishing. With a folder installed, rename 1
  // moves it to the backup and rename 2 moves the staging folder in. With nothing installed there
  // is no backup step, so moving the new folder in is already rename 1. That is why publish_failed
  // appears with 2 in one case and with 1 in the other.
  const std::vector<Case> cases = {
      {"first installation", false, 0, std::nullopt, true},
      {"replacement", true, 0, std::nullopt, true},
      {"old folder cannot be moved aside", true, 1, prep_error::publish_backup_failed(), false},
      {"new folder cannot be moved in", true, 2, prep_error::publish_failed(), false},
      {"new folder cannot be moved in, nothing installed", false, 1, prep_error::publish_failed(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models);
    if (c.installed_before) {
      std::filesystem::create_directories(installed());
      test_support::write_whole_file(installed() / "config.json", "old");
    }
    write_model_files(models / ".staging-embed", embedding);
    // The folder may not exist at this point. The last case then compares two snapshots of an
    // absent folder, which shows that a failed first installation creates nothing.
    const auto old = folder_snapshot(installed());
    FaultInjectingFileSystem fs(posix_file_system());
    if (c.failing_rename != 0) fs.fail_call(FsOperation::rename, c.failing_rename, EACCES);

    auto published = publish_model_folder(fs, models, embedding);

    // Turns the result into an optional error, so success and failure can be compared with the
    // table in one step.
    EXPECT_EQ(published ? std::nullopt : std::optional<ModelPrepError>(published.error()), c.error);
    // Holds for failures too: when the second rename fails, the old folder has to go back from the
    // backup to its place.
    EXPECT_FALSE(std::filesystem::exists(models / ".backup-embed"));
    if (c.new_folder_in_place) {
      EXPECT_TRUE(verify_model_cache(models, embedding));
      EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
    } else {
      EXPECT_EQ(folder_snapshot(installed()), old);
    }
  }
}

TEST_F(ModelFilesFixture, AStopBetweenTheTwoRenamesIsRepairedFromTheBackup) {
  // This is the state after the first rename only: the old folder sits in the backup and the
  // model's own folder is gone.
  write_model_files(models / ".backup-embed", embedding);
  restore_model_backup(posix_file_system(), models, "embed");
  EXPECT_TRUE(verify_model_cache(models, embedding));
  EXPECT_FALSE(std::filesystem::exists(models / ".backup-embed"));

  // With the folder present the backup is left alone.
  write_model_files(models / ".backup-embed", embedding);
  // Makes the two folders differ. If the backup were restored over the installed folder, the
  // verification below would fail.
  test_support::write_whole_file(models / ".backup-embed" / "config.json", "older");
  restore_model_backup(posix_file_system(), models, "embed");
  EXPECT_TRUE(verify_model_cache(models, embedding));
  EXPECT_TRUE(std::filesystem::exists(models / ".backup-embed"));
}

TEST_F(ModelFilesFixture, ImportTakesExactlyTheModelsFilesAndLeavesThePackageUntouched) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> shape;
    JobEnd end;
    std::string code;
  };
  // Only regular files directly in the package count, so subfolders and links are passed over. A
  // surplus or absent file makes the package invalid, whereas a listed file with the wrong size or
  // bytes is an integrity failure.
  const std::vector<Case> cases = {
      {"exact files", [](const auto&) {}, JobEnd::Installed, ""},
      {"a subfolder is ignored", [](const auto& p) { std::filesystem::create_directory(p / "extra"); },
       JobEnd::Installed, ""},
      {"a link is ignored",
       [](const auto& p) { std::filesystem::create_symlink(p / "config.json", p / "readme.md"); }, JobEnd::Installed,
       ""},
      {"an extra file", [](const auto& p) { test_support::write_whole_file(p / "readme.md", "hi"); }, JobEnd::Failed,
       "invalid_import_package"},
      {"a file missing", [](const auto& p) { std::filesystem::remove(p / "tokenizer_config.json"); }, JobEnd::Failed,
       "invalid_import_package"},
      {"a file of another size",
       [](const auto& p) { test_support::write_whole_file(p / "tokenizer.json", std::string(1 << 20, 'x')); },
       JobEnd::Failed, "import_integrity_failed"},
      {"a file with other bytes of the same size",
       [this](const auto& p) {
         // Keeping the size equal means that only the digest can reveal the change.
         test_support::write_whole_file(
             p / "config.json", std::string(tiny_content(ModelKind::Embedding, "config.json").size(), 'y'));
       },
       JobEnd::Failed, "import_integrity_failed"},
      {"not a folder",
       [](const auto& p) {
         std::filesystem::remove_all(p);
         test_support::write_whole_file(p, "file");
       },
       JobEnd::Failed, "invalid_import_package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(models);
    const auto package = dir.path() / "package";
    std::filesystem::remove_all(package);
    write_model_files(package, embedding);
    c.shape(package);
    // Taken after the case has shaped the package, so it shows what the import itself does to it,
    // including for packages it rejects.
    const auto package_before = folder_snapshot(package);
    // An old installation is present in every case. A successful import has to replace it, and a
    // failed one has to leave its content alone.
    std::filesystem::create_directories(installed());
    test_support::write_whole_file(installed() / "config.json", "old");
    reports.clear();

    const JobOutcome outcome = import_model_package(posix_file_system(), package, models, embedding, cancel, reporter);

    EXPECT_EQ(outcome.end, c.end);
    EXPECT_EQ(outcome.error.code, c.code);
    EXPECT_EQ(folder_snapshot(package), package_before);
    EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
    if (c.end == JobEnd::Installed) {
      EXPECT_TRUE(verify_model_cache(models, embedding));
      EXPECT_EQ(reports.back().tag, ModelReadiness::Tag::Installed);
    } else {
      EXPECT_EQ(test_support::read_whole_file(installed() / "config.json"), "old");
      EXPECT_EQ(reports.back().tag, ModelReadiness::Tag::Failed);
    }
  }
}

TEST_F(ModelFilesFixture, ImportCancelledBeforePublicationInstallsNothing) {
  const auto package = dir.path() / "package";
  write_model_files(package, embedding);
  int verified = 0;
  const JobOutcome outcome =
      import_model_package(posix_file_system(), package, models, embedding, cancel, [&](const ModelReadiness& r) {
        // The flag is raised from inside the second Verifying report, when the import is well
        // under way. It must therefore be looked at again between that report and publication.
        if (r.tag == ModelReadiness::Tag::Verifying && ++verified == 2) cancel.store(true);
      });
  EXPECT_EQ(outcome.end, JobEnd::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(installed()));
  EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
}

TEST_F(ModelFilesFixture, ACopyThatCannotBeWrittenFailsTheImportWithoutTrace) {
  const auto package = dir.path() / "package";
  write_model_files(package, embedding);
  FaultInjectingFileSystem fs(posix_file_system());
  // Two writes succeed before the disk appears full, so the copy has already begun and its partial
  // staging folder has to be removed.
  fs.fail_call(FsOperation::write, 3, ENOSPC);
  const JobOutcome outcome = import_model_package(fs, package, models, embedding, cancel, reporter);
  EXPECT_EQ(outcome.error, prep_error::import_copy_failed());
  EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
  EXPECT_FALSE(std::filesystem::exists(installed()));
}

TEST_F(ModelFilesFixture, OfflinePresetIsCopiedOnlyWhenTheInstalledFolderDoesNotVerify) {
  const auto preset = dir.path() / "preset";
  write_model_files(preset, embedding);
  EXPECT_TRUE(install_offline_preset(posix_file_system(), models, preset, embedding));
  EXPECT_TRUE(verify_model_cache(models, embedding));

  // An intact installation is kept: a broken preset is not even read.
  test_support::write_whole_file(preset / "config.json", "broken");
  // Succeeds although the preset is now damaged, because the installed folder verifies first and
  // ends the matter.
  EXPECT_TRUE(install_offline_preset(posix_file_system(), models, preset, embedding));

  test_support::write_whole_file(installed() / "config.json", "stale");
  // Now neither folder verifies. The call reports failure and keeps the stale installation instead
  // of replacing it with a bad preset.
  EXPECT_FALSE(install_offline_preset(posix_file_system(), models, preset, embedding));
  EXPECT_EQ(test_support::read_whole_file(installed() / "config.json"), "stale");
  EXPECT_FALSE(std::filesystem::exists(models / ".staging-embed"));
}

TEST_F(ModelFilesFixture, RerankPresenceLooksOnlyAtNames) {
  const auto& rerank = catalog.descriptor(ModelKind::Rerank);
  // This function takes the parent of the models folder, unlike verify_model_cache, which takes
  // the models folder itself.
  EXPECT_FALSE(rerank_files_present(dir.path(), rerank));
  std::filesystem::create_directories(models / "rerank");
  // One character per file matches no real content, so a positive answer here says nothing about
  // integrity.
  for (const auto& file : rerank.files) test_support::write_whole_file(models / "rerank" / file.name, "?");
  EXPECT_TRUE(rerank_files_present(dir.path(), rerank));
  std::filesystem::remove(models / "rerank" / "model.onnx.data");
  // The name exists again, but as a folder, and only a file counts as present.
  std::filesystem::create_directory(models / "rerank" / "model.onnx.data");
  EXPECT_FALSE(rerank_files_present(dir.path(), rerank));
}

}  // namespace
}  // namespace ombrix::knowledge::runtime
