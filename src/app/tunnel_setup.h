#pragma once
// Remote access in the desktop application: set-up builds the tunnel
// service with the shell's events, the tray, the diagnostics store and the
// authorisation server's origin; the runtime start registers the domain
// database and restores a tunnel left on; the five tunnel commands are
// served from here.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/runtime_owner.h"
#include "platform/command_channel.h"
#include "platform/shell.h"

namespace ombrix::app {

// Whether the tunnel ingress listener is bound and served: set by the
// runtime start, read by the remote-access tunnel before it starts a
// tunnel client.
extern std::atomic<bool> TUNNEL_INGRESS_AVAILABLE;

// Places the tunnel service into the runtime owner. `data_root` holds the
// private folder of the named tunnel's short-lived credential file.
void setup_tunnel(platform::Shell& shell, const std::shared_ptr<RuntimeOwner>& owner,
                  const std::filesystem::path& data_root);

// Called once by the runtime start with the domain database's handle;
// returns at once, the restore runs in the background.
void restore_tunnel_on_startup(const std::shared_ptr<RuntimeOwner>& owner,
                               std::shared_ptr<domain::DatabaseHandle> database, bool ingress_bound);

// Stops a running tunnel at exit; the settings keep it on for the next start.
void stop_tunnel(const std::shared_ptr<RuntimeOwner>& owner);

// The tunnel's public URL for a freshly issued client token, when the
// remote-access secret verifies and the tunnel is ready.
std::optional<std::string> verified_tunnel_url(platform::Shell& shell);

void serve_tunnel_command(platform::Shell& shell, std::string_view command, const nlohmann::json& payload,
                          platform::CommandResponder& responder);

}  // namespace ombrix::app
