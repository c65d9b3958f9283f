// The client as a child process. One reader thread per client watches its
// standard error and its pidfd, so a waiter learns of lines, the end of the
// stream and the exit from the same wakeup.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/thread_group.h"
#include "tunnel/client_process.h"

namespace ombrix::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

class ProcessChild final : public TunnelChild {
 public:
  // `child` has its stderr piped and an exit descriptor to poll.
  ProcessChild(std::unique_ptr<platform::ChildProcess> child, std::shared_ptr<Wakeup> wakeup,
               std::chrono::milliseconds term_grace)
      : child_(std::move(child)), pid_(child_->pid()), pid_fd_(child_->exit_fd()), wakeup_(std::move(wakeup)),
        term_grace_(term_grace) {
    reader_.start([this, stream = std::make_shared<platform::UniqueFd>(child_->take_stderr())] {
      watch(std::move(*stream));
    });
  }
  ~ProcessChild() override {
    kill();
    reader_.join();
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
    child_->send_signal(SIGTERM);
    std::unique_lock lock(mutex_);
    changed_.notify_all();  // a reader waiting for room gives up its lines
    if (!changed_.wait_for(lock, term_grace_, [&] { return exited_; })) {
      child_->send_signal(SIGKILL);
      changed_.wait(lock, [&] { return exited_; });
    }
    // The client is gone; anything it started in its group goes too.
    child_->send_signal(SIGKILL);
  }

 private:
  void watch(platform::UniqueFd stream) {
    const int stderr_fd = stream.get();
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
    stream.reset();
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
    (void)child_->wait_until(Clock::time_point::max());
    {
      std::lock_guard lock(mutex_);
      exited_ = true;
    }
    changed_.notify_all();
    wakeup_->bump();
  }

  const std::unique_ptr<platform::ChildProcess> child_;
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
  ThreadGroup reader_;  // its work uses the members above: joined, never timed
};

}  // namespace

Result<std::unique_ptr<TunnelChild>, TunnelIoError> ProcessTunnelSpawner::spawn(
    const std::filesystem::path& program, const std::vector<std::string>& args,
    std::shared_ptr<Wakeup> wakeup) {
  platform::SpawnOptions options;
  options.argv = {program.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.search_path = false;
  options.stdin_stream = platform::ChildStream::null;
  options.stdout_stream = platform::ChildStream::null;
  options.stderr_stream = platform::ChildStream::pipe;
  options.own_process_group = true;
  options.parent_death_signal = SIGKILL;
  options.reset_signals = true;
  auto spawned = spawner_->spawn(options);
  if (!spawned) return make_err(TunnelIoError{std::move(spawned).error().message});
  std::unique_ptr<platform::ChildProcess> child = std::move(spawned).value();
  if (child->exit_fd() < 0) return make_err(TunnelIoError{"pidfd_open: the system gives no process descriptor"});
  return std::unique_ptr<TunnelChild>(std::make_unique<ProcessChild>(std::move(child), std::move(wakeup), term_grace_));
}

}  // namespace ombrix::tunnel
