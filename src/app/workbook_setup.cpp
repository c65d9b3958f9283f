#include "app/workbook_setup.h"

#include "app/change_events.h"
#include "app/domain_database.h"
#include "core/event_log.h"
#include "domain/domain_db.h"
#include "spreadsheet_host/edit_journal.h"
#include "spreadsheet_host/save_pipeline.h"

namespace ombrix::app {

std::shared_ptr<spreadsheet_host::SheetsHost> setup_sheets_host(platform::Shell& shell,
                                                      const std::shared_ptr<RuntimeOwner>& shared_owner) {
  RuntimeOwner& owner = *shared_owner;
  auto host = std::make_shared<spreadsheet_host::SheetsHost>();
  // Through a weak owner: once the drain lets the viewer registry go, the
  // changes stop reaching it. The host is not captured, so it does not keep
  // itself alive through its own listener.
  host->changes().set_listener([&shell, weak_owner = std::weak_ptr<RuntimeOwner>(shared_owner),
                                weak_host = std::weak_ptr<spreadsheet_host::SheetsHost>(host)](const spreadsheet_host::SheetChangeEvent& change) {
    auto held_owner = weak_owner.lock();
    auto held_host = weak_host.lock();
    if (held_owner && held_host) emit_sheets_external_change(shell, *held_owner, *held_host, change);
  });
  owner.with_fields([&](RuntimeOwner::Fields& f) { f.sheets_host = host; });
  owner.register_drain_participant(std::make_shared<SheetsHostDrain>(host));
  shell.manage(host);
  // The engine and its sessions live as long as the shell's states; the
  // engine process is started by the first request that needs it.
  auto engine = std::make_shared<spreadsheet_host::EngineSupervisor>(
      spreadsheet_host::EngineSupervisorOptions{.executable = spreadsheet_host::default_engine_executable()});
  auto sessions = std::shared_ptr<spreadsheet_host::EngineSessions>(
      new spreadsheet_host::EngineSessions(*engine, *host), [engine, host](spreadsheet_host::EngineSessions* owned) { delete owned; });
  owner.register_drain_participant(std::make_shared<EngineSessionsDrain>(sessions));
  owner.with_fields([&](RuntimeOwner::Fields& f) {
    f.engine_sessions = sessions;
    // The shell lives as long as the process serves anything.
    f.front_end_events = [&shell](std::string_view event, std::string_view payload) { shell.emit(event, payload); };
  });
  shell.manage(sessions);
  // Answered edit batches, so that a batch sent twice is applied once.
  shell.manage(std::make_shared<spreadsheet_host::EditOperationJournal>());
  // Uploads of saves in progress and the workbooks' source sessions.
  auto saves = std::shared_ptr<spreadsheet_host::SaveService>(
      new spreadsheet_host::SaveService(*host, *sessions), [sessions, host](spreadsheet_host::SaveService* owned) { delete owned; });
  shell.manage(saves);
  return host;
}

bool attach_workbook_store(RuntimeOwner& owner, const std::filesystem::path& data_root) {
  auto host = owner.with_fields([](const RuntimeOwner::Fields& f) { return f.sheets_host; });
  if (!host) return true;
  auto connection = domain_database(owner, data_root)->open_for_keeps();
  if (!connection) {
    log_event(EventLevel::Error, "workbook registry did not open",
              {{"kind", std::string(domain::domain_db_error_name(connection.error()))}});
    return false;
  }
  auto store = spreadsheet_host::WorkbookStore::open(std::move(connection).value());
  if (!store) {
    log_event(EventLevel::Error, "workbook registry did not open",
              {{"kind", std::string(spreadsheet_host::workbook_error_kind_name(store.error().kind))}});
    return false;
  }
  host->attach_database(std::move(store).value());
  host->set_data_root(data_root);
  // Drafts of deleted workbooks and temporaries of interrupted draft writes.
  (void)spreadsheet_host::sweep_drafts_at_startup(*host);
  return true;
}

}  // namespace ombrix::app
