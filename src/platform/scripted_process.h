#pragma once
// A process spawner for the tests of a caller: no program runs. Each spawn
// takes the next scripted child (or scripted failure) in order and records
// the options it was given. A scripted child's output is waiting in its
// streams from the start; it exits as scripted, or runs until a signal ends
// it. Safe from several threads.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/process.h"

namespace ombrix::platform {

struct ScriptedChild {
  // What the child writes to its stdout and stderr (stdout also to the
  // shared socket), for streams set to `pipe` or `socket`; the streams end
  // after it. At most 1 MiB each.
  std::string stdout_bytes;
  std::string stderr_bytes;
  // How it exits; nothing: it runs until a signal that ends it (SIGTERM,
  // SIGKILL, SIGINT) and reports that signal.
  std::optional<ExitStatus> exit = ExitStatus{0, 0};
  // Runs during the spawn, as the program would at its start (it may look
  // at the files named on its command line).
  std::function<void(const SpawnOptions&)> on_start;
};

class ScriptedProcessSpawner final : public ProcessSpawner {
 public:
  void script(ScriptedChild child);
  void script_failure(SpawnError error);
  // The options of every spawn, failed ones included.
  std::vector<SpawnOptions> spawned() const;
  // Every signal sent to any child so far, in order (kill() counts as SIGKILL).
  std::vector<int> signals() const;

  // With an empty script, fails as a program that cannot be started.
  Result<std::unique_ptr<ChildProcess>, SpawnError> spawn(const SpawnOptions& options) override;

 private:
  struct Record {
    std::mutex mutex;
    std::vector<SpawnOptions> spawned;
    std::vector<int> signals;
  };

  mutable std::mutex mutex_;
  std::vector<std::variant<ScriptedChild, SpawnError>> script_;
  // Shared with the children, which may outlive the spawner.
  std::shared_ptr<Record> record_ = std::make_shared<Record>();
  pid_t next_pid_ = 100000;
};

}  // namespace ombrix::platform
