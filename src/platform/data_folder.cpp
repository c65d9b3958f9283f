/*
 * Finds the data root from the environment and tests whether a folder really accepts data. The
 * root lookup and the text explaining its absence share the same absolute-path test, so they
 * agree. The write check creates a probe file, fills it, removes it, and on failure adds the free
 * space to the system's error text.
 */
#include "platform/data_folder.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace ombrix::platform {

namespace {

// An unset and an empty variable both count as not set.
std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  // The view points into the environment itself, so it must be used before that variable is
  // changed.
  return value ? std::string_view(value) : std::string_view();
}

bool absolute(std::string_view value) { return !value.empty() && value.front() == '/'; }

}  // namespace

std::optional<std::filesystem::path> user_data_root() {
  // With XDG_DATA_HOME=data and HOME=/home/u the first test fails and the root becomes
  // /home/u/.local/share/com.tolv.ombrix.
  if (const std::string_view xdg = variable("XDG_DATA_HOME"); absolute(xdg)) {
    return std::filesystem::path(xdg) / kBundleIdentifier;
  }
  if (const std::string_view home = variable("HOME"); absolute(home)) {
    return std::filesystem::path(home) / ".local" / "share" / kBundleIdentifier;
  }
  return std::nullopt;
}

std::string no_data_root_reason() {
  if (user_data_root()) return {};
  const std::string_view home = variable("HOME");
  // Past the first check neither variable is absolute, so a HOME that is not empty must be
  // relative.
  if (home.empty()) return "neither XDG_DATA_HOME (an absolute path) nor HOME is set";
  return "HOME is the relative path \"" + std::string(home) +
         "\" and XDG_DATA_HOME (an absolute path) is not set";
}

namespace {

constexpr std::size_t kWriteProbeBytes = 1024 * 1024;

// Writes `bytes` zero bytes to `fd`; the errno of the first failed write,
// else 0.
int write_zeros(int fd, std::size_t bytes) {
  static const std::array<char, 64 * 1024> zeros{};
  while (bytes > 0) {
    const ssize_t written = ::write(fd, zeros.data(), std::min(bytes, zeros.size()));
    if (written < 0 && errno == EINTR) continue;
    // A write of zero bytes makes no progress; reporting it as a full disk ends the loop.
    if (written <= 0) return written < 0 ? errno : ENOSPC;
    // Writes may be short, so only what was taken is subtracted.
    bytes -= static_cast<std::size_t>(written);
  }
  return 0;
}

}  // namespace

std::string space_left_text(const std::filesystem::path& folder) {
  struct statvfs info{};
  if (::statvfs(folder.c_str(), &info) != 0) return "unknown space";
  // Blocks open to unprivileged users times the fragment size: 3 blocks of 4096 bytes give 12 KiB.
  const unsigned long long kib =
      static_cast<unsigned long long>(info.f_bavail) * static_cast<unsigned long long>(info.f_frsize) / 1024;
  return std::to_string(kib) + " KiB";
}

std::optional<std::string> folder_write_problem(const std::filesystem::path& folder) {
  const std::filesystem::path probe = folder / (".ombrix-write-check." + std::to_string(::getpid()));
  int error = 0;
  // A leftover probe is truncated and reused, while a symbolic link at that name is refused rather
  // than followed.
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    error = errno;
  } else {
    error = write_zeros(fd, kWriteProbeBytes);
    // Some file systems report a failed write only on close; an earlier write error takes
    // precedence.
    if (::close(fd) != 0 && error == 0) error = errno;
    ::unlink(probe.c_str());
  }
  if (error == 0) return std::nullopt;
  return std::string(std::strerror(error)) + " (" + space_left_text(folder) + " left there)";
}

}  // namespace ombrix::platform
