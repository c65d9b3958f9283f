#pragma once
// The tray, the main window and the desktop exit, which starts at most once
// per process and runs the orderly shutdown.

#include <atomic>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/app_messages.h"
#include "app/runtime_owner.h"
#include "app/tray_tooltip.h"
#include "platform/shell.h"

namespace ombrix::app {

// Managed state: the desktop-exit-started flag, set once, never cleared.
struct DesktopLifecycle {
  std::atomic<bool> exit_started{false};
};

// The executor of the asynchronous runtime, as a managed state.
struct AsyncRuntime {
  boost::asio::any_io_executor executor;
};

Status<platform::ShellError> build_tray(platform::Shell& shell);
void handle_tray_menu_event(platform::Shell& shell, std::string_view item_id);
void handle_tray_icon_event(platform::Shell& shell, const platform::TrayIconEvent& event);
void show_main_window(platform::Shell& shell);
// Turns a close request of the main window into hiding it until the exit began.
void handle_main_window_close(platform::Shell& shell, const platform::WindowHandle& window,
                              platform::WindowCloseRequest& request);

// Starts the desktop exit once: the first call spawns the shutdown sequence,
// which ends the process with `exit_code`; later calls do nothing. Any
// thread.
void start_desktop_exit(platform::Shell& shell, int exit_code = 0);

// The front-end command: only the main window may ask for the exit.
Status<std::string> desktop_request_exit(platform::Shell& shell, std::string_view window_label);

// Drain, runtime stop, then `exit_code`.
boost::asio::awaitable<void> shutdown_desktop(platform::Shell& shell, int exit_code = 0);

}  // namespace ombrix::app
