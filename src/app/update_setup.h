#pragma once
// Updates in the desktop application: set-up freezes the updater endpoint,
// builds the backend and the update state with the desktop's drain and the
// settings row's dismissed version, and starts the silent start-up check;
// the three update commands are served from here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "app/runtime_owner.h"
#include "app/update_drain.h"
#include "platform/command_channel.h"
#include "platform/shell.h"
#include "updates/update_state.h"

namespace ombrix::app {

// The dismissed version in the settings row of the domain database, found
// through the runtime owner on every call. Reads never fail outwardly;
// a write counts only when it changed exactly one row and committed.
class SettingsDismissedVersionStore final : public updates::DismissedVersionStore {
 public:
  explicit SettingsDismissedVersionStore(std::shared_ptr<RuntimeOwner> owner) : owner_(std::move(owner)) {}
  std::optional<std::string> read_dismissed_version() override;
  bool write_dismissed_version(const std::optional<std::string>& version) override;

 private:
  std::shared_ptr<RuntimeOwner> owner_;
};

// Prepares an installation by draining and stopping the runtime without
// the exit; never fails.
class DesktopUpdateCoordinator final : public updates::UpdateCoordinator {
 public:
  explicit DesktopUpdateCoordinator(std::shared_ptr<UpdateDrain> drain) : drain_(std::move(drain)) {}
  boost::asio::awaitable<std::optional<updates::UpdateErrorKind>> prepare() override;
  bool preparation_started() const override;
  void mark_drain_complete() override;

 private:
  std::shared_ptr<UpdateDrain> drain_;
};

// Builds and registers the update state and its workers, whose transfers
// run on `update_threads`, then spawns the start-up check on `executor`. An
// updater configuration that does not freeze ends the process with "frozen
// updater endpoint".
void setup_updates(platform::Shell& shell, const std::shared_ptr<RuntimeOwner>& owner,
                   const boost::asio::any_io_executor& executor, boost::asio::any_io_executor update_threads);

// Ends the update transfers still running; call before the runtime goes.
void shut_down_updates(platform::Shell& shell);

// The command bodies; each answers through `responder`, now or from a task.
void serve_app_update_status(platform::Shell& shell, std::string_view command,
                             platform::CommandResponder& responder);
void serve_app_update_check(platform::Shell& shell, std::string_view command, platform::CommandResponder& responder);
void serve_app_update_install(platform::Shell& shell, std::string_view command, const nlohmann::json& payload,
                              platform::CommandResponder& responder);

}  // namespace ombrix::app
