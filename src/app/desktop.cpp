#include "app/desktop.h"

#include "app/app_messages.h"
#include "app/knowledge_runtime_setup.h"
#include "app/tunnel_setup.h"
#include "app/update_drain.h"
#include "core/event_log.h"
#include "platform/task.h"

namespace ombrix::app {

using platform::Shell;
using platform::ShellError;

Status<ShellError> build_tray(Shell& shell) {
  platform::TrayOptions options;
  options.tooltip = kTrayTooltip;
  options.menu = {{"show-window", user_message(AppMessageKey::show_window_item), true},
                  {"hide-window", user_message(AppMessageKey::hide_window_item), true},
                  {"exit-ombrix-os", user_message(AppMessageKey::quit_app_item), true}};
  options.menu_on_left_click = false;
  options.on_menu_event = handle_tray_menu_event;
  options.on_icon_event = handle_tray_icon_event;
  return shell.build_tray(std::move(options));
}

void handle_tray_menu_event(Shell& shell, std::string_view item_id) {
  if (item_id == "exit-ombrix-os") {
    start_desktop_exit(shell);
  } else if (item_id == "show-window") {
    show_main_window(shell);
  } else if (item_id == "hide-window") {
    if (auto window = shell.window(platform::kMainWindowLabel)) (void)window->hide();
  }
}

void handle_tray_icon_event(Shell& shell, const platform::TrayIconEvent& event) {
  using Event = platform::TrayIconEvent;
  if (event.kind == Event::Kind::click && event.button == Event::Button::left &&
      event.button_state == Event::ButtonState::up) {
    show_main_window(shell);
  }
}

void show_main_window(Shell& shell) {
  auto window = shell.window(platform::kMainWindowLabel);
  if (!window) return;
  (void)window->unminimize();
  (void)window->show();
  (void)window->set_focus();
}

void handle_main_window_close(Shell& shell, const platform::WindowHandle& window,
                              platform::WindowCloseRequest& request) {
  if (window.label() != platform::kMainWindowLabel) return;
  auto lifecycle = shell.try_state<DesktopLifecycle>();
  if (lifecycle && lifecycle->exit_started.load()) return;
  request.prevent_close();
  (void)platform::WindowHandle(window).hide();
}

void start_desktop_exit(Shell& shell, int exit_code) {
  auto lifecycle = shell.try_state<DesktopLifecycle>();
  auto runtime = shell.try_state<AsyncRuntime>();
  if (!lifecycle || !runtime) return;
  bool expected = false;
  if (!lifecycle->exit_started.compare_exchange_strong(expected, true)) return;
  shell.begin_exit();
  // Nobody waits for the shutdown task; it ends by asking the shell to exit.
  (void)spawn_task(runtime->executor, shutdown_desktop(shell, exit_code));
}

Status<std::string> desktop_request_exit(Shell& shell, std::string_view window_label) {
  if (window_label != platform::kMainWindowLabel) {
    return make_err(std::string("desktop exit is only available to the main window"));
  }
  start_desktop_exit(shell);
  return Unit{};
}

boost::asio::awaitable<void> shutdown_desktop(Shell& shell, int exit_code) {
  co_await shut_down_knowledge_runtime(shell);
  if (auto owner = shell.try_state<RuntimeOwner>()) {
    stop_tunnel(owner);
    owner->begin_drain();
    owner->release_engine_sessions();
    co_await owner->stop();
  }
  SIDECAR_SHUTDOWN.store(true);
  shell.exit(exit_code);
}

}  // namespace ombrix::app
