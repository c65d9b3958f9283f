#include "app/update_drain.h"

#include "app/tunnel_setup.h"
#include "core/event_log.h"
#include "knowledge/runtime/knowledge_runtime.h"

namespace ombrix::app {

std::atomic<bool> UPDATE_DRAIN_STARTED{false};
std::atomic<bool> UPDATE_DRAIN_COMPLETE{false};
std::atomic<bool> SIDECAR_SHUTDOWN{false};

boost::asio::awaitable<void> UpdateDrain::drain() {
  UPDATE_DRAIN_STARTED.store(true);
  // Like a desktop exit, the tunnel setting stays on: the updated program
  // restores the tunnel at its start.
  stop_tunnel(owner_);
  owner_->begin_drain();
  owner_->release_engine_sessions();
  // Downloads cancelled and the engine's tasks waited for, as at a desktop
  // exit, before the listeners stop.
  auto knowledge = owner_->with_fields([](const RuntimeOwner::Fields& f) { return f.knowledge_runtime; });
  if (knowledge) co_await knowledge->shutdown();
  co_await owner_->stop();
  SIDECAR_SHUTDOWN.store(true);
  UPDATE_DRAIN_COMPLETE.store(true);
}

std::function<void()> make_updater_before_exit_hook(std::shared_ptr<RuntimeOwner> owner) {
  return [owner = std::move(owner)] {
    if (UPDATE_DRAIN_COMPLETE.load()) {
      log_event(EventLevel::Debug, "updater on_before_exit: drain already complete");
      return;
    }
    log_event(EventLevel::Warn, "updater on_before_exit: drain incomplete, running sync fallback");
    owner->begin_drain();
    owner->release_engine_sessions();
    SIDECAR_SHUTDOWN.store(true);
  };
}

}  // namespace ombrix::app
