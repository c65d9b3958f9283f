/*
 * Runs the tunnel service whole against a scripted client process, an in-memory credential store
 * and an in-memory settings row, and checks the address, host name and error text functions on
 * their own. A service test builds a harness, registers the settings and then calls the service as
 * a command would; values that a restore depends on are set before registration, which reads them
 * at once. Results come back along two paths: return values on the calling thread, and outlet
 * calls made on the service's listener thread, which are collected under a lock and have to be
 * waited for.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "core/blake3.h"
#include "core/core_messages.h"
#include "platform/credentials/in_memory_credential_store.h"
#include "tunnel/tunnel_service.h"
#include "tunnel/tests/stand_in_client.h"

namespace ombrix::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::StandInClient;

// The settings row in memory, with writes that can be made to fail.
class FakeSettings final : public TunnelSettings {
 public:
  Result<TunnelMode, std::string> read_mode() override {
    std::lock_guard lock(mutex);
    if (mode_unreadable) return make_err(std::string("Sql"));
    return mode;
  }
  // Counts after the failure check, so mode_writes of 0 means that the stored preference was not
  // rewritten.
  bool write_mode(TunnelMode value) override {
    std::lock_guard lock(mutex);
    if (fail_writes) return false;
    mode = value;
    ++mode_writes;
    return true;
  }
  Result<bool, std::string> read_enabled() override {
    std::lock_guard lock(mutex);
    return enabled;
  }
  // Counts before the failure check, unlike write_mode, so enabled_writes of 0 proves that the
  // service did not even try. With fail_writes set, one disable() adds 3, as it retries.
  bool write_enabled(bool value) override {
    std::lock_guard lock(mutex);
    ++enabled_writes;
    if (fail_writes) return false;
    enabled = value;
    return true;
  }
  Result<std::optional<std::string>, std::string> read_named_hostname() override {
    std::lock_guard lock(mutex);
    return hostname;
  }
  Result<std::optional<std::int64_t>, std::string> read_named_credential_version() override {
    std::lock_guard lock(mutex);
    return version;
  }
  // Host, version and mode change together or not at all, and the mode follows the host: one
  // present gives Named, none gives Quick. The service relies on this, as named_configure and
  // named_clear make no write_mode call of their own.
  bool write_named_config(const std::optional<std::string>& host, std::optional<std::int64_t> v) override {
    std::lock_guard lock(mutex);
    if (fail_writes) return false;
    hostname = host;
    version = v;
    mode = host ? TunnelMode::Named : TunnelMode::Quick;
    return true;
  }
  Result<std::optional<TunnelSecretRecord>, std::string> read_secret_record() override {
    std::lock_guard lock(mutex);
    if (secret_unreadable) return make_err(std::string("Sql"));
    return secret;
  }

  std::mutex mutex;
  TunnelMode mode = TunnelMode::Quick;
  bool mode_unreadable = false;
  bool enabled = false;
  std::optional<std::string> hostname;
  std::optional<std::int64_t> version;
  bool fail_writes = false;
  std::optional<TunnelSecretRecord> secret;
  bool secret_unreadable = false;
  int mode_writes = 0;
  int enabled_writes = 0;
};

// What the outlets were given. The listener thread fills it while the test reads, so both sides
// take the mutex.
struct Recorded {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> emitted;
  std::vector<std::string> diagnostics;
  std::vector<std::string> logs;
  int origin_notices = 0;
  std::optional<bool> tray;
};

struct ServiceHarness {
  // Each flag leaves one option unset. Without with_store the service gets no credential store,
  // though the store member still exists for the test to write to. Without client_found it gets no
  // client path and has to resolve one from the program's path. The settings are left out in
  // either case; register_settings hands them over.
  explicit ServiceHarness(std::vector<std::string> cues, bool with_store = true, bool client_found = true)
      : client(std::move(cues)) {
    TunnelServiceOptions options;
    if (with_store) options.credentials = store;
    if (client_found) options.client_path = client.client_path();
    options.program = client.executable();
    options.token_folder = client.token_folder();
    options.spawner = std::make_shared<ProcessTunnelSpawner>(500ms);
    options.config.ready_timeout = 20s;
    options.config.restart_base_delay = 5ms;
    options.outlets.emit = [this](std::string_view event, std::string_view payload) {
      std::lock_guard lock(recorded.mutex);
      recorded.emitted.emplace_back(event, payload);
    };
    options.outlets.record_diagnostic = [this](const std::string& message) {
      std::lock_guard lock(recorded.mutex);
      recorded.diagnostics.push_back(message);
    };
    options.outlets.origin_changed = [this] {
      std::lock_guard lock(recorded.mutex);
      ++recorded.origin_notices;
    };
    options.outlets.tray = [this](bool on) {
      std::lock_guard lock(recorded.mutex);
      recorded.tray = on;
    };
    options.outlets.log = [this](std::string_view, std::string_view message, std::string_view field,
                                 std::string_view value) {
      std::lock_guard lock(recorded.mutex);
      // Appends the field when one is named: field count with value 2 ends the line in " count=2".
      // The level is dropped, so tests compare texts alone.
      recorded.logs.push_back(std::string(message) + (field.empty() ? "" : " " + std::string(field) + "=" + std::string(value)));
    };
    service = TunnelService::create(std::move(options));
  }

  // Goes through restore_on_startup because that call gives the service its settings. While
  // enabled is false it starts no tunnel; a test that wants a restore sets enabled first.
  void register_settings(bool ingress = true) { service->restore_on_startup(settings, ingress); }

  // Waits until `count` front-end events arrived.
  std::vector<std::pair<std::string, std::string>> emitted_after(std::size_t count) {
    // Polls up to 2000 times at 5 ms, about 10 s, and releases the lock before each sleep so that
    // the listener can add events. On a timeout it returns what has arrived, so a caller has to
    // check the size before it indexes.
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard lock(recorded.mutex);
        if (recorded.emitted.size() >= count) return recorded.emitted;
      }
      std::this_thread::sleep_for(5ms);
    }
    std::lock_guard lock(recorded.mutex);
    return recorded.emitted;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(recorded.mutex);
    return recorded.logs;
  }

  StandInClient client;
  std::shared_ptr<platform::InMemoryCredentialStore> store = std::make_shared<platform::InMemoryCredentialStore>();
  std::shared_ptr<FakeSettings> settings = std::make_shared<FakeSettings>();
  Recorded recorded;
  // Declared last, so this reference goes first: the service's destructor joins the listener
  // thread, whose outlets write to recorded.
  std::shared_ptr<TunnelService> service;
};

TEST(TunnelPublicOrigin, CanonicalOriginOrRefusal) {
  struct Case {
    std::string url;
    std::string expected;  // the origin, or the refusal text
  };
  // Path, query and fragment fall away because the origin is rebuilt from the host alone. Port 443
  // is the https default, so the parser reports no port and the address passes, while 8443 is
  // refused. A password with an empty user name counts as credentials too, and an IPv6 host keeps
  // its brackets.
  const Case cases[] = {
      {"https://MiXed.Example.COM/path?q=1#f", "https://mixed.example.com"},
      {"https://a.trycloudflare.com:443", "https://a.trycloudflare.com"},
      {"https://a.trycloudflare.com:8443", "tunnel origin must not carry an explicit port"},
      {"http://a.trycloudflare.com", "tunnel origin must be https"},
      {"https://user@a.example.com", "tunnel origin must not carry credentials"},
      {"https://:pw@a.example.com", "tunnel origin must not carry credentials"},
      {"not a url", "unparseable tunnel url"},
      {"https://[::1]/x", "https://[::1]"},
  };
  for (const auto& c : cases) {
    auto origin = parse_tunnel_public_origin(c.url);
    EXPECT_EQ(origin ? *origin : origin.error(), c.expected) << c.url;
  }
}

TEST(NamedHostname, Rule) {
  const std::string label63(63, 'a');
  // Three labels of 63, three dots and a last label of 61 make 189 + 3 + 61 = 253.
  const std::string host253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  ASSERT_EQ(host253.size(), 253u);
  for (const std::string& ok : {host253, std::string("Mcp.Example.org"), std::string("localhost"),
                                std::string("1.2.3"), std::string("a-b.c")})
    EXPECT_TRUE(validate_named_hostname(ok)) << ok;
  // host253 with one more b is refused for its total of 254 alone, as its last label is then 62,
  // still within the limit. A leading, doubled or trailing dot leaves an empty label. The port,
  // scheme and path cases fail on a character outside letters, digits, dot and hyphen, and so do
  // the two bytes of the umlaut.
  for (const std::string& bad :
       {host253 + "b", std::string(64, 'a') + ".com", std::string("a..b"), std::string(".a.b"), std::string("a.b."),
        std::string("-a.b"), std::string("a-.b"), std::string("a b"), std::string("a.b:443"),
        std::string("https://a.b"), std::string("a/b"), std::string("\xC3\xA4.com"), std::string("")})
    EXPECT_FALSE(validate_named_hostname(bad)) << bad;
}

TEST(TunnelErrors, EnvelopesAndDebugText) {
  auto start = tunnel_error_envelope({TunnelErrorKind::Start, kUrlTimeout});
  EXPECT_EQ(start.message, "隧道连接失败");
  EXPECT_EQ(start.error_code, StableErrorCode::InternalError);
  EXPECT_FALSE(start.data_affected);
  auto named = tunnel_error_envelope({TunnelErrorKind::NamedConfigMissing});
  EXPECT_EQ(named.error_code, StableErrorCode::InvalidArgument);
  EXPECT_EQ(named.message, "命名隧道配置未就绪");
  // The step names the command of this build that makes the settings.
  EXPECT_NE(named.next_step.find(R"(ombrix invoke tunnel_named_configure '{"input":{"hostname":)"), std::string::npos)
      << named.next_step;
  EXPECT_EQ(tunnel_error_debug_text({TunnelErrorKind::Start, kUrlTimeout}), "Start(UrlTimeout)");
  EXPECT_EQ(tunnel_error_debug_text({TunnelErrorKind::IngressUnavailable}), "IngressUnavailable");
}

TEST(TunnelService, NothingBeforeTheDatabaseIsRegistered) {
  ServiceHarness h({"quick https://a.trycloudflare.com"});
  EXPECT_EQ(h.service->controller(), nullptr);
  EXPECT_EQ(write_tunnel_status(h.service->status()), R"({"state":"off","mode":"quick"})");
  auto enabled = h.service->enable(TunnelMode::Quick, true);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().kind, TunnelErrorKind::ManagerUnavailable);
  auto ingress = h.service->enable(TunnelMode::Quick, false);
  // The ingress is checked before the manager, so this reason wins although the manager is missing
  // as well.
  EXPECT_EQ(ingress.error().kind, TunnelErrorKind::IngressUnavailable);
  EXPECT_EQ(h.service->disable(), TunnelState::Off);
  EXPECT_EQ(h.settings->enabled_writes, 0);
}

// A client missing at start is looked for again at each enable: the
// refusal names where to put it, and once it is there the tunnel starts
// without a restart.
TEST(TunnelService, AMissingClientIsNamedWhereItBelongsAndFoundOncePutThere) {
  ServiceHarness h({"quick https://calm.trycloudflare.com"}, true, false);
  const std::filesystem::path client = h.client.client_path();
  const std::filesystem::path aside = client.string() + ".aside";
  // Moved away before registration, because restore_on_startup already calls controller(), which
  // would find the client and keep its path.
  std::filesystem::rename(client, aside);
  h.register_settings();
  auto missing = h.service->enable(TunnelMode::Quick, true);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, TunnelErrorKind::ClientMissing);
  const auto refused = tunnel_error_envelope(missing.error());
  EXPECT_EQ(refused.error_code, StableErrorCode::RuntimeNotReady);
  EXPECT_EQ(refused.message, "隧道组件不可用");
  const std::filesystem::path folder = h.client.executable().parent_path();
  EXPECT_EQ(refused.next_step, "未找到隧道客户端程序 cloudflared：请把它放在 " + client.string() + "（或 " +
                                   (folder / "cloudflared").string() +
                                   "）并设为可执行，然后重试开启远程访问，无需重启应用");
  EXPECT_EQ(h.client.launches().size(), 0u);

  std::filesystem::rename(aside, client);
  // Works on the same service because controller() keeps no failure: while it has neither manager
  // nor path, it resolves the path again.
  auto enabled = h.service->enable(TunnelMode::Quick, true);
  ASSERT_TRUE(enabled.ok()) << tunnel_error_debug_text(enabled.error());
  EXPECT_EQ(*enabled, TunnelState::Ready);
  EXPECT_EQ(h.service->disable(), TunnelState::Off);
}

TEST(TunnelService, EnableQuickThenDisable) {
  ServiceHarness h({"quick https://calm.trycloudflare.com"});
  h.register_settings();
  auto enabled = h.service->enable(TunnelMode::Quick, true);
  ASSERT_TRUE(enabled.ok());
  EXPECT_EQ(*enabled, TunnelState::Ready);
  EXPECT_TRUE(h.settings->enabled);
  EXPECT_EQ(h.settings->mode_writes, 0);  // the preference already said quick
  EXPECT_EQ(write_tunnel_status(h.service->status()),
            R"({"state":"ready","mode":"quick","url":"https://calm.trycloudflare.com"})");

  // starting, ready (with url), then the URL event.
  auto emitted = h.emitted_after(3);
  ASSERT_GE(emitted.size(), 3u);
  EXPECT_EQ(emitted[0].second, R"({"state":"starting","mode":"quick"})");
  EXPECT_EQ(emitted[1].second, R"({"state":"ready","mode":"quick","url":"https://calm.trycloudflare.com"})");
  EXPECT_EQ(emitted[2], (std::pair<std::string, std::string>{"tunnel-url-changed",
                                                              R"({"url":"https://calm.trycloudflare.com"})"}));

  // Enabling again joins the running tunnel.
  EXPECT_EQ(*h.service->enable(std::nullopt, true), TunnelState::Ready);
  // The call gave no mode, which means the stored preference, here Quick. That equals the running
  // mode, so nothing was stopped and the launch count stays at 1.
  EXPECT_EQ(h.client.launches().size(), 1u);

  EXPECT_EQ(h.service->disable(), TunnelState::Off);
  EXPECT_FALSE(h.settings->enabled);
  auto after = h.emitted_after(5);
  EXPECT_EQ(after.back().second, R"({"state":"off","mode":"quick"})");
  for (int i = 0; i < 400; ++i) {
    std::lock_guard lock(h.recorded.mutex);
    if (h.recorded.diagnostics.size() >= 2) break;
  }
  // handle_event emits to the front end before it calls the diagnostic, origin and tray outlets,
  // so having seen the last event does not prove that those calls were made. The pause gives the
  // listener time for them.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.recorded.mutex);
  EXPECT_EQ(h.recorded.diagnostics,
            (std::vector<std::string>{"kind=tunnel_started host=calm.trycloudflare.com", "kind=tunnel_stopped"}));
  EXPECT_GE(h.recorded.origin_notices, 1);
  EXPECT_EQ(h.recorded.tray, false);
}

// An enable command waits on its start (up to the 20 s readiness limit
// here); the application's exit stops the tunnel and waits for the command,
// which then ends at once.
TEST(TunnelService, ShutdownEndsACommandWaitingOnAStartInBoundedTime) {
  ServiceHarness h({"silent"});
  h.register_settings();
  std::mutex mutex;
  std::optional<Result<TunnelState, TunnelError>> answered;
  ASSERT_TRUE(h.service->run_in_background([&] {
    auto enabled = h.service->enable(TunnelMode::Quick, true);
    std::lock_guard lock(mutex);
    answered = std::move(enabled);
  }));
  // Waits up to 10 s for the client's process, so that the shutdown meets a start under way and
  // not one that has yet to launch.
  for (int i = 0; i < 2000 && h.client.holders().empty(); ++i) std::this_thread::sleep_for(5ms);
  const auto pids = h.client.holders();
  ASSERT_EQ(pids.size(), 1u);

  const auto begun = std::chrono::steady_clock::now();
  h.service->shutdown();
  // Half the 20 s readiness limit: staying under it shows that the stop ended the start, not its
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 10s);
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(answered.has_value()) << "shutdown returned before the command it waited for";
    ASSERT_FALSE(answered->ok());
    EXPECT_EQ(answered->error().end_code, kCancelled);
  }
  EXPECT_TRUE(testing::process_gone(pids[0]));
  bool ran = false;
  EXPECT_FALSE(h.service->run_in_background([&] { ran = true; }));
  EXPECT_FALSE(ran);
}

// A client that exits before it is ready ends the start with kChildExited. The failure reaches the
// caller as enable's error and the front end as an off event with a reason. The enabled flag stays
// false because it is written after a ready outcome.
TEST(TunnelService, FailedStartKeepsTheFlagAndNamesTheReason) {
  ServiceHarness h({"exit"});
  h.register_settings();
  auto enabled = h.service->enable(TunnelMode::Quick, true);
  ASSERT_FALSE(enabled.ok());
  EXPECT_EQ(enabled.error().kind, TunnelErrorKind::Start);
  EXPECT_EQ(enabled.error().end_code, kChildExited);
  EXPECT_FALSE(h.settings->enabled);
  auto emitted = h.emitted_after(3);
  // Searched for, not indexed, so other state events may come before or after it. The reason is
  // start_failed since the end code is neither the spent reconnect budget nor a cancellation.
  EXPECT_NE(std::find(emitted.begin(), emitted.end(),
                      std::pair<std::string, std::string>{"tunnel-state-changed",
                                                          R"({"state":"off","mode":"quick","reason":"start_failed"})"}),
            emitted.end());
}

TEST(TunnelService, NamedConfigurationGenerationsAndClear) {
  ServiceHarness h({"named"});
  h.register_settings();
  EXPECT_EQ(h.service->named_configure("bad host", "x").error().message, "命名隧道配置不合法");
  EXPECT_EQ(h.service->named_configure("mcp.example.org", "").error().message, "命名隧道配置不合法");
  // A single space passes as a credential, since the check refuses just an empty one, and the host
  // name comes back in the spelling it was given.
  ASSERT_EQ(*h.service->named_configure("Mcp.Example.org", " "), "Mcp.Example.org");
  EXPECT_EQ(h.settings->version, 1);
  EXPECT_EQ(h.settings->mode, TunnelMode::Named);
  EXPECT_EQ(*h.store->read(kCredentialService, "named-credential-v1").value(), " ");

  ASSERT_TRUE(h.service->named_configure("mcp.example.org", "second").ok());
  EXPECT_EQ(h.settings->version, 2);
  EXPECT_FALSE(h.store->read(kCredentialService, "named-credential-v1").value().has_value());
  EXPECT_EQ(*h.store->read(kCredentialService, "named-credential-v2").value(), "second");

  // A failed database write leaves the committed pairing and its slot.
  h.settings->fail_writes = true;
  EXPECT_EQ(h.service->named_configure("other.example.org", "third").error().message, "命名隧道配置状态不可读写");
  h.settings->fail_writes = false;
  EXPECT_EQ(h.settings->hostname, "mcp.example.org");
  EXPECT_EQ(h.settings->version, 2);
  // Generation 3 was written to the store before the settings write failed, and then taken out
  // again.
  EXPECT_FALSE(h.store->read(kCredentialService, "named-credential-v3").value().has_value());

  // Named start: the credential reaches the client through its file.
  auto enabled = h.service->enable(std::nullopt, true);
  ASSERT_TRUE(enabled.ok()) << tunnel_error_debug_text(enabled.error());
  EXPECT_EQ(h.service->status().url, "https://mcp.example.org");
  EXPECT_EQ(h.service->named_clear().error().message, "隧道运行中无法修改命名隧道配置");
  h.service->disable();

  ASSERT_EQ(*h.service->named_clear(), TunnelMode::Quick);
  EXPECT_EQ(h.settings->hostname, std::nullopt);
  EXPECT_EQ(h.settings->mode, TunnelMode::Quick);
  // named_clear removes slot 2, which was in use, and also tries slot 3, the next number.
  EXPECT_EQ(h.store->entry_count(), 0u);
}

TEST(TunnelService, NamedStartNeedsACompleteConfiguration) {
  struct Case {
    const char* name;
    std::optional<std::string> hostname;
    std::optional<std::int64_t> version;
    std::optional<std::string> credential;
    bool with_store = true;
    TunnelErrorKind refusal = TunnelErrorKind::NamedConfigMissing;
  };
  const Case cases[] = {
      {"host name of spaces", "   ", 1, "tok"},
      {"version 0", "mcp.example.org", 0, "tok"},
      {"empty credential", "mcp.example.org", 1, ""},
      {"no credential slot", "mcp.example.org", 1, std::nullopt},
      // Configuring cannot help here: the refusal names the store.
      {"no credential store", "mcp.example.org", 1, "tok", false, TunnelErrorKind::CredentialStoreMissing},
  };
  for (const auto& c : cases) {
    ServiceHarness h({"named"}, c.with_store);
    h.register_settings();
    h.settings->hostname = c.hostname;
    h.settings->version = c.version;
    if (c.credential) {
      // The slot is generation 1 in each case that has one, so under version 0 a credential is
      // there and the version alone causes the refusal.
      ASSERT_TRUE(h.store->write(kCredentialService, "named-credential-v1", *c.credential).ok());
    }
    // Named is asked for while the preference is Quick, so a write made before the checks would
    // show in the mode below.
    auto enabled = h.service->enable(TunnelMode::Named, true);
    ASSERT_FALSE(enabled.ok()) << c.name;
    EXPECT_EQ(enabled.error().kind, c.refusal) << c.name;
    EXPECT_EQ(h.settings->mode, TunnelMode::Quick) << c.name;  // preference untouched
    EXPECT_TRUE(h.client.launches().empty()) << c.name;
  }
}

// Each path that needs the credential store, without one (none found at
// start, or one that stopped answering): refused as a missing part, not as
// the program's fault, with the same steps to bring the store, and nothing
// written.
TEST(TunnelService, EveryPathWithoutACredentialStoreIsRefusedWithTheSameSteps) {
  const std::string steps = user_message(CoreMessageKey::start_credential_store_then_retry);
  struct Case {
    const char* name;
    bool with_store;
    std::function<Result<std::string, ErrorEnvelope>(TunnelService&)> call;
    const char* message;
  };
  const auto configure = [](TunnelService& s) { return s.named_configure("mcp.example.org", "tok"); };
  const auto clear = [](TunnelService& s) -> Result<std::string, ErrorEnvelope> {
    auto cleared = s.named_clear();
    if (!cleared) return make_err(std::move(cleared).error());
    return std::string("cleared");
  };
  const auto enable_named = [](TunnelService& s) -> Result<std::string, ErrorEnvelope> {
    auto enabled = s.enable(TunnelMode::Named, true);
    if (!enabled) return make_err(tunnel_error_envelope(enabled.error()));
    return std::string("enabled");
  };
  // The "gone since" case passes the service's null check and fails at the credential write, while
  // the case without a store is stopped at the null check. Both have to give the same message.
  const Case cases[] = {
      {"configure, none at start", false, configure, "系统凭据存储不可用，无法保存固定域名隧道凭据"},
      {"configure, gone since", true, configure, "系统凭据存储不可用，无法保存固定域名隧道凭据"},
      {"clear, none at start", false, clear, "系统凭据存储不可用，无法清除固定域名隧道凭据"},
      {"named enable, none at start", false, enable_named, "系统凭据存储不可用，无法读取固定域名隧道凭据"},
  };
  for (const Case& c : cases) {
    ServiceHarness h({"named"}, c.with_store);
    h.register_settings();
    h.store->set_unavailable(true);
    auto answered = c.call(*h.service);
    ASSERT_FALSE(answered.ok()) << c.name;
    EXPECT_EQ(answered.error().error_code, StableErrorCode::RuntimeNotReady) << c.name;
    EXPECT_EQ(answered.error().message, c.message) << c.name;
    EXPECT_EQ(answered.error().next_step, steps) << c.name;
    EXPECT_FALSE(answered.error().data_affected) << c.name;
    EXPECT_EQ(h.settings->hostname, std::nullopt) << c.name;
    EXPECT_EQ(h.settings->mode, TunnelMode::Quick) << c.name;
    EXPECT_TRUE(h.client.launches().empty()) << c.name;
  }
}

// A restore that lacks one of its conditions leaves the tunnel off and logs one reason; the last
// block shows a restore that goes through. The settings are changed before registration, which
// reads them.
TEST(TunnelService, RestoreFailsClosed) {
  {
    ServiceHarness h({"quick https://a.trycloudflare.com"});
    h.settings->enabled = true;
    h.register_settings(false);
    EXPECT_EQ(h.logs(), (std::vector<std::string>{"tunnel ingress unavailable; restore stays Off (no 17688 fallback)"}));
  }
  {
    ServiceHarness h({"quick https://a.trycloudflare.com"});
    h.settings->enabled = true;
    h.settings->mode = TunnelMode::Named;  // no named configuration stored
    h.register_settings();
    // The named check is made on the restore thread, so its log line is awaited, up to 400 times 5
    // ms or 2 s. The blocks without such a wait test checks that run inside register_settings
    // itself.
    for (int i = 0; i < 400 && h.logs().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.logs(), (std::vector<std::string>{
                            "named config/credential incomplete; restore stays Off (no silent Quick fallback)"}));
    EXPECT_TRUE(h.client.launches().empty());
  }
  {
    ServiceHarness h({"quick https://a.trycloudflare.com"});
    h.settings->enabled = true;
    h.settings->mode_unreadable = true;
    h.register_settings();
    EXPECT_EQ(h.logs(), (std::vector<std::string>{"tunnel_mode read failed; restore stays Off (fail-closed)"}));
  }
  {
    ServiceHarness h({"quick https://back.trycloudflare.com"});
    h.settings->enabled = true;
    h.register_settings();
    for (int i = 0; i < 2000 && h.service->status().state != TunnelState::Ready; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(h.service->status().url, "https://back.trycloudflare.com");
    EXPECT_EQ(h.settings->enabled_writes, 0);  // the restore writes nothing
  }
}

}  // namespace
}  // namespace ombrix::tunnel

namespace ombrix::tunnel {
namespace {

// The record a writer of the secret stores for `secret` under `salt`.
TunnelSecretRecord secret_record(std::string_view salt, std::string_view secret, std::int64_t generation) {
  // Feeds the hasher in the order verify_tunnel_secret uses: label, salt, secret. Another order
  // would give another digest, and the good record would be refused.
  Blake3Hasher hasher;
  hasher.update(std::string_view("ombrix-tunnel-secret-v1"));
  hasher.update(salt);
  hasher.update(secret);
  const Blake3Digest digest = hasher.finalize();
  return TunnelSecretRecord{{digest.begin(), digest.end()}, {salt.begin(), salt.end()}, 1, generation};
}

TEST(TunnelService, RemoteAccessSecretGivesTheUrlOnlyWhenItVerifiesAndTheTunnelIsReady) {
  ServiceHarness h({"quick https://secret.trycloudflare.com"});
  h.register_settings();
  // The generation 4 here and the slot name secret-gen-4 have to agree, as the record's number
  // picks the slot.
  const TunnelSecretRecord good = secret_record("salt-bytes", "s3cret", 4);
  ASSERT_TRUE(h.store->write(kCredentialService, "secret-gen-4", "s3cret"));
  h.settings->secret = good;
  // Verified, but the tunnel is off.
  EXPECT_EQ(h.service->load_verified_tunnel_secret(), std::nullopt);
  ASSERT_TRUE(h.service->enable(TunnelMode::Quick, true).ok());
  EXPECT_EQ(h.service->load_verified_tunnel_secret(), "https://secret.trycloudflare.com");

  struct Case {
    const char* name;
    // Null means no record at all; otherwise it damages a fresh copy of the good record, so no
    // case carries over into the next.
    std::function<void(TunnelSecretRecord&)> change;
  };
  // Generation 5 leads to a slot that was not written. Byte 31 is the last one compared, so the
  // comparison has to cover all 32. The 33-byte digest has the right first 32 bytes and is refused
  // for its length alone.
  const std::vector<Case> refused = {
      {"no record", nullptr},
      {"other generation", [](TunnelSecretRecord& r) { r.generation = 5; }},
      {"one salt byte changed", [](TunnelSecretRecord& r) { r.salt[0] ^= 1; }},
      {"one digest byte changed", [](TunnelSecretRecord& r) { r.digest[31] ^= 1; }},
      {"digest of 31 bytes", [](TunnelSecretRecord& r) { r.digest.pop_back(); }},
      {"digest of 33 bytes", [](TunnelSecretRecord& r) { r.digest.push_back(0); }},
  };
  for (const Case& item : refused) {
    std::optional<TunnelSecretRecord> record;
    if (item.change) {
      record = good;
      item.change(*record);
    }
    h.settings->secret = record;
    EXPECT_EQ(h.service->load_verified_tunnel_secret(), std::nullopt) << item.name;
  }
  EXPECT_FALSE(verify_tunnel_secret(good, "s3creT"));
  EXPECT_TRUE(verify_tunnel_secret(good, "s3cret"));

  h.settings->secret = good;
  h.settings->secret_unreadable = true;
  EXPECT_EQ(h.service->load_verified_tunnel_secret(), std::nullopt);
  h.settings->secret_unreadable = false;
  h.store->set_unavailable(true);
  EXPECT_EQ(h.service->load_verified_tunnel_secret(), std::nullopt);
  h.store->set_unavailable(false);
  EXPECT_EQ(h.service->load_verified_tunnel_secret(), "https://secret.trycloudflare.com");
  EXPECT_EQ(h.service->disable(), TunnelState::Off);
}

}  // namespace
}  // namespace ombrix::tunnel
