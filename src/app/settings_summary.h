#pragma once
// The two read-only status commands the front end polls: the settings
// summary and the activity list. Neither ever fails: whatever cannot be
// determined shows as unhealthy, absent or skipped.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime_owner.h"
#include "core/wire_text.h"
#include "diagnostics/diagnostic_event_type.h"

namespace ombrix {

enum class DataLocationLabel : std::uint8_t { WindowsAppData, MacosApplicationSupport, LinuxXdgData };
enum class IntegrationState : std::uint8_t { Ready, Degraded, Unavailable };

OMBRIX_WIRE_TEXTS(DataLocationLabel, "windows_app_data", "macos_application_support",
                  "linux_xdg_data");
OMBRIX_WIRE_TEXTS(IntegrationState, "ready", "degraded", "unavailable");

}  // namespace ombrix

namespace ombrix::app {

struct SettingsSummary {
  std::string product_version;
  bool ai_connection_enabled = false;
  DataLocationLabel data_location_label = DataLocationLabel::LinuxXdgData;
  bool storage_healthy = false;
  bool documents_storage_healthy = false;
  IntegrationState integration_state = IntegrationState::Unavailable;
};

std::string write_settings_summary(const SettingsSummary& summary);

struct DiagnosticEvent {
  std::string timestamp;
  DiagnosticEventType event_type = DiagnosticEventType::ToolCallCompleted;
  std::optional<std::string> request_id;
  std::optional<std::string> client_id;
  std::optional<std::string> integration_id;
  std::optional<std::string> tool_name;
  std::optional<std::int64_t> duration_ms;
  std::string status;
  std::optional<StableErrorCode> error_code;
};

// True when the database file is there and a connection of its handle
// opens, and ".ombrix-storage-health" can be written into `folder` and
// removed again.
bool probe_storage_health(domain::DatabaseHandle& database, const std::filesystem::path& folder);

IntegrationState integration_state_for(std::optional<std::uint8_t> sheets_host_state,
                                       WorkbookStoreReachability workbook_store);

// Reads the database through the owner's handle (placing it, see
// domain_database.h).
SettingsSummary settings_read(RuntimeOwner& owner);

std::optional<DiagnosticEventType> classify_log_event_kind(const StoredDiagnosticRecord& record);
std::optional<DiagnosticEvent> diagnostic_record_to_event(const StoredDiagnosticRecord& record);

// {"events":[...]} from the newest stored records (at most 2000 considered).
std::string write_log_list(const std::vector<StoredDiagnosticRecord>& newest_first);
std::string log_list(const RuntimeOwner& owner);

}  // namespace ombrix::app
