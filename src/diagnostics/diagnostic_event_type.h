#pragma once
// The kinds of the activity list's entries, as the diagnostics export and the
// activity list write them.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class DiagnosticEventType : std::uint8_t {
  ConnectionInitialized, ConnectionClosed, ToolCallCompleted, RuntimeLifecycle, TunnelStarted,
  TunnelStopped, TunnelReconnected, TunnelAuthSucceeded, TunnelAuthFailed, TunnelSecretRotated
};

OMBRIX_WIRE_TEXTS(DiagnosticEventType, "connection_initialized", "connection_closed",
                  "tool_call_completed", "runtime_lifecycle", "tunnel_started", "tunnel_stopped",
                  "tunnel_reconnected", "tunnel_auth_succeeded", "tunnel_auth_failed",
                  "tunnel_secret_rotated");

}  // namespace ombrix
