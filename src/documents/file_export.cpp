#include "documents/file_export.h"

#include <sys/stat.h>

#include <array>

#include "documents/document_store.h"
#include "documents/store_paths.h"

namespace ombrix::documents {
namespace fs = std::filesystem;
namespace {

constexpr std::size_t kFingerprintLimit = static_cast<std::size_t>(kMaxDocxBytes);
constexpr int kTemporaryNameAttempts = 16;

std::string random_suffix(RandomSource& random) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::array<std::uint8_t, 6> bytes{};
  random.fill(bytes);
  std::string suffix;
  // 62 letters and digits; the slight bias of the modulo does not matter
  // for a name that only has to differ from its neighbours.
  for (std::uint8_t byte : bytes) suffix.push_back(kAlphabet[byte % 62]);
  return suffix;
}

bool metadata_readable(const fs::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

}  // namespace

FileGrant FileGrant::for_import(fs::path path, const Clock& clock) {
  return FileGrant(std::move(path), std::nullopt, GrantAccess::ImportRead, clock.now_steady() + kLifetime);
}

FileGrant FileGrant::for_save_as(fs::path path, std::string document_id, const Clock& clock) {
  return FileGrant(std::move(path), std::move(document_id), GrantAccess::ExportWrite, clock.now_steady() + kLifetime);
}

DocResult<fs::path> FileGrant::redeem(GrantAccess access, std::optional<std::string_view> document_id,
                                      const Clock& clock) {
  const auto refused = make_err(DocStoreError::InvalidArgument);
  if (clock.now_steady() > expires_at_) return refused;
  if (access != access_) return refused;
  if (document_id.has_value() != document_id_.has_value()) return refused;
  if (document_id && *document_id != *document_id_) return refused;
  bool expected = false;
  if (!used_.compare_exchange_strong(expected, true)) return refused;
  return path_;
}

DocResult<TargetFingerprint> fingerprint_target(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return make_err(DocStoreError::NotFound);
  if (static_cast<std::uint64_t>(info.st_size) > kFingerprintLimit) return make_err(DocStoreError::PayloadTooLarge);
  auto bytes = read_file_no_links(path, kFingerprintLimit);
  if (!bytes) {
    return make_err(bytes.error() == EFBIG ? DocStoreError::PayloadTooLarge : DocStoreError::NotFound);
  }
  return TargetFingerprint{bytes->size(), blake3(*bytes)};
}

DocStatus check_export_target(const fs::path& path, const std::optional<TargetFingerprint>& earlier) {
  if (!earlier) {
    if (metadata_readable(path) || is_symlink_entry_lenient(path)) return make_err(DocStoreError::WriteConflict);
    return Unit{};
  }
  auto now = fingerprint_target(path);
  if (!now) return make_err(DocStoreError::NotFound);
  if (*now != *earlier) return make_err(DocStoreError::WriteConflict);
  return Unit{};
}

DocStatus export_docx_to_target(const fs::path& target, std::string_view docx,
                                const std::optional<TargetFingerprint>& earlier, FileSystem& file_system,
                                RandomSource& random) {
  const auto failed = make_err(DocStoreError::SnapshotSaveFailed);
  if (!target.has_parent_path() || target.parent_path().empty() || target.parent_path() == target) return failed;
  const fs::path folder = target.parent_path();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return failed;

  fs::path temporary;
  std::optional<FileHandle> file;
  for (int attempt = 0; attempt < kTemporaryNameAttempts && !file; ++attempt) {
    temporary = folder / (".tmp-brisko-export-" + random_suffix(random) + ".docx");
    auto created = file_system.create_exclusive(temporary, 0600);
    if (created) {
      file = std::move(created).value();
    } else if (created.error().errno_value != EEXIST) {
      return failed;
    }
  }
  if (!file) return failed;
  // Removes the temporary file on every path that does not rename it.
  struct TemporaryFile {
    FileSystem& fs;
    const fs::path& path;
    bool keep = false;
    ~TemporaryFile() {
      if (!keep) (void)fs.remove_file(path);
    }
  } cleanup{file_system, temporary};

  if (!file_system.write(*file, docx) || !file_system.sync_file(*file) || !file_system.close(*file)) return failed;
  if (auto unchanged = check_export_target(target, earlier); !unchanged) return unchanged;
  if (!file_system.rename(temporary, target)) return failed;
  cleanup.keep = true;
  if (!file_system.sync_directory(folder)) return failed;
  return Unit{};
}

}  // namespace ombrix::documents
