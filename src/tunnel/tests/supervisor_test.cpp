#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <thread>

#include "tunnel/manager.h"
#include "tunnel/tests/stand_in_client.h"

namespace ombrix::tunnel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::process_gone;
using testing::StandInClient;

constexpr auto kGenerous = 20s;

std::optional<std::string> https_origin(const std::string& url) {
  if (!url.starts_with("https://") || url.find(':', 8) != std::string::npos) return std::nullopt;
  return url;
}

struct Harness {
  using Resolver = std::function<std::optional<std::string>(const std::string&)>;
  explicit Harness(std::vector<std::string> cues, TunnelManagerConfig config = fast_config(),
                   Resolver resolver = https_origin)
      : client(cues) {
    hooks.origin_resolver = std::move(resolver);
    hooks.config_loader = [this]() -> Result<LaunchConfig, std::string> {
      if (loader_refusal) return make_err(*loader_refusal);
      if (named) return LaunchConfig{*named};
      return LaunchConfig{QuickLaunch{}};
    };
    hooks.start_check = [this] { return check_refusal; };
    spawner = std::make_shared<ProcessTunnelSpawner>(std::chrono::milliseconds(500));
    manager = TunnelManager::create(spawner, hooks, client.client_path(), client.token_folder(), config);
    events = manager->subscribe();
  }
  ~Harness() { manager->stop(); }

  static TunnelManagerConfig fast_config() {
    TunnelManagerConfig config;
    config.ready_timeout = kGenerous;
    config.restart_base_delay = 5ms;
    return config;
  }

  // Events until `until` matches one (inclusive) or the wait runs out.
  std::vector<TunnelManagerEvent> events_until(const std::function<bool(const TunnelManagerEvent&)>& until) {
    std::vector<TunnelManagerEvent> seen;
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (auto received = events->receive(deadline)) {
      auto* event = std::get_if<TunnelManagerEvent>(&*received);
      if (!event) break;
      seen.push_back(*event);
      if (until(*event)) break;
    }
    return seen;
  }

  StandInClient client;
  TunnelHooks hooks;
  std::optional<NamedLaunch> named;
  std::optional<std::string> loader_refusal;
  std::optional<std::string> check_refusal;
  std::shared_ptr<ProcessTunnelSpawner> spawner;
  std::shared_ptr<TunnelManager> manager;
  std::shared_ptr<TunnelEventReceiver> events;
};

template <typename E>
bool is(const TunnelManagerEvent& event) {
  return std::holds_alternative<E>(event);
}

template <typename E>
std::size_t count(const std::vector<TunnelManagerEvent>& events) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), is<E>));
}

bool all_gone(const std::vector<pid_t>& pids) {
  for (int i = 0; i < 200; ++i) {
    if (std::all_of(pids.begin(), pids.end(), process_gone)) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

TEST(TunnelSupervisor, QuickTunnelBecomesReadyAndStops) {
  Harness h({"quick https://calm-river.trycloudflare.com"});
  EXPECT_EQ(h.manager->snapshot().state, TunnelState::Off);
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  const auto snapshot = h.manager->snapshot();
  EXPECT_EQ(snapshot.state, TunnelState::Ready);
  EXPECT_EQ(snapshot.url, "https://calm-river.trycloudflare.com");
  // A second start while ready joins the running tunnel.
  EXPECT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  ASSERT_EQ(h.client.launches(), (std::vector<std::string>{"tunnel --url http://127.0.0.1:17689 --no-autoupdate"}));

  auto started = h.events_until(is<events::UrlPublished>);
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(std::get<events::StateChanged>(started[0]).to, TunnelState::Starting);
  EXPECT_EQ(std::get<events::StateChanged>(started[1]).to, TunnelState::Ready);
  EXPECT_EQ(std::get<events::UrlPublished>(started[2]).url, "https://calm-river.trycloudflare.com");

  const auto pids = h.client.holders();
  h.manager->stop();
  EXPECT_EQ(h.manager->state(), TunnelState::Off);
  EXPECT_FALSE(h.manager->snapshot().url.has_value());
  auto stopped = h.events_until(is<events::StopCompleted>);
  EXPECT_EQ(count<events::StopCompleted>(stopped), 1u);
  EXPECT_TRUE(all_gone(pids));
  h.manager->stop();  // a second stop changes nothing
  EXPECT_FALSE(h.events->receive(std::chrono::steady_clock::now() + 50ms).has_value());
}

TEST(TunnelSupervisor, NamedTunnelWaitsForRegistrationAndRemovesItsCredentialFile) {
  Harness h({"named"});
  h.named = NamedLaunch{"Mcp.Example.org", "named-secret"};
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  EXPECT_EQ(h.manager->snapshot().url, "https://Mcp.Example.org");
  const auto launches = h.client.launches();
  ASSERT_EQ(launches.size(), 1u);
  ASSERT_TRUE(launches[0].starts_with("tunnel --no-autoupdate run --token-file " + h.client.token_folder().string()));
  const fs::path token = launches[0].substr(launches[0].rfind(' ') + 1);
  std::ifstream in(token);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "named-secret");
  h.manager->stop();
  EXPECT_FALSE(fs::exists(token));
}

TEST(TunnelSupervisor, FirstLaunchFailuresEndWithTheirCode) {
  struct Case {
    const char* name;
    std::string cue;
    std::uint8_t code;
    Harness::Resolver resolver = https_origin;
  };
  const Case cases[] = {
      {"silent client times out", "silent", kUrlTimeout},
      {"client exits before a URL", "exit", kChildExited},
      {"log stream closes while running", "close", kUrlMissing},
      {"origin refused", "quick https://x.trycloudflare.com", kOriginInstallVetoed,
       [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("refused"); }},
  };
  for (const auto& c : cases) {
    TunnelManagerConfig config = Harness::fast_config();
    // Only the silent client waits out the limit; the others end on their own.
    if (c.code == kUrlTimeout) config.ready_timeout = 400ms;
    Harness h({c.cue}, config, c.resolver);
    EXPECT_EQ(start_tunnel(*h.manager), c.code) << c.name;
    EXPECT_EQ(h.manager->state(), TunnelState::Off) << c.name;
    auto seen = h.events_until(is<events::Ended>);
    ASSERT_FALSE(seen.empty()) << c.name;
    ASSERT_TRUE(is<events::Ended>(seen.back())) << c.name;
    EXPECT_EQ(std::get<events::Ended>(seen.back()).reason, c.code) << c.name;
    EXPECT_TRUE(all_gone(h.client.holders())) << c.name;
  }
}

TEST(TunnelSupervisor, RefusalsBeforeLaunch) {
  {
    Harness h({"quick https://a.trycloudflare.com"});
    h.loader_refusal = "named hostname missing";
    EXPECT_EQ(start_tunnel(*h.manager), kArmingRejected);
    EXPECT_TRUE(h.client.launches().empty());
  }
  {
    Harness h({"quick https://a.trycloudflare.com"});
    h.check_refusal = "named tunnel credential unavailable";
    EXPECT_EQ(start_tunnel(*h.manager), kArmingRejected);
    EXPECT_EQ(h.manager->snapshot().generation, 0u);  // no state changed
    auto seen = h.events_until(is<events::Ended>);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(std::get<events::Ended>(seen[0]).reason, kArmingRejected);
  }
  {
    Harness h({"quick https://a.trycloudflare.com"});
    fs::remove(h.client.client_path());
    EXPECT_EQ(start_tunnel(*h.manager), kSpawnFailed);
  }
}

TEST(TunnelSupervisor, RestartAfterExitPublishesTheNewUrl) {
  Harness h({"quick-exit https://first.trycloudflare.com", "exit", "quick https://second.trycloudflare.com"});
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  auto seen = h.events_until(is<events::UrlReplaced>);
  ASSERT_FALSE(seen.empty());
  ASSERT_TRUE(is<events::UrlReplaced>(seen.back()));
  const auto& replaced = std::get<events::UrlReplaced>(seen.back());
  EXPECT_EQ(replaced.previous, "https://first.trycloudflare.com");
  EXPECT_EQ(replaced.current, "https://second.trycloudflare.com");
  EXPECT_EQ(count<events::RestartScheduled>(seen), 1u);  // the "exit" launch
  // The snapshot is rewritten just after the event is sent.
  for (int i = 0; i < 200 && !h.manager->snapshot().url; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.manager->snapshot().url, "https://second.trycloudflare.com");
  EXPECT_EQ(h.manager->state(), TunnelState::Ready);
  EXPECT_EQ(h.client.launches().size(), 3u);
}

TEST(TunnelSupervisor, RestartWithTheSameUrlPublishesNoReplacement) {
  Harness h({"quick-exit https://same.trycloudflare.com", "quick https://same.trycloudflare.com"});
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  auto seen = h.events_until([](const TunnelManagerEvent& e) {
    auto* change = std::get_if<events::StateChanged>(&e);
    return change && change->from == TunnelState::Reconnecting && change->to == TunnelState::Ready;
  });
  EXPECT_EQ(count<events::UrlReplaced>(seen), 0u);
  for (int i = 0; i < 200 && !h.manager->snapshot().url; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(h.manager->snapshot().url, "https://same.trycloudflare.com");
}

TEST(TunnelSupervisor, FiveFailedRestartsEndTheTunnel) {
  Harness h({"quick-exit https://gone.trycloudflare.com", "exit"});
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  auto seen = h.events_until(is<events::Ended>);
  ASSERT_TRUE(!seen.empty() && is<events::Ended>(seen.back()));
  EXPECT_EQ(std::get<events::Ended>(seen.back()).reason, kReconnectBudgetExhausted);
  std::vector<std::uint32_t> attempts;
  for (const auto& e : seen)
    if (auto* r = std::get_if<events::RestartScheduled>(&e)) attempts.push_back(r->attempt);
  EXPECT_EQ(attempts, (std::vector<std::uint32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(h.client.launches().size(), 6u);  // the first and five restarts, no more
  EXPECT_EQ(h.manager->state(), TunnelState::Off);
}

TEST(TunnelSupervisor, LaunchRateLimitEndsTheTunnel) {
  TunnelManagerConfig config = Harness::fast_config();
  config.max_failures_in_window = 3;
  config.max_restart_attempts = 10;
  Harness h({"quick-exit https://short.trycloudflare.com"}, config);
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  auto seen = h.events_until(is<events::Ended>);
  ASSERT_TRUE(!seen.empty() && is<events::Ended>(seen.back()));
  EXPECT_EQ(std::get<events::Ended>(seen.back()).reason, kSpawnStormCircuitOpen);
  EXPECT_EQ(h.client.launches().size(), 3u);
}

TEST(TunnelSupervisor, StopDuringReadinessCancelsWithoutEnded) {
  Harness h({"silent"});
  std::uint8_t outcome = 0;
  std::thread starter([&] { outcome = start_tunnel(*h.manager); });
  for (int i = 0; i < 400 && h.client.holders().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(h.client.holders().empty());
  h.manager->stop();
  starter.join();
  EXPECT_EQ(outcome, kCancelled);
  auto seen = h.events_until(is<events::StopCompleted>);
  EXPECT_EQ(count<events::Ended>(seen), 0u);
  EXPECT_TRUE(all_gone(h.client.holders()));
}

// The last owner of a manager drops it while its start still waits for the
// client: the supervisor ends and is waited for before the manager is gone,
// so nothing of the tunnel runs on behind it.
TEST(TunnelSupervisor, DroppingTheManagerWaitsForItsSupervisor) {
  Harness h({"silent"});
  auto outcome = h.manager->start();
  ASSERT_TRUE(outcome);
  for (int i = 0; i < 400 && h.client.holders().empty(); ++i) std::this_thread::sleep_for(10ms);
  const auto pids = h.client.holders();
  ASSERT_EQ(pids.size(), 1u);
  const auto begun = std::chrono::steady_clock::now();
  h.manager = TunnelManager::create(h.spawner, h.hooks, h.client.client_path(), h.client.token_folder(),
                                    Harness::fast_config());
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  EXPECT_EQ(outcome->value(), kCancelled);
  EXPECT_TRUE(process_gone(pids[0])) << "the client outlived its manager";
}

TEST(TunnelSupervisor, ClientIgnoringTermIsForcedOut) {
  Harness h({"stubborn https://hard.trycloudflare.com"});
  ASSERT_EQ(start_tunnel(*h.manager), kOutcomeReady);
  const auto pids = h.client.holders();
  ASSERT_EQ(pids.size(), 1u);
  h.manager->stop();
  EXPECT_EQ(h.manager->state(), TunnelState::Off);
  EXPECT_TRUE(all_gone(pids));
}

// The owner is a child of this test that starts a tunnel and waits; once the
// owner is killed outright, its client must not survive it.
TEST(TunnelSupervisor, ClientDiesWithItsOwner) {
  StandInClient client({"quick https://owned.trycloudflare.com"});
  int ready_pipe[2];
  ASSERT_EQ(::pipe(ready_pipe), 0);
  const pid_t owner = ::fork();
  if (owner == 0) {
    ::close(ready_pipe[0]);
    TunnelHooks hooks;
    hooks.origin_resolver = https_origin;
    hooks.config_loader = []() -> Result<LaunchConfig, std::string> { return LaunchConfig{QuickLaunch{}}; };
    auto manager = TunnelManager::create(std::make_shared<ProcessTunnelSpawner>(), hooks, client.client_path(),
                                         client.token_folder(), Harness::fast_config());
    const char ok = start_tunnel(*manager) == kOutcomeReady ? 'y' : 'n';
    (void)!::write(ready_pipe[1], &ok, 1);
    for (;;) ::pause();
  }
  ::close(ready_pipe[1]);
  // Killed on every way out of the test, so a failed check never leaves it
  // (and the client) running.
  struct OwnerGuard {
    pid_t pid;
    ~OwnerGuard() {
      if (::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
    }
  } guard{owner};
  char ok = 0;
  ASSERT_EQ(::read(ready_pipe[0], &ok, 1), 1);
  ::close(ready_pipe[0]);
  EXPECT_EQ(ok, 'y');
  const auto pids = client.holders();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_FALSE(process_gone(pids[0]));
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(all_gone(pids)) << "the tunnel client outlived its owner";
}

}  // namespace
}  // namespace ombrix::tunnel
