#pragma once
// One running application per user. The first process holds an exclusive
// flock on "instance.lock" in the runtime folder for its whole life; the
// kernel drops the lock when the process ends, however it ends, so a stale
// file after a crash never blocks a new start. A later launch that finds the
// lock taken hands its arguments to the running process over the command
// socket and ends.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace ombrix::platform {

struct SingleInstanceError {
  // not_running: the lock is held but no socket answers (the running
  // instance is between its lock and its socket, starting or ending);
  // exiting: it answered that it is ending, or hung up without an answer.
  enum class Kind { held_elsewhere, io, no_answer, not_running, exiting };
  Kind kind;
  std::string message;
};

class InstanceLock {
 public:
  // Takes the lock in `runtime_folder` (which ensure_runtime_folder has
  // checked) without waiting. Kind::held_elsewhere when another process
  // holds it.
  static Result<InstanceLock, SingleInstanceError> acquire(const std::filesystem::path& runtime_folder);

  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  // Releases the lock.
  ~InstanceLock();

  const std::filesystem::path& runtime_folder() const { return folder_; }

 private:
  InstanceLock(int fd, std::filesystem::path folder) : fd_(fd), folder_(std::move(folder)) {}
  int fd_ = -1;
  std::filesystem::path folder_;
};

// Tells the running instance about this launch: sends
// {"type":"second_instance","args":[...],"cwd":"..."} over its command socket
// and waits up to `wait` for the acknowledgement (Kind::no_answer past it).
// One attempt: Kind::not_running when no socket is there, Kind::exiting
// when the instance says it is ending or hangs up unanswered.
Status<SingleInstanceError> hand_over_to_running_instance(
    const std::filesystem::path& runtime_folder, const std::vector<std::string>& args,
    const std::string& cwd, std::chrono::milliseconds wait = std::chrono::seconds(5));

struct LaunchWaits {
  // For a running instance that is ending, or has the lock and no socket
  // yet, to end or to answer.
  std::chrono::milliseconds settle = std::chrono::seconds(60);
  // For the acknowledgement of a handed-over launch.
  std::chrono::milliseconds answer = std::chrono::seconds(5);
};

// What a launch became: the instance (holding the lock), or a launch handed
// over to the running one (no lock).
struct Launch {
  std::optional<InstanceLock> lock;
  bool handed_over() const { return !lock.has_value(); }
};

// Takes the lock, or hands this launch over to the running instance. An
// instance that is ending, or holds the lock with no socket, is waited for,
// and the lock taken once it has gone. `on_waiting` runs once when that
// wait begins: with true when the instance said it is exiting, with false
// after a second without a socket. Past `waits.settle`: Kind::exiting
// (still ending) or Kind::no_answer. Blocking; one call per process.
Result<Launch, SingleInstanceError> launch_or_hand_over(const std::filesystem::path& runtime_folder,
                                                        const std::vector<std::string>& args, const std::string& cwd,
                                                        const std::function<void(bool exiting)>& on_waiting,
                                                        LaunchWaits waits = {});

}  // namespace ombrix::platform
