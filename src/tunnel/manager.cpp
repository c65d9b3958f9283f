#include "tunnel/manager.h"

#include <thread>

namespace ombrix::tunnel {

using Clock = std::chrono::steady_clock;

// --- events ---------------------------------------------------------------

std::optional<TunnelEventReceiver::Received> TunnelEventReceiver::receive(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_until(lock, deadline, [&] { return !queue_.empty() || lagged_ || closed_; }))
    return std::nullopt;
  if (lagged_) return Received{Lagged{}};
  if (!queue_.empty()) {
    TunnelManagerEvent event = std::move(queue_.front());
    queue_.pop_front();
    return Received{std::move(event)};
  }
  return Received{Closed{}};
}

void TunnelEventReceiver::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  arrived_.notify_all();
}

std::shared_ptr<TunnelEventReceiver> TunnelEventChannel::subscribe() {
  auto receiver = std::make_shared<TunnelEventReceiver>();
  std::lock_guard lock(mutex_);
  receivers_.push_back(receiver);
  return receiver;
}

void TunnelEventChannel::send(const TunnelManagerEvent& event) {
  std::lock_guard lock(mutex_);
  std::erase_if(receivers_, [](const auto& weak) { return weak.expired(); });
  for (const auto& weak : receivers_) {
    auto receiver = weak.lock();
    if (!receiver) continue;
    {
      std::lock_guard receiver_lock(receiver->mutex_);
      if (receiver->queue_.size() >= kCapacity) {
        receiver->queue_.clear();
        receiver->lagged_ = true;
      } else {
        receiver->queue_.push_back(event);
      }
    }
    receiver->arrived_.notify_all();
  }
}

TunnelEventChannel::~TunnelEventChannel() {
  for (const auto& weak : receivers_)
    if (auto receiver = weak.lock()) receiver->close();
}

// --- start outcome --------------------------------------------------------

void StartOutcome::set(std::uint8_t value) {
  {
    std::lock_guard lock(mutex_);
    if (value_ != kOutcomePending) return;
    value_ = value;
  }
  changed_.notify_all();
}

void StartOutcome::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

std::uint8_t StartOutcome::wait() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return value_ != kOutcomePending || closed_; });
  return value_;
}

std::uint8_t StartOutcome::value() const {
  std::lock_guard lock(mutex_);
  return value_;
}

// --- shared state ---------------------------------------------------------

void TunnelSharedState::set_state_locked(TunnelState to) {
  const TunnelState from = state;
  state = to;
  // The snapshot first: a listener that reads it on the event sees the state
  // (and URL) the event announces.
  publish_locked();
  if (from != to) events.send(events::StateChanged{from, to});
}

void TunnelSharedState::publish_locked() {
  std::unique_lock write(snapshot_lock);
  snapshot.generation = generation;
  snapshot.state = state;
  snapshot.url = (state == TunnelState::Ready && url) ? url : std::nullopt;
}

std::uint64_t TunnelSharedState::next_generation() {
  std::lock_guard lock(state_lock);
  return ++generation;
}

bool TunnelSharedState::is_current_child(std::uint64_t id) {
  std::lock_guard lock(state_lock);
  return id == child_id && !child_exited;
}

bool TunnelSharedState::on_child_exit(std::uint64_t id) {
  std::lock_guard lock(state_lock);
  if (id != child_id || child_exited) return false;
  child_exited = true;
  url.reset();
  set_state_locked(TunnelState::Off);
  publish_locked();
  if (stop_pending) {
    stop_pending = false;
    events.send(events::StopCompleted{});
  }
  return true;
}

void TunnelSharedState::mark_stopped(bool force) {
  std::lock_guard lock(state_lock);
  if (force || child_exited) {
    set_state_locked(TunnelState::Off);
    publish_locked();
    events.send(events::StopCompleted{});
  } else {
    stop_pending = true;
  }
}

void TunnelSharedState::kill_child(const std::function<void()>& teardown_hook) {
  try {
    if (teardown_hook) teardown_hook();
  } catch (...) {
    events.send(events::TeardownHookPanicked{});
  }
}

// --- context operations ---------------------------------------------------

bool StartContext::mark_ready(const std::string& origin, const std::string& reported) {
  std::lock_guard lock(shared->state_lock);
  if (shared->generation != generation) return false;
  shared->url = origin;
  shared->set_state_locked(TunnelState::Ready);
  shared->events.send(events::UrlPublished{reported});
  return true;
}

bool StartContext::mark_ready_again(const std::string& origin, const std::string& current,
                                    const std::string& previous) {
  std::lock_guard lock(shared->state_lock);
  if (shared->generation != generation) return false;
  shared->url = origin;
  shared->set_state_locked(TunnelState::Ready);
  if (current != previous) shared->events.send(events::UrlReplaced{previous, current});
  return true;
}

bool StartContext::mark_reconnecting() {
  std::lock_guard lock(shared->state_lock);
  if (shared->generation != generation) return false;
  shared->set_state_locked(TunnelState::Reconnecting);
  shared->publish_locked();
  return true;
}

bool StartContext::report_restart_attempt(std::uint32_t attempt) {
  std::lock_guard lock(shared->state_lock);
  if (shared->generation != generation) return false;
  shared->events.send(events::RestartScheduled{attempt});
  shared->publish_locked();
  return true;
}

bool StartContext::end_start(std::uint8_t reason) {
  if (shared->is_current_child(child_id)) {
    shared->kill_child(hooks.teardown_hook);
    shared->on_child_exit(child_id);
  }
  std::lock_guard lock(shared->state_lock);
  if (shared->generation != generation) return false;
  shared->set_state_locked(TunnelState::Off);
  shared->events.send(events::Ended{reason});
  shared->publish_locked();
  return true;
}

void StartContext::end_start_with_outcome(std::uint8_t reason) {
  set_outcome(end_start(reason) ? reason : kCancelled);
}

void StartContext::set_outcome(std::uint8_t value) { outcome->set(value); }

std::optional<std::string> StartContext::resolve_origin(const std::string& reported) {
  try {
    return hooks.origin_resolver ? hooks.origin_resolver(reported) : std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// --- supervisor task ------------------------------------------------------

void SupervisorTask::mark_finished() {
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  finished_cv.notify_all();
}

bool SupervisorTask::wait_until(Clock::time_point deadline) {
  std::unique_lock lock(mutex);
  return finished_cv.wait_until(lock, deadline, [&] { return finished; });
}

}  // namespace ombrix::tunnel
