/*
 * Checks a folder's files one after another against their pinned digests, stopping at the first
 * that cannot be opened, read or matched.
 */
#include "inference/model_bundle.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "core/sha256.h"

namespace ombrix::inference {
namespace {

constexpr std::size_t kHashChunk = 1u << 20;

// Closes the descriptor on every return path of check_file.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::optional<BundleFault> check_file(const std::filesystem::path& folder, const PinnedFile& pinned,
                                      std::vector<char>& buffer) {
  Fd file{::open((folder / pinned.name).c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) return BundleFault{BundleFault::Kind::Open, pinned.name, std::strerror(errno)};
  Sha256Hasher hasher;
  for (;;) {
    const ssize_t got = ::read(file.fd, buffer.data(), buffer.size());
    if (got == 0) break;
    if (got < 0) {
      // A read interrupted by a signal is retried, not reported as a fault.
      if (errno == EINTR) continue;
      return BundleFault{BundleFault::Kind::Read, pinned.name, std::strerror(errno)};
    }
    hasher.update(buffer.data(), static_cast<std::size_t>(got));
  }
  // Compared as text, so a pinned digest must use the same letter case as the hasher's output.
  if (hasher.finalize_hex() != pinned.sha256) return BundleFault{BundleFault::Kind::Mismatch, pinned.name, ""};
  return std::nullopt;
}

}  // namespace

std::optional<BundleFault> verify_bundle(const std::filesystem::path& folder, const PinnedFiles& files) {
  // Shared by all files; it must not be empty, since a zero-length read would look like end of
  // file.
  std::vector<char> buffer(kHashChunk);
  for (const auto& pinned : files) {
    if (auto fault = check_file(folder, pinned, buffer)) return fault;
  }
  return std::nullopt;
}

// The pointer refers into `files` and lasts only while that vector is unchanged.
const PinnedFile* find_pinned(const PinnedFiles& files, std::string_view name) {
  for (const auto& f : files)
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace ombrix::inference
