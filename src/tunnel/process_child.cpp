// The client as a child process. One reader thread per client watches its
// standard error and its pidfd, so a waiter learns of lines, the end of the
// stream and the exit from the same wakeup.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tunnel/client_process.h"

namespace ombrix::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

// Only async-signal-safe calls between fork and exec: the owner has threads.
// An exec that fails writes its errno into `status_fd`, which closes on a
// successful exec.
[[noreturn]] void exec_client(int stderr_fd, int null_fd, int status_fd, pid_t owner, char* const* argv) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != owner) ::_exit(127);  // the owner died before prctl took hold
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  if (::dup2(null_fd, STDIN_FILENO) < 0 || ::dup2(null_fd, STDOUT_FILENO) < 0 ||
      ::dup2(stderr_fd, STDERR_FILENO) < 0)
    ::_exit(127);
  if (status_fd < 3) ::_exit(127);
  ::syscall(SYS_close_range, 3u, static_cast<unsigned>(status_fd - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(status_fd + 1), ~0u, 0u);
  ::execv(argv[0], argv);
  const int exec_errno = errno;
  (void)!::write(status_fd, &exec_errno, sizeof exec_errno);
  ::_exit(127);
}

class ProcessChild final : public TunnelChild {
 public:
  ProcessChild(pid_t pid, int stderr_fd, int pid_fd, std::shared_ptr<Wakeup> wakeup,
               std::chrono::milliseconds term_grace)
      : pid_(pid), pid_fd_(pid_fd), wakeup_(std::move(wakeup)), term_grace_(term_grace) {
    reader_ = std::thread([this, stderr_fd] { watch(stderr_fd); });
  }
  ~ProcessChild() override {
    kill();
    reader_.join();
    ::close(pid_fd_);
  }
  ProcessChild(const ProcessChild&) = delete;
  ProcessChild& operator=(const ProcessChild&) = delete;

  std::uint32_t id() const override { return static_cast<std::uint32_t>(pid_); }

  std::optional<std::string> pop_line() override {
    std::optional<std::string> line;
    {
      std::lock_guard lock(mutex_);
      if (lines_.empty()) return std::nullopt;
      line = std::move(lines_.front());
      lines_.pop_front();
    }
    changed_.notify_all();
    return line;
  }

  bool lines_closed() const override {
    std::lock_guard lock(mutex_);
    return stream_ended_ && lines_.empty();
  }

  bool has_exited() const override {
    std::lock_guard lock(mutex_);
    return exited_;
  }

  void kill() override {
    if (kill_requested_.exchange(true)) return;
    ::kill(-pid_, SIGTERM);
    std::unique_lock lock(mutex_);
    changed_.notify_all();  // a reader waiting for room gives up its lines
    if (!changed_.wait_for(lock, term_grace_, [&] { return exited_; })) {
      ::kill(-pid_, SIGKILL);
      changed_.wait(lock, [&] { return exited_; });
    }
    // The client is gone; anything it started in its group goes too.
    ::kill(-pid_, SIGKILL);
  }

 private:
  void watch(int stderr_fd) {
    std::string pending;
    bool stream_open = true;
    bool exited = false;
    char buffer[8192];
    for (;;) {
      pollfd entries[2] = {{stream_open ? stderr_fd : -1, POLLIN, 0}, {exited ? -1 : pid_fd_, POLLIN, 0}};
      if (::poll(entries, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (entries[1].revents != 0) {
        record_exit();
        exited = true;
      }
      if (stream_open && entries[0].revents != 0) {
        const ssize_t got = ::read(stderr_fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (!pending.empty()) push_line(std::move(pending));
          stream_open = false;
          end_stream();
        } else {
          pending.append(buffer, static_cast<std::size_t>(got));
          for (std::size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            pending.erase(0, end + 1);
            if (!push_line(std::move(line))) stream_open = false;
          }
          if (!stream_open) end_stream();
        }
      }
      if (!stream_open && exited) break;
    }
    ::close(stderr_fd);
    if (!exited) record_exit();
  }

  // Waits for room; false once the client is being killed, when nobody will
  // take its lines any more.
  bool push_line(std::string line) {
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [&] { return lines_.size() < kLineChannelCapacity || kill_requested_; });
      if (kill_requested_) return false;
      lines_.push_back(std::move(line));
    }
    wakeup_->bump();
    return true;
  }

  void end_stream() {
    {
      std::lock_guard lock(mutex_);
      stream_ended_ = true;
    }
    wakeup_->bump();
  }

  void record_exit() {
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    {
      std::lock_guard lock(mutex_);
      exited_ = true;
    }
    changed_.notify_all();
    wakeup_->bump();
  }

  const pid_t pid_;
  const int pid_fd_;
  std::shared_ptr<Wakeup> wakeup_;
  const std::chrono::milliseconds term_grace_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;
  bool stream_ended_ = false;
  bool exited_ = false;
  std::atomic<bool> kill_requested_{false};
  std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<TunnelChild>, TunnelIoError> ProcessTunnelSpawner::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::shared_ptr<Wakeup> wakeup) {
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& arg : argv) raw.push_back(arg.data());
  raw.push_back(nullptr);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return make_err(TunnelIoError{std::string("pipe: ") + std::strerror(errno)});
  const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return make_err(TunnelIoError{std::string("open /dev/null: ") + std::strerror(errno)});
  }
  int status_fds[2];
  if (::pipe2(status_fds, O_CLOEXEC) != 0) {
    const int pipe_errno = errno;
    for (int fd : {pipe_fds[0], pipe_fds[1], null_fd}) ::close(fd);
    return make_err(TunnelIoError{std::string("pipe: ") + std::strerror(pipe_errno)});
  }
  const pid_t owner = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) exec_client(pipe_fds[1], null_fd, status_fds[1], owner, raw.data());
  const int fork_errno = errno;
  for (int fd : {pipe_fds[1], null_fd, status_fds[1]}) ::close(fd);
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(status_fds[0]);
    return make_err(TunnelIoError{std::string("fork: ") + std::strerror(fork_errno)});
  }
  ::setpgid(pid, pid);
  int exec_errno = 0;
  ssize_t got;
  while ((got = ::read(status_fds[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(status_fds[0]);
  if (got > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    return make_err(TunnelIoError{"start " + program.string() + ": " + std::strerror(exec_errno)});
  }
  const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pid_fd < 0) {
    const int open_errno = errno;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    ::close(pipe_fds[0]);
    return make_err(TunnelIoError{std::string("pidfd_open: ") + std::strerror(open_errno)});
  }
  return std::unique_ptr<TunnelChild>(
      std::make_unique<ProcessChild>(pid, pipe_fds[0], pid_fd, std::move(wakeup), term_grace_));
}

}  // namespace ombrix::tunnel
