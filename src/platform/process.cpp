#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/child_lineage.h"

namespace ombrix::platform {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

using Clock = std::chrono::steady_clock;

SpawnError spawn_error(SpawnError::Kind kind, std::string what, int error_number) {
  return SpawnError{kind, std::move(what) + ": " + std::strerror(error_number), error_number};
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

ExitStatus exit_status_of(int status) {
  if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
  if (WIFSIGNALED(status)) return ExitStatus{std::nullopt, WTERMSIG(status)};
  return ExitStatus{std::nullopt, 0};
}

// Everything the child needs, made before the fork: after it only
// async-signal-safe calls are allowed (the owner has threads).
struct ExecPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;  // empty: our environment
  bool search_path = true;
  std::array<int, 3> sources{-1, -1, -1};  // what becomes stdin, stdout, stderr; -1 keeps ours
  int status_fd = -1;                       // close-on-exec; carries the errno of a failed start
  int lineage_fd = -1;                      // kept open across exec (see child_lineage.h)
  pid_t owner = 0;
  const SpawnOptions* options = nullptr;
  sigset_t parent_mask;                     // the mask the child starts with unless reset
};

[[noreturn]] void fail_in_child(int status_fd) {
  const int error_number = errno;
  (void)!::write(status_fd, &error_number, sizeof error_number);
  ::_exit(127);
}

// Keeps `fd` clear of 0..2, so one stream's dup2 cannot overwrite another's
// source (a parent whose own standard streams are closed hands out low
// descriptors).
int above_standard(int fd, int status_fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) fail_in_child(status_fd);
  return moved;
}

void reset_signal_handlers(bool default_sigpipe) {
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current{};
    if (::sigaction(signal, nullptr, &current) != 0) continue;
    const bool ignored = current.sa_handler == SIG_IGN && (current.sa_flags & SA_SIGINFO) == 0;
    if (ignored && !(default_sigpipe && signal == SIGPIPE)) continue;
    if (current.sa_handler == SIG_DFL && (current.sa_flags & SA_SIGINFO) == 0) continue;
    // Our handlers must not run in the child before exec replaces them.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(signal, &fallback, nullptr);
  }
}

// Closes every descriptor above 2 but `kept` and `also_kept` (-1: none).
void close_descriptors_except(int kept, int also_kept) {
  const int low = also_kept >= 0 ? std::min(kept, also_kept) : kept;
  const int high = also_kept >= 0 ? std::max(kept, also_kept) : kept;
  auto close_between = [](int first, int last) {
    if (first <= last) ::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u);
  };
  close_between(3, low - 1);
  if (high != low) close_between(low + 1, high - 1);
  ::syscall(SYS_close_range, static_cast<unsigned>(high + 1), ~0u, 0u);
}

[[noreturn]] void exec_child(ExecPlan& plan) {
  const SpawnOptions& options = *plan.options;
  int status_fd = plan.status_fd;
  if (status_fd <= 2) {
    const int moved = ::fcntl(status_fd, F_DUPFD_CLOEXEC, 3);
    if (moved < 0) ::_exit(127);
    status_fd = moved;
  }
  if (options.own_process_group) ::setpgid(0, 0);
  if (options.parent_death_signal) {
    ::prctl(PR_SET_PDEATHSIG, *options.parent_death_signal);
    if (::getppid() != plan.owner) ::_exit(127);  // the owner died before prctl took hold
  }
  reset_signal_handlers(options.reset_signals);
  sigset_t mask = plan.parent_mask;
  if (options.reset_signals) sigemptyset(&mask);
  ::sigprocmask(SIG_SETMASK, &mask, nullptr);

  for (int& source : plan.sources) source = above_standard(source, status_fd);
  const int lineage_fd = above_standard(plan.lineage_fd, status_fd);
  for (int target = 0; target < 3; ++target) {
    if (plan.sources[target] >= 0 && ::dup2(plan.sources[target], target) < 0) fail_in_child(status_fd);
  }
  if (lineage_fd >= 0 && ::fcntl(lineage_fd, F_SETFD, 0) != 0) fail_in_child(status_fd);
  if (options.close_other_fds) close_descriptors_except(status_fd, lineage_fd);
  char* const* argv = plan.argv.data();
  if (plan.envp.empty()) {
    if (plan.search_path) ::execvp(argv[0], argv);
    else ::execv(argv[0], argv);
  } else {
    if (plan.search_path) ::execvpe(argv[0], argv, plan.envp.data());
    else ::execve(argv[0], argv, plan.envp.data());
  }
  fail_in_child(status_fd);
}

struct Forked {
  pid_t pid = -1;
  int error_number = 0;
};

// Forks on the calling thread: no signal handler of ours may run in the
// child between fork and exec.
Forked fork_here(ExecPlan& plan) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &plan.parent_mask);
  const pid_t pid = ::fork();
  if (pid == 0) exec_child(plan);
  const Forked forked{pid, errno};
  ::pthread_sigmask(SIG_SETMASK, &plan.parent_mask, nullptr);
  return forked;
}

// The thread that forks the children tied to the life of this process. The
// kernel's parent-death signal follows the thread that forked, so a child
// forked by a thread that ends while the child runs (a pool's, a task's)
// would be killed with that thread. This thread is shared by every child it
// forked, each holding it, and ends only when the last of them has been
// reaped: it is made by the spawner when a tied child is asked for and none
// is running, and joined by whoever lets the last child go. It keeps every
// signal blocked, so a fork needs no mask of its own; the child starts with
// its caller's mask.
class ForkThread {
 public:
  ForkThread() {
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread_ = std::make_unique<std::thread>([this] { run(); });  // it inherits the full mask
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~ForkThread() {
    if (process_ != ::getpid()) {
      // A copy of this process made by fork() has none of our threads: the
      // copy of this one is not a thread to join, and is let go unjoined.
      (void)thread_.release();
      return;
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_one();
    thread_->join();
  }
  ForkThread(const ForkThread&) = delete;
  ForkThread& operator=(const ForkThread&) = delete;

  // Whether the thread runs in this process (a forked copy has none).
  bool runs_here() const { return process_ == ::getpid(); }

  Forked fork(ExecPlan& plan) {
    ::pthread_sigmask(SIG_SETMASK, nullptr, &plan.parent_mask);
    std::lock_guard one_caller(callers_);
    std::unique_lock lock(mutex_);
    plan_ = &plan;
    done_ = false;
    wake_.notify_one();
    finished_.wait(lock, [this] { return done_; });
    return forked_;
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return plan_ != nullptr || stopping_; });
      if (plan_ == nullptr) return;
      ExecPlan& plan = *std::exchange(plan_, nullptr);
      const pid_t pid = ::fork();
      if (pid == 0) exec_child(plan);
      forked_ = Forked{pid, errno};
      done_ = true;
      finished_.notify_one();
    }
  }

  const pid_t process_ = ::getpid();  // the process the thread runs in
  std::mutex callers_;                // one fork at a time
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  ExecPlan* plan_ = nullptr;
  bool done_ = false;
  bool stopping_ = false;
  Forked forked_;
  std::unique_ptr<std::thread> thread_;  // started once every other member is made
};

// The fork thread of the tied children running now, or a new one when none
// runs. Any thread.
std::shared_ptr<ForkThread> tied_children_fork_thread() {
  static std::mutex guard;
  static std::weak_ptr<ForkThread> running;
  std::lock_guard lock(guard);
  auto thread = running.lock();
  if (thread && thread->runs_here()) return thread;
  thread = std::make_shared<ForkThread>();
  running = thread;
  return thread;
}

class SystemChild final : public ChildProcess {
 public:
  // `forked_by`: the fork thread of a tied child, kept until the child is
  // reaped (null for other children).
  SystemChild(pid_t pid, bool own_group, UniqueFd pid_fd, std::array<UniqueFd, 3> streams, UniqueFd socket,
              std::shared_ptr<ForkThread> forked_by)
      : forked_by_(std::move(forked_by)), pid_(pid), own_group_(own_group), pid_fd_(std::move(pid_fd)),
        streams_(std::move(streams)), socket_(std::move(socket)) {}
  ~SystemChild() override { kill(); }
  SystemChild(const SystemChild&) = delete;
  SystemChild& operator=(const SystemChild&) = delete;

  pid_t pid() const override { return pid_; }
  UniqueFd take_stdin() override { return std::move(streams_[0]); }
  UniqueFd take_stdout() override { return std::move(streams_[1]); }
  UniqueFd take_stderr() override { return std::move(streams_[2]); }
  UniqueFd take_socket() override { return std::move(socket_); }
  int exit_fd() const override { return pid_fd_.get(); }

  std::optional<ExitStatus> wait_until(Clock::time_point deadline) override {
    for (;;) {
      if (auto done = reap(WNOHANG)) return done;
      if (Clock::now() >= deadline) return std::nullopt;
      if (pid_fd_.valid()) {
        pollfd entry{pid_fd_.get(), POLLIN, 0};
        if (::poll(&entry, 1, remaining_ms(deadline)) < 0 && errno != EINTR) return std::nullopt;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(remaining_ms(deadline), 10)));
      }
    }
  }

  void send_signal(int signal) override {
    std::lock_guard lock(mutex_);
    if (own_group_) ::kill(-pid_, signal);
    else if (!status_) ::kill(pid_, signal);
  }

  void kill() override {
    {
      std::lock_guard lock(mutex_);
      if (status_) return;
      if (own_group_) ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
    }
    (void)reap(0);
  }

 private:
  // The exit status once the child is reaped; with WNOHANG nothing while it runs.
  std::optional<ExitStatus> reap(int flags) {
    std::lock_guard lock(mutex_);
    if (status_) return status_;
    int status = 0;
    for (;;) {
      const pid_t got = ::waitpid(pid_, &status, flags);
      if (got == pid_) return status_ = exit_status_of(status);
      if (got == 0) return std::nullopt;
      if (errno == EINTR) continue;
      // Not ours to wait for any more: nothing is left to reap or signal.
      return status_ = ExitStatus{std::nullopt, 0};
    }
  }

  // Let go after the destructor's kill has reaped the child.
  std::shared_ptr<ForkThread> forked_by_;
  const pid_t pid_;
  const bool own_group_;
  UniqueFd pid_fd_;
  std::array<UniqueFd, 3> streams_;
  UniqueFd socket_;
  std::mutex mutex_;  // orders signals against the reap, so a reused pid is never signalled
  std::optional<ExitStatus> status_;
};

// The parent's and the child's ends of the streams, made close-on-exec.
struct StreamEnds {
  std::array<UniqueFd, 3> parent;
  std::array<UniqueFd, 3> child_pipe;
  UniqueFd parent_socket;
  UniqueFd child_socket;
  UniqueFd null;
};

Status<SpawnError> open_streams(const SpawnOptions& options, StreamEnds& ends) {
  const std::array<ChildStream, 3> kinds{options.stdin_stream, options.stdout_stream, options.stderr_stream};
  for (int target = 0; target < 3; ++target) {
    switch (kinds[target]) {
      case ChildStream::inherit:
        break;
      case ChildStream::null:
        if (!ends.null.valid()) {
          ends.null = UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
          if (!ends.null.valid()) return make_err(spawn_error(SpawnError::Kind::Resources, "open /dev/null", errno));
        }
        break;
      case ChildStream::pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return make_err(spawn_error(SpawnError::Kind::Resources, "pipe", errno));
        // stdin: the child reads; stdout and stderr: the child writes.
        const bool child_reads = target == 0;
        ends.child_pipe[target] = UniqueFd(child_reads ? fds[0] : fds[1]);
        ends.parent[target] = UniqueFd(child_reads ? fds[1] : fds[0]);
        break;
      }
      case ChildStream::socket:
        if (!ends.child_socket.valid()) {
          int fds[2];
          if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return make_err(spawn_error(SpawnError::Kind::Resources, "socketpair", errno));
          ends.parent_socket = UniqueFd(fds[0]);
          ends.child_socket = UniqueFd(fds[1]);
        }
        break;
    }
  }
  return Unit{};
}

int child_source(ChildStream kind, int target, const StreamEnds& ends) {
  switch (kind) {
    case ChildStream::inherit: return -1;
    case ChildStream::null: return ends.null.get();
    case ChildStream::pipe: return ends.child_pipe[target].get();
    case ChildStream::socket: return ends.child_socket.get();
  }
  return -1;
}

class SystemProcessSpawner final : public ProcessSpawner {
 public:
  Result<std::unique_ptr<ChildProcess>, SpawnError> spawn(const SpawnOptions& options) override {
    if (options.argv.empty() || options.argv[0].empty())
      return make_err(SpawnError{SpawnError::Kind::Invalid, "no program to run", 0});
    StreamEnds ends;
    if (auto opened = open_streams(options, ends); !opened) return make_err(std::move(opened).error());
    int status_fds[2];
    if (::pipe2(status_fds, O_CLOEXEC) != 0) return make_err(spawn_error(SpawnError::Kind::Resources, "pipe", errno));
    UniqueFd status_read(status_fds[0]);
    UniqueFd status_write(status_fds[1]);

    ExecPlan plan;
    for (const auto& arg : options.argv) plan.argv.push_back(const_cast<char*>(arg.c_str()));
    plan.argv.push_back(nullptr);
    if (options.environment) {
      for (const auto& entry : *options.environment) plan.envp.push_back(const_cast<char*>(entry.c_str()));
      plan.envp.push_back(nullptr);
    }
    plan.search_path = options.search_path;
    plan.sources = {child_source(options.stdin_stream, 0, ends), child_source(options.stdout_stream, 1, ends),
                    child_source(options.stderr_stream, 2, ends)};
    plan.status_fd = status_write.get();
    plan.owner = ::getpid();
    plan.options = &options;
    // A child tied to this process also holds its lineage, so no later
    // instance starts beside it.
    if (options.parent_death_signal) plan.lineage_fd = claimed_lineage_descriptor();

    std::shared_ptr<ForkThread> fork_thread;
    if (options.parent_death_signal) fork_thread = tied_children_fork_thread();
    const Forked forked = fork_thread ? fork_thread->fork(plan) : fork_here(plan);
    const pid_t pid = forked.pid;
    if (pid < 0) return make_err(spawn_error(SpawnError::Kind::Resources, "fork", forked.error_number));

    // Also set here, so a signal to the group right after spawn finds it.
    if (options.own_process_group) ::setpgid(pid, pid);
    status_write.reset();
    for (auto& end : ends.child_pipe) end.reset();
    ends.child_socket.reset();
    ends.null.reset();

    int exec_errno = 0;
    ssize_t got;
    while ((got = ::read(status_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return make_err(spawn_error(SpawnError::Kind::Start, "start " + options.argv[0], exec_errno));
    }
    // A pidfd is close-on-exec by nature; without one (an old kernel) waits poll.
    UniqueFd pid_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return std::unique_ptr<ChildProcess>(std::make_unique<SystemChild>(
        pid, options.own_process_group, std::move(pid_fd), std::move(ends.parent), std::move(ends.parent_socket),
        std::move(fork_thread)));
  }
};

}  // namespace

ProcessSpawner& system_process_spawner() {
  static SystemProcessSpawner spawner;
  return spawner;
}

}  // namespace ombrix::platform
