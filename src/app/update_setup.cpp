#include "app/update_setup.h"

#include "app/command_call.h"
#include "app/desktop.h"
#include "app/domain_database.h"
#include "core/clock.h"
#include "core/emergency_log.h"
#include "domain/domain_db.h"
#include "platform/task.h"
#include "wire_records/access_inputs.h"
#include "wire_records/command_args.h"
#include "wire_records/result_writing.h"
#include "updates/package_installer.h"
#include "updates/update_commands.h"
#include "updates/updater_config.h"

namespace ombrix::app {

namespace asio = boost::asio;

using platform::CommandResponder;
using platform::Shell;
using updates::UpdateState;
using updates::UpdateWorkers;

std::optional<std::string> SettingsDismissedVersionStore::read_dismissed_version() {
  auto database = recorded_domain_database(*owner_);
  if (!database) return std::nullopt;
  auto connection = database->acquire();
  if (!connection) return std::nullopt;
  auto statement = (*connection)->prepare("SELECT update_dismissed_version FROM runtime_settings WHERE singleton = 1");
  if (!statement) return std::nullopt;
  auto row = statement->step();
  if (!row || !*row || statement->column_type(0) != sqlite::ColumnType::Text) return std::nullopt;
  return statement->column_text(0);
}

bool SettingsDismissedVersionStore::write_dismissed_version(const std::optional<std::string>& version) {
  auto database = recorded_domain_database(*owner_);
  if (!database) return false;
  auto lease = database->acquire();
  if (!lease) return false;
  sqlite::Connection* connection = &lease->connection();
  if (!connection->exec("BEGIN IMMEDIATE")) return false;
  auto rollback = [&] {
    if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
    return false;
  };
  auto statement = connection->prepare(
      "UPDATE runtime_settings SET update_dismissed_version = ?1, updated_at_ms = ?2 WHERE singleton = 1");
  if (!statement || !statement->bind_optional_text(1, version) ||
      !statement->bind_int64(2, system_clock().now_epoch_ms()) || !statement->run() || connection->changes() != 1) {
    return rollback();
  }
  const bool committed = static_cast<bool>(connection->exec("COMMIT"));
  if (connection->in_transaction()) (void)connection->exec("ROLLBACK");
  return committed;
}

asio::awaitable<std::optional<updates::UpdateErrorKind>> DesktopUpdateCoordinator::prepare() {
  co_await drain_->drain();
  co_return std::nullopt;
}

bool DesktopUpdateCoordinator::preparation_started() const { return UPDATE_DRAIN_STARTED.load(); }

void DesktopUpdateCoordinator::mark_drain_complete() { UPDATE_DRAIN_COMPLETE.store(true); }

void setup_updates(Shell& shell, const std::shared_ptr<RuntimeOwner>& owner, const asio::any_io_executor& executor,
                   asio::any_io_executor update_threads) {
  auto document = updates::effective_updater_document();
  if (!document) panic("frozen updater endpoint");
  auto configuration = updates::read_updater_configuration(*document);
  if (!configuration) panic("frozen updater endpoint");

  updates::UpdaterSettings settings;
  settings.endpoint = configuration->endpoint;
  settings.public_key = configuration->public_key;
  settings.ca_file = configuration->ca_file;
  settings.current_version = kProductVersion;
  // Once the installer finished, the orderly exit ends the process; the
  // runtime was drained already, so the exit only repeats harmless steps.
  auto installer = std::make_shared<updates::CommandPackageInstaller>(
      configuration->installer_command, ".deb", [&shell] { start_desktop_exit(shell); });
  auto backend = std::make_shared<updates::ShellUpdateBackend>(
      std::move(settings), make_updater_before_exit_hook(owner), std::move(installer));

  auto state = std::make_shared<UpdateState>(configuration->endpoint.trusted_host, kProductVersion,
                                             std::move(backend), /*platform_supported=*/true);
  state->set_coordinator(std::make_shared<DesktopUpdateCoordinator>(std::make_shared<UpdateDrain>(owner)));
  state->init_update_state(std::make_shared<SettingsDismissedVersionStore>(owner));
  auto workers = std::make_shared<UpdateWorkers>(std::move(update_threads));
  shell.manage(state);
  shell.manage(workers);
  (void)spawn_task(executor, updates::run_startup_update_check(state, workers));
}

void shut_down_updates(Shell& shell) {
  if (auto workers = shell.try_state<UpdateWorkers>()) workers->shut_down();
}

namespace {

using SharedResponder = std::shared_ptr<CommandResponder>;

struct UpdateCommandStates {
  std::shared_ptr<UpdateState> state;
  std::shared_ptr<UpdateWorkers> workers;
  asio::any_io_executor executor;
};

// The managed states an asynchronous update command needs; rejects the call
// when one is missing.
std::optional<UpdateCommandStates> take_update_states(Shell& shell, std::string_view command,
                                                      CommandResponder& responder) {
  auto state = shell.try_state<UpdateState>();
  auto workers = shell.try_state<UpdateWorkers>();
  auto runtime = shell.try_state<AsyncRuntime>();
  if (!state || !workers || !runtime) {
    responder.reject(nlohmann::json(unmanaged_state_text("state", command)));
    return std::nullopt;
  }
  return UpdateCommandStates{std::move(state), std::move(workers), runtime->executor};
}

asio::awaitable<void> answer_update_check(std::shared_ptr<UpdateState> state, std::shared_ptr<UpdateWorkers> workers,
                                          SharedResponder responder) {
  const UpdateStatus status = co_await updates::app_update_check(state, workers);
  responder->resolve(result_json_text(status));
}

asio::awaitable<void> answer_update_install(std::shared_ptr<UpdateState> state,
                                            std::shared_ptr<UpdateWorkers> workers, std::string intent,
                                            SharedResponder responder) {
  auto answer = co_await updates::app_update_install(state, workers, std::move(intent));
  if (answer) {
    responder->resolve(result_json_text(*answer));
  } else {
    responder->reject(command_rejection(answer.error()));
  }
}

}  // namespace

void serve_app_update_status(Shell& shell, std::string_view command, CommandResponder& responder) {
  auto state = shell.try_state<UpdateState>();
  if (!state) {
    responder.reject(nlohmann::json(unmanaged_state_text("state", command)));
    return;
  }
  responder.resolve(result_json_text(state->current_update_status()));
}

void serve_app_update_check(Shell& shell, std::string_view command, CommandResponder& responder) {
  auto states = take_update_states(shell, command, responder);
  if (!states) return;
  auto shared = std::make_shared<CommandResponder>(std::move(responder));
  (void)spawn_task(states->executor, answer_update_check(states->state, states->workers, shared));
}

void serve_app_update_install(Shell& shell, std::string_view command, const nlohmann::json& payload,
                              CommandResponder& responder) {
  auto states = take_update_states(shell, command, responder);
  if (!states) return;
  auto input = read_command_input<AppUpdateInstallEnvelope>(command, CommandPayload::json(payload));
  if (!input) {
    responder.reject(input.error().rejection());
    return;
  }
  auto shared = std::make_shared<CommandResponder>(std::move(responder));
  std::string intent = std::move(input->intent);
  (void)spawn_task(states->executor,
                   answer_update_install(states->state, states->workers, std::move(intent), shared));
}

}  // namespace ombrix::app
