#pragma once
// The tray's tooltip, which says whether remote access is on: set by the
// desktop when it builds the tray and by the remote-access tunnel as it
// turns on and off.

#include "app/app_messages.h"
#include "platform/shell.h"

namespace ombrix::app {

inline constexpr const char* kTrayTooltip = "Ombrix Quarve";
inline constexpr const char* kTrayTooltipRemoteOn = user_message(AppMessageKey::tray_tooltip_remote_on);

// Any thread; does nothing before the tray exists.
void update_tray_tooltip(platform::Shell& shell, bool remote_access_on);

}  // namespace ombrix::app
