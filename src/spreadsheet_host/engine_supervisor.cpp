/*
 * Runs the engine as a child process, starting it on demand, and turns its line protocol into
 * blocking calls. A request takes a slot, makes sure an engine runs, registers a reply under its
 * id, writes one line and sleeps until the reader thread delivers the answer, the engine ends or
 * time runs out. The state lock guards the current process and its generation, a second lock the
 * waiting replies; where both are needed, the state lock comes first. Deaths feed back into later
 * requests through a start budget and a quarantine of the request likely to blame.
 */
#include "spreadsheet_host/engine_supervisor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "core/event_log.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "platform/line_child_process.h"

namespace ombrix::spreadsheet_host {
namespace {

using SteadyClock = std::chrono::steady_clock;
// Serves two purposes: the span over which starts are counted, and how long a quarantined
// fingerprint stays refused.
constexpr auto kBudgetWindow = std::chrono::seconds(300);
constexpr std::size_t kStartsPerWindow = 3;
// The reader wakes this often to look for its own retirement.
constexpr auto kReadSlice = std::chrono::seconds(1);

void warn(std::string_view message, std::vector<EventField> fields = {}) {
  fields.insert(fields.begin(), EventField{"target", "xlsx_sidecar"});
  log_event(EventLevel::Warn, message, std::move(fields));
}

// The error_code overload does not throw, so an empty, missing or unreadable path simply answers
// false.
bool is_engine_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error);
}

// Whether the process has exited, without reaping it, so its id stays ours
// until the handle is dropped. A failing query counts as running.
bool has_exited(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
  // With WNOHANG, waitid also returns 0 when the child has not exited, and si_pid then stays 0;
  // that is why info starts zeroed.
  return info.si_pid != 0;
}

// What identifies a request that may carry the engine's death with it: the
// method and its params apart from the session, which is new after every
// restart. Reads, closes and the like are never refused for a crash they
// happened to wait through, so they have none.
std::string crash_fingerprint(SidecarMethod method, const nlohmann::json& params) {
  if (method != SidecarMethod::EngineApply && method != SidecarMethod::EngineOpen && method != SidecarMethod::Open)
    return {};
  // Erasing by key needs a JSON object; other params get no fingerprint and so are never
  // quarantined.
  if (!params.is_object()) return {};
  nlohmann::json kept = params;
  kept.erase("sessionId");
  // The method name is hashed too, so equal params sent to two methods stay apart. Object keys are
  // dumped in sorted order, so the order they were added in does not matter.
  return sha256_hex(std::string(sidecar_method_name(method)) + "\n" + kept.dump());
}

// Doubles from half a second: 1 start gives 500 ms, 2 give 1 s, 5 give 8 s, and 6 would give 16 s
// but are capped at 10 s. Capping the doublings at 5 keeps the shift in range. Expects at least
// one start, since the subtraction is unsigned.
std::chrono::milliseconds back_off_after(std::size_t starts) {
  const std::size_t doublings = std::min<std::size_t>(starts - 1, 5);
  const auto wait = std::chrono::milliseconds(500) * (std::int64_t{1} << doublings);
  return std::min<std::chrono::milliseconds>(wait, std::chrono::seconds(10));
}

}  // namespace

// Finds the engine beside the running executable, whatever the working directory. If the link
// can't be read the path is empty, which request later refuses as unavailable.
std::filesystem::path default_engine_executable() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return self.parent_path() / "binaries" / "xlsx-sidecar";
}

struct EngineSupervisor::Process {
  Process(platform::LineChildProcess child_process, std::uint64_t started_as)
      : child(std::move(child_process)), generation(started_as) {}
  platform::LineChildProcess child;
  std::mutex write_mutex;  // one line at a time, never interleaved
  const std::uint64_t generation;
  // Atomic because the reader polls it without holding the state lock.
  std::atomic<bool> retired{false};
  // The negative id signals the child's whole process group, so processes the engine started in
  // that group end with it.
  void kill_group() const { ::kill(-child.pid(), SIGKILL); }
};

struct EngineSupervisor::Reply {
  std::string fingerprint;  // empty for requests never quarantined
  std::mutex mutex;
  std::condition_variable ready;
  std::optional<Result<nlohmann::json, SidecarError>> outcome;

  void deliver(Result<nlohmann::json, SidecarError> value) {
    {
      std::lock_guard lock(mutex);
      // The first outcome wins; a later one is dropped, so the waiter never sees its result
      // change.
      if (outcome) return;
      outcome.emplace(std::move(value));
    }
    ready.notify_all();
  }
};

// The start handed from the reader thread, which must be the spawning
// thread: the engine is killed when the thread that started it ends.
struct EngineSupervisor::Spawned {
  std::mutex mutex;
  std::condition_variable ready;
  bool done = false;
  std::shared_ptr<Process> process;
  std::string error;
};

EngineSupervisor::EngineSupervisor(EngineSupervisorOptions options) : options_(std::move(options)) {}

EngineSupervisor::~EngineSupervisor() {
  // The engine must be stopped before the join, or its reader would go on waiting for lines. The
  // join runs without the state lock, which the reader takes on its way out.
  shutdown();
  readers_.join();
}

std::uint64_t EngineSupervisor::generation() const {
  std::lock_guard lock(state_mutex_);
  return generation_;
}

void EngineSupervisor::shutdown() {
  // Set before the state lock is taken, so a request that gets the lock after the teardown sees
  // the flag and starts no new engine.
  shutting_down_.store(true);
  tear_down();
}

void EngineSupervisor::tear_down() {
  std::lock_guard lock(state_mutex_);
  alive_ = false;
  retire_process_locked();
}

void EngineSupervisor::retire_process_locked() {
  if (process_) {
    // Marked before the kill, so that the reader, on seeing the stream end, already knows the stop
    // was intended. The reset drops only this reference; the reader holds its own until it
    // finishes.
    process_->retired.store(true);
    process_->kill_group();
    process_.reset();
  }
  fail_pending(SidecarError::crashed());
}

void EngineSupervisor::fail_pending(const SidecarError& error) {
  std::map<std::string, std::shared_ptr<Reply>, std::less<>> failed;
  {
    std::lock_guard lock(pending_mutex_);
    // Emptied in one step under the lock and delivered outside it, so no reply's mutex is taken
    // while the pending lock is held.
    failed.swap(pending_);
  }
  for (auto& [id, reply] : failed) reply->deliver(make_err(error));
}

bool EngineSupervisor::budget_allows_locked(bool forced) const {
  const auto now = options_.clock->now_steady();
  const auto recent = std::count_if(start_times_.begin(), start_times_.end(), [&](auto started) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - started) < kBudgetWindow;
  });
  // Applies to forced starts as well. With starts recorded at 0 s, 10 s and 100 s, a further one
  // is refused until 300 s, when the first drops out of the window.
  if (static_cast<std::size_t>(recent) >= kStartsPerWindow) {
    warn("sidecar restart budget exhausted; engine unavailable");
    return false;
  }
  // Only unforced starts wait out the back-off, which grows with the whole list of recorded
  // starts, not just those inside the window.
  if (!forced && !start_times_.empty() && now - start_times_.back() < back_off_after(start_times_.size())) {
    warn("sidecar restart backoff; engine unavailable");
    return false;
  }
  return true;
}

Result<std::uint64_t, SidecarError> EngineSupervisor::ensure_process_locked() {
  bool forced = false;
  if (process_) {
    const bool running = !has_exited(process_->child.pid());
    if (alive_ && running) return generation_;
    // Getting here with the process still running means it was marked not alive. Replacing it is
    // then a forced start, which skips the back-off and is not recorded in the budget.
    forced = running;
    retire_process_locked();
  }
  if (!budget_allows_locked(forced)) return make_err(SidecarError::unavailable());
  // The generation goes up only after a successful start, so a failed one changes neither it nor
  // the budget. Should the new engine die at once, its reader waits for the state lock held here
  // and finds the generation already updated.
  auto started = start_process_locked(generation_ + 1);
  if (!started) return make_err(std::move(started).error());
  ++generation_;
  process_ = std::move(started).value();
  if (!forced) start_times_.push_back(options_.clock->now_steady());
  alive_ = true;
  return generation_;
}

Result<std::shared_ptr<EngineSupervisor::Process>, SidecarError> EngineSupervisor::start_process_locked(
    std::uint64_t generation) {
  auto spawned = std::make_shared<Spawned>();
  const std::string program = options_.executable.string();
  // The same thread spawns the child and then reads from it until the end. It reports the start
  // before it ever needs the state lock, which the caller holds while waiting; taking that lock
  // earlier would deadlock.
  readers_.start([this, spawned, program, generation] {
    auto child = platform::LineChildProcess::spawn({program});
    {
      std::lock_guard lock(spawned->mutex);
      if (child) {
        spawned->process = std::make_shared<Process>(std::move(child).value(), generation);
      } else {
        spawned->error = child.error().message;
      }
      spawned->done = true;
    }
    spawned->ready.notify_all();
    if (auto process = spawned->process) read_answers(process);
  });
  std::unique_lock lock(spawned->mutex);
  spawned->ready.wait(lock, [&] { return spawned->done; });
  if (!spawned->process) {
    warn("sidecar spawn failed", {{"error", spawned->error}});
    return make_err(SidecarError::unavailable());
  }
  return spawned->process;
}

Result<SidecarAnswer, SidecarError> EngineSupervisor::request(SidecarMethod method, const nlohmann::json& params) {
  slots_.acquire();
  // Gives the slot back on every return path. The slot is held through the whole wait for the
  // answer, not only while sending.
  struct SlotRelease {
    std::counting_semaphore<4>& slots;
    ~SlotRelease() { slots.release(); }
  } release{slots_};

  if (shutting_down_.load()) return make_err(SidecarError::unavailable());
  if (!is_engine_file(options_.executable)) {
    warn("sidecar binary not found; engine unavailable");
    return make_err(SidecarError::unavailable());
  }
  std::string fingerprint = crash_fingerprint(method, params);
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(state_mutex_);
    // Checked again under the lock: a shutdown that ran since must win.
    if (shutting_down_.load()) return make_err(SidecarError::unavailable());
    // Refused before any engine is started for it.
    if (!fingerprint.empty() && quarantined_locked(fingerprint)) {
      warn("sidecar request refused; it was waiting when the engine died",
           {{"command", std::string(sidecar_method_name(method))}});
      return make_err(SidecarError::invalid_request("engine_crashed_on_request"));
    }
    auto current = ensure_process_locked();
    if (!current) return make_err(std::move(current).error());
    generation = current.value();
  }

  const std::string request_id = ids_.next_request_id();
  auto line = build_request_line(method, request_id, params);
  if (!line) return make_err(std::move(line).error());
  auto reply = std::make_shared<Reply>();
  reply->fingerprint = std::move(fingerprint);

  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(state_mutex_);
    // The engine may have died or been replaced since the lock was let go, and the request was
    // meant for that generation only.
    if (generation_ != generation || !process_) return make_err(SidecarError::crashed());
    process = process_;
    std::lock_guard pending_lock(pending_mutex_);
    // Registered under the state lock, so a retirement cannot slip in after the check and leave
    // this reply out of its failures, and before the write, so that even an immediate answer finds
    // it.
    pending_[request_id] = reply;
  }
  if (!write_line(*process, line.value())) {
    warn("sidecar stdin write failed; marking crashed");
    std::lock_guard lock(pending_mutex_);
    pending_.erase(request_id);
    return make_err(SidecarError::crashed());
  }

  std::unique_lock wait_lock(reply->mutex);
  if (!reply->ready.wait_for(wait_lock, options_.timeout_for(method), [&] { return reply->outcome.has_value(); })) {
    // Released before writing the cancel and taking the pending lock, so a late answer can still
    // be delivered without blocking the reader. Once the entry is erased, such an answer is
    // dropped.
    wait_lock.unlock();
    warn("sidecar request timed out", {{"command", std::string(sidecar_method_name(method))}});
    if (method != SidecarMethod::Cancel) send_cancel(request_id);
    std::lock_guard lock(pending_mutex_);
    pending_.erase(request_id);
    return make_err(SidecarError::timeout(request_id));
  }
  auto outcome = std::move(*reply->outcome);
  if (!outcome) return make_err(std::move(outcome).error());
  // The generation tells the caller which engine answered, as a session counts only while that
  // engine runs.
  return SidecarAnswer{generation, std::move(outcome).value()};
}

Status<SidecarError> EngineSupervisor::write_line(Process& process, const std::string& line) {
  std::lock_guard lock(process.write_mutex);
  // Taken after the write lock, so time spent queueing behind another writer does not use up this
  // line's limit.
  const auto deadline = SteadyClock::now() + options_.write_limit;
  std::string framed = line;
  framed += '\n';
  if (!process.child.write_all(framed, deadline)) return make_err(SidecarError::crashed());
  return Unit{};
}

void EngineSupervisor::send_cancel(const std::string& target_request_id) {
  // Best effort: the cancel is not registered as pending, so nobody waits for it, and a failed
  // write is ignored.
  auto line = build_request_line(SidecarMethod::Cancel, ids_.next_cancel_id(),
                                 nlohmann::json{{"targetRequestId", target_request_id}});
  if (!line) return;
  std::shared_ptr<Process> process;
  {
    std::lock_guard lock(state_mutex_);
    process = process_;
  }
  if (process) (void)write_line(*process, line.value());
}

void EngineSupervisor::read_answers(const std::shared_ptr<Process>& process) {
  for (;;) {
    auto line = process->child.read_line(options_.max_answer_line_bytes, SteadyClock::now() + kReadSlice);
    if (!line) {
      // A timeout only ends the one-second slice, and reading goes on unless the process was
      // retired. Any other read error ends the loop.
      if (line.error().kind == platform::LineChildError::Kind::Timeout && !process->retired.load()) continue;
      break;
    }
    // Not UTF-8: the stream is no longer the engine's protocol.
    if (!is_valid_utf8(line.value())) break;
    deliver(line.value());
  }
  // A retired process was stopped on purpose (shutdown, or replaced): its
  // end is no crash.
  if (process->retired.load()) {
    log_event(EventLevel::Info, "sidecar stopped");
  } else {
    warn("sidecar stdout closed; marking crashed");
  }
  on_reader_end(process->generation);
}

void EngineSupervisor::deliver(const std::string& line) {
  const auto trimmed = trim_unicode_white_space(line);
  if (trimmed.empty()) return;
  auto response = read_wire_response(trimmed);
  // Blank lines, unreadable responses and answers to ids no longer waiting are dropped without
  // ending the stream.
  if (!response) return;
  std::shared_ptr<Reply> reply;
  {
    std::lock_guard lock(pending_mutex_);
    const auto found = pending_.find(response->request_id);
    if (found == pending_.end()) return;
    reply = std::move(found->second);
    pending_.erase(found);
  }
  reply->deliver(wire_response_into_result(std::move(*response)));
}

bool EngineSupervisor::quarantined_locked(const std::string& fingerprint) const {
  const auto found = quarantine_.find(fingerprint);
  // An expired entry no longer counts even though it stays in the map until the next crash clears
  // it out.
  return found != quarantine_.end() && options_.clock->now_steady() - found->second < kBudgetWindow;
}

// A reader that outlived its process's replacement leaves the newer one
// and its waiting requests alone.
void EngineSupervisor::on_reader_end(std::uint64_t generation) {
  std::lock_guard lock(state_mutex_);
  if (generation_ != generation) return;
  alive_ = false;
  if (process_ && process_->generation != generation) return;
  // An engine that was not told to stop died of something it was doing;
  // when one open or batch was waiting, that is the likely cause. With
  // several nobody can be told apart, and none is refused later.
  if (process_ && !process_->retired.load()) {
    const auto now = options_.clock->now_steady();
    std::erase_if(quarantine_, [&](const auto& entry) { return now - entry.second >= kBudgetWindow; });
    std::vector<std::string> suspects;
    {
      std::lock_guard pending_lock(pending_mutex_);
      for (const auto& [id, reply] : pending_) {
        // Requests without a fingerprint are passed over: one batch waiting beside two reads is
        // still the single suspect, while two batches, even identical ones, make two.
        if (!reply->fingerprint.empty()) suspects.push_back(reply->fingerprint);
      }
    }
    if (suspects.size() == 1) quarantine_[suspects.front()] = now;
  }
  // Must come after the suspects are collected, because it fails and empties the pending replies.
  retire_process_locked();
}

}  // namespace ombrix::spreadsheet_host
