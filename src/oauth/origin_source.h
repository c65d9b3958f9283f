#pragma once
// Where the tunnel says the system is published: the public HTTPS origin
// (scheme and host, no port, no trailing "/") and the tunnel's state.

#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "tunnel/tunnel_state.h"

namespace ombrix::oauth {

struct OriginSnapshot {
  std::optional<std::string> public_origin;
  TunnelState state = TunnelState::Off;

  // Only a ready tunnel with a published origin counts.
  std::optional<std::string> ready_origin() const {
    if (state != TunnelState::Ready || !public_origin) return std::nullopt;
    return public_origin;
  }
};

class TunnelOriginSource {
 public:
  virtual ~TunnelOriginSource() = default;
  // Nothing when the tunnel's status cannot be read. Callable from any
  // thread.
  virtual std::optional<OriginSnapshot> current_origin() const = 0;
};

// A source whose content is replaced as a whole: the runtime hands it out
// before any tunnel exists (reporting the tunnel off), and the tunnel puts
// its own view in once it runs.
class SwappableOriginSource final : public TunnelOriginSource {
 public:
  std::optional<OriginSnapshot> current_origin() const override {
    std::shared_ptr<const TunnelOriginSource> inner;
    {
      std::shared_lock guard(lock_);
      inner = inner_;
    }
    if (!inner) return OriginSnapshot{};
    return inner->current_origin();
  }
  void replace(std::shared_ptr<const TunnelOriginSource> inner) {
    std::unique_lock guard(lock_);
    inner_ = std::move(inner);
  }

 private:
  mutable std::shared_mutex lock_;
  std::shared_ptr<const TunnelOriginSource> inner_;
};

class OAuthService;

// The slot through which the tunnel tells the authorisation server that its
// public origin changed. It holds the service weakly: a service dropped at
// runtime stop is simply not called.
class OriginChangeHook {
 public:
  void install(const std::shared_ptr<OAuthService>& service);
  // Reconciles the installed service's grants, when it still exists.
  void notify_origin_changed() const;

 private:
  mutable std::mutex lock_;
  std::weak_ptr<OAuthService> service_;
};

}  // namespace ombrix::oauth
