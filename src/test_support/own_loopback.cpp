// ombrix_own_loopback [--port-turn] PROGRAM ARGS...: runs PROGRAM in a
// network namespace of its own whose loopback is up, so tests that run the
// real program on its fixed ports can run side by side. Where namespaces
// cannot be made (no privilege), PROGRAM runs on the machine's loopback and
// the port turn orders it with the others. --port-turn takes that turn
// first and holds it until PROGRAM ends.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "test_support/port_turn.h"

namespace {

bool bring_loopback_up() {
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(sock, SIOCGIFFLAGS, &request) == 0;
  if (up) {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
    up = ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
  }
  ::close(sock);
  return up;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool port_turn = argc > 1 && std::string_view(argv[1]) == "--port-turn";
  if (port_turn) ++first;
  if (first >= argc) {
    std::fputs("usage: ombrix_own_loopback [--port-turn] PROGRAM ARGS...\n", stderr);
    return 2;
  }
  if (::unshare(CLONE_NEWNET) == 0) {
    if (!bring_loopback_up()) {
      std::fprintf(stderr, "ombrix_own_loopback: cannot bring the loopback up: %s\n", std::strerror(errno));
      return 2;
    }
    const std::string made = ombrix::test_support::network_namespace();
    if (made.empty() || ::setenv(ombrix::test_support::kOwnLoopbackVariable, made.c_str(), 1) != 0) {
      std::fputs("ombrix_own_loopback: cannot name the namespace it made\n", stderr);
      return 2;
    }
  } else if (errno != EPERM) {
    std::fprintf(stderr, "ombrix_own_loopback: no network namespace: %s\n", std::strerror(errno));
    return 2;
  }
  std::optional<ombrix::test_support::PortTurn> turn;
  if (port_turn) {
    turn.emplace(/*keep_across_exec=*/true);
    if (!turn->held()) {
      std::fputs("ombrix_own_loopback: no port turn\n", stderr);
      return 2;
    }
  }
  ::execvp(argv[first], argv + first);
  std::fprintf(stderr, "ombrix_own_loopback: cannot run %s: %s\n", argv[first], std::strerror(errno));
  return 127;
}
