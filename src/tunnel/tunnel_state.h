#pragma once
// The tunnel's state, mode and failure reason as the rest of the system sees
// them: the tunnel manager keeps the state, the authorisation server reads
// it through its origin source, and the command and event records write all
// three. Header only, so those users need not link the tunnel itself.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

// The order is the value the manager's snapshot carries (0 to 3).
enum class TunnelState : std::uint8_t { Off, Starting, Ready, Reconnecting };
enum class TunnelMode : std::uint8_t { Quick, Named };
enum class TunnelFailureReason : std::uint8_t { StartFailed, ReconnectExhausted };

OMBRIX_WIRE_TEXTS(TunnelState, "off", "starting", "ready", "reconnecting");
OMBRIX_WIRE_TEXTS(TunnelMode, "quick", "named");
OMBRIX_WIRE_TEXTS(TunnelFailureReason, "start_failed", "reconnect_exhausted");

}  // namespace ombrix
