/*
 * Verifies, copies and swaps model folders on disk. A model has an installed, a staging and a
 * backup folder, and new content is gathered in staging, checked there against the SHA-256 table
 * and then moved into place by renames. Imports and finished downloads meet in
 * publish_staged_model, while the offline preset does its own check and calls publish_model_folder
 * directly. The backup exists so that a failed or interrupted swap can be undone, by
 * publish_model_folder itself or later by restore_model_backup. Nothing here locks the folders, so
 * work on one model must not overlap.
 */
#include "knowledge/runtime/model_files.h"

#include <fcntl.h>

#include <set>
#include <system_error>

#include "core/sha256.h"

namespace ombrix::knowledge::runtime {
namespace {

// Follows symbolic links, so a link to a regular file counts. Errors, such as a missing path, read
// as false.
bool is_regular_file_followed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

bool exists_followed(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

bool digest_matches(const std::filesystem::path& path, const ModelFile& file) {
  // An unknown digest fails at once, without hashing a file that may be gigabytes long.
  if (file.sha256.empty()) return false;
  auto digest = sha256_file_hex(path);
  return digest && *digest == file.sha256;
}

// Recreates the staging folder empty.
bool fresh_staging(FileSystem& fs, const ModelFolders& folders) {
  // Publication renames the whole folder, so anything left from an earlier attempt would be
  // installed with it. A removal that fails goes unnoticed at this point.
  remove_folder_quietly(folders.staging());
  return static_cast<bool>(fs.create_directories(folders.staging()));
}

// The regular files of the package, by name; nothing when it cannot be
// listed.
std::optional<std::set<std::string>> package_file_names(const std::filesystem::path& package) {
  std::error_code ec;
  std::filesystem::directory_iterator it(package, ec);
  if (ec) return std::nullopt;
  std::set<std::string> names;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    std::error_code entry_ec;
    // Looks at the entry itself, not at a link's target. Links and subfolders are left out of the
    // set, so a model file supplied as a link counts as absent, while an extra subfolder does not
    // spoil the package.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || !std::filesystem::is_regular_file(status)) continue;
    names.insert(it->path().filename().string());
  }
  return names;
}

std::optional<std::uint64_t> file_size_of(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // An unreadable size gives no value, which compares unequal to any expected size in the import.
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

}  // namespace

ModelFolders model_folders(const std::filesystem::path& models_folder, const ModelDescriptor& descriptor) {
  return ModelFolders{models_folder, descriptor.folder_name};
}

void remove_folder_quietly(const std::filesystem::path& folder) {
  // The error_code overload keeps failures from throwing; a folder that does not exist is no error
  // at all.
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

Status<ModelPrepError> verify_model_cache(const std::filesystem::path& models_folder,
                                          const ModelDescriptor& descriptor) {
  const auto folder = model_folders(models_folder, descriptor).installed();
  // The first failing file in table order decides the error. Whole files are read and hashed, so a
  // successful check costs a full pass over the model. Files in the folder that the table does not
  // name are ignored.
  for (const auto& file : descriptor.files) {
    const auto path = folder / file.name;
    if (!is_regular_file_followed(path)) return make_err(prep_error::missing_file());
    auto digest = sha256_file_hex(path);
    if (!digest) return make_err(prep_error::unreadable());
    // A file without a known digest counts as a mismatch, so such a model does not verify even
    // when its files are all present.
    if (file.sha256.empty() || *digest != file.sha256) return make_err(prep_error::cache_integrity_failed());
  }
  return Unit{};
}

bool verify_folder_digests(const std::filesystem::path& folder, const ModelDescriptor& descriptor) {
  for (const auto& file : descriptor.files) {
    if (!digest_matches(folder / file.name, file)) return false;
  }
  return true;
}

Status<ModelPrepError> publish_model_folder(FileSystem& fs, const std::filesystem::path& models_folder,
                                            const ModelDescriptor& descriptor) {
  const auto folders = model_folders(models_folder, descriptor);
  // A stale backup has to go first, because a directory cannot be renamed onto one that still has
  // content.
  remove_folder_quietly(folders.backup());
  // On a first installation there is nothing to set aside and the backup step is skipped. If the
  // rename fails, the installed folder stays where it is and staging is left for the caller to
  // remove.
  if (exists_followed(folders.installed()) && !fs.rename(folders.installed(), folders.backup())) {
    return make_err(prep_error::publish_backup_failed());
  }
  // Between the two renames no installed folder exists; a process that dies there leaves only the
  // backup, which restore_model_backup puts back. The backup is deleted only after the new folder
  // is in place.
  if (fs.rename(folders.staging(), folders.installed())) {
    (void)fs.sync_directory(models_folder);
    remove_folder_quietly(folders.backup());
    return Unit{};
  }
  // Puts the previous model back, so a failed swap normally leaves the old installation usable.
  // Without a backup there was no earlier model to return.
  if (exists_followed(folders.backup())) (void)fs.rename(folders.backup(), folders.installed());
  remove_folder_quietly(folders.staging());
  return make_err(prep_error::publish_failed());
}

void restore_model_backup(FileSystem& fs, const std::filesystem::path& models_folder, const std::string& folder_name) {
  const ModelFolders folders{models_folder, folder_name};
  std::error_code ec;
  // Checks the entry without following links, so even a dangling link counts as installed and is
  // not replaced. Call this before the next publication, which begins by deleting the backup.
  const bool installed_exists = std::filesystem::exists(std::filesystem::symlink_status(folders.installed(), ec));
  if (!installed_exists && exists_followed(folders.backup())) {
    if (fs.rename(folders.backup(), folders.installed())) (void)fs.sync_directory(models_folder);
  }
}

Status<IoError> copy_model_file(FileSystem& fs, const std::filesystem::path& from, const std::filesystem::path& to) {
  // The suffix is appended, not swapped as in partial_download_path: "model.onnx" becomes
  // "model.onnx.part".
  const std::filesystem::path part = to.string() + ".part";
  (void)fs.remove_file(part);
  auto file = fs.create_exclusive(part, 0600);
  if (!file) return make_err(std::move(file).error());
  std::optional<IoError> write_error;
  // The callback returns nothing and so cannot stop the reader; after the first write error the
  // remaining blocks are skipped and that first error is kept.
  auto read = read_file_blocks(from, [&](std::string_view block) {
    if (write_error) return;
    if (auto written = fs.write(*file, block); !written) write_error = std::move(written).error();
  });
  // Closes the file, so it serves only the steps up to the sync. The failures of close and rename
  // below clean up by themselves.
  auto fail = [&](IoError error) -> Status<IoError> {
    (void)fs.close(*file);
    (void)fs.remove_file(part);
    return make_err(std::move(error));
  };
  if (!read) return fail(std::move(read).error());
  if (write_error) return fail(std::move(*write_error));
  if (auto synced = fs.sync_file(*file); !synced) return fail(std::move(synced).error());
  if (auto closed = fs.close(*file); !closed) {
    (void)fs.remove_file(part);
    return make_err(std::move(closed).error());
  }
  if (auto renamed = fs.rename(part, to); !renamed) {
    (void)fs.remove_file(part);
    return make_err(std::move(renamed).error());
  }
  return Unit{};
}

// Common last step of download and import; integrity_error lets the caller choose how a digest
// mismatch is named. Staging must be complete, and it is gone on every way out except success,
// where it has become the installed folder, provided its removal works.
JobOutcome publish_staged_model(FileSystem& fs, const std::filesystem::path& models_folder,
                                const ModelDescriptor& descriptor, const std::atomic<bool>& cancel,
                                ModelPrepError integrity_error, const ReadinessReporter& report) {
  const auto folders = model_folders(models_folder, descriptor);
  auto fail = [&](ModelPrepError error) {
    remove_folder_quietly(folders.staging());
    report(ModelReadiness::failed(error));
    return JobOutcome::failed(std::move(error));
  };
  if (!verify_folder_digests(folders.staging(), descriptor)) return fail(std::move(integrity_error));
  // Hashing can take long, so the flag is read once more afterwards. This is the last chance to
  // cancel: the swap that follows does not look at the flag.
  if (cancel.load()) {
    remove_folder_quietly(folders.staging());
    return JobOutcome::cancelled();
  }
  if (auto published = publish_model_folder(fs, models_folder, descriptor); !published) {
    return fail(std::move(published).error());
  }
  report(ModelReadiness::installed());
  return JobOutcome::installed();
}

JobOutcome import_model_package(FileSystem& fs, const std::filesystem::path& package_folder,
                                const std::filesystem::path& models_folder, const ModelDescriptor& descriptor,
                                const std::atomic<bool>& cancel, const ReadinessReporter& report) {
  const auto folders = model_folders(models_folder, descriptor);
  auto fail = [&](ModelPrepError error) {
    report(ModelReadiness::failed(error));
    return JobOutcome::failed(std::move(error));
  };
  std::error_code ec;
  if (!std::filesystem::is_directory(package_folder, ec)) return fail(prep_error::invalid_import_package());
  const auto names = package_file_names(package_folder);
  const auto expected = descriptor.file_names();
  // The sets must match exactly. A rerank package of its six files plus a readme has seven names
  // and is refused before staging is touched.
  if (!names || *names != std::set<std::string>(expected.begin(), expected.end())) {
    return fail(prep_error::invalid_import_package());
  }
  if (!fresh_staging(fs, folders)) return JobOutcome::failed(prep_error::staging_dir_failed());
  for (const auto& file : descriptor.files) {
    // Polled between files only, so a copy under way runs to its end first.
    if (cancel.load()) {
      remove_folder_quietly(folders.staging());
      return JobOutcome::cancelled();
    }
    report(ModelReadiness::verifying(VerifyStage::Package, file.name));
    const auto source = package_folder / file.name;
    // A file of another size cannot have the expected digest; it is refused
    // before a copy of unbounded length is made.
    if (file_size_of(source) != std::optional<std::uint64_t>(file.size)) {
      remove_folder_quietly(folders.staging());
      return fail(prep_error::import_integrity_failed());
    }
    if (!copy_model_file(fs, source, folders.staging() / file.name)) {
      remove_folder_quietly(folders.staging());
      return fail(prep_error::import_copy_failed());
    }
  }
  // The digests are taken from the staged copies, not the package, so a change to the source after
  // copying has no effect on what is installed.
  return publish_staged_model(fs, models_folder, descriptor, cancel, prep_error::import_integrity_failed(), report);
}

bool install_offline_preset(FileSystem& fs, const std::filesystem::path& models_folder,
                            const std::filesystem::path& preset_folder, const ModelDescriptor& descriptor) {
  // A model that already verifies is kept and the preset folder is not even read. Unlike the
  // import, this path has no cancel flag and reports no progress; the result is just whether a
  // verified model is in place.
  if (verify_model_cache(models_folder, descriptor)) return true;
  const auto folders = model_folders(models_folder, descriptor);
  if (!fresh_staging(fs, folders)) return false;
  for (const auto& file : descriptor.files) {
    if (!copy_model_file(fs, preset_folder / file.name, folders.staging() / file.name)) {
      remove_folder_quietly(folders.staging());
      return false;
    }
  }
  if (!verify_folder_digests(folders.staging(), descriptor)) {
    remove_folder_quietly(folders.staging());
    return false;
  }
  // publish_model_folder leaves staging behind when setting the old model aside fails, so it is
  // removed here.
  if (!publish_model_folder(fs, models_folder, descriptor)) {
    remove_folder_quietly(folders.staging());
    return false;
  }
  return true;
}

// Tests presence only, without reading sizes or digests, so it is cheap but says nothing about the
// content; verify_model_cache does that. One missing file is enough for false.
bool rerank_files_present(const std::filesystem::path& knowledge_root, const ModelDescriptor& rerank) {
  const auto folder = knowledge_root / "models" / rerank.folder_name;
  for (const auto& file : rerank.files) {
    if (!is_regular_file_followed(folder / file.name)) return false;
  }
  return true;
}

}  // namespace ombrix::knowledge::runtime
