/*
 * Checks what is shut down before an update replaces the program, and how the before-exit hook
 * acts afterwards. Each test hangs something on a RuntimeOwner, such as a participant, a knowledge
 * runtime or a tunnel service, then runs UpdateDrain::drain() to its end on an IoRunner or calls
 * the hook alone. The two routes meet in process-wide flags: the hook reads whether the drain
 * completed and either only logs or does the draining itself. Because those flags are not reset
 * here, the tests depend on separate processes.
 */
#include "app/update_drain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/event_log.h"
#include "knowledge/runtime/knowledge_runtime.h"
#include "test_support/temp_dir.h"
#include "test_support/io_runner.h"
#include "tunnel/client_process.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/tests/stand_in_client.h"

namespace ombrix::app {
namespace {

// Counts the two phases separately, so a test can tell a skipped phase from a repeated one.
struct CountingParticipant : DrainParticipant {
  void close_for_drain() override { ++closed; }
  void wait_drained() override { ++waited; }
  int closed = 0;
  int waited = 0;
};

// Returns the messages logged while body runs. The sink refers to the local vector, so it is put
// back before the return and body has to wait for any work it starts.
std::vector<std::string> capture_events(const std::function<void()>& body) {
  std::vector<std::string> messages;
  auto previous = set_event_sink([&](const InternalEvent& event) { messages.push_back(event.message); });
  body();
  set_event_sink(previous);
  return messages;
}

// Each case runs in its own process, so the process-wide flags start false.
TEST(UpdateDrain, FallbackDrainsWhenTheUpdateDrainDidNotComplete) {
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  auto participant = std::make_shared<CountingParticipant>();
  owner->register_drain_participant(participant);
  const auto hook = make_updater_before_exit_hook(owner);
  // No IoRunner exists in this test: the fallback has to finish synchronously on the calling
  // thread.
  const auto messages = capture_events(hook);
  EXPECT_EQ(messages, std::vector<std::string>{"updater on_before_exit: drain incomplete, running sync fallback"});
  EXPECT_EQ(owner->current_state(), RuntimeState::Stopping);
  EXPECT_EQ(participant->closed, 1);
  EXPECT_EQ(participant->waited, 1);
  EXPECT_TRUE(SIDECAR_SHUTDOWN.load());
  // The fallback stops everything but does not mark the drain as complete. That flag is left to
  // UpdateDrain.
  EXPECT_FALSE(UPDATE_DRAIN_COMPLETE.load());
}

TEST(UpdateDrain, CompletedDrainLeavesTheHookOnlyLogging) {
  test_support::IoRunner runner;
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  auto participant = std::make_shared<CountingParticipant>();
  owner->register_drain_participant(participant);
  UpdateDrain drain(owner);
  const auto messages = capture_events([&] {
    // The wait matters: a hook called before the drain had set its completion flag would take the
    // fallback route and log a different message.
    boost::asio::co_spawn(runner.executor(), drain.drain(), boost::asio::use_future).get();
    make_updater_before_exit_hook(owner)();
  });
  EXPECT_TRUE(UPDATE_DRAIN_STARTED.load());
  EXPECT_TRUE(UPDATE_DRAIN_COMPLETE.load());
  EXPECT_EQ(owner->current_state(), RuntimeState::Stopping);
  // The first message comes from the drain and the second from the hook. A third would mean that
  // the hook had done more than log.
  EXPECT_EQ(messages, (std::vector<std::string>{"product runtime stopped",
                                                "updater on_before_exit: drain already complete"}));
  // A desktop exit after it finds nothing left to wait for and stops again.
  const auto again = capture_events([&] {
    boost::asio::co_spawn(runner.executor(), owner->stop(), boost::asio::use_future).get();
  });
  EXPECT_EQ(again, std::vector<std::string>{"product runtime stopped"});
}

// The registered knowledge runtime is stopped by the drain: its state is
// stopping and it admits no more tasks.
TEST(UpdateDrain, StopsTheRegisteredKnowledgeRuntime) {
  test_support::IoRunner runner;
  test_support::TempDir dir;
  knowledge::runtime::RuntimeEnvironment environment;
  environment.executor = runner.executor();
  auto knowledge = knowledge::runtime::KnowledgeRuntime::create(dir.path() / "knowledge", std::move(environment));
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  owner->register_knowledge_runtime(knowledge);
  UpdateDrain drain(owner);
  boost::asio::co_spawn(runner.executor(), drain.drain(), boost::asio::use_future).get();
  EXPECT_EQ(knowledge->status().state, knowledge::runtime::KnowledgeRuntimeState::Stopping);
  // The coroutine object is created here but its body does not start by itself, so a refused task
  // never runs.
  EXPECT_FALSE(knowledge->admit_task("late", []() -> boost::asio::awaitable<void> { co_return; }()));
  EXPECT_TRUE(UPDATE_DRAIN_COMPLETE.load());
}

// The settings row as the tunnel sees it, kept in memory.
class MemoryTunnelSettings final : public tunnel::TunnelSettings {
 public:
  Result<TunnelMode, std::string> read_mode() override { return TunnelMode::Quick; }
  bool write_mode(TunnelMode) override { return true; }
  Result<bool, std::string> read_enabled() override { return enabled.load(); }
  // The only setting that is really stored. The mode is fixed to quick, the named-tunnel values
  // are empty, and other writes are accepted and dropped.
  bool write_enabled(bool value) override {
    enabled.store(value);
    return true;
  }
  Result<std::optional<std::string>, std::string> read_named_hostname() override { return std::optional<std::string>(); }
  Result<std::optional<std::int64_t>, std::string> read_named_credential_version() override {
    return std::optional<std::int64_t>();
  }
  bool write_named_config(const std::optional<std::string>&, std::optional<std::int64_t>) override { return true; }

  std::atomic<bool> enabled{false};
};

TEST(UpdateDrain, StopsARunningTunnelAndKeepsItsSettingOn) {
  using namespace std::chrono_literals;
  tunnel::testing::StandInClient client({"quick https://drain.trycloudflare.com"});
  tunnel::TunnelServiceOptions options;
  options.client_path = client.client_path();
  options.token_folder = client.token_folder();
  options.spawner = std::make_shared<tunnel::ProcessTunnelSpawner>(500ms);
  auto service = tunnel::TunnelService::create(std::move(options));
  auto settings = std::make_shared<MemoryTunnelSettings>();
  // Gives the service its settings. The enabled value is still false at this point, so there is no
  // earlier tunnel to bring back.
  service->restore_on_startup(settings, true);
  ASSERT_TRUE(service->enable(TunnelMode::Quick, true).ok());
  // Polls for up to five seconds (250 times 20 ms) until the client process shows up, and its pid
  // is noted while it still runs.
  for (int i = 0; i < 250 && client.holders().empty(); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(client.holders().size(), 1u);
  const pid_t running = client.holders().front();

  test_support::IoRunner runner;
  auto owner = RuntimeOwner::create(*parse_socket_address(kFixedBindAddress));
  // The service is placed in the owner's fields directly, which is where the drain finds it
  // without a full runtime start.
  owner->with_fields([&](RuntimeOwner::Fields& f) { f.tunnel = service; });
  UpdateDrain drain(owner);
  boost::asio::co_spawn(runner.executor(), drain.drain(), boost::asio::use_future).get();

  EXPECT_EQ(service->status().state, TunnelState::Off);
  bool gone = false;
  // The process may take a moment to disappear after the status reads off, hence another wait of
  // up to five seconds.
  for (int i = 0; i < 250 && !gone; ++i) {
    gone = tunnel::testing::process_gone(running);
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone);
  // The value began as false, so true here was written by enable() and survived the drain. Had the
  // drain switched it off as a user would, the tunnel would not return at the next start.
  EXPECT_TRUE(settings->enabled.load());
}

}  // namespace
}  // namespace ombrix::app
