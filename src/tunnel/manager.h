#pragma once
// The tunnel manager: owns the life of the tunnel client. It keeps the
// tunnel's state and public URL under one lock, publishes a snapshot for
// status queries, broadcasts every change, and runs one supervisor per start
// that launches, watches and restarts the client. A generation number guards
// every change, so a supervisor that was stopped or replaced can no longer
// touch what the user sees.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <variant>
#include <vector>

#include "core/thread_group.h"
#include "tunnel/client_process.h"
#include "tunnel/tunnel_state.h"

namespace ombrix::tunnel {

// Why a start ended; carried by `Ended` and by the start outcome.
inline constexpr std::uint8_t kArmingRejected = 0;
inline constexpr std::uint8_t kSpawnFailed = 1;
inline constexpr std::uint8_t kUrlMissing = 2;
inline constexpr std::uint8_t kUrlTimeout = 3;
inline constexpr std::uint8_t kChildExited = 4;
inline constexpr std::uint8_t kOriginInstallVetoed = 5;
inline constexpr std::uint8_t kReconnectBudgetExhausted = 6;
inline constexpr std::uint8_t kSpawnStormCircuitOpen = 7;
inline constexpr std::uint8_t kCancelled = 8;
inline constexpr std::uint8_t kOutcomePending = 0xFE;
inline constexpr std::uint8_t kOutcomeReady = 0xFF;

struct TunnelManagerConfig {
  std::chrono::milliseconds ready_timeout{30'000};
  std::chrono::milliseconds restart_base_delay{1'000};
  std::chrono::milliseconds kill_grace{5'000};
  std::chrono::milliseconds failure_window{300'000};
  std::chrono::milliseconds stable_uptime{60'000};
  std::uint32_t max_restart_attempts = 5;
  std::uint32_t max_failures_in_window = 15;
};

struct TunnelSnapshot {
  std::optional<std::string> url;  // only while ready
  std::uint64_t generation = 0;
  TunnelState state = TunnelState::Off;
};

namespace events {
struct StateChanged { TunnelState from; TunnelState to; };
struct UrlPublished { std::string url; };
struct UrlReplaced { std::string previous; std::string current; };
struct Ended { std::uint8_t reason; };
struct RestartScheduled { std::uint32_t attempt; };
struct StopCompleted {};
struct TeardownHookPanicked {};
}  // namespace events
using TunnelManagerEvent =
    std::variant<events::StateChanged, events::UrlPublished, events::UrlReplaced, events::Ended,
                 events::RestartScheduled, events::StopCompleted, events::TeardownHookPanicked>;

// A receiver sees the events sent after it subscribed, 256 deep; one that
// falls further behind is told it lagged and receives nothing more. One
// thread receives; any thread may close it, and the channel's sender fills
// it from the supervisor's thread without ever waiting on the receiver.
class TunnelEventReceiver {
 public:
  struct Lagged {};
  struct Closed {};
  using Received = std::variant<TunnelManagerEvent, Lagged, Closed>;
  // Waits for the next event until `deadline`; nothing when it passed.
  std::optional<Received> receive(std::chrono::steady_clock::time_point deadline);
  // Ends a wait in `receive` with Closed.
  void close();

 private:
  friend class TunnelEventChannel;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<TunnelManagerEvent> queue_;
  bool lagged_ = false;
  bool closed_ = false;
};

// Any thread may subscribe or send. The channel holds its receivers weakly:
// a receiver nobody holds any more is dropped at the next send.
class TunnelEventChannel {
 public:
  static constexpr std::size_t kCapacity = 256;
  std::shared_ptr<TunnelEventReceiver> subscribe();
  void send(const TunnelManagerEvent& event);
  ~TunnelEventChannel();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<TunnelEventReceiver>> receivers_;
};

// A watched byte: the outcome of one start, written once. The supervisor's
// thread writes it; any thread may read or wait on it.
class StartOutcome {
 public:
  void set(std::uint8_t value);
  // The sending side is gone; a waiter still seeing no outcome gives up.
  void close();
  // Waits until an outcome is written or the sender is gone; the value then
  // (still kOutcomePending when the sender went without one).
  std::uint8_t wait();
  std::uint8_t value() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint8_t value_ = kOutcomePending;
  bool closed_ = false;
};

// Hooks throw to refuse or when they fail; either way the refusal counts.
struct TunnelHooks {
  // Asked before every start; returns a refusal message, or nothing.
  std::function<std::optional<std::string>()> start_check;
  // URL as reported → origin ("https://" + host), or a refusal (nothing).
  std::function<std::optional<std::string>(const std::string&)> origin_resolver;
  std::function<void()> teardown_hook;
  // The launch of the next client, or a refusal message.
  std::function<Result<LaunchConfig, std::string>()> config_loader;
};

class TunnelManager;
struct TunnelSharedState;

// Everything one supervisor knows of its start.
struct StartContext {
  std::uint64_t generation = 0;
  std::uint64_t child_id = 0;
  std::shared_ptr<TunnelSharedState> shared;
  TunnelHooks hooks;
  std::shared_ptr<StartOutcome> outcome;

  bool mark_ready(const std::string& origin, const std::string& reported);
  bool mark_ready_again(const std::string& origin, const std::string& current, const std::string& previous);
  bool mark_reconnecting();
  bool report_restart_attempt(std::uint32_t attempt);
  bool end_start(std::uint8_t reason);
  void end_start_with_outcome(std::uint8_t reason);
  void set_outcome(std::uint8_t value);
  std::optional<std::string> resolve_origin(const std::string& reported);
};

// What the manager and its supervisors share. `state_lock` guards the
// fields below it and is taken by the command threads and by the running
// supervisor; the snapshot is republished under `snapshot_lock` so status
// readers never wait on a start or a stop in progress.
struct TunnelSharedState {
  TunnelEventChannel events;
  mutable std::shared_mutex snapshot_lock;
  TunnelSnapshot snapshot;

  std::mutex state_lock;
  std::optional<std::string> url;
  std::uint64_t generation = 0;
  std::uint64_t child_id = 0;
  bool child_exited = true;
  bool stop_pending = false;
  TunnelState state = TunnelState::Off;

  std::uint64_t next_generation();
  bool is_current_child(std::uint64_t id);
  bool on_child_exit(std::uint64_t id);
  void mark_stopped(bool force);
  void kill_child(const std::function<void()>& teardown_hook);

  // With `state_lock` held.
  void set_state_locked(TunnelState to);
  void publish_locked();
};

// The running supervisor of one start.
struct SupervisorTask {
  std::mutex mutex;
  std::condition_variable finished_cv;
  bool finished = false;
  void mark_finished();
  // True when the task finished before `deadline`.
  bool wait_until(std::chrono::steady_clock::time_point deadline);
};

struct StopSignal {
  std::shared_ptr<Wakeup> wakeup = std::make_shared<Wakeup>();
  std::atomic<bool> stop{false};
  void raise() {
    stop = true;
    wakeup->bump();
  }
};

// Called from the command threads and the start-up restore; each start runs
// its supervisor on a thread of its own, which the manager owns and stop()
// or the destructor ends. The state, snapshot and subscriptions may be read
// from any thread; starting and stopping are serialised by the callers
// through lifecycle_lock().
class TunnelManager : public std::enable_shared_from_this<TunnelManager> {
 public:
  // `token_folder`: the private folder that holds a named tunnel's
  // credential file while its client runs.
  static std::shared_ptr<TunnelManager> create(std::shared_ptr<TunnelSpawner> spawner, TunnelHooks hooks,
                                               std::filesystem::path client_path,
                                               std::filesystem::path token_folder,
                                               TunnelManagerConfig config);
  ~TunnelManager();

  TunnelState state() const;
  bool is_active() const;
  std::shared_ptr<TunnelEventReceiver> subscribe();
  TunnelSnapshot snapshot() const;

  // Starts a supervisor; the outcome of this start, or nothing when the
  // start check refused. Does not look at the current state.
  std::shared_ptr<StartOutcome> start();
  // Ends the running supervisor; waits for it, and joins its thread, at most
  // kill_grace + 3 s. The destructor does the same for a supervisor still
  // running.
  void stop();

  // Held by callers that read the state and then start or join a start.
  std::mutex& lifecycle_lock() { return lifecycle_; }
  std::shared_ptr<StartOutcome> current_outcome();
  const std::shared_ptr<TunnelSharedState>& shared() const { return shared_; }

 private:
  TunnelManager() = default;
  std::shared_ptr<TunnelSpawner> spawner_;
  TunnelHooks hooks_;
  std::filesystem::path client_path_;
  std::filesystem::path token_folder_;
  TunnelManagerConfig config_;
  std::shared_ptr<TunnelSharedState> shared_ = std::make_shared<TunnelSharedState>();
  std::mutex lifecycle_;
  std::mutex slots_;
  std::shared_ptr<SupervisorTask> supervisor_;
  std::shared_ptr<StopSignal> stop_signal_;
  std::shared_ptr<StartOutcome> outcome_;
  std::atomic<bool> stopping_{false};
  // The supervisors' threads; last, so they are waited for first.
  ThreadGroup supervisors_;
};

// Waits for the outcome of the running start, or starts one when the
// tunnel is off: kOutcomeReady when the tunnel is (or already was) up, else
// the end code.
std::uint8_t start_tunnel(TunnelManager& manager);

}  // namespace ombrix::tunnel
