#pragma once
// The state of the product runtime. The runtime owner at the top of the
// program moves it; diagnostics, the ingress and the viewer below it read it,
// so it lives here rather than with its owner.

#include <cstdint>

#include "core/wire_text.h"

namespace ombrix {

enum class RuntimeState : std::uint8_t { Starting, ReadyLocked, Ready, Paused, Failed, Stopping };

OMBRIX_WIRE_TEXTS(RuntimeState, "starting", "ready-locked", "ready", "paused", "failed", "stopping");

}  // namespace ombrix
