#include "app/tray_tooltip.h"

namespace ombrix::app {

void update_tray_tooltip(platform::Shell& shell, bool remote_access_on) {
  if (!shell.has_tray()) return;
  (void)shell.set_tray_tooltip(remote_access_on ? kTrayTooltipRemoteOn : kTrayTooltip);
}

}  // namespace ombrix::app
