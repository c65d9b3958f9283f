/*
 * Writes a new file under a temporary name, renames it to its final name and reads it back, then
 * hands the caller a guard that can still undo it. Until disarm() is called, destroying the guard
 * deletes the file, so a failed step after the guard is built needs no clean-up code of its own.
 * The guard keeps a bare pointer to the file system, which must outlive it.
 */
#include "documents/version_file.h"

#include "documents/store_paths.h"

namespace ombrix::documents {
namespace fs = std::filesystem;

VersionFileGuard::VersionFileGuard(FileSystem& file_system, fs::path target, fs::path temporary, fs::path folder)
    : fs_(&file_system),
      target_(std::move(target)),
      temporary_(std::move(temporary)),
      folder_(std::move(folder)),
      armed_(true) {}

VersionFileGuard::VersionFileGuard(VersionFileGuard&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      temporary_(std::move(other.temporary_)),
      folder_(std::move(other.folder_)),
      armed_(other.armed_) {
  // Only one guard may stay armed for a file; otherwise the moved-from guard's destructor would
  // delete it.
  other.armed_ = false;
}

VersionFileGuard& VersionFileGuard::operator=(VersionFileGuard&& other) noexcept {
  if (this != &other) {
    // What this guard still covers is removed before its paths are overwritten.
    clean_up();
    fs_ = other.fs_;
    target_ = std::move(other.target_);
    temporary_ = std::move(other.temporary_);
    folder_ = std::move(other.folder_);
    armed_ = other.armed_;
    other.armed_ = false;
  }
  return *this;
}

VersionFileGuard::~VersionFileGuard() { clean_up(); }

void VersionFileGuard::clean_up() {
  if (!armed_ || fs_ == nullptr) return;
  armed_ = false;
  if (temporary_) (void)fs_->remove_file(*temporary_);
  (void)fs_->remove_file(target_);
  (void)fs_->sync_directory(folder_);
}

DocStatus flush_folder(FileSystem& file_system, const fs::path& folder) {
  if (!file_system.sync_directory(folder)) return make_err(DocStoreError::SnapshotSaveFailed);
  return Unit{};
}

DocResult<WrittenVersionFile> write_version_file(FileSystem& file_system, const fs::path& target,
                                                 std::string_view bytes, std::string_view file_id) {
  const auto failed = make_err(DocStoreError::SnapshotSaveFailed);
  if (!target.has_parent_path() || target.parent_path() == target) return failed;
  const fs::path folder = target.parent_path();
  if (!file_system.create_directories(folder)) return failed;
  auto present = file_system.exists(target);
  if (!present || *present) return failed;

  const fs::path temporary = folder / (".tmp-" + std::string(file_id) + ".docx");
  auto file = file_system.create_exclusive(temporary, 0600);
  if (!file) return failed;
  // Built only once the exclusive create succeeded, so a temporary file that was already there is
  // not removed.
  VersionFileGuard guard(file_system, target, temporary, folder);
  // The bytes are flushed before the rename, so the final name does not reach the disk ahead of
  // its contents.
  if (!file_system.write(*file, bytes) || !file_system.sync_file(*file) || !file_system.close(*file)) {
    return failed;
  }
  // Checked again just before the rename, which would replace a file that
  // appeared meanwhile; the window left is the rename itself.
  present = file_system.exists(target);
  if (!present || *present) {
    // Whatever is there now is not ours to remove.
    (void)file_system.remove_file(temporary);
    guard.disarm();
    return failed;
  }
  if (!file_system.rename(temporary, target)) return failed;
  // The temporary name is gone; from here clean-up removes the target alone.
  guard.temporary_moved();
  if (!flush_folder(file_system, folder)) return failed;

  auto link = is_symlink_entry(target);
  if (!link || *link) return failed;
  auto read_back = file_system.read_file(target, bytes.size());
  if (!read_back || *read_back != bytes) return failed;
  // The guard leaves still armed: unless the caller disarms it, the file goes when the result is
  // destroyed.
  return WrittenVersionFile{blake3(bytes), bytes.size(), std::move(guard)};
}

}  // namespace ombrix::documents
