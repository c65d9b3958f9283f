#include "platform/child_lineage.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

namespace ombrix::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kLineageLockName = "children.lock";
constexpr auto kPoll = std::chrono::milliseconds(10);
// How long killed processes are given to be gone.
constexpr auto kAfterKill = std::chrono::seconds(2);

std::atomic<int> claimed_fd{-1};

bool try_lock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

bool lock_within(int fd, Clock::duration limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (try_lock(fd)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool holds_file(const std::string& fd_folder, const struct stat& lock_file) {
  DIR* folder = ::opendir(fd_folder.c_str());
  if (folder == nullptr) return false;
  bool holds = false;
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.') continue;
    struct stat target{};
    if (::stat((fd_folder + "/" + entry->d_name).c_str(), &target) == 0 && same_file(target, lock_file)) {
      holds = true;
      break;
    }
  }
  ::closedir(folder);
  return holds;
}

// Kills every other process that has the lock file open: only children of
// an earlier instance of this program ever hold it (the runtime folder is
// the user's own and closed to others).
int kill_holders(const struct stat& lock_file) {
  DIR* processes = ::opendir("/proc");
  if (processes == nullptr) return 0;
  int killed = 0;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(processes)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid == self) continue;
    if (!holds_file("/proc/" + std::string(entry->d_name) + "/fd", lock_file)) continue;
    if (::kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
  }
  ::closedir(processes);
  return killed;
}

}  // namespace

Result<ChildLineage, LineageError> ChildLineage::claim(const std::filesystem::path& runtime_folder,
                                                       std::chrono::milliseconds grace) {
  const std::filesystem::path path = runtime_folder / kLineageLockName;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return make_err(LineageError{"cannot open " + path.string() + ": " + std::strerror(errno)});
  // Kept clear of the standard streams, which a child's are put over.
  if (fd <= 2) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    if (moved < 0) return make_err(LineageError{"cannot move " + path.string() + ": " + std::strerror(errno)});
    fd = moved;
  }
  int killed = 0;
  if (!lock_within(fd, grace)) {
    struct stat lock_file{};
    if (::fstat(fd, &lock_file) == 0) killed = kill_holders(lock_file);
    if (!lock_within(fd, kAfterKill)) {
      ::close(fd);
      return make_err(LineageError{"processes of an earlier instance still hold " + path.string()});
    }
  }
  claimed_fd.store(fd);
  return ChildLineage(fd, killed);
}

ChildLineage::ChildLineage(ChildLineage&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), killed_(other.killed_) {}

ChildLineage::~ChildLineage() {
  if (fd_ < 0) return;
  int expected = fd_;
  claimed_fd.compare_exchange_strong(expected, -1);
  ::close(fd_);
}

int claimed_lineage_descriptor() { return claimed_fd.load(); }

}  // namespace ombrix::platform
