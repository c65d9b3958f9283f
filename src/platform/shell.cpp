#include "platform/shell.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/data_folder.h"

namespace ombrix::platform {

struct Shell::Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::mutex mutex;
  bool ran = false;
  std::optional<int> exit_code;
};

namespace {

std::string in_quotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

ShellError no_window(std::string_view label) {
  return ShellError{"no window labelled " + in_quotes(label)};
}

}  // namespace

Status<ShellError> WindowHandle::show() const { return shell_->change_window(label_, Shell::WindowRequest::show); }
Status<ShellError> WindowHandle::hide() const { return shell_->change_window(label_, Shell::WindowRequest::hide); }
Status<ShellError> WindowHandle::minimize() const { return shell_->change_window(label_, Shell::WindowRequest::minimize); }
Status<ShellError> WindowHandle::unminimize() const { return shell_->change_window(label_, Shell::WindowRequest::unminimize); }
Status<ShellError> WindowHandle::set_focus() const { return shell_->change_window(label_, Shell::WindowRequest::focus); }
Status<ShellError> WindowHandle::open_devtools() const { return shell_->change_window(label_, Shell::WindowRequest::devtools); }
Result<WindowState, ShellError> WindowHandle::state() const { return shell_->window_state(label_); }

Shell::Shell(ShellConfig config) : config_(std::move(config)), loop_(std::make_unique<Loop>()) {
  windows_.emplace(kMainWindowLabel, WindowState{});
}

Shell::~Shell() = default;

bool Shell::manage_erased(std::type_index type, std::shared_ptr<void> state) {
  std::lock_guard lock(states_mutex_);
  return states_.try_emplace(type, std::move(state)).second;
}

std::shared_ptr<void> Shell::state_erased(std::type_index type) const {
  std::lock_guard lock(states_mutex_);
  auto found = states_.find(type);
  return found == states_.end() ? nullptr : found->second;
}

Result<int, ShellError> Shell::run(SetupCallback setup) {
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->ran) return make_err(ShellError{"the shell's event loop has already run"});
    loop_->ran = true;
  }
  // The loop is ready as soon as this thread owns it: set-up runs here, before
  // anything that was posted earlier.
  if (setup) {
    auto outcome = setup(*this);
    if (!outcome) {
      return make_err(ShellError{"setting up the application failed: " + outcome.error().message});
    }
  }
  {
    std::lock_guard lock(loop_->mutex);
    if (loop_->exit_code) return *loop_->exit_code;
  }
  // exit() stops the context; a stop that lands before run() starts makes
  // run() return at once, so no request is lost in between.
  loop_->io.run();
  std::lock_guard lock(loop_->mutex);
  return loop_->exit_code.value_or(0);
}

void Shell::exit(int code) {
  begin_exit();
  {
    std::lock_guard lock(loop_->mutex);
    if (!loop_->exit_code) {
      loop_->exit_code = code;
      log("exit requested with code " + std::to_string(code));
    }
  }
  loop_->io.stop();
}

void Shell::post(std::function<void()> work) {
  boost::asio::post(loop_->io, std::move(work));
}

Result<std::filesystem::path, ShellError> Shell::app_data_dir() const {
  auto root = user_data_root();
  if (!root) {
    return make_err(ShellError{"the application data folder cannot be determined: " + no_data_root_reason()});
  }
  return *root;
}

std::optional<WindowHandle> Shell::window(std::string_view label) {
  std::lock_guard lock(ui_mutex_);
  if (windows_.find(std::string(label)) == windows_.end()) return std::nullopt;
  return WindowHandle(*this, std::string(label));
}

Status<ShellError> Shell::change_window(const std::string& label, WindowRequest request) {
  std::string line;
  {
    std::lock_guard lock(ui_mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return make_err(no_window(label));
    WindowState& state = found->second;
    const std::string name = "window " + in_quotes(label);
    switch (request) {
      case WindowRequest::show:
        state.visible = true;
        line = name + " shown";
        break;
      case WindowRequest::hide:
        state.visible = false;
        state.focused = false;
        line = name + " hidden";
        break;
      case WindowRequest::minimize:
        state.minimized = true;
        state.focused = false;
        line = name + " minimised";
        break;
      case WindowRequest::unminimize:
        state.minimized = false;
        line = name + " restored";
        break;
      case WindowRequest::focus:
        state.focused = true;
        line = name + " focused";
        break;
      case WindowRequest::devtools:
        line = name + ": developer tools are not part of this shell; request ignored";
        break;
    }
  }
  log(line);
  return Unit{};
}

Result<WindowState, ShellError> Shell::window_state(const std::string& label) const {
  std::lock_guard lock(ui_mutex_);
  auto found = windows_.find(label);
  if (found == windows_.end()) return make_err(no_window(label));
  return found->second;
}

void Shell::set_window_event_handler(WindowEventHandler handler) {
  std::lock_guard lock(ui_mutex_);
  window_event_handler_ = std::move(handler);
}

void Shell::request_window_close(std::string label) {
  post([this, label = std::move(label)] {
    WindowEventHandler handler;
    {
      std::lock_guard lock(ui_mutex_);
      if (windows_.find(label) == windows_.end()) return;
      handler = window_event_handler_;
    }
    log("window " + in_quotes(label) + " close requested");
    WindowCloseRequest request;
    // The handler runs without the lock: it usually acts on the window.
    if (handler) handler(*this, WindowHandle(*this, label), request);
    if (request.close_prevented()) return;
    {
      std::lock_guard lock(ui_mutex_);
      windows_.erase(label);
    }
    log("window " + in_quotes(label) + " closed");
  });
}

Status<ShellError> Shell::build_tray(TrayOptions options) {
  if (!config_.has_default_window_icon) {
    return make_err(ShellError{"the shell has no default window icon for the tray"});
  }
  std::string tooltip = options.tooltip;
  {
    std::lock_guard lock(ui_mutex_);
    if (tray_) return make_err(ShellError{"a tray icon exists already"});
    tray_ = TrayState{std::move(options)};
  }
  log("tray icon created, tooltip " + in_quotes(tooltip));
  return Unit{};
}

bool Shell::has_tray() const {
  std::lock_guard lock(ui_mutex_);
  return tray_.has_value();
}

Status<ShellError> Shell::set_tray_tooltip(std::string tooltip) {
  {
    std::lock_guard lock(ui_mutex_);
    if (!tray_) return make_err(ShellError{"there is no tray icon"});
    tray_->options.tooltip = tooltip;
  }
  log("tray tooltip set to " + in_quotes(tooltip));
  return Unit{};
}

std::optional<std::string> Shell::tray_tooltip() const {
  std::lock_guard lock(ui_mutex_);
  if (!tray_) return std::nullopt;
  return tray_->options.tooltip;
}

Status<ShellError> Shell::click_tray_item(std::string_view item_id) {
  std::function<void(Shell&, std::string_view)> handler;
  {
    std::lock_guard lock(ui_mutex_);
    if (!tray_) return make_err(ShellError{"there is no tray icon"});
    const auto& menu = tray_->options.menu;
    auto item = std::find_if(menu.begin(), menu.end(),
                             [&](const TrayMenuItem& entry) { return entry.id == item_id; });
    if (item == menu.end()) return make_err(ShellError{"no tray menu item " + in_quotes(item_id)});
    if (!item->enabled) return make_err(ShellError{"tray menu item " + in_quotes(item_id) + " is disabled"});
    tray_->menu_open = false;
    handler = tray_->options.on_menu_event;
  }
  log("tray menu item " + in_quotes(item_id) + " clicked");
  if (handler) {
    post([this, handler = std::move(handler), id = std::string(item_id)] { handler(*this, id); });
  }
  return Unit{};
}

Status<ShellError> Shell::send_tray_icon_event(const TrayIconEvent& event) {
  std::function<void(Shell&, const TrayIconEvent&)> handler;
  bool opens_menu = false;
  {
    std::lock_guard lock(ui_mutex_);
    if (!tray_) return make_err(ShellError{"there is no tray icon"});
    const bool released_click = event.kind == TrayIconEvent::Kind::click &&
                                event.button_state == TrayIconEvent::ButtonState::up;
    opens_menu = released_click && (event.button == TrayIconEvent::Button::right ||
                                    (event.button == TrayIconEvent::Button::left &&
                                     tray_->options.menu_on_left_click));
    if (opens_menu) tray_->menu_open = true;
    handler = tray_->options.on_icon_event;
  }
  if (opens_menu) log("tray menu opened");
  if (handler) post([this, handler = std::move(handler), event] { handler(*this, event); });
  return Unit{};
}

void Shell::set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard lock(ui_mutex_);
  second_instance_handler_ = std::move(handler);
}

void Shell::begin_exit() { exit_begun_.store(true); }

bool Shell::exit_begun() const { return exit_begun_.load(); }

bool Shell::notify_second_instance(std::vector<std::string> args, std::string cwd) {
  if (exit_begun()) {
    log("second launch told that this instance is exiting");
    return false;
  }
  log("second launch handed over");
  post([this, args = std::move(args), cwd = std::move(cwd)] {
    SecondInstanceHandler handler;
    {
      std::lock_guard lock(ui_mutex_);
      handler = second_instance_handler_;
    }
    if (handler) handler(*this, args, cwd);
  });
  return true;
}

std::uint64_t Shell::listen(EventListener listener) {
  std::lock_guard lock(listeners_mutex_);
  const std::uint64_t id = next_listener_id_++;
  listeners_.emplace_back(id, std::make_shared<EventListener>(std::move(listener)));
  return id;
}

void Shell::unlisten(std::uint64_t listener_id) {
  std::lock_guard lock(listeners_mutex_);
  std::erase_if(listeners_, [&](const auto& entry) { return entry.first == listener_id; });
}

void Shell::emit(std::string_view event, std::string_view payload_json) {
  std::vector<std::shared_ptr<EventListener>> targets;
  {
    std::lock_guard lock(listeners_mutex_);
    targets.reserve(listeners_.size());
    for (const auto& entry : listeners_) targets.push_back(entry.second);
  }
  for (const auto& listener : targets) (*listener)(event, payload_json);
}

void Shell::log(std::string_view line) const {
  if (config_.log_sink) {
    config_.log_sink(line);
    return;
  }
  // One write per line, so lines from several threads do not interleave.
  std::cerr << ("ombrix shell: " + std::string(line) + "\n") << std::flush;
}

}  // namespace ombrix::platform
