// One supervisor per start: launches the client, waits for its public URL,
// watches it and restarts it with back-off inside fixed limits. It runs on a
// thread of its own, owned by the manager, which also parents the client (so
// the client's parent-death signal follows the supervisor's life).

#include <algorithm>

#include "tunnel/manager.h"

namespace ombrix::tunnel {
namespace {

using Clock = std::chrono::steady_clock;

struct Launch {
  TunnelCommand command;
  std::unique_ptr<TunnelChild> child;
  LaunchConfig config;
};

struct Ready { std::string url; };
struct Failed { std::uint8_t code; };
struct Stopped {};
using Readiness = std::variant<Ready, Failed, Stopped>;

struct Supervisor {
  StartContext context;
  std::filesystem::path client_path;
  std::filesystem::path token_folder;
  TunnelManagerConfig config;
  std::shared_ptr<TunnelSpawner> spawner;
  std::shared_ptr<StopSignal> stop;
  std::deque<Clock::time_point> launches;
  std::optional<Clock::time_point> ready_at;

  bool stopped() const { return stop->stop.load(); }

  // Records a launch; false when it would exceed the launch-rate limit.
  bool record_launch() {
    const auto now = Clock::now();
    while (!launches.empty() && now - launches.front() >= config.failure_window) launches.pop_front();
    launches.push_back(now);
    return launches.size() <= config.max_failures_in_window;
  }

  // The launch, or the end code of a failed one.
  std::variant<Launch, std::uint8_t> launch() {
    Result<LaunchConfig, std::string> loaded = make_err(std::string("no configuration loader"));
    try {
      if (context.hooks.config_loader) loaded = context.hooks.config_loader();
    } catch (...) {
      loaded = make_err(std::string("configuration loader failed"));
    }
    if (!loaded) return kArmingRejected;
    auto command = build_tunnel_command(client_path, *loaded, token_folder, os_random_source());
    if (!command) return kSpawnFailed;
    auto child = spawner->spawn(command->program, command->args, stop->wakeup);
    if (!child) return kSpawnFailed;  // the command goes, and its token file with it
    return Launch{std::move(*command), std::move(*child), std::move(*loaded)};
  }

  Readiness await_public_url(Launch& launch) {
    const auto deadline = Clock::now() + config.ready_timeout;
    TunnelChild& child = *launch.child;
    for (;;) {
      const auto seen = stop->wakeup->sequence();
      if (stopped()) return Stopped{};
      if (Clock::now() >= deadline) return Failed{kUrlTimeout};
      if (auto line = child.pop_line()) {
        if (auto* named = std::get_if<NamedLaunch>(&launch.config)) {
          if (is_registered_connection_line(*line)) return Ready{"https://" + named->hostname};
        } else if (auto url = find_quick_tunnel_url(*line)) {
          return Ready{std::string(*url)};
        }
        continue;
      }
      if (child.lines_closed()) return Failed{exited_soon(child) ? kChildExited : kUrlMissing};
      stop->wakeup->wait_past(seen, deadline);
    }
  }

  // The end of the stream and the exit are seen a moment apart; a client
  // that closed its output to exit is given that moment.
  bool exited_soon(TunnelChild& child) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    for (;;) {
      const auto seen = stop->wakeup->sequence();
      if (child.has_exited()) return true;
      if (!stop->wakeup->wait_past(seen, deadline)) return child.has_exited();
    }
  }

  void retire(Launch& launch) {
    launch.child->kill();
    if (context.shared->is_current_child(context.child_id)) {
      context.shared->kill_child(context.hooks.teardown_hook);
      context.shared->on_child_exit(context.child_id);
    }
  }

  void fail_first(std::uint8_t code) { context.set_outcome(context.end_start(code) ? code : kCancelled); }

  void run() {
    if (!record_launch()) return fail_first(kSpawnStormCircuitOpen);
    auto launched = launch();
    if (auto* code = std::get_if<std::uint8_t>(&launched)) return context.end_start_with_outcome(*code);
    Launch current = std::move(std::get<Launch>(launched));
    Readiness first = await_public_url(current);
    if (std::holds_alternative<Stopped>(first)) {
      retire(current);
      return context.set_outcome(kCancelled);
    }
    if (auto* failed = std::get_if<Failed>(&first)) {
      current.child->kill();
      current = {};
      return fail_first(failed->code);
    }
    std::string reported = std::get<Ready>(first).url;
    auto origin = context.resolve_origin(reported);
    if (!origin) {
      current.child->kill();
      current = {};
      return fail_first(kOriginInstallVetoed);
    }
    if (!context.mark_ready(*origin, reported)) {
      retire(current);
      return context.set_outcome(kCancelled);
    }
    ready_at = Clock::now();
    context.set_outcome(kOutcomeReady);
    watch(std::move(current), std::move(reported));
  }

  void watch(Launch current, std::string reported) {
    for (;;) {
      const auto seen = stop->wakeup->sequence();
      if (stopped()) return retire(current);
      if (current.child->has_exited()) {
        if (!restart_episode(current, reported)) return;
        continue;
      }
      while (current.child->pop_line()) {
      }
      stop->wakeup->wait_past(seen, Clock::time_point::max());
    }
  }

  static std::chrono::milliseconds backoff(std::chrono::milliseconds base, std::uint32_t attempt) {
    const std::uint32_t shift = std::min<std::uint32_t>(attempt - 1, 4);
    const auto factor = static_cast<std::chrono::milliseconds::rep>(1) << shift;
    if (base.count() > std::chrono::milliseconds::max().count() / factor) return std::chrono::milliseconds::max();
    return base * factor;
  }

  // Waits out `delay`; false when a stop came first.
  bool sleep(std::chrono::milliseconds delay) {
    const auto deadline = Clock::now() + delay;
    for (;;) {
      const auto seen = stop->wakeup->sequence();
      if (stopped()) return false;
      if (Clock::now() >= deadline) return true;
      stop->wakeup->wait_past(seen, deadline);
    }
  }

  // The client exited while ready. True when a new client is ready in its
  // place (it becomes `current`); false when the supervisor is done.
  bool restart_episode(Launch& current, std::string& reported) {
    if (ready_at && Clock::now() - *ready_at >= config.stable_uptime) launches.clear();
    if (!context.mark_reconnecting()) {
      retire(current);
      return false;
    }
    std::uint8_t pending_end = kReconnectBudgetExhausted;
    std::uint32_t attempt = 1;
    bool exhausted = false;
    while (!exhausted && attempt <= config.max_restart_attempts) {
      const std::uint32_t n = attempt;
      if (attempt < config.max_restart_attempts) ++attempt; else exhausted = true;
      if (!sleep(backoff(config.restart_base_delay, n))) {
        retire(current);
        return false;
      }
      if (!record_launch()) {
        pending_end = kSpawnStormCircuitOpen;
        break;
      }
      auto launched = launch();
      if (std::holds_alternative<std::uint8_t>(launched)) {
        context.report_restart_attempt(n);
        continue;
      }
      Launch next = std::move(std::get<Launch>(launched));
      Readiness readiness = await_public_url(next);
      if (std::holds_alternative<Stopped>(readiness)) {
        retire(next);
        return false;
      }
      std::optional<std::string> origin;
      if (auto* ready = std::get_if<Ready>(&readiness)) origin = context.resolve_origin(ready->url);
      if (!origin) {
        next.child->kill();
        context.report_restart_attempt(n);
        continue;
      }
      const std::string url = std::get<Ready>(readiness).url;
      if (!context.mark_ready_again(*origin, url, reported)) {
        retire(next);
        return false;
      }
      current = std::move(next);  // the old client and its token file go
      reported = url;
      ready_at = Clock::now();
      return true;
    }
    context.end_start(pending_end);
    return false;
  }
};

}  // namespace

std::shared_ptr<TunnelManager> TunnelManager::create(std::shared_ptr<TunnelSpawner> spawner, TunnelHooks hooks,
                                                     std::filesystem::path client_path,
                                                     std::filesystem::path token_folder,
                                                     TunnelManagerConfig config) {
  std::shared_ptr<TunnelManager> manager(new TunnelManager());
  manager->spawner_ = std::move(spawner);
  manager->hooks_ = std::move(hooks);
  manager->client_path_ = std::move(client_path);
  manager->token_folder_ = std::move(token_folder);
  manager->config_ = config;
  return manager;
}

TunnelManager::~TunnelManager() {
  {
    std::lock_guard lock(slots_);
    if (stop_signal_) stop_signal_->raise();
  }
  supervisors_.close();
  (void)supervisors_.join_until(Clock::now() + config_.kill_grace + std::chrono::seconds(3));
}

TunnelState TunnelManager::state() const {
  std::lock_guard lock(shared_->state_lock);
  return shared_->state;
}

bool TunnelManager::is_active() const { return state() != TunnelState::Off; }

std::shared_ptr<TunnelEventReceiver> TunnelManager::subscribe() { return shared_->events.subscribe(); }

TunnelSnapshot TunnelManager::snapshot() const {
  std::shared_lock read(shared_->snapshot_lock);
  return shared_->snapshot;
}

std::shared_ptr<StartOutcome> TunnelManager::current_outcome() {
  std::lock_guard lock(slots_);
  return outcome_;
}

std::shared_ptr<StartOutcome> TunnelManager::start() {
  std::optional<std::string> refusal;
  try {
    if (hooks_.start_check) refusal = hooks_.start_check();
  } catch (...) {
    refusal = "start check failed";
  }
  if (refusal) {
    shared_->events.send(events::Ended{kArmingRejected});
    return nullptr;
  }
  StartContext context;
  {
    std::lock_guard lock(shared_->state_lock);
    context.generation = ++shared_->generation;
    shared_->child_id = shared_->generation;
    shared_->child_exited = false;
    shared_->stop_pending = false;
    shared_->url.reset();
    shared_->set_state_locked(TunnelState::Starting);
    shared_->publish_locked();
  }
  stopping_ = false;
  context.child_id = context.generation;
  context.shared = shared_;
  context.hooks = hooks_;
  context.outcome = std::make_shared<StartOutcome>();
  auto stop_signal = std::make_shared<StopSignal>();
  auto task = std::make_shared<SupervisorTask>();
  {
    std::lock_guard lock(slots_);
    stop_signal_ = stop_signal;
    outcome_ = context.outcome;
    supervisor_ = task;
  }
  auto supervisor = std::make_shared<Supervisor>(Supervisor{std::move(context), client_path_, token_folder_,
                                                            config_, spawner_, stop_signal, {}, {}});
  auto outcome = supervisor->context.outcome;
  const bool started = supervisors_.start([supervisor, task] {
    supervisor->run();
    supervisor->context.outcome->close();
    task->mark_finished();
  });
  if (!started) outcome->close();  // the manager is going away
  return outcome;
}

void TunnelManager::stop() {
  std::lock_guard lifecycle(lifecycle_);
  if (stopping_.exchange(true)) return;
  shared_->next_generation();
  std::uint64_t child;
  {
    std::lock_guard lock(shared_->state_lock);
    child = shared_->child_id;
  }
  std::shared_ptr<StopSignal> signal;
  std::shared_ptr<SupervisorTask> task;
  {
    std::lock_guard lock(slots_);
    signal = std::exchange(stop_signal_, nullptr);
    task = std::exchange(supervisor_, nullptr);
  }
  if (signal) signal->raise();
  if (task) {
    const auto deadline = Clock::now() + config_.kill_grace + std::chrono::seconds(3);
    shared_->mark_stopped(task->wait_until(deadline));
    (void)supervisors_.join_until(deadline);
    return;
  }
  if (shared_->is_current_child(child)) {
    shared_->kill_child(hooks_.teardown_hook);
    shared_->on_child_exit(child);
  }
  shared_->mark_stopped(true);
}

std::uint8_t start_tunnel(TunnelManager& manager) {
  std::shared_ptr<StartOutcome> outcome;
  {
    std::lock_guard lifecycle(manager.lifecycle_lock());
    switch (manager.state()) {
      case TunnelState::Ready:
      case TunnelState::Reconnecting:
        return kOutcomeReady;
      case TunnelState::Starting:
        outcome = manager.current_outcome();
        break;
      case TunnelState::Off:
        outcome = manager.start();
        if (!outcome) return kArmingRejected;
        break;
    }
  }
  if (!outcome) return kSpawnFailed;
  const std::uint8_t value = outcome->wait();
  return value == kOutcomePending ? kSpawnFailed : value;
}

}  // namespace ombrix::tunnel
