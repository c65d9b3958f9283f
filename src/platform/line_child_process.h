#pragma once
// A child program joined to its owner by one socket on its standard input
// and output. It runs in a process group of its own, is killed when the
// owner process ends (so it never outlives it), and is killed with its
// whole group when the handle goes.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "platform/process.h"

namespace ombrix::platform {

struct LineChildError {
  enum class Kind { Spawn, Io, Closed, Timeout };
  Kind kind;
  std::string message;
};

class LineChildProcess {
 public:
  // Runs `argv[0]` (looked up on PATH) with `argv`. Its standard error is
  // discarded: all it has to say comes through its replies. A program that
  // cannot be executed is a Spawn error.
  static Result<LineChildProcess, LineChildError> spawn(const std::vector<std::string>& argv,
                                                platform::ProcessSpawner& spawner = platform::system_process_spawner());

  LineChildProcess(LineChildProcess&& other) noexcept = default;
  LineChildProcess& operator=(LineChildProcess&& other) noexcept;
  LineChildProcess(const LineChildProcess&) = delete;
  LineChildProcess& operator=(const LineChildProcess&) = delete;
  ~LineChildProcess();

  pid_t pid() const { return process_ ? process_->pid() : -1; }
  // False once the child has exited (it is then reaped).
  bool alive();

  // Writes all of `bytes` before `deadline`; a child that went away is
  // Closed, never a signal.
  Status<LineChildError> write_all(std::string_view bytes, std::chrono::steady_clock::time_point deadline);
  // Reads one line (without its line feed) before `deadline`. A line longer
  // than `max_bytes` is an Io error; the stream cannot be trusted after it.
  Result<std::string, LineChildError> read_line(std::size_t max_bytes, std::chrono::steady_clock::time_point deadline);

  // Kills the process group and reaps the child. Idempotent.
  void kill();

 private:
  LineChildProcess(std::unique_ptr<platform::ChildProcess> process, platform::UniqueFd socket)
      : process_(std::move(process)), socket_(std::move(socket)) {}
  std::unique_ptr<platform::ChildProcess> process_;
  platform::UniqueFd socket_;
  std::string buffer_;  // bytes read past the last line handed out
};

}  // namespace ombrix::platform
