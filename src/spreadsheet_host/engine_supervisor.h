#pragma once
// The one spreadsheet engine process of the application: started on the
// first request, replaced after a crash within a budget of three starts per
// five minutes and a growing back-off, stopped at shutdown. Requests are
// lines on the engine's input matched to answer lines by id; at most four
// are in flight, and each ends with its answer, its method's time limit
// (after which a cancel line goes to the engine) or the engine's death.
// The engine runs in a process group of its own and is killed with the
// thread that reads its answers, so it never outlives the application.
//
// The budget is shared by every workbook, so one batch or file that kills
// the engine must not be able to spend it by being sent again: the one open
// or edit batch that was waiting when the engine died on its own is refused
// (InvalidRequest "engine_crashed_on_request") for five minutes without
// reaching the engine; its session id takes no part in the match.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/result.h"
#include "core/thread_group.h"
#include "spreadsheet_host/engine_protocol.h"

namespace ombrix::spreadsheet_host {

struct EngineSupervisorOptions {
  std::filesystem::path executable;
  // Measures the restart budget and back-off.
  const Clock* clock = &system_clock();
  // How long a request waits for its answer after its line was written.
  std::function<std::chrono::milliseconds(SidecarMethod)> timeout_for = [](SidecarMethod method) {
    return std::chrono::milliseconds(sidecar_method_timeout(method));
  };
  std::chrono::milliseconds write_limit{5000};
  // An answer line longer than this ends the engine: nothing after it can be
  // framed with confidence, and the host must not buffer without end.
  std::size_t max_answer_line_bytes = 256u * 1024 * 1024;
};

// "binaries/xlsx-sidecar" beside the running executable.
std::filesystem::path default_engine_executable();

struct SidecarAnswer {
  std::uint64_t generation = 0;  // of the process that was current when the request started
  nlohmann::json result;
};

class EngineSupervisor {
 public:
  explicit EngineSupervisor(EngineSupervisorOptions options);
  EngineSupervisor(const EngineSupervisor&) = delete;
  EngineSupervisor& operator=(const EngineSupervisor&) = delete;
  // Shuts down and waits for every answer reader.
  ~EngineSupervisor();

  Result<SidecarAnswer, SidecarError> request(SidecarMethod method, const nlohmann::json& params);
  // 0 before the first start; one more per start.
  std::uint64_t generation() const;
  // Stops the current process and fails every waiting request with Crashed;
  // the next request starts a new one, under the budget.
  void tear_down();
  // After this no process is started again.
  void shutdown();

 private:
  struct Process;
  struct Reply;
  struct Spawned;

  Result<std::uint64_t, SidecarError> ensure_process_locked();
  Result<std::shared_ptr<Process>, SidecarError> start_process_locked(std::uint64_t generation);
  void retire_process_locked();
  void fail_pending(const SidecarError& error);
  void read_answers(const std::shared_ptr<Process>& process);
  void deliver(const std::string& line);
  void on_reader_end(std::uint64_t generation);
  Status<SidecarError> write_line(Process& process, const std::string& line);
  void send_cancel(const std::string& target_request_id);
  bool budget_allows_locked(bool forced) const;
  bool quarantined_locked(const std::string& fingerprint) const;

  const EngineSupervisorOptions options_;
  RequestIds ids_;
  std::counting_semaphore<4> slots_{4};
  std::atomic<bool> shutting_down_{false};

  mutable std::mutex state_mutex_;
  std::shared_ptr<Process> process_;
  bool alive_ = false;
  std::uint64_t generation_ = 0;
  std::vector<std::chrono::steady_clock::time_point> start_times_;
  // Requests that were waiting when an engine died on its own, by
  // fingerprint, with the time of that death.
  std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> quarantine_;
  ThreadGroup readers_;  // their work uses the members above: joined, never timed

  std::mutex pending_mutex_;
  std::map<std::string, std::shared_ptr<Reply>, std::less<>> pending_;
};

}  // namespace ombrix::spreadsheet_host
