#pragma once
// Starting other programs: the one place that forks and execs. A spawn says
// what the child's standard streams are joined to, whether it gets a process
// group of its own, whether it dies with this process, and whether it
// starts with clean signals; every other descriptor of ours is closed in it,
// or left to close-on-exec. The handle owns the process: it reaps it, and
// killing or dropping it kills the child (and its group).
//
// A real process comes from `system_process_spawner()`; tests of a caller
// script a child with `ScriptedProcessSpawner` (scripted_process.h).

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"

namespace ombrix::platform {

// A descriptor that closes when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over; this one no longer closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

struct SpawnError {
  enum class Kind {
    Invalid,    // nothing to run, or streams that cannot go together
    Resources,  // a pipe, a socket or the fork itself could not be had
    Start,      // the program could not be executed (`error_number` says why)
  };
  Kind kind;
  std::string message;
  int error_number = 0;
};

// What one of the child's standard streams is joined to.
enum class ChildStream {
  inherit,  // ours, as it is
  null,     // /dev/null
  pipe,     // a pipe whose other end the handle holds (we write stdin, read stdout/stderr)
  socket,   // one stream socket shared by every stream set to it; the handle holds the other end
};

struct SpawnOptions {
  // The program and its arguments; argv[0] is the program.
  std::vector<std::string> argv;
  // Looks argv[0] up on PATH when it holds no slash.
  bool search_path = true;
  // "NAME=value" entries; nothing gives the child our environment.
  std::optional<std::vector<std::string>> environment;
  ChildStream stdin_stream = ChildStream::inherit;
  ChildStream stdout_stream = ChildStream::inherit;
  ChildStream stderr_stream = ChildStream::inherit;
  // The child leads a process group of its own; signals from the handle go
  // to the whole group.
  bool own_process_group = false;
  // The signal the child receives when this process ends, however it ends
  // (the child is forked by a thread that lives as long as any child so
  // tied runs, and is joined when the last one's handle has reaped it). A
  // child whose owner is already gone by the time it is armed exits with
  // 127 before it runs anything. Such a child also holds the process's
  // claimed child lineage (child_lineage.h) for its whole life.
  std::optional<int> parent_death_signal;
  // An empty signal mask and SIGPIPE at its default. Otherwise the child
  // keeps the spawning thread's mask and the signals we ignore.
  bool reset_signals = false;
  // Closes every descriptor above 2 in the child. Otherwise it inherits what
  // is not marked close-on-exec.
  bool close_other_fds = true;
};

struct ExitStatus {
  // The exit code, or nothing when a signal ended the child.
  std::optional<int> code;
  int signal = 0;
  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

// One started child. `wait_until`, `send_signal` and `kill` may be called
// from several threads at once (one waits while another signals); the
// `take_*` calls belong to the thread that sets the child up.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;

  virtual pid_t pid() const = 0;
  // The parent's end of a stream set to `pipe`, or of the shared socket; an
  // invalid descriptor when there is none or it was taken already.
  virtual UniqueFd take_stdin() = 0;
  virtual UniqueFd take_stdout() = 0;
  virtual UniqueFd take_stderr() = 0;
  virtual UniqueFd take_socket() = 0;
  // Readable once the child has exited (a pidfd for a real process); -1 when
  // the system has none. Owned by the handle.
  virtual int exit_fd() const = 0;
  // The exit once the child ended before `deadline` (it is then reaped);
  // nothing when it still runs. A past deadline only looks.
  virtual std::optional<ExitStatus> wait_until(std::chrono::steady_clock::time_point deadline) = 0;
  // Sends `signal` to the child, or to its group when it has one (the group
  // also after the child itself has been reaped).
  virtual void send_signal(int signal) = 0;
  // SIGKILL to the child and its group, then reaps it. Idempotent.
  virtual void kill() = 0;
};

// Starts children. Safe from any thread; a parent-death signal follows the
// process, whichever thread calls `spawn`.
class ProcessSpawner {
 public:
  virtual ~ProcessSpawner() = default;
  // A program that cannot be executed is an error here, never a child that
  // exits at once.
  virtual Result<std::unique_ptr<ChildProcess>, SpawnError> spawn(const SpawnOptions& options) = 0;
};

// Real processes (fork and exec).
ProcessSpawner& system_process_spawner();

}  // namespace ombrix::platform
