/*
 * Drives a RuntimeOwner directly, without starting listeners or a database, to pin down its state
 * rules, its failure texts and the order of its drain. Most tests begin from a state written
 * straight into the owner's fields, call one or more transitions, and read the outcome back
 * through the status or the current state. The last test covers address parsing and the loopback
 * rule by themselves.
 */
#include "app/runtime_owner.h"

#include <gtest/gtest.h>

namespace ombrix::app {
namespace {

// Writes the state straight into the fields, so a test can begin in Failed or Stopping without
// going through the transitions that lead there. The flag and the state are set independently, and
// nothing here makes them agree.
std::shared_ptr<RuntimeOwner> owner_in(RuntimeState state, bool ai_connection = false) {
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  owner->ai_connection_flag()->store(ai_connection);
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.state = state; });
  return owner;
}

TEST(RuntimeOwner, StatusTextBeforeAndAfterAFailure) {
  auto owner = owner_in(RuntimeState::Starting);
  EXPECT_EQ(write_runtime_status(owner->status()),
            R"({"state":"starting","aiConnectionEnabled":false,"bindAddress":"127.0.0.1:17688"})");
  owner->fail(RuntimeFailureReason::BindUnavailable);
  EXPECT_EQ(write_runtime_status(owner->status()),
            R"({"state":"failed","aiConnectionEnabled":false,"bindAddress":"127.0.0.1:17688",)"
            R"("lastError":{"errorCode":"RUNTIME_NOT_READY","message":"监听地址 127.0.0.1:17688 不可用",)"
            R"("dataAffected":false,"nextStep":"请关闭占用 17688 端口的本机进程后重试"}})");
  // A second failure replaces the stored error, so the status reports the latest reason and not
  // the first.
  owner->fail(RuntimeFailureReason::ServeTaskExited);
  EXPECT_EQ(owner->status().last_error->error_code, StableErrorCode::InternalError);
  EXPECT_EQ(owner->status().last_error->message, "运行时服务异常退出");
}

TEST(RuntimeOwner, FailureReasonsMapToTheirCodes) {
  struct Case {
    RuntimeFailureReason reason;
    StableErrorCode code;
    const char* message;
  } cases[] = {
      {RuntimeFailureReason::NonLoopbackBind, StableErrorCode::RuntimeNotReady, "运行时拒绝非 loopback 监听配置"},
      {RuntimeFailureReason::BindUnavailable, StableErrorCode::RuntimeNotReady, "监听地址 127.0.0.1:17688 不可用"},
      {RuntimeFailureReason::DomainMigrationFailed, StableErrorCode::RuntimeNotReady, "领域数据库迁移未能完成"},
      {RuntimeFailureReason::UnrecognisedSchema, StableErrorCode::RuntimeNotReady,
       "检测到无法识别的数据库 schema，未做任何修改"},
      {RuntimeFailureReason::ServeTaskExited, StableErrorCode::InternalError, "运行时服务异常退出"},
      {RuntimeFailureReason::StartInternalError, StableErrorCode::InternalError, "运行时启动出现内部错误"},
  };
  for (const auto& c : cases) {
    const ErrorEnvelope envelope = runtime_failure_envelope(c.reason);
    EXPECT_EQ(envelope.error_code, c.code);
    EXPECT_EQ(envelope.message, c.message);
    // Holds for every reason in the table, a failed migration included: none of them reports data
    // as affected.
    EXPECT_FALSE(envelope.data_affected);
  }
}

TEST(RuntimeOwner, PauseAndResumeFollowTheStateTable) {
  const RuntimeState all[] = {RuntimeState::Starting, RuntimeState::ReadyLocked, RuntimeState::Ready,
                              RuntimeState::Paused, RuntimeState::Failed, RuntimeState::Stopping};
  for (RuntimeState state : all) {
    auto owner = owner_in(state);
    auto paused = owner->pause();
    // A runtime that is already paused refuses another pause, so the call is not idempotent.
    const bool may_pause = state == RuntimeState::Ready || state == RuntimeState::ReadyLocked;
    EXPECT_EQ(paused.ok(), may_pause) << wire_text(state);
    if (!may_pause) {
      EXPECT_EQ(paused.error().message, "运行时当前状态不允许暂停");
      EXPECT_EQ(paused.error().next_step, "请等待运行时启动完成后重试");
      // A refused pause must leave the state as it was, not only return an error.
      EXPECT_EQ(owner->current_state(), state);
    } else {
      EXPECT_EQ(paused->state, RuntimeState::Paused);
    }
  }
  for (RuntimeState state : all) {
    // Paused is the one state that resume accepts; it is covered after the loop.
    if (state == RuntimeState::Paused) continue;
    auto refused = owner_in(state)->resume();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "运行时当前状态不允许恢复");
    EXPECT_EQ(refused.error().next_step, "请先暂停运行中的运行时");
  }
  // Resume picks the state from the AI-connection flag at that moment.
  auto owner = owner_in(RuntimeState::ReadyLocked);
  // Paused from ReadyLocked with the flag off, then the flag goes on. Resume gives Ready, so the
  // state held before the pause is not what it restores.
  ASSERT_TRUE(owner->pause().ok());
  owner->ai_connection_flag()->store(true);
  EXPECT_EQ(owner->resume()->state, RuntimeState::Ready);
  EXPECT_TRUE(owner->is_ready());
}

TEST(RuntimeOwner, ADrainKeepsTheRuntimeStoppingEvenWhenTheStartFinishesLater) {
  auto owner = owner_in(RuntimeState::Starting);
  owner->begin_drain();
  EXPECT_TRUE(owner->is_draining());
  EXPECT_EQ(owner->current_state(), RuntimeState::Stopping);
  EXPECT_TRUE(owner->with_fields([](const RuntimeOwner::Fields& f) { return f.shutdown.is_cancelled(); }));
  // The start reports success after the drain has begun. Stopping has to win, or a runtime that is
  // shutting down would look ready again.
  owner->publish_ready(true);
  EXPECT_EQ(owner->current_state(), RuntimeState::Stopping);
  EXPECT_FALSE(owner->is_ready());
}

TEST(RuntimeOwner, DrainClosesParticipantsInOrderThenWaits) {
  // Keeps a reference to the test's log, so the log is declared before the owner and outlives the
  // participants the owner holds.
  struct Recorder : DrainParticipant {
    Recorder(std::string name, std::vector<std::string>& log) : name(std::move(name)), log(log) {}
    void close_for_drain() override { log.push_back("close " + name); }
    void wait_drained() override { log.push_back("wait " + name); }
    std::string name;
    std::vector<std::string>& log;
  };
  std::vector<std::string> log;
  auto owner = owner_in(RuntimeState::Ready);
  owner->register_drain_participant(std::make_shared<Recorder>("sheets", log));
  owner->register_drain_participant(std::make_shared<Recorder>("documents", log));
  owner->begin_drain();
  owner->release_engine_sessions();
  // Every participant is closed before the first wait, each round in registration order. Waiting
  // on "sheets" before closing "documents" would break this.
  EXPECT_EQ(log, (std::vector<std::string>{"close sheets", "close documents", "wait sheets", "wait documents"}));
}

TEST(RuntimeOwner, LoopbackRule) {
  EXPECT_TRUE(is_loopback(*parse_socket_address("127.0.0.1:1")));
  EXPECT_TRUE(is_loopback(*parse_socket_address("127.9.8.7:1")));
  EXPECT_TRUE(is_loopback(*parse_socket_address("[::1]:1")));
  EXPECT_FALSE(is_loopback(*parse_socket_address("0.0.0.0:17688")));
  EXPECT_FALSE(is_loopback(*parse_socket_address("[::]:1")));
  // An IPv4-mapped IPv6 address is refused even though the address inside it is loopback.
  EXPECT_FALSE(is_loopback(*parse_socket_address("[::ffff:127.0.0.1]:1")));
  // The port is required and must fit 16 bits, so 99999 is rejected because it exceeds 65535.
  EXPECT_FALSE(parse_socket_address("127.0.0.1").has_value());
  EXPECT_FALSE(parse_socket_address("127.0.0.1:99999").has_value());
}

}  // namespace
}  // namespace ombrix::app
