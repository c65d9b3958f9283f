#include "app/ai_connection_switch.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

#include "app/settings_row.h"
#include "core/clock.h"
#include "domain/storage_layout.h"
#include "domain/tests/domain_db_test_support.h"
#include "test_support/temp_dir.h"

namespace ombrix::app {
namespace {

using namespace ombrix::domain::test;
using test_support::TempDir;

// The runtime owner's side, with the state table the owner implements.
class FakeOwner : public AiConnectionOwnerSide {
 public:
  std::optional<fs::path> path;
  std::optional<ErrorEnvelope> failure;
  std::string state = "ready-locked";
  bool flag = false;
  int restores = 0;

  std::optional<fs::path> domain_db_path() const override { return path; }
  std::optional<ErrorEnvelope> last_error() const override { return failure; }
  bool enter_state_for(bool wanted) override {
    if (wanted && (state == "starting" || state == "failed" || state == "stopping")) return false;
    remembered_ = state;
    if (wanted && state == "ready-locked") state = "ready";
    if (!wanted && state == "ready") state = "ready-locked";
    return true;
  }
  void restore_state() override {
    state = remembered_;
    ++restores;
  }
  void commit_flag(bool wanted) override { flag = wanted; }

 private:
  std::string remembered_;
};

class AiConnectionSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(domain::run_domain_migrations(root_.path()));
    owner_.path = db();
  }
  fs::path db() const { return domain::StorageLayout::under(root_.path()).domain_db; }
  bool stored() { return read_ai_connection_enabled(*domain::DatabaseHandle::at(db())).value(); }
  std::int64_t updated_at() { return query_int(db(), "SELECT updated_at_ms FROM runtime_settings"); }

  TempDir root_;
  FakeOwner owner_;
  ManualClock clock_{7000};
};

void expect_write_failure(const Result<AiConnectionResult, ErrorEnvelope>& result) {
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error_code, StableErrorCode::InternalError);
  EXPECT_EQ(result.error().message, "无法更新 AI 连接开关");
  EXPECT_EQ(result.error().next_step, "请重试；本地数据未因本次失败改写");
  EXPECT_FALSE(result.error().data_affected);
}

TEST_F(AiConnectionSwitch, OnAndOffMoveStoredValueFlagAndState) {
  auto on = switch_ai_connection(owner_, true, clock_);
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (AiConnectionResult{true, true}));
  EXPECT_EQ(owner_.state, "ready");
  EXPECT_TRUE(owner_.flag);
  EXPECT_TRUE(stored());
  EXPECT_EQ(updated_at(), 7000);

  // The value already in force is written again.
  clock_.advance(5);
  ASSERT_TRUE(switch_ai_connection(owner_, true, clock_));
  EXPECT_EQ(updated_at(), 7005);

  auto off = switch_ai_connection(owner_, false, clock_);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (AiConnectionResult{false, true}));
  EXPECT_EQ(owner_.state, "ready-locked");
  EXPECT_FALSE(owner_.flag);
  EXPECT_FALSE(stored());
}

TEST_F(AiConnectionSwitch, NoPathYetRefusesWithoutOpening) {
  owner_.path.reset();
  int opened = 0;
  const ConnectionOpener counting = [&](const fs::path& p) {
    ++opened;
    return domain::open_existing_connection(p);
  };
  for (const bool wanted : {true, false}) {
    auto refused = switch_ai_connection(owner_, wanted, clock_, counting);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error_code, StableErrorCode::RuntimeNotReady);
    EXPECT_EQ(refused.error().message, "运行时当前状态不允许开启 AI 连接");
    EXPECT_EQ(refused.error().next_step,
              "请等待运行时就绪后重试；固定监听 127.0.0.1:17688，开启不会改端口");
  }
  EXPECT_EQ(opened, 0);
}

TEST_F(AiConnectionSwitch, OnWhileFailedReturnsTheFailureRecordAndRollsBack) {
  owner_.state = "failed";
  ErrorEnvelope failure = ErrorEnvelope::make(StableErrorCode::RuntimeNotReady,
                                              "监听地址 127.0.0.1:17688 不可用", "换个端口");
  failure.request_id = "r1";
  owner_.failure = failure;
  auto refused = switch_ai_connection(owner_, true, clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), failure);
  EXPECT_FALSE(stored());
  EXPECT_EQ(updated_at(), 0);
  EXPECT_EQ(owner_.state, "failed");
  EXPECT_FALSE(owner_.flag);

  // Switching off stays allowed and leaves the state failed.
  ASSERT_TRUE(switch_ai_connection(owner_, false, clock_));
  EXPECT_EQ(owner_.state, "failed");
  EXPECT_EQ(updated_at(), 7000);
}

TEST_F(AiConnectionSwitch, DatabaseFailuresChangeNothing) {
  const ConnectionOpener unavailable = [](const fs::path&) {
    return Result<sqlite::Connection, domain::DomainDbError>(make_err(domain::DomainDbError::Io));
  };
  expect_write_failure(switch_ai_connection(owner_, true, clock_, unavailable));

  exec_or_throw(db(), "DELETE FROM runtime_settings");
  expect_write_failure(switch_ai_connection(owner_, true, clock_));
  EXPECT_EQ(owner_.state, "ready-locked");
  EXPECT_FALSE(owner_.flag);
  EXPECT_EQ(owner_.restores, 0);
}

// The state moved before COMMIT must move back when COMMIT fails, whether
// the failure leaves SQLite inside the transaction (busy) or not (a commit
// hook turns it into a rollback).
TEST_F(AiConnectionSwitch, FailedCommitRestoresTheState) {
  auto reader = open_db(db());
  ASSERT_TRUE(reader.exec("BEGIN"));
  ASSERT_EQ(query_int(reader, "SELECT count(*) FROM runtime_settings"), 1);  // shared lock
  const ConnectionOpener impatient = [](const fs::path& p) {
    auto connection = domain::open_existing_connection(p);
    if (connection) connection->set_busy_timeout(std::chrono::milliseconds(0));
    return connection;
  };
  expect_write_failure(switch_ai_connection(owner_, true, clock_, impatient));
  EXPECT_EQ(owner_.state, "ready-locked");
  EXPECT_EQ(owner_.restores, 1);
  EXPECT_FALSE(owner_.flag);
  ASSERT_TRUE(reader.exec("COMMIT"));
  EXPECT_FALSE(stored());

  const ConnectionOpener vetoing = [](const fs::path& p) {
    auto connection = domain::open_existing_connection(p);
    if (connection) sqlite3_commit_hook(connection->raw(), [](void*) { return 1; }, nullptr);
    return connection;
  };
  owner_.state = "ready";
  expect_write_failure(switch_ai_connection(owner_, false, clock_, vetoing));
  EXPECT_EQ(owner_.state, "ready");
  EXPECT_EQ(owner_.restores, 2);
  EXPECT_EQ(updated_at(), 0);
}

TEST(AiConnectionCommand, FlagMustMatchTheCommand) {
  EXPECT_EQ(check_ai_connection_command(true, true), std::nullopt);
  EXPECT_EQ(check_ai_connection_command(false, false), std::nullopt);
  for (const auto& [command, flag] : {std::pair{true, false}, std::pair{false, true}}) {
    auto refused = check_ai_connection_command(command, flag);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->error_code, StableErrorCode::InvalidArgument);
    EXPECT_EQ(refused->message, "开关值与命令不匹配");
    EXPECT_EQ(refused->next_step, "开启必须传 enabled=true，关闭必须传 enabled=false");
  }
}

}  // namespace
}  // namespace ombrix::app
