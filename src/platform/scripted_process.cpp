#include "platform/scripted_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>

namespace ombrix::platform {
namespace {

constexpr std::size_t kMaxScriptedOutput = 1 << 20;

bool ends_the_child(int signal) { return signal == SIGTERM || signal == SIGKILL || signal == SIGINT; }

SpawnError resources(const char* what) {
  return SpawnError{SpawnError::Kind::Resources, std::string(what) + ": " + std::strerror(errno), errno};
}

// Writes all of `bytes` into a fresh descriptor without blocking: a pipe's
// capacity is raised to hold them first; what does not fit is an error.
bool fill(int fd, const std::string& bytes) {
  if (bytes.empty()) return true;
  if (bytes.size() > 65536) (void)::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(bytes.size()));
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    written += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

class ScriptedChildProcess final : public ChildProcess {
 public:
  struct Ends {
    std::array<UniqueFd, 3> parent;
    UniqueFd parent_socket;
    // The child's side, held while it "runs".
    std::vector<UniqueFd> child;
    UniqueFd exit_read;
    UniqueFd exit_write;
  };

  ScriptedChildProcess(pid_t pid, std::optional<ExitStatus> exit, Ends ends,
                       std::function<void(int)> record_signal)
      : pid_(pid), ends_(std::move(ends)), record_signal_(std::move(record_signal)) {
    if (exit) finish(*exit);
  }

  pid_t pid() const override { return pid_; }
  UniqueFd take_stdin() override { return std::move(ends_.parent[0]); }
  UniqueFd take_stdout() override { return std::move(ends_.parent[1]); }
  UniqueFd take_stderr() override { return std::move(ends_.parent[2]); }
  UniqueFd take_socket() override { return std::move(ends_.parent_socket); }
  int exit_fd() const override { return ends_.exit_read.get(); }

  std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline) override {
    std::unique_lock lock(mutex_);
    exited_.wait_until(lock, deadline, [&] { return status_.has_value(); });
    return status_;
  }

  void send_signal(int signal) override {
    record_signal_(signal);
    if (ends_the_child(signal)) finish(ExitStatus{std::nullopt, signal});
  }

  void kill() override {
    {
      std::lock_guard lock(mutex_);
      if (status_) return;
    }
    send_signal(SIGKILL);
  }

 private:
  void finish(ExitStatus status) {
    {
      std::lock_guard lock(mutex_);
      if (status_) return;
      status_ = status;
      ends_.child.clear();
      ends_.exit_write.reset();
    }
    exited_.notify_all();
  }

  const pid_t pid_;
  Ends ends_;
  std::function<void(int)> record_signal_;
  std::mutex mutex_;
  std::condition_variable exited_;
  std::optional<ExitStatus> status_;
};

void ScriptedProcessSpawner::script(ScriptedChild child) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::move(child));
}

void ScriptedProcessSpawner::script_failure(SpawnError error) {
  std::lock_guard lock(mutex_);
  script_.emplace_back(std::move(error));
}

std::vector<SpawnOptions> ScriptedProcessSpawner::spawned() const {
  std::lock_guard lock(record_->mutex);
  return record_->spawned;
}

std::vector<int> ScriptedProcessSpawner::signals() const {
  std::lock_guard lock(record_->mutex);
  return record_->signals;
}

Result<std::unique_ptr<ChildProcess>, SpawnError> ScriptedProcessSpawner::spawn(const SpawnOptions& options) {
  std::variant<ScriptedChild, SpawnError> next =
      SpawnError{SpawnError::Kind::Start, "start: no scripted child", ENOENT};
  pid_t pid = 0;
  {
    std::lock_guard lock(mutex_);
    if (!script_.empty()) {
      next = std::move(script_.front());
      script_.erase(script_.begin());
    }
    pid = next_pid_++;
  }
  {
    std::lock_guard lock(record_->mutex);
    record_->spawned.push_back(options);
  }
  if (auto* failure = std::get_if<SpawnError>(&next)) return make_err(std::move(*failure));
  ScriptedChild& child = std::get<ScriptedChild>(next);
  if (options.argv.empty()) return make_err(SpawnError{SpawnError::Kind::Invalid, "no program to run", 0});
  if (child.stdout_bytes.size() > kMaxScriptedOutput || child.stderr_bytes.size() > kMaxScriptedOutput)
    return make_err(SpawnError{SpawnError::Kind::Invalid, "scripted output exceeds 1 MiB", 0});

  ScriptedChildProcess::Ends ends;
  const std::array<ChildStream, 3> kinds{options.stdin_stream, options.stdout_stream, options.stderr_stream};
  const std::array<const std::string*, 3> output{nullptr, &child.stdout_bytes, &child.stderr_bytes};
  for (int target = 0; target < 3; ++target) {
    if (kinds[target] == ChildStream::pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return make_err(resources("pipe"));
      if (target == 0) {
        ends.child.emplace_back(fds[0]);
        ends.parent[0] = UniqueFd(fds[1]);
      } else {
        UniqueFd write_end(fds[1]);
        ends.parent[target] = UniqueFd(fds[0]);
        if (!fill(write_end.get(), *output[target])) return make_err(resources("write"));
      }
    } else if (kinds[target] == ChildStream::socket && !ends.parent_socket.valid()) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return make_err(resources("socketpair"));
      ends.parent_socket = UniqueFd(fds[0]);
      UniqueFd child_end(fds[1]);
      if (!fill(child_end.get(), child.stdout_bytes)) return make_err(resources("write"));
      ::shutdown(child_end.get(), SHUT_WR);
      ends.child.push_back(std::move(child_end));
    }
  }
  int exit_fds[2];
  if (::pipe2(exit_fds, O_CLOEXEC) != 0) return make_err(resources("pipe"));
  ends.exit_read = UniqueFd(exit_fds[0]);
  ends.exit_write = UniqueFd(exit_fds[1]);
  if (child.on_start) child.on_start(options);
  auto record = record_;
  return std::unique_ptr<ChildProcess>(std::make_unique<ScriptedChildProcess>(
      pid, child.exit, std::move(ends), [record](int signal) {
        std::lock_guard lock(record->mutex);
        record->signals.push_back(signal);
      }));
}

}  // namespace ombrix::platform
