#include "tunnel/client_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "core/hex.h"

namespace ombrix::tunnel {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

TunnelIoError errno_error(const std::string& what) {
  return TunnelIoError{what + ": " + std::strerror(errno)};
}

bool is_regular_file_following_links(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

bool has_token_file_name(const fs::path& path) {
  const std::string name = path.filename().string();
  return name.size() > kTokenFilePrefix.size() && name.starts_with(kTokenFilePrefix);
}

Status<TunnelIoError> ensure_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return make_err(errno_error("create " + folder.string()));
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) return make_err(errno_error("inspect " + folder.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0)
    return make_err(TunnelIoError{"refusing a token folder that is not private: " + folder.string()});
  return Unit{};
}

Status<TunnelIoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return make_err(errno_error("write token file"));
    }
    if (written == 0) return make_err(TunnelIoError{"write token file: wrote zero bytes"});
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return Unit{};
}

}  // namespace

TokenFile& TokenFile::operator=(TokenFile&& other) noexcept {
  if (this != &other) {
    if (!path_.empty()) (void)remove_token_file(path_);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TokenFile::~TokenFile() {
  if (!path_.empty()) (void)remove_token_file(path_);
}

std::optional<fs::path> resolve_client_path(const fs::path& executable) {
  const fs::path folder = executable.parent_path();
  if (executable.empty() || folder.empty()) return std::nullopt;
  std::vector<fs::path> candidates{folder / "binaries" / "cloudflared", folder / "cloudflared"};
  if (folder.has_parent_path() && folder.parent_path() != folder)
    candidates.push_back(folder.parent_path() / "binaries" / "cloudflared");
  for (const auto& candidate : candidates)
    if (is_regular_file_following_links(candidate)) return candidate;
  return std::nullopt;
}

Result<TunnelCommand, TunnelIoError> build_tunnel_command(const fs::path& client, const LaunchConfig& launch,
                                                          const fs::path& token_folder, RandomSource& random) {
  TunnelCommand command{client, {}, std::nullopt};
  if (std::holds_alternative<QuickLaunch>(launch)) {
    command.args = {"tunnel", "--url", std::string(kIngressUrl), "--no-autoupdate"};
    return command;
  }
  auto file = create_token_file(token_folder, std::get<NamedLaunch>(launch).credential, random);
  if (!file) return make_err(std::move(file).error());
  command.token_file.emplace(*file);
  command.args = {"tunnel", "--no-autoupdate", "run", "--token-file", file->string()};
  return command;
}

Result<fs::path, TunnelIoError> create_token_file(const fs::path& folder, std::string_view token,
                                                  RandomSource& random) {
  auto private_folder = ensure_private_folder(folder);
  if (!private_folder) return make_err(std::move(private_folder).error());
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::array<std::uint8_t, 16> suffix{};
    random.fill(suffix);
    const fs::path path = folder / (std::string(kTokenFilePrefix) + lower_hex(suffix));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return make_err(errno_error("create token file"));
    }
    auto written = write_all(fd, token);
    if (written && ::fsync(fd) != 0) written = make_err(errno_error("flush token file"));
    ::close(fd);
    if (!written) {
      ::unlink(path.c_str());
      return make_err(std::move(written).error());
    }
    return path;
  }
  return make_err(TunnelIoError{"tunnel token file random suffix exhausted"});
}

Status<TunnelIoError> remove_token_file(const fs::path& path) {
  if (!has_token_file_name(path)) return make_err(TunnelIoError{"refusing to remove a non-credential file"});
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return make_err(TunnelIoError{"refusing to remove a file that is not an owned regular file"});
  if (::unlink(path.c_str()) != 0) return make_err(errno_error("remove token file"));
  return Unit{};
}

std::size_t sweep_stale_token_files(const fs::path& folder) {
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return 0;
  std::size_t removed = 0;
  for (const auto& entry : entries) {
    if (!has_token_file_name(entry.path())) continue;
    if (entry.is_symlink(error) || !entry.is_regular_file(error)) continue;
    if (remove_token_file(entry.path()).ok()) ++removed;
  }
  return removed;
}

bool is_registered_connection_line(std::string_view line) {
  return line.find(kRegisteredConnectionMarker) != std::string_view::npos;
}

std::optional<std::string_view> find_quick_tunnel_url(std::string_view line) {
  constexpr std::string_view scheme = "https://";
  for (std::size_t start = line.find(scheme); start != std::string_view::npos;
       start = line.find(scheme, start + 1)) {
    std::size_t end = start + scheme.size();
    while (end < line.size() && ((line[end] >= '0' && line[end] <= '9') ||
                                 (line[end] >= 'a' && line[end] <= 'z') || line[end] == '-'))
      ++end;
    if (end == start + scheme.size()) continue;
    const std::string_view rest = line.substr(end);
    if (rest.size() > kQuickTunnelDomain.size() && rest[0] == '.' &&
        rest.substr(1, kQuickTunnelDomain.size()) == kQuickTunnelDomain)
      return line.substr(start, end + 1 + kQuickTunnelDomain.size() - start);
  }
  return std::nullopt;
}

std::uint64_t Wakeup::sequence() const {
  std::lock_guard lock(mutex_);
  return sequence_;
}

void Wakeup::bump() {
  {
    std::lock_guard lock(mutex_);
    ++sequence_;
  }
  moved_.notify_all();
}

bool Wakeup::wait_past(std::uint64_t seen, Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  return moved_.wait_until(lock, deadline, [&] { return sequence_ != seen; });
}

}  // namespace ombrix::tunnel
