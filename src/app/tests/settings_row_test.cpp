/*
 * Checks the accessors of the single runtime_settings row against a real migrated database in a
 * temporary folder. Reads go through a database handle and the low-level writes through an open
 * connection, while raw SQL sets up states that the accessors are expected to reject. A manual
 * clock makes the row's update stamp exact, which shows whether a call wrote anything. The
 * onboarding commands sit above the row accessors and turn their failures into user-facing error
 * envelopes.
 */
#include "app/settings_row.h"

#include <gtest/gtest.h>

#include "core/clock.h"
#include "domain/database_handle.h"
#include "domain/domain_db.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using test_support::TempDir;

// Gives each test its own folder, migrated database and clock, so a test may delete or corrupt the
// row without affecting another.
class SettingsRow : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works on a database that was
  // not migrated.
  void SetUp() override { ASSERT_TRUE(domain::run_domain_migrations(root_.path())); }
  fs::path db() const { return domain::StorageLayout::under(root_.path()).domain_db; }
  std::shared_ptr<domain::DatabaseHandle> handle() const { return domain::DatabaseHandle::at(db()); }
  // Reads the column with plain SQL instead of an accessor under test, and relies on the table
  // having one row.
  std::int64_t updated_at() { return query_int(db(), "SELECT updated_at_ms FROM runtime_settings"); }

  TempDir root_;
  // Starts away from 0, the stamp of a freshly migrated row, so a first write can be told from no
  // write.
  ManualClock clock_{5000};
};

TEST_F(SettingsRow, FreshDatabaseDefaults) {
  EXPECT_EQ(read_tunnel_mode(*handle()).value(), TunnelMode::Quick);
  EXPECT_FALSE(read_tunnel_enabled(*handle()).value());
  EXPECT_EQ(read_tunnel_secret_record(*handle()).value(), std::nullopt);
  EXPECT_EQ(read_tunnel_named_hostname(*handle()).value(), std::nullopt);
  EXPECT_EQ(read_tunnel_named_credential_version(*handle()).value(), std::nullopt);
  EXPECT_FALSE(read_ai_connection_enabled(*handle()).value());
  EXPECT_EQ(read_onboarding_state(*handle()).value(), OnboardingState::NotStarted);
  EXPECT_EQ(updated_at(), 0) << "reads never write";
}

TEST_F(SettingsRow, EveryWriteStampsTheRow) {
  auto conn = open_db(db());
  ASSERT_TRUE(write_tunnel_enabled(conn, true, clock_));
  EXPECT_EQ(updated_at(), 5000);
  EXPECT_TRUE(read_tunnel_enabled(*handle()).value());

  // Each write gets its own instant: 5000, then 5001, 5002 and 5003. A writer that forgot the
  // stamp would leave the previous value and fail its check.
  clock_.advance(1);
  ASSERT_TRUE(write_tunnel_mode(conn, TunnelMode::Named, clock_));
  EXPECT_EQ(read_tunnel_mode(*handle()).value(), TunnelMode::Named);
  EXPECT_EQ(updated_at(), 5001);

  clock_.advance(1);
  ASSERT_TRUE(write_ai_connection_enabled(conn, true, clock_));
  EXPECT_TRUE(read_ai_connection_enabled(*handle()).value());
  EXPECT_EQ(updated_at(), 5002);

  clock_.advance(1);
  ASSERT_TRUE(update_onboarding_state(conn, "skipped", clock_));
  EXPECT_EQ(read_onboarding_state(*handle()).value(), OnboardingState::Skipped);
  EXPECT_EQ(updated_at(), 5003);
  EXPECT_FALSE(update_onboarding_state(conn, "finished", clock_)) << "refused by the table check";
}

TEST_F(SettingsRow, NamedTunnelConfigMovesModeInOneStatement) {
  auto conn = open_db(db());
  // Storing a hostname and a credential version also switches the mode to Named, with no separate
  // call to write the mode.
  ASSERT_TRUE(write_tunnel_named_config(conn, "tunnel.example.com", 3, clock_));
  EXPECT_EQ(read_tunnel_mode(*handle()).value(), TunnelMode::Named);
  EXPECT_EQ(read_tunnel_named_hostname(*handle()).value(), "tunnel.example.com");
  EXPECT_EQ(read_tunnel_named_credential_version(*handle()).value(), 3);

  // Passing neither value clears both columns and returns the mode to Quick.
  ASSERT_TRUE(write_tunnel_named_config(conn, std::nullopt, std::nullopt, clock_));
  EXPECT_EQ(read_tunnel_mode(*handle()).value(), TunnelMode::Quick);
  EXPECT_EQ(read_tunnel_named_hostname(*handle()).value(), std::nullopt);
  EXPECT_EQ(read_tunnel_named_credential_version(*handle()).value(), std::nullopt);

  // A hostname label may not begin with a hyphen. The refusal leaves the mode at Quick, as the
  // clearing call set it, so the failed write did not move the mode by itself.
  auto refused = write_tunnel_named_config(conn, "-bad.example.com", 1, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), domain::DomainDbError::Sql);
  EXPECT_EQ(read_tunnel_mode(*handle()).value(), TunnelMode::Quick);
}

TEST_F(SettingsRow, SecretRecordIsAllOrNothing) {
  exec_or_throw(db(),
                "UPDATE runtime_settings SET tunnel_secret_digest = zeroblob(32),"
                " tunnel_secret_salt = x'0102', tunnel_secret_version = 1,"
                " tunnel_secret_generation = 4");
  auto record = read_tunnel_secret_record(*handle());
  // Two levels are checked: the read succeeded, and it found a record. A successful read that
  // holds nullopt means no secret is stored.
  ASSERT_TRUE(record && *record);
  EXPECT_EQ((*record)->digest, std::vector<std::uint8_t>(32, 0));
  EXPECT_EQ((*record)->salt, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ((*record)->version, 1);
  EXPECT_EQ((*record)->generation, 4);

  // A stored mixture is an error, never "no secret".
  for (const char* tamper :
       {"UPDATE runtime_settings SET tunnel_secret_generation = NULL",
        "UPDATE runtime_settings SET tunnel_secret_digest = '0123456789abcdef0123456789abcdef'"}) {
    SCOPED_TRACE(tamper);
    // Restores a complete record on each pass. Without it the second pass would still have the
    // NULL generation from the first and would fail for that reason, leaving the digest case
    // untested.
    exec_or_throw(db(),
                  "UPDATE runtime_settings SET tunnel_secret_digest = zeroblob(32),"
                  " tunnel_secret_salt = x'01', tunnel_secret_version = 1,"
                  " tunnel_secret_generation = 1");
    // The second statement stores 32 characters as text. The length matches a 32-byte digest and
    // the database accepts it, so the reader must tell text from a blob as well as check the
    // length.
    exec_or_throw(db(), tamper);
    auto bad = read_tunnel_secret_record(*handle());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), domain::DomainDbError::Sql);
  }
}

TEST_F(SettingsRow, MissingRowFailsEveryAccessor) {
  exec_or_throw(db(), "DELETE FROM runtime_settings");
  EXPECT_EQ(read_tunnel_mode(*handle()).error(), domain::DomainDbError::Sql);
  EXPECT_EQ(read_tunnel_mode(*handle()).error().message, "settings row is missing");
  EXPECT_EQ(read_tunnel_enabled(*handle()).error(), domain::DomainDbError::Sql);
  EXPECT_EQ(read_ai_connection_enabled(*handle()).error(), domain::DomainDbError::Sql);
  EXPECT_EQ(read_tunnel_secret_record(*handle()).error(), domain::DomainDbError::Sql);
  auto conn = open_db(db());
  // In SQL an UPDATE that matches no row is not an error by itself, yet the writers must report
  // one here instead of claiming that the setting was saved.
  EXPECT_EQ(write_ai_connection_enabled(conn, true, clock_).error(), domain::DomainDbError::Sql);
  EXPECT_EQ(write_tunnel_mode(conn, TunnelMode::Named, clock_).error(), domain::DomainDbError::Sql);
}

// A read after the file went missing must not create an empty database,
// which the next start would refuse as foreign.
TEST_F(SettingsRow, MissingFileIsIoAndStaysMissing) {
  const fs::path missing = root_.path() / "domain" / "gone.sqlite";
  // A missing file gives Io, while a missing row in an existing file gives Sql, so callers can
  // tell the two apart.
  EXPECT_EQ(read_ai_connection_enabled(*domain::DatabaseHandle::at(missing)).error(), domain::DomainDbError::Io);
  EXPECT_EQ(read_tunnel_mode(*domain::DatabaseHandle::at(missing)).error(), domain::DomainDbError::Io);
  // "completed" is an accepted value, so the call gets past the argument check and fails on the
  // database instead.
  auto set = onboarding_set_state(domain::DatabaseHandle::at(missing), "completed", clock_);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message, "无法读写引导进度");
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SettingsRow, OnboardingCommands) {
  EXPECT_EQ(onboarding_get_state(handle()).value(), OnboardingState::NotStarted);

  // Matching is exact: case and surrounding spaces count. "not_started" is refused too, because
  // these commands can report that state but not go back to it.
  for (const char* bad : {"Completed", " completed", "completed ", "not_started", "done", ""}) {
    SCOPED_TRACE(bad);
    auto refused = onboarding_set_state(handle(), bad, clock_);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(refused.error().message, "引导状态只能写为 skipped 或 completed");
    EXPECT_EQ(refused.error().next_step, "请使用 skipped 或 completed 后重试");
    EXPECT_FALSE(refused.error().data_affected);
  }
  EXPECT_EQ(updated_at(), 0) << "refused before the database is touched";

  auto set = onboarding_set_state(handle(), "completed", clock_);
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, OnboardingState::Completed);
  EXPECT_EQ(onboarding_get_state(handle()).value(), OnboardingState::Completed);
  // The clock has not moved since the fixture was built, so the accepted write carries 5000.
  EXPECT_EQ(updated_at(), 5000);

  // A null handle gives an error envelope from both commands instead of a crash. "skipped" is
  // valid, so the second call fails because of the handle and not because of its argument.
  for (auto result : {onboarding_get_state(nullptr),
                      onboarding_set_state(nullptr, "skipped", clock_)}) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().error_code, StableErrorCode::InternalError);
    EXPECT_EQ(result.error().message, "无法读写引导进度");
    EXPECT_EQ(result.error().next_step, "请重启应用后重试");
  }
}

}  // namespace
}  // namespace ombrix::app
