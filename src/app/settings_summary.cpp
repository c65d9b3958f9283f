#include "app/settings_summary.h"

#include <fstream>

#include "app/domain_database.h"
#include "app/settings_row.h"
#include "core/core_messages.h"
#include "core/json_writer.h"
#include "core/time_text.h"
#include "diagnostics/diagnostics_messages.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"

namespace ombrix::app {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMostRecordsConsidered = 2000;

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// Absent when missing, blank or "none".
std::optional<std::string> meaningful(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view core = trimmed(*text);
  if (core.empty() || core == "none") return std::nullopt;
  return *text;
}

std::string shown_status(const std::string& status) {
  if (status == "ok") return user_message(DiagnosticsMessageKey::status_ok_label);
  if (status == "error") return user_message(DiagnosticsMessageKey::status_error_label);
  if (status == "cancelled") return user_message(CoreMessageKey::cancelled);
  return status;
}

void write_event(JsonWriter& writer, const DiagnosticEvent& event) {
  writer.begin_object()
      .member("timestamp", std::string_view(event.timestamp))
      .member("eventType", wire_text(event.event_type))
      .optional_member("requestId", event.request_id)
      .optional_member("clientId", event.client_id)
      .optional_member("integrationId", event.integration_id)
      .optional_member("toolName", event.tool_name)
      .optional_member("durationMs", event.duration_ms)
      .member("status", std::string_view(event.status));
  if (event.error_code) writer.member("errorCode", wire_text(*event.error_code));
  writer.end_object();
}

}  // namespace

std::string write_settings_summary(const SettingsSummary& summary) {
  JsonWriter writer;
  writer.begin_object()
      .member("productVersion", std::string_view(summary.product_version))
      .member("aiConnectionEnabled", summary.ai_connection_enabled)
      .member("dataLocationLabel", wire_text(summary.data_location_label))
      .member("storageHealthy", summary.storage_healthy)
      .member("documentsStorageHealthy", summary.documents_storage_healthy)
      .member("integrationState", wire_text(summary.integration_state))
      .end_object();
  return writer.take();
}

bool probe_storage_health(domain::DatabaseHandle& database, const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_regular_file(database.path(), ec) || !fs::is_directory(folder, ec)) return false;
  if (!database.acquire().ok()) return false;
  const fs::path probe = folder / ".ombrix-storage-health";
  {
    std::ofstream out(probe, std::ios::binary | std::ios::trunc);
    if (!out || !(out << "ok") || !out.flush()) return false;
  }
  return fs::remove(probe, ec) && !ec;
}

IntegrationState integration_state_for(std::optional<std::uint8_t> sheets_host_state,
                                       WorkbookStoreReachability workbook_store) {
  if (sheets_host_state == 1 || sheets_host_state == 2) return IntegrationState::Unavailable;
  const bool host_can_serve = sheets_host_state == 0 || sheets_host_state == 3;
  switch (workbook_store) {
    case WorkbookStoreReachability::No: return IntegrationState::Degraded;
    case WorkbookStoreReachability::Yes: return IntegrationState::Ready;
    case WorkbookStoreReachability::Unknown:
      return host_can_serve ? IntegrationState::Ready : IntegrationState::Unavailable;
  }
  return IntegrationState::Unavailable;
}

SettingsSummary settings_read(RuntimeOwner& owner) {
  const StorageHealthReport report = owner.storage_health_report();
  SettingsSummary summary;
  summary.product_version = kProductVersion;
  summary.ai_connection_enabled = report.ai_connection_enabled;
  if (report.data_root) {
    const domain::StorageLayout layout = domain::StorageLayout::under(*report.data_root);
    const std::shared_ptr<domain::DatabaseHandle> database = domain_database(owner, *report.data_root);
    summary.storage_healthy = probe_storage_health(*database, layout.spreadsheet_snapshots_dir);
    summary.documents_storage_healthy = probe_storage_health(*database, layout.docs_store_dir);
    if (auto stored = read_ai_connection_enabled(*database)) summary.ai_connection_enabled = *stored;
  }
  summary.integration_state = integration_state_for(report.sheets_host_state, report.workbook_store);
  return summary;
}

std::optional<DiagnosticEventType> classify_log_event_kind(const StoredDiagnosticRecord& record) {
  if (!record.message) {
    if (record.tool_name == "connection") return DiagnosticEventType::ConnectionInitialized;
    if (record.tool_name.starts_with("runtime")) return DiagnosticEventType::RuntimeLifecycle;
    const std::string_view tool = trimmed(record.tool_name);
    if (!tool.empty() && record.tool_name != "none") return DiagnosticEventType::ToolCallCompleted;
    return std::nullopt;
  }
  const std::string& message = *record.message;
  if (message == "kind=connection_initialized") return DiagnosticEventType::ConnectionInitialized;
  if (message == "kind=connection_closed") return DiagnosticEventType::ConnectionClosed;
  if (message == "kind=tool_call_completed") return DiagnosticEventType::ToolCallCompleted;
  if (message == "kind=runtime_lifecycle") return DiagnosticEventType::RuntimeLifecycle;
  if (message.starts_with("kind=tunnel_")) {
    std::string_view rest = std::string_view(message).substr(5);
    const auto end = rest.find_first_of(" \t\r\n\f\v");
    const std::string_view word = rest.substr(0, end);
    for (DiagnosticEventType kind :
         {DiagnosticEventType::TunnelStarted, DiagnosticEventType::TunnelStopped,
          DiagnosticEventType::TunnelReconnected, DiagnosticEventType::TunnelAuthSucceeded,
          DiagnosticEventType::TunnelAuthFailed, DiagnosticEventType::TunnelSecretRotated}) {
      if (word == wire_text(kind)) return kind;
    }
  }
  return std::nullopt;
}

std::optional<DiagnosticEvent> diagnostic_record_to_event(const StoredDiagnosticRecord& record) {
  const auto kind = classify_log_event_kind(record);
  if (!kind) return std::nullopt;
  DiagnosticEvent event;
  event.timestamp = rfc3339_utc_millis(record.timestamp_ms);
  event.event_type = *kind;
  event.request_id = meaningful(record.request_id);
  event.tool_name = meaningful(std::optional<std::string>(record.tool_name));
  if (record.duration_ms > 0) event.duration_ms = record.duration_ms;
  event.status = shown_status(record.status);
  event.error_code = stable_error_code_for_stored_record(record.error_code);
  return event;
}

std::string write_log_list(const std::vector<StoredDiagnosticRecord>& newest_first) {
  JsonWriter writer;
  writer.begin_object().key("events").begin_array();
  const std::size_t considered = std::min(newest_first.size(), kMostRecordsConsidered);
  for (std::size_t i = 0; i < considered; ++i) {
    if (auto event = diagnostic_record_to_event(newest_first[i])) write_event(writer, *event);
  }
  writer.end_array().end_object();
  return writer.take();
}

std::string log_list(const RuntimeOwner& owner) {
  return write_log_list(owner.storage_health_report().recent_events);
}

}  // namespace ombrix::app
