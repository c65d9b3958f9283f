#pragma once
// Start-up of the workbook host: built once at set-up and shared with the
// commands and the runtime owner; its registry and data root installed by
// the runtime start once the domain database is migrated.

#include <filesystem>
#include <memory>

#include "app/runtime_owner.h"
#include "platform/shell.h"
#include "spreadsheet_host/engine_sessions.h"
#include "spreadsheet_host/sheets_host.h"

namespace ombrix::app {

// The host's part in the shutdown drain: refuse every write that has not
// begun, then wait until no write lease is in use.
class SheetsHostDrain final : public DrainParticipant {
 public:
  explicit SheetsHostDrain(std::shared_ptr<spreadsheet_host::SheetsHost> host) : host_(std::move(host)) {}
  void close_for_drain() override { host_->close_for_drain(); }
  void wait_drained() override { host_->wait_drained(); }

 private:
  std::shared_ptr<spreadsheet_host::SheetsHost> host_;
};

// The engine's part in the shutdown drain: once the writes are drained its
// sessions are forgotten and the engine process is stopped for good.
class EngineSessionsDrain final : public DrainParticipant {
 public:
  explicit EngineSessionsDrain(std::shared_ptr<spreadsheet_host::EngineSessions> sessions) : sessions_(std::move(sessions)) {}
  void close_for_drain() override {}
  void wait_drained() override { sessions_->shut_down(); }

 private:
  std::shared_ptr<spreadsheet_host::EngineSessions> sessions_;
};

// Builds the host and the engine sessions, hands both to the shell (command
// state "host") and the host to the owner, enrols them in the shutdown drain
// and attaches the host's change hook (emit_sheets_external_change). The
// shell must outlive the host.
std::shared_ptr<spreadsheet_host::SheetsHost> setup_sheets_host(platform::Shell& shell, const std::shared_ptr<RuntimeOwner>& owner);

// Opens the registry on a connection of the owner's domain database handle,
// which the registry keeps, and installs it with the data root in the
// owner's host; false (nothing installed) when the registry cannot be
// opened. An owner without a host has nothing to install.
bool attach_workbook_store(RuntimeOwner& owner, const std::filesystem::path& data_root);

}  // namespace ombrix::app
