#include "core/atomic_file.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <optional>
#include <cstdint>
#include <string>

#include "core/random.h"
#include "core/hex.h"

namespace ombrix {

namespace {

// Several writes per large file keep each system call bounded.
constexpr std::size_t kWriteBlockBytes = 64 * 1024;
// A name already taken by a temporary of a concurrent writer is retried.
constexpr int kCreateAttempts = 8;
constexpr std::size_t kMaxNameBytes = 255;

std::filesystem::path temporary_path_for(const std::filesystem::path& target) {
  std::array<std::uint8_t, 8> random{};
  os_random_source().fill(random);
  std::string suffix = ".tmp-";
  append_lower_hex(suffix, random);
  // Shorten a long name rather than fail the write for a name the folder
  // accepts as a target.
  std::string name = target.filename().string();
  if (name.size() + suffix.size() > kMaxNameBytes) name.resize(kMaxNameBytes - suffix.size());
  return target.parent_path() / (name + suffix);
}

Result<FileHandle, IoError> create_temporary(FileSystem& fs, const std::filesystem::path& target,
                                             mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    Result<FileHandle, IoError> file = fs.create_exclusive(temporary_path_for(target), mode);
    if (file || file.error().errno_value != EEXIST || attempt == kCreateAttempts) return file;
  }
}

Status<IoError> write_blocks(FileSystem& fs, FileHandle& file, std::string_view bytes) {
  for (std::size_t offset = 0; offset < bytes.size(); offset += kWriteBlockBytes) {
    Status<IoError> wrote = fs.write(file, bytes.substr(offset, kWriteBlockBytes));
    if (!wrote) return wrote;
  }
  return Unit{};
}

// Everything up to the rename; the target is not touched before it.
Status<IoError> fill_and_publish(FileSystem& fs, FileHandle& file,
                                 const std::filesystem::path& target, std::string_view bytes) {
  if (Status<IoError> s = write_blocks(fs, file, bytes); !s) return s;
  if (Status<IoError> s = fs.sync_file(file); !s) return s;
  if (Status<IoError> s = fs.close(file); !s) return s;
  return fs.rename(file.path(), target);
}

// The permission bits of the file a write replaces, when there is one.
std::optional<mode_t> permission_bits_of(const std::filesystem::path& target) {
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return info.st_mode & 07777;
}

// The umask applied at creation; a replacement keeps exactly the bits of
// the file it replaces, so a private file never becomes readable to others
// (nor a shared one private) by being rewritten.
Status<IoError> keep_mode(FileHandle& file, std::optional<mode_t> replaced_mode) {
  if (!replaced_mode || ::fchmod(file.fd(), *replaced_mode) == 0) return Unit{};
  return make_err(IoError{"chmod", file.path(), errno});
}

}  // namespace

Status<IoError> write_file_atomically(FileSystem& fs, const std::filesystem::path& target,
                                      std::string_view bytes, mode_t mode) {
  const std::optional<mode_t> replaced_mode = permission_bits_of(target);
  Result<FileHandle, IoError> created = create_temporary(fs, target, replaced_mode.value_or(mode));
  if (!created) return make_err(std::move(created).error());
  FileHandle file = std::move(created).value();
  const std::filesystem::path temporary = file.path();

  Status<IoError> published = keep_mode(file, replaced_mode);
  if (published) published = fill_and_publish(fs, file, target, bytes);
  if (!published) {
    // Close before removing; the first failure is the one worth reporting.
    if (file.is_open()) (void)fs.close(file);
    (void)fs.remove_file(temporary);
    return published;
  }
  std::filesystem::path folder = target.parent_path();
  return fs.sync_directory(folder.empty() ? std::filesystem::path(".") : folder);
}

}  // namespace ombrix
