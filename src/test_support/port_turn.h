#pragma once
// The turn on the fixed ports (17688, 17689) that every test running the
// real program takes first, so that two programs never bind them at once.
// Ports belong to a network namespace: a test started in a loopback of its
// own (see own_loopback.cpp) takes a turn no other test shares, and tests
// on the machine's own loopback share the one turn they always had.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace ombrix::test_support {

// The variable ombrix_own_loopback sets to the namespace it made.
inline constexpr const char* kOwnLoopbackVariable = "OMBRIX_OWN_LOOPBACK";

// This process's network namespace as the kernel names it ("net:[N]").
inline std::string network_namespace() {
  std::error_code ec;
  auto own = std::filesystem::read_symlink("/proc/self/ns/net", ec).string();
  return ec ? std::string() : own;
}

// The lock file of this process's network namespace: the shared one unless
// this process runs in the loopback ombrix_own_loopback made for it.
inline std::string port_turn_path() {
  const char* made = std::getenv(kOwnLoopbackVariable);
  const std::string own = network_namespace();
  if (made == nullptr || own.empty() || own != made) return "/tmp/ombrix-process-tests.lock";
  std::string id;
  for (const char c : own) {
    if (c >= '0' && c <= '9') id += c;
  }
  return "/tmp/ombrix-process-tests.net-" + id + ".lock";
}

// Holds the turn from construction until destruction. `keep_across_exec`
// leaves the descriptor open in a program this process becomes, which then
// holds the turn until it ends.
class PortTurn {
 public:
  explicit PortTurn(bool keep_across_exec = false)
      : fd_(::open(port_turn_path().c_str(), O_CREAT | O_RDWR | (keep_across_exec ? 0 : O_CLOEXEC), 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~PortTurn() {
    if (fd_ >= 0) ::close(fd_);
  }
  PortTurn(const PortTurn&) = delete;
  PortTurn& operator=(const PortTurn&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_;
};

}  // namespace ombrix::test_support
