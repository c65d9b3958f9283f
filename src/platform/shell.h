#pragma once
// The headless desktop shell. It stands in for a windowing toolkit: it owns
// the main-thread event loop, the registry of managed states (at most one per
// type), the state of the main window and of the tray icon, the hooks that
// the application installs for window, tray and second-launch events, and the
// fan-out of front-end events to whoever listens (the command socket's
// subscribers). Window and tray requests change only the kept state and are
// logged as short lines, by default to standard error.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "core/result.h"

namespace ombrix::platform {

class Shell;

struct ShellError {
  std::string message;
};

inline constexpr const char* kMainWindowLabel = "main";

struct ShellConfig {
  std::string product_name = "Ombrix Quarve";
  // A shell without an application icon cannot build a tray icon.
  bool has_default_window_icon = true;
  // Where the shell's log lines go; standard error when empty.
  std::function<void(std::string_view line)> log_sink;
};

// What the shell knows of one window.
struct WindowState {
  bool visible = true;
  bool minimized = false;
  bool focused = true;
};

// A window looked up by label. Stays valid as a value after the window is
// closed; requests on a closed window then fail.
class WindowHandle {
 public:
  WindowHandle(Shell& shell, std::string label) : shell_(&shell), label_(std::move(label)) {}

  const std::string& label() const { return label_; }
  Status<ShellError> show() const;
  Status<ShellError> hide() const;
  Status<ShellError> minimize() const;
  Status<ShellError> unminimize() const;
  Status<ShellError> set_focus() const;
  // This shell has no developer tools: the request is logged and ignored.
  Status<ShellError> open_devtools() const;
  Result<WindowState, ShellError> state() const;

 private:
  Shell* shell_;
  std::string label_;
};

// A request to close a window, handed to the window-event handler, which may
// keep the window open.
class WindowCloseRequest {
 public:
  void prevent_close() { prevented_ = true; }
  bool close_prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class ButtonState { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  ButtonState button_state = ButtonState::up;
};

struct TrayOptions {
  std::string tooltip;
  std::vector<TrayMenuItem> menu;
  bool menu_on_left_click = false;
  // Both run on the main loop.
  std::function<void(Shell&, std::string_view item_id)> on_menu_event;
  std::function<void(Shell&, const TrayIconEvent&)> on_icon_event;
};

class Shell {
 public:
  using SetupCallback = std::function<Status<ShellError>(Shell&)>;
  using EventListener = std::function<void(std::string_view event, std::string_view payload_json)>;
  using WindowEventHandler = std::function<void(Shell&, const WindowHandle&, WindowCloseRequest&)>;
  using SecondInstanceHandler =
      std::function<void(Shell&, const std::vector<std::string>& args, const std::string& cwd)>;

  explicit Shell(ShellConfig config = {});
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Registers `state` under its type T. The first registration of a type
  // wins: a later one is dropped and the call returns false. Any thread.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    return manage_erased(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(state)));
  }
  // The state registered under T, or null. Any thread.
  template <typename T>
  std::shared_ptr<T> try_state() const {
    return std::static_pointer_cast<T>(state_erased(std::type_index(typeid(T))));
  }

  // Runs the main loop on the calling thread. `setup` runs once, on the loop,
  // before any other posted work; its failure ends the loop and is returned.
  // Otherwise the loop runs until exit() and returns its code. Runs once per
  // shell: a second call fails.
  Result<int, ShellError> run(SetupCallback setup);
  // Ends the main loop with `code` (the first code wins). Work still queued
  // is dropped. Any thread, also before run(), which then ends at once after
  // set-up.
  void exit(int code);
  // Queues `work` to run on the main loop. Any thread.
  void post(std::function<void()> work);

  // The application data folder (see platform/data_folder.h).
  Result<std::filesystem::path, ShellError> app_data_dir() const;

  // Windows. There is one window, labelled "main", until it is closed.
  std::optional<WindowHandle> window(std::string_view label);
  void set_window_event_handler(WindowEventHandler handler);
  // Asks to close the window as a title-bar button would: on the main loop,
  // the window-event handler may prevent it; otherwise the window is gone.
  // Unknown labels are ignored.
  void request_window_close(std::string label);

  // Tray. Fails without a default window icon or when a tray exists already.
  Status<ShellError> build_tray(TrayOptions options);
  bool has_tray() const;
  // Fails when there is no tray.
  Status<ShellError> set_tray_tooltip(std::string tooltip);
  std::optional<std::string> tray_tooltip() const;
  // Clicks a menu item as the user would: the menu handler runs on the main
  // loop. Fails without a tray, or for an unknown or disabled item.
  Status<ShellError> click_tray_item(std::string_view item_id);
  // Delivers an event of the tray icon: the icon handler runs on the main
  // loop. Fails without a tray.
  Status<ShellError> send_tray_icon_event(const TrayIconEvent& event);

  // Second launches handed over by the single-instance lock.
  void set_second_instance_handler(SecondInstanceHandler handler);
  // Runs the second-instance handler on the main loop; returns false, and
  // runs nothing, once the exit has begun: a launch handed over then would
  // be lost with this process.
  bool notify_second_instance(std::vector<std::string> args, std::string cwd);
  // Marks the start of the application's exit (exit() marks it too). Any
  // thread.
  void begin_exit();
  bool exit_begun() const;

  // Front-end events. `payload_json` is one compact JSON value (the caller
  // vouches for it). Listeners run on the emitting thread and must not block.
  std::uint64_t listen(EventListener listener);
  void unlisten(std::uint64_t listener_id);
  void emit(std::string_view event, std::string_view payload_json);

  bool has_default_window_icon() const { return config_.has_default_window_icon; }
  const std::string& product_name() const { return config_.product_name; }

 private:
  friend class WindowHandle;
  struct Loop;
  enum class WindowRequest { show, hide, minimize, unminimize, focus, devtools };
  struct TrayState {
    TrayOptions options;
    bool menu_open = false;
  };

  bool manage_erased(std::type_index type, std::shared_ptr<void> state);
  std::shared_ptr<void> state_erased(std::type_index type) const;
  Status<ShellError> change_window(const std::string& label, WindowRequest request);
  Result<WindowState, ShellError> window_state(const std::string& label) const;
  void log(std::string_view line) const;

  ShellConfig config_;
  std::unique_ptr<Loop> loop_;

  mutable std::mutex states_mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;

  mutable std::mutex ui_mutex_;
  std::unordered_map<std::string, WindowState> windows_;
  std::optional<TrayState> tray_;
  WindowEventHandler window_event_handler_;
  SecondInstanceHandler second_instance_handler_;

  mutable std::mutex listeners_mutex_;
  std::atomic<bool> exit_begun_{false};
  std::uint64_t next_listener_id_ = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EventListener>>> listeners_;
};

}  // namespace ombrix::platform
