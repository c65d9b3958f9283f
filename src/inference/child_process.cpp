/*
 * Runs a program in its own process group and exchanges bytes and lines with it over one socket
 * pair, which serves as both its input and its output. The object owns the process, the socket and
 * the bytes received but not yet returned; -1 in `pid_` or `fd_` means that nothing is held. Reads
 * and writes wait against a caller's deadline, and their errors leave the child running, so ending
 * it is up to the owner. `kill` is the common release path, used by the destructor, move
 * assignment and `alive`.
 */
#include "inference/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace ombrix::inference {
namespace {

using Clock = std::chrono::steady_clock;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // A negative timeout would make `poll` wait forever, so a passed deadline becomes 0, which still
  // checks readiness once.
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

// Waits until `fd` is ready for `events`; false when the deadline passed.
Result<bool, ChildError> wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, remaining_ms(deadline));
    // Hang-ups and socket errors count as ready too; the `send` or `recv` that follows reports
    // them.
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return make_err(ChildError{ChildError::Kind::Io, errno_text("poll")});
  }
}

// Only async-signal-safe calls between fork and exec: the owner has threads.
[[noreturn]] void exec_child(int socket_fd, int null_fd, pid_t owner, char* const* argv) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != owner) ::_exit(127);  // the owner died before prctl took hold
  // A blocked signal mask and an ignored SIGPIPE both survive exec, so they are reset for the new
  // program.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Copies made by `dup2` onto another number lose the close-on-exec flag, so the standard streams
  // stay open across exec.
  if (::dup2(socket_fd, STDIN_FILENO) < 0 || ::dup2(socket_fd, STDOUT_FILENO) < 0 ||
      ::dup2(null_fd, STDERR_FILENO) < 0)
    ::_exit(127);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::execvp(argv[0], argv);
  ::_exit(127);
}

}  // namespace

// Success means only that the fork worked. If the program cannot be executed, the child exits with
// 127 and the caller finds out later, from a closed socket or from `alive`.
Result<ChildProcess, ChildError> ChildProcess::spawn(const std::vector<std::string>& argv) {
  if (argv.empty()) return make_err(ChildError{ChildError::Kind::Spawn, "no program to run"});
  std::vector<char*> args;
  // The argument array is built before the fork because allocating memory in the child would not
  // be async-signal-safe. It borrows the strings of `argv`.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
    return make_err(ChildError{ChildError::Kind::Spawn, errno_text("socketpair")});
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return make_err(ChildError{ChildError::Kind::Spawn, errno_text("open /dev/null")});
  }
  // Taken before the fork, so the child can tell whether its parent is still this process.
  const pid_t owner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(fds[1], null_fd, owner, args.data());
  // The closes below may overwrite errno. The child's end has to be closed here, or `read_line`
  // would never see the end of the stream.
  const int fork_errno = errno;
  ::close(fds[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(fds[0]);
    errno = fork_errno;
    return make_err(ChildError{ChildError::Kind::Spawn, errno_text("fork")});
  }
  // Also set here, so a kill of the group right after spawn finds it.
  ::setpgid(pid, pid);
  return ChildProcess(pid, fds[0]);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), fd_(std::exchange(other.fd_, -1)), buffer_(std::move(other.buffer_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The current child is ended first, or its pid and socket would be lost. The self-move test
    // keeps this from killing the child being moved.
    kill();
    pid_ = std::exchange(other.pid_, -1);
    fd_ = std::exchange(other.fd_, -1);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

ChildProcess::~ChildProcess() { kill(); }

// May be called repeatedly. The negative pid signals the whole group, including descendants that
// stayed in it, and the wait then reaps the child so that no zombie remains.
void ChildProcess::kill() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  buffer_.clear();
}

// Not a pure query: once the child has ended, this reaps it, closes the socket and drops unread
// output.
bool ChildProcess::alive() {
  if (pid_ <= 0) return false;
  if (::waitpid(pid_, nullptr, WNOHANG) == 0) return true;
  // Must be reset before `kill`, since the system may reuse a reaped pid.
  pid_ = -1;  // reaped (or not ours to wait for): the group is gone with it
  kill();
  return false;
}

Status<ChildError> ChildProcess::write_all(std::string_view bytes, Clock::time_point deadline) {
  if (fd_ < 0) return make_err(ChildError{ChildError::Kind::Closed, "the child is not running"});
  while (!bytes.empty()) {
    auto ready = wait_ready(fd_, POLLOUT, deadline);
    if (!ready) return make_err(std::move(ready).error());
    if (!*ready) return make_err(ChildError{ChildError::Kind::Timeout, "timed out writing to the child"});
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE in the owner. MSG_DONTWAIT
    // keeps the call from blocking past the deadline.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == EPIPE || errno == ECONNRESET)
        return make_err(ChildError{ChildError::Kind::Closed, "the child closed its input"});
      return make_err(ChildError{ChildError::Kind::Io, errno_text("send")});
    }
    // `send` may take only part: of 100,000 bytes with 60,000 sent, 40,000 remain for the next
    // round. After a timeout the child may therefore hold half a message.
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return Unit{};
}

Result<std::string, ChildError> ChildProcess::read_line(std::size_t max_bytes, Clock::time_point deadline) {
  if (fd_ < 0) return make_err(ChildError{ChildError::Kind::Closed, "the child is not running"});
  // Marks what was already searched, so a long line arriving in chunks is not scanned again from
  // the start.
  std::size_t scanned = 0;
  for (;;) {
    const auto newline = buffer_.find('\n', scanned);
    if (newline != std::string::npos) {
      // The newline itself does not count: with a limit of 4, "abcd\n" passes and "abcde\n" fails.
      // An overlong line stays in the buffer, so another call with the same limit fails again.
      if (newline > max_bytes) break;
      std::string line = buffer_.substr(0, newline);
      // Bytes after the newline stay for the next call: "a\nb" returns "a" and keeps "b".
      buffer_.erase(0, newline + 1);
      return line;
    }
    scanned = buffer_.size();
    if (buffer_.size() > max_bytes) break;
    auto ready = wait_ready(fd_, POLLIN, deadline);
    if (!ready) return make_err(std::move(ready).error());
    // A partial line stays buffered, so a later call can complete it.
    if (!*ready) return make_err(ChildError{ChildError::Kind::Timeout, "timed out waiting for the child"});
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return make_err(ChildError{ChildError::Kind::Closed, "the child went away"});
      return make_err(ChildError{ChildError::Kind::Io, errno_text("recv")});
    }
    if (got == 0) return make_err(ChildError{ChildError::Kind::Closed, "the child went away"});
    buffer_.append(chunk, static_cast<std::size_t>(got));
  }
  return make_err(ChildError{ChildError::Kind::Io, "a line from the child exceeds " + std::to_string(max_bytes) + " bytes"});
}

}  // namespace ombrix::inference
