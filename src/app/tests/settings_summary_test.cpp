/*
 * Pins the exact output of the log list and the settings summary. The log tests build stored
 * records in memory, run them through the classifier and then through the JSON writer, which
 * leaves out records the classifier gives no kind. The summary tests start with a pure state
 * table, then read a runtime owner twice: first with no data root, then over a migrated temporary
 * folder with one store broken on purpose. Whole JSON strings are compared, so key order and
 * omitted keys count as well as values.
 */
#include "app/settings_summary.h"

#include <gtest/gtest.h>

#include <fstream>

#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

// The fixed time 1740816930250 ms is written as 2025-03-01T08:15:30.250Z in the list test below.
// Tests override the other fields on the returned copy.
StoredDiagnosticRecord record(std::string tool, std::optional<std::string> message = std::nullopt) {
  StoredDiagnosticRecord r;
  r.tool_name = std::move(tool);
  r.status = "ok";
  r.message = std::move(message);
  r.timestamp_ms = 1740816930250;
  return r;
}

// A message, when present, decides alone: "connection" classifies by tool name, but with "free
// text" beside it the result is no kind. After a known kind, " reason=ok" is accepted while "
// extra" voids the match.
TEST(LogList, ClassifiesStoredRecords) {
  struct Case {
    StoredDiagnosticRecord record;
    std::optional<DiagnosticEventType> kind;
  } cases[] = {
      {record("connection"), DiagnosticEventType::ConnectionInitialized},
      {record("runtime_start"), DiagnosticEventType::RuntimeLifecycle},
      {record("workbook_read"), DiagnosticEventType::ToolCallCompleted},
      {record("none"), std::nullopt},
      {record("   "), std::nullopt},
      {record("x", "kind=connection_closed"), DiagnosticEventType::ConnectionClosed},
      {record("x", "kind=tool_call_completed extra"), std::nullopt},
      {record("x", "kind=tunnel_started reason=ok"), DiagnosticEventType::TunnelStarted},
      {record("x", "kind=tunnel_auth_failed"), DiagnosticEventType::TunnelAuthFailed},
      {record("x", "kind=tunnel_unknown"), std::nullopt},
      {record("connection", "free text"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_log_event_kind(c.record), c.kind)
        << c.record.tool_name << " / " << c.record.message.value_or("-");
  }
}

// The second record covers values that cannot be used as stored: a padded "none" request id and an
// unknown error code lose their keys, a negative time becomes the epoch, and an unknown status
// passes through unchanged.
TEST(LogList, EventsKeepOrderAndOmitAbsentKeys) {
  StoredDiagnosticRecord full = record("workbook_read");
  full.request_id = "req-1";
  full.duration_ms = 1;
  full.status = "error";
  full.error_code = "RUNTIME_NOT_READY";
  StoredDiagnosticRecord bare = record("connection");
  bare.request_id = " none ";
  bare.status = "weird";
  bare.error_code = "NOT_A_CODE";
  bare.timestamp_ms = -3;
  StoredDiagnosticRecord hidden = record("none");
  EXPECT_EQ(write_log_list({full, hidden, bare}),
            R"({"events":[{"timestamp":"2025-03-01T08:15:30.250Z","eventType":"tool_call_completed",)"
            R"("requestId":"req-1","toolName":"workbook_read","durationMs":1,"status":"失败",)"
            R"("errorCode":"RUNTIME_NOT_READY"},)"
            R"({"timestamp":"1970-01-01T00:00:00.000Z","eventType":"connection_initialized",)"
            R"("toolName":"connection","status":"weird"}]})");
  EXPECT_EQ(write_log_list({}), R"({"events":[]})");
}

TEST(SettingsSummary, IntegrationStateTable) {
  using R = WorkbookStoreReachability;
  using S = IntegrationState;
  // Hosts 1 and 2 give Unavailable whatever the store says in these rows. For 0, 3 and 7 a store
  // of No degrades the state, and Unknown is still Ready for 0. With no host value, the store must
  // be Yes to reach Ready.
  struct Case {
    std::optional<std::uint8_t> host;
    R store;
    S expected;
  } cases[] = {
      {1, R::Yes, S::Unavailable}, {2, R::Unknown, S::Unavailable}, {0, R::No, S::Degraded},
      {3, R::Yes, S::Ready},       {0, R::Unknown, S::Ready},       {std::nullopt, R::Unknown, S::Unavailable},
      {7, R::No, S::Degraded},     {std::nullopt, R::Yes, S::Ready},
  };
  for (const auto& c : cases) EXPECT_EQ(integration_state_for(c.host, c.store), c.expected);
}

// With no data root there is no stored row to read, so the switch comes from the in-memory flag,
// here true.
TEST(SettingsSummary, BeforeTheDataRootIsKnownStoresAreUnhealthy) {
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  owner->ai_connection_flag()->store(true);
  EXPECT_EQ(write_settings_summary(settings_read(*owner)),
            R"({"productVersion":"0.1.9","aiConnectionEnabled":true,"dataLocationLabel":"linux_xdg_data",)"
            R"("storageHealthy":false,"documentsStorageHealthy":false,"integrationState":"unavailable"})");
}

TEST(SettingsSummary, ProbesEachStoreAndReadsTheStoredSwitch) {
  test_support::TempDir root;
  ASSERT_TRUE(domain::run_domain_migrations(root.path()).ok());
  const domain::StorageLayout layout = domain::StorageLayout::under(root.path());
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  owner->ai_connection_flag()->store(true);  // memory says on, the stored row says off
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.data_root = root.path(); });

  // A leftover probe file from an interrupted probe is overwritten and removed.
  std::ofstream(layout.spreadsheet_snapshots_dir / ".ombrix-storage-health") << "stale";
  // A file where the document store folder should be makes that store unhealthy.
  fs::remove(layout.docs_store_dir);
  // fs::remove deletes a folder only when it is empty, and a file cannot be created while a folder
  // holds its path, so the removal comes first.
  std::ofstream(layout.docs_store_dir) << "x";

  const SettingsSummary summary = settings_read(*owner);
  // The two health results are independent: the blocked document store leaves this one true.
  EXPECT_TRUE(summary.storage_healthy);
  EXPECT_FALSE(summary.documents_storage_healthy);
  EXPECT_FALSE(summary.ai_connection_enabled);
  EXPECT_FALSE(fs::exists(layout.spreadsheet_snapshots_dir / ".ombrix-storage-health"));
}

}  // namespace
}  // namespace ombrix::app
