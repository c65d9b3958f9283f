/*
 * Holds the runtime's state, its last error and the services other parts share, and moves them
 * through start, pause, resume, the AI connection switch and stop. Changes are made under the
 * owner lock; slow or blocking work is mostly done outside it, on shared pointers copied or taken
 * out first. The stop runs in order: begin_drain marks the runtime as stopping and closes its
 * users, stop waits for the tasks, and release_engine_sessions waits for the drain participants
 * before it lets the stores go.
 */
#include "app/runtime_owner.h"

#include <charconv>

#include "app/ai_connection_switch.h"
#include "app/app_messages.h"
#include "core/clock.h"
#include "core/core_messages.h"
#include "core/event_log.h"
#include "domain/database_handle.h"
#include "core/json_writer.h"
#include "logging/runtime_log.h"
#include "diagnostics/diagnostics_store.h"
#include "oauth/oauth_service.h"
#include "spreadsheet_host/sheets_host.h"
#include "viewer/session_registry.h"

namespace ombrix::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// The texts are plain pointers that are not owned or copied here, so they have to outlive the
// struct; user_message supplies them.
struct FailureText {
  const char* message;
  const char* next_step;
  StableErrorCode code;
};

constexpr const char* kRestartNextStep = user_message(AppMessageKey::restart_or_see_diagnostics);

FailureText failure_text(RuntimeFailureReason reason) {
  switch (reason) {
    case RuntimeFailureReason::NonLoopbackBind:
      return {user_message(AppMessageKey::non_loopback_bind_refused), user_message(AppMessageKey::use_loopback_bind_address),
              StableErrorCode::RuntimeNotReady};
    case RuntimeFailureReason::BindUnavailable:
      return {user_message(AppMessageKey::bind_address_unavailable), user_message(AppMessageKey::free_port_17688),
              StableErrorCode::RuntimeNotReady};
    case RuntimeFailureReason::DomainMigrationFailed:
      return {user_message(AppMessageKey::domain_migration_failed), user_message(AppMessageKey::check_data_folder_backup_kept),
              StableErrorCode::RuntimeNotReady};
    case RuntimeFailureReason::UnrecognisedSchema:
      return {user_message(AppMessageKey::unrecognised_schema),
              user_message(AppMessageKey::move_unexpected_database_away),
              StableErrorCode::RuntimeNotReady};
    case RuntimeFailureReason::ServeTaskExited:
      return {user_message(AppMessageKey::runtime_service_exited), kRestartNextStep, StableErrorCode::InternalError};
    case RuntimeFailureReason::StartInternalError:
      return {user_message(AppMessageKey::runtime_start_internal_error), kRestartNextStep, StableErrorCode::InternalError};
  }
  // Reached only by a value outside the named reasons. With no default label in the switch, a
  // compiler can still warn when a new reason has no case.
  return {user_message(AppMessageKey::runtime_start_internal_error), kRestartNextStep, StableErrorCode::InternalError};
}

// Waits for `task` up to `limit`; past it, aborts and waits for its end.
// (A co_await is kept out of conditions: g++ 12 miscompiles that form.)
asio::awaitable<void> wait_or_abort(TaskHandle task, std::chrono::steady_clock::duration limit) {
  const bool ended = co_await task.wait_for(limit);
  if (ended) co_return;
  task.abort();
  co_await task.wait();
}

}  // namespace

ErrorEnvelope runtime_failure_envelope(RuntimeFailureReason reason) {
  const FailureText text = failure_text(reason);
  return ErrorEnvelope::make(text.code, text.message, text.next_step);
}

std::string write_runtime_status(const RuntimeStatus& status) {
  JsonWriter writer;
  writer.begin_object()
      .member("state", wire_text(status.state))
      .member("aiConnectionEnabled", status.ai_connection_enabled)
      .member("bindAddress", std::string_view(status.bind_address));
  // Without an error the member is left out altogether and not written as null, so a reader has to
  // accept its absence.
  if (status.last_error) {
    writer.key("lastError");
    status.last_error->write_json(writer);
  }
  writer.end_object();
  return writer.take();
}

// For IPv4 the whole range whose first byte is 127 counts; for IPv6 only the single loopback
// address does. An IPv4 loopback address mapped into IPv6 is therefore not accepted.
bool is_loopback(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::optional<tcp::endpoint> parse_socket_address(const std::string& text) {
  // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:8080"
  // gives the host "[::1]", then "::1" without its brackets, and the port 8080.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  const char* first = text.data() + colon + 1;
  const char* last = text.data() + text.size();
  auto [end, ec] = std::from_chars(first, last, port);
  // The whole rest of the text has to be a number. "80x" stops before the end, an empty port
  // yields an error, and 65536 is out of range; port 0 passes. The check also makes the narrowing
  // cast below lossless.
  if (ec != std::errc() || end != last || first == last || port > 65535) return std::nullopt;
  boost::system::error_code parse_error;
  auto address = asio::ip::make_address(host, parse_error);
  if (parse_error) return std::nullopt;
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

RuntimeOwner::RuntimeOwner(tcp::endpoint bind_addr)
    : ai_connection_enabled_(std::make_shared<std::atomic<bool>>(false)) {
  fields_.bind_addr = bind_addr;
}

std::shared_ptr<RuntimeOwner> RuntimeOwner::create(tcp::endpoint bind_addr) {
  return std::shared_ptr<RuntimeOwner>(new RuntimeOwner(bind_addr));
}

void RuntimeOwner::register_ingress_addr(tcp::endpoint address) {
  with_fields([&](Fields& f) { f.ingress_addr = address; });
}

void RuntimeOwner::register_drain_participant(std::shared_ptr<DrainParticipant> participant) {
  with_fields([&](Fields& f) { f.drain_participants.push_back(std::move(participant)); });
}

void RuntimeOwner::register_knowledge_runtime(std::shared_ptr<knowledge::runtime::KnowledgeRuntime> runtime) {
  with_fields([&](Fields& f) { f.knowledge_runtime = std::move(runtime); });
}

// Reads the published copy without taking the owner lock, so callers that poll, such as
// knowledge_start_task every 10 ms, do not compete with work done under it.
RuntimeState RuntimeOwner::current_state() const { return published_state_.load(); }

bool RuntimeOwner::is_ready() const { return current_state() == RuntimeState::Ready; }

std::optional<std::filesystem::path> RuntimeOwner::data_root() const {
  return with_fields([](const Fields& f) { return f.data_root; });
}

// Derived from the data root on each call and empty until that root is known. Only the path is
// formed; no folder is created.
std::optional<std::filesystem::path> RuntimeOwner::runtime_log_dir() const {
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root / "domain" / "logs";
}

std::optional<std::filesystem::path> RuntimeOwner::domain_db_path() const {
  return with_fields([](const Fields& f) { return f.domain_db_path; });
}

// Returns a copy of the list, so begin_drain and release_engine_sessions can call the
// participants, which may block, without holding the lock.
std::vector<std::shared_ptr<DrainParticipant>> RuntimeOwner::drain_participants() const {
  return with_fields([](const Fields& f) { return f.drain_participants; });
}

std::shared_ptr<diagnostics::DiagnosticsStore> RuntimeOwner::diagnostics_store() const {
  return with_fields([](const Fields& f) { return f.diagnostics; });
}

StoredDiagnosticRecord to_stored_diagnostic_record(const diagnostics::StoredDiagnosticRow& row) {
  StoredDiagnosticRecord record;
  record.tool_name = row.tool_name;
  record.status = row.status;
  record.request_id = row.request_id;
  record.message = row.message;
  record.error_code = row.error_code;
  record.timestamp_ms = row.timestamp_ms;
  record.duration_ms = row.duration_ms;
  return record;
}

// Works in two steps: the fields and the two shared pointers are copied in one pass under the
// lock, then the workbook store and the database are asked outside it. The copied pointers keep
// both objects alive even if a stop releases the owner's own meanwhile.
StorageHealthReport RuntimeOwner::storage_health_report() const {
  std::shared_ptr<diagnostics::DiagnosticsStore> store;
  std::shared_ptr<spreadsheet_host::SheetsHost> sheets_host;
  StorageHealthReport report = with_fields([&](const Fields& f) {
    StorageHealthReport snapshot;
    snapshot.data_root = f.data_root;
    snapshot.ai_connection_enabled = ai_connection_enabled_->load();
    store = f.diagnostics;
    sheets_host = f.sheets_host;
    return snapshot;
  });
  if (sheets_host) {
    report.sheets_host_state = static_cast<std::uint8_t>(sheets_host->engine_state());
    switch (sheets_host->probe_workbook_store()) {
      case spreadsheet_host::StoreProbe::Healthy: report.workbook_store = WorkbookStoreReachability::Yes; break;
      case spreadsheet_host::StoreProbe::Failing: report.workbook_store = WorkbookStoreReachability::No; break;
      // Leaves the reachability at its default, as it also stays when there is no sheets host:
      // neither reachable nor failing has been found.
      case spreadsheet_host::StoreProbe::NotInstalled: break;
    }
  }
  // The query waits for the database, so it runs outside the owner lock.
  if (store) {
    for (const auto& row : diagnostics::query_diagnostic_events(*store, diagnostics::DiagnosticQuery{})) {
      report.recent_events.push_back(to_stored_diagnostic_record(row));
    }
  }
  return report;
}

// The caller must hold the owner lock. That lets pause and resume report the very state they have
// just set, with no other change in between.
RuntimeStatus RuntimeOwner::status_locked() const {
  RuntimeStatus status;
  status.state = fields_.state;
  status.ai_connection_enabled = ai_connection_enabled_->load();
  status.last_error = fields_.last_error;
  return status;
}

RuntimeStatus RuntimeOwner::status() const {
  std::lock_guard lock(mutex_);
  return status_locked();
}

void RuntimeOwner::fail(RuntimeFailureReason reason) {
  const ErrorEnvelope envelope = runtime_failure_envelope(reason);
  // State and error change in one locked step, so no status shows the failure without its reason.
  // The log record is built and sent after the lock is released.
  with_fields([&](Fields& f) {
    f.state = RuntimeState::Failed;
    f.last_error = envelope;
  });
  RuntimeLogRecord record =
      new_runtime_log_event(RuntimeLogLevel::Error, RuntimeLogEventCode::RuntimeStateFailed);
  record.error_code = std::string(wire_text(envelope.error_code));
  emit_runtime_log_record(std::move(record));
}

Result<RuntimeStatus, ErrorEnvelope> RuntimeOwner::pause() {
  std::shared_ptr<viewer::BrowserSessionRegistry> viewers;
  // The lambda, called at once, limits the lock to the state change. When the pause is refused the
  // viewers pointer stays null, so no session is closed.
  Result<RuntimeStatus, ErrorEnvelope> paused = [&]() -> Result<RuntimeStatus, ErrorEnvelope> {
    OwnerLock lock(*this);
    if (fields_.state != RuntimeState::Ready && fields_.state != RuntimeState::ReadyLocked) {
      return make_err(ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(AppMessageKey::runtime_state_forbids_pause),
                                          user_message(CoreMessageKey::wait_for_runtime_latin)));
    }
    fields_.state = RuntimeState::Paused;
    viewers = fields_.browser_sessions;
    log_event(EventLevel::Info, "runtime paused");
    return status_locked();
  }();
  // Outside the owner lock: closing wakes the viewers' connection loops.
  if (viewers) viewers->close_all_sessions();
  return paused;
}

Result<RuntimeStatus, ErrorEnvelope> RuntimeOwner::resume() {
  OwnerLock lock(*this);
  if (fields_.state != RuntimeState::Paused) {
    return make_err(ErrorEnvelope::make(StableErrorCode::RuntimeNotReady, user_message(AppMessageKey::runtime_state_forbids_resume),
                                        user_message(AppMessageKey::pause_runtime_first)));
  }
  // The state comes from the flag and not from what it was before the pause, because the setting
  // may change while paused. Paused from Ready and then switched off, the runtime resumes as
  // ReadyLocked.
  fields_.state = ai_connection_enabled_->load() ? RuntimeState::Ready : RuntimeState::ReadyLocked;
  log_event(EventLevel::Info, "runtime resumed", {{"state", std::string(wire_text(fields_.state))}});
  return status_locked();
}

// Works with begin_drain whichever comes first. The drain sets its flag before it takes the lock,
// so this call either sees the flag and keeps Stopping, or sets a ready state that the drain then
// overwrites.
void RuntimeOwner::publish_ready(bool ai_connection_enabled) {
  OwnerLock lock(*this);
  fields_.last_error.reset();
  // A drain that began while the start ran keeps the runtime stopping, so
  // "/mcp" never opens again once the stop has started.
  if (draining_.load()) {
    fields_.state = RuntimeState::Stopping;
    return;
  }
  fields_.state = ai_connection_enabled ? RuntimeState::Ready : RuntimeState::ReadyLocked;
}

namespace {

// The owner's side of the switch, used only while the owner lock is held.
class LockedOwnerSide final : public AiConnectionOwnerSide {
 public:
  LockedOwnerSide(RuntimeOwner::Fields& fields, std::atomic<bool>& flag) : fields_(fields), flag_(flag) {}

  std::optional<std::filesystem::path> domain_db_path() const override { return fields_.domain_db_path; }
  std::optional<ErrorEnvelope> last_error() const override { return fields_.last_error; }

  // Moves the state ahead of the commit and remembers the old one. Switching on is refused while
  // starting, failed or stopping; switching off is accepted in every state. Only Ready and
  // ReadyLocked change into each other: a paused runtime stays paused and picks up the flag in
  // resume.
  bool enter_state_for(bool wanted) override {
    remembered_ = fields_.state;
    const RuntimeState state = fields_.state;
    if (wanted && (state == RuntimeState::Starting || state == RuntimeState::Failed ||
                   state == RuntimeState::Stopping)) {
      return false;
    }
    if (wanted && state == RuntimeState::ReadyLocked) fields_.state = RuntimeState::Ready;
    if (!wanted && state == RuntimeState::Ready) fields_.state = RuntimeState::ReadyLocked;
    return true;
  }
  // Valid only after enter_state_for and under the same hold of the lock; otherwise it could
  // overwrite a state someone else has set since.
  void restore_state() override { fields_.state = remembered_; }
  void commit_flag(bool wanted) override {
    flag_.store(wanted);
    log_event(EventLevel::Info, "ai connection setting updated",
              {{"enabled", wanted ? "true" : "false"}, {"state", std::string(wire_text(fields_.state))}});
  }

 private:
  RuntimeOwner::Fields& fields_;
  std::atomic<bool>& flag_;
  RuntimeState remembered_ = RuntimeState::Starting;
};

std::string write_ai_connection_result(const AiConnectionResult& result) {
  JsonWriter writer;
  writer.begin_object().member("enabled", result.enabled).member("persisted", result.persisted).end_object();
  return writer.take();
}

}  // namespace

Result<std::string, ErrorEnvelope> RuntimeOwner::set_ai_connection_enabled(bool wanted) {
  // Held for the whole switch, database work included, so the state, the flag and the stored
  // setting change with no pause, resume or drain in between. LockedOwnerSide relies on this when
  // it writes the fields directly.
  OwnerLock lock(*this);
  LockedOwnerSide side(fields_, *ai_connection_enabled_);
  // Through the owner's handle; the path is the one the start recorded, so a
  // handle not placed yet is placed there.
  Fields& fields = fields_;
  const ConnectionOpener through_handle = [&fields](const std::filesystem::path& path) {
    // The handle is kept in the fields, so it is placed at most once here and later openings go
    // through the same one.
    if (!fields.domain_database) fields.domain_database = domain::DatabaseHandle::at(path);
    return fields.domain_database->open_for_keeps();
  };
  auto switched = switch_ai_connection(side, wanted, system_clock(), through_handle);
  if (!switched) return make_err(std::move(switched).error());
  return write_ai_connection_result(*switched);
}

void RuntimeOwner::begin_drain() {
  // Set before the lock is taken, so a start that finishes at this moment cannot leave the runtime
  // ready.
  draining_.store(true);
  auto viewers = with_fields([](Fields& f) {
    f.state = RuntimeState::Stopping;
    f.shutdown.cancel();
    return f.browser_sessions;
  });
  // Participants and viewers are closed after the lock is released, since closing can wake or call
  // code that needs the owner. The viewer registry is only copied here; release_engine_sessions
  // takes it away.
  for (const auto& participant : drain_participants()) participant->close_for_drain();
  if (viewers) viewers->close_all_sessions();
}

void RuntimeOwner::publish_workbook_update_to_viewers(const viewer::WorkbookChangeNotice& notice) {
  // The registry is copied under the lock and used outside it; before there is one, or after its
  // release, the notice is simply dropped.
  auto viewers = with_fields([](const Fields& f) { return f.browser_sessions; });
  if (viewers) viewers->publish_workbook_update(notice);
}

void RuntimeOwner::close_viewer_sessions_for_workbook(const std::string& workbook_id) {
  auto viewers = with_fields([](const Fields& f) { return f.browser_sessions; });
  if (viewers) viewers->close_sessions_for_resource(viewer::ViewerApp::Sheets, workbook_id);
}

void RuntimeOwner::close_viewer_sessions_for_document(const std::string& document_id) {
  auto viewers = with_fields([](const Fields& f) { return f.browser_sessions; });
  if (viewers) viewers->close_sessions_for_resource(viewer::ViewerApp::Docs, document_id);
}

void RuntimeOwner::release_engine_sessions() {
  // Blocks until each participant has drained, and comes first so that work still running there
  // does not lose the stores released below. Each field is exchanged for null, so a second call
  // finds nothing left to release.
  for (const auto& participant : drain_participants()) participant->wait_drained();
  // Released outside the lock: the last handle's close waits for its writer.
  auto diagnostics = with_fields([](Fields& f) { return std::exchange(f.diagnostics, nullptr); });
  diagnostics.reset();
  auto oauth_service = with_fields([](Fields& f) { return std::exchange(f.oauth_service, nullptr); });
  // Grant activity kept in memory reaches the disk on a clean stop, whoever
  // still holds the store.
  if (oauth_service) oauth_service->store().flush_activity();
  oauth_service.reset();
  // Its timers run on the runtime threads, which end before the owner does.
  auto viewers = with_fields([](Fields& f) { return std::exchange(f.browser_sessions, nullptr); });
  viewers.reset();
}

// Ends the tasks in a fixed order: knowledge start, tunnel, then the local server with its
// watcher. The handles are taken out of the fields, so a second stop finds none and does not wait
// for them again. The time limits add up, as each wait starts after the one before it.
asio::awaitable<void> RuntimeOwner::stop() {
  begin_drain();
  std::optional<TaskHandle> watcher;
  std::optional<TaskHandle> local_serve;
  std::optional<TaskHandle> tunnel_serve;
  CancellationToken shutdown = with_fields([&](Fields& f) {
    f.state = RuntimeState::Stopping;
    watcher = std::exchange(f.serve_watcher, std::nullopt);
    local_serve = std::exchange(f.local_serve, std::nullopt);
    return f.shutdown;
  });
  shutdown.cancel();
  with_fields([&](Fields& f) { tunnel_serve = std::exchange(f.tunnel_serve, std::nullopt); });
  std::optional<TaskHandle> knowledge_start = with_fields([](Fields& f) {
    return std::exchange(f.knowledge_start, std::nullopt);
  });
  // Work of the start task left queued on the library's threads would be
  // dropped only after the runtime threads it answers to have gone (a
  // use after free at exit). The knowledge runtime has shut down by now,
  // so the task's journal pass meets a closed engine and ends.
  if (knowledge_start) {
    const bool ended = co_await knowledge_start->wait_for(10s);
    if (!ended) {
      log_event(EventLevel::Warn, "knowledge start task still running at exit; aborted");
      // The wait after the abort is limited too and its result ignored, unlike in wait_or_abort:
      // this task can hold up the exit for about 12 s at most.
      knowledge_start->abort();
      (void)co_await knowledge_start->wait_for(2s);
    }
  }

  // The shutdown token is already cancelled, so the tunnel normally ends by itself; after 2 s it
  // is aborted.
  if (tunnel_serve) co_await wait_or_abort(*tunnel_serve, 2s);

  if (watcher) {
    const bool ended = co_await watcher->wait_for(5s);
    if (!ended) {
      // The server task is aborted before the watcher, which then gets another 2 s to end by
      // itself. The watcher is thus aborted only about 7 s after its wait began.
      if (local_serve) local_serve->abort();
      co_await wait_or_abort(*watcher, 2s);
    }
  } else if (local_serve) {
    // With no watcher to wait for, the server task is aborted at once and its end is not awaited.
    local_serve->abort();
  }
  // Set once more because the lock was free during the waits above, when a call to fail could have
  // put Failed in its place.
  with_fields([](Fields& f) { f.state = RuntimeState::Stopping; });
  log_event(EventLevel::Info, "product runtime stopped");
}

}  // namespace ombrix::app
